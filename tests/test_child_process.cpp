// Child processes: time limits, broken pipes, inherited descriptors, draining, kill and reap.
#include "platform/child_process.h"

// standard library
#include <chrono>
#include <thread>
#include <filesystem>
#include <set>
#include <string>

// system
#include <signal.h>
#include <unistd.h>

// third-party
#include <gtest/gtest.h>

namespace brisora::child {
namespace {

// A killed process that nobody has waited for keeps its /proc entry as a zombie. So this turns
// true only after the child has been both ended and reaped, which is what the kill and destructor
// tests need to tell apart.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Each entry under /proc/<pid>/fd is named after a descriptor number, so the names compare
// directly with the set "0", "1", "2". The process must still exist: directory_iterator throws if
// the directory cannot be opened.
std::set<std::string> open_fds(pid_t pid) {
    std::set<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(e.path().filename().string());
    return fds;
}

TEST(Child, TimeLimitKillsAndReaps) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    {
        Child c({"sleep", "60"}, {});
        pid = c.pid();
        EXPECT_FALSE(c.wait(2.0));
        EXPECT_TRUE(c.running());
        c.kill();
        EXPECT_TRUE(c.killed());
        EXPECT_EQ(c.status().signal, SIGKILL);
        EXPECT_FALSE(c.status().ok());
        // Checked while c is still alive, so the reaping must come from kill() and not from the
        // destructor.
        EXPECT_TRUE(gone(pid)) << "no zombie";
    }
    // The bound is half of the 60 s sleep, so it can only hold if the child was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

    try {
        run({"sleep", "60"}, {}, 0.5);
        FAIL() << "no time limit";
    } catch (const TimedOut& e) {
        EXPECT_NE(std::string(e.what()).find("time limit"), std::string::npos);
    }
}

TEST(Child, DestructorKillsAndReapsARunningChild) {
    pid_t pid;
    {
        Child c({"sleep", "60"}, {});
        pid = c.pid();
        EXPECT_FALSE(gone(pid));
    }
    EXPECT_TRUE(gone(pid));
}

TEST(Child, WritingToAnEndedChildGivesEpipe) {
    Child c({"true"}, Options{Stdio::Pipe, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(c.wait(10.0));
    EXPECT_TRUE(c.status().ok());
    // 50 << 20 is 52,428,800 bytes, far more than a pipe holds, so the write cannot end in the
    // pipe's buffer. EPIPE reaches the catch only if SIGPIPE does not end the test process first.
    std::string big(50 << 20, 'x');
    try {
        c.write_in(big.data(), big.size());
        FAIL() << "the write succeeded";
    } catch (const IoError& e) {
        EXPECT_EQ(e.errno_value, EPIPE);
    }
}

TEST(Child, PipesOfOneChildDoNotLeakIntoTheNext) {
    // a keeps both its pipes open while b starts, so an inherited end would show up in b as a
    // descriptor above 2. A leaked write end would also keep cat from seeing the end of its input.
    Child a({"cat"}, Options{Stdio::Pipe, Stdio::Pipe, Stdio::Null});
    Child b({"sleep", "10"}, {});
    // The loader and libc open and close files of their own while the program starts; a leaked
    // pipe would stay open, so wait (boundedly) for the starting ones to go.
    const std::set<std::string> standard{"0", "1", "2"};
    std::set<std::string> seen = open_fds(b.pid());
    // At most 200 rounds of 10 ms, about 2 s, well inside b's 10 s life.
    for (int i = 0; i < 200 && seen != standard; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = open_fds(b.pid());
    }
    EXPECT_EQ(seen, standard);
    a.close_in();
    EXPECT_TRUE(a.wait(10.0)) << "cat saw the end of its input";
    EXPECT_TRUE(a.status().ok());
}

TEST(Child, CapturedStreamsNeverStallTheChild) {
    for (Stdio kind : {Stdio::Pipe, Stdio::TempFile}) {
        Options o;
        o.out = kind;
        o.err = kind;
        // The child writes 1 MiB to stderr before a word to stdout. A parent that read stdout to
        // its end first would wait for a child blocked on a full stderr pipe.
        auto r = run({"sh", "-c", "head -c 1048576 /dev/zero >&2; echo done"}, o, 60.0);
        EXPECT_TRUE(r.status.ok());
        EXPECT_EQ(r.err.size(), 1048576u);
        EXPECT_EQ(r.out, "done\n");
    }
}

TEST(Child, InputIsFedWhileOutputIsDrained) {
    // More than a pipe holds in both directions: feeding and draining must interleave.
    std::string input(4 << 20, 'a');
    auto r = run({"cat"}, Options{Stdio::Pipe, Stdio::Pipe, Stdio::Null}, 60.0, input);
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.out.size(), input.size());
}

TEST(Child, StartsWithAnEmptySignalMaskAndDefaultSigpipe) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // Blocked signals and ignored signals both survive exec, so the child would show them unless
    // the start resets them.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    ignore_sigpipe();
    Options o;
    o.out = Stdio::Pipe;
    auto r = run({"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, o, 30.0);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
    // "SigIgn:\t" is 8 characters and 16 hex digits follow. Signal n is bit n - 1, so SIGPIPE, 13
    // on Linux, is bit 12.
    auto ign = r.out.substr(r.out.find("SigIgn:\t") + 8, 16);
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(Child, ExitCodesAndStartFailures) {
    EXPECT_EQ(run({"sh", "-c", "exit 3"}, {}, 30.0).status.code, 3);
    auto killed = run({"sh", "-c", "kill -TERM $$"}, {}, 30.0).status;
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_THROW(Child({"/nonexistent/program"}, {}), IoError);
    EXPECT_THROW(Child({}, {}), IoError);
}

TEST(Child, KillAllLeavesNoChild) {
    // The count runs over the whole process, so only the difference is tested.
    const long before = started_count();
    Child a({"sleep", "60"}, {});
    Child b({"sleep", "60"}, Options{Stdio::Pipe, Stdio::Pipe, Stdio::TempFile});
    EXPECT_EQ(started_count(), before + 2);
    kill_all();
    EXPECT_TRUE(gone(a.pid()));
    EXPECT_TRUE(gone(b.pid()));
    EXPECT_TRUE(a.killed());
    EXPECT_FALSE(a.running());
}

TEST(Child, DetachedStartIsNotKilled) {
    pid_t pid = start_detached({"sleep", "2"});
    kill_all();
    EXPECT_FALSE(gone(pid));
    ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace brisora::child
