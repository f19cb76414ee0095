// Screenshot scenes of the window's frame: top bar, start view, main view, language menu, about dialog, a box.
// Qt
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

// ours
#include "foundation/i18n.h"
#include "ui/about_dialog.h"
#include "ui/start_view.h"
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
BRISORA_SHOT(frame_language, "language_menu", make_language_host, open_language_menu);
BRISORA_SHOT(frame_about, "about_dialog", make_about);
BRISORA_SHOT(frame_confirm, "confirm_box", make_confirm);
