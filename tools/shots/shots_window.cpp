// Screenshot scenes of the main window: empty, the main view, the panel's note after a crash,
// the top-bar menu, the Italian window and the close question.
// Qt
#include <QCoreApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QStackedWidget>

// ours
#include "app/window.h"
#include "shots.h"
#include "shots_app.h"
#include "ui/main_view.h"

namespace {

using namespace brisora;

// A window on a settings store of its own, whose probe answers at once.
std::unique_ptr<AppWindow> make_window(const char* language = "en") {
    return shots::app_window(QDir::temp().filePath("brisora_shots_settings"), {}, language, "engine.note.no_card");
}

std::unique_ptr<QWidget> empty_window() {
    return make_window();
}

std::unique_ptr<QWidget> main_page() {
    auto w = make_window();
    w->mode = shell::MODE_CHOOSE;
    w->views->setCurrentIndex(1);
    return w;
}

std::unique_ptr<QWidget> crash_note() {
    auto w = make_window();
    w->mode = shell::MODE_CHOOSE;
    w->views->setCurrentIndex(1);
    w->use_gpu = false;
    w->_gpu_crashed = "run";
    w->_show_engine();
    return w;
}

std::unique_ptr<QWidget> italian_window() {
    auto w = make_window("it");
    i18n::set_language("en");
    return w;
}

// The top-bar menu alone: a popup is a window of its own, which a grab of the window misses.
std::unique_ptr<QWidget> top_menu() {
    static std::unique_ptr<AppWindow> owner;
    owner = make_window();
    return std::unique_ptr<QWidget>(owner->menu());
}

// The question of a close during a run, as the close asks it.
std::unique_ptr<QWidget> close_question() {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Question, qtr("app.name"), qtr("close.while_exporting"),
                                             QMessageBox::Yes | QMessageBox::No);
    return box;
}

}  // namespace

BRISORA_SHOT(window_empty, "window_empty", empty_window);
BRISORA_SHOT(window_main, "window_main", main_page);
BRISORA_SHOT(window_crash_note, "window_crash_note", crash_note);
BRISORA_SHOT(window_menu, "window_menu", top_menu);
BRISORA_SHOT(window_italian, "window_italian", italian_window);
BRISORA_SHOT(window_close_question, "window_close_question", close_question);
