// The thumbnail strip: the items in one row; plain clicks show an item, the tick gestures only ask.
#pragma once

// Qt
#include <QListWidget>
#include <QString>

namespace brisora::ui {

/// The window owns the rows (each with its path under Qt::UserRole), paints their icons and keeps
/// the ticked set; the strip turns mouse gestures into requests. GUI thread only.
class ThumbStrip : public QListWidget {
    Q_OBJECT
public:
    /// Largest offset right of and below a cell's top-left corner at which a left click ticks.
    static constexpr int TICK_ZONE = 30;

    explicit ThumbStrip(QWidget* parent = nullptr);

    /// Whether ticking is possible at all; switched by the window, read here.
    bool ticks = false;

    /// Whether `pos` (viewport coordinates) lies in the item's tick corner while `ticks` is on.
    bool _in_tick(const QListWidgetItem* item, const QPoint& pos) const;

signals:
    void removeRequested(const QString& path);
    void tickRequested(const QString& path);
    void rangeRequested(const QString& path);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void _menu(const QPoint& pos);
};

}  // namespace brisora::ui
