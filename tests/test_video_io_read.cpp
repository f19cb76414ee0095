// video_io frames in: filter chains, the frame reader and its end report, windows, mirroring, thumbnails.
#include "video/video_io.h"

// standard library
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <string>
#include <thread>

// third-party
#include <gtest/gtest.h>

// ours
#include "support/test_util.h"

namespace brisora::video_io {
namespace {

namespace fs = std::filesystem;

// Checks decoding through real FFmpeg runs on small fixture videos, and through shell scripts put
// in FFmpeg's place where a decoder has to die or hang on cue. A test probes a fixture into a
// VideoInfo, trims it if needed, pulls frames until the reader gives none, and then reads the
// report that says how the child ended. The FFmpeg path set by set_ffmpeg is shared by the whole
// process, so a test that swaps it puts it back before it ends. Leaks are found by comparing
// children, threads and descriptors from /proc with a count taken earlier.
fs::path fixture(const std::string& name) { return test::build_dir() / "test_fixtures" / "video" / name; }

VideoInfo probed(const std::string& name) {
    auto info = probe(fixture(name));
    if (!info) throw std::runtime_error("no fixture " + name);
    return *info;
}

// Averages over the values of all channels. Starting the sum at 0.0 makes accumulate add in
// double; an empty frame would divide zero by zero and give NaN.
double mean(const Array& frame) {
    const std::uint8_t* p = frame.data<std::uint8_t>();
    return std::accumulate(p, p + frame.value_count(), 0.0) / double(frame.value_count());
}

// Linux lists children under the thread that started them, so the lists of all threads are joined
// to get those of the process.
std::set<pid_t> children() {
    std::set<pid_t> pids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        pid_t pid;
        while (in >> pid) pids.insert(pid);
    }
    return pids;
}

// The count includes the descriptor the directory iterator itself holds open. Two counts can still
// be compared, because both contain it.
std::size_t open_descriptors() {
    return std::size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

/// A stand-in FFmpeg: a shell script in `dir` with `body`.
fs::path stand_in(const test::TempDir& dir, const std::string& body) {
    fs::path script = dir / "ffmpeg";
    test::write_file(script, "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, so it needs the execute bit that a freshly written file
    // lacks.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST(Filters, FullChainAndPlainRate) {
    VideoInfo v;
    v.width = 1920;
    v.height = 1080;
    v.fps = 29.97;
    v.hdr = "hlg";
    v.field_order = "tff";
    v.stretch = true;
    // The order matters: fields are joined before any scaling, and the crop counts in the
    // stretched 1920x1080 picture. 29.97 becomes the exact 30000/1001, and going from a 1280x720
    // crop to 640x360 shrinks, hence the area filter.
    EXPECT_EQ(_filters(v, Size{640, 360}, Crop{100, 50, 1280, 720}),
              "bwdif=mode=send_frame:parity=tff:deint=all,"
              "zscale=t=bt709:m=bt709:p=bt709:r=tv:npl=203,format=gbrp,"
              "scale=1920:1080:flags=bicubic,setsar=1,fps=30000/1001,crop=1280:720:100:50,scale=640:360:flags=area");
    VideoInfo plain;
    plain.width = 640;
    plain.height = 360;
    EXPECT_EQ(_filters(plain), "fps=25");
    plain.hdr = "pq";
    // Here 640x360 grows to 1280x720, so the scaler is bicubic instead of area.
    EXPECT_EQ(_filters(plain, Size{1280, 720}, std::nullopt, true),
              std::string(_HDR_CHAIN_PQ) + ",fps=25,scale=1280:720:flags=bicubic");
}

TEST(FrameReader, FramesOfEveryFixture) {
    struct Case {
        const char* name;
        int frames, width, height;
    } cases[] = {
        {"sound.mp4", 250, 640, 360},  {"rot90.mp4", 250, 360, 640}, {"odd.mp4", 25, 640, 361},
        {"vfr.mp4", 72, 320, 240},     {"pq.mp4", 48, 1280, 720},    {"hlg.mp4", 48, 1280, 720},
        {"interlaced.mkv", 50, 1024, 576},
    };
    for (const auto& c : cases) {
        FrameReader reader(probed(c.name));
        EXPECT_EQ(reader.width, c.width) << c.name;
        EXPECT_EQ(reader.height, c.height) << c.name;
        Array frame;
        double brightest = 0;
        int n = 0;
        while (reader.next(frame)) {
            // The cast comes first so the product is computed in size_t. For odd.mp4 that is 640 *
            // 361 * 3 = 693120 bytes: rows are tightly packed and the odd height is kept.
            ASSERT_EQ(frame.byte_size(), std::size_t(c.width) * c.height * 3) << c.name;
            // Every tenth frame is sampled, and the brightest one counts, so a dark frame here and
            // there does not fail the check.
            if (n++ % 10 == 0) brightest = std::max(brightest, mean(frame));
        }
        EXPECT_EQ(n, c.frames) << c.name;
        EXPECT_GT(brightest, 20.0) << c.name << " is not black";
        const ReadReport& r = reader.report();
        EXPECT_TRUE(r.ended && r.clean_exit && !r.killed) << c.name << ": " << r.last_error;
        EXPECT_EQ(r.frames, c.frames);
        EXPECT_EQ(r.asked, 0);
    }
}

TEST(FrameReader, TrimmedSeekCountAndSize) {
    VideoInfo part = trimmed(probed("sound.mp4"), Trim{2.5, std::nullopt});
    FrameReader reader(part, 0, 10, Size{320, 180});
    const auto& args = reader.args();
    // Position decides what -ss means to FFmpeg: before -i it seeks in the input, after it the
    // output is cut instead. The test therefore checks the order as well as the value.
    auto ss = std::find(args.begin(), args.end(), "-ss");
    auto in = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(ss, args.end());
    EXPECT_EQ(*(ss + 1), "2.500000");
    EXPECT_LT(ss, in);
    EXPECT_EQ(*(in + 2), "-map");
    // The capital V leaves out attached pictures such as cover art, which a small v would also
    // match.
    EXPECT_EQ(*(in + 3), "0:V:0");
    int n = 0;
    while (auto frame = reader.next()) {
        EXPECT_EQ(frame->width(), 320);
        EXPECT_EQ(frame->height(), 180);
        ++n;
    }
    EXPECT_EQ(n, 10);
    EXPECT_EQ(reader.report().asked, 10);

    // The part's own frames limit a reader without a count; a start past the end still asks one.
    VideoInfo tail = trimmed(probed("sound.mp4"), Trim{9.0, std::nullopt});
    // The fixture has 250 frames at 25 a second, so a start at 9.0 leaves one second, or 25
    // frames.
    EXPECT_EQ(read_frames(tail).size(), 25u);
    FrameReader late(tail, 40);
    EXPECT_EQ(late.report().asked, 1);
}

TEST(FrameReader, CutShortSourceIsReported) {
    // FFmpeg exits 0 on a file cut in half: only the frame count tells.
    FrameReader reader(probed("cut.mp4"));
    Array frame;
    while (reader.next(frame)) {
    }
    const ReadReport& r = reader.report();
    EXPECT_EQ(r.frames, 125);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.clean_exit);
    // A caller that needs to notice a short file has to compare these two counts, since both flags
    // above look like a normal end.
    EXPECT_LT(r.frames, reader.info.frames());
}

TEST(FrameReader, DecoderDyingMidwayIsReported) {
    test::TempDir dir;
    VideoInfo v = probed("silent.mp4");
    // Ten frames and a half, a line on stderr, then death by a signal.
    set_ffmpeg(stand_in(dir, "head -c " + std::to_string(640 * 360 * 3 * 21 / 2) +
                                  " /dev/zero\necho 'decoder: broken data' >&2\nkill -9 $$"));
    FrameReader reader(v);
    Array frame;
    int n = 0;
    while (reader.next(frame)) ++n;
    set_ffmpeg({});
    const ReadReport& r = reader.report();
    EXPECT_EQ(n, 10) << "the half frame is dropped";
    EXPECT_EQ(r.frames, 10);
    EXPECT_FALSE(r.clean_exit);
    // killed stands for a kill by the reader itself. A child that dies from a signal of another
    // origin shows up in signal instead.
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.signal, 9);
    EXPECT_EQ(r.last_error, "decoder: broken data");

    // A program that cannot be started throws from the constructor, before any frame is asked for.
    // thumbnail turns the same failure into an empty result.
    set_ffmpeg(dir / "missing");
    EXPECT_THROW(FrameReader{v}, IoError);
    EXPECT_THROW(read_frames(v), IoError);
    EXPECT_FALSE(thumbnail(fixture("silent.mp4"), 100));
    set_ffmpeg({});
}

TEST(FrameReader, ClosedEarlyLeavesNoChildNorDescriptor) {
    const std::size_t fds = open_descriptors();
    // Both baselines are taken before the reader exists, so whatever earlier tests left open
    // cannot be blamed on it.
    const std::set<pid_t> before = children();
    {
        FrameReader reader(probed("sound.mp4"));
        ASSERT_TRUE(reader.next());
        ASSERT_TRUE(reader.next());
        std::set<pid_t> during = children();
        ASSERT_EQ(during.size(), before.size() + 1);
        reader.close();
        EXPECT_TRUE(reader.report().killed);
        EXPECT_FALSE(reader.report().ended);
        EXPECT_FALSE(reader.next());
        for (pid_t pid : during) {
            if (!before.count(pid)) {
                // A dead child keeps its /proc entry until its parent waits for it, so a missing
                // entry proves that close also reaped it.
                EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "zombie";
            }
        }
    }
    EXPECT_EQ(children(), before);
    EXPECT_EQ(open_descriptors(), fds);
}

// ---- decoding ahead ---------------------------------------------------------------------------

bool thread_alive(const std::string& name) {
    // The comm file ends with a newline, and Linux keeps at most 15 characters of a thread name.
    // "video-readahead" is exactly 15 long.
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (test::read_file(task.path() / "comm") == name + "\n") return true;
    return false;
}

TEST(FrameQueue, BoundedFinishedAndStopped) {
    // Full: a push waits until a frame is taken.
    FrameQueue q(2);
    // Widths 1, 2 and 3 serve as tags, so the order of the frames can be read back from what pop
    // returns.
    ASSERT_TRUE(q.push(Array::zeros(1, 1, 3, DType::U8)));
    ASSERT_TRUE(q.push(Array::zeros(1, 2, 3, DType::U8)));
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        pushed = q.push(Array::zeros(1, 3, 3, DType::U8));
        q.finish();
    });
    // Long enough for the producer to reach its third push. If that push did not wait, the flag
    // would already be set.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(pushed) << "a third frame went into a queue of two";
    std::vector<int> widths;
    while (auto f = q.pop()) widths.push_back(f->width());
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(widths, (std::vector<int>{1, 2, 3})) << "in order, and what waited is handed out after finish";

    // Stopped: a waiting push gives up, what waits is dropped, pop gives none.
    FrameQueue s(1);
    ASSERT_TRUE(s.push(Array::zeros(1, 1, 3, DType::U8)));
    std::atomic<bool> refused{false};
    std::thread blocked([&] { refused = !s.push(Array::zeros(1, 1, 3, DType::U8)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nobody pops from this queue, so stop is the one thing that can release the blocked push and
    // let the join return.
    s.stop();
    blocked.join();
    EXPECT_TRUE(refused);
    EXPECT_FALSE(s.pop());

    // The depth: as many frames as fit in 64 MiB, within 2 .. 6.
    const std::pair<std::size_t, int> depths[] = {{640 * 360 * 3, 6}, {1920 * 1080 * 3, 6}, {2560 * 1440 * 3, 6},
                                                  {3840 * 2160 * 3, 2}, {7680 * 4320 * 3, 2}, {0, 6}};
    // 64 MiB is 67108864 bytes. 2560x1440 needs 11059200 a frame, which fits 6 times; 3840x2160
    // needs 24883200, which fits 2 times; 7680x4320 fits not even once and is raised to 2. Zero
    // bytes must not divide and gives the upper limit.
    for (const auto& [bytes, frames] : depths) EXPECT_EQ(queue_frames(bytes), frames) << bytes;
}

TEST(ReadAhead, SameFramesAndReportAsTheReader) {
    const VideoInfo v = probed("cut.mp4");  // ends early with status 0: the report must say so
    const std::vector<Array> direct = read_frames(v);
    ReadAhead ahead(std::make_unique<FrameReader>(v));
    std::size_t n = 0;
    while (auto frame = ahead.next()) {
        // An assertion, not an expectation: one frame too many would index past the end of direct.
        ASSERT_LT(n, direct.size());
        ASSERT_TRUE(frame->same_shape(direct[n]));
        ASSERT_EQ(std::memcmp(frame->bytes(), direct[n].bytes(), frame->byte_size()), 0) << "frame " << n;
        ++n;
    }
    EXPECT_EQ(n, direct.size());
    EXPECT_EQ(n, 125u);
    const ReadReport& r = ahead.report();
    EXPECT_TRUE(r.ended && r.clean_exit && !r.killed);
    EXPECT_EQ(r.frames, 125);
    EXPECT_FALSE(ahead.next()) << "the end stays the end";
    ahead.close();
    EXPECT_FALSE(thread_alive("video-readahead"));
}

TEST(ReadAhead, ADecoderDyingMidwayEndsTheSequenceWithItsReport) {
    test::TempDir dir;
    VideoInfo v = probed("silent.mp4");
    set_ffmpeg(stand_in(dir, "head -c " + std::to_string(640 * 360 * 3 * 21 / 2) +
                                  " /dev/zero\necho 'decoder: broken data' >&2\nkill -9 $$"));
    ReadAhead ahead(std::make_unique<FrameReader>(v));
    // The decoder was started in the FrameReader constructor, so the path can be put back while
    // the script is still running.
    set_ffmpeg({});
    int n = 0;
    while (ahead.next()) ++n;
    EXPECT_EQ(n, 10);
    const ReadReport& r = ahead.report();
    EXPECT_EQ(r.frames, 10);
    EXPECT_FALSE(r.clean_exit);
    EXPECT_EQ(r.signal, 9);
    EXPECT_EQ(r.last_error, "decoder: broken data");
}

TEST(ReadAhead, ClosedEarlyStopsTheDecoderWaitingOrWritingAndLeavesNothing) {
    test::TempDir dir;
    const std::size_t fds = open_descriptors();
    const std::set<pid_t> before = children();
    VideoInfo v = probed("silent.mp4");
    // One decoder that never stops writing (the queue fills, it waits on a full pipe), one that
    // writes nothing and never ends (the thread waits on an empty pipe).
    for (const char* body : {"exec cat /dev/zero", "exec sleep 1000"}) {
        SCOPED_TRACE(body);
        // exec replaces the shell, so the child that gets killed is cat or sleep itself and no
        // second process stays behind.
        set_ffmpeg(stand_in(dir, body));
        {
            ReadAhead ahead(std::make_unique<FrameReader>(v));
            set_ffmpeg({});
            // Only the writing decoder can deliver a frame. With sleep, next would wait for one
            // that never comes.
            if (std::string(body).find("zero") != std::string::npos) {
                ASSERT_TRUE(ahead.next());
            }
            // Gives the read-ahead thread time to get stuck, so close meets it while it waits and
            // not on its way there.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto t0 = std::chrono::steady_clock::now();
            ahead.close();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
            EXPECT_TRUE(ahead.report().killed);
            EXPECT_FALSE(ahead.next());
        }
        EXPECT_FALSE(thread_alive("video-readahead"));
        EXPECT_EQ(children(), before);
        EXPECT_EQ(open_descriptors(), fds);
    }
}

TEST(Frames, MirrorAndPreviewIndex) {
    // The pattern repeats every 2 * (n - 1) steps, 8 for five frames: 6 gives 8 - 6 = 2, and 9
    // gives 1. The end frames are not doubled.
    const int n5[][2] = {{-2, 2}, {-1, 1}, {0, 0}, {4, 4}, {5, 3}, {6, 2}, {8, 0}, {9, 1}};
    for (const auto& c : n5) EXPECT_EQ(mirror(c[0], 5), c[1]) << c[0];
    // With one frame the period would be 0, so this case must not reach a modulo.
    for (int j : {-7, 0, 3, 1000}) EXPECT_EQ(mirror(j, 1), 0);
    // For three frames the period is 4, so both give the same index. INT_MIN has no positive
    // counterpart in int, which makes it the input where a plain negation overflows.
    EXPECT_EQ(mirror(INT_MIN, 3), mirror(INT_MIN + 4, 3));
    // At the default 25 fps these durations are 1, 2, 3 and 10 frames, and the index is a third of
    // the count, rounded down.
    const std::pair<double, int> previews[] = {{0.04, 0}, {0.08, 0}, {0.12, 1}, {0.4, 3}};
    for (auto [duration, index] : previews) {
        VideoInfo v;
        v.duration = duration;
        EXPECT_EQ(preview_index(v), index) << duration;
    }
}

TEST(Frames, WindowMirrorsAtTheEnds) {
    VideoInfo v = probed("silent.mp4");
    std::vector<Array> first = read_frames(v, 0, 3);
    ASSERT_EQ(first.size(), 3u);
    std::vector<Array> window = frame_window(v, 0);
    ASSERT_EQ(window.size(), 5u);
    const int expected[] = {2, 1, 0, 1, 2};
    // 99.0 is the value _psnr gives for identical frames, so this asks for an exact match.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(_psnr(window[i], first[expected[i]]), 99.0) << i;

    VideoInfo two = trimmed(v, Trim{0.0, 0.08});
    ASSERT_EQ(two.frames(), 2);
    window = frame_window(two, 0);
    // With two frames the period is 2, so the indexes -2 to 2 fold to 0, 1, 0, 1, 0.
    const int expected_two[] = {0, 1, 0, 1, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(_psnr(window[i], first[expected_two[i]]), 99.0) << i;

    // A file shorter than it claims repeats the last frame that came; none at all is an error.
    VideoInfo cut = probed("cut.mp4");
    // The file delivers frames 0 to 124, and the window asks for 123, 124 and 125. The last does
    // not exist, so 124 fills its place.
    window = frame_window(cut, 124, 1);
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(_psnr(window[1], window[2]), 99.0);
    EXPECT_LT(_psnr(window[0], window[1]), 99.0);
    VideoInfo missing = v;
    missing.start = 100.0;
    missing.cut = true;
    try {
        frame_window(missing, 3);
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "no frame 3 in " + v.path);
    }
}

TEST(Frames, ThumbnailFitsAndNeverEnlarges) {
    test::TempDir dir;
    fs::path small = dir / "small.mp4";
    // Odd sizes need yuv444p, because 4:2:0 halves the chroma in both directions and libx264
    // refuses an odd width or height there.
    ASSERT_EQ(test::run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=100x50:d=0.4 -vf scale=101:51,setsar=1 "
                        "-c:v libx264 -preset ultrafast -pix_fmt yuv444p " + test::shell_quote(small.string())),
              0);
    struct Case {
        fs::path path;
        int edge, width, height;
    } cases[] = {{small, 500, 100, 50}, {fixture("sound.mp4"), 112, 112, 62}, {fixture("rot90.mp4"), 112, 62, 112}};
    for (const auto& c : cases) {
        auto thumb = thumbnail(c.path, c.edge);
        ASSERT_TRUE(thumb) << c.path;
        EXPECT_EQ(thumb->width(), c.width) << c.path;
        EXPECT_EQ(thumb->height(), c.height) << c.path;
        EXPECT_EQ(thumb->channels(), 3);
    }
    EXPECT_FALSE(thumbnail(fixture("text.mp4"), 100));
    EXPECT_FALSE(thumbnail(fixture("novideo.mp4"), 100));
}

TEST(Frames, ReadersRunAtOnce) {
    VideoInfo v = probed("silent.mp4");
    // Sized before any thread starts, so the vector never moves and each thread writes its own
    // element without a lock.
    std::vector<std::size_t> counts(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < counts.size(); ++i)
        threads.emplace_back([&, i] { counts[i] = read_frames(v, int(i) * 10, 5, Size{64, 36}).size(); });
    for (auto& t : threads) t.join();
    for (std::size_t c : counts) EXPECT_EQ(c, 5u);
}

}  // namespace
}  // namespace brisora::video_io
