// Screenshots of the choices panel's pages and of the settings dialog in its engine states.
#include <memory>

// Qt
#include <QWidget>

// ours
#include "foundation/i18n.h"
#include "ui/goal_panel.h"
#include "ui/settings_dialog.h"
#include "ui/ui.h"
#include "shots.h"

namespace {

using namespace brisora;
using ui::GoalPanel;
using ui::SettingsDialog;

// Starts from a copy of the defaults and puts the changes over it, so a scene names just the
// settings it cares about: {"old_scale", 2} changes that one entry and the rest stay as they were.
// A key given twice ends with its later value. Keys are read as Latin-1, so keep them plain ASCII,
// and nothing here checks their spelling.
ui::SettingsMap values_with(std::initializer_list<std::pair<const char*, QVariant>> changes) {
    ui::SettingsMap values = ui::SETTINGS_DEFAULTS;
    for (const auto& [key, value] : changes) values.insert(QString::fromLatin1(key), value);
    return values;
}

// Returned as GoalPanel and not as QWidget so the scenes can still call the panel's own setters;
// their return statement then hands ownership on as a QWidget pointer. The height is pinned, so a
// page with little text gives as tall a picture as a full one, while the width is left to the
// panel.
std::unique_ptr<GoalPanel> panel_frame() {
    auto panel = std::make_unique<GoalPanel>();
    panel->setAutoFillBackground(true);
    panel->setFixedHeight(780);
    return panel;
}

std::unique_ptr<QWidget> make_sharp() {
    auto panel = panel_frame();
    panel->set_values(ui::SETTINGS_DEFAULTS, true, false, QString::fromLatin1(ui::GOAL_BIG));
    // fromUtf8 is needed for the × sign: fromLatin1 would turn its two bytes into two wrong
    // characters.
    panel->set_size_text(QString::fromUtf8("Stays 4032 × 3024 pixels"));
    panel->set_footer(QStringLiteral("Enhance the photo"), true, QStringLiteral("About 20 s"),
                      QStringLiteral("2 photos are already enhanced and will be replaced.<br>"
                                     "1 video is left out: Sharper works on photos."));
    panel->set_engine_note(QStringLiteral("The graphics card could not be used; the processor does the work. "
                                          "See Settings."));
    return panel;
}

std::unique_ptr<QWidget> make_big_print() {
    auto panel = panel_frame();
    panel->set_values(values_with({{"goal", QString("big")}, {"big_mode", QString("print")},
                                   {"print_size", QString("custom")}, {"print_w", 12.5}, {"print_h", 18.0}}));
    // The text is written by hand and has to follow print_w and print_h above: at 300 pixels per
    // inch, 12.5 / 2.54 × 300 gives 1476 and 18 / 2.54 × 300 gives 2126.
    panel->set_size_text(QString::fromUtf8("Becomes 1476 × 2126 pixels, for a print of 12.5 × 18 cm"),
                         QStringLiteral("The photo is small for this print: it will look soft up close."));
    panel->set_footer(QStringLiteral("Enhance the photo"), true, QStringLiteral("About 1 min"));
    return panel;
}

std::unique_ptr<QWidget> make_big_screen() {
    auto panel = panel_frame();
    panel->set_values(values_with({{"goal", QString("big")}, {"big_mode", QString("screen")},
                                   {"screen_size", QString("px_custom")}, {"px_w", 2560}, {"px_h", 1440}}));
    // Also written by hand: a 4:3 picture as wide as the 2560 asked for and taller than the 1440.
    panel->set_size_text(QString::fromUtf8("Becomes 2560 × 1920 pixels"));
    panel->set_footer(QStringLiteral("Enhance 4 photos"), true, QStringLiteral("About 3 min"));
    return panel;
}

std::unique_ptr<QWidget> make_old_photo() {
    auto panel = panel_frame();
    panel->set_values(values_with({{"goal", QString("old")}, {"old_scale", 2}}), true, false,
                      QString::fromLatin1(ui::GOAL_OLD));
    panel->set_size_text(QString::fromUtf8("Becomes 2400 × 1800 pixels"));
    panel->set_footer(QStringLiteral("Enhance the photo"), true, QStringLiteral("About 40 s"));
    return panel;
}

std::unique_ptr<QWidget> make_old_film() {
    auto panel = panel_frame();
    // The two flags are the reverse of those in make_old_photo, and the goal argument is left to
    // its default.
    panel->set_values(values_with({{"goal", QString("old")}, {"deflicker", true}}), false, true);
    panel->set_size_text(QString::fromUtf8("Stays 720 × 576 pixels"));
    panel->set_footer(QStringLiteral("Enhance the video"), true, QStringLiteral("About 12 min"));
    return panel;
}

std::unique_ptr<QWidget> make_work() {
    auto panel = panel_frame();
    panel->show_page(GoalPanel::WORK);
    // The fraction and the count are separate arguments and must be kept in agreement by hand: 5
    // of 12 is 0.4167, given as 0.42. The step text is the one part looked up through tr, the
    // inner name first and then the sentence around it.
    panel->set_work(QStringLiteral("Enhancing 12 photos"), 0.42, QString::fromUtf8("5 of 12  ·  2 min left"),
                    // The window's own step text: what a run really shows there.
                    QString::fromStdString(i18n::tr("work.step", {{"step", i18n::tr("work.denoise")}})),
                    true);
    // Called after set_work, so the stopping state is applied to a page that already holds its
    // progress.
    panel->set_stopping();
    return panel;
}

std::unique_ptr<QWidget> make_done() {
    auto panel = panel_frame();
    panel->show_page(GoalPanel::DONE);
    panel->set_done(QStringLiteral("Photo saved"), QString::fromUtf8("in Pictures › Brisora"),
                    QStringLiteral("Open photo"), true,
                    QStringLiteral("An earlier version was replaced.<br>1 video was left out."));
    return panel;
}

// Fills the dialog with the same choices for the three engine scenes, so their pictures differ
// just by the set_engine_state call each makes afterwards.
std::unique_ptr<SettingsDialog> dialog_frame() {
    auto dialog = std::make_unique<SettingsDialog>();
    dialog->set_values(values_with({{"format", QString("png")}, {"quality", QString("max")},
                                    {"style", QString("natural")}, {"denoise", 70}}),
                       QStringLiteral("/home/ana/Pictures/Brisora"));
    return dialog;
}

std::unique_ptr<QWidget> make_settings_gpu() {
    auto dialog = dialog_frame();
    // State and text are passed in as fixed strings, so this line names the same card whatever
    // machine takes the picture.
    dialog->set_engine_state(true, QStringLiteral("gpu"), QStringLiteral("In use: AMD Radeon RX 6600 (RADV NAVI23)"));
    return dialog;
}

std::unique_ptr<QWidget> make_settings_problem() {
    auto dialog = dialog_frame();
    dialog->set_engine_state(true, QStringLiteral("problem"),
                             QStringLiteral("The graphics card stopped during the work (the driver reset it); "
                                            "the processor does the work now."));
    return dialog;
}

std::unique_ptr<QWidget> make_settings_checking() {
    auto dialog = dialog_frame();
    dialog->set_engine_state(true, QStringLiteral("checking"), QString::fromUtf8("Checking the graphics card…"));
    return dialog;
}

}  // namespace

// None of these scenes passes the extra function that some others run on the finished widget, so
// each builder must have set everything the picture needs by the time it returns.
BRISORA_SHOT(panel_sharp, "panel_sharp", make_sharp);
BRISORA_SHOT(panel_big_print, "panel_big_print", make_big_print);
BRISORA_SHOT(panel_big_screen, "panel_big_screen", make_big_screen);
BRISORA_SHOT(panel_old_photo, "panel_old_photo", make_old_photo);
BRISORA_SHOT(panel_old_film, "panel_old_film", make_old_film);
BRISORA_SHOT(panel_work, "panel_work", make_work);
BRISORA_SHOT(panel_done, "panel_done", make_done);
BRISORA_SHOT(settings_gpu, "settings_gpu", make_settings_gpu);
BRISORA_SHOT(settings_problem, "settings_problem", make_settings_problem);
BRISORA_SHOT(settings_checking, "settings_checking", make_settings_checking);
