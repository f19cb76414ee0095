// The window's job settings: values from the store and back, the settings dialog and output
// folder, the job of an item, size lines, the choices-panel refresh and the time estimate.
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

// Qt
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

// ours
#include "app/window.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/window_fixture.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace brisora {
namespace {

using namespace std::chrono_literals;
using session::EngineInfo;
using test::TempDir;

// The engines are handed to the window by hand, so no test depends on the graphics hardware of the
// machine it runs on. "Test card" is the text the dialog's engine note is later searched for.
const EngineInfo CARD{session::ENGINE_GPU, "Test card", "", false};
const EngineInfo CPU{session::ENGINE_CPU, "processor", "", false};

/// Each test gets its own settings folder; `store_file` is the INI file the window reads.
class SettingsTest : public test::WindowFixture {
protected:
    // The folder is switched before any test calls make(), because a window opened earlier would
    // already have its store somewhere else.
    void SetUp() override {
        test::WindowFixture::SetUp();
        use_folder(dir.path() / "config");
    }
    /// Points every new QSettings at a folder of its own.
    void use_folder(const std::filesystem::path& folder) {
        // `config` must move together with the Qt path, since store_file() is derived from it and
        // write_store() would otherwise write where no reader looks.
        config = folder;
        // setPath() affects only QSettings objects created afterwards; one that is already open
        // keeps its old file. That is why load_from() also replaces the window's own object.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder.string()));
    }
    // On Unix the native format is an INI file named after the organization and the application,
    // below the user path set in use_folder().
    std::filesystem::path store_file() const { return config / "Brisora" / "Brisora.conf"; }
    /// The store's text as written by hand.
    void write_store(const std::string& ini) {
        // A new folder holds nothing yet, and QSettings creates its directories only when it
        // writes itself, so a store written by hand has to create them first.
        std::filesystem::create_directories(store_file().parent_path());
        test::write_file(store_file(), ini);
    }
    // Hides the fixture's make() and adds a settle() before the window is handed out. The
    // reference points into the fixture's `window`, so it dangles as soon as a test calls
    // window.reset().
    AppWindow& make() {
        test::WindowFixture::make();
        settle();
        return *window;
    }
    /// A fresh load from `ini` in a folder of its own, so no cached file is reused.
    ui::SettingsMap load_from(const std::string& ini) {
        // The counter gives store1, store2 and so on. Within a process Qt shares one in-memory
        // copy between all QSettings on the same file, so reusing a path could return the values
        // of the previous case.
        use_folder(dir.path() / ("store" + std::to_string(++stores)));
        write_store(ini);
        // Needs a window from make(). Only its store is exchanged: the loaded map is returned to
        // the caller, while the window's current `values` are not assigned here.
        window->qs = std::make_unique<QSettings>();
        return window->_load_settings();
    }
    /// The keys of the store's "settings" group, as a fresh reader sees the file.
    QStringList stored_keys() {
        // Pending writes of the window's object are flushed first, so that the list reflects the
        // file and not just what is waiting in memory.
        window->qs->sync();
        QSettings fresh;
        fresh.beginGroup("settings");
        // childKeys() lists the direct keys of the group, which includes bookkeeping entries such
        // as simple_ui as well as the settings proper.
        return fresh.childKeys();
    }
    // The folder last given to use_folder(); store_file() always means the store inside it.
    std::filesystem::path config;
    // Number of stores made by load_from() so far, used only to keep their folder names distinct.
    int stores = 0;
};

// ---- loading ---------------------------------------------------------------------------------

TEST_F(SettingsTest, StoredTextBecomesCheckedValues) {
    make();
    // Numbers outside their range are clamped (px_w 50000 gives 20000 and 3 gives 16), while text
    // that is no number gives the default (2400.5 gives 1080). Unknown choices give the default
    // too. A switch is on only for the exact texts "true" and "1"; anything else is off and not
    // the default, as colorize=2 shows. The goal "old", deflicker and smooth are not taken from
    // the store at all, and a style counts only together with style_chosen.
    const struct {
        const char* line;  // one line of the [settings] group, as a hand might write it
        const char* key;
        // The variant's type matters as well as its value: 20.0 stands for a setting held as a
        // double, 1080 for one held as an int.
        QVariant want;
    } cases[] = {
        {"scratches=true", "scratches", true},
        {"scratches=1", "scratches", true},
        {"scratches=True", "scratches", false},
        {"scratches=yes", "scratches", false},
        {"scratches=0", "scratches", false},
        {"colorize=2", "colorize", false},
        {"px_w=2400", "px_w", 2400},
        {"px_w=\" 2400 \"", "px_w", 2400},
        {"px_w=2400.5", "px_w", 1080},
        {"px_w=50000", "px_w", 20000},
        {"px_w=3", "px_w", 16},
        {"px_h=99999999999999999999999", "px_h", 20000},
        {"print_w=0.5", "print_w", 2.0},
        {"print_w=abc", "print_w", 20.0},
        {"print_w=29,7", "print_w", 20.0},  // an unquoted comma makes a list
        {"print_h=29.7", "print_h", 29.7},
        {"print_h=nan", "print_h", 25.0},
        {"denoise=-5", "denoise", 0},
        {"denoise=250", "denoise", 100},
        {"denoise=+40", "denoise", 40},
        {"goal=old", "goal", "sharp"},
        {"goal=big", "goal", "big"},
        {"big_mode=8", "big_mode", "2"},
        {"big_mode=screen", "big_mode", "screen"},
        {"old_scale=3", "old_scale", 1},
        {"old_scale=2", "old_scale", 2},
        {"sharp_kind=fog", "sharp_kind", "blur"},
        {"print_size=a5", "print_size", "a4"},
        {"print_size=custom", "print_size", "custom"},
        {"screen_size=8k", "screen_size", "full_hd"},
        {"scratch_strength=wild", "scratch_strength", "normal"},
        {"scratch_strength=gentle", "scratch_strength", "gentle"},
        {"quality=ultra", "quality", "standard"},
        {"quality=max", "quality", "max"},
        {"format=gif", "format", "same"},
        {"format=tiff16", "format", "tiff16"},
        {"style=reconstructed", "style", "natural"},
        {"deflicker=true", "deflicker", false},
        {"smooth=true", "smooth", false},
    };
    for (const auto& c : cases) {
        // simple_ui=1 marks the store as already converted. Without it the load would drop
        // denoise, quality and style as choices of an old store, and those rows would see defaults
        // instead of their own line.
        const ui::SettingsMap v = load_from(std::string("[settings]\nsimple_ui=1\n") + c.line + "\n");
        EXPECT_EQ(v.value(c.key), c.want) << c.line;
        // QVariant compares numbers of different types by value, so an int 20 would pass for a
        // double 20.0. The type is therefore checked separately against the defaults.
        EXPECT_EQ(v.value(c.key).typeId(), ui::SETTINGS_DEFAULTS.value(c.key).typeId()) << c.line;
        // A load returns the full set of keys whatever the store holds, and bookkeeping keys such
        // as simple_ui do not slip into the map.
        EXPECT_EQ(v.keys(), ui::SETTINGS_DEFAULTS.keys());
    }
    // A style picked by hand survives the load.
    const ui::SettingsMap v = load_from("[settings]\nsimple_ui=1\nstyle=reconstructed\nstyle_chosen=true\n");
    // The same style line fell back to "natural" in the table; the style_chosen mark beside it
    // makes the difference.
    EXPECT_EQ(v.value("style"), "reconstructed");
}

TEST_F(SettingsTest, FirstLoadOfAnOldStoreForgetsTheMovedChoicesOnce) {
    make();
    // This store lacks simple_ui, which is what makes it an old one. Denoise, quality, style and
    // both "chosen" marks are to be forgotten, whereas px_w is a plain value and stays.
    const ui::SettingsMap v =
        load_from("[settings]\ndenoise=40\nquality=max\nquality_chosen=true\nstyle=reconstructed\nstyle_chosen=true\n"
                  "px_w=2000\n");
    // 70 is the default taking over after the stored 40 was removed.
    EXPECT_EQ(v.value("denoise"), 70);
    EXPECT_EQ(v.value("quality"), "standard");
    EXPECT_EQ(v.value("px_w"), 2000);
    // The load changes the store itself: the forgotten keys are gone from the file, and simple_ui
    // is added so that the next load leaves everything alone.
    EXPECT_EQ(stored_keys(), QStringList({"px_w", "simple_ui"}));
    // A second load removes nothing.
    window->qs->setValue("settings/denoise", "40");
    window->qs->sync();
    // A new object on the same file plays the part of the next program start. The folder stays the
    // same this time, because the mark left by the first load is the thing under test.
    window->qs = std::make_unique<QSettings>();
    // With the mark in place the stored 40 is kept, although the same value was dropped a moment
    // ago.
    EXPECT_EQ(window->_load_settings().value("denoise"), 40);
    EXPECT_EQ(stored_keys(), QStringList({"denoise", "px_w", "simple_ui"}));
    // An empty store: the defaults, and only the mark.
    EXPECT_EQ(load_from(""), ui::SETTINGS_DEFAULTS);
    EXPECT_EQ(stored_keys(), QStringList({"simple_ui"}));
    QSettings fresh;
    // allKeys() covers all groups, so this also shows that a first load writes nothing outside
    // "settings".
    EXPECT_EQ(fresh.allKeys(), QStringList({"settings/simple_ui"}));
}

// ---- changing ---------------------------------------------------------------------------------

TEST_F(SettingsTest, AChangeStoresEveryLastingValueAndItReadsBackEqual) {
    // Each call below passes a single key, yet the store must end up with every lasting value,
    // including those that were never touched.
    AppWindow& w = make();
    w._settings_changed({{"print_w", 29.7}});
    w._settings_changed({{"print_size", "custom"}});
    w._settings_changed({{"big_mode", "print"}});
    w._settings_changed({{"px_h", 777}});
    w._settings_changed({{"colorize", false}});
    w._settings_changed({{"deflicker", true}});
    QStringList keys = stored_keys();
    // The mark is no setting. What remains are the 19 settings less the two session ones,
    // deflicker and smooth, which makes 17.
    keys.removeAll("simple_ui");
    EXPECT_EQ(keys.size(), 17);
    EXPECT_FALSE(keys.contains("deflicker"));
    EXPECT_FALSE(keys.contains("smooth"));
    // Session values do take effect in the running window; they are only kept out of the file.
    EXPECT_TRUE(w.values.value("deflicker").toBool());

    // The stored goal stays while "old" is chosen; old itself is never stored.
    w._settings_changed({{"goal", "big"}});
    // The goal is taken out of the store behind the window's back, so that a goal found there
    // afterwards could only have been written by the change to "old".
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Brisora", "Brisora").remove("settings/goal");
    w.qs->remove("settings/goal");
    w._settings_changed({{"goal", "old"}});
    keys = stored_keys();
    keys.removeAll("simple_ui");
    // One less than the 17 before: the goal is absent, because choosing "old" writes no goal at
    // all rather than some replacement.
    EXPECT_EQ(keys.size(), 16);
    w._settings_changed({{"goal", "big"}});
    w._settings_changed({{"goal", "old"}});
    // Going from "big" to "old" leaves the last storable goal in the file, and that is the goal
    // the next start will open with.
    EXPECT_EQ(w.qs->value("settings/goal").toString(), "big");

    // Everything written loads back equal, session values aside.
    w.qs->sync();
    QSettings fresh;
    // The expected map is the window's current one with the three values a reload cannot bring
    // back set by hand: deflicker returns to off, and the goal returns to the stored "big" instead
    // of the chosen "old".
    ui::SettingsMap want = w.values;
    want.insert("deflicker", false);
    want.insert("goal", "big");
    // std::swap() needs two lvalues, so a temporary heap-held pointer is dereferenced to get one.
    // The window receives the fresh QSettings, and the previous object is destroyed with the
    // temporary at the end of the statement.
    std::swap(w.qs, *std::make_unique<std::unique_ptr<QSettings>>(std::make_unique<QSettings>()));
    EXPECT_EQ(w._load_settings(), want);
    // The double is stored as the short text 29.7 and not with the digits of its binary value,
    // such as 29.699999999999999.
    EXPECT_EQ(fresh.value("settings/print_w").toString(), "29.7");
}

TEST_F(SettingsTest, HandPicksAreMarkedOnlyForANewChoice) {
    AppWindow& w = make();
    const QString quality = w.values.value("quality").toString();
    // Reporting the value that is already set is not a choice. If it left a mark, the quality
    // would stop following the engine without the user having picked anything.
    w._settings_changed({{"quality", quality}});
    EXPECT_FALSE(w.qs->contains("settings/quality_chosen"));
    w._settings_changed({{"quality", "max"}});
    // The mark is written together with the value, in the same call.
    EXPECT_TRUE(w.qs->value("settings/quality_chosen").toBool());
    // From then on the engine no longer moves the quality.
    w._on_engine(CARD);
    EXPECT_EQ(w.values.value("quality"), "max");

    // The style falls back to natural until it is picked by hand.
    w._settings_changed({{"denoise", 20}});
    EXPECT_EQ(w.values.value("style"), "natural");
    w._settings_changed({{"style", "reconstructed"}});
    // "reconstructed" now sticks because the change itself marks the style as picked by hand.
    EXPECT_EQ(w.values.value("style"), "reconstructed");
    EXPECT_TRUE(w.qs->value("settings/style_chosen").toBool());
}

TEST_F(SettingsTest, TheGoalFollowsSuggestionsUntilChosen) {
    AppWindow& w = make();
    // The flag must start out true, otherwise the checks below would pass without a suggestion
    // ever being told from a choice.
    ASSERT_TRUE(w._goal_auto);
    w._set_goal("big", true);
    EXPECT_TRUE(w._goal_auto);
    EXPECT_EQ(w.values.value("goal"), "big");
    // Unlike _set_goal() with true, _goal_chosen() stands for the user's own pick and ends the
    // automatic mode.
    w._goal_chosen("old");
    EXPECT_FALSE(w._goal_auto);
    EXPECT_EQ(w.values.value("goal"), "old");
    w._set_goal("sharp", true);
    // A later suggestion still sets the goal when it is called, but it does not turn the automatic
    // mode on again.
    EXPECT_FALSE(w._goal_auto);
    EXPECT_EQ(w.values.value("goal"), "sharp");
}

// ---- output folder --------------------------------------------------------------------------------

TEST_F(SettingsTest, NormalPathIsLexicalAndKeepsBackslashesAndCase) {
    // None of these paths has to exist, as only the text is worked on. In the first one "." and
    // the empty part vanish and "c" is cancelled by the ".." behind it. In "/a/b/../../.." the
    // first two ".." cancel b and a; the third finds nothing left to cancel and is kept.
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"/photos/out/./b//c/../", "/photos/out/b"},
        {"/Photos/A\\B/", "/Photos/A\\B"},
        {"/", "/"},
        {"//", "/"},
        {"/a/..", "/"},
        {"/a/b/../../..", "/.."},
        {"rel/./x/", "rel/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(normal_path(c.in), c.want) << c.in;
}

TEST_F(SettingsTest, TheFolderIsTheDefaultUntilPickedAndPickedInNormalForm) {
    // Has to be written before make(), since the window takes its folder from the store while it
    // is being set up.
    write_store("[output]\ndir=\n");
    AppWindow& w = make();
    EXPECT_EQ(w.output_dir, ui::default_output_dir());
    // The default is used but not written back, so the store still says that no folder was picked.
    EXPECT_EQ(w.qs->value("output/dir").toString(), "");

    int asked = 0;
    QString answer;
    // Stands in for the system's folder dialog. It also checks that the dialog would belong to the
    // window and open at the folder now in use.
    w._ask_folder = [&](QWidget* parent, const QString& start) {
        EXPECT_EQ(parent, &w);
        EXPECT_EQ(start, w.output_dir);
        ++asked;
        return answer;
    };
    // A cancel changes nothing and refreshes nothing.
    w.mode = shell::MODE_CHOOSE;
    // With the choose mode and a non-empty list a refresh would rewrite the footer. Without them
    // the "untouched" check below would pass for the wrong reason.
    w.photos = {"/p/a.jpg"};
    w.current = "/p/a.jpg";
    QSignalSpy footer_before(w.main_view->panel->go_btn, &QPushButton::objectNameChanged);
    // A marker text that no refresh produces: if it is still on the button afterwards, the panel
    // was not refreshed.
    w.main_view->panel->set_footer("untouched", false, "");
    w._choose_folder();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(w.output_dir, ui::default_output_dir());
    EXPECT_EQ(w.main_view->panel->go_btn->text(), "untouched");

    answer = "/photos/out/./b//c/../";
    w._choose_folder();
    // The normal form is what is kept in memory and also what goes into the store, so both compare
    // equal to later paths.
    EXPECT_EQ(w.output_dir, "/photos/out/b");
    EXPECT_EQ(w.qs->value("output/dir").toString(), "/photos/out/b");

    // Any name reads back as written, through a fresh store.
    answer = QString::fromUtf8("/tmp/a, b=c \\ d/Fotos ü 写真");
    // Comma, equals sign, backslash and letters outside Latin-1 all have a special treatment in an
    // INI file, so this name fails if any step of writing or reading skips the escaping.
    w._choose_folder();
    w.qs->sync();
    // From here on `w` refers to a destroyed window; only `again` may be used.
    window.reset();
    AppWindow& again = make();
    EXPECT_EQ(again.output_dir, answer);
}

// ---- the settings dialog ------------------------------------------------------------------------------

TEST_F(SettingsTest, TheOpenDialogShowsEveryChangeWithoutReportingItAgain) {
    AppWindow& w = make();
    ui::SettingsDialog* dialog = w.settings_dialog();
    // The window keeps a pointer to the dialog it made; that pointer is how later changes and the
    // engine's answer find the open dialog.
    ASSERT_EQ(dialog, w._settings_dialog.data());
    EXPECT_EQ(dialog->parent(), &w);
    // Counts what the dialog reports back to the window. A refill that emitted here would lead to
    // another change, another refill and so on.
    QSignalSpy changed(dialog, &ui::SettingsDialog::changed);

    // A change from the panel refills the dialog silently.
    w._settings_changed({{"denoise", 13}});
    EXPECT_EQ(dialog->denoise->value(), 13);
    EXPECT_EQ(changed.count(), 0);

    // A change in the dialog is stored at once, and the refill emits nothing further.
    dialog->denoise->setValue(40);
    // Exactly one signal: the user's own change. Storing it refills the dialog, and that refill
    // has to stay silent.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(w.values.value("denoise"), 40);
    w.qs->sync();
    EXPECT_EQ(QSettings().value("settings/denoise").toString(), "40");

    // The engine's answer reaches the open dialog.
    w._on_engine(CARD);
    EXPECT_TRUE(dialog->engine_note->text().contains("Test card")) << dialog->engine_note->text().toStdString();
    // The dialog was opened without _show_settings(), which would otherwise have dropped it at the
    // end of its run.
    delete dialog;
}

TEST_F(SettingsTest, ShowSettingsDropsTheDialogHoweverItsRunEnds) {
    AppWindow& w = make();
    // The first round ends the dialog normally, the second by an exception, and both must leave
    // the window in the same state.
    for (const bool fail : {false, true}) {
        QPointer<ui::SettingsDialog> seen;
        // _show_settings() does not return until the dialog is closed, so the closing has to be
        // queued beforehand. The zero timer fires inside the dialog's own event loop, the only
        // time when _settings_dialog can be looked at.
        QTimer::singleShot(0, &w, [&, fail] {
            seen = w._settings_dialog;
            // Thrown before accept(), so in this round nothing but the exception can end the run.
            if (fail) throw std::runtime_error("broken paint");
            seen->accept();
        });
        w._show_settings();
        // Guards the checks below: a dialog that was never seen would also make the later isNull()
        // check true.
        ASSERT_FALSE(seen.isNull()) << fail;
        // The window's pointer must be clear right after the run, even while the dialog object
        // itself still waits for its deletion.
        EXPECT_TRUE(w._settings_dialog.isNull()) << fail;
        // Deferred deletions are carried out by an event loop, and none is running here, so they
        // are delivered by hand. Only then can `seen` show whether the dialog was really
        // destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(seen.isNull()) << fail;
        // Later changes touch no dialog.
        w._settings_changed({{"denoise", 30}});
    }
    // The failure does not reach the caller of _show_settings(); it ends up in the log together
    // with the text of the exception.
    EXPECT_TRUE(log.has("the settings dialog failed"));
    EXPECT_TRUE(log.has("broken paint"));
}

// ---- jobs ----------------------------------------------------------------------------------------------

struct JobCase {
    // Shown with each failed check, as the line number alone would not tell the rows apart.
    const char* name;
    // Laid over the window's current values for this row only; whatever is not named keeps the
    // value it had before the loop.
    std::vector<std::pair<const char*, QVariant>> values;
    // The size of the source in pixels; 0 × 0 stands for a file whose size could not be read.
    int width, height;
    bool video;
    // what the job must hold
    int scale;
    // The pixel size the result is written at, which need not be the source times `scale`.
    std::pair<int, int> size;
    // A lower bound and not an exact figure, since a photo that already covers its paper may have
    // far more than the 300 dpi needed.
    std::optional<double> min_dpi;  // none: no dpi
    // Whether the job carries a plan for a target size. Plain factors, videos and targets out of
    // range have none.
    bool plan;
    // Follows the style only for an enlarged photo: every row at scale 1 and every video expects
    // false, even with "natural" in the values.
    bool natural;
    std::string quality;
};

TEST_F(SettingsTest, JobsFollowGoalTargetAndKind) {
    AppWindow& w = make();
    // Pinned because an engine may move a quality that was not picked by hand, and the rows
    // compare the quality text.
    w.values.insert("quality", "standard");
    // For the pixel size, 1000 × 750 must cover 3840 × 2160: the sides need 3.84 and 2.88, the
    // larger one wins, and 3840 × 2880 comes out of a 4x enlargement. The custom print of 1 cm is
    // below the allowed range, so the job falls back to a plain 2x without plan or dpi. The video
    // ignores the print size in the same way, is doubled, and is brought down from 3842 × 2162 to
    // 3838 × 2160.
    const std::vector<JobCase> cases = {
        {"sharper grain at 0", {{"goal", "sharp"}, {"sharp_kind", "grain"}, {"denoise", 0}}, 4000, 3000, false, 1,
         {4000, 3000}, std::nullopt, false, false, "standard"},
        {"bigger 4x natural", {{"goal", "big"}, {"big_mode", "4"}, {"style", "natural"}}, 1000, 750, false, 4,
         {4000, 3000}, std::nullopt, false, true, "standard"},
        {"bigger 4x reconstructed", {{"goal", "big"}, {"big_mode", "4"}, {"style", "reconstructed"}}, 1000, 750,
         false, 4, {4000, 3000}, std::nullopt, false, false, "standard"},
        {"a print the photo covers", {{"goal", "big"}, {"big_mode", "print"}, {"print_size", "10x15"}}, 4000, 3000,
         false, 1, {4000, 3000}, 300.0, true, false, "standard"},
        {"a pixel size", {{"goal", "big"}, {"big_mode", "screen"}, {"screen_size", "uhd_4k"}}, 1000, 750, false, 4,
         {3840, 2880}, std::nullopt, true, true, "standard"},
        {"a custom print out of range", {{"goal", "big"}, {"big_mode", "print"}, {"print_size", "custom"},
                                         {"print_w", 1.0}}, 1000, 750, false, 2, {2000, 1500}, std::nullopt, false,
         true, "standard"},
        {"a video under a print size", {{"goal", "big"}, {"big_mode", "print"}, {"print_size", "a3"}}, 1921, 1081,
         true, 2, {3838, 2160}, std::nullopt, false, false, "fast"},
        {"a vanished video", {{"goal", "big"}, {"big_mode", "4"}}, 0, 0, true, 4, {0, 0}, std::nullopt, false, false,
         "fast"},
        {"a vanished photo", {{"goal", "big"}, {"big_mode", "print"}}, 0, 0, false, 2, {0, 0}, std::nullopt, false,
         true, "standard"},
        {"old at 1x", {{"goal", "old"}, {"old_scale", 1}}, 800, 600, false, 1, {800, 600}, std::nullopt, false, false,
         "standard"},
        {"old at 2x", {{"goal", "old"}, {"old_scale", 2}}, 800, 600, false, 2, {1600, 1200}, std::nullopt, false, true,
         "standard"},
    };
    for (const JobCase& c : cases) {
        // The rows set different keys, so a full copy is put back after each one; otherwise a goal
        // or paper size would leak into the next.
        const ui::SettingsMap saved = w.values;
        for (const auto& [k, v] : c.values) w.values.insert(k, v);
        const Job job = w._job_for(c.width, c.height, c.video);
        EXPECT_EQ(job.settings.scale, c.scale) << c.name;
        EXPECT_EQ(job.size, c.size) << c.name;
        EXPECT_EQ(job.dpi.has_value(), c.min_dpi.has_value()) << c.name;
        // Whether both are present was checked just before; this only avoids reading an empty
        // optional when that check has failed.
        if (job.dpi && c.min_dpi) {
            EXPECT_GE(*job.dpi, *c.min_dpi) << c.name;
        }
        EXPECT_EQ(job.plan.has_value(), c.plan) << c.name;
        EXPECT_EQ(job.settings.natural, c.natural) << c.name;
        EXPECT_EQ(job.settings.quality, c.quality) << c.name;
        EXPECT_EQ(job.settings.video, c.video) << c.name;
        if (c.video) {
            // Common video formats store colour at half resolution, which needs even sides. The
            // odd source of 1921 × 1081 is the row that puts this to the test; the vanished video
            // passes with 0 × 0.
            EXPECT_TRUE(job.size.first % 2 == 0 && job.size.second % 2 == 0) << c.name;
        }
        w.values = saved;
    }
}

TEST_F(SettingsTest, OldFilmChoicesReachOnlyVideos) {
    AppWindow& w = make();
    // All choices are switched on at once, so a difference between the two jobs can come only from
    // the kind of file.
    w.values.update({{"goal", "old"}, {"deflicker", true}, {"smooth", true}, {"scratches", true}, {"denoise", 70}});
    const Job photo = w._job_for(800, 600);
    EXPECT_FALSE(photo.settings.deflicker);
    EXPECT_FALSE(photo.settings.smooth);
    EXPECT_TRUE(photo.settings.scratches);
    EXPECT_TRUE(photo.settings.colorize);
    // The window holds the noise removal as a whole percentage, while a job holds a fraction: 70
    // becomes 0.7.
    EXPECT_DOUBLE_EQ(photo.settings.denoise, 0.7);
    const Job video = w._job_for(800, 600, true);
    EXPECT_TRUE(video.settings.deflicker);
    EXPECT_TRUE(video.settings.smooth);
    // Scratch repair is the reverse of the film switches: it reaches photos and is dropped for
    // videos, although the value is on.
    EXPECT_FALSE(video.settings.scratches);
    EXPECT_TRUE(video.settings.video);
    // Each job owns its settings.
    Job again = w._job_for(800, 600);
    // If jobs shared one settings object, this write would show up in the next job. That one must
    // again have scale 1, from the default old_scale.
    again.settings.scale = 4;
    EXPECT_EQ(w._job_for(800, 600).settings.scale, 1);
}

TEST_F(SettingsTest, FinalSizeAndTargetLabels) {
    AppWindow& w = make();
    // A dpi of 0.0 means the same as none, so no meaningless resolution is passed on with the
    // file.
    EXPECT_EQ(AppWindow::_final_size({10, 20}, 0.0), std::make_tuple(10, 20, std::optional<double>()));
    EXPECT_EQ(AppWindow::_final_size({10, 20}, std::nullopt), std::make_tuple(10, 20, std::optional<double>()));
    EXPECT_EQ(AppWindow::_final_size({10, 20}, 312.5), std::make_tuple(10, 20, std::optional<double>(312.5)));

    // The goal is still the default "sharp", which has no target size and therefore no label.
    EXPECT_EQ(w._target_label(), "");
    w.values.update({{"goal", "big"}, {"big_mode", "print"}, {"print_size", "a4"}});
    EXPECT_EQ(w._target_label(), QString::fromUtf8("A4 (21 × 29.7 cm)"));
    i18n::set_language("de");
    // The number is written with the decimal mark of the chosen language: 29.7 turns into 29,7.
    EXPECT_EQ(w._target_label(), QString::fromUtf8("A4 (21 × 29,7 cm)"));
    // The language is shared by the whole process, so it goes back to English before the next
    // texts are compared.
    i18n::set_language("en");
    w.values.update({{"big_mode", "screen"}, {"screen_size", "full_hd"}});
    EXPECT_EQ(w._target_label(), QString::fromUtf8("Full HD screen (1920 × 1080)"));
    w.values.update({{"screen_size", "px_custom"}, {"px_w", 500}, {"px_h", 400}});
    EXPECT_EQ(w._target_label(), QString::fromUtf8("500 × 400 px"));
    w.values.update({{"big_mode", "4"}});
    // A plain factor such as "4" names no size to reach; _target() has a value only for prints and
    // screens.
    EXPECT_FALSE(w._target().has_value());
}

// ---- size lines -----------------------------------------------------------------------------------------

TEST_F(SettingsTest, PrintTextSaysWhetherTheTargetIsReached) {
    AppWindow& w = make();
    w.values.update({{"goal", "big"}, {"big_mode", "print"}, {"print_size", "custom"}});
    // Square custom papers on which a square photo too small for 4x comes out at an exact dpi.
    const struct {
        // Used for both sides of the paper, so that width and height give the same dpi and neither
        // decides alone.
        double cm;
        int pixels;
        const char* text;
        // At most one of the two texts is filled: `text` when the target is reached, `warning`
        // when it is missed.
        const char* warning;
    } cases[] = {
        {20.32, 599, "Prints 20.32 × 20.32 cm at 300 dpi.", ""},  // 299.5 dpi
        {2.0021376085504343, 59, "", "2.00214 × 2.00214 cm: 299 dpi (300 recommended). "
                                     "Choose a smaller print for a sharper one."},  // 299.4 dpi
        {10.0, 3000, "Prints 10 × 10 cm at 300 dpi.", ""},  // covered: 762 dpi
    };
    // 20.32 cm are 8 inches. The largest enlargement of 599 pixels is 4 × 599 = 2396, and 2396 / 8
    // = 299.5 dpi, which is shown as 300 and counts as reached. The second paper gives 4 × 59 =
    // 236 pixels and 299.4 dpi, which is shown as 299 and brings the warning.
    for (const auto& c : cases) {
        w.values.update({{"print_w", c.cm}, {"print_h", c.cm}});
        const auto [text, warning] = w._print_text(c.pixels, c.pixels);
        EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.cm;
        EXPECT_EQ(warning, QString::fromUtf8(c.warning)) << c.cm;
    }
    // The rounding of the dpi shown: halves to even.
    const AppWindow::Target paper{"cm", {10, 15}, "10 × 15 cm"};
    // Plain rounding of halves upwards would turn 250.5 into 251. With halves going to the even
    // neighbour both 249.5 and 250.5 are shown as 250.
    for (const auto& [dpi, shown] : {std::pair{249.5, "250"}, {250.5, "250"}, {299.4, "299"}, {12.0, "12"}}) {
        Job job;
        job.size = {100, 150};
        job.dpi = dpi;
        // The plan is filled in by hand because a real photo could hardly be made to hit these dpi
        // values exactly; _print_words() is called without going through _job_for().
        job.plan = printing::PrintPlan(4, {100, 150}, dpi, 10.0);
        EXPECT_EQ(AppWindow::_print_words(paper, job).second,
                  QString::fromUtf8("10 × 15 cm: %1 dpi (300 recommended). Choose a smaller print for a sharper one.")
                      .arg(shown))
            << dpi;
    }
    // A pixel size out of reach names the size that will be written.
    w.values.update({{"big_mode", "screen"}, {"screen_size", "uhd_4k"}});
    // Four times 400 × 300 is 1600 × 1200, short of the screen's 3840 × 2160, so the reachable
    // size is named instead of a promise.
    const auto [text, warning] = w._print_text(400, 300);
    EXPECT_EQ(text, "");
    EXPECT_EQ(warning, QString::fromUtf8("4K screen (3840 × 2160): 1600 × 1200 at most, smaller than asked."));
    const auto [ok, none] = w._print_text(1000, 750);
    // Names the size actually saved, 3840 × 2880. It is taller than the screen because the photo
    // keeps its 4:3 shape while covering it.
    EXPECT_EQ(ok, QString::fromUtf8("Saved at 3840 × 2880 for 4K screen (3840 × 2160)."));
    EXPECT_EQ(none, "");
    // No target, or no size: nothing.
    EXPECT_EQ(w._print_text(0, 0), std::make_pair(QString(), QString()));
    w.values.update({{"big_mode", "2"}});
    EXPECT_EQ(w._print_text(400, 300), std::make_pair(QString(), QString()));
}

TEST_F(SettingsTest, ChangedSettingsNameWhatDiffersFromTheDefaults) {
    AppWindow& w = make();
    const struct {
        const char* name;
        // None means that the engine is not known yet. What counts as the usual quality depends on
        // the engine, so nothing about the quality can be called changed at that point.
        std::optional<EngineInfo> engine;
        std::vector<std::pair<const char*, QVariant>> values;
        // The expected names in the order they are shown: cleaning first, then quality.
        QStringList want;
    } cases[] = {
        {"defaults on the card", CARD, {{"quality", "standard"}}, {}},
        {"cleaning 13, sharper blur", CARD, {{"quality", "standard"}, {"denoise", 13}}, {"cleaning 13%"}},
        {"cleaning 0, sharper grain", CARD, {{"denoise", 0}, {"sharp_kind", "grain"}}, {}},
        {"standard by hand on the processor", CPU,
         {{"goal", "big"}, {"style", "reconstructed"}, {"quality", "standard"}}, {"quality Standard"}},
        {"standard on the card", CARD, {{"goal", "big"}, {"style", "reconstructed"}, {"quality", "standard"}}, {}},
        {"before the probe", std::nullopt, {{"goal", "big"}, {"style", "reconstructed"}, {"quality", "max"}}, {}},
        {"4x reconstructed, max, cleaning 13", CARD,
         {{"goal", "big"}, {"big_mode", "4"}, {"style", "reconstructed"}, {"quality", "max"}, {"denoise", 13}},
         {"quality Maximum"}},
        {"4x natural, max, cleaning 13", CARD,
         {{"goal", "big"}, {"big_mode", "4"}, {"style", "natural"}, {"quality", "max"}, {"denoise", 13}},
         {"cleaning 13%"}},
        {"both", CPU, {{"goal", "sharp"}, {"quality", "max"}, {"denoise", 13}}, {"cleaning 13%", "quality Maximum"}},
    };
    // "standard" is not worth a word on the card but is listed on the processor, where it is not
    // the usual quality. The quality is also left out for the natural style, even at "max". A
    // cleaning of 13 is listed for the natural style but not for the reconstructed enlargement at
    // maximum quality.
    for (const auto& c : cases) {
        const ui::SettingsMap saved = w.values;
        // Each row sets the engine anew, so unlike the values it needs no restoring.
        w.engine_info = c.engine;
        for (const auto& [k, v] : c.values) w.values.insert(k, v);
        EXPECT_EQ(w._changed_settings(w._job_for(1000, 750).settings), c.want) << c.name;
        w.values = saved;
    }
    // A video's job is "fast": on the card that is listed.
    w.engine_info = CARD;
    w.values.update({{"goal", "big"}, {"style", "reconstructed"}});
    // The window's own quality is not consulted here: a video's job carries "fast" whatever is
    // set, and the list is made from the job's settings.
    EXPECT_EQ(w._changed_settings(w._job_for(640, 480, true).settings), QStringList({"quality Fast"}));
}

// ---- the choices panel ------------------------------------------------------------------------------------

/// A window in the choose mode over photo files made here; videos are named only (a vanished
/// video: no size, no probe).
class PanelTest : public SettingsTest {
protected:
    /// A JPEG of that size in the test's folder; its path in normal form.
    QString photo(const std::string& name, int width, int height) {
        // The file really exists, because the window reads the size of a photo from disk when it
        // builds the job.
        const auto path = dir.path() / name;
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(90, 120, 150));
        EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "JPG", 80));
        // Lists, edits and status are keyed by path text, so the path has to be in the same normal
        // form the window uses.
        return normal_path(QString::fromStdString(path.string()));
    }
    QString video(const std::string& name) {
        // Only the name is made and no file is written, so the window can read neither size nor
        // length from it.
        return normal_path(QString::fromStdString((dir.path() / name).string()));
    }
    /// The list as given, all ticked when `tick`, the first shown, the engine as given.
    AppWindow& choose(const QStringList& items, bool tick, std::optional<EngineInfo> engine = CPU) {
        // Reuses the test's window if there is one and builds it otherwise. After window.reset()
        // this is therefore the next program start, while a second call without a reset just swaps
        // the list.
        AppWindow& w = window ? *window : make();
        w.photos = items;
        // value(0) returns an empty string for an empty list, where at(0) would stop with an
        // assertion.
        w.current = items.value(0);
        w.selected = tick ? QSet<QString>(items.begin(), items.end()) : QSet<QString>();
        w.engine_info = engine;
        // The state is set directly and nothing is redrawn; a test calls _refresh_panel() itself
        // before it reads the panel.
        w.mode = shell::MODE_CHOOSE;
        return w;
    }
    // Needs a window, so make() or choose() has to come first. The helpers below read the panel
    // afresh on every call.
    ui::GoalPanel& panel() { return *window->main_view->panel; }
    QString label() { return panel().go_btn->text(); }
    bool enabled() { return panel().go_btn->isEnabled(); }
    QString line() { return panel().estimate->text(); }
    QString notice() { return panel().notice->text(); }
};

TEST_F(PanelTest, FooterSaysWhatTheStartButtonWillDo) {
    // 400 × 300 pixels are far too few for A4 even at 4x, so this is the one photo that still has
    // work to do when the larger ones are left out.
    const QString small = photo("small.jpg", 400, 300);
    const QString a = photo("a.jpg", 4000, 3000), b = photo("b.jpg", 3000, 4000), c = photo("c.jpg", 4000, 3000);
    const QString d = photo("d.jpg", 4000, 3000);

    // One item, not ticked: it is the target.
    AppWindow& w = choose({small}, false);
    w._refresh_panel();
    // A single photo needs no tick; asking for one would only stand between the user and the
    // obvious choice.
    EXPECT_EQ(label(), "Enhance the photo");
    EXPECT_TRUE(enabled());

    // Three photos, none ticked.
    choose({small, a, b}, false);
    w._refresh_panel();
    // With several photos none is taken by default, not even the one shown.
    EXPECT_EQ(label(), "Tick at least one photo");
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(line().startsWith("Tick the photos to enhance")) << line().toStdString();
    EXPECT_EQ(notice(), "");

    // Three ticked photos that A4 already covers, cleaning 0: all left out.
    w.values.update({{"goal", "big"}, {"big_mode", "print"}, {"print_size", "a4"}, {"denoise", 0},
                     {"style", "reconstructed"}});
    // At 3000 × 4000 pixels or the same turned, all three exceed the 2480 × 3508 that A4 needs at
    // 300 dpi. With cleaning at 0 there is no other work to justify a job.
    choose({a, b, c}, true);
    w._refresh_panel();
    EXPECT_FALSE(enabled());
    EXPECT_EQ(label(), "Enhance 1 files");
    EXPECT_EQ(line(), QString::fromUtf8("This photo is already big enough to print A4 (21 × 29.7 cm): it needs no "
                                        "enlargement. Set some noise removal if you want to clean it."));
    // As nothing at all would be done, the reason is given once in the estimate line and not
    // repeated as a list of files in the notice.
    EXPECT_EQ(notice(), "");

    // Five ticked, four left out.
    choose({a, b, small, c, d}, true);
    // Only `small` remains to be done, so the button speaks of one photo although five are ticked.
    w._refresh_panel();
    EXPECT_EQ(label(), "Enhance the photo");
    EXPECT_TRUE(enabled());
    const QString reason = "already big enough to print A4";
    EXPECT_TRUE(notice().startsWith("Left out, with nothing to do with these settings: a.jpg (This photo is "))
        << notice().toStdString();
    EXPECT_TRUE(notice().contains("b.jpg (This photo is")) << notice().toStdString();
    EXPECT_TRUE(notice().contains("c.jpg (This photo is")) << notice().toStdString();
    EXPECT_FALSE(notice().contains("d.jpg"));
    // At most three files are named with their reason. a, b and c fill those places, and d is only
    // counted in the closing "And 1 more."
    EXPECT_EQ(notice().count(reason), 3);
    EXPECT_TRUE(notice().endsWith(".). And 1 more.")) << notice().toStdString();
}

TEST_F(PanelTest, ProcessorNoticesComeAfterTheLeftOut) {
    const QString p1 = photo("p1.jpg", 400, 300), p2 = photo("p2.jpg", 300, 400);
    const QString v = video("clip.mp4");
    AppWindow& w = choose({p1, p2, v}, true);
    w.values.update({{"goal", "big"}, {"big_mode", "2"}, {"style", "reconstructed"}, {"quality", "standard"}});
    w._refresh_panel();
    EXPECT_EQ(label(), "Enhance 3 files");
    // The remark on slow work stands before the one on videos, and the two are joined as rich text
    // with a line break tag.
    EXPECT_EQ(notice(), qtr("export.cpu_slow") + "<br>" + qtr("export.video_cpu"));

    const struct {
        const char* name;
        std::vector<std::pair<const char*, QVariant>> values;
        bool slow;
    } cases[] = {
        {"fast", {{"quality", "fast"}}, false},
        {"natural", {{"quality", "standard"}, {"style", "natural"}}, false},
        {"sharper blur at max", {{"goal", "sharp"}, {"sharp_kind", "blur"}, {"quality", "max"}}, true},
        {"sharper grain at max", {{"goal", "sharp"}, {"sharp_kind", "grain"}, {"quality", "max"}}, false},
    };
    for (const auto& c : cases) {
        // The values are not restored between rows: the "natural" style set by the second row is
        // still in place for the two "sharper" rows, which set only the goal, kind and quality.
        for (const auto& [k, value] : c.values) w.values.insert(k, value);
        w._refresh_panel();
        // Slow means a demanding quality with a model that has to compute it. "fast", the natural
        // style and the grain variant of sharpening do not count, even at "max".
        EXPECT_EQ(notice().contains(qtr("export.cpu_slow")), c.slow) << c.name;
        EXPECT_TRUE(notice().endsWith(qtr("export.video_cpu"))) << c.name;
    }
    // On the card: no processor notices.
    w.engine_info = CARD;
    // The same list and values as before, so the disappearance of both remarks is due to the
    // engine alone.
    w._refresh_panel();
    EXPECT_EQ(notice(), "");

    // Before the probe: disabled, checking, no processor notices.
    w.engine_info.reset();
    w._refresh_panel();
    // Until the engine is known, neither the time nor the quality can be judged, so the run cannot
    // be started yet.
    EXPECT_FALSE(enabled());
    EXPECT_EQ(line(), QString::fromUtf8("Checking the graphics card…"));
    EXPECT_EQ(notice(), "");
}

TEST_F(PanelTest, OldWithNothingToDoDisablesTheButton) {
    const QString v1 = video("a.mp4"), v2 = video("b.mov");
    AppWindow& w = choose({v1, v2}, true);
    // Scratches stays on deliberately. It applies to photos only, so with two videos in the list
    // it must not count as something to do.
    w.values.update({{"goal", "old"}, {"old_scale", 1}, {"colorize", false}, {"deflicker", false}, {"smooth", false},
                     {"scratches", true}});
    // Refreshing rewrites the switches from the window's values. If that were reported as a
    // change, the window would store and refresh again.
    QSignalSpy spy(w.main_view->panel, &ui::GoalPanel::changed);
    w._refresh_panel();
    EXPECT_EQ(line(), "Choose at least one thing to do.");
    EXPECT_FALSE(enabled());
    // Videos only: has_photo is false, so the scratch switch is hidden and the film switches shown.
    EXPECT_TRUE(panel().old_switches.value("scratches")->isHidden());
    // isHidden() tells whether the switch itself was hidden. isVisible() would also be false for a
    // shown switch while its window is not on screen.
    EXPECT_FALSE(panel().old_switches.value("deflicker")->isHidden());
    EXPECT_TRUE(w._old_has_work(true, false));
    // The first argument stands for photos in the list, the second for videos. With scratches as
    // the only switch on, photos have work and videos have none.
    EXPECT_FALSE(w._old_has_work(false, true));
    w.values.insert("smooth", true);
    // One film switch is enough to give videos something to do.
    EXPECT_TRUE(w._old_has_work(false, true));
    EXPECT_FALSE(w._old_has_work(true, false) && !w.values.value("scratches").toBool());
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(PanelTest, NothingHappensOutsideTheChooseModeOrWithAnEmptyList) {
    const QString p = photo("p.jpg", 400, 300);
    AppWindow& w = choose({p}, false);
    for (const char* mode : {shell::MODE_EMPTY, shell::MODE_WORK, shell::MODE_DONE}) {
        w.mode = mode;
        // The marker is set again for each mode, so each round proves for itself that neither the
        // refresh nor the changed setting touched the footer.
        panel().set_footer("marker", false, "");
        w._refresh_panel();
        w._settings_changed({{"denoise", 20}});
        EXPECT_EQ(label(), "marker") << mode;
    }
    w.mode = shell::MODE_CHOOSE;
    w.photos.clear();
    w._refresh_panel();
    // The right mode alone is not enough: with an empty list there is no item whose job could be
    // described.
    EXPECT_EQ(label(), "marker");
    // A change in the choose mode refreshes.
    w.photos = {p};
    w._settings_changed({{"denoise", 30}});
    EXPECT_EQ(label(), "Enhance the photo");
}

TEST_F(PanelTest, FileNamesShowInTheNoticeAsWritten) {
    const QString odd = photo("<b>x.jpg", 4000, 3000), small = photo("s.jpg", 400, 300);
    AppWindow& w = choose({odd, small}, true);
    w.values.update({{"goal", "big"}, {"big_mode", "print"}, {"print_size", "a4"}, {"denoise", 0},
                     {"style", "reconstructed"}});
    w._refresh_panel();
    // The notice contains tags of its own, so a file name has to be escaped. Unescaped, the "<b>"
    // would vanish from the name and make the rest bold.
    EXPECT_TRUE(notice().contains("&lt;b&gt;x.jpg")) << notice().toStdString();
    QLabel plain;
    plain.setText(notice());
    // In this mode the label decides by its content whether a text is rich. A file name with a tag
    // could tip that decision, which makes the escaping necessary even for a notice of a single
    // line.
    EXPECT_EQ(panel().notice->textFormat(), Qt::AutoText);
}

TEST_F(PanelTest, ProblemTextsFollowTheirTable) {
    AppWindow& w = make();
    // Both plans are at scale 1, meaning the photo is already large enough. The first has a dpi,
    // as a print does; the second has none, as for a target in pixels.
    const printing::PrintPlan print(1, {100, 100}, 400.0, 0.5), pixels(1, {100, 100}, std::nullopt, 0.5);
    // A map of its own, separate from the window's values, so that it can be seen which of the two
    // is read.
    ui::SettingsMap v = ui::SETTINGS_DEFAULTS;
    v.update({{"goal", "big"}, {"big_mode", "print"}, {"print_size", "a3"}});
    const std::string nothing = "engine.problem.nothing_to_do";
    EXPECT_EQ(AppWindow::_problem_text(nothing, print, v),
              qtr("print.big_enough", {{"size", "A3 (29.7 × 42 cm)"}}));
    v.update({{"big_mode", "screen"}, {"screen_size", "full_hd"}});
    EXPECT_EQ(AppWindow::_problem_text(nothing, pixels, v),
              qtr("pixels.big_enough", {{"size", "Full HD screen (1920 × 1080)"}}));
    // Without a plan there is no target to call big enough, so the general text is used, although
    // the values still name a screen.
    EXPECT_EQ(AppWindow::_problem_text(nothing, std::nullopt, v), qtr("s.nothing.strength"));
    v.insert("goal", "old");
    EXPECT_EQ(AppWindow::_problem_text(nothing, std::nullopt, v), qtr("s.nothing.old"));
    EXPECT_EQ(AppWindow::_problem_text("engine.problem.natural_nothing", std::nullopt, v), qtr("s.nothing.strength"));
    EXPECT_EQ(AppWindow::_problem_text("engine.problem.no_upscale_model", std::nullopt, v),
              qtr("engine.problem.no_upscale_model"));
    // A key that has no text comes back unchanged, so an unexpected problem still shows something
    // that can be searched for.
    EXPECT_EQ(AppWindow::_problem_text("engine.problem.made_up", std::nullopt, v), "engine.problem.made_up");
    // The window's own values are not what it reads.
    w.values.insert("goal", "sharp");
    // The window's goal is "sharp" now, yet the text for "old" is returned, because only the map
    // passed in counts. This matters when a job was made from earlier values.
    EXPECT_EQ(AppWindow::_problem_text(nothing, std::nullopt, v), qtr("s.nothing.old"));
}

TEST_F(PanelTest, SizeLinesSayWhatTheItemShownBecomes) {
    const QString big = photo("big.jpg", 4000, 3000), small = photo("small.jpg", 1000, 750);
    const QString v = video("gone.mp4");
    AppWindow& w = choose({big, small, v}, true, CARD);
    w.values.insert("quality", "standard");
    const auto lines = [&](const QString& path) { return w._size_lines(path); };
    using Lines = std::pair<QString, QString>;

    EXPECT_EQ(lines(""), Lines());
    // The second item is a video whose file is missing. Without a size both lines stay empty
    // instead of speaking of 0 × 0 pixels.
    EXPECT_EQ(lines(v), Lines());  // no size read
    EXPECT_EQ(lines(normal_path(QString::fromStdString((dir.path() / "none.jpg").string()))), Lines());
    EXPECT_EQ(lines(big), Lines(QString::fromUtf8("Stays 4000 × 3000 pixels"), ""));
    w.values.update({{"goal", "big"}, {"big_mode", "2"}});
    EXPECT_EQ(lines(small), Lines(QString::fromUtf8("Becomes 2000 × 1500 pixels"), ""));

    // A print line follows the size; the warning stands apart.
    w.values.update({{"big_mode", "print"}, {"print_size", "a3"}, {"style", "reconstructed"}});
    // The long side of A3 is 42 cm, and 42 / 2.54 × 300 = 4960.6 gives the 4961 pixels. The other
    // side follows the photo's shape, not the paper's, and so exceeds the 29.7 cm side.
    EXPECT_EQ(lines(big), Lines(QString::fromUtf8("Becomes 4961 × 3720 pixels\nPrints A3 (29.7 × 42 cm) at 300 dpi."),
                                ""));
    w.values.update({{"big_mode", "screen"}, {"screen_size", "px_custom"}, {"px_w", 20000}, {"px_h", 15000}});
    const Lines low = lines(small);
    EXPECT_EQ(low.first, QString::fromUtf8("Becomes 4000 × 3000 pixels"));
    // Asked for 20000 × 15000, but four times 1000 × 750 is the limit. The shortfall goes into the
    // second text, so that the panel can set it apart from the plain facts.
    EXPECT_EQ(low.second, QString::fromUtf8("20000 × 15000 px: 4000 × 3000 at most, smaller than asked."));

    // Changed settings come last; a framing counts in the size.
    w.values.update({{"goal", "sharp"}, {"sharp_kind", "blur"}, {"denoise", 13}});
    // A single quarter turn without any crop. It swaps the sides, which is why the 4000 × 3000
    // photo is reported as 3000 × 4000 below.
    w.edits[big] = edits::Edit{1, 0.0, std::nullopt};
    EXPECT_EQ(lines(big), Lines(QString::fromUtf8("Stays 3000 × 4000 pixels\nChanged in Settings: cleaning 13%"), ""));
    // A turn alone already counts as cropped. The photo without an edit and the video must stay
    // unmarked.
    EXPECT_TRUE(w._job(big).settings.cropped);
    EXPECT_FALSE(w._job(small).settings.cropped);
    EXPECT_FALSE(w._job(v).settings.cropped);
}

// ---- the estimate line -------------------------------------------------------------------------------------

TEST_F(PanelTest, EstimateLineAddsPhotosAndMeasuredVideos) {
    const QString p = photo("p.jpg", 400, 300);
    const QString v = video("v.mp4");
    AppWindow& w = choose({p, v}, true, std::nullopt);
    const OrderedMap<QString, Job> photo_only = w._jobs_for({p});
    // Without an engine there is no speed to calculate with, so the text is empty rather than a
    // guess.
    EXPECT_EQ(w._estimate_text({p}, photo_only), "");

    w.engine_info = CPU;
    const QString saved = " Saved in " + ui::short_folder(w.output_dir) + "; the originals are never changed.";
    EXPECT_EQ(w._estimate_text({p}, photo_only), "It will take about 5 s." + saved);
    // The timer is there to start measuring videos. A list of photos is estimated from figures
    // alone and must not start it.
    EXPECT_FALSE(w._estimate_timer->isActive());

    const OrderedMap<QString, Job> both = w._jobs_for({p, v});
    // One video without a time is enough to hold back the whole figure; a sum without it would be
    // far too low.
    EXPECT_EQ(w._estimate_text({p, v}, both), QString::fromUtf8("Working out how long it will take…") + saved);
    EXPECT_TRUE(w._estimate_timer->isActive());
    // Stopped by hand, so that no measurement begins while the test fills in the seconds itself.
    w._estimate_timer->stop();

    // A time belongs to the video together with its settings, so it is looked up under the same
    // key the window builds.
    const EstimateKey key = w._estimate_key(v, both.get(v)->settings);
    // An entry of -1.0 marks a video that could not be measured. It still counts as known, so the
    // text does not wait for it for ever. All three values end at 5 s, the lowest time that is
    // shown.
    for (const double seconds : {2.0, -1.0, 0.0}) {
        w._video_seconds[key] = seconds;
        EXPECT_EQ(w._estimate_text({v}, w._jobs_for({v})), "It will take about 5 s." + saved) << seconds;
    }
    w._video_seconds[key] = 125.0;
    // 125 seconds are given in whole minutes, as about 2 min.
    EXPECT_EQ(w._estimate_text({v}, w._jobs_for({v})), "It will take about 2 min." + saved);
    i18n::set_language("de");
    EXPECT_TRUE(w._estimate_text({v}, w._jobs_for({v})).startsWith("Das dauert etwa 2 Min. "))
        << w._estimate_text({v}, w._jobs_for({v})).toStdString();
    i18n::set_language("en");

    // An item done before: the new file replaces the old one.
    w.status[p] = Status{shell::DONE, 1.0, "/out/p.jpg"};
    EXPECT_TRUE(w._estimate_text({p, v}, both).endsWith(" The new version replaces the one made before."));
    // Every item now has its time, so asking for the text again leaves the timer at rest.
    EXPECT_FALSE(w._estimate_timer->isActive());
}

TEST_F(PanelTest, APhotoDoneOnTheProcessorTeachesTheEstimateThisComputersSpeed) {
    const QString p = photo("p.jpg", 2000, 1500);
    // The first sentence: a photo done before gets another second one.
    const auto time_of = [&](AppWindow& w) { return w._estimate_text({p}, w._jobs_for({p})).section(". ", 0, 0); };
    // The window's clock is replaced by this variable, so minutes of work pass without any waiting
    // and the times come out exact.
    double clock = 100.0;
    // One photo of a run: its item begins, its enhancement begins `restore` later, it ends `enhance` after.
    const auto run = [&](AppWindow& w, double restore, double enhance, const QString& end = shell::DONE) {
        // The clock is captured by reference: each `+=` below is what the window sees as time
        // passing between two signals.
        w._monotonic = [&clock] { return clock; };
        // The signals carry only an index. The window finds the path and the job behind it in
        // these two members, so both have to be filled before the first signal.
        w._run_paths = {p};
        w._run_jobs = w._jobs_for({p});
        // The three signals arrive in the order a real run sends them: item started, enhancement
        // started, item ended.
        emit w.bridge->exportItem(0, shell::WORK, QString());
        clock += restore;
        emit w.bridge->exportStep(0, shell::STEP_ENHANCE);
        clock += enhance;
        emit w.bridge->exportItem(0, end, "/out/p.jpg");
        // Lets events that are still queued run before the caller reads the estimate.
        QCoreApplication::processEvents();
    };

    AppWindow& w = choose({p}, true);
    const QString table = time_of(w);
    // The figure from the built-in table, for a processor about which nothing has been learned
    // yet.
    EXPECT_EQ(table, "It will take about 53 s");
    // A stopped photo, a failed one and one shorter than a second teach nothing.
    run(w, 0.5, 40.0, shell::STOPPED);
    run(w, 0.5, 40.0, shell::ERROR);
    run(w, 0.1, 0.4);
    // Partial or very short work would give a misleading speed, so after all three runs the table
    // still decides.
    EXPECT_EQ(time_of(w), table);
    {
        // A store opened separately shows that nothing was saved either, not merely that the text
        // stayed the same.
        QSettings store;
        EXPECT_TRUE(store.childGroups().isEmpty() || !store.childGroups().contains("estimate"));
    }

    run(w, 0.5, 40.0);
    // The same photo that took 40 seconds to enhance is now expected to take 40 again, in place of
    // the table's 53.
    EXPECT_EQ(time_of(w), "It will take about 40 s");
    // The next start knows it.
    window.reset();
    // A new window on the same store. It has measured nothing itself, so the 40 seconds below can
    // only come from what was saved.
    AppWindow& again = choose({p}, true);
    EXPECT_EQ(time_of(again), "It will take about 40 s");
    // Photos on the card keep the card's figures and teach nothing.
    again.engine_info = EngineInfo{session::ENGINE_GPU, "card", "", false};
    // Ten times as slow on purpose: had this run been learned for the processor, the next estimate
    // would be far from 40 s.
    run(again, 0.5, 400.0);
    again.engine_info = CPU;
    EXPECT_EQ(time_of(again), "It will take about 40 s");
}

namespace {

/// The settings key of `group` ("speed", "load") for the enlarging model of `path`'s job.
QString estimate_key(AppWindow& w, const QString& path, const char* group) {
    // Speeds are kept per model, and the model follows from the job's settings. Using the
    // pipeline's own plan keeps the test from naming a model that may be replaced.
    const std::optional<models::ModelSpec> model = pipeline::plan(w._job(path).settings).upscale_spec;
    // A job without an enlarging model has no speed of its own; the empty key lets the calling
    // test stop at its assertion.
    return model ? QString("estimate/%1/%2").arg(group, QString::fromStdString(model->id)) : QString();
}

}  // namespace

TEST_F(PanelTest, StoredSpeedsOutOfBoundsAreIgnored) {
    const QString p = photo("p.jpg", 2000, 1500);
    const auto time_of = [&](AppWindow& w) { return w._estimate_text({p}, w._jobs_for({p})).section(". ", 0, 0); };
    // choose() runs inside the call because a job, and with it the key, can be had only from a
    // window with the photo in its list.
    const QString key = estimate_key(choose({p}, true), p, "speed");
    ASSERT_FALSE(key.isEmpty());
    for (const char* stored : {"abc", "nan", "-2", "0", "1e9", "inf"}) {
        // The store is filled while the old window still exists, so the window is then dropped and
        // choose() builds one that reads the new value.
        seed({{qPrintable(key), stored}});
        window.reset();
        // Text, nan, inf, negative numbers, zero and absurdly large values all leave the table's
        // 53 s in force instead of breaking the sum.
        EXPECT_EQ(time_of(choose({p}, true)), "It will take about 53 s") << stored;
    }
    seed({{qPrintable(key), "0.5"}});
    window.reset();
    // A value within bounds is used, which proves that the rows above were refused for their value
    // and not for a wrong key.
    EXPECT_EQ(time_of(choose({p}, true)), "It will take about 27 s");
}

TEST_F(PanelTest, TheModelsLoadIsLearntApartAndKeptBesideTheSpeed) {
    const QString p = photo("p.jpg", 2000, 1500);
    const auto time_of = [&](AppWindow& w) { return w._estimate_text({p}, w._jobs_for({p})).section(". ", 0, 0); };
    const QString speed = estimate_key(choose({p}, true), p, "speed");
    const QString load = estimate_key(*window, p, "load");
    ASSERT_FALSE(load.isEmpty());
    // An earlier version stored only the speed; a load out of bounds is ignored.
    for (const char* stored : {"", "abc", "-1", "1e9", "nan"}) {
        seed({{qPrintable(speed), "0.5"}, {qPrintable(load), stored}});
        window.reset();
        // The stored speed of 0.5 still counts when the load beside it is unusable: the result is
        // the same 27 s as with the speed alone.
        EXPECT_EQ(time_of(choose({p}, true)), "It will take about 27 s") << stored;
    }
    // A stored load stands in for the table's two seconds.
    seed({{qPrintable(speed), "0.5"}, {qPrintable(load), "12"}});
    window.reset();
    EXPECT_EQ(time_of(choose({p}, true)), "It will take about 38 s");

    // A photo whose enhancement took 40 s, 10 of them loading its model.
    QSettings().remove("estimate");
    // The learned figures were removed from the store just before, so the next window starts from
    // the table again.
    window.reset();
    AppWindow& w = choose({p}, true);
    // The loading counter begins at 7 and not at 0, because it is a running total. Only its
    // increase during the photo, 17 - 7 = 10, belongs to this photo.
    double clock = 100.0, loading = 7.0;
    w._monotonic = [&clock] { return clock; };
    w._loading_seconds = [&loading] { return loading; };
    w._run_paths = {p};
    w._run_jobs = w._jobs_for({p});
    emit w.bridge->exportItem(0, shell::WORK, QString());
    clock += 0.5;
    emit w.bridge->exportStep(0, shell::STEP_ENHANCE);
    clock += 40.0;
    // Raised between the start of the enhancement and its end, so these 10 seconds are part of the
    // 40 and do not come on top.
    loading += 10.0;
    emit w.bridge->exportItem(0, shell::DONE, "/out/p.jpg");
    QCoreApplication::processEvents();
    // Splitting the time must not change the total: 10 s of loading and 30 s of work are 40 s
    // again for the same photo.
    EXPECT_EQ(time_of(w), "It will take about 40 s");
    EXPECT_EQ(QSettings().value(load).toString(), "10");
    // A photo a quarter of the size costs the load and a quarter of the rest (10 + 30 / 4 s).
    const QString small = photo("small.jpg", 1000, 750);
    // The load is a fixed cost and does not shrink with the photo: 10 + 7.5 = 17.5, shown as 18.
    // Scaling all 40 seconds would have given 10.
    EXPECT_EQ(w._estimate_text({small}, w._jobs_for({small})).section(". ", 0, 0), "It will take about 18 s");
}

// ---- measuring ------------------------------------------------------------------------------------------------

/// Steps whose only cost is a fake clock: a prepared frame costs `prepare_s`, an enlargement
/// `enhance_s`, an in-between frame `between_s`.
struct FakeSteps {
    // Advanced by the steps themselves, so a measured duration is the exact sum of the costs
    // below.
    double now = 0.0;
    double prepare_s = 0.3, enhance_s = 0.2, between_s = 0.1;
    // Counts of the calls made, by which a test can tell how many passes were measured.
    int windows = 0, prepares = 0, betweens = 0;
    // Called after the clock and the counter have moved on, so a flag set here takes effect only
    // after that enhancement is complete.
    std::function<void(int)> on_enhance;  // called with the count of enhancements so far
    // Runs before any frames are returned; a test throws from it to stand for a file that cannot
    // be read.
    std::function<void()> on_window;
    // Becomes true once a prepared frame finds the mark of a pending graphics run in the store,
    // which shows that the mark was set before the work began.
    bool guard_seen = false;
    int enhances = 0;

    // The steps keep a pointer to this object, so it must stay in place and outlive every request
    // made from them.
    EstimateSteps steps() {
        EstimateSteps s;
        s.clock = [this] { return now; };
        s.frame_window = [this](const video_io::VideoInfo&, int, int radius) {
            ++windows;
            if (on_window) on_window();
            // The wanted frame with `radius` neighbours on both sides, so a radius of 2 gives 5
            // frames. Their content plays no part, as only time is measured.
            return std::vector<Array>(2 * radius + 1, Array(4, 4, 3, DType::U8));
        };
        s.prepare = [this](const std::vector<Array>& frames, const pipeline::EnhanceSettings&, const std::string&,
                           const pipeline::CancelFlag* cancel) {
            // Checked before anything is counted, so `prepares` holds only the passes that were
            // really carried out.
            if (cancel && cancel->load()) throw Cancelled();
            guard_seen = guard_seen || QSettings().contains(shell::_GPU_RUN_PENDING);
            ++prepares;
            now += prepare_s;
            // The middle one of the window is the frame being prepared; its neighbours only
            // support it.
            return frames[frames.size() / 2];
        };
        s.enhance_frame = [this](const Array&, const pipeline::EnhanceSettings&, const std::string&,
                                 std::pair<int, int>, const pipeline::CancelFlag*) {
            now += enhance_s;
            ++enhances;
            if (on_enhance) on_enhance(enhances);
        };
        s.interpolator = [this](const std::string&) -> EstimateSteps::Between {
            return [this](const Array&, const Array&, double t, const pipeline::CancelFlag*) {
                // The one place between two frames that is asked for is the exact middle.
                EXPECT_EQ(t, 0.5);
                ++betweens;
                now += between_s;
            };
        };
        // Nothing has to be kept loaded for fake steps, so an empty handle is enough.
        s.keeping = [](const std::vector<std::string>&) { return std::shared_ptr<void>(); };
        return s;
    }
};

// Describes a video without a file behind it; the frame count follows from fps × seconds, so
// clip(25, 4) has 100 frames.
video_io::VideoInfo clip(double fps, double seconds) {
    video_io::VideoInfo info;
    info.path = "/v/clip.mp4";
    info.width = 64;
    info.height = 48;
    info.fps = fps;
    info.duration = seconds;
    return info;
}

/// A request for `infos`, one video each, with `settings`.
std::shared_ptr<EstimateRequest> request_for(const std::vector<std::optional<video_io::VideoInfo>>& infos,
                                             const pipeline::EnhanceSettings& settings, EstimateSteps steps,
                                             const std::string& engine = session::ENGINE_CPU) {
    auto r = std::make_shared<EstimateRequest>();
    int i = 0;
    for (const auto& info : infos) {
        // The running number makes each path, and so each key, different. With equal keys the
        // results of several videos would overwrite each other.
        const QString path = QString("/v/%1.mp4").arg(i++);
        // The request carries a finished job and key for each video. The info may be empty, which
        // stands for a video that could not be probed.
        r->videos.push_back({path, {path, std::nullopt, settings}, {settings, {128, 96}, {}, {}}, info});
    }
    r->engine = engine;
    r->steps = std::move(steps);
    return r;
}

class EstimateTest : public PanelTest {
protected:
    /// Runs the worker here; the result it emits, or none.
    std::optional<EstimateSeconds> run(const std::shared_ptr<EstimateRequest>& request, CancelFlagPtr flag = nullptr) {
        AppWindow& w = window ? *window : make();
        QSignalSpy spy(w.bridge.get(), &_Bridge::estimate);
        // Called directly and not on a thread of its own, so everything it emits is already in the
        // spy when it returns. The 7 is an arbitrary generation number.
        w._estimate_worker(7, request, flag ? flag : new_cancel_flag());
        // No signal is a valid outcome, that of a cancelled worker, and is told apart from a
        // result that is merely empty.
        if (spy.isEmpty()) return std::nullopt;
        EXPECT_EQ(spy.count(), 1);
        // The worker must hand back the generation it was given, since the window uses it to
        // recognise outdated results.
        EXPECT_EQ(spy.at(0).at(0).toInt(), 7);
        return spy.at(0).at(1).value<Payload>().get<EstimateSeconds>();
    }
    static double at(const EstimateSeconds& found, const std::shared_ptr<EstimateRequest>& r, int i) {
        // at() throws for a missing key, so a video left out of the result fails the test instead
        // of reading as zero.
        return found.at(r->videos[i].key);
    }
};

TEST_F(EstimateTest, AVideoCostsItsFramesAsWrittenAndItsInBetweens) {
    // A frame costs 0.3 + 0.2 = 0.5 s. At 15 fps with smoothing, 600 frames are charged in full
    // and 300 in-betweens at 0.1 s: (300 + 30) × 1.1 = 363 s. At 25 fps it is 300 frames and 60
    // in-betweens: (150 + 6) × 1.1 = 171.6 s. The factor 1.1 is a margin of a tenth on top.
    const struct {
        double fps;
        bool smooth;
        double want;  // t = 0.5 a frame, b = 0.1 an in-between, 300 source frames
    } cases[] = {
        {15.0, true, (0.5 * 600 + 0.1 * 300) * 1.1},
        {25.0, true, (0.5 * 300 + 0.1 * 60) * 1.1},
        {20.0, true, (0.5 * 300 + 0.1 * 60) * 1.1},
        {15.0, false, 0.5 * 300 * 1.1},
    };
    for (const auto& c : cases) {
        FakeSteps fake;
        pipeline::EnhanceSettings s;
        s.video = true;
        s.smooth = c.smooth;
        // The length is chosen as 300 / fps, so that every row has the same 300 source frames.
        const auto r = request_for({clip(c.fps, 300 / c.fps)}, s, fake.steps());
        const auto found = run(r);
        ASSERT_TRUE(found) << c.fps;
        EXPECT_NEAR(at(*found, r, 0), c.want, 1e-9) << c.fps << " " << c.smooth;
        // However long the video, two frames are prepared for the measurement, and the rest is
        // calculated.
        EXPECT_EQ(fake.prepares, 2);
        EXPECT_EQ(fake.betweens, c.smooth ? 2 : 0);
    }
}

TEST_F(EstimateTest, AFailureMarksTheRestAndStillReports) {
    FakeSteps fake;
    // A video asks for one window of frames, so the second request belongs to the second video.
    fake.on_window = [&] {
        if (fake.windows == 2) throw IoError("frame 10 of \"/v/1.mp4\" could not be read");
    };
    pipeline::EnhanceSettings s;
    s.video = true;
    const auto r = request_for({clip(25, 4), clip(25, 4), clip(25, 4), std::nullopt}, s, fake.steps());
    const auto found = run(r);
    ASSERT_TRUE(found);
    // 4 seconds at 25 fps are 100 frames: 0.5 × 100 × 1.1 = 55 s. The time found before the
    // failure is kept.
    EXPECT_NEAR(at(*found, r, 0), 0.5 * 100 * 1.1, 1e-9);
    EXPECT_EQ(at(*found, r, 1), -1.0);
    // The third video is sound but comes after the failure, so it is marked without being
    // measured. Every video gets an entry, or the panel would go on waiting for it.
    EXPECT_EQ(at(*found, r, 2), -1.0);
    EXPECT_EQ(at(*found, r, 3), -1.0);
    EXPECT_TRUE(log.has("could not estimate the video's time"));

    // A video that cannot be probed gets -1.0 and the others are measured.
    FakeSteps again;
    // A missing info is no failure of the measuring itself, so in contrast to the case above the
    // video behind it is still measured.
    const auto r2 = request_for({std::nullopt, clip(25, 4)}, s, again.steps());
    const auto found2 = run(r2);
    ASSERT_TRUE(found2);
    EXPECT_EQ(at(*found2, r2, 0), -1.0);
    EXPECT_GT(at(*found2, r2, 1), 0.0);
}

TEST_F(EstimateTest, ACancelledWorkerReportsNothingAndTakesItsMarkBack) {
    pipeline::EnhanceSettings s;
    s.video = true;
    // Set after the last enhancement: nothing is emitted.
    {
        FakeSteps fake;
        const CancelFlagPtr flag = new_cancel_flag();
        fake.on_enhance = [&](int n) {
            // Two videos with two enhancements each make four, so the flag is set when all the
            // work is done and only the report is left.
            if (n == 4) flag->store(true);
        };
        EXPECT_FALSE(run(request_for({clip(25, 4), clip(25, 4)}, s, fake.steps(), session::ENGINE_GPU), flag));
        // The mark is set for a run on the card. It was seen during the work and must be gone
        // after it, or a finished measurement would look like a run still pending.
        EXPECT_TRUE(fake.guard_seen);
        EXPECT_FALSE(QSettings().contains(shell::_GPU_RUN_PENDING));
    }
    // Set before a pass: it ends there.
    {
        FakeSteps fake;
        const CancelFlagPtr flag = new_cancel_flag();
        fake.on_enhance = [&](int n) {
            // Set during the first pass, so the second one meets the flag in `prepare`, which
            // throws before counting. That leaves `prepares` at 1.
            if (n == 1) flag->store(true);
        };
        EXPECT_FALSE(run(request_for({clip(25, 4)}, s, fake.steps(), session::ENGINE_GPU), flag));
        EXPECT_EQ(fake.prepares, 1);
        EXPECT_FALSE(QSettings().contains(shell::_GPU_RUN_PENDING));
    }
    // The mark goes after an error and after a normal end too.
    for (const bool fail : {true, false}) {
        FakeSteps fake;
        if (fail) fake.on_window = [] { throw IoError("unreadable"); };
        EXPECT_TRUE(run(request_for({clip(25, 4)}, s, fake.steps(), session::ENGINE_GPU)));
        // When the window of frames cannot be read, the worker never gets to a prepared frame, so
        // there was no moment at which the mark could have been seen.
        EXPECT_TRUE(fail || fake.guard_seen);
        EXPECT_FALSE(QSettings().contains(shell::_GPU_RUN_PENDING)) << fail;
    }
}

TEST_F(EstimateTest, ResultsAreMergedAndOnlyTheLatestRefreshes) {
    const QString p = photo("p.jpg", 400, 300);
    AppWindow& w = choose({p}, false);
    const EstimateKey key{"/v/a.mp4", std::nullopt, {}};
    // Makes 3 the latest generation, so a result numbered 2 comes from a worker that has since
    // been replaced.
    w._estimate_gen = 3;
    panel().set_footer("marker", false, "");
    w._on_estimate(2, Payload::of(EstimateSeconds{{key, 12.0}}));
    // An outdated result is still a correct time for its key, so it is kept. It just does not
    // redraw the panel.
    EXPECT_EQ(w._video_seconds.at(key), 12.0);
    EXPECT_EQ(label(), "marker");
    w.mode = shell::MODE_WORK;
    w._on_estimate(3, Payload::of(EstimateSeconds{{key, 13.0}}));
    EXPECT_EQ(w._video_seconds.at(key), 13.0);
    // The generation is the latest this time; it is the mode that holds the refresh back, as the
    // choices panel is not in use during a run.
    EXPECT_EQ(label(), "marker");
    w.mode = shell::MODE_CHOOSE;
    w._on_estimate(3, Payload::of(EstimateSeconds{{key, 14.0}}));
    EXPECT_EQ(w._video_seconds.at(key), 14.0);
    // Only the latest generation and the choose mode together bring the refresh that replaces the
    // marker.
    EXPECT_EQ(label(), "Enhance the photo");
}

TEST_F(EstimateTest, OnlyVideosWithoutATimeAreMeasured) {
    const QString v = video("v.mp4");
    AppWindow& w = choose({v}, false);
    std::atomic<int> windows{0};
    FakeSteps fake;
    w._estimate_steps = fake.steps();
    // Replaces the fake's own version, so these windows are counted in an atomic that can be
    // raised from another thread.
    w._estimate_steps.frame_window = [&](const video_io::VideoInfo&, int, int radius) {
        ++windows;
        return std::vector<Array>(2 * radius + 1, Array(4, 4, 3, DType::U8));
    };
    const Job job = w._job(v);
    // Taken while the video has no trim. The trim is part of the key, as the steps below rely on.
    const EstimateKey key = w._estimate_key(v, job.settings);

    // Nothing wanted: a running worker's flag and generation stay.
    w._video_seconds[key] = 30.0;
    w._estimate_gen = 5;
    // Holds on to the flag itself, so that it can still be examined after the window has moved on
    // to a new one.
    const CancelFlagPtr running = w._estimate_cancel;
    w._start_estimate();
    EXPECT_EQ(w._estimate_gen, 5);
    // The very same flag and not just an equal one: a new flag would mean that the earlier worker
    // had been given up for nothing.
    EXPECT_EQ(w._estimate_cancel, running);
    EXPECT_FALSE(running->load());

    // An engine change alone measures nothing.
    w.engine_info = CARD;
    w._start_estimate();
    // The engine is not part of the key, so the time known for this video still counts after the
    // change.
    EXPECT_EQ(w._estimate_gen, 5);

    // A new trim is a new key: measured (the vanished file gives -1.0).
    w.trims[v] = Trim{1.0, 3.0};
    w._start_estimate();
    EXPECT_EQ(w._estimate_gen, 6);
    // Starting a new measurement first cancels the earlier one, which would otherwise go on
    // working for a trim no longer wanted.
    EXPECT_TRUE(running->load());
    settle();
    // The key is built anew because it now includes the trim. The untrimmed entry of 30 s is left
    // as it was.
    EXPECT_EQ(w._video_seconds.at(w._estimate_key(v, job.settings)), -1.0);
    EXPECT_FALSE(QSettings().contains(shell::_GPU_RUN_PENDING));

    // Going back shows the old value at once.
    w.trims.remove(v);
    // Removing the trim leads back to the first key, whose 30 s were never discarded, so nothing
    // has to be measured again.
    const OrderedMap<QString, Job> jobs = w._jobs_for({v});
    EXPECT_TRUE(w._estimate_text({v}, jobs).startsWith("It will take about 30 s.")) << w._estimate_text({v}, jobs).toStdString();

    // Nothing outside the choose mode, during a run or before the probe.
    w.trims[v] = Trim{2.0, std::nullopt};
    // The trim set just before has no time yet, so there is something to measure in each of these
    // rounds and only the mode prevents it.
    for (const char* mode : {shell::MODE_WORK, shell::MODE_DONE}) {
        w.mode = mode;
        w._start_estimate();
        EXPECT_EQ(w._estimate_gen, 6);
    }
    w.mode = shell::MODE_CHOOSE;
    w.engine_info.reset();
    w._start_estimate();
    // The mode is right again and the video still lacks a time, so here it is the unknown engine
    // alone that holds the measurement back.
    EXPECT_EQ(w._estimate_gen, 6);
}

// ---- under a real window system ---------------------------------------------------------------------------------

class RealWindow : public SettingsTest {
protected:
    void SetUp() override {
        // Decided before the base SetUp(), so a skipped test prepares nothing. Skipping in SetUp()
        // also keeps the test body from running.
        if (QGuiApplication::platformName() == "offscreen")
            GTEST_SKIP() << "needs a real window (its own ctest entry runs it under xvfb-run)";
        SettingsTest::SetUp();
    }
};

TEST_F(RealWindow, TheSettingsDialogRunsModallyAndStoresAMovedSlider) {
    AppWindow& w = make();
    w.show();
    // A modal dialog can become the active one only when its parent is really on screen, which the
    // window system reports some time after show().
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const int before = w.values.value("denoise").toInt();
    bool driven = false;
    // A repeating timer and not a single shot, because under a real window system it is not known
    // when the dialog will appear.
    auto* poll = new QTimer(&w);
    QObject::connect(poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<ui::SettingsDialog*>(QApplication::activeModalWidget());
        // Ticks before the dialog is there, or before it is visible, do nothing and leave the work
        // to the next one.
        if (!dialog || !dialog->isVisible()) return;
        // Stopped before the dialog is driven, so that a further tick cannot move the slider a
        // second time.
        poll->stop();
        EXPECT_EQ(dialog, w._settings_dialog.data());
        // Moves the slider by one page through the same path as a key or a click beside the
        // handle, and not by setting a value directly.
        dialog->denoise->triggerAction(QAbstractSlider::SliderPageStepAdd);
        // The button is found by its English caption. If no button carries it, the dialog stays
        // open and _show_settings() does not return.
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == "Done") b->click();
        driven = true;
    });
    // Has to be started first: _show_settings() returns only after the dialog is closed, and the
    // timer runs within its event loop.
    poll->start(20);
    w._show_settings();
    EXPECT_TRUE(driven);
    EXPECT_GT(w.values.value("denoise").toInt(), before);
    w.qs->sync();
    // Compared as text, since an INI file gives every value back as a string whatever type was
    // stored.
    EXPECT_EQ(QSettings().value("settings/denoise").toString(), w.values.value("denoise").toString());
    EXPECT_TRUE(w._settings_dialog.isNull());
}

}  // namespace
}  // namespace brisora
