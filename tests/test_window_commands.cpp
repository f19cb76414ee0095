// The window's commands: the close, shortcuts, the top-bar menu, drag and drop, the language
// switch; and the program's own start-up, hand-over and shut-down as a process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <malloc.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/window.h"
#include "foundation/single_instance.h"
#include "support/test_util.h"
#include "support/window_fixture.h"
#include "ui/compare_view.h"
#include "ui/main_view.h"
#include "ui/start_view.h"
#include "ui/top_bar.h"
#include "ui/trim_dialog.h"
#include "video/video_io.h"

namespace brisora {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

using test::answer_next_box;

// Holds one window per test, built and settled before the test body runs. Tests call the window's
// handlers and set its members directly, and fake a busy window with start_fake_run, whose workers
// spin until `release` is set.
class CommandsTest : public test::WindowFixture {
protected:
    void SetUp() override {
        test::WindowFixture::SetUp();
        make();
        settle();
    }
    void TearDown() override {
        // Set before the base tear-down, because the fake workers watch nothing else and read this
        // flag through the fixture; they have to end while it still exists.
        release = true;
        test::WindowFixture::TearDown();
    }
    // A fake run: an export worker that waits for the test (or `seconds`).
    void start_fake_run(int workers = 1) {
        // Each pass assigns _export_thread anew, so with two workers the member ends up with the
        // second one's. The loop ignores the window's cancel flag, so cancelling alone never ends
        // a fake run.
        for (int i = 0; i < workers; ++i)
            window->_export_thread = window->_spawn([this] {
                while (!release) std::this_thread::sleep_for(1ms);
            });
    }

    // Atomic because the test's thread writes it while the workers read it.
    std::atomic<bool> release{false};
};

// ---- shortcuts ------------------------------------------------------------------------------

TEST_F(CommandsTest, ZoomKeysReachTheCompareViewOfTheMoment) {
    w().show();
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    QImage picture(800, 600, QImage::Format_RGB888);
    picture.fill(Qt::gray);
    // Looks the compare view up on each call, so the same lambda serves the view that _build puts
    // in place later. The picture is twice the view's size in both directions, and the fixed sizes
    // make the fitted zoom repeatable.
    auto show_photo = [&] {
        w().main_view->compare->resize(400, 300);
        w().main_view->compare->set_photo({{1.0, picture}});
    };
    show_photo();
    ui::CompareView* compare = w().main_view->compare;
    const double fitted = compare->zoom();

    // Nothing on the empty screen.
    QTest::keyClick(&w(), Qt::Key_Plus);
    EXPECT_DOUBLE_EQ(compare->zoom(), fitted);

    // The mode is what lets the keys through: the same plus key that left the zoom alone a moment
    // ago now has to change it.
    w().mode = shell::MODE_CHOOSE;
    // The two factors undo each other, 1.25 × 0.8 = 1. From a zoom of 0.6 a plus key must give
    // 0.75 and a minus key 0.48. ZoomIn and ZoomOut stand for the platform's own standard keys.
    const struct {
        QKeySequence keys;
        double factor;
    } zooms[] = {{QKeySequence("+"), 1.25}, {QKeySequence("="), 1.25}, {QKeySequence::ZoomIn, 1.25},
                 {QKeySequence("-"), 0.8}, {QKeySequence::ZoomOut, 0.8}};
    for (const auto& z : zooms) {
        // Each key starts from the same zoom, so the result of one round cannot add up into the
        // next or run into a limit.
        compare->zoom_fit();
        compare->zoom_by(1.5);  // room both ways
        const double before = compare->zoom();
        QTest::keySequence(&w(), z.keys);
        EXPECT_NEAR(compare->zoom(), before * z.factor, 1e-9) << qPrintable(z.keys.toString());
    }
    QTest::keyClick(&w(), Qt::Key_1);
    EXPECT_NEAR(compare->zoom_percent(), 100.0, 1e-6);
    QTest::keyClick(&w(), Qt::Key_0);
    EXPECT_TRUE(compare->is_fitted());

    // Digits typed into a text field stay text.
    auto* field = new QLineEdit(w().main_view);
    field->show();
    field->setFocus();
    // Both digits are also zoom keys. One taken as a shortcut would be missing from the field's
    // text, and the text is what tells: the 0 comes last and would fit the view again anyway.
    QTest::keyClicks(field, "10");
    EXPECT_EQ(field->text(), "10");
    EXPECT_TRUE(compare->is_fitted());

    // After a rebuild the keys act on the new view (a listed item keeps the main view up).
    w().photos = {"/a.jpg"};
    w()._build();
    show_photo();
    // The old pointer is compared only as an address here; after a rebuild it must not be used to
    // reach the view.
    ASSERT_NE(w().main_view->compare, compare);
    const double new_fitted = w().main_view->compare->zoom();
    // Shortcuts act only in the active window, so it is activated again after the rebuild.
    w().activateWindow();
    QTest::keyClick(&w(), Qt::Key_Plus);
    EXPECT_NEAR(w().main_view->compare->zoom(), new_fitted * 1.25, 1e-9);
}

// ---- the menu -----------------------------------------------------------------------------------

TEST_F(CommandsTest, TheMenuListsItsEntriesAndSitsUnderItsButton) {
    // The test owns the returned menu although the window is its parent. Deleting a QObject takes
    // it off its parent's list, so the window does not delete it a second time.
    std::unique_ptr<QMenu> m(w().menu());
    QStringList texts;
    // Flattens the menu to one string per entry: a bar for a separator and a fixed label for
    // whichever entry opens a submenu. A doubled ampersand in the expected texts is Qt's way to
    // show a single one.
    for (QAction* a : m->actions()) texts << (a->isSeparator() ? "|" : a->menu() ? "Language ▸" : a->text());
    EXPECT_EQ(texts, QStringList({"Settings…", "Language ▸", "|", "Check for updates…", "About && Licenses"}));
    const QList<QAction*> actions = m->actions();
    EXPECT_TRUE(actions[0]->icon().isNull());
    EXPECT_TRUE(actions[3]->icon().isNull());
    EXPECT_FALSE(actions[4]->icon().isNull());
    EXPECT_EQ(m->parent(), &w());

    // Small enough that the screen's edge does not push the menu in.
    w().resize(640, 480);
    w().move(0, 0);
    w().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w()));
    // Stays an invalid rectangle unless the timer below finds the popup, which the isValid check
    // turns into a clear failure.
    QRect shown;
    // Has to be set before _show_menu: the geometry is read as soon as that call returns, so the
    // timer must fire while the menu is up. Closing the popup then lets the call end.
    QTimer::singleShot(100, [&] {
        if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            shown = popup->geometry();
            popup->close();
        }
    });
    w()._show_menu();
    QPushButton* button = w().top->menu_btn;
    // Popup geometry is in global coordinates, so the button's corner is mapped to them before the
    // two are compared.
    const QRect b(button->mapToGlobal(QPoint(0, 0)), button->size());
    ASSERT_TRUE(shown.isValid());
    // Where the window is wider than the screen, the screen's edge holds the menu in.
    EXPECT_EQ(shown.right(), std::min(b.right(), w().screen()->geometry().right()));
    // QRect::bottom() is the last row inside the rectangle, top + height - 1. A button at y 8 and
    // 30 high has bottom 37, so a menu directly below it starts at 38.
    EXPECT_EQ(shown.top(), b.bottom() + 1);
}

// ---- drag and drop ---------------------------------------------------------------------------------

TEST_F(CommandsTest, DropsTakeLocalFilesInOrderAndNothingDuringARun) {
    QMimeData mixed;
    mixed.setUrls({QUrl::fromLocalFile("/photos/b.jpg"), QUrl("https://example.org/x.jpg"),
                   QUrl::fromLocalFile("/photos/a.png")});
    // The web link is left out, and b before a shows that the order of the drag is kept rather
    // than sorted.
    EXPECT_EQ(AppWindow::_local_paths(&mixed), QStringList({"/photos/b.jpg", "/photos/a.png"}));

    // The highlight in the start card's style sheet is the visible sign that a drag is over the
    // window.
    auto lit = [&] { return w().start_view->card->styleSheet().contains("highlight"); };
    QMimeData links;
    links.setUrls({QUrl("https://example.org/x.jpg")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &links, Qt::LeftButton, Qt::NoModifier);
    w().dragEnterEvent(&enter);
    EXPECT_TRUE(enter.isAccepted());  // links may be dragged ...
    EXPECT_TRUE(lit());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &links, Qt::LeftButton, Qt::NoModifier);
    // Starts the event as refused, so an accepted state afterwards can only come from the handler.
    drop.setAccepted(false);
    w().dropEvent(&drop);
    EXPECT_FALSE(drop.isAccepted());  // ... but add nothing
    // The highlight goes out on a drop even if the drop added nothing.
    EXPECT_FALSE(lit());

    // One local file among the links is enough for the drop to be taken.
    QDropEvent local(QPointF(10, 10), Qt::CopyAction, &mixed, Qt::LeftButton, Qt::NoModifier);
    local.setAccepted(false);
    w().dropEvent(&local);
    EXPECT_TRUE(local.isAccepted());

    start_fake_run();
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &mixed, Qt::LeftButton, Qt::NoModifier);
    refused.setAccepted(false);
    w().dragEnterEvent(&refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_FALSE(lit());
    // A drag may enter before a run begins and be let go during it, so dropEvent has to refuse by
    // itself and not rely on dragEnterEvent.
    QDropEvent late(QPointF(10, 10), Qt::CopyAction, &mixed, Qt::LeftButton, Qt::NoModifier);
    late.setAccepted(false);
    w().dropEvent(&late);
    EXPECT_FALSE(late.isAccepted());
}

// ---- the language switch -----------------------------------------------------------------------------

TEST_F(CommandsTest, LanguageSwitchRebuildsOnlyForAnotherLanguage) {
    // A QPointer turns null when its object is destroyed, which later proves that the old view is
    // really gone and not just replaced.
    QPointer<ui::MainView> first = w().main_view;
    // The language in use is stored, nothing rebuilt.
    w()._language_chosen("en");
    EXPECT_EQ(QSettings().value("ui/language").toString(), "en");
    EXPECT_EQ(w().main_view, first.data());

    w().photos = {"/a.jpg"};
    w().mode = shell::MODE_CHOOSE;
    w()._language_chosen("it");
    // deleteLater only posts an event, and no event loop runs here to deliver it; this call
    // carries out the pending deletions at once.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(i18n::language(), "it");
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(w().mode, shell::MODE_CHOOSE);
    EXPECT_EQ(w().windowTitle(), "Brisora");
    // Exactly one translator after the switch, and none after going back to English: a switch has
    // to remove the old ones, or they would pile up.
    EXPECT_EQ(_translators().size(), 1);
    EXPECT_TRUE(log.has("interface language: it (Qt translations loaded)")) << log.text();

    w()._language_chosen("en");
    EXPECT_TRUE(_translators().isEmpty());

    // During a run: an information box, and the choice is not stored.
    start_fake_run();
    // Armed before the call, since the box is modal and _language_chosen does not return until it
    // is answered.
    answer_next_box(QMessageBox::Ok);
    w()._language_chosen("de");
    EXPECT_EQ(QSettings().value("ui/language").toString(), "en");
    EXPECT_EQ(i18n::language(), "en");
}

// ---- the close ------------------------------------------------------------------------------------------

TEST_F(CommandsTest, AnOrdinaryCloseStoresTheGeometryAndClearsTheMarks) {
    // Puts the mark in the settings first, so that its absence after the close shows it was
    // cleared.
    _note_gpu_work(shell::_GPU_RUN_PENDING, true);
    w().show();
    EXPECT_TRUE(w().close());
    QSettings store;
    EXPECT_TRUE(store.contains("window/geometry"));
    EXPECT_FALSE(store.contains(shell::_GPU_RUN_PENDING));
    EXPECT_FALSE(store.contains(shell::_GPU_PROBE_PENDING));
    // Both cancel flags are raised by the close even when no run is going.
    EXPECT_TRUE(w()._export_cancel->load());
    EXPECT_TRUE(w()._estimate_cancel->load());
}

TEST_F(CommandsTest, CloseDuringARunAsksAndNoKeepsItGoing) {
    w().show();
    start_fake_run();
    answer_next_box(QMessageBox::No);
    EXPECT_FALSE(w().close());
    EXPECT_TRUE(w().isVisible());
    EXPECT_TRUE(w()._busy());
    // The answer No must leave the cancel flag down; a raised one would end a real run although
    // the window stayed open.
    EXPECT_FALSE(w()._export_cancel->load());
}

TEST_F(CommandsTest, YesWithLongWorkersClosesAfterTheDeadline) {
    w().show();
    // A trim dialog whose frame reader never decodes: only its close matters here.
    auto* trim = new ui::TrimDialog(video_io::VideoInfo{}, std::nullopt, QString(), &w(),
                                    [](const video_io::VideoInfo&, int, video_io::Size) { return std::vector<Array>{}; });
    trim->show();
    start_fake_run(2);
    // Shortens the wait for the workers to 0.3 s. The fake workers do not react to the cancel
    // flag, so the close has to use up this time and then go on without them, which
    // _workers_outlived records.
    w()._close_deadline_s = 0.3;
    answer_next_box(QMessageBox::Yes);
    // The workers end only when the test releases them: returning at all is the point.
    EXPECT_TRUE(w().close());
    EXPECT_TRUE(w()._workers_outlived);
    // The close also ends an open trim dialog, and as a rejection, so its trim is not taken as
    // confirmed.
    EXPECT_FALSE(trim->isVisible());
    EXPECT_EQ(trim->result(), QDialog::Rejected);
}

// A run whose worker ends when the test releases it or the run is cancelled, and then reports
// its end as the export worker does.
class CloseQuestionTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // Each accepted close starts the waiting installer once: the count of closes.
        test::write_file(dir.path() / "setup.exe", "x");
        w()._pending_installer = QString::fromStdString((dir.path() / "setup.exe").string());
        w()._launch_installer = [this](const std::string&) { ++closes; };
        w().show();
        _note_gpu_work(shell::_GPU_RUN_PENDING, true);
        // Copies of the cancel handle and of the bridge pointer are captured, so the worker does
        // not reach through the window while it may be closing. Either flag ends the loop; the
        // value sent with exportDone tells a cancelled run (true) from one that finished (false).
        w()._export_thread = w()._spawn([this, cancel = w()._export_cancel, bridge = w().bridge.get()] {
            while (!release && !cancel->load()) std::this_thread::sleep_for(1ms);
            // The mark is cleared before the end is reported, so whoever reacts to exportDone
            // finds the settings already clean.
            _note_gpu_work(shell::_GPU_RUN_PENDING, false);
            emit bridge->exportDone(cancel->load());
        });
    }
    // Signal handlers belong to the whole process, so any set up for this test's window would
    // outlast it; the default actions are put back before the window goes.
    void TearDown() override {
        struct sigaction plain = {};
        plain.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &plain, nullptr);
        CommandsTest::TearDown();
    }
    /// Runs `act` once the close's question is up; answers No after 3 s should it stay.
    void when_asked(std::function<void(QMessageBox*)> act) {
        auto* poll = new QTimer(&w());
        QElapsedTimer clock;
        clock.start();
        // Polls every 20 ms because the question is modal and its events run inside close(). The
        // clock is captured by value, since this function returns long before the timer fires.
        QObject::connect(poll, &QTimer::timeout, [this, poll, act, clock]() mutable {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            // Counted from the call of when_asked, not from the moment the box appears. Pressing
            // No frees close() from a box that nobody took away, and `unanswered` makes the test
            // fail instead of hang.
            if (clock.elapsed() > 3000) {
                unanswered = true;
                box->button(QMessageBox::No)->click();
            } else if (!asked) {
                asked = true;
                questions << box->text();
                // `asked` is set before this call, so `act` runs once even if the box stays up.
                // The timer keeps running afterwards, as the 3 s limit depends on it.
                act(box);
                return;
            } else {
                return;
            }
            poll->stop();
        });
        poll->start(20);
    }
    void expect_closed_once() {
        EXPECT_FALSE(unanswered) << "the question stayed";
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(w().isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        // The run must have ended for one of two reasons: the close cancelled it, or the test
        // released it.
        EXPECT_TRUE(w()._export_cancel->load() || release);
        EXPECT_FALSE(w()._busy());
        EXPECT_FALSE(stored(shell::_GPU_RUN_PENDING));
        // The list is compared as a whole, so the question must have been recorded exactly once.
        EXPECT_EQ(questions, QStringList({"Brisora is still working on your files. Stop and close?"}));
    }
    int closes = 0;
    bool asked = false;
    bool unanswered = false;
    QStringList questions;
};

TEST_F(CloseQuestionTest, ATerminationSignalWhileAskedClosesOnce) {
    // Must come before the signals are sent: with the default action SIGTERM would end the test
    // process itself.
    _close_on_signals(w());
    // Two signals: log-outs send more than one; the second finds the close under way.
    when_asked([](QMessageBox*) {
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGINT);
    });
    // Nobody presses a button here, yet the close() that put up the question has to return true.
    EXPECT_TRUE(w().close());
    QTest::qWait(200);  // a late second signal must not close again
    expect_closed_once();
    EXPECT_TRUE(w()._export_cancel->load());
}

TEST_F(CloseQuestionTest, TheRunEndingWhileAskedTakesTheQuestionAwayAndCloses) {
    // Only lets the worker end and does not touch the box; the window has to dismiss its question
    // when the run reports its end.
    when_asked([this](QMessageBox*) { release = true; });
    EXPECT_TRUE(w().close());
    expect_closed_once();
}

TEST_F(CommandsTest, TheInstallerStartsOnlyWhenItExistsAndItsFailureIsLogged) {
    int launched = 0;
    w()._launch_installer = [&](const std::string&) {
        ++launched;
        // Counted before the throw, so a failed start still shows as one attempt. The exception
        // must not get out of close(), which has to return true all the same.
        throw std::system_error(std::make_error_code(std::errc::permission_denied), "exec");
    };
    // This file is never written, so the launcher must not be called at all.
    w()._pending_installer = QString::fromStdString((dir.path() / "gone.exe").string());
    w().show();
    EXPECT_TRUE(w().close());
    EXPECT_EQ(launched, 0);

    test::write_file(dir.path() / "setup.exe", "x");
    w()._pending_installer = QString::fromStdString((dir.path() / "setup.exe").string());
    w().show();
    EXPECT_TRUE(w().close());
    EXPECT_EQ(launched, 1);
    EXPECT_TRUE(log.has("could not start the installer")) << log.text();
}

TEST_F(CommandsTest, OpenAndDeleteDoNothingDuringARun) {
    w().show();
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    w().photos = {"/a.jpg"};
    w().current = "/a.jpg";
    start_fake_run();
    // The open dialog would be modal: if it opened, this would hang until the guard below.
    QTimer guard;
    // If a dialog did open, its own event loop would still fire this timer, which closes it and so
    // turns a hang into a failed check.
    guard.setSingleShot(true);
    bool dialog_seen = false;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            dialog_seen = true;
            modal->close();
        }
    });
    guard.start(300);
    QTest::keySequence(&w(), QKeySequence::Open);
    QTest::keySequence(&w(), QKeySequence::Delete);
    // Longer than the guard's 300 ms, so the guard has fired before dialog_seen is read.
    QTest::qWait(400);
    EXPECT_FALSE(dialog_seen);
    EXPECT_EQ(w().photos, QStringList({"/a.jpg"}));
}

// ---- the program as a process -------------------------------------------------------------------------

// Runs build/brisora with its own config, state and runtime folders.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"cfg", "state", "run", "work"}) std::filesystem::create_directories(dir / sub);
        // The single-instance channel only uses a runtime folder of the user's alone.
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        // Keeps the tester's environment and redirects only what the program reads or writes for
        // itself. The log that log_text looks for lies under the folder given as LOCALAPPDATA.
        // LC_ALL is taken out so that the machine's setting has no say in the language chosen
        // through LANGUAGE.
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path(""));
        env.insert("XDG_CONFIG_HOME", path("cfg"));
        env.insert("LOCALAPPDATA", path("state"));
        env.insert("XDG_RUNTIME_DIR", path("run"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LANGUAGE", "en");
        env.remove("LC_ALL");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
    }
    QString path(const char* sub) const { return QString::fromStdString((dir.path() / sub).string()); }
    // Gives an empty string while the program has not yet created its log, so callers can search
    // the result at any time.
    std::string log_text() const {
        const auto f = dir.path() / "state" / "Brisora" / "brisora.log";
        return std::filesystem::exists(f) ? test::read_file(f) : std::string();
    }
    // Reads the whole log again every 50 ms until the text turns up; false means the time ran out.
    // qWait keeps this process's events going meanwhile.
    bool wait_for_log(const std::string& needle, int ms = 15000) const {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (log_text().find(needle) != std::string::npos) return true;
            QTest::qWait(50);
        }
        return false;
    }
    // A failed ASSERT in a helper leaves only the helper, so the test body goes on to its own
    // checks. The working folder decides how the program resolves relative arguments.
    void start(QProcess& p, const QStringList& args = {}) {
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(path("work"));
        p.start(QString::fromStdString((test::build_dir() / "brisora").string()), args);
        ASSERT_TRUE(p.waitForStarted(5000));
    }
    TempDir dir;
    QProcessEnvironment env;
};

TEST_F(ProgramTest, ATerminationSignalClosesInOrder) {
    QProcess p;
    start(p);
    // Waits until the program is up, as a signal sent too early could meet the default action and
    // kill it.
    ASSERT_TRUE(wait_for_log("started")) << log_text();
    // A child that dies while written to must not take the program with it: SIGPIPE is ignored.
    const std::string status = test::read_file(std::filesystem::path("/proc") / std::to_string(p.processId()) / "status");
    const std::size_t at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << status;
    // The label with its tab is 8 characters, followed by 16 hex digits. Signal n is bit n - 1 of
    // the mask: SIGPIPE is 13 on Linux, so bit 12, which alone would read 0000000000001000.
    const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_TRUE(ignored & (1ULL << (SIGPIPE - 1))) << status.substr(at, 24);
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(15000));
    // A process killed by the signal itself would report CrashExit; a normal exit shows that the
    // signal was turned into an ordinary close.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    const std::string logged = log_text();
    EXPECT_NE(logged.find("closed (exit code 0)\n"), std::string::npos) << logged;
    // The closing line must also be the last one. It is 21 characters long, so in a log of 500 it
    // has to be found at 479.
    EXPECT_EQ(logged.rfind("closed (exit code 0)\n") + std::string("closed (exit code 0)\n").size(), logged.size());
    const std::string conf = test::read_file(dir.path() / "cfg" / "Brisora" / "Brisora.conf");
    EXPECT_NE(conf.find("geometry="), std::string::npos);
    EXPECT_EQ(conf.find("pending"), std::string::npos);
    // The crash log holds only the line that marks the process's start.
    const auto crash = dir.path() / "state" / "Brisora" / "crash.log";
    if (std::filesystem::exists(crash)) {
        const std::string text = test::read_file(crash);
        // Anything written beyond the start marker would raise the number of line breaks above
        // two.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
        EXPECT_NE(text.find("started ---"), std::string::npos) << text;
    }
}

TEST_F(ProgramTest, ALaterStartHandsItsPathsOverAndEnds) {
    ::setenv("XDG_RUNTIME_DIR", qPrintable(path("run")), 1);
    // Claimed after the runtime folder is set, so that this process and the program meet in the
    // same folder and the program finds an instance already running.
    auto server = single_instance::claim({});
    ASSERT_TRUE(server && server->is_listening());
    QStringList got;
    QObject::connect(server.get(), &single_instance::Server::pathsReceived, [&](const QStringList& p) { got = p; });
    QProcess p;
    start(p, {"rel.jpg"});
    // qWaitFor keeps the event loop going, which the server needs to take the connection; a
    // blocking wait for the process would starve it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    // The path has to be made absolute by the later start, against its own working folder, because
    // the receiving process runs in a different one.
    EXPECT_EQ(got, QStringList({QDir(path("work")).absoluteFilePath("rel.jpg")}));
    server->close();
    ::unsetenv("XDG_RUNTIME_DIR");
}

// ---- hand-over from a later start ---------------------------------------------------------------------

// The window listening as the running instance; later starts are the real program.
class HandOverTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        std::filesystem::create_directories(dir.path() / "run");
        std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        saved_runtime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString((dir.path() / "run").string()));
        server = single_instance::claim({});
        ASSERT_TRUE(server && server->is_listening());
        // From here on, paths handed over by a real second process reach the window as they do in
        // the running program.
        QObject::connect(server.get(), &single_instance::Server::pathsReceived, &w(), &AppWindow::_received);
        // Taken after qputenv, so the child inherits the new runtime folder and finds this server.
        env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir.path() / "cfg").string()));
        env.insert("LOCALAPPDATA", QString::fromStdString((dir.path() / "state").string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
    }
    void TearDown() override {
        // The threshold is a setting of the whole process. It is put back here and not in the
        // test, so that a failed ASSERT cannot leave it changed for later tests.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        // The server goes before the window, so no hand-over can arrive while the window is being
        // taken down.
        if (server) server->close();
        server.reset();
        qputenv("XDG_RUNTIME_DIR", saved_runtime);
        CommandsTest::TearDown();
    }
    /// Starts the program with `args` as a later start; it hands them over and ends.
    void later_start(QProcess& p, const QStringList& args) {
        // No working folder is set, so callers should pass full paths.
        p.setProcessEnvironment(env);
        p.start(QString::fromStdString((test::build_dir() / "brisora").string()), args);
        ASSERT_TRUE(p.waitForStarted(5000));
    }
    std::unique_ptr<single_instance::Server> server;
    QByteArray saved_runtime;
    QProcessEnvironment env;
};

TEST_F(HandOverTest, TheWindowLivesThroughUnreadableVideosWhoseBoxIsClosedByReturn) {
    if (!video_io::available()) GTEST_SKIP() << "no FFmpeg";
    // Every block of its own pages, unmapped when freed: a handler that runs on in a deleted
    // socket faults at once instead of reading stale memory.
    mallopt(M_MMAP_THRESHOLD, 0);
    const auto video = dir.path() / "x.mp4";
    test::write_file(video, "not a video at all");
    w().show();
    QStringList texts;
    for (int round = 0; round < 10; ++round) {
        QProcess later;
        // The box is closed by Return only once the later start has ended and its disconnect
        // was seen: the moment the socket goes.
        QElapsedTimer since_end;
        // Declared after the process and the clock it refers to, so it is destroyed first and
        // cannot fire on objects that are gone.
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            if (later.state() != QProcess::NotRunning) return;
            // The clock is invalid until started, which marks the first tick that sees both the
            // box up and the later start ended. The 300 ms from there leave the event loop time to
            // handle the disconnect.
            if (!since_end.isValid()) since_end.start();
            if (since_end.elapsed() < 300) return;
            texts << box->text();
            QTest::keyClick(box, Qt::Key_Return);
        });
        poll.start();
        later_start(later, {QString::fromStdString(video.string())});
        // The count must match the round exactly: in round 0 one text, in round 9 ten. A second
        // box in the same round would overshoot and the wait would fail.
        ASSERT_TRUE(QTest::qWaitFor([&] { return texts.size() == round + 1; }, 20000)) << "round " << round;
        poll.stop();
        EXPECT_EQ(later.exitCode(), 0);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    EXPECT_TRUE(texts.last().contains("x.mp4")) << texts.last().toStdString();
    // An unreadable file must not stay in the list, even after ten attempts.
    EXPECT_TRUE(w().photos.isEmpty());
    EXPECT_TRUE(w().isVisible());
}

TEST_F(ProgramTest, TheSystemLanguagesPickItalianAndQtsCatalogue) {
    // LANGUAGE is a list in order of preference. Italian is expected although pt_BR comes first,
    // so the program has to move on to the next entry when it has no match.
    env.insert("LANGUAGE", "pt_BR:it");
    QProcess p;
    start(p);
    ASSERT_TRUE(wait_for_log("started")) << log_text();
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(15000));
    EXPECT_NE(log_text().find("interface language: it (Qt translations loaded)"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace brisora
