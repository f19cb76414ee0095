// Screenshot scenes of the window's frame: top bar, start view, main view, language menu, about dialog, a box.
// Qt
#include <QApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

// ours
#include "foundation/i18n.h"
#include "ui/about_dialog.h"
#include "ui/compare_view.h"
#include "ui/main_view.h"
#include "ui/start_view.h"
#include "ui/thumb_strip.h"
#include "ui/top_bar.h"
#include "ui/ui.h"
#include "shots.h"

namespace {

using namespace brisora;

std::unique_ptr<QWidget> make_top_bar() {
    auto bar = std::make_unique<ui::TopBar>();
    bar->setAutoFillBackground(true);
    bar->resize(720, bar->sizeHint().height());
    return bar;
}

std::unique_ptr<QWidget> make_start_view() {
    auto view = std::make_unique<ui::StartView>();
    view->setAutoFillBackground(true);
    view->resize(1180, 760);
    return view;
}

void drag_over(QWidget* w) { static_cast<ui::StartView*>(w)->set_drag_over(true); }

/// A landscape drawn with gradients, standing in for a photo.
QImage scene(QSize size, int hue) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor::fromHsv(hue, 90, 235));
    sky.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 140, 150));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromHsv((hue + 120) % 360, 120, 110));
    p.drawEllipse(QPointF(size.width() * 0.3, size.height() * 1.1), size.width() * 0.6, size.height() * 0.5);
    return image;
}

std::unique_ptr<QWidget> make_main_view() {
    auto view = std::make_unique<ui::MainView>();
    view->resize(1180, 760);
    for (int i = 0; i < 5; ++i) {
        const QString path = QStringLiteral("/home/someone/Pictures/Holiday/IMG_2026010%1.jpg").arg(i + 1);
        auto* item = new QListWidgetItem;
        item->setData(Qt::UserRole, path);
        item->setToolTip(path);
        item->setSizeHint(ui::STRIP_ICON + QSize(8, 8));
        QPixmap icon = QPixmap::fromImage(scene(ui::STRIP_ICON * 2, i * 60));
        icon.setDevicePixelRatio(2.0);
        item->setIcon(QIcon(icon));
        view->strip->addItem(item);
    }
    view->strip->setCurrentRow(2);
    view->info->setText(QStringLiteral("IMG_20260103.jpg · 6000 × 4000"));
    view->set_edit_state(true, false, true);
    view->compare->set_photo({ui::DisplayLevel{1.0, scene(QSize(1500, 1000), 120)}});
    return view;
}

/// A host big enough for the language menu, opened inside it as the top-bar menu would show it.
std::unique_ptr<QWidget> make_language_host() {
    auto host = std::make_unique<QWidget>();
    host->setAutoFillBackground(true);
    host->resize(420, 300);
    return host;
}

void open_language_menu(QWidget* host) {
    QMenu* menu = ui::language_menu(host, QStringLiteral("fr"), QStringLiteral("it"), [](const QString&) {});
    // A popup would be a window of its own; as a child it is grabbed with the host.
    menu->setWindowFlags(Qt::Widget);
    menu->move(16, 16);
    menu->show();
}

std::unique_ptr<QWidget> make_about() {
    auto dialog = std::make_unique<ui::AboutDialog>(QStringLiteral("Running on the graphics card <Mesa & co>"),
                                                     nullptr, [](ui::AboutDialog*) {});
    dialog->resize(640, 520);
    return dialog;
}

std::unique_ptr<QWidget> make_confirm() {
    // The box confirm() runs, made by hand so it stays open for the picture.
    auto box = std::make_unique<QMessageBox>(QMessageBox::Question, QString::fromStdString(i18n::tr("app.name")),
                                             QString::fromStdString(i18n::tr("close.while_exporting")),
                                             QMessageBox::Yes | QMessageBox::No);
    return box;
}

}  // namespace

BRISORA_SHOT(frame_top_bar, "top_bar", make_top_bar);
BRISORA_SHOT(frame_start, "start_view", make_start_view);
BRISORA_SHOT(frame_start_drag, "start_view_drag", make_start_view, drag_over);
BRISORA_SHOT(frame_main, "main_view", make_main_view);
BRISORA_SHOT(frame_language, "language_menu", make_language_host, open_language_menu);
BRISORA_SHOT(frame_about, "about_dialog", make_about);
BRISORA_SHOT(frame_confirm, "confirm_box", make_confirm);
