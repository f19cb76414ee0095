// brisora_bench startup: starts the program with photos listed on its command line and times it
// to its window's first paint, as its log marks it. Run it under `xvfb-run -a` (or with
// --offscreen); the first run is the cold one.
#include "bench.h"

// standard library
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

// system
#include <sys/stat.h>
#include <unistd.h>

// Qt
#include <QTemporaryDir>

// ours
#include "app/window.h"
#include "bench_photos.h"
#include "engine/models.h"
#include "platform/child_process.h"

namespace brisora::bench {
namespace {

namespace fs = std::filesystem;

/// Milliseconds from the start to the program's log lines.
struct Marks {
    double started = -1;  ///< the program said it started (window shown, photos not yet added)
    double painted = -1;  ///< the window's first paint
    std::string own_ms;   ///< the program's own count, from its entry
};

/// The number after `FIRST_PAINT_MARK` in the log line ("…, 812 ms after the start").
std::string own_count(const std::string& err) {
    const auto at = err.find(FIRST_PAINT_MARK);
    const auto comma = err.find(", ", at);
    const auto space = err.find(' ', comma + 2);
    if (at == std::string::npos || comma == std::string::npos || space == std::string::npos) return "";
    return err.substr(comma + 2, space - comma - 2);
}

/// One start: the program with `photos` until its first paint (or `limit_s`), then asked to
/// close as a session's end would.
Marks one_start(const std::string& program, const QStringList& photos, double limit_s) {
    std::vector<std::string> argv{program};
    for (const QString& photo : photos) argv.push_back(photo.toStdString());
    child::Options options;
    options.err = child::Stdio::Pipe;
    Marks marks;
    const double t0 = now_ms();
    child::Child program_run(argv, options);
    while (now_ms() - t0 < limit_s * 1000.0) {
        const bool ended = program_run.wait(0.002);
        const std::string err = program_run.err_text();
        if (marks.started < 0 && err.find(" started with ") != std::string::npos) marks.started = now_ms() - t0;
        if (err.find(FIRST_PAINT_MARK) != std::string::npos) {
            marks.painted = now_ms() - t0;
            marks.own_ms = own_count(err);
            break;
        }
        if (ended) break;
    }
    ::kill(program_run.pid(), SIGTERM);
    if (!program_run.wait(20)) program_run.kill();
    return marks;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int startup_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"offscreen"});
    const int runs = std::max(1, int(args.number_or("runs", 5)));
    const int count = std::max(0, int(args.number_or("count", 3)));
    const int width = int(args.number_or("width", 4000)), height = int(args.number_or("height", 3000));
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    const std::string program = args.option_or("program", (here / "brisora").string());
    if (args.flag("offscreen")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    else if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        return fail("no display: run it under xvfb-run -a, or give --offscreen", 2);

    // A home of its own: settings, log and the single-instance socket never meet the user's.
    QTemporaryDir home;
    if (!home.isValid()) return fail("no temporary folder");
    const fs::path root = home.path().toStdString();
    for (const char* sub : {"config", "state", "runtime"}) fs::create_directories(root / sub);
    ::chmod((root / "runtime").c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    const QStringList photos = photos_in(fs::temp_directory_path() / ("brisora_bench_startup_" + std::to_string(width) +
                                                                       "x" + std::to_string(height)),
                                         count, width, height);

    const std::vector<std::string> missing = models::missing_models();
    std::vector<double> painted, started;
    for (int run = 0; run < runs; ++run) {
        const Marks marks = one_start(program, photos, args.number_or("limit", 60));
        if (marks.painted < 0) return fail("the program never marked its first paint (run " + std::to_string(run + 1) + ")");
        print_json({{"run", run + 1},
                    {"cold", run == 0},
                    {"painted_ms", marks.painted},
                    {"started_ms", marks.started},
                    {"own_painted_ms", marks.own_ms}});
        painted.push_back(marks.painted);
        started.push_back(marks.started);
    }
    std::vector<double> warm(painted.begin() + 1, painted.end());
    print_json({{"summary", "startup"},
                {"photos", count},
                {"size", std::to_string(width) + "x" + std::to_string(height)},
                {"models_missing", missing.size()},
                {"cold_ms", painted.front()},
                {"warm_median_ms", median(warm)},
                {"warm_best_ms", warm.empty() ? -1.0 : *std::min_element(warm.begin(), warm.end())},
                {"started_median_ms", median(started)},
                {"within_1_5_s", painted.front() <= 1500.0 && (warm.empty() || median(warm) <= 1500.0)}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(startup, "startup",
                      "[--runs N] [--count N] [--width W] [--height H] [--program PATH] [--offscreen] [--limit S]",
                      brisora::bench::startup_command);
