// The main window's frame, engine selection and the counted crash guard, on the offscreen platform.
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include <QApplication>
#include <QPointer>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/window.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/window_fixture.h"
#include "ui/goal_panel.h"
#include "ui/theme.h"
#include "ui/main_view.h"
#include "ui/start_view.h"
#include "ui/top_bar.h"

namespace brisora {
namespace {

using namespace std::chrono_literals;
using session::EngineInfo;
using test::TempDir;

// The answers a probe can give in these tests. CPU_NO_CARD and CPU_DIFFERS both name the
// processor, but the first is expected to show as plain "cpu" and the second as "problem"; they
// differ in the note key and the last flag.
const EngineInfo CARD{session::ENGINE_GPU, "Test card", "", false};
const EngineInfo CPU_PLAIN{session::ENGINE_CPU, "processor", "", false};
const EngineInfo CPU_NO_CARD{session::ENGINE_CPU, "processor", "engine.note.no_card", false};
const EngineInfo CPU_DIFFERS{session::ENGINE_CPU, "processor", "engine.note.card_differs", true};

// The probe every window of these tests uses: the card's answer after a delay; with the card
// off, the processor at once.
struct FakeProbe {
    // The probe is handed over as a plain function without state of its own, so its answer and
    // delay travel through these statics and are shared by the whole process.
    static inline EngineInfo answer;
    static inline std::chrono::milliseconds delay{0};
    static EngineInfo probe(bool use_gpu) {
        // Neither answer nor delay applies here, so a card-off probe can overtake a slow card
        // probe started before it.
        if (!use_gpu) return {session::ENGINE_CPU, "processor", "", false};
        // The delay blocks the calling thread, and answer is read only afterwards: a value
        // replaced during the sleep is the one returned.
        std::this_thread::sleep_for(delay);
        return answer;
    }
};

// Each test gets its own settings file and log; probes answer from the stand-in.
class WindowTest : public test::WindowFixture {
protected:
    void SetUp() override {
        test::WindowFixture::SetUp();
        // The work counts are global and used from several threads, hence the lock. A count left
        // by an earlier test would keep the first mark of the next one from crossing from 0 to 1,
        // and the key would not be written.
        std::lock_guard g(shell::_gpu_work_lock);
        shell::_gpu_work.clear();
    }
    // A window whose probe answers `answer`, after `delay` when given.
    AppWindow& make(EngineInfo answer = CPU_NO_CARD, std::chrono::milliseconds delay = 0ms) {
        // Both are set before the window is built, because construction already starts the first
        // probe.
        FakeProbe::answer = answer;
        FakeProbe::delay = delay;
        return test::WindowFixture::make(FakeProbe::probe);
    }
};

// ---- geometry -------------------------------------------------------------------------------

TEST(FitToScreen, KeepsTheFrameInsideTheFreeArea) {
    // QRect::right() is x + width - 1, so the right edge of this area is 1365.
    const QRect laptop(0, 0, 1366, 728);  // 1366 × 768 less a 40 px panel
    // The frame's extra size is taken off the area. In the first row 790 - 760 = 30 pixels of
    // decoration leave 728 - 30 = 698 for the content. In the second, x becomes 1366 - 802 = 564
    // and the negative y becomes 0. An empty frame counts as no decoration, so only 760 is cut, to
    // 728.
    const struct {
        const char* name;
        bool maximised;
        QRect frame;
        QSize size;
        QSize want_size;
        QRect frame_after;  // the frame once resized, as the platform reports it
        QPoint want_pos;
    } cases[] = {
        {"default size shrinks and moves in", false, QRect(100, 30, 1182, 790), {1180, 760}, {1180, 698},
         QRect(100, 30, 1182, 728), {100, 0}},
        {"off-screen moves in", false, QRect(2000, -50, 802, 630), {800, 600}, {800, 600}, QRect(2000, -50, 802, 630),
         {564, 0}},
        {"maximised stays", true, QRect(0, 0, 1366, 728), {1366, 700}, {1366, 700}, QRect(0, 0, 1366, 728), {0, 0}},
        {"no frame (no window manager)", false, QRect(), {1180, 760}, {1180, 728}, QRect(0, 0, 1180, 728), {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_fit_size(c.maximised, laptop, c.frame, c.size), c.want_size) << c.name;
        // A maximised window is not moved, so its row checks the size alone.
        if (!c.maximised) {
            EXPECT_EQ(_fit_position(laptop, c.frame_after), c.want_pos) << c.name;
        }
    }
    // A frame whose minimum width exceeds the area keeps its right edge on the area's.
    const QRect wide(50, 10, 1500, 600);
    // Here x becomes 1366 - 1500 = -134, so the frame sticks out on the left and its right edge
    // lands on 1365.
    const QPoint p = _fit_position(laptop, wide);
    EXPECT_EQ(p.x() + wide.width() - 1, laptop.right());
    EXPECT_LT(p.x(), laptop.left());
}

// ---- construction ------------------------------------------------------------------------------

TEST_F(WindowTest, AFreshConfigGivesTheDefaultsAndGarbageIsIgnored) {
    // Seeded before make(), since the window reads its settings while it is built. An empty folder
    // must count as not set, and bytes that are no geometry must leave the default size.
    seed({{"output/dir", ""}, {"window/geometry", QByteArray("garbage")}});
    AppWindow& w = make();
    EXPECT_EQ(w.output_dir, ui::default_output_dir());
    EXPECT_EQ(w.size(), QSize(1180, 760));
    EXPECT_EQ(w.mode, shell::MODE_EMPTY);
    EXPECT_EQ(w.values, ui::SETTINGS_DEFAULTS);
    EXPECT_EQ(w.windowTitle(), "Brisora");
    EXPECT_TRUE(w.acceptDrops());
    // Construction starts exactly one probe. Later tests count on from this serial.
    EXPECT_EQ(w._engine_serial, 1);
    EXPECT_EQ(w._shortcuts.size(), 10);
    EXPECT_EQ(w.views->currentIndex(), 0);
}

TEST_F(WindowTest, AStoredFolderIsTakenAsItIs) {
    seed({{"output/dir", "/nowhere/at/all"}});
    // The folder does not exist, and the window must neither replace it nor fall back to the
    // default.
    EXPECT_EQ(make().output_dir, "/nowhere/at/all");
}

TEST_F(WindowTest, ARebuildReplacesTheWidgetsAndKeepsTheCarrier) {
    AppWindow& w = make(CARD);
    // A QPointer turns null when its object is destroyed, which makes the deletion of the old
    // widgets observable without touching freed memory.
    QPointer<ui::MainView> old_main = w.main_view;
    QPointer<ui::TopBar> old_top = w.top;
    // The address is kept to show that the same object survives, not an equal new one.
    _Bridge* carrier = w.bridge.get();
    w._build();
    // Deferred deletes are not carried out by merely continuing here, so they are sent explicitly,
    // for all receivers, before the pointers are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old_main.isNull());
    EXPECT_TRUE(old_top.isNull());
    EXPECT_NE(w.main_view, nullptr);
    EXPECT_EQ(w.bridge.get(), carrier);
    // The engine answer still has to reach the window after its widgets were replaced, which is
    // what the kept carrier is for.
    settle();
    ASSERT_TRUE(w.engine_info.has_value());
    EXPECT_EQ(*w.engine_info, CARD);
}

// ---- the crash guard at start --------------------------------------------------------------------

TEST_F(WindowTest, MarksFoundAtStartTurnTheCardOff) {
    // With both keys present the run mark wins over the probe mark. With the card already off the
    // marks mean nothing to report, so no crash is named and nothing is logged.
    const struct {
        const char* name;
        bool card_on;
        bool run_key;
        bool probe_key;
        QString crashed;
        const char* line;  // nullptr: nothing logged
    } cases[] = {
        {"both keys", true, true, true, "run", "during the last export; using the processor"},
        {"probe key alone", true, false, true, "probe", "during the last check; using the processor"},
        {"card off", false, true, true, "", nullptr},
        {"no keys", true, false, false, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope ends this store before the window opens its own, so the seeded
            // values are in place by then.
            QSettings store;
            store.clear();
            store.setValue("engine/use_gpu", c.card_on);
            if (c.run_key) store.setValue(shell::_GPU_RUN_PENDING, true);
            if (c.probe_key) store.setValue(shell::_GPU_PROBE_PENDING, true);
        }
        // The log grows over all rows, so only the part after this offset belongs to the current
        // one.
        const std::size_t before = log.text().size();
        AppWindow& w = make(CPU_NO_CARD);
        const std::string logged = log.text().substr(before);
        EXPECT_EQ(w._gpu_crashed, c.crashed);
        // In the first row the card was on but "run" is not empty, so true && false gives false: a
        // crash switches the card off, and the store checked further down must agree.
        EXPECT_EQ(w.use_gpu, c.card_on && c.crashed.isEmpty());
        if (c.line)
            EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        else
            EXPECT_EQ(logged.find("crashed the app"), std::string::npos) << logged;
        settle();
        // Old marks must be gone in every row, the card-off one included. A mark that stayed would
        // be read as another crash at the next start.
        EXPECT_FALSE(stored(shell::_GPU_RUN_PENDING));
        EXPECT_FALSE(stored(shell::_GPU_PROBE_PENDING));
        QSettings store;
        EXPECT_EQ(store.value("engine/use_gpu").toBool(), c.card_on && c.crashed.isEmpty());
        if (!c.crashed.isEmpty()) {
            // The probe's answer alone would show as "cpu", so this proves that the crash takes
            // precedence.
            EXPECT_EQ(w._engine_state().first, "problem");
        }
        // Each row needs a fresh window, so the fixture is torn down by hand. gtest calls TearDown
        // once more after the body, so it has to stand being repeated.
        TearDown();
    }
}

// ---- probes -------------------------------------------------------------------------------------

TEST_F(WindowTest, OnlyTheLatestProbeIsApplied) {
    AppWindow& w = make(CARD);
    settle();
    w._start_probe();  // serial 2
    ASSERT_EQ(w._engine_serial, 2);
    settle();
    EXPECT_EQ(*w.engine_info, CARD);
    // A late answer of serial 1 changes nothing shown.
    w._engine_ready(1, Payload::of(CPU_DIFFERS));
    EXPECT_EQ(*w.engine_info, CARD);
    EXPECT_EQ(w._engine_state().first, "gpu");
}

TEST_F(WindowTest, TurningTheCardOffDuringACardProbeKeepsItsMark) {
    AppWindow& w = make(CARD, 400ms);  // the first probe, on the card, is slow
    EXPECT_TRUE(stored(shell::_GPU_PROBE_PENDING));
    w._use_gpu_toggled(false);  // a card-off probe answers first
    // 100 ms is well inside the 400 ms delay, so the card-off answer can arrive while the card
    // probe is still asleep.
    QTest::qWait(100);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(w.engine_info.has_value());
    // The mark belongs to the probe on the card, not to whichever answer comes first. Clearing it
    // now would hide a crash of the probe that is still running.
    EXPECT_TRUE(stored(shell::_GPU_PROBE_PENDING)) << "the card probe is still working";
    settle();
    EXPECT_FALSE(stored(shell::_GPU_PROBE_PENDING));
    // The card's answer comes in last but carries the older serial, so the processor stays.
    EXPECT_EQ(w.engine_info->engine, session::ENGINE_CPU);
}

TEST_F(WindowTest, EngineStateAndTextFollowTheTable) {
    AppWindow& w = make();
    settle();
    // The fields are set directly, so no probe is involved. A crash comes before the engine's
    // answer, and a missing answer means "checking", with a text only while the card is on.
    const struct {
        const char* name;
        std::optional<EngineInfo> info;
        bool use_gpu;
        QString crashed;
        QString state;
        QString text;
    } cases[] = {
        {"checking, card on", std::nullopt, true, "", "checking", "Checking the graphics card…"},
        {"checking, card off", std::nullopt, false, "", "checking", ""},
        {"crash", CPU_PLAIN, false, "run", "problem", qtr("engine.crashed.run")},
        {"gpu", CARD, true, "", "gpu", "In use: Test card"},
        {"off", CPU_PLAIN, false, "", "cpu", qtr("engine.off")},
        {"cpu, no card", CPU_NO_CARD, true, "", "cpu", qtr("engine.cpu_because", {{"reason", i18n::tr("engine.note.no_card")}})},
        {"cpu, card differs", CPU_DIFFERS, true, "", "problem",
         qtr("engine.cpu_because", {{"reason", i18n::tr("engine.note.card_differs")}})},
    };
    for (const auto& c : cases) {
        w.engine_info = c.info;
        w.use_gpu = c.use_gpu;
        w._gpu_crashed = c.crashed;
        EXPECT_EQ(w._engine_state(), std::make_pair(c.state, c.text)) << c.name;
    }
    // The last row left use_gpu true and no crash, and the following texts build on that. This
    // longer form names the engine and, for the processor, adds the note after a dash.
    w.engine_info.reset();
    EXPECT_EQ(w._engine_text(), "Checking the graphics card…");
    w.engine_info = CARD;
    EXPECT_EQ(w._engine_text(), "Graphics card: Test card");
    w.engine_info = CPU_NO_CARD;
    EXPECT_EQ(w._engine_text(), qtr("engine.cpu") + QString::fromUtf8(" \u2014 ") + qtr("engine.note.no_card"));
}

TEST_F(WindowTest, ThePanelNoteShowsForAProblemOnly) {
    AppWindow& w = make(CPU_DIFFERS);
    settle();
    ASSERT_EQ(w._engine_state().first, "problem");
    const QString note = w.main_view->panel->engine_note->text();
    EXPECT_TRUE(note.endsWith("(Settings, in the ⋯ menu)")) << qPrintable(note);
    // Passed straight to the handler, without a serial, so the change from problem to no problem
    // needs no second probe.
    w._on_engine(CARD);
    // isVisibleTo() asks whether the note would show if the panel did, so the answer does not
    // depend on the window being on screen.
    EXPECT_FALSE(w.main_view->panel->engine_note->isVisibleTo(w.main_view->panel));
}

TEST_F(WindowTest, TheProcessorTurnsTheQualityFastUnlessChosen) {
    AppWindow& w = make(CPU_NO_CARD);
    settle();
    EXPECT_EQ(w.values.value("quality").toString(), "fast");
    EXPECT_EQ(QSettings().value("settings/quality").toString(), "fast");
    // Nothing is written when the quality already matches.
    QSettings().remove("settings/quality");
    w._default_quality_for(CPU_NO_CARD);
    EXPECT_FALSE(stored("settings/quality"));
    // A quality picked by hand stays.
    QSettings().setValue("settings/quality_chosen", true);
    // Without the chosen flag a change of engine may move the quality. With it, even the card's
    // arrival must leave "fast" alone.
    w._default_quality_for(CARD);
    EXPECT_EQ(w.values.value("quality").toString(), "fast");
}

TEST_F(WindowTest, TryAgainTurnsTheCardOnOnlyWhenItWasOff) {
    seed({{"engine/use_gpu", false}});
    AppWindow& w = make(CARD);
    settle();
    EXPECT_FALSE(w.use_gpu);
    w._gpu_retry();
    EXPECT_TRUE(w.use_gpu);
    EXPECT_TRUE(QSettings().value("engine/use_gpu").toBool());
    // Turning the card on starts a single probe, so the serial goes from 1 to 2 and not further.
    EXPECT_EQ(w._engine_serial, 2);
    settle();
    // The key is removed so that any write by the second retry would bring it back.
    QSettings().remove("engine/use_gpu");
    w._gpu_retry();  // already on: a probe, and the key is left alone
    EXPECT_EQ(w._engine_serial, 3);
    EXPECT_FALSE(stored("engine/use_gpu"));
    settle();
}

TEST_F(WindowTest, AfterARunOnlyACardFailureProbesAgain) {
    AppWindow& w = make(CARD);
    settle();
    // The serial serves as a probe counter: unchanged means no probe was started, one more means
    // exactly one was.
    const int serial = w._engine_serial;
    w._check_gpu_after_run();
    EXPECT_EQ(w._engine_serial, serial);
    session::note_gpu_failed();
    w._check_gpu_after_run();
    EXPECT_EQ(w._engine_serial, serial + 1);
    // The failure note is kept outside the window, so it is reset here to keep it from reaching
    // later tests.
    session::reset_gpu();
    settle();
}

// ---- the counted guard ----------------------------------------------------------------------

class GuardTest : public ::testing::Test {
protected:
    // No window is needed here. Format, path and both names together decide which file a plain
    // QSettings opens, so they are set before the first store is created and keep the user's own
    // settings untouched.
    void SetUp() override {
        QSettings::setDefaultFormat(QSettings::NativeFormat);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path().string()));
        QCoreApplication::setOrganizationName("Brisora");
        QCoreApplication::setApplicationName("Brisora");
        std::lock_guard g(shell::_gpu_work_lock);
        shell::_gpu_work.clear();
    }
    bool key_present(const char* key) const {
        QSettings store;
        // Brings this store in line with the file, so the answer reflects what another process
        // would find there.
        store.sync();
        return store.contains(key);
    }
    // The place where the native format keeps user settings on Linux: the organisation as folder,
    // the application as file name.
    std::filesystem::path conf() const { return dir.path() / "Brisora" / "Brisora.conf"; }
    TempDir dir;
};

TEST_F(GuardTest, TwoThreadsOfPairsEndAtZeroWithoutTheKey) {
    // Both threads may add to it. Mismatches are counted and judged once after the joins, not
    // asserted inside the threads.
    std::atomic<int> bad_midway{0};
    auto pairs = [&] {
        for (int i = 0; i < 1000; ++i) {
            _note_gpu_work(shell::_GPU_RUN_PENDING, true);
            // Inside a pair the count is at least 1, so the key must be there.
            {
                // Count and key are read under the one lock, so no half-finished change is seen.
                // The other thread may end its pair meanwhile, but that takes the count from 2 to
                // 1, not to 0. The braces release the lock before the closing call.
                std::lock_guard g(shell::_gpu_work_lock);
                QSettings store;
                if (shell::_gpu_work[shell::_GPU_RUN_PENDING] < 1 || !store.contains(shell::_GPU_RUN_PENDING))
                    ++bad_midway;
            }
            _note_gpu_work(shell::_GPU_RUN_PENDING, false);
        }
    };
    std::thread a(pairs), b(pairs);
    // Both threads must have ended before the count is read below without the lock.
    a.join();
    b.join();
    EXPECT_EQ(bad_midway.load(), 0);
    EXPECT_EQ(shell::_gpu_work[shell::_GPU_RUN_PENDING], 0);
    EXPECT_FALSE(key_present(shell::_GPU_RUN_PENDING));
}

TEST_F(GuardTest, TheFileChangesOnlyWhenTheCountCrossesOne) {
    // The store replaces its file on every write, so a write shows as a new inode.
    auto inode = [&] {
        struct stat st {};
        return ::stat(conf().c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    _note_gpu_work(shell::_GPU_RUN_PENDING, true);
    EXPECT_TRUE(key_present(shell::_GPU_RUN_PENDING));
    const ino_t first = inode();
    // The count goes 1, 2, 1 here. Neither step starts or ends the work as a whole, so the file
    // must stay as it is and the key with it.
    _note_gpu_work(shell::_GPU_RUN_PENDING, true);
    _note_gpu_work(shell::_GPU_RUN_PENDING, false);
    EXPECT_EQ(inode(), first);
    EXPECT_TRUE(key_present(shell::_GPU_RUN_PENDING));
    // Now the count drops from 1 to 0, which removes the key and so writes the file again.
    _note_gpu_work(shell::_GPU_RUN_PENDING, false);
    EXPECT_NE(inode(), first);
    EXPECT_FALSE(key_present(shell::_GPU_RUN_PENDING));
    // Never below zero: one more end leaves the count at 0.
    _note_gpu_work(shell::_GPU_RUN_PENDING, false);
    EXPECT_EQ(shell::_gpu_work[shell::_GPU_RUN_PENDING], 0);
}

TEST_F(GuardTest, ClearRemovesTheKeyAtAnyCount) {
    for (int i = 0; i < 3; ++i) _note_gpu_work(shell::_GPU_PROBE_PENDING, true);
    EXPECT_TRUE(key_present(shell::_GPU_PROBE_PENDING));
    // The third argument clears the mark outright. An ordinary end would take the count from 3 to
    // 2 and leave the key in place.
    _note_gpu_work(shell::_GPU_PROBE_PENDING, false, true);
    EXPECT_FALSE(key_present(shell::_GPU_PROBE_PENDING));
    EXPECT_EQ(shell::_gpu_work[shell::_GPU_PROBE_PENDING], 0);
}

// ---- workers ----------------------------------------------------------------------------------------

TEST_F(WindowTest, BusyFollowsTheExportThread) {
    AppWindow& w = make();
    EXPECT_FALSE(w._busy());
    std::atomic<bool> release{false};
    // The worker holds the window busy until release is set. It captures the flag by reference, so
    // it has to be joined before the test's locals go away.
    w._export_thread = w._spawn([&] { while (!release) std::this_thread::sleep_for(1ms); });
    EXPECT_TRUE(w._busy());
    release = true;
    // The wait is bounded, so a stuck worker shows up as a failure and not as a hanging run.
    ASSERT_TRUE(w._export_thread->join(10));
    EXPECT_FALSE(w._busy());
    // Finished workers leave the list at the next spawn.
    w._spawn([] {});
    settle();
    w._spawn([] {});
    // Without the clean-up the list would hold at least the export thread and both empty jobs, so
    // three handles.
    EXPECT_LE(w._threads.size(), 2u);
}

TEST_F(WindowTest, ManyJobsAtOnceAllRunAndFinishedOnesLeaveTheList) {
    AppWindow& w = make();
    // A warm-up job leaves ended handles behind, so the exact count after the batch also proves
    // that they were dropped.
    w._spawn([] {});
    settle();
    for (const auto& t : w._threads) ASSERT_TRUE(t.join(10));
    // More than the lane takes at once, so some jobs have to wait their turn. With a limit of 4
    // this would be 13.
    const int jobs = 3 * WorkLane::default_limit() + 1;
    std::atomic<int> ran{0};
    std::vector<std::function<void()>> works;
    for (int i = 0; i < jobs; ++i) works.emplace_back([&ran] { ++ran; });
    w._spawn_all(std::move(works), AppWindow::Lane::Thumbs, "thumbnail worker");
    // Every job has its handle; the ones that had ended were dropped first.
    EXPECT_EQ(w._threads.size(), std::size_t(jobs));
    // Joined before the counter is read, and before it goes out of scope, since the jobs hold a
    // reference to it.
    for (const auto& t : w._threads) ASSERT_TRUE(t.join(10));
    EXPECT_EQ(ran.load(), jobs);
    // An empty batch adds no handle but still clears out the ended ones, so the list must end up
    // empty.
    w._spawn_all({}, AppWindow::Lane::Thumbs, "thumbnail worker");
    EXPECT_TRUE(w._threads.empty());
}

}  // namespace
}  // namespace brisora

// ---- the mark of the first paint ------------------------------------------------------------

namespace brisora {
namespace {

// Continues one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(FirstPaint, MarkedOnceAfterTheFirstPaintOnly) {
    test::LogCapture log;
    QWidget window;
    window.resize(200, 120);
    // Set up before the window is shown, otherwise the first paint could be missed.
    _log_first_paint(window, std::chrono::steady_clock::now());
    // Handling events without a shown window must not produce the mark, so it depends on a paint
    // and not on the event loop turning.
    QCoreApplication::processEvents();
    EXPECT_EQ(count_of(log.text(), FIRST_PAINT_MARK), 0) << "nothing painted yet";
    window.show();
    // Polls for up to 50 × 10 = 500 ms and stops as soon as the mark is there, so a slow machine
    // gets time without slowing a fast one.
    for (int i = 0; i < 50 && !log.has(FIRST_PAINT_MARK); ++i) QTest::qWait(10);
    EXPECT_EQ(count_of(log.text(), FIRST_PAINT_MARK), 1) << log.text();
    // Repainting and showing again give the window further chances to paint, and the wait below
    // gives a second mark time to appear if there were one.
    window.repaint();
    window.hide();
    window.show();
    QTest::qWait(30);
    EXPECT_EQ(count_of(log.text(), FIRST_PAINT_MARK), 1) << log.text();
}

TEST(FirstPaint, TheProgramStartedWithPhotosMarksItsWindow) {
    // The benchmark starts the real program, so both binaries are needed. If either has not been
    // built the test is skipped, not failed.
    const std::filesystem::path bench = test::build_dir() / "brisora_bench";
    if (!std::filesystem::exists(bench) || !std::filesystem::exists(test::build_dir() / "brisora"))
        GTEST_SKIP() << "no brisora_bench or brisora";
    std::string out;
    // One run with two small photos keeps it short. Error output is discarded, so the captured
    // text holds standard output alone and can be parsed.
    const int rc = test::run(test::shell_quote(bench.string()) +
                                 " startup --offscreen --runs 1 --count 2 --width 64 --height 48 2>/dev/null",
                             &out);
    ASSERT_EQ(rc, 0) << out;
    const auto at = out.find("\"summary\":\"startup\"");
    ASSERT_NE(at, std::string::npos) << out;
    // The window shows, then its photos are added, then it is painted: the marks in that order.
    const nlohmann::json run = nlohmann::json::parse(out.substr(0, out.find('\n')));
    EXPECT_GT(run["started_ms"].get<double>(), 0.0) << out;
    // Equal times are allowed, since both marks can fall on the same reading.
    EXPECT_GE(run["painted_ms"].get<double>(), run["started_ms"].get<double>()) << out;
    // This value is a string in the record, so it is checked for being present and not compared as
    // a number.
    EXPECT_FALSE(run["own_painted_ms"].get<std::string>().empty()) << out;
}

}  // namespace
}  // namespace brisora
