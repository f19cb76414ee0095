// brisora_bench trim-preview: the trim dialog's preview as a user scrubbing sees it: the first
// frame, then slider moves at 60 Hz with the event loop's longest stall, the slowest move, the
// decodes against the positions asked and the wait for the last position's frame. FFmpeg alone
// and the event loop's longest gap when idle are printed beside them, for the machine's share.
// standard library
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Qt
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSlider>
#include <QTimer>

// ours
#include "bench.h"
#include "platform/child_process.h"
#include "ui/trim_dialog.h"
#include "video/video_io.h"

namespace brisora::bench {
namespace {

namespace fs = std::filesystem;

/// A 60 s 1920 × 1080 H.264 test video at 25 frames per second with a keyframe every `gop`
/// frames, made once per size of group and kept in the temporary folder.
fs::path test_video(int gop) {
    const fs::path path = fs::temp_directory_path() / ("brisora_bench_trim_60s_1080p_g" + std::to_string(gop) + ".mp4");
    if (fs::exists(path) && video_io::probe(path)) return path;
    const fs::path part = path.string() + ".part";
    const std::vector<std::string> argv = {
        video_io::ffmpeg().string(), "-y", "-hide_banner", "-loglevel", "error", "-nostdin",
        "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=60",
        "-c:v", "libx264", "-preset", "veryfast", "-g", std::to_string(gop), "-pix_fmt", "yuv420p",
        "-f", "mp4", part.string()};
    const auto r = child::run(argv, {}, 600);
    if (!r.status.ok()) throw RuntimeError("FFmpeg could not make the test video: " + r.err);
    fs::rename(part, path);
    return path;
}

/// Runs the event loop until `done` holds or `limit_ms` passed; false on the time limit.
bool wait_until(const std::function<bool()>& done, double limit_ms) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || clock.elapsed() > limit_ms) loop.quit();
    });
    poll.start();
    if (!done()) loop.exec();
    return done();
}

int run_trim_preview(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    const int sweep = int(args.number_or("sweep", 300));
    const int gop = int(args.number_or("gop", 50));
    if (sweep < 2) return fail("--sweep must be at least 2", 2);
    if (gop < 1) return fail("--gop must be at least 1", 2);
    if (!video_io::available()) return fail("FFmpeg is not installed");

    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qt_argc = 1;
    char name[] = "brisora_bench";
    char* qt_argv[] = {name, nullptr};
    QApplication app(qt_argc, qt_argv);

    const fs::path video = args.positional.empty() ? test_video(gop) : fs::path(args.positional[0]);
    const auto info = video_io::probe(video);
    if (!info) return fail("not a video: " + video.string());

    // FFmpeg alone: the same one-frame read the grabber makes for the first frame.
    const video_io::Size decode_size = ui::_FrameGrabber::decode_size(info->width, info->height, ui::TrimDialog::PREVIEW_WIDTH);
    double t0 = now_ms();
    video_io::read_frames(*info, 0, 1, decode_size);
    const double ffmpeg_alone_ms = now_ms() - t0;

    // The real frame reader, counted: how many decodes ran and how many at once.
    std::atomic<int> decodes{0}, running{0}, most_running{0};
    auto decode = [&](const video_io::VideoInfo& v, int index, video_io::Size size) {
        const int now = ++running;
        for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        ++decodes;
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{running};
        return video_io::read_frames(v, index, 1, size);
    };

    // Construction to the first frame on the screen: the dialog's own slot runs first, so a
    // frame seen here has been shown.
    int last_tag = -1;
    QImage last_image;
    QElapsedTimer since_move;
    double last_frame_after_move_ms = -1;
    QElapsedTimer clock;
    clock.start();
    ui::TrimDialog dialog(*info, std::nullopt, QString::fromStdString(video.filename().string()), nullptr, decode);
    QObject::connect(&dialog, &ui::TrimDialog::_frameReady, &dialog, [&](int ms, const QImage& image) {
        last_tag = ms;
        last_image = image;
        if (since_move.isValid()) last_frame_after_move_ms = since_move.nsecsElapsed() / 1e6;
    }, Qt::QueuedConnection);
    dialog.show();
    if (!wait_until([&] { return dialog._pixmap.has_value(); }, 30000))
        return fail("no first frame within 30 s");
    const double first_frame_ms = clock.nsecsElapsed() / 1e6;
    const int decodes_before = decodes.load();

    // The event loop's longest gap with nothing to do: what the machine alone costs it.
    double longest_gap_ms = 0;
    QElapsedTimer tick_clock;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (tick_clock.isValid()) longest_gap_ms = std::max(longest_gap_ms, tick_clock.nsecsElapsed() / 1e6);
        tick_clock.start();
    });
    ticker.start();
    QElapsedTimer idle;
    idle.start();
    wait_until([&] { return idle.elapsed() >= 1000; }, 2000);
    const double idle_gap_ms = longest_gap_ms;
    longest_gap_ms = 0;

    // The sweep: the slider moved across the video at 60 Hz, as a drag moves it, up to a second
    // before the end (the last position must have a frame), while a 5 ms timer measures how long
    // the event loop is kept from its ticks.
    const int reach_ms = std::max(1, dialog._duration_ms - 1000);
    std::vector<int> positions;
    for (int i = 0; i < sweep; ++i) positions.push_back(int(std::llround(double(reach_ms) * (i + 1) / sweep)));
    // A move is the slider's setValue, which runs _on_position through valueChanged.
    double longest_move_ms = 0;
    std::size_t next = 0;
    QElapsedTimer sweep_clock;
    QTimer mover;
    mover.setTimerType(Qt::PreciseTimer);
    mover.setInterval(1);
    QObject::connect(&mover, &QTimer::timeout, [&] {
        // Each move at its own 60 Hz moment, whatever the timer's own jitter.
        if (next >= positions.size() || sweep_clock.nsecsElapsed() / 1e6 < next * 1000.0 / 60.0) return;
        QElapsedTimer move;
        move.start();
        dialog.slider->setValue(positions[next]);
        longest_move_ms = std::max(longest_move_ms, move.nsecsElapsed() / 1e6);
        if (++next == positions.size()) {
            since_move.start();
            mover.stop();
        }
    });
    sweep_clock.start();
    mover.start();
    const bool swept = wait_until([&] { return next == positions.size(); }, 60000 + sweep * 100.0);
    const double sweep_ms = sweep_clock.nsecsElapsed() / 1e6;
    const bool last_shown = swept && wait_until([&] { return last_tag == positions.back(); }, 30000);
    ticker.stop();

    // What a delivered frame costs the event loop: the dialog's slot on the last frame again.
    double longest_on_frame_ms = 0;
    for (int i = 0; i < 10 && !last_image.isNull(); ++i) {
        t0 = now_ms();
        dialog._on_frame(last_tag, last_image);
        longest_on_frame_ms = std::max(longest_on_frame_ms, now_ms() - t0);
    }
    dialog.reject();

    print_json({{"setup", "trim-preview"},
                {"video", video.string()},
                {"size", std::to_string(info->width) + "x" + std::to_string(info->height)},
                {"duration_s", info->duration},
                {"fps", info->fps},
                {"gop", args.positional.empty() ? nlohmann::json(gop) : nlohmann::json(nullptr)},
                {"decode_size", std::to_string(dialog._grabber->size().first) + "x" +
                                    std::to_string(dialog._grabber->size().second)},
                {"ffmpeg_alone_ms", ffmpeg_alone_ms},
                {"first_frame_ms", first_frame_ms},
                {"idle_longest_stall_ms", idle_gap_ms},
                {"positions", sweep},
                {"sweep_ms", sweep_ms},
                {"longest_stall_ms", longest_gap_ms},
                {"longest_on_position_ms", longest_move_ms},
                {"longest_on_frame_ms", longest_on_frame_ms},
                {"decoded", decodes.load() - decodes_before},
                {"most_decodes_at_once", most_running.load()},
                {"last_frame_after_move_ms", last_shown ? nlohmann::json(last_frame_after_move_ms) : nlohmann::json(nullptr)}});
    return last_shown ? 0 : fail("the last position's frame never came");
}

}  // namespace

BRISORA_BENCH_COMMAND(trim_preview, "trim-preview", "[VIDEO] [--sweep 300] [--gop 50]", run_trim_preview);

}  // namespace brisora::bench
