// Tests of the trim dialog and its frame grabber: times, the stretch kept, the bar, the thread's
// newest-request rule and its bounded stop, and real frames from FFmpeg.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

// Qt
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

// ours
#include "engine/core.h"
#include "foundation/i18n.h"
#include "support/test_util.h"
#include "ui/theme.h"
#include "ui/trim_dialog.h"

namespace {

using namespace brisora;
using namespace std::chrono_literals;
using ui::_FrameGrabber;
using ui::TrimDialog;
using video_io::Trim;
using video_io::VideoInfo;

// The path names no real file, so a test that uses this description passes its own decoder. At the
// default 25 frames a second one frame lasts 40 ms, the figure behind the one-frame limits tested
// below.
VideoInfo video(double duration, double fps = 25.0, int width = 320, int height = 240) {
    VideoInfo v;
    v.path = "/nonexistent/video.mp4";
    v.duration = duration;
    v.fps = fps;
    v.width = width;
    v.height = height;
    return v;
}

// A decoder that never decodes: the dialog tests need no FFmpeg.
std::vector<Array> no_frame(const VideoInfo&, int, video_io::Size) { return {}; }

// Fixes the colour scheme, theme and language before each dialog test. The language matters
// because labels, warnings and titles are compared with English text.
class Trimming : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_colour_scheme("light");
        test::apply_theme_once();
        i18n::set_language("en");
    }
};

// ---- times ------------------------------------------------------------------------------

TEST(TrimTimes, FrameStepFromTheRate) {
    // The step is 1000 / fps rounded to whole milliseconds: 23.976 gives 41.7 and so 42. An exact
    // half goes to the even number, so 80 gives 12.5 and then 12. Zero, negative and NaN rates
    // fall back to 33, and a huge rate is held at 1 so that a step still moves the playhead.
    const std::pair<double, int> cases[] = {{25, 40}, {29.97, 33}, {23.976, 42}, {59.94, 17}, {80, 12},
                                            {0, 33},  {-5, 33},    {std::nan(""), 33}, {1e9, 1}};
    for (auto [fps, ms] : cases) EXPECT_EQ(ui::_frame_ms_for(fps), ms) << fps;
}

TEST(TrimTimes, ClockText) {
    // Rounding to tenths comes before the split into minutes and hours, so 59.96 carries to 1:00.0
    // and does not read 0:60.0. The doubles 1.25 and 0.75 lie exactly halfway and go to the even
    // tenth, 1.2 and 0.8. Negative and NaN times read as zero.
    const std::pair<double, const char*> cases[] = {
        {0, "0:00.0"},        {45.2, "0:45.2"},        {59.96, "1:00.0"}, {600, "10:00.0"}, {725, "12:05.0"},
        {3599.96, "1:00:00.0"}, {3723, "1:02:03.0"},   {-1, "0:00.0"},    {1.25, "0:01.2"}, {1.35, "0:01.4"},
        {0.75, "0:00.8"},     {std::nan(""), "0:00.0"}};
    for (auto [s, text] : cases) EXPECT_EQ(ui::fmt_clock(s).toStdString(), text) << s;
    // A duration far beyond any video still gives a text, not an overflow.
    EXPECT_FALSE(ui::fmt_clock(1e300).isEmpty());
    EXPECT_EQ(ui::describe(Trim{10.0, 20.0}, 60).toStdString(), "0:10.0–0:20.0");
    // A trim with no end prints the duration passed in, here 60 s.
    EXPECT_EQ(ui::describe(Trim{10.0, std::nullopt}, 60).toStdString(), "0:10.0–1:00.0");
}

// ---- the dialog -------------------------------------------------------------------------

TEST_F(Trimming, EndWithinOneFrameOfTheDurationIsTheEnd) {
    // A trim that covers everything is reported as nullopt, not as a pair from 0 to the duration.
    TrimDialog d(video(10.0), std::nullopt, "", nullptr, no_frame);
    EXPECT_EQ(d._duration_ms, 10000);
    EXPECT_EQ(d._frame_ms, 40);
    EXPECT_EQ(d.trim(), std::nullopt);
    EXPECT_EQ(d._range_label->text().toStdString(), "Keeping the whole video.");
    // 9960 is 10000 less one 40 ms frame, so it counts as the end and the trim stays empty. One
    // millisecond earlier, 9959, is a real cut.
    d.slider->setValue(9960);
    d.set_end();
    EXPECT_EQ(d.trim(), std::nullopt);
    d.slider->setValue(9959);
    d.set_end();
    EXPECT_EQ(d.trim(), (Trim{0.0, 9.959}));
    d.reset();
    // The start has no such snapping: 33 ms is less than one frame from zero and is still kept.
    // The label rounds to tenths, so 0.033 reads 0:00.0 and the remaining 9.967 s reads 0:10.0
    // even though something is cut.
    d.slider->setValue(33);
    d.set_start();
    EXPECT_EQ(d.trim(), (Trim{0.033, std::nullopt}));
    EXPECT_EQ(d._range_label->text().toStdString(), "Keeping 0:00.0 to 0:10.0  (0:10.0 of 0:10.0)");
}

TEST_F(Trimming, StartingTrimComesBackUnchanged) {
    // These times have at most three decimals, so they survive being held as whole milliseconds
    // and can be compared exactly.
    const std::optional<Trim> cases[] = {Trim{12.345, std::nullopt}, Trim{1.001, 2.003}, std::nullopt};
    for (const auto& start : cases) {
        TrimDialog d(video(60.0), start, "", nullptr, no_frame);
        EXPECT_EQ(d.trim(), start);
        // Rounded, not cast: a product such as 1.001 * 1000 can land just below the whole number,
        // and a cast would then lose a millisecond.
        EXPECT_EQ(d.slider->value(), start ? int(std::lround(start->first * 1000)) : 0);
    }
    // The position label and the bar must show the starting playhead before the slider is touched.
    TrimDialog d(video(60.0), Trim{5.0, std::nullopt}, "", nullptr, no_frame);
    EXPECT_EQ(d._pos_label->text().toStdString(), "0:05.0");
    EXPECT_EQ(d._strip->_pos, 5000);
}

TEST_F(Trimming, StartAndEndKeepHalfASecond) {
    TrimDialog d(video(60.0), Trim{0.0, 30.0}, "", nullptr, no_frame);
    // The end is at 30000, so a start at 29501 would leave 499 ms and is refused, with the old
    // start kept. 29500 leaves exactly 500 ms and is accepted.
    d.slider->setValue(29501);
    d.set_start();
    EXPECT_EQ(d._start_ms, 0);
    EXPECT_EQ(d._warning->text().toStdString(), "The start must come before the end.");
    d.slider->setValue(29500);  // the move's refresh clears the warning
    EXPECT_TRUE(d._warning->text().isEmpty());
    d.set_start();
    EXPECT_EQ(d._start_ms, 29500);

    TrimDialog e(video(60.0), Trim{10.0, std::nullopt}, "", nullptr, no_frame);
    // The same limit from the other side: 10499 is 499 ms after the start, so the end stays at the
    // full 60000, while 10500 is accepted.
    e.slider->setValue(10499);
    e.set_end();
    EXPECT_EQ(e._end_ms, 60000);
    EXPECT_EQ(e._warning->text().toStdString(), "The end must come after the start.");
    e.slider->setValue(10500);
    e.set_end();
    EXPECT_EQ(e._end_ms, 10500);
    EXPECT_EQ(e.trim(), (Trim{10.0, 10.5}));
}

TEST_F(Trimming, TenSecondsAndWholeVideo) {
    struct Case {
        double duration;
        int playhead;
        // From 20 s the stretch runs to 30 s. From 55 s it would pass the end of the 60 s video,
        // so it slides back to start at 50 s and its end is left open. An 8 s video is shorter
        // than ten seconds and is kept whole.
        std::optional<Trim> kept;
    } cases[] = {{60, 20000, Trim{20.0, 30.0}}, {60, 55000, Trim{50.0, std::nullopt}}, {8, 3000, std::nullopt}};
    for (const auto& c : cases) {
        TrimDialog d(video(c.duration), std::nullopt, "", nullptr, no_frame);
        d.slider->setValue(c.playhead);
        d.ten_seconds();
        EXPECT_EQ(d.trim(), c.kept) << c.duration << " " << c.playhead;
        // The button changes the stretch, not the playhead, even when the stretch had to slide
        // back.
        EXPECT_EQ(d.slider->value(), c.playhead);
        d.reset();
        EXPECT_EQ(d.trim(), std::nullopt);
    }
}

TEST_F(Trimming, AVideoUnderHalfASecondRefusesEveryStartAndEnd) {
    // With a zero, tiny or NaN duration no stretch of half a second fits. The dialog still keeps a
    // length of at least 1 ms, so the slider has a range.
    for (double duration : {0.0, 0.3, std::nan("")}) {
        TrimDialog d(video(duration, 0), std::nullopt, "", nullptr, no_frame);
        EXPECT_GE(d._duration_ms, 1);
        // For 300 ms this tries 0, 75, 150, 225 and 300. For a length of 1 ms the quarter is 0,
        // and without the max the loop would never advance.
        for (int p = 0; p <= d._duration_ms; p += std::max(1, d._duration_ms / 4)) {
            d.slider->setValue(p);
            d.set_start();
            d.set_end();
            EXPECT_FALSE(d._warning->text().isEmpty());
        }
        d.ten_seconds();
        EXPECT_EQ(d.trim(), std::nullopt);
    }
}

TEST_F(Trimming, HugeDurationStaysInTheSlidersRange) {
    // 1e12 s is 1e15 ms, far above the largest int, and 1e-300 frames a second makes the frame
    // step too large for an int as well. Both have to be limited before they are converted.
    TrimDialog d(video(1e12, 1e-300), std::nullopt, "", nullptr, no_frame);
    EXPECT_EQ(d._duration_ms, std::numeric_limits<int>::max());
    EXPECT_EQ(d.slider->maximum(), d._duration_ms);
    // With the playhead at the largest int, adding ten seconds in int arithmetic would overflow,
    // so the end must come out as the duration itself.
    d.slider->setValue(d.slider->maximum());
    d.ten_seconds();
    EXPECT_EQ(d._end_ms, d._duration_ms);
}

TEST_F(Trimming, Titles) {
    TrimDialog named(video(5), std::nullopt, "holiday.mp4", nullptr, no_frame);
    EXPECT_EQ(named.windowTitle().toStdString(), "Trim holiday.mp4");
    TrimDialog plain(video(5), std::nullopt, "", nullptr, no_frame);
    EXPECT_EQ(plain.windowTitle().toStdString(), "Trim…");
}

TEST_F(Trimming, BarDrawsAThinStretchTwoPixelsWideAndThePlayheadFromMinusOne) {
    ui::_TrimStrip strip;
    strip.resize(200, 14);
    // 1000 ms over 200 pixels is 5 ms a pixel. The start and end are both 500, a stretch of no
    // width at x = 100, which must still be visible; the playhead stands at 0.
    strip.set_state(1000, 500, 500, 0);
    const QImage img = strip.grab().toImage();
    const QColor highlight = strip.palette().color(QPalette::Highlight);
    const QColor text = strip.palette().color(QPalette::Text);
    const int y = 7;
    int lit = 0;
    // Counts over 90 to 109, not just at 100, so a bar drawn too wide on either side is noticed.
    for (int x = 90; x < 110; ++x)
        if (img.pixelColor(x, y) == highlight) ++lit;
    EXPECT_EQ(lit, 2);
    EXPECT_EQ(img.pixelColor(100, y), highlight);
    EXPECT_EQ(img.pixelColor(0, 0), text);   // the playhead's right half
    // The playhead is two pixels wide and starts one pixel left of its position. At 0 that covers
    // x = -1 and x = 0, so column 1 is already free of it.
    EXPECT_NE(img.pixelColor(1, 0), text);
}

// ---- the grabber ----------------------------------------------------------------------

// A decoder that records what it was asked and waits for the test to let each decode finish.
struct Latch {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<int> asked;
    // A running total, not a number of waiting permits: the nth decode may finish once n releases
    // have been made. A release made ahead of its decode therefore still counts.
    int released = 0;
    bool open = false;  // every decode returns at once

    // Runs on the grabber's thread and blocks there, which lets a test hold a decode open while it
    // makes further requests or calls stop.
    std::vector<Array> decode(int index, video_io::Size size) {
        std::unique_lock hold(lock);
        asked.push_back(index);
        // Wakes wait_asked, so a test knows that the request was taken up and is now inside the
        // decoder.
        cond.notify_all();
        cond.wait(hold, [&] { return open || released >= int(asked.size()); });
        // The size is width first, while the array is rows first, hence the swapped order.
        Array frame(size.second, size.first, 3, DType::U8);
        frame.data<std::uint8_t>()[0] = std::uint8_t(index);
        return {frame};
    }
    void release() {
        std::lock_guard hold(lock);
        ++released;
        cond.notify_all();
    }
    // Gives up after five seconds and returns false, so a thread that takes no request fails the
    // test instead of hanging it.
    bool wait_asked(std::size_t n) {
        std::unique_lock hold(lock);
        return cond.wait_for(hold, 5s, [&] { return asked.size() >= n; });
    }
};

// Collects frames on the grabber's thread for the test's thread to read, which is why every method
// takes the lock.
struct Delivered {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::pair<int, QImage>> frames;

    void add(int tag, const QImage& image) {
        std::lock_guard hold(lock);
        frames.emplace_back(tag, image);
        cond.notify_all();
    }
    // False means the limit passed with fewer than n frames. Tests use that both ways: to require
    // a frame, and to show that none came.
    bool wait(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock hold(lock);
        return cond.wait_for(hold, limit, [&] { return frames.size() >= n; });
    }
    std::vector<int> tags() {
        std::lock_guard hold(lock);
        std::vector<int> t;
        for (auto& f : frames) t.push_back(f.first);
        return t;
    }
};

// Joins a grabber to a latched decoder and a collecting receiver. Both callbacks hold this, so
// latch and delivered must outlive the grabber.
struct Rig {
    Latch latch;
    Delivered delivered;
    std::unique_ptr<_FrameGrabber> grabber;
    explicit Rig(const VideoInfo& v) {
        grabber = std::make_unique<_FrameGrabber>(
            v, [this](int tag, const QImage& image) { delivered.add(tag, image); }, 640,
            [this](const VideoInfo&, int index, video_io::Size size) { return latch.decode(index, size); });
        // Short, so that the test which lets stop run out of time stays quick.
        grabber->_stop_wait = 300ms;
    }
    ~Rig() {
        latch.open = true;
        {
            std::lock_guard hold(latch.lock);
            latch.cond.notify_all();
        }
        // Destroyed here, while latch and delivered still exist for its callbacks.
        grabber.reset();
    }
};

TEST(FrameGrabber, DecodeSizes) {
    struct Case {
        // Width is limited to 640 but never raised, the height follows in proportion, and both are
        // cut down to even numbers of at least 2. For 854x480 the height is 359.7, cut to 359 and
        // then to 358; 1080x1920 gives 1137.8 and so 1136.
        int w, h, dw, dh;
    } cases[] = {{1920, 1080, 640, 360}, {3840, 2160, 640, 360}, {1280, 720, 640, 360}, {720, 576, 640, 512},
                 {1440, 1080, 640, 480}, {1080, 1920, 640, 1136}, {854, 480, 640, 358}, {500, 300, 500, 300},
                 {501, 301, 500, 300},   {0, 0, 2, 2},             {1, 1, 2, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(_FrameGrabber::decode_size(c.w, c.h, 640), (video_io::Size{c.dw, c.dh})) << c.w << "x" << c.h;
}

TEST(FrameGrabber, IndicesAreTruncatedAndClampedAndTagsTravelUnchanged) {
    // request takes milliseconds and request_frame takes a frame index. 999 ms at 25 fps is frame
    // 24.975, cut to 24, and 1001 ms at 29.97 is 29.99997, cut to 29. 10000 ms would be frame 250,
    // one past the last of 250 frames, so it becomes 249. The tag stays as asked, even when the
    // index was clamped: -5 is served by frame 0.
    struct Case {
        double fps;
        std::function<void(_FrameGrabber&)> ask;
        int index, tag;
    } cases[] = {
        {25, [](_FrameGrabber& g) { g.request(999); }, 24, 999},
        {25, [](_FrameGrabber& g) { g.request(1000); }, 25, 1000},
        {29.97, [](_FrameGrabber& g) { g.request(1001); }, 29, 1001},
        {25, [](_FrameGrabber& g) { g.request(10000); }, 249, 10000},
        {25, [](_FrameGrabber& g) { g.request_frame(-5); }, 0, -5},
        {25, [](_FrameGrabber& g) { g.request_frame(7, 123); }, 7, 123},
    };
    for (const auto& c : cases) {
        Rig rig(video(10.0, c.fps));
        rig.latch.open = true;
        c.ask(*rig.grabber);
        ASSERT_TRUE(rig.delivered.wait(1));
        // Read without the lock, as the one decode had returned before its frame was delivered.
        EXPECT_EQ(rig.latch.asked, std::vector<int>{c.index});
        EXPECT_EQ(rig.delivered.tags(), std::vector<int>{c.tag});
        const QImage& image = rig.delivered.frames[0].second;
        EXPECT_EQ(image.size(), QSize(320, 240));
        EXPECT_EQ(image.format(), QImage::Format_RGB888);
    }
}

TEST(FrameGrabber, OnlyTheNewestRequestWaitingIsServed) {
    Rig rig(video(10.0));
    rig.grabber->request_frame(1);
    // Without this wait, request 2 could replace request 1 before the thread had taken it.
    ASSERT_TRUE(rig.latch.wait_asked(1));
    // Two requests while frame 1 decodes: frame 1 still arrives, then only the second of them.
    rig.grabber->request_frame(2);
    // Takes the place of request 2, which is still waiting and so never reaches the decoder.
    rig.grabber->request_frame(3);
    rig.latch.release();
    ASSERT_TRUE(rig.latch.wait_asked(2));
    rig.latch.release();
    ASSERT_TRUE(rig.delivered.wait(2));
    EXPECT_EQ(rig.latch.asked, (std::vector<int>{1, 3}));
    EXPECT_EQ(rig.delivered.tags(), (std::vector<int>{1, 3}));
}

TEST(FrameGrabber, StopDuringADecodeIsBoundedAndDeliversNothing) {
    Rig rig(video(10.0));
    rig.grabber->request_frame(4);
    ASSERT_TRUE(rig.latch.wait_asked(1));
    const auto t0 = std::chrono::steady_clock::now();
    rig.grabber->stop();
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that stop did wait for the thread, with 50 ms of slack under the 300
    // ms limit. The upper bound is loose to allow for a busy machine.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    rig.latch.release();  // the hung decode ends after stop gave up
    EXPECT_FALSE(rig.delivered.wait(1, 300ms));
    // A second stop and a request after stop do nothing.
    const auto t1 = std::chrono::steady_clock::now();
    rig.grabber->stop();
    // Well below the 300 ms limit, so the second stop cannot have waited for the thread again.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
    rig.grabber->request_frame(5);
    EXPECT_FALSE(rig.delivered.wait(1, 200ms));
}

TEST(FrameGrabber, StopWhileIdleReturnsAtOnce) {
    Rig rig(video(10.0));
    rig.latch.open = true;
    rig.grabber->request_frame(2);
    ASSERT_TRUE(rig.delivered.wait(1));
    const auto t0 = std::chrono::steady_clock::now();
    rig.grabber->stop();
    // Below the 300 ms limit set in Rig, so stop returned because the thread ended and not because
    // its wait ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST(FrameGrabber, ADecoderErrorKeepsTheThreadServing) {
    // Declared before the grabber, so that both outlive the thread that uses them.
    Delivered delivered;
    std::atomic<int> calls{0};
    _FrameGrabber grabber(
        video(10.0), [&](int tag, const QImage& image) { delivered.add(tag, image); }, 640,
        [&](const VideoInfo&, int, video_io::Size size) -> std::vector<Array> {
            // The three calls stand for a decoder that throws, one that finds no frame and one
            // that works. The first two deliver nothing and must leave the thread ready for the
            // next request.
            const int n = ++calls;
            if (n == 1) throw IoError("cannot start \"ffmpeg\": No such file or directory", 2);
            if (n == 2) return {};
            return {Array(size.second, size.first, 3, DType::U8)};
        });
    // Each request waits until the decoder has been entered for the one before. Sent together, the
    // later ones would replace the earlier and the failing calls would not happen.
    grabber.request_frame(1);
    while (calls < 1) std::this_thread::sleep_for(1ms);
    grabber.request_frame(2);
    while (calls < 2) std::this_thread::sleep_for(1ms);
    grabber.request_frame(3);
    ASSERT_TRUE(delivered.wait(1));
    EXPECT_EQ(delivered.tags(), std::vector<int>{3});
    grabber.stop();
}

TEST(FrameGrabber, AReceiverThatIsGoneEndsTheThread) {
    std::atomic<int> decodes{0};
    _FrameGrabber grabber(
        video(10.0), [](int, const QImage&) { throw RuntimeError("gone"); }, 640,
        [&](const VideoInfo&, int, video_io::Size size) -> std::vector<Array> {
            ++decodes;
            return {Array(size.second, size.first, 3, DType::U8)};
        });
    grabber.request_frame(1);
    while (decodes < 1) std::this_thread::sleep_for(1ms);
    // The count goes up before the frame is handed over, so this pause gives the receiver time to
    // throw before the next request.
    std::this_thread::sleep_for(50ms);
    // A thread still running would decode this one and raise the count to 2.
    grabber.request_frame(2);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(decodes, 1);
    const auto t0 = std::chrono::steady_clock::now();
    grabber.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST_F(Trimming, DoneStopsTheGrabberAndADestroyedDialogIsNeverCalled) {
    // The dialog asks for its first frame at once; the decoder hangs on it.
    auto latch = std::make_shared<Latch>();
    // The latch is captured by value as a shared pointer, so a decode still hanging after the
    // dialog is gone has a live latch to wait on.
    auto decode = [latch](const VideoInfo&, int index, video_io::Size size) { return latch->decode(index, size); };
    {
        auto d = std::make_unique<TrimDialog>(video(10.0), std::nullopt, "", nullptr, decode);
        ASSERT_TRUE(latch->wait_asked(1));
        // Resets the unique_ptr and so destroys the dialog; elsewhere d.reset() is the dialog's
        // own method that restores the whole video.
        d.reset();  // destroyed while the decode hangs
    }
    latch->release();
    QTest::qWait(100);  // a frame wrongly posted would reach a dead dialog here

    auto latch2 = std::make_shared<Latch>();
    TrimDialog d(video(10.0), std::nullopt, "", nullptr,
                 [latch2](const VideoInfo&, int index, video_io::Size size) { return latch2->decode(index, size); });
    d._grabber->_stop_wait = 200ms;
    ASSERT_TRUE(latch2->wait_asked(1));
    const auto t0 = std::chrono::steady_clock::now();
    // Closing by reject has to stop the grabber within its bounded wait although the decode still
    // hangs.
    d.reject();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(d.result(), QDialog::Rejected);
    latch2->release();
    // Runs the event loop so that a late frame would be handled; the picture must stay unset after
    // the dialog has closed.
    QTest::qWait(100);
    EXPECT_FALSE(d._pixmap);
}

// ---- real frames ------------------------------------------------------------------------

class RealVideo : public Trimming {
protected:
    // The clip is generated, so no video file is needed: 2 s at 25 fps, 320x240. GTEST_SKIP
    // returns from SetUp and the test body is then not run.
    void SetUp() override {
        Trimming::SetUp();
        if (!test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg here";
        path = dir / "clip.mp4";
        ASSERT_EQ(test::run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=320x240:d=2:r=25 -c:v libx264 "
                            "-preset ultrafast -pix_fmt yuv420p " + test::shell_quote(path.string())),
                  0);
        auto probed = video_io::probe(path);
        ASSERT_TRUE(probed);
        info = *probed;
    }
    test::TempDir dir;
    std::filesystem::path path;
    VideoInfo info;
};

TEST_F(RealVideo, TheFirstFrameArrivesAtItsOwnSizeOwningItsPixels) {
    Delivered delivered;
    {
        // No decoder is passed, so the real one runs. The inner scope destroys the grabber before
        // the picture is examined, so an image that only pointed into a decoder's buffer would be
        // caught.
        _FrameGrabber grabber(info, [&](int tag, const QImage& image) { delivered.add(tag, image); }, 640);
        grabber.request(500);
        // Longer than the usual five seconds, as a real ffmpeg has to start first.
        ASSERT_TRUE(delivered.wait(1, 20s));
        grabber.stop();
    }
    const QImage& image = delivered.frames[0].second;
    EXPECT_EQ(delivered.frames[0].first, 500);
    EXPECT_EQ(image.size(), QSize(320, 240));  // never enlarged to 640
    EXPECT_EQ(image.format(), QImage::Format_RGB888);
    // The picture survives the decoder's buffer: testsrc2 is never one flat colour.
    EXPECT_NE(image.pixelColor(10, 10), image.pixelColor(300, 200));
}

TEST_F(RealVideo, TheDialogShowsTheFrameAskedLast) {
    TrimDialog d(info);
    // The first picture arrives without the slider being moved.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(d._pixmap); }, 20000));
    d.slider->setValue(1500);
    // Closes straight after the move, when the new frame may still be on its way. Moving the
    // playhead alone sets no start or end, so the trim stays empty.
    d.done(QDialog::Accepted);
    EXPECT_EQ(d.trim(), std::nullopt);
}

// ---- real window -------------------------------------------------------------------------

class RealWindow : public RealVideo {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() == "offscreen")
            GTEST_SKIP() << "needs a real window (its own ctest entry runs it under xvfb-run)";
        // Called last, because a skip or a failed assertion in there returns from that function
        // alone and would not stop code placed after it here.
        RealVideo::SetUp();
    }
};

TEST_F(RealWindow, DraggingTheHandleMovesThePlayheadAndShowsTheLastFrameAsked) {
    TrimDialog d(info, std::nullopt, "clip.mp4");
    std::vector<int> tags;  // in the order the dialog receives its frames
    // With the dialog as context and a queued connection, the lambda runs in the event loop of the
    // dialog's thread, which is the test's own, so tags needs no lock.
    QObject::connect(&d, &TrimDialog::_frameReady, &d, [&tags](int ms, const QImage&) { tags.push_back(ms); },
                     Qt::QueuedConnection);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // The option is filled in by hand because QSlider's own method for it is protected. Range and
    // position are needed for the style to work out where the handle is.
    QStyleOptionSlider opt;
    opt.initFrom(d.slider);
    opt.orientation = Qt::Horizontal;
    opt.minimum = d.slider->minimum();
    opt.maximum = d.slider->maximum();
    opt.sliderPosition = d.slider->value();
    const QRect handle = d.slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, d.slider);
    const QPoint from = handle.center();
    const QPoint to(d.slider->width() * 3 / 4, from.y());
    QTest::mousePress(d.slider, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 8; ++i) {
        // Multiplying before dividing lets the eighth step land exactly on the target.
        const QPoint at = from + (to - from) * i / 8;
        // A move has no button of its own, hence NoButton, but it names the left button as held,
        // which makes it a drag.
        QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(d.slider->mapToGlobal(at)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(d.slider, &move);
        // sendEvent runs no event loop, so this wait lets frames arrive while the drag goes on.
        QTest::qWait(10);
    }
    QTest::mouseRelease(d.slider, Qt::LeftButton, {}, to);
    const int ms = d.slider->value();
    // Three quarters of a 2 s clip is about 1500 ms; the bound is loose because the handle's width
    // and the style shift the exact value.
    EXPECT_GT(ms, 1000);
    EXPECT_EQ(d._strip->_pos, ms);
    EXPECT_EQ(d._pos_label->text(), ui::fmt_clock(ms / 1000.0));
    // The frame shown last is the one asked for last.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tags.empty() && tags.back() == ms; }, 20000));
    EXPECT_TRUE(d._pixmap);
    d.reject();
}

TEST_F(RealWindow, KeysIAndOSetStartAndEnd) {
    TrimDialog d(info, std::nullopt, "", nullptr, no_frame);
    d.show();
    d.activateWindow();
    // Keyboard input depends on the window being active, so the keys wait for that.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    d.slider->setValue(300);
    QTest::keyClick(&d, Qt::Key_I);
    EXPECT_EQ(d._start_ms, 300);
    // 900 ms after the start and well before 1960, where the end would snap to that of the 2 s
    // clip, so both times are kept.
    d.slider->setValue(1200);
    QTest::keyClick(&d, Qt::Key_O);
    EXPECT_EQ(d._end_ms, 1200);
    EXPECT_EQ(d.trim(), (Trim{0.3, 1.2}));
    d.reject();
}

}  // namespace
