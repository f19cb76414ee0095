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

namespace brisora {
namespace {

using namespace std::chrono_literals;
using session::EngineInfo;
using test::TempDir;

const EngineInfo CARD{session::ENGINE_GPU, "Test card", "", false};
const EngineInfo CPU{session::ENGINE_CPU, "processor", "", false};

/// Each test gets its own settings folder; `store_file` is the INI file the window reads.
class SettingsTest : public test::WindowFixture {
protected:
    void SetUp() override {
        test::WindowFixture::SetUp();
        use_folder(dir.path() / "config");
    }
    /// Points every new QSettings at a folder of its own.
    void use_folder(const std::filesystem::path& folder) {
        config = folder;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder.string()));
    }
    std::filesystem::path store_file() const { return config / "Brisora" / "Brisora.conf"; }
    /// The store's text as written by hand.
    void write_store(const std::string& ini) {
        std::filesystem::create_directories(store_file().parent_path());
        test::write_file(store_file(), ini);
    }
    AppWindow& make() {
        test::WindowFixture::make();
        settle();
        return *window;
    }
    /// A fresh load from `ini` in a folder of its own, so no cached file is reused.
    ui::SettingsMap load_from(const std::string& ini) {
        use_folder(dir.path() / ("store" + std::to_string(++stores)));
        write_store(ini);
        window->qs = std::make_unique<QSettings>();
        return window->_load_settings();
    }
    /// The keys of the store's "settings" group, as a fresh reader sees the file.
    QStringList stored_keys() {
        window->qs->sync();
        QSettings fresh;
        fresh.beginGroup("settings");
        return fresh.childKeys();
    }
    std::filesystem::path config;
    int stores = 0;
};

// ---- loading ---------------------------------------------------------------------------------

TEST_F(SettingsTest, StoredTextBecomesCheckedValues) {
    make();
    const struct {
        const char* line;  // one line of the [settings] group, as a hand might write it
        const char* key;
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
        const ui::SettingsMap v = load_from(std::string("[settings]\nsimple_ui=1\n") + c.line + "\n");
        EXPECT_EQ(v.value(c.key), c.want) << c.line;
        EXPECT_EQ(v.value(c.key).typeId(), ui::SETTINGS_DEFAULTS.value(c.key).typeId()) << c.line;
        EXPECT_EQ(v.keys(), ui::SETTINGS_DEFAULTS.keys());
    }
    // A style picked by hand survives the load.
    const ui::SettingsMap v = load_from("[settings]\nsimple_ui=1\nstyle=reconstructed\nstyle_chosen=true\n");
    EXPECT_EQ(v.value("style"), "reconstructed");
}

TEST_F(SettingsTest, FirstLoadOfAnOldStoreForgetsTheMovedChoicesOnce) {
    make();
    const ui::SettingsMap v =
        load_from("[settings]\ndenoise=40\nquality=max\nquality_chosen=true\nstyle=reconstructed\nstyle_chosen=true\n"
                  "px_w=2000\n");
    EXPECT_EQ(v.value("denoise"), 70);
    EXPECT_EQ(v.value("quality"), "standard");
    EXPECT_EQ(v.value("px_w"), 2000);
    EXPECT_EQ(stored_keys(), QStringList({"px_w", "simple_ui"}));
    // A second load removes nothing.
    window->qs->setValue("settings/denoise", "40");
    window->qs->sync();
    window->qs = std::make_unique<QSettings>();
    EXPECT_EQ(window->_load_settings().value("denoise"), 40);
    EXPECT_EQ(stored_keys(), QStringList({"denoise", "px_w", "simple_ui"}));
    // An empty store: the defaults, and only the mark.
    EXPECT_EQ(load_from(""), ui::SETTINGS_DEFAULTS);
    EXPECT_EQ(stored_keys(), QStringList({"simple_ui"}));
    QSettings fresh;
    EXPECT_EQ(fresh.allKeys(), QStringList({"settings/simple_ui"}));
}

// ---- changing ---------------------------------------------------------------------------------

TEST_F(SettingsTest, AChangeStoresEveryLastingValueAndItReadsBackEqual) {
    AppWindow& w = make();
    w._settings_changed({{"print_w", 29.7}});
    w._settings_changed({{"print_size", "custom"}});
    w._settings_changed({{"big_mode", "print"}});
    w._settings_changed({{"px_h", 777}});
    w._settings_changed({{"colorize", false}});
    w._settings_changed({{"deflicker", true}});
    QStringList keys = stored_keys();
    keys.removeAll("simple_ui");
    EXPECT_EQ(keys.size(), 17);
    EXPECT_FALSE(keys.contains("deflicker"));
    EXPECT_FALSE(keys.contains("smooth"));
    EXPECT_TRUE(w.values.value("deflicker").toBool());

    // The stored goal stays while "old" is chosen; old itself is never stored.
    w._settings_changed({{"goal", "big"}});
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Brisora", "Brisora").remove("settings/goal");
    w.qs->remove("settings/goal");
    w._settings_changed({{"goal", "old"}});
    keys = stored_keys();
    keys.removeAll("simple_ui");
    EXPECT_EQ(keys.size(), 16);
    w._settings_changed({{"goal", "big"}});
    w._settings_changed({{"goal", "old"}});
    EXPECT_EQ(w.qs->value("settings/goal").toString(), "big");

    // Everything written loads back equal, session values aside.
    w.qs->sync();
    QSettings fresh;
    ui::SettingsMap want = w.values;
    want.insert("deflicker", false);
    want.insert("goal", "big");
    std::swap(w.qs, *std::make_unique<std::unique_ptr<QSettings>>(std::make_unique<QSettings>()));
    EXPECT_EQ(w._load_settings(), want);
    EXPECT_EQ(fresh.value("settings/print_w").toString(), "29.7");
}

TEST_F(SettingsTest, HandPicksAreMarkedOnlyForANewChoice) {
    AppWindow& w = make();
    const QString quality = w.values.value("quality").toString();
    w._settings_changed({{"quality", quality}});
    EXPECT_FALSE(w.qs->contains("settings/quality_chosen"));
    w._settings_changed({{"quality", "max"}});
    EXPECT_TRUE(w.qs->value("settings/quality_chosen").toBool());
    // From then on the engine no longer moves the quality.
    w._on_engine(CARD);
    EXPECT_EQ(w.values.value("quality"), "max");

    // The style falls back to natural until it is picked by hand.
    w._settings_changed({{"denoise", 20}});
    EXPECT_EQ(w.values.value("style"), "natural");
    w._settings_changed({{"style", "reconstructed"}});
    EXPECT_EQ(w.values.value("style"), "reconstructed");
    EXPECT_TRUE(w.qs->value("settings/style_chosen").toBool());
}

TEST_F(SettingsTest, TheGoalFollowsSuggestionsUntilChosen) {
    AppWindow& w = make();
    ASSERT_TRUE(w._goal_auto);
    w._set_goal("big", true);
    EXPECT_TRUE(w._goal_auto);
    EXPECT_EQ(w.values.value("goal"), "big");
    w._goal_chosen("old");
    EXPECT_FALSE(w._goal_auto);
    EXPECT_EQ(w.values.value("goal"), "old");
    w._set_goal("sharp", true);
    EXPECT_FALSE(w._goal_auto);
    EXPECT_EQ(w.values.value("goal"), "sharp");
}

// ---- output folder --------------------------------------------------------------------------------

TEST_F(SettingsTest, NormalPathIsLexicalAndKeepsBackslashesAndCase) {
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
    write_store("[output]\ndir=\n");
    AppWindow& w = make();
    EXPECT_EQ(w.output_dir, ui::default_output_dir());
    EXPECT_EQ(w.qs->value("output/dir").toString(), "");

    int asked = 0;
    QString answer;
    w._ask_folder = [&](QWidget* parent, const QString& start) {
        EXPECT_EQ(parent, &w);
        EXPECT_EQ(start, w.output_dir);
        ++asked;
        return answer;
    };
    // A cancel changes nothing and refreshes nothing.
    w.mode = shell::MODE_CHOOSE;
    w.photos = {"/p/a.jpg"};
    w.current = "/p/a.jpg";
    QSignalSpy footer_before(w.main_view->panel->go_btn, &QPushButton::objectNameChanged);
    w.main_view->panel->set_footer("untouched", false, "");
    w._choose_folder();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(w.output_dir, ui::default_output_dir());
    EXPECT_EQ(w.main_view->panel->go_btn->text(), "untouched");

    answer = "/photos/out/./b//c/../";
    w._choose_folder();
    EXPECT_EQ(w.output_dir, "/photos/out/b");
    EXPECT_EQ(w.qs->value("output/dir").toString(), "/photos/out/b");

    // Any name reads back as written, through a fresh store.
    answer = QString::fromUtf8("/tmp/a, b=c \\ d/Fotos ü 写真");
    w._choose_folder();
    w.qs->sync();
    window.reset();
    AppWindow& again = make();
    EXPECT_EQ(again.output_dir, answer);
}

// ---- the settings dialog ------------------------------------------------------------------------------

TEST_F(SettingsTest, TheOpenDialogShowsEveryChangeWithoutReportingItAgain) {
    AppWindow& w = make();
    ui::SettingsDialog* dialog = w.settings_dialog();
    ASSERT_EQ(dialog, w._settings_dialog.data());
    EXPECT_EQ(dialog->parent(), &w);
    QSignalSpy changed(dialog, &ui::SettingsDialog::changed);

    // A change from the panel refills the dialog silently.
    w._settings_changed({{"denoise", 13}});
    EXPECT_EQ(dialog->denoise->value(), 13);
    EXPECT_EQ(changed.count(), 0);

    // A change in the dialog is stored at once, and the refill emits nothing further.
    dialog->denoise->setValue(40);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(w.values.value("denoise"), 40);
    w.qs->sync();
    EXPECT_EQ(QSettings().value("settings/denoise").toString(), "40");

    // The engine's answer reaches the open dialog.
    w._on_engine(CARD);
    EXPECT_TRUE(dialog->engine_note->text().contains("Test card")) << dialog->engine_note->text().toStdString();
    delete dialog;
}

TEST_F(SettingsTest, ShowSettingsDropsTheDialogHoweverItsRunEnds) {
    AppWindow& w = make();
    for (const bool fail : {false, true}) {
        QPointer<ui::SettingsDialog> seen;
        QTimer::singleShot(0, &w, [&, fail] {
            seen = w._settings_dialog;
            if (fail) throw std::runtime_error("broken paint");
            seen->accept();
        });
        w._show_settings();
        ASSERT_FALSE(seen.isNull()) << fail;
        EXPECT_TRUE(w._settings_dialog.isNull()) << fail;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(seen.isNull()) << fail;
        // Later changes touch no dialog.
        w._settings_changed({{"denoise", 30}});
    }
    EXPECT_TRUE(log.has("the settings dialog failed"));
    EXPECT_TRUE(log.has("broken paint"));
}

// ---- jobs ----------------------------------------------------------------------------------------------

struct JobCase {
    const char* name;
    std::vector<std::pair<const char*, QVariant>> values;
    int width, height;
    bool video;
    // what the job must hold
    int scale;
    std::pair<int, int> size;
    std::optional<double> min_dpi;  // none: no dpi
    bool plan;
    bool natural;
    std::string quality;
};

TEST_F(SettingsTest, JobsFollowGoalTargetAndKind) {
    AppWindow& w = make();
    w.values.insert("quality", "standard");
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
        const ui::SettingsMap saved = w.values;
        for (const auto& [k, v] : c.values) w.values.insert(k, v);
        const Job job = w._job_for(c.width, c.height, c.video);
        EXPECT_EQ(job.settings.scale, c.scale) << c.name;
        EXPECT_EQ(job.size, c.size) << c.name;
        EXPECT_EQ(job.dpi.has_value(), c.min_dpi.has_value()) << c.name;
        if (job.dpi && c.min_dpi) {
            EXPECT_GE(*job.dpi, *c.min_dpi) << c.name;
        }
        EXPECT_EQ(job.plan.has_value(), c.plan) << c.name;
        EXPECT_EQ(job.settings.natural, c.natural) << c.name;
        EXPECT_EQ(job.settings.quality, c.quality) << c.name;
        EXPECT_EQ(job.settings.video, c.video) << c.name;
        if (c.video) {
            EXPECT_TRUE(job.size.first % 2 == 0 && job.size.second % 2 == 0) << c.name;
        }
        w.values = saved;
    }
}

TEST_F(SettingsTest, OldFilmChoicesReachOnlyVideos) {
    AppWindow& w = make();
    w.values.update({{"goal", "old"}, {"deflicker", true}, {"smooth", true}, {"scratches", true}, {"denoise", 70}});
    const Job photo = w._job_for(800, 600);
    EXPECT_FALSE(photo.settings.deflicker);
    EXPECT_FALSE(photo.settings.smooth);
    EXPECT_TRUE(photo.settings.scratches);
    EXPECT_TRUE(photo.settings.colorize);
    EXPECT_DOUBLE_EQ(photo.settings.denoise, 0.7);
    const Job video = w._job_for(800, 600, true);
    EXPECT_TRUE(video.settings.deflicker);
    EXPECT_TRUE(video.settings.smooth);
    EXPECT_FALSE(video.settings.scratches);
    EXPECT_TRUE(video.settings.video);
    // Each job owns its settings.
    Job again = w._job_for(800, 600);
    again.settings.scale = 4;
    EXPECT_EQ(w._job_for(800, 600).settings.scale, 1);
}

TEST_F(SettingsTest, FinalSizeAndTargetLabels) {
    AppWindow& w = make();
    EXPECT_EQ(AppWindow::_final_size({10, 20}, 0.0), std::make_tuple(10, 20, std::optional<double>()));
    EXPECT_EQ(AppWindow::_final_size({10, 20}, std::nullopt), std::make_tuple(10, 20, std::optional<double>()));
    EXPECT_EQ(AppWindow::_final_size({10, 20}, 312.5), std::make_tuple(10, 20, std::optional<double>(312.5)));

    EXPECT_EQ(w._target_label(), "");
    w.values.update({{"goal", "big"}, {"big_mode", "print"}, {"print_size", "a4"}});
    EXPECT_EQ(w._target_label(), QString::fromUtf8("A4 (21 × 29.7 cm)"));
    i18n::set_language("de");
    EXPECT_EQ(w._target_label(), QString::fromUtf8("A4 (21 × 29,7 cm)"));
    i18n::set_language("en");
    w.values.update({{"big_mode", "screen"}, {"screen_size", "full_hd"}});
    EXPECT_EQ(w._target_label(), QString::fromUtf8("Full HD screen (1920 × 1080)"));
    w.values.update({{"screen_size", "px_custom"}, {"px_w", 500}, {"px_h", 400}});
    EXPECT_EQ(w._target_label(), QString::fromUtf8("500 × 400 px"));
    w.values.update({{"big_mode", "4"}});
    EXPECT_FALSE(w._target().has_value());
}

// ---- size lines -----------------------------------------------------------------------------------------

TEST_F(SettingsTest, PrintTextSaysWhetherTheTargetIsReached) {
    AppWindow& w = make();
    w.values.update({{"goal", "big"}, {"big_mode", "print"}, {"print_size", "custom"}});
    // Square custom papers on which a square photo too small for 4x comes out at an exact dpi.
    const struct {
        double cm;
        int pixels;
        const char* text;
        const char* warning;
    } cases[] = {
        {20.32, 599, "Prints 20.32 × 20.32 cm at 300 dpi.", ""},  // 299.5 dpi
        {2.0021376085504343, 59, "", "2.00214 × 2.00214 cm: 299 dpi (300 recommended). "
                                     "Choose a smaller print for a sharper one."},  // 299.4 dpi
        {10.0, 3000, "Prints 10 × 10 cm at 300 dpi.", ""},  // covered: 762 dpi
    };
    for (const auto& c : cases) {
        w.values.update({{"print_w", c.cm}, {"print_h", c.cm}});
        const auto [text, warning] = w._print_text(c.pixels, c.pixels);
        EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.cm;
        EXPECT_EQ(warning, QString::fromUtf8(c.warning)) << c.cm;
    }
    // The rounding of the dpi shown: halves to even.
    const AppWindow::Target paper{"cm", {10, 15}, "10 × 15 cm"};
    for (const auto& [dpi, shown] : {std::pair{249.5, "250"}, {250.5, "250"}, {299.4, "299"}, {12.0, "12"}}) {
        Job job;
        job.size = {100, 150};
        job.dpi = dpi;
        job.plan = printing::PrintPlan(4, {100, 150}, dpi, 10.0);
        EXPECT_EQ(AppWindow::_print_words(paper, job).second,
                  QString::fromUtf8("10 × 15 cm: %1 dpi (300 recommended). Choose a smaller print for a sharper one.")
                      .arg(shown))
            << dpi;
    }
    // A pixel size out of reach names the size that will be written.
    w.values.update({{"big_mode", "screen"}, {"screen_size", "uhd_4k"}});
    const auto [text, warning] = w._print_text(400, 300);
    EXPECT_EQ(text, "");
    EXPECT_EQ(warning, QString::fromUtf8("4K screen (3840 × 2160): 1600 × 1200 at most, smaller than asked."));
    const auto [ok, none] = w._print_text(1000, 750);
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
        std::optional<EngineInfo> engine;
        std::vector<std::pair<const char*, QVariant>> values;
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
    for (const auto& c : cases) {
        const ui::SettingsMap saved = w.values;
        w.engine_info = c.engine;
        for (const auto& [k, v] : c.values) w.values.insert(k, v);
        EXPECT_EQ(w._changed_settings(w._job_for(1000, 750).settings), c.want) << c.name;
        w.values = saved;
    }
    // A video's job is "fast": on the card that is listed.
    w.engine_info = CARD;
    w.values.update({{"goal", "big"}, {"style", "reconstructed"}});
    EXPECT_EQ(w._changed_settings(w._job_for(640, 480, true).settings), QStringList({"quality Fast"}));
}

}  // namespace
}  // namespace brisora
