// Sets up the crash log, starts a second thread that dereferences null, and waits.
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/logging_setup.h"

static std::atomic<bool> g_stop{false};

static void idle_worker() {
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

static void crash_worker() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    volatile int* p = nullptr;
    *p = 42;
}

int main() {
    brisora::logging::setup_logging();
    brisora::logging::install_excepthook();
    std::thread idle(idle_worker);
    std::thread crash(crash_worker);
    crash.join();
    g_stop = true;
    idle.join();
    return 0;
}
