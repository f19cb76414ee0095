// video_io: file types, the listing parse, the probe and its cache, trims.
#include "video/video_io.h"

// standard library
#include <clocale>
#include <filesystem>
#include <string>

// system
#include <locale.h>
#include <fcntl.h>
#include <sys/stat.h>

// third-party
#include <gtest/gtest.h>

// ours
#include "platform/child_process.h"
#include "support/test_util.h"

namespace brisora::video_io {
namespace {

namespace fs = std::filesystem;

// Nothing here checks that the file exists; a wrong name simply gives a path with no file behind
// it, and the probe tests use that for one of their none cases.
fs::path fixture(const std::string& name) { return test::build_dir() / "test_fixtures" / "video" / name; }

// None of these names needs a file on disk. Letter case is ignored and only the last extension
// counts, so "clip.mp4.part" fails. Leading dots do not start an extension: std::filesystem would
// give "..mp4" the extension ".mp4", yet the answer expected here is false.
TEST(VideoFiles, IsVideoLooksAtTheExtensionOnly) {
    struct Case {
        const char* name;
        bool video;
    } cases[] = {
        {"CLIP.MOV", true}, {"a.m2ts", true}, {"/x/y/holiday.Mp4", true}, {"a.b.webm", true},
        {"clip.mp4.part", false}, {".mp4", false}, {"..mp4", false}, {"clip", false},
        {"photo.jpg", false}, {"dir.mp4/photo", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_video(c.name), c.video) << c.name;
    // The count and both ends are pinned, so adding, removing or reordering extensions at either
    // end has to be matched here.
    EXPECT_EQ(EXTENSIONS.size(), 14u);
    EXPECT_EQ(EXTENSIONS.front(), ".mp4");
    EXPECT_EQ(EXTENSIONS.back(), ".dv");
}

// An fps close to an NTSC rate becomes the exact fraction: 23.98 is about 0.004 from 24000/1001
// and snaps to it, while 29.976 is about 0.006 from 30000/1001 and stays a decimal. Whole rates
// print without a decimal point.
TEST(VideoInfoValues, RateAndFrames) {
    struct Case {
        double fps;
        const char* rate;
    } rates[] = {{23.98, "24000/1001"}, {29.976, "29.976"}, {29.97, "30000/1001"}, {25.0, "25"},
                 {30.0, "30"},          {12.5, "12.5"},     {119.88, "120000/1001"}, {59.94, "60000/1001"}};
    for (const auto& c : rates) {
        VideoInfo v;
        v.fps = c.fps;
        EXPECT_EQ(v.rate(), c.rate) << c.fps;
    }
    // Frames are duration times fps, with halves going to the even number: 0.5 s at 5 fps is 2.5
    // and gives 2, 0.7 s at 5 fps is 3.5 and gives 4. The result is at least 1 (0.01 s at 25 fps
    // is 0.25) and is capped at INT_MAX, because converting a larger double to int is undefined.
    struct Frames {
        double duration, fps;
        int frames;
    } frames[] = {{0.5, 5, 2}, {0.01, 25, 1}, {10, 25, 250}, {0.7, 5, 4}, {1e300, 25, INT_MAX}};
    for (const auto& c : frames) {
        VideoInfo v;
        v.duration = c.duration;
        v.fps = c.fps;
        EXPECT_EQ(v.frames(), c.frames) << c.duration << " s at " << c.fps;
    }
}

TEST(VideoInfoValues, Trimmed) {
    VideoInfo v;
    v.duration = 60;
    v.fps = 25;
    // With 60 s at 25 fps, an open end runs to the end of the clip, 60 - 5 = 55. A start past the
    // end is pulled back to leave one frame: 60 - 1/25 = 59.96, lasting 0.04. A negative start
    // becomes 0.
    struct Case {
        std::optional<Trim> trim;
        double start, duration;
    } cases[] = {{Trim{5, std::nullopt}, 5, 55}, {Trim{70, 80}, 59.96, 0.04}, {Trim{-3, 10}, 0, 10}};
    for (const auto& c : cases) {
        VideoInfo t = trimmed(v, c.trim);
        EXPECT_NEAR(t.start, c.start, 1e-9);
        EXPECT_NEAR(t.duration, c.duration, 1e-9);
        EXPECT_TRUE(t.cut);
        EXPECT_EQ(t.width, v.width);
    }
    // Without a trim the record comes back equal in full, so cut is not set either.
    EXPECT_EQ(trimmed(v, std::nullopt), v);
}

// ---- the parse on canned listings ----------------------------------------------------

const char* DURATION = "  Duration: 00:00:10.00, start: 0.000000, bitrate: 1500 kb/s";
// The codec tag 0x31637661 stands before 1920x1080 and has the same digits-x-digits shape, so the
// size search must not stop at it. The "one-digit size" row below pins the matching rule: 8x8 is
// refused.
const char* VIDEO_1080 =
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1920x1080 "
    "[SAR 1:1 DAR 16:9], 5000 kb/s, 25 fps, 25 tbr, 12800 tbn (default)";
const char* AUDIO = "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, 128 kb/s";

// after_video lands directly below the video stream and above the audio stream, which is where
// FFmpeg prints a stream's tags and side data. It gets no newline added, so callers must end it
// with one; the other parts get theirs here.
std::string listing(const std::string& duration, const std::string& video, const std::string& after_video = "",
                    const std::string& audio = AUDIO) {
    return "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/v/a.mp4':\n  Metadata:\n    major_brand     : isom\n" +
           duration + "\n" + video + "\n" + after_video + audio + "\nAt least one output file must be specified\n";
}

// The text carries no sample aspect ratio or frame rate of its own, so a row that leaves them out
// of middle tests the fallback.
std::string video_line(const std::string& middle) {
    return "  Stream #0:0(und): Video: h264 (High), " + middle + " (default)";
}

// Sizes are display sizes. SAR 32:27 on 720 gives 853.33, taken to the even width 854; 1081 with
// square pixels becomes 1080. The height is left alone. SAR 0:1 and 5:1 are ignored, so 720x480
// stays as coded.
TEST(Parse, TableOfListings) {
    struct Case {
        const char* what;
        std::string text;
        // True means the parse must give no record, and the expected values after it are then
        // unread. This is the answer when there is no usable duration, no size, or no video stream
        // other than an attached picture.
        bool none;
        // A quarter turn, -90 or 270, swaps the two sides, and 180 does not. The rotation counts
        // only as side data of the video stream itself: the same line under a later stream or
        // under Metadata leaves 1920x1080.
        int width = 0, height = 0;
        // Set when the display width differs from the coded one, whether through the aspect ratio
        // or through rounding to an even width.
        bool stretch = false;
        // 25 is also the parser's fallback, used when no rate is printed or the printed one is out
        // of range, as with 0.5 and 1000; 240 is still accepted. With no fps entry the tbr value
        // is taken instead.
        double fps = 25;
    } cases[] = {
        {"plain", listing(DURATION, VIDEO_1080), false, 1920, 1080},
        {"SAR 32:27 at 720", listing(DURATION, video_line("yuv420p, 720x480 [SAR 32:27 DAR 16:9], 29.97 fps")),
         false, 854, 480, true, 29.97},
        {"SAR 1:1 at 1081", listing(DURATION, video_line("yuv420p, 1081x608 [SAR 1:1 DAR 1081:608], 25 fps")),
         false, 1080, 608, true},
        {"SAR 0:1", listing(DURATION, video_line("yuv420p, 720x480 [SAR 0:1 DAR 0:1], 25 fps")), false, 720, 480},
        {"SAR 5:1", listing(DURATION, video_line("yuv420p, 720x480 [SAR 5:1 DAR 15:2], 25 fps")), false, 720, 480},
        {"rotation -90",
         listing(DURATION, VIDEO_1080, "    Side data:\n      displaymatrix: rotation of -90.00 degrees\n"), false,
         1080, 1920},
        {"rotation 270",
         listing(DURATION, VIDEO_1080, "    Side data:\n      displaymatrix: rotation of 270.00 degrees\n"), false,
         1080, 1920},
        {"rotation 180",
         listing(DURATION, VIDEO_1080, "    Side data:\n      displaymatrix: rotation of 180.00 degrees\n"), false,
         1920, 1080},
        {"rotation below the next stream",
         listing(DURATION, VIDEO_1080, std::string(AUDIO) + "\n    Side data:\n      displaymatrix: rotation of 90.00 degrees\n"),
         false, 1920, 1080},
        {"rotation as a tag",
         listing(DURATION, VIDEO_1080, "    Metadata:\n      displaymatrix: rotation of 90.00 degrees\n"), false,
         1920, 1080},
        {"attached pic only",
         listing(DURATION, "  Stream #0:1: Video: mjpeg, yuvj420p, 600x600, 90k tbn (attached pic)"), true},
        {"cover first", listing(DURATION, "  Stream #0:1: Video: png, rgb24, 600x600, 90k tbn (attached pic)\n" +
                                              std::string(VIDEO_1080)),
         false, 1920, 1080},
        {"duration N/A", listing("  Duration: N/A, start: 0.000000, bitrate: N/A", VIDEO_1080), true},
        {"duration 0", listing("  Duration: 00:00:00.00, start: 0.000000, bitrate: N/A", VIDEO_1080), true},
        {"no duration", listing("", VIDEO_1080), true},
        {"one-digit size", listing(DURATION, video_line("yuv420p, 8x8, 25 fps")), true},
        {"no video", listing(DURATION, "", ""), true},
        {"tbr only", listing(DURATION, video_line("yuv420p, 640x360, 30 tbr, 90k tbn")), false, 640, 360, false, 30},
        {"no rate", listing(DURATION, video_line("yuv420p, 640x360")), false, 640, 360},
        {"1000 fps", listing(DURATION, video_line("yuv420p, 640x360, 1000 fps")), false, 640, 360, false, 25},
        {"0.5 fps", listing(DURATION, video_line("yuv420p, 640x360, 0.5 fps")), false, 640, 360, false, 25},
        {"240 fps", listing(DURATION, video_line("yuv420p, 640x360, 240 fps")), false, 640, 360, false, 240},
        {"59.94 fps", listing(DURATION, video_line("yuv420p, 640x360, 59.94 fps")), false, 640, 360, false, 59.94},
    };
    for (const auto& c : cases) {
        auto info = _parse("/v/a.mp4", c.text);
        // ASSERT leaves the whole test at the first mismatch, so info is never read when a record
        // was expected but missing.
        ASSERT_EQ(!info, c.none) << c.what;
        if (!info) continue;
        EXPECT_EQ(info->size(), std::pair(c.width, c.height)) << c.what;
        EXPECT_EQ(info->stretch, c.stretch) << c.what;
        EXPECT_DOUBLE_EQ(info->fps, c.fps) << c.what;
        EXPECT_EQ(info->path, "/v/a.mp4");
        EXPECT_FALSE(info->cut);
    }
}

TEST(Parse, DurationBitRateSoundAndKinds) {
    auto long_one = _parse("/v/a.mp4", listing("  Duration: 01:02:03.50, start: 0.000000, bitrate: 1500 kb/s", VIDEO_1080));
    ASSERT_TRUE(long_one);
    // 1 h, 2 min and 3.5 s are 3600 + 120 + 3.5 = 3723.5 s. The bit rate is in bits per second
    // with a factor of 1000, not 1024.
    EXPECT_DOUBLE_EQ(long_one->duration, 3723.5);
    EXPECT_EQ(long_one->bitrate, 1'500'000);

    // A bit rate anywhere but on the duration line is not read.
    auto elsewhere = _parse("/v/a.mp4", listing("  Duration: 00:00:10.00, start: 0.000000, bitrate: N/A",
                                                VIDEO_1080, "    Metadata:\n      comment         : bitrate: 900 kb/s\n"));
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->bitrate);

    // The channel count comes from the layout name or from "N channels": 5.1 is 6 and 7.1 is 8,
    // with a suffix such as "(side)" ignored. An audio stream with an unknown or absent layout
    // counts as 2 channels. Only a listing without an audio stream gives an empty codec and 0.
    struct Sound {
        std::string line;
        const char* codec;
        int channels;
    } sounds[] = {
        {"  Stream #0:1: Audio: ac3, 48000 Hz, 5.1(side), fltp, 384 kb/s", "ac3", 6},
        {"  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp", "aac", 2},
        {"  Stream #0:1: Audio: mp3, 44100 Hz, mono, fltp", "mp3", 1},
        {"  Stream #0:1: Audio: pcm_s16le, 48000 Hz, 3 channels, s16", "pcm_s16le", 3},
        {"  Stream #0:1: Audio: aac, 48000 Hz, downmix, fltp", "aac", 2},
        {"  Stream #0:1: Audio: aac, 48000 Hz, 7.1, fltp", "aac", 8},
        {"  Stream #0:1: Audio: none", "none", 2},
        {"  Stream #0:1: Audio: (unknown)", "unknown", 2},
        {"", "", 0},
    };
    for (const auto& s : sounds) {
        auto info = _parse("/v/a.mp4", listing(DURATION, VIDEO_1080, "", s.line));
        ASSERT_TRUE(info) << s.line;
        EXPECT_EQ(info->audio_codec, s.codec) << s.line;
        EXPECT_EQ(info->audio_channels, s.channels) << s.line;
    }

    // The transfer name decides hdr: smpte2084 is "pq" and arib-std-b67 is "hlg", with pq winning
    // if both appear. The field order must be found even with nested brackets, as in "top coded
    // first (swapped)", and progressive gives no value.
    struct Kind {
        const char* middle;
        std::optional<std::string> hdr, field_order;
    } kinds[] = {
        {"yuv420p10le(tv, bt2020nc/bt2020/smpte2084), 1280x720, 24 fps", "pq", std::nullopt},
        {"yuv420p10le(tv, bt2020nc/bt2020/arib-std-b67), 1280x720, 24 fps", "hlg", std::nullopt},
        {"yuv420p10le(smpte2084 arib-std-b67), 1280x720, 24 fps", "pq", std::nullopt},
        {"yuv420p(top coded first (swapped)), 720x576, 25 fps", std::nullopt, "tff"},
        {"yuv420p(tv, bottom first), 720x576, 25 fps", std::nullopt, "bff"},
        {"yuv420p(progressive), 720x576, 25 fps", std::nullopt, std::nullopt},
    };
    for (const auto& k : kinds) {
        auto info = _parse("/v/a.mp4", listing(DURATION, video_line(k.middle)));
        ASSERT_TRUE(info) << k.middle;
        EXPECT_EQ(info->hdr, k.hdr) << k.middle;
        EXPECT_EQ(info->field_order, k.field_order) << k.middle;
    }
}

TEST(Parse, NamesAndTagsCannotPoseAsStreams) {
    // The input's name and every tag are printed in the listing too.
    std::string named = "Input #0, mov,mp4, from '/v/My Video: h264, 320x240.mp4':\n" + std::string(DURATION) +
                        "\n" + VIDEO_1080 + "\n";
    auto a = _parse("/v/My Video: h264, 320x240.mp4", named);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), std::pair(1920, 1080));

    std::string tagged = listing(DURATION, VIDEO_1080, "", AUDIO);
    // The tags go in above the real duration and stream lines, so a search that took the first
    // match anywhere in the text would read 320x240, nine hours and mp3.
    tagged.insert(tagged.find("  Duration"), "    title           : Video: h264, 320x240\n"
                                             "    comment         : Duration: 09:00:00.00, bitrate: 1 kb/s\n"
                                             "    genre           : Audio: mp3, 8000 Hz, mono\n");
    auto b = _parse("/v/a.mp4", tagged);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), std::pair(1920, 1080));
    EXPECT_DOUBLE_EQ(b->duration, 10.0);
    EXPECT_EQ(b->audio_codec, "aac");

    // A line break in a name cannot start a stream line of its own.
    std::string path = "/v/x\n  Stream #0:0: Video: h264, 320x240, 25 fps\n.mp4";
    // The same path is printed in the listing and passed to the parse. The fake line inside it
    // comes before the real stream and looks just like one.
    std::string broken = "Input #0, mov, from '" + path + "':\n" + std::string(DURATION) + "\n" + VIDEO_1080 + "\n";
    auto c = _parse(path, broken);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), std::pair(1920, 1080));
}

TEST(Parse, LongTagsDoNotOverflow) {
    std::string text = listing(DURATION, VIDEO_1080);
    // 4 << 20 is 4,194,304 characters on a single line. A matcher that recurses per character, as
    // std::regex can, would exhaust the stack here, so the test passes by returning at all.
    text.insert(text.find("  Duration"), "    comment         : " + std::string(4 << 20, 'a') + "\n");
    EXPECT_TRUE(_parse("/v/a.mp4", text));
}

// ---- the probe on real files ----------------------------------------------------------------

TEST(Probe, Fixtures) {
    // Here the expected values run through the whole path, from starting FFmpeg to parsing what it
    // prints, so they also depend on FFmpeg's real output format.
    struct Case {
        const char* name;
        int width, height;
        double fps, duration;
        const char* codec;
        int channels;
        std::optional<std::string> hdr, field_order;
        bool stretch;
    } cases[] = {
        {"sound.mp4", 640, 360, 25, 10.0, "aac", 1, std::nullopt, std::nullopt, false},
        {"silent.mp4", 640, 360, 25, 10.0, "", 0, std::nullopt, std::nullopt, false},
        {"rot90.mp4", 360, 640, 25, 10.0, "aac", 1, std::nullopt, std::nullopt, false},
        {"interlaced.mkv", 1024, 576, 25, 2.0, "", 0, std::nullopt, "tff", true},
        {"pq.mp4", 1280, 720, 24, 2.0, "", 0, "pq", std::nullopt, false},
        {"hlg.mp4", 1280, 720, 24, 2.0, "", 0, "hlg", std::nullopt, false},
        // Square pixels at an odd width are shown at the even width next to it.
        {"odd.mp4", 640, 361, 25, 1.0, "", 0, std::nullopt, std::nullopt, true},
        {"s71.mp4", 320, 240, 25, 2.0, "aac", 8, std::nullopt, std::nullopt, false},
        {"pcm.mov", 320, 240, 25, 2.0, "pcm_s16le", 1, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto info = probe(fixture(c.name));
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->size(), std::pair(c.width, c.height)) << c.name;
        EXPECT_DOUBLE_EQ(info->fps, c.fps) << c.name;
        // The duration in the file may differ slightly from the nominal length, and the listing
        // prints it only to hundredths, hence the tolerance.
        EXPECT_NEAR(info->duration, c.duration, 0.05) << c.name;
        EXPECT_EQ(info->audio_codec, c.codec) << c.name;
        EXPECT_EQ(info->audio_channels, c.channels) << c.name;
        EXPECT_EQ(info->hdr, c.hdr) << c.name;
        EXPECT_EQ(info->field_order, c.field_order) << c.name;
        EXPECT_EQ(info->stretch, c.stretch) << c.name;
        EXPECT_EQ(info->path, fixture(c.name).string());
    }
    auto vfr = probe(fixture("vfr.mp4"));
    ASSERT_TRUE(vfr);
    // With a variable frame rate the printed value is used as it stands, two decimals and all.
    EXPECT_DOUBLE_EQ(vfr->fps, 18.42);
    EXPECT_EQ(vfr->size(), std::pair(320, 240));
    for (const char* name : {"novideo.mp4", "text.mp4", "missing.mp4"}) EXPECT_FALSE(probe(fixture(name))) << name;
    EXPECT_FALSE(probe(""));
}

TEST(Probe, NamedOrTaggedCopiesKeepTheirSize) {
    test::TempDir dir;
    fs::path named = dir / "My Video: a.mp4";
    fs::copy_file(fixture("sound.mp4"), named);
    fs::path tagged = dir / "tagged.mp4";
    // Stream copy leaves size and codec unchanged, so just the tags differ. The title is set on
    // the file and on the video stream, which prints it both above and below the real stream line.
    std::string cmd = "ffmpeg -nostdin -v error -y -i " + test::shell_quote(fixture("sound.mp4").string()) +
                      " -c copy -metadata 'title=Video: h264, 320x240' -metadata:s:v:0 'title=Video: h264, 320x240' " +
                      test::shell_quote(tagged.string());
    ASSERT_EQ(test::run(cmd), 0);
    for (const fs::path& p : {named, tagged}) {
        auto info = probe(p);
        ASSERT_TRUE(info) << p;
        EXPECT_EQ(info->size(), std::pair(640, 360)) << p;
        EXPECT_EQ(info->audio_codec, "aac");
    }
    // Relative names reach FFmpeg absolute: "a:b.mp4" would read as a protocol.
    fs::path colon = dir / "a:b.mp4";
    fs::copy_file(fixture("silent.mp4"), colon);
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto relative = probe("a:b.mp4");
    // The working directory belongs to the whole process, so it is restored before the ASSERT,
    // which could leave the test early with later tests running inside a deleted directory.
    fs::current_path(cwd);
    ASSERT_TRUE(relative);
    // The record keeps the path as the caller wrote it, not the absolute form handed to FFmpeg.
    EXPECT_EQ(relative->path, "a:b.mp4");
}

TEST(Probe, CachesPerFileVersion) {
    test::TempDir dir;
    fs::path copy = dir / "clip.mp4";
    fs::copy_file(fixture("sound.mp4"), copy);
    // The counter runs on across tests in the process, so only differences from this starting
    // value mean anything.
    const long before = child::started_count();
    ASSERT_TRUE(probe(copy));
    EXPECT_EQ(child::started_count(), before + 1);
    ASSERT_TRUE(probe(copy));
    EXPECT_EQ(child::started_count(), before + 1) << "answered from the cache";

    // Only the nanoseconds of the modification time change.
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // utimensat sets both times, so the access time is passed back as it was.
    timespec times[2] = {st.st_atim, st.st_mtim};
    // The remainder keeps the value within 0 to 999,999,999, the range utimensat accepts:
    // 999,999,999 wraps to 0.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    ASSERT_TRUE(probe(copy));
    // A second start shows that the cache tells versions apart by nanoseconds; comparing whole
    // seconds would have returned the old record.
    EXPECT_EQ(child::started_count(), before + 2);

    // A none answer is cached too.
    fs::path text = dir / "text.mp4";
    test::write_file(text, "not a video");
    EXPECT_FALSE(probe(text));
    EXPECT_FALSE(probe(text));
    // The two probes of the text file add one start between them, the second being answered from
    // the cache.
    EXPECT_EQ(child::started_count(), before + 3);
}

TEST(Probe, MissingFfmpegGivesNone) {
    test::TempDir dir;
    fs::path copy = dir / "clip.mp4";
    // A fresh copy has a path that was not probed before, so an earlier cached answer cannot hide
    // the missing program.
    fs::copy_file(fixture("silent.mp4"), copy);
    set_ffmpeg(dir / "no-ffmpeg");
    EXPECT_FALSE(available());
    EXPECT_EQ(_listing(copy), "");
    EXPECT_FALSE(probe(copy));
    // An empty path brings back the default program. The setting outlives this test, so the checks
    // before it are EXPECTs: an ASSERT could return early and leave later tests without FFmpeg.
    set_ffmpeg({});
    EXPECT_TRUE(available());
}

TEST(Probe, AFifoOrADeviceStartsNoFfmpeg) {
    test::TempDir dir;
    const fs::path fifo = dir / "clip.mp4";
    // The name ends in .mp4, so the extension cannot be the reason for the refusal. Opening a FIFO
    // to read blocks until a writer comes, and /dev/zero never ends, so either could hang a
    // reader.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int before = child::started_count();
    for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
        EXPECT_FALSE(probe(path)) << path;
        // A record made before the file was swapped for one: the reader refuses it too.
        VideoInfo info;
        // The record is filled in by hand with a plausible size and duration, so the refusal has
        // to come from the kind of file and not from an empty field.
        info.path = path.string();
        info.width = 64;
        info.height = 48;
        info.duration = 1.0;
        EXPECT_THROW(FrameReader{info}, IoError) << path;
    }
    // Covers both the probes and the readers: each must refuse before a child process is started.
    EXPECT_EQ(child::started_count(), before);
}

TEST(Probe, SameAnswersUnderAGermanLocale) {
    test::TempDir dir;
    locale_t german = test::make_german_locale(dir.path());
    if (!german) GTEST_SKIP() << "no German locale can be made here";
    auto plain = _parse("/v/a.mp4", listing(DURATION, video_line("yuv420p, 720x480 [SAR 32:27 DAR 16:9], 29.97 fps")));
    // The listing is fetched before the switch, so that just the parse runs under the German
    // locale.
    std::string listed = _listing(fixture("vfr.mp4"));
    // German uses a decimal comma, so locale-aware number parsing would stop at the point and read
    // 29.97 as 29, and formatting would give "12,5". uselocale changes the calling thread only.
    const locale_t previous = uselocale(german);
    auto local = _parse("/v/a.mp4", listing(DURATION, video_line("yuv420p, 720x480 [SAR 32:27 DAR 16:9], 29.97 fps")));
    auto vfr = _parse(fixture("vfr.mp4").string(), listed);
    VideoInfo v;
    v.fps = 12.5;
    std::string rate = v.rate();
    // The old locale must be back in place before the German one is freed, since freeing a locale
    // still in use is undefined. The checks wait until after this, so none can return early with
    // the locale switched.
    uselocale(previous);
    freelocale(german);
    EXPECT_EQ(plain, local);
    ASSERT_TRUE(vfr);
    EXPECT_DOUBLE_EQ(vfr->fps, 18.42);
    EXPECT_EQ(rate, "12.5");
}

}  // namespace
}  // namespace brisora::video_io
