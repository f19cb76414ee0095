// The window's worker machinery without a window: handles, lanes and keep-awake.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include "app/window.h"
#include "foundation/logging_setup.h"
#include "platform/keep_awake.h"
#include "support/log_capture.h"
#include "support/child_process_qt.h"
#include "support/test_util.h"

namespace brisora {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

using test::LogCapture;
using test::next_line;
using test::start_and_read_line;
using test::stop;

// The worker spins until `release` is set, so each join before that can only end by its time-out
// and must answer false while the handle still counts as running. The flag lives on this stack
// frame and the worker reads it by reference, so the worker has to be joined before the test
// returns.
TEST(WorkerHandle, JoinWaitsAtMostItsTimeOut) {
    WorkerHandle sleeper;
    std::atomic<bool> release{false};
    _start_worker("sleeper", [&] { while (!release) std::this_thread::sleep_for(1ms); }, sleeper);
    EXPECT_TRUE(sleeper.running());
    EXPECT_FALSE(sleeper.join(0.05));
    // A time of zero only asks: the worker cannot have ended, so the answer is false again.
    EXPECT_FALSE(sleeper.join(0));
    release = true;
    EXPECT_TRUE(sleeper.join(10));
    EXPECT_FALSE(sleeper.running());
}

// Throws once with a RuntimeError and once with a plain int. An exception that left a thread's
// function would end the whole program, so a successful join already shows that the worker's
// wrapper caught it.
TEST(WorkerHandle, AThrowingWorkerIsLoggedAndTheProgramGoesOn) {
    LogCapture log;
    WorkerHandle h;
    _start_worker("thrower", [] { throw RuntimeError("boom"); }, h);
    ASSERT_TRUE(h.join(10));
    WorkerHandle odd;
    // An int carries no message, so the log can only say "an unknown error", while the first throw
    // has its "boom" quoted.
    _start_worker("odd thrower", [] { throw 42; }, odd);
    ASSERT_TRUE(odd.join(10));
    // Read only after both joins, when the two workers have ended.
    const std::string text = log.text();
    EXPECT_NE(text.find("the thrower failed"), std::string::npos) << text;
    EXPECT_NE(text.find("boom"), std::string::npos);
    EXPECT_NE(text.find("the odd thrower failed with an unknown error"), std::string::npos);
}

// Each job counts itself in on entry and out at its end, so `now` is the number of jobs inside at
// once and `peak` the highest value it reached. The limit is 4, so a fifth job let in early would
// show as a peak of 5.
TEST(WorkLane, RunsAtMostItsLimitAndEveryJob) {
    auto lane = WorkLane::make("test lane", 4);
    std::atomic<int> now{0}, peak{0};
    std::mutex order_lock;
    std::vector<int> started;
    std::vector<WorkerHandle> handles;
    for (int i = 0; i < 200; ++i) {
        handles.push_back(lane->submit([&, i] {
            const int n = ++now;
            int p = peak;
            // Raises `peak` to n without a lock. When another job changed it first, the failed
            // exchange reloads p: with n = 3 and p = 2, a rival's 4 makes p = 4 and the loop ends
            // without lowering the peak.
            while (n > p && !peak.compare_exchange_weak(p, n)) {}
            {
                // Up to four jobs push at once and a vector does not allow that unguarded.
                std::lock_guard g(order_lock);
                started.push_back(i);
            }
            // Keeps each job inside for a while, so that jobs overlap and the limit is put to the
            // test.
            std::this_thread::sleep_for(200us);
            --now;
        }));
    }
    // After these joins no job is pushing any more, so `started` can be read below without its
    // lock.
    for (const auto& h : handles) ASSERT_TRUE(h.join(30));
    EXPECT_LE(peak.load(), 4);
    EXPECT_EQ(started.size(), 200u);
    EXPECT_EQ(lane->running(), 0);
}

// With a limit of 1 the first job fills the lane until `release`, which leaves the second waiting,
// where it can be dropped. The drop must also end the second job's handle, or a caller joining it
// would wait for a job that will not run.
TEST(WorkLane, DroppedJobsEndUnrunAndCountAsRunningUntilThen) {
    auto lane = WorkLane::make("test lane", 1);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    WorkerHandle first = lane->submit([&] { while (!release) std::this_thread::sleep_for(1ms); ++ran; });
    WorkerHandle queued = lane->submit([&] { ++ran; });
    EXPECT_TRUE(queued.running());  // a queued job counts as running
    EXPECT_EQ(lane->drop_waiting(), 1u);
    EXPECT_FALSE(queued.running());
    release = true;
    ASSERT_TRUE(first.join(10));
    // Only the first job added its one; a 2 would mean the dropped job ran after all.
    EXPECT_EQ(ran.load(), 1);
}

TEST(WorkLane, ADeadlineOverTwoLongSleepersReturnsBeforeTheyEnd) {
    std::atomic<bool> release{false};
    std::vector<WorkerHandle> handles(2);
    for (auto& h : handles) _start_worker("sleeper", [&] { while (!release) std::this_thread::sleep_for(1ms); }, h);
    // The close's shared deadline: each join gets only the time left.
    QElapsedTimer clock;
    clock.start();
    const double deadline_s = 0.3;
    // The clock counts milliseconds and the deadline seconds. The first join uses up about 0.3 s,
    // so the second is left with 0.3 - 0.3 or slightly less, which the max turns into 0 instead of
    // a negative time.
    for (const auto& h : handles) h.join(std::max(0.0, deadline_s - clock.elapsed() / 1000.0));
    // Ten times the deadline, so a slow machine does not fail the test.
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(handles[0].running() && handles[1].running());
    // The workers read `release` by reference, so they are let go and joined before it leaves
    // scope.
    release = true;
    for (const auto& h : handles) EXPECT_TRUE(h.join(10));
}

// ---- keep-awake -------------------------------------------------------------------------------

TEST(KeepAwake, HoldsOneIdleBlockInhibitorUntilFalse) {
    if (!test::have_program("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    QProcess daemon;
    // With --nofork the daemon stays the process that QProcess started, so stop() ends the right
    // one. The address it prints on standard output is the line read here.
    const QString address = start_and_read_line(daemon, "dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_FALSE(address.isEmpty());
    QProcess logind;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    // A process takes its environment when it starts, so the private bus address has to be set
    // before the helper is launched.
    logind.setProcessEnvironment(env);
    const QString helper = QString::fromStdString((test::build_dir() / "helper_fake_logind").string());
    ASSERT_EQ(start_and_read_line(logind, helper, {}), "ready") << qPrintable(logind.readAllStandardError());

    platform::_set_keep_awake_bus(address.toStdString());
    // The export worker calls it on its own thread.
    std::thread([] { _keep_awake(true); }).join();
    EXPECT_EQ(next_line(logind), "inhibit idle block");
    // The thread that asked has already ended, so the hold must not depend on that thread's life.
    EXPECT_TRUE(platform::_keep_awake_held());
    std::thread([] { _keep_awake(false); }).join();
    EXPECT_FALSE(platform::_keep_awake_held());
    EXPECT_EQ(next_line(logind), "released");

    platform::_set_keep_awake_bus("");
    stop(logind);
    stop(daemon);
}

// Each way the desktop offers, with the ones before it missing or refusing.
struct InhibitCase {
    QStringList session;  // what the session stand-in serves ("portal", "power:refuse", ...)
    bool logind;
    std::string way;
    QString asked, released;  // the stand-in's lines
};

TEST(KeepAwake, AsksTheFirstOfPortalSessionLogindThatAgrees) {
    if (!test::have_program("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    const InhibitCase cases[] = {
        {{"portal", "power"}, true, "portal", "portal inhibit 4 Enhancing photos and videos", "portal released"},
        {{"portal:refuse", "power"}, true, "power", "power inhibit Brisora", "power released"},
        {{"power"}, true, "power", "power inhibit Brisora", "power released"},
        {{"portal:refuse", "power:refuse"}, true, "logind", "inhibit idle block", "released"},
        {{}, true, "logind", "inhibit idle block", "released"},
    };
    for (const InhibitCase& c : cases) {
        SCOPED_TRACE(c.session.join(' ').toStdString() + (c.logind ? " logind" : ""));
        QProcess daemon;
        const QString address =
            start_and_read_line(daemon, "dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_FALSE(address.isEmpty());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        QProcess session, logind;
        session.setProcessEnvironment(env);
        logind.setProcessEnvironment(env);
        if (!c.session.isEmpty()) {
            const QString helper = QString::fromStdString((test::build_dir() / "helper_fake_inhibit").string());
            ASSERT_EQ(start_and_read_line(session, helper, c.session), "ready") << qPrintable(session.readAllStandardError());
        }
        if (c.logind) {
            const QString helper = QString::fromStdString((test::build_dir() / "helper_fake_logind").string());
            ASSERT_EQ(start_and_read_line(logind, helper, {}), "ready") << qPrintable(logind.readAllStandardError());
        }
        // Portal and power are both served by the one session process, so only the logind way is
        // read from the other.
        QProcess& holder = c.way == "logind" ? logind : session;

        platform::_set_keep_awake_bus(address.toStdString());
        // Requests nest: the second true asks nothing more, and only the last false releases.
        std::thread([] { _keep_awake(true); }).join();
        _keep_awake(true);
        EXPECT_EQ(next_line(holder), c.asked);
        EXPECT_EQ(platform::_keep_awake_way(), c.way);
        // Two requests are open; this takes the count from 2 to 1, so the hold stays until the
        // next false.
        std::thread([] { _keep_awake(false); }).join();
        EXPECT_TRUE(platform::_keep_awake_held());
        _keep_awake(false);
        EXPECT_FALSE(platform::_keep_awake_held());
        // This also checks the nesting: had the second true asked again, its line would come up
        // here instead of the release.
        EXPECT_EQ(next_line(holder), c.released);
        // No other service was asked to hold anything.
        QProcess& other = &holder == &logind ? session : logind;
        other.waitForReadyRead(100);
        EXPECT_FALSE(other.canReadLine()) << other.readLine().toStdString();

        platform::_set_keep_awake_bus("");
        stop(session);
        stop(logind);
        stop(daemon);
    }
}

TEST(KeepAwake, WithoutABusOnlyWritesTheDebugLine) {
    LogCapture log;
    TempDir nowhere;
    // The folder is new and empty, so no socket exists at this path and connecting must fail.
    platform::_set_keep_awake_bus("unix:path=" + (nowhere.path() / "no_bus").string());
    _keep_awake(true);
    EXPECT_FALSE(platform::_keep_awake_held());
    _keep_awake(false);
    platform::_set_keep_awake_bus("");
    EXPECT_NE(log.text().find("SetThreadExecutionState unavailable"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace brisora
