// brisora_bench update-download: the window's installer download and signature check (the update
// worker on its threads, its signals queued to this thread's event loop) of a large signed
// installer from the local test server: the speed, the longest stall of the event loop and how
// much the peak memory grew.
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

// Qt
#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

// ours
#include "app/update_check.h"
#include "app/update_worker.h"
#include "platform/https.h"

namespace brisora::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE = "[--mib N] [--source DIR]";

/// A /proc/self/status field in bytes (VmRSS, VmHWM).
long long status_bytes(const std::string& field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
    return 0;
}

/// Starts the high-water mark of resident memory again from what is resident now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

int update_download_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    const long long size = (long long)(args.number_or("mib", 64) * 1048576.0);
    const fs::path source = args.option_or("source", BRISORA_SOURCE_DIR);
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) {
        static int qt_argc = 1;
        static char name[] = "brisora_bench";
        static char* qt_argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(qt_argc, qt_argv);
    }

    std::string pattern = (fs::temp_directory_path() / "brisora-bench-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("cannot make a scratch folder");
    const fs::path scratch(pattern);
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{scratch};

    // The test authority, the server's certificate, and an installer of the wanted size signed
    // under the names this build expects.
    const fs::path tool = source / "tools" / "make_update_fixtures.py";
    const fs::path fixtures = scratch / "fixtures";
    for (const QStringList& extra :
         {QStringList{}, QStringList{"--release", QString::fromStdString(update_check::EXPECTED_SIGNER),
                                     QString::fromStdString(update_check::EXPECTED_ISSUER + " Test"),
                                     QString::number(size)}}) {
        QProcess make;
        make.start("python3", QStringList{q(tool), q(fixtures)} + extra);
        if (!make.waitForFinished(300000) || make.exitCode() != 0)
            return fail("make_update_fixtures.py failed: " + make.readAllStandardError().toStdString());
    }
    const fs::path installer = fixtures / "release.exe";
    const long long bytes = (long long)fs::file_size(installer);

    std::ofstream(scratch / "routes.json") << nlohmann::json{{"/setup.exe", {{"status", 200}, {"body_file", installer.string()}}}}.dump();
    QProcess server;
    server.start("python3", {q(source / "tests" / "support" / "https_server.py"), q(fixtures / "server.pem"),
                             q(fixtures / "server.key"), q(scratch / "routes.json"), q(scratch / "requests.log")});
    if (!server.waitForReadyRead(30000))
        return fail("the local server did not start: " + server.readAllStandardError().toStdString());
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.readLine().trimmed().toInt());

    platform::_set_https_trust_anchors((fixtures / "ca.pem").string());
    update_check::_set_download_dir((scratch / "Brisora-update").string());
    update_check::_set_verifier("osslsigncode", {"-CAfile", (fixtures / "release-ca.pem").string()},
                                update_check::SIGNATURE_TIMEOUT);

    // The event loop of the window's thread: a timer every 2 ms measures how long it was away.
    QEventLoop loop;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    double last_tick = 0, longest_gap = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double now = now_ms();
        if (last_tick > 0) longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
    });
    double transferred_at = 0, reported_at = 0;
    qint64 received = 0;
    QString path, error;
    const auto worker = _UpdateWorker::make();
    QObject::connect(worker.get(), &_UpdateWorker::progressed, &loop, [&](qint64 done, qint64) {
        received = done;
        transferred_at = now_ms();
    }, Qt::QueuedConnection);
    QObject::connect(worker.get(), &_UpdateWorker::downloaded, &loop, [&](const QString& p, const QString& e) {
        path = p;
        error = e;
        reported_at = now_ms();
        loop.quit();
    }, Qt::QueuedConnection);

    // The same loop for a second with nothing to do first: what the machine alone costs it.
    ticker.start(2);
    QTimer::singleShot(1000, &loop, [&] { loop.quit(); });
    loop.exec();
    const double idle_gap = longest_gap;
    longest_gap = 0;
    last_tick = 0;

    const long long rss_before = status_bytes("VmRSS");
    reset_peak_rss();
    const double t0 = now_ms();
    worker->start_download(update_check::Release{"9.0", std::nullopt, origin + "/setup.exe"});
    loop.exec();
    ticker.stop();
    const long long peak = status_bytes("VmHWM");
    server.kill();
    server.waitForFinished(5000);
    platform::_set_https_trust_anchors("");
    update_check::_set_download_dir("");
    update_check::_set_verifier("osslsigncode", {}, update_check::SIGNATURE_TIMEOUT);
    if (!error.isEmpty()) return fail(error.toStdString());

    const double transfer_s = (transferred_at - t0) / 1000.0;
    print_json({{"bytes", bytes},
                {"received", received},
                {"verified", !path.isEmpty()},
                {"transfer_s", transfer_s},
                {"mb_per_s", transfer_s > 0 ? double(bytes) / 1e6 / transfer_s : 0.0},
                {"verify_s", (reported_at - transferred_at) / 1000.0},
                {"longest_stall_ms", longest_gap},
                {"idle_longest_stall_ms", idle_gap},
                {"peak_rss_growth_mb", double(std::max(0LL, peak - rss_before)) / 1048576.0}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(update_download, "update-download", brisora::bench::USAGE, brisora::bench::update_download_command);
