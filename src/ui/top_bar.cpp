// The top bar: icon (when assets/icon.png loads), title, free space, menu button.
#include "ui/top_bar.h"

// Qt
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>

// ours
#include "foundation/i18n.h"
#include "ui/ui.h"

namespace brisora::ui {

// Builds the whole bar once, in its constructor: picture, title, a stretch and the menu button
// join one row from left to right. The class handles no click itself; it offers the button through
// `menu_btn` for its owner to connect.
TopBar::TopBar(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 12, 8);
    row->setSpacing(10);

    const QPixmap icon(QDir(ASSETS_DIR).filePath(QStringLiteral("icon.png")));
    if (!icon.isNull()) {
        auto* picture = new QLabel(this);
        // Drawn for the screen's density so the 26 px icon stays sharp.
        const qreal ratio = qApp->devicePixelRatio();
        // At a ratio of 2 the pixmap is 52 pixels high; the same ratio set on it next makes the
        // layout count it as 26.
        QPixmap scaled = icon.scaledToHeight(qRound(26 * ratio), Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
        picture->setPixmap(scaled);
        row->addWidget(picture);
    }

    auto* title = new QLabel(QString::fromStdString(i18n::tr("app.name")), this);
    title->setStyleSheet(
        QStringLiteral("font-size: 17px; font-weight: 600; font-family: 'Sora', 'Inter', sans-serif;"));
    row->addWidget(title);
    // The stretch takes all spare width, which holds the button at the right edge.
    row->addStretch(1);

    menu_btn = new QPushButton(this);
    menu_btn->setFlat(true);
    menu_btn->setCursor(Qt::PointingHandCursor);
    menu_btn->setFixedSize(40, 34);
    menu_btn->setIcon(svg_pixmap(_goal_icon(QStringLiteral("menu")), 22, palette().color(QPalette::Text), 3.0));
    menu_btn->setIconSize(QSize(22, 22));
    // The transparent border is as thick as the hover border, so the icon does not shift under the
    // pointer.
    menu_btn->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid transparent; padding: 0; }"
                                           "QPushButton:hover { background: palette(button); border: 1px solid "
                                           "palette(mid); }"));
    menu_btn->setToolTip(QString::fromStdString(i18n::tr("s.menu")));
    row->addWidget(menu_btn);
}

}  // namespace brisora::ui
