// The thumbnail strip's gestures: plain clicks to the list, tick corner, Ctrl and Shift to requests.
#include "ui/thumb_strip.h"

// Qt
#include <QMenu>
#include <QMouseEvent>

// ours
#include "foundation/i18n.h"
#include "ui/ui.h"

namespace brisora::ui {

namespace {

QString path_of(const QListWidgetItem* item) { return item->data(Qt::UserRole).toString(); }

}  // namespace

ThumbStrip::ThumbStrip(QWidget* parent) : QListWidget(parent) {
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setIconSize(STRIP_ICON);
    setSpacing(4);
    setFixedHeight(STRIP_ICON.height() + 26);
    // Static also makes the viewport refuse drops, so files dropped here reach the window.
    setMovement(QListView::Static);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ThumbStrip::_menu);
    setMouseTracking(true);
    setStyleSheet(QStringLiteral("QListWidget { padding: 2px; } QListWidget::item { padding: 2px; border-radius: "
                                 "6px; } QListWidget::item:selected { background: palette(text); }"));
}

bool ThumbStrip::_in_tick(const QListWidgetItem* item, const QPoint& pos) const {
    if (!ticks || !item) return false;
    const QRect cell = visualItemRect(item);
    return pos.x() - cell.left() <= TICK_ZONE && pos.y() - cell.top() <= TICK_ZONE;
}

void ThumbStrip::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const QListWidgetItem* item = itemAt(pos);
    if (item && ticks && event->button() == Qt::LeftButton) {
        // Shift before Ctrl: Shift+Ctrl asks for a range. Neither moves the current item.
        if (event->modifiers() & Qt::ShiftModifier) {
            emit rangeRequested(path_of(item));
            return;
        }
        if ((event->modifiers() & Qt::ControlModifier) || _in_tick(item, pos)) {
            emit tickRequested(path_of(item));
            return;
        }
    }
    QListWidget::mousePressEvent(event);
}

void ThumbStrip::mouseMoveEvent(QMouseEvent* event) {
    const bool over_item = itemAt(event->position().toPoint()) != nullptr;
    viewport()->setCursor(over_item ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QListWidget::mouseMoveEvent(event);
}

void ThumbStrip::_menu(const QPoint& pos) {
    QListWidgetItem* item = itemAt(pos);
    if (!item) return;
    auto* menu = new QMenu(this);
    QAction* remove = menu->addAction(QString::fromStdString(i18n::tr("s.tool.remove")));
    // The path is read when the action fires; a row removed meanwhile asks for nothing.
    const QPersistentModelIndex index(indexFromItem(item));
    connect(remove, &QAction::triggered, this, [this, index] {
        if (index.isValid()) emit removeRequested(index.data(Qt::UserRole).toString());
    });
    menu->exec(viewport()->mapToGlobal(pos));
    menu->deleteLater();
}

}  // namespace brisora::ui
