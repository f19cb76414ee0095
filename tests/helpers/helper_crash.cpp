// Sets up the crash log, starts a second thread that crashes, and waits. With "overflow" the
// process first takes the locale of its environment (a translated one makes strsignal allocate)
// and the second thread overflows its stack instead of dereferencing null.
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <thread>

#include "engine/core.h"
#include "foundation/logging_setup.h"

static std::atomic<bool> g_stop{false};

static void idle_worker() {
    brisora::use_thread_signal_stack();
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

static void null_worker() {
    brisora::use_thread_signal_stack();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    volatile int* p = nullptr;
    *p = 42;
}

static volatile int g_depth_limit = 1 << 30;  // far beyond any stack

// Not a tail call: each level keeps its frame and a page of it in use.
__attribute__((noinline)) static int recurse(int depth) {
    volatile char page[4096];
    page[0] = char(depth);
    if (depth >= g_depth_limit) return page[0];
    return recurse(depth + 1) + page[0];
}

static void overflow_worker() {
    brisora::use_thread_signal_stack();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recurse(0);
}

int main(int argc, char** argv) {
    const bool overflow = argc > 1 && std::strcmp(argv[1], "overflow") == 0;
    if (overflow) std::setlocale(LC_ALL, "");
    brisora::logging::setup_logging();
    brisora::logging::install_excepthook();
    std::thread idle(idle_worker);
    std::thread crash(overflow ? overflow_worker : null_worker);
    crash.join();
    g_stop = true;
    idle.join();
    return 0;
}
