// video_io frames out: encoder arguments and choice, the frame writer and its watchdog, the sound mux, names.
#include "video/video_io.h"

// standard library
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// system
#include <signal.h>

// third-party
#include <gtest/gtest.h>

// ours
#include "platform/child_process.h"
#include "support/test_util.h"

namespace brisora::video_io {
namespace {

namespace fs = std::filesystem;

// Checks the encoding half of video_io: which encoder is picked, how frames reach it directly or
// through a queue, and how sound is joined to the finished video. Most tests put a shell script in
// FFmpeg's place; it records its arguments and then runs the real program, fails, or hangs, as the
// test demands. The chosen encoder, its time limits and the FFmpeg path are shared by the process,
// so a Fresh object declared first resets them around a test. Afterwards the tests look at the
// recorded calls, the captured log, the output file and any threads or children left over.
fs::path fixture(const std::string& name) { return test::build_dir() / "test_fixtures" / "video" / name; }

VideoInfo probed(const fs::path& path) {
    auto info = probe(path);
    if (!info) throw std::runtime_error("cannot probe " + path.string());
    return *info;
}

/// A stand-in FFmpeg in `dir`: records each call's arguments (one per line, then "--") in
/// dir/calls, maps the card's encoder to libx264, then runs `tail` (by default the real FFmpeg).
fs::path stand_in(const test::TempDir& dir, const std::string& tail = "exec /usr/bin/ffmpeg \"$@\"") {
    fs::path script = dir / "ffmpeg";
    // The arguments are rewritten in place: the loop list is fixed when the loop starts, each
    // round shifts one argument off the front and appends its replacement at the back.
    // -hw_encoding appends nothing and sets skip, which drops its value in the next round. A call
    // with -encoders is answered by the script itself and never reaches the tail.
    test::write_file(script, "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir / "calls").string() + "'; done\n"
                             "echo -- >> '" + (dir / "calls").string() + "'\n"
                             "for a in \"$@\"; do [ \"$a\" = -encoders ] && {\n"
                             "  echo ' V....D libx264              libx264 H.264'\n"
                             "  echo ' V..... h264_mf              H.264 via MediaFoundation'; exit 0; }; done\n"
                             "skip=0\n"
                             "for a in \"$@\"; do shift\n"
                             "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
                             "  case \"$a\" in h264_mf) set -- \"$@\" libx264;; -hw_encoding) skip=1;;\n"
                             "    100) set -- \"$@\" high;; nv12) set -- \"$@\" yuv420p;; *) set -- \"$@\" \"$a\";; esac\n"
                             "done\n" + tail + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

/// The recorded calls of a stand-in, each as its argument list.
std::vector<std::vector<std::string>> calls(const test::TempDir& dir) {
    // Starts with one open list. Each "--" opens the next, so one empty list is left over at the
    // end and is popped. Without a calls file the result is empty.
    std::vector<std::vector<std::string>> all(1);
    std::ifstream in(dir / "calls");
    for (std::string line; std::getline(in, line);) {
        if (line == "--") all.emplace_back();
        else all.back().push_back(line);
    }
    all.pop_back();
    return all;
}

// Looks for the arguments side by side and in order, so a flag counts only with its own value
// right behind it.
bool has_run(const std::vector<std::string>& args, const std::vector<std::string>& run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

std::string ffprobe(const fs::path& file, const std::string& entries, const std::string& streams = "v:0") {
    std::string out;
    // nw=1 drops the section wrappers and leaves plain key=value lines. A file without a matching
    // stream gives an empty string.
    test::run("ffprobe -v error -select_streams " + streams + " -show_entries " + entries +
                  " -of default=nw=1 " + test::shell_quote(file.string()),
              &out);
    return out;
}

bool watchdog_alive() {
    // The kernel ends the name in comm with a newline, so the comparison must include it.
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (test::read_file(task.path() / "comm") == "video-enc-wdog\n") return true;
    return false;
}

struct Fresh {
    Fresh() { _reset_encoder_choice(); }
    ~Fresh() {
        set_ffmpeg({});
        _set_encoder_limits(0, 0);
        _reset_encoder_choice();
    }
};

TEST(Encoder, ArgumentsBitratesAndPsnr) {
    EXPECT_EQ(_encoder_args("libx264", 12'429'158),
              (std::vector<std::string>{"-c:v", "libx264", "-profile", "high", "-coder", "cabac", "-b:v", "12429158",
                                        "-pix_fmt", "yuv420p"}));
    // The arguments for h264_mf hold the tokens that stand_in later rewrites: 100, nv12 and the
    // -hw_encoding pair. A change here needs the same change in that script.
    EXPECT_EQ(_encoder_args("h264_mf", 2'000'000),
              (std::vector<std::string>{"-c:v", "h264_mf", "-hw_encoding", "1", "-profile:v", "100", "-b:v",
                                        "2000000", "-pix_fmt", "nv12"}));
    struct Rate {
        int w, h;
        double fps;
        long long bits;
    } rates[] = {{1920, 1080, 29.97, 12'429'158}, {1920, 1080, 30, 12'441'600}, {3840, 2160, 60, 80'000'000},
                 {640, 480, 25, 2'000'000},       {3840, 2160, 30, 49'766'400}, {320, 240, 24, 2'000'000}};
    // The rate is a fifth of a bit per pixel, held within 2 and 80 million: 1920 * 1080 * 29.97 *
    // 0.2 = 12429158.4 loses its fraction, 3840x2160 at 60 would be 99532800 and is capped,
    // 640x480 at 25 would be 1536000 and is raised.
    for (const auto& r : rates) EXPECT_EQ(target_bitrate(r.w, r.h, r.fps), r.bits) << r.w << "x" << r.h;

    auto frames = _probe_frames();
    ASSERT_EQ(frames.size(), 24u);
    EXPECT_EQ(frames[0].width(), 320);
    EXPECT_EQ(frames[0].height(), 240);
    EXPECT_EQ(_psnr(frames[3], _probe_frames()[3]), 99.0) << "seeded";
    EXPECT_LT(_psnr(frames[0], frames[1]), 40.0) << "the ramps move";
    // The copy keeps frames[0] untouched, as it is the reference for the comparison below.
    Array off = frames[0].clone();
    // With every value off by 1 the mean squared error is 1, which makes the PSNR 20 * log10(255)
    // = 48.13 dB.
    for (std::size_t i = 0; i < off.value_count(); ++i) off.bytes()[i] = std::uint8_t(off.bytes()[i] ^ 1);
    // XOR 1 moves every value by exactly 1.
    EXPECT_NEAR(_psnr(frames[0], off), 48.13, 0.005);
}

TEST(Encoder, SoftwareChoiceListsOnce) {
    Fresh fresh;
    const long before = child::started_count();
    EXPECT_EQ(pick_encoder(false), "libx264");
    EXPECT_EQ(pick_encoder(true), "libx264") << "Debian's FFmpeg lists no h264_mf";
    // Two picks cost one child process: the listing is kept after its first use.
    EXPECT_EQ(child::started_count(), before + 1);
}

TEST(Encoder, CardEncoderIsTestedOnceForConcurrentCallers) {
    Fresh fresh;
    test::TempDir dir;
    set_ffmpeg(stand_in(dir));
    // TMPDIR points into the test's own directory while the encoder is tested, so the loop at the
    // end can see whether a probe file was left there. The old value is put back, or the variable
    // removed if it was unset.
    const char* old_tmp = std::getenv("TMPDIR");
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    std::string answers[2];
    // Both threads ask before any choice exists. One has to wait for the other's answer, otherwise
    // the counts below would come to 2.
    std::thread a([&] { answers[0] = pick_encoder(true); });
    std::thread b([&] { answers[1] = pick_encoder(true); });
    a.join();
    b.join();
    EXPECT_EQ(answers[0], "h264_mf");
    EXPECT_EQ(answers[1], "h264_mf");
    int listings = 0, tests = 0;
    for (const auto& c : calls(dir)) {
        listings += has_run(c, {"-encoders"});
        tests += has_run(c, {"-c:v", "h264_mf"});
    }
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(tests, 1);
    // A mark set at run time overrides the stored choice, so an encoder that passed its test can
    // still be given up later.
    mark_broken("h264_mf");
    EXPECT_EQ(pick_encoder(true), "libx264");
    if (old_tmp) ::setenv("TMPDIR", old_tmp, 1);
    else ::unsetenv("TMPDIR");
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("brisora_probe_"), std::string::npos) << e.path();
}

TEST(Encoder, FailedTestEncodeKeepsTheSoftwareEncoder) {
    Fresh fresh;
    test::TempDir dir;
    // By the time the tail runs, the script has already turned h264_mf into libx264, so this
    // pattern catches the test encode. The listing was answered earlier and still succeeds.
    set_ffmpeg(stand_in(dir, "case \"$*\" in *libx264*) exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\""));
    testing::internal::CaptureStderr();
    EXPECT_EQ(pick_encoder(true), "libx264");
    EXPECT_EQ(pick_encoder(true), "libx264");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("encoder h264_mf: test encode failed"), std::string::npos) << log;
    EXPECT_NE(log.find("encoder h264_mf: not usable"), std::string::npos) << log;
    EXPECT_EQ(calls(dir).size(), 2u) << "one listing and one test, never retried";
}

TEST(Writer, OddFramesBecomeEvenBt709Tv) {
    test::TempDir dir;
    fs::path out = dir / "out.mp4";
    // The odd size goes in as it is. yuv420p stores one chroma sample for two pixels each way, so
    // the output is padded or scaled up to 642x362.
    FrameWriter writer(out, 641, 361, "25", 25.0, "libx264");
    auto frames = _probe_frames(641, 361, 50);
    for (const auto& f : frames) writer.write(f);
    EXPECT_TRUE(writer.close());
    EXPECT_FALSE(writer.close(true)) << "a second close only returns false";
    const std::string facts = ffprobe(out, "stream=codec_name,profile,width,height,pix_fmt,color_range,color_space,"
                                           "color_transfer,color_primaries,nb_frames");
    EXPECT_EQ(facts,
              "codec_name=h264\nprofile=High\nwidth=642\nheight=362\npix_fmt=yuv420p\ncolor_range=tv\n"
              "color_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\nnb_frames=50\n");
    EXPECT_FALSE(watchdog_alive());
}

TEST(Writer, StalledEncoderIsKilledOnce) {
    Fresh fresh;
    test::TempDir dir;
    // Its own child holds the pipe too: the kill alone would leave the write blocked.
    set_ffmpeg(stand_in(dir, "sleep 1000 & echo $! > '" + (dir / "grandchild").string() + "'\nexec sleep 1000"));
    // The 2 is the number of seconds a frame may take; the same figure appears in the log line
    // checked below.
    _set_encoder_limits(2, 0);
    testing::internal::CaptureStderr();
    {
        FrameWriter writer(dir / "out.mp4", 640, 360, "25", 25, "libx264");
        // One frame is 640 * 360 * 3 = 691200 bytes, far more than the 64 KiB a Linux pipe holds
        // by default, so a write blocks as soon as nobody reads.
        Array frame = Array::zeros(360, 640, 3, DType::U8);
        std::string what;
        try {
            for (int i = 0; i < 100; ++i) writer.write(frame);
        } catch (const EncodeFailed& e) {
            what = e.what();
        }
        EXPECT_EQ(what, "the video encoder stopped (libx264)");
        EXPECT_TRUE(writer.stalled());
        // Once stalled, the writer stays failed: later writes throw at once and both kinds of
        // close return false.
        EXPECT_THROW(writer.write(frame), EncodeFailed);
        EXPECT_FALSE(writer.close());
        EXPECT_FALSE(writer.close(true));
        EXPECT_FALSE(watchdog_alive());
    }
    ::kill(std::stoi(test::read_file(dir / "grandchild")), SIGKILL);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "video encoder took no frame for 2 s - killing it";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // Searches again from one character past the first hit, so a second copy of the message would
    // be found.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once";
}

TEST(Writer, FailingEncoderLogsItsErrorTail) {
    Fresh fresh;
    test::TempDir dir;
    // cat takes everything first, so the writes succeed and the failure shows only in the exit
    // status. That makes close the place where it is reported, with the status and the end of
    // stderr.
    set_ffmpeg(stand_in(dir, "cat >/dev/null; echo 'x264 [error]: bad option' >&2; exit 1"));
    testing::internal::CaptureStderr();
    {
        FrameWriter writer(dir / "out.mp4", 64, 36, "25", 25, "libx264");
        writer.write(Array::zeros(36, 64, 3, DType::U8));
        EXPECT_FALSE(writer.close());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("video encode failed (libx264, rc=1): x264 [error]: bad option"), std::string::npos) << log;

    // Aborted and destroyed without a close: nothing is logged, the child is gone.
    testing::internal::CaptureStderr();
    {
        FrameWriter writer(dir / "out2.mp4", 64, 36, "25", 25, "libx264");
        EXPECT_FALSE(writer.close(true));
    }
    { FrameWriter writer(dir / "out3.mp4", 64, 36, "25", 25, "libx264"); }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(watchdog_alive());

    set_ffmpeg(dir / "missing");
    // The child is started in the constructor, so a missing program is an IoError there and no
    // EncodeFailed from a later write.
    EXPECT_THROW(FrameWriter(dir / "out4.mp4", 64, 36, "25", 25, "libx264"), IoError);
}

// ---- encoding behind the loop ----------------------------------------------------------------

bool thread_alive(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (test::read_file(task.path() / "comm") == name + "\n") return true;
    return false;
}

std::size_t child_count() {
    std::size_t n = 0;
    // Children are listed per thread, and the encoder may have been started from any of them.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) ++n;
    }
    return n;
}

TEST(WriteBehind, EveryFrameWrittenInOrder) {
    test::TempDir dir;
    fs::path out = dir / "out.mp4";
    const auto frames = _probe_frames(320, 240, 40);
    // The writer is declared before the WriteBehind that uses it, so it is destroyed after it.
    FrameWriter writer(out, 320, 240, "25", 25.0, "libx264");
    WriteBehind behind(writer, 320, 240);
    for (const auto& f : frames) behind.write(f);
    EXPECT_TRUE(behind.close());
    EXPECT_FALSE(behind.close(true)) << "a second close only returns false";
    EXPECT_THROW(behind.write(frames[0]), EncodeFailed);
    EXPECT_FALSE(thread_alive("video-writebhd"));
    const std::vector<Array> back = read_frames(probed(out));
    // Must stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(back.size(), frames.size());
    // H.264 is lossy, so the frames are compared by PSNR and not byte for byte. The moving ramps
    // make neighbours differ, so frames in the wrong order would score low.
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_GT(_psnr(frames[i], back[i]), _PROBE_MIN_PSNR) << i;
}

TEST(WriteBehind, AnEncoderThatDiesFailsTheNextWriteOrTheClose) {
    Fresh fresh;
    test::TempDir dir;
    // Takes three frames, then dies; and one that takes all but exits with an error.
    const std::size_t frame = 64 * 36 * 3;
    struct Case {
        std::string tail;
        bool dies_early;
    } cases[] = {{"head -c " + std::to_string(3 * frame) + " >/dev/null; exit 1", true},
                 {"cat >/dev/null; exit 1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        set_ffmpeg(stand_in(dir, c.tail));
        testing::internal::CaptureStderr();
        {
            FrameWriter writer(dir / "out.mp4", 64, 36, "25", 25, "libx264");
            WriteBehind behind(writer, 64, 36);
            std::string what;
            try {
                // Far more than the queue and the pipe hold: a dead encoder must surface here.
                for (int i = 0; i < 20000; ++i) behind.write(Array::zeros(36, 64, 3, DType::U8));
                EXPECT_FALSE(behind.close());
            } catch (const EncodeFailed& e) {
                what = e.what();
            }
            if (c.dies_early) EXPECT_EQ(what, "the video encoder stopped (libx264)");
            else EXPECT_EQ(what, "");
            EXPECT_FALSE(behind.close(true));
        }
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(thread_alive("video-writebhd"));
        EXPECT_FALSE(watchdog_alive());
        // Counts the children of the whole process, so this also relies on earlier tests leaving
        // none behind.
        EXPECT_EQ(child_count(), 0u);
    }
}

TEST(WriteBehind, AbortEndsAWriteWaitingOnAStuckEncoder) {
    Fresh fresh;
    test::TempDir dir;
    // Its own child holds the pipe too: killing the encoder alone would leave the write blocked.
    set_ffmpeg(stand_in(dir, "sleep 1000 & echo $! > '" + (dir / "grandchild").string() + "'\nexec sleep 1000"));
    {
        FrameWriter writer(dir / "out.mp4", 640, 360, "25", 25, "libx264");
        WriteBehind behind(writer, 640, 360);
        // The pipe takes a frame or so and the thread waits on it with the next; the rest wait
        // in the queue (six frames of this size).
        for (int i = 0; i < 5; ++i) behind.write(Array::zeros(360, 640, 3, DType::U8));
        // Time for the queue's thread to get stuck in its write, which is the state the abort has
        // to break.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(behind.close(true));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        // The watchdog's verdict must stay clear of an abort, because stalled tells a caller that
        // the encoder itself hung.
        EXPECT_FALSE(writer.stalled()) << "an abort is no stall";
    }
    ::kill(std::stoi(test::read_file(dir / "grandchild")), SIGKILL);
    EXPECT_FALSE(thread_alive("video-writebhd"));
    EXPECT_FALSE(watchdog_alive());
}

TEST(Writer, AFullDiskIsToldApartFromAnEncoderFault) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Fresh fresh;
    testing::internal::CaptureStderr();
    // /dev/full refuses every write with ENOSPC, as a full disk does; FFmpeg says so and ends.
    {
        FrameWriter writer("/dev/full", 64, 36, "25", 25, "libx264");
        bool stopped = false;
        try {
            // FFmpeg may give up during the loop or only after its input ends, depending on when
            // it first writes out. Both ways are accepted, and the disk error must be known after
            // either.
            for (int i = 0; i < 500; ++i) writer.write(Array::zeros(36, 64, 3, DType::U8));
        } catch (const EncodeFailed&) {
            stopped = true;
        }
        if (!stopped) {
            EXPECT_FALSE(writer.close());
        }
        EXPECT_EQ(writer.disk_error(), ENOSPC);
    }
    // An encoder that fails for its own reasons is no full disk.
    test::TempDir dir;
    set_ffmpeg(stand_in(dir, "cat >/dev/null; echo 'x264 [error]: bad option' >&2; exit 1"));
    {
        FrameWriter writer(dir / "out.mp4", 64, 36, "25", 25, "libx264");
        writer.write(Array::zeros(36, 64, 3, DType::U8));
        EXPECT_FALSE(writer.close());
        // Zero means that no disk error was seen, so a caller can tell the two failures apart by
        // this value alone.
        EXPECT_EQ(writer.disk_error(), 0);
    }
    // One capture spans both writers. GoogleTest allows a single stderr capture at a time, so it
    // has to be ended before another test begins one.
    testing::internal::GetCapturedStderr();
}

// ---- the sound mux -----------------------------------------------------------------------

/// The video stream alone of a fixture, as a frame writer would leave it.
fs::path video_only(const test::TempDir& dir, const std::string& name) {
    fs::path out = dir / (name + ".video.mp4");
    // This runs the ffmpeg found by the shell, not the path given to set_ffmpeg, so it adds
    // nothing to the recorded calls. -c copy keeps the packets as they are.
    test::run("ffmpeg -nostdin -v error -y -i " + test::shell_quote(fixture(name).string()) + " -map 0:v:0 -c copy " +
              test::shell_quote(out.string()));
    return out;
}

TEST(Mux, SoundCopiedReencodedOrLeftOut) {
    Fresh fresh;
    test::TempDir dir;
    set_ffmpeg(stand_in(dir));
    struct Case {
        const char* name;
        const char* label;
        std::vector<std::string> sound_args;
        const char* channels;
    } cases[] = {
        {"sound.mp4", "copied", {"-c:a", "copy"}, "channels=1\n"},
        {"pcm.mov", "re-encoded", {"-c:a", "aac", "-b:a", "192k"}, "channels=1\n"},
        {"s71.mp4", "re-encoded", {"-c:a", "aac", "-b:a", "384k", "-ac", "6"}, "channels=6\n"},
        {"silent.mp4", "", {}, ""},
    };
    for (const auto& c : cases) {
        const VideoInfo info = probed(fixture(c.name));
        const fs::path video = video_only(dir, c.name);
        // Clears earlier records so that runs holds the calls of this mux alone. Removing a file
        // that is not there is no error.
        fs::remove(dir / "calls");
        fs::path out = dir / (std::string(c.name) + ".out.mp4");
        testing::internal::CaptureStderr();
        // The returned word tells what became of the sound; an empty one means the output is
        // silent.
        EXPECT_EQ(mux_audio(video, info, out), c.label) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        auto runs = calls(dir);
        ASSERT_FALSE(runs.empty());
        if (!c.sound_args.empty()) {
            // The last call is the one whose result was kept, as a failed attempt would be
            // followed by another.
            EXPECT_TRUE(has_run(runs.back(), c.sound_args)) << c.name;
        } else {
            EXPECT_EQ(runs.size(), 1u) << "only the silent finish";
        }
        // -ac appears only where channels have to be reduced. Mono sound is re-encoded without it
        // and stays mono.
        EXPECT_EQ(has_run(runs.back(), {"-ac"}), std::string(c.channels) == "channels=6\n") << c.name;
        EXPECT_EQ(ffprobe(out, "stream=channels", "a"), c.channels) << c.name;
    }
    // The copied sound lasts as long as the picture.
    fs::path out = dir / "sound.mp4.out.mp4";
    // substr(9) cuts off "duration=", which is nine characters, and stod stops at the newline. The
    // tolerance of 0.05 s is a little over one frame at 25 fps.
    auto v = ffprobe(out, "stream=duration", "v:0"), a = ffprobe(out, "stream=duration", "a:0");
    EXPECT_NEAR(std::stod(v.substr(9)), std::stod(a.substr(9)), 0.05) << v << a;
}

TEST(Mux, TrimAndFailures) {
    Fresh fresh;
    test::TempDir dir;
    fs::path video = video_only(dir, "sound.mp4");
    VideoInfo part = probed(fixture("sound.mp4"));
    set_ffmpeg(stand_in(dir));
    part.start = 2.5;
    part.duration = 10.0;
    part.cut = true;
    EXPECT_EQ(mux_audio(video, part, dir / "trim.mp4"), "copied");
    auto runs = calls(dir);
    ASSERT_EQ(runs.size(), 1u);
    // FFmpeg applies options to the input that follows them. Standing between the two -i, the seek
    // and length cut the sound source and leave the video, which is already trimmed, alone.
    EXPECT_TRUE(has_run(runs[0], {"-i", video.string(), "-ss", "2.500000", "-t", "10.000000", "-i", part.path}));
    // A second -t after the inputs limits the output, so sound cannot run on past the picture.
    EXPECT_TRUE(has_run(runs[0], {"-t", "10.000", "-movflags", "+faststart"}));

    // Sound that cannot be read: both attempts fail, the video is finished silent with a warning.
    VideoInfo gone = part;
    // The video itself is still good, so the loss of the sound costs a warning and an empty label,
    // not the file.
    gone.path = (dir / "no-such-source.mp4").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(mux_audio(video, gone, dir / "silent.mp4"), "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sound could not be carried into silent.mp4; the video stays silent"), std::string::npos) << log;
    EXPECT_EQ(ffprobe(dir / "silent.mp4", "stream=codec_name", "v:0"), "codec_name=h264\n");

    testing::internal::CaptureStderr();
    try {
        // Now the video is missing as well, so even the silent finish fails and nothing is left to
        // fall back on. That is the case that throws.
        mux_audio(dir / "no-video.mp4", gone, dir / "never.mp4");
        FAIL();
    } catch (const EncodeFailed& e) {
        EXPECT_STREQ(e.what(), "the video could not be finished");
    }
    testing::internal::GetCapturedStderr();

    // A full disk ends the mux at once with the system's words and errno.
    if (fs::exists("/dev/full")) {
        // The real FFmpeg is needed here, because the error has to come from an actual write to
        // the device.
        set_ffmpeg({});
        try {
            mux_audio(video, part, "/dev/full");
            FAIL();
        } catch (const IoError& e) {
            EXPECT_EQ(e.errno_value, ENOSPC);
            EXPECT_EQ(std::string(e.what()), "cannot write '/dev/full': " + std::string(std::strerror(ENOSPC)));
        }
        set_ffmpeg(stand_in(dir));
    }

    // A run past its time limit is killed and counts as failed.
    set_ffmpeg(stand_in(dir, "exec sleep 30"));
    testing::internal::CaptureStderr();
    // The limit counts for each run, and the silent finish hangs in the same way, so the mux ends
    // in an exception and not in a silent file.
    EXPECT_THROW(mux_audio(video, part, dir / "slow.mp4", 0.3), EncodeFailed);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("mux did not run"), std::string::npos) << log;
}

TEST(Names, OutputPathIsFree) {
    test::TempDir dir;
    // Only the last extension is dropped, so "clip.final.mov" keeps its inner dot.
    EXPECT_EQ(output_path("/src/clip.final.mov", dir.path()), dir / "clip.final_brisora.mp4");
    test::write_file(dir / "clip.final_brisora.mp4", "x");
    EXPECT_EQ(output_path("/src/clip.final.mov", dir.path()), dir / "clip.final_brisora (2).mp4");
    // A directory of that name blocks it just like a file, so the check is for existence of any
    // kind and the number moves on to 3.
    fs::create_directory(dir / "clip.final_brisora (2).mp4");
    EXPECT_EQ(output_path("/src/clip.final.mov", dir.path()), dir / "clip.final_brisora (3).mp4");
    // A leading dot starts a name and not an extension, so ".hidden" stays whole and gets the
    // suffix at its end.
    EXPECT_EQ(output_path("/src/.hidden", dir.path()), dir / ".hidden_brisora.mp4");
    EXPECT_EQ(output_path("/src/noext", dir.path(), "_x"), dir / "noext_x.mp4");
}

}  // namespace
}  // namespace brisora::video_io
