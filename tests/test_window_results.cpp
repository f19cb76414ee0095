// The window's result display: display loads and their cache, the result cache and the
// read-back of saved files, on the offscreen platform with real files and real workers.
#include <filesystem>
#include <fstream>

#include <QGuiApplication>
#include <QImage>
#include <QStackedWidget>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "app/window.h"
#include "photo/photo_io.h"
#include "support/window_fixture.h"
#include "ui/main_view.h"
#include "video/video_io.h"

namespace brisora {
namespace {

namespace fs = std::filesystem;
using ui::BlockKey;

// A photo whose every pixel is `grey`.
QString write_photo(const fs::path& path, int w, int h, int grey = 120) {
    // QImage::save picks the format from the suffix in `path`. The check is an EXPECT because a
    // fatal ASSERT cannot be used in a function that returns a value.
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(QColor(grey, grey, grey));
    EXPECT_TRUE(img.save(QString::fromStdString(path.string())));
    return QString::fromStdString(path.string());
}

// A video of `frames` frames at `fps` whose frame i carries its number: the left half is
// (i % 16) × 16 and the right half (i / 16) × 13, so decoding errors of a few levels still read.
QString write_video(const fs::path& path, int frames, int fps) {
    const fs::path raw = path.string() + ".rgb";
    {
        // The inner scope closes the stream, which flushes the last bytes before ffmpeg opens the
        // file.
        std::ofstream out(raw, std::ios::binary);
        std::vector<char> frame(64 * 48 * 3);
        // Frame 100 gets 4 × 16 = 64 on the left and 6 × 13 = 78 on the right. The scheme holds up
        // to frame 319. From frame 320 on the right half would need 260, which no longer fits a
        // byte.
        for (int i = 0; i < frames; ++i) {
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 64; ++x)
                    for (int c = 0; c < 3; ++c) frame[std::size_t((y * 64 + x) * 3 + c)] = char(x < 32 ? (i % 16) * 16 : (i / 16) * 13);
            out.write(frame.data(), std::streamsize(frame.size()));
        }
    }
    // Raw frames have no header, so pixel format, size and rate must stand before -i, where they
    // describe the input. ffv1 is lossless and yuv444p keeps full colour resolution, which leaves
    // just the rounding of the colour conversion.
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb24 -s 64x48 -r " + std::to_string(fps) +
                                " -i " + test::shell_quote(raw.string()) + " -c:v ffv1 -pix_fmt yuv444p " +
                                test::shell_quote(path.string());
    EXPECT_EQ(test::run(command), 0);
    return QString::fromStdString(path.string());
}

// The frame number a picture of write_video carries.
int frame_number(const QImage& image) {
    // Adding about half a step before dividing rounds to the nearest level: 64 read as 61 still
    // gives (61 + 8) / 16 = 4. Both samples lie well away from the edge between the halves at x =
    // 32.
    const int lo = (qRed(image.pixel(8, 24)) + 8) / 16, hi = (qRed(image.pixel(56, 24)) + 6) / 13;
    return hi * 16 + lo;
}
int frame_number(const Array& rgb) {
    // Array is indexed row, column, channel, the reverse of the x, y order of QImage::pixel.
    const int lo = (rgb.at<std::uint8_t>(24, 8, 0) + 8) / 16, hi = (rgb.at<std::uint8_t>(24, 56, 0) + 6) / 13;
    return hi * 16 + lo;
}

class ResultsWindow : public test::WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        // Set before make(), so whatever is started there already finds this ffmpeg. TearDown
        // clears it again after the base has finished, so the setting does not leak into other
        // tests.
        video_io::set_ffmpeg(test::build_dir() / "assets" / "ffmpeg");
        make();
    }
    void TearDown() override {
        WindowFixture::TearDown();
        video_io::set_ffmpeg({});
    }
    // Lists the paths as the item list would.
    void list(const QStringList& paths) {
        // Fills the window's fields directly and skips paths already listed. The first path
        // becomes current only when nothing is current yet, so a second call does not change the
        // selection.
        for (const QString& p : paths)
            if (!w().photos.contains(p)) w().photos.append(p);
        if (w().current.isEmpty() && !paths.isEmpty()) w().current = paths.front();
    }
    // Records `file` as the finished output of `path` in both places, without touching the disk.
    // The caller writes the file, or leaves it out to play a lost one.
    void saved(const QString& path, const QString& file) {
        w().status[path] = Status{shell::DONE, 1.0, file};
        w().written[path] = file;
    }
    ui::CompareView& view() { return *w().main_view->compare; }
    // Paths in the cache's own order, from the next to be evicted to the latest used.
    QStringList display_order() {
        QStringList out;
        for (const auto& [p, v] : w()._display) out.append(p);
        return out;
    }
};

// ---- display levels -------------------------------------------------------------------------

TEST_F(ResultsWindow, TheNinthArrivalEvictsTheOldestUnlessItWasUsedAgain) {
    QStringList paths;
    for (int i = 0; i < 9; ++i) paths.append(write_photo(dir / ("p" + std::to_string(i) + ".png"), 300, 200));
    list(paths);
    // Settling after each load fixes the order of arrival; loads left running together could
    // finish in another order.
    for (int i = 0; i < 8; ++i) {
        w()._load_display(paths[i]);
        settle();
    }
    EXPECT_EQ(display_order(), paths.mid(0, 8));
    // Used again before the ninth arrives: the second goes instead.
    ASSERT_TRUE(w()._display_levels(paths[0]).has_value());
    w()._load_display(paths[8]);
    settle();
    // Looking up p0 moved it behind p7, so p1 was the oldest when p8 arrived. That leaves p2 to
    // p7, then p0, then p8.
    const QStringList want = paths.mid(2, 6) + QStringList{paths[0], paths[8]};
    EXPECT_EQ(display_order(), want);
    // Without going back, the next arrival drops the oldest.
    w()._load_display(paths[1]);
    settle();
    EXPECT_FALSE(w()._display.contains(paths[2]));
    EXPECT_EQ(w()._display.size(), 8);
}

TEST_F(ResultsWindow, ReframedAndRemovedItemsDropTheirAnswers) {
    const QString a = write_photo(dir / "a.png", 400, 300), b = write_photo(dir / "b.png", 400, 300);
    list({a, b});
    // Neither load has been settled when the edit and the removal happen, so both answers come
    // back to a state that no longer matches their request.
    w()._load_display(a);
    w().edits[a] = edits::Edit(1);  // turned while the load ran
    w()._load_display(b);
    w().photos.removeAll(b);
    settle();
    EXPECT_FALSE(w()._display.contains(a));
    EXPECT_FALSE(w()._display.contains(b));
    // The load made for the new framing is taken, turned.
    w()._load_display(a);
    settle();
    const auto levels = w()._display_levels(a);
    ASSERT_TRUE(levels.has_value());
    // The file is 400 × 300; one quarter turn swaps the sides.
    EXPECT_EQ(levels->front().image.size(), QSize(300, 400));
}

TEST_F(ResultsWindow, TheStateMessageStaysOverThePictureAndAGoneFileSaysSo) {
    const QString a = write_photo(dir / "a.png", 640, 480), gone = write_photo(dir / "gone.png", 64, 64);
    list({a, gone});
    w().status[a] = Status{shell::WAIT, 0.0, {}};
    // Sets by hand what the view is waiting for, so the load's answer counts as the picture to
    // show.
    w()._shown = {a, "original"};
    view().set_message("Waiting its turn");
    w()._load_display(a);
    settle();
    EXPECT_TRUE(view().has_photo());
    EXPECT_EQ(view().source_size(), QSize(640, 480));
    EXPECT_EQ(view().message(), "Waiting its turn");
    // Not current, or current but not waiting for its own picture: stored, not shown.
    fs::remove(gone.toStdString());
    w().current = gone;
    w()._shown = {gone, "original"};
    w()._load_display(gone);
    settle();
    EXPECT_EQ(view().message(), "Cannot be shown: the file could not be opened");
    EXPECT_FALSE(w()._display.contains(gone));
    EXPECT_EQ(view().source_size(), QSize(640, 480));  // the picture before stays
    // An item the run marked keeps its reason over a display that fails.
    w().status[gone] = Status{shell::ERROR, 0.0, "the file is no longer there"};
    // Emptied so that _show_current() starts from nothing shown and has to work out the message
    // afresh from the status.
    w()._shown = {QString(), QString()};
    w()._show_current();
    settle();
    EXPECT_EQ(view().message(), "Not saved: the file is no longer there");
}

TEST_F(ResultsWindow, AVideoShowsTheFrameAThirdIntoItsKeptStretch) {
    if (!test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    const QString v = write_video(dir / "v.mkv", 300, 30);
    list({v});
    w()._load_display(v);
    settle();
    auto levels = w()._display_levels(v);
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(levels->front().image.size(), QSize(64, 48));
    // Untrimmed, all 300 frames are kept, and a third of them is 100.
    EXPECT_EQ(frame_number(levels->front().image), 100);
    // From 2 s on: 240 frames kept, the 80th of them, frame 140 of the file.
    w().trims[v] = Trim{2.0, std::nullopt};
    // Changing the trim alone is enough to make the cached picture stop answering, before any new
    // load is asked for.
    EXPECT_FALSE(w()._display_levels(v).has_value());
    w()._load_display(v);
    settle();
    levels = w()._display_levels(v);
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(frame_number(levels->front().image), 140);
}

// ---- the result cache and read-back -------------------------------------------------------------

ResultEntryPtr small_entry(const QString& target, double scale = 2.0) {
    // Array takes height before width: the source is 400 wide and 300 high, and at scale 2 the
    // result is 800 by 600.
    Array before(300, 400, 3, DType::U8), after(int(300 * scale), int(400 * scale), 3, DType::U8);
    return _result_entry(before, after, {scale, scale}, target);
}

TEST_F(ResultsWindow, KeepingAResultPutsItLastAndReplacesTheOldOne) {
    list({"/a", "/b"});
    w()._keep_result("/a", small_entry("/x/a.png"));
    w()._keep_result("/b", small_entry("/x/b.png"));
    const int serial = w()._result_serial.value("/a");
    w()._keep_result("/a", small_entry("/x/a2.png"));
    ASSERT_EQ(w()._results.size(), 2);
    EXPECT_EQ(w()._results.begin()->first, "/b");
    EXPECT_EQ((*w()._results.get("/a"))->target, "/x/a2.png");
    // Replacing a result under the same path must raise its serial, so the new result can be told
    // from the one before.
    EXPECT_GT(w()._result_serial.value("/a"), serial);
}

TEST_F(ResultsWindow, AWholeEntryIsReadBackOnceAndShown) {
    const QString src = write_photo(dir / "s.png", 500, 400, 80), out = write_photo(dir / "s_out.png", 1000, 800, 200);
    list({src});
    saved(src, out);
    // nullopt asks for the whole entry; a list of keys, as in the next test, asks for those blocks
    // alone.
    w()._refill(src, std::nullopt);
    w()._refill(src, std::nullopt);  // the same read-back is under way
    EXPECT_EQ(w()._refill_gen, 1);
    settle();
    // Showing the entry may ask for blocks; never for the whole entry again.
    EXPECT_FALSE(w()._refilling && !w()._refilling->second);
    ASSERT_TRUE(w()._results.contains(src));
    const ResultEntry& e = **w()._results.get(src);
    EXPECT_EQ(e.size, QSize(500, 400));
    // 1000 / 500 and 800 / 400 both give 2. The same factor is the key of the full-resolution
    // level looked up below.
    EXPECT_EQ(e.view, (std::pair{2.0, 2.0}));
    EXPECT_EQ(e.target, out);
    // Result and source have different greys, 200 and 80, so mixing up the two sides would show.
    EXPECT_EQ(qRed(e.blocks.find({0, 0})->at(2.0).pixel(5, 5)), 200);
    EXPECT_EQ(qRed(e.before.front().image.pixel(5, 5)), 80);
}

TEST_F(ResultsWindow, BlocksReadBackAreMergedAndADifferentRequestRunsAtOnce) {
    const QString src = write_photo(dir / "s.png", 1200, 600), out = write_photo(dir / "s_out.png", 2400, 1200, 33);
    list({src});
    saved(src, out);
    w()._keep_result(src, small_entry(out));
    auto& entry = **w()._results.get(src);
    // The small entry is made to fit the files on disk, and its blocks are cleared so that any
    // block found later must have been read back.
    entry.size = QSize(1200, 600);
    entry.blocks.clear();
    w()._refill(src, std::vector<BlockKey>{{0, 0}});
    w()._refill(src, std::vector<BlockKey>{{0, 0}});
    EXPECT_EQ(w()._refill_gen, 1);
    w()._refill(src, std::vector<BlockKey>{{2, 0}, {1, 0}});
    EXPECT_EQ(w()._refill_gen, 2);
    settle();
    // The first request's block must be there too: starting the second request does not discard
    // the first one's answer. `entry` was taken before the reads, so the blocks must be merged
    // into that same object.
    for (const BlockKey k : {BlockKey{0, 0}, BlockKey{1, 0}, BlockKey{2, 0}}) {
        ASSERT_TRUE(entry.blocks.contains(k)) << k.bx;
        EXPECT_EQ(qRed(entry.blocks.find(k)->at(2.0).pixel(0, 0)), 33);
    }
    EXPECT_FALSE(w()._refilling.has_value());
}

TEST_F(ResultsWindow, AGoneFileSaysSoOverTheViewAndLogsOneLine) {
    const QString src = write_photo(dir / "s.png", 100, 100);
    list({src});
    saved(src, QString::fromStdString((dir / "never_written.png").string()));
    // Emptied first, so the text checked below must come from the read-back.
    view().set_message("");
    w()._refill(src, std::nullopt);
    settle();
    EXPECT_EQ(view().message(), "The saved file is no longer there.");
    EXPECT_FALSE(w()._results.contains(src));
    const std::string text = log.text();
    std::size_t n = 0;
    // Counts occurrences in the whole log; searching on from at + 1 keeps the loop from finding
    // the same one again.
    for (std::size_t at = text.find("the saved file is gone"); at != std::string::npos; at = text.find("the saved file is gone", at + 1)) ++n;
    EXPECT_EQ(n, 1u);
}

TEST_F(ResultsWindow, StaleRemovedAndReRunAnswersAreDropped) {
    const QString a = write_photo(dir / "a.png", 600, 600), out = write_photo(dir / "a_out.png", 1200, 1200, 10);
    const QString b = write_photo(dir / "b.png", 100, 100), c = write_photo(dir / "c.png", 100, 100);
    list({a, b, c});
    // All three items point at one file that exists, so a missing file cannot be why an answer is
    // dropped.
    saved(a, out);
    saved(b, out);
    saved(c, out);
    w()._keep_result(a, small_entry(out));
    (*w()._results.get(a))->blocks.clear();
    (*w()._results.get(a))->size = QSize(600, 600);
    w()._refill(a, std::vector<BlockKey>{{0, 0}});
    // A redo wrote the file again before the answer came.
    auto redone = small_entry(out);
    // Starts without blocks, so any block found at the end would have come from the read-back
    // begun for the replaced entry.
    redone->blocks.clear();
    w()._keep_result(a, redone);
    w()._refill(b, std::nullopt);
    w().photos.removeAll(b);
    w()._refill(c, std::nullopt);
    // Back to waiting, the item no longer counts as finished when its answer arrives.
    w().status[c] = Status{shell::WAIT, 0.0, {}};
    settle();
    EXPECT_TRUE(redone->blocks.empty());
    EXPECT_FALSE(w()._results.contains(b));
    EXPECT_FALSE(w()._results.contains(c));
}

TEST_F(ResultsWindow, VideoFramesMeetAtTheSameMoment) {
    if (!test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    const QString src = write_video(dir / "v.mkv", 300, 30);
    const QString smooth = write_video(dir / "v60.mkv", 210, 60);
    const QString shorter = write_video(dir / "v60short.mkv", 150, 60);
    const auto info = video_io::probe(src.toStdString());
    ASSERT_TRUE(info.has_value());
    VideoFrames f = _video_frames(*info, smooth);
    EXPECT_EQ(frame_number(f.before), 100);
    // Frame 100 at 30 fps is 3.33 s in, which is frame 200 at 60 fps.
    EXPECT_EQ(frame_number(f.after), 200);
    EXPECT_EQ(f.view, (std::pair{1.0, 1.0}));
    // This file ends at 2.5 s, before that moment, so its last frame, 149, stands in.
    EXPECT_EQ(frame_number(_video_frames(*info, shorter).after), 149);
    EXPECT_THROW(_video_frames(*info, QString::fromStdString((dir / "none.mkv").string())), Error);
}

// ---- under a real window system ------------------------------------------------------------

// A 4× result of fine 2 × 2 squares, which its source-resolution levels show as flat grey: only
// pixels read back from the file show the squares.
class RealWindow : public ResultsWindow {};

TEST_F(RealWindow, ZoomingToAFarCornerReadsBackTheBlocksShownThere) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) GTEST_SKIP() << "needs a window system";
    const int sw = 900, sh = 700, scale = 4;
    QImage squares(sw * scale, sh * scale, QImage::Format_RGB888);
    for (int y = 0; y < squares.height(); ++y) {
        uchar* row = squares.scanLine(y);
        for (int x = 0; x < squares.width(); ++x) std::memset(row + 3 * x, ((x / 2 + y / 2) % 2) ? 230 : 20, 3);
    }
    const QString out = QString::fromStdString((dir / "out.png").string());
    ASSERT_TRUE(squares.save(out));
    // 125 is the mean of 20 and 230, so the source matches the flat grey the squares average to.
    const QString src = write_photo(dir / "src.png", sw, sh, 125);
    list({src});
    saved(src, out);
    ResultEntryPtr entry = _result_entry(_read_saved(src), _read_saved(out), {4.0, 4.0}, out);
    // Trimmed away: the blocks hold the source's resolution and below.
    for (const auto& [key, levels] : entry->blocks) levels->erase(4.0);
    w()._keep_result(src, entry);
    w().resize(1180, 760);
    w().views->setCurrentIndex(1);
    w().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w()));
    ui::CompareView& v = view();
    w()._shown = {src, "result"};
    v.set_photo(entry->before, entry->scale, std::nullopt, entry->blocks, true);
    ASSERT_TRUE(v.is_fitted());
    // Wheel notches at the bottom-right corner until one file pixel meets one screen pixel.
    const QPointF corner(v.width() - 3, v.height() - 3);
    // The count ends the loop even if the wheel has no effect; the assertion on the zoom then
    // reports it.
    for (int i = 0; i < 40 && v.zoom_percent() < 100.0 - 1e-6; ++i) {
        QWheelEvent wheel(corner, v.mapToGlobal(corner), {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&v, &wheel);
    }
    // Notches can step past 100 percent; this lands on it exactly.
    v.zoom_actual(corner);
    ASSERT_NEAR(v.zoom_percent(), 100.0, 1e-6);
    // Each round lets a read-back finish, then gives the window time to paint and ask for what is
    // still missing.
    for (int i = 0; i < 50 && !v.missing_blocks().empty(); ++i) {
        settle();
        QTest::qWait(20);
    }
    EXPECT_TRUE(v.missing_blocks().empty());
    // The 4.0 level was erased above, so finding it here proves it was read from the file.
    EXPECT_TRUE(entry->blocks.find({1, 1})->count(4.0));
    const QImage grab = v.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const double dpr = grab.devicePixelRatio();
    int checked = 0;
    for (int y = int(v.height() - 60); y < v.height() - 4; y += 3)
        for (int x = int(v.width() - 60); x < v.width() - 4; x += 3) {
            // Takes the centre of a view pixel to source coordinates, then times 4 to a pixel of
            // the saved file.
            const QPointF f = v._to_source(QPointF(x + 0.5, y + 0.5)) * scale;
            // The position inside a 2-pixel square, from 0 up to 2: 7.3 gives 1.3 and is checked,
            // 7.8 gives 1.8 and is skipped.
            const double fx = f.x() - 2 * std::floor(f.x() / 2), fy = f.y() - 2 * std::floor(f.y() / 2);
            // Pixels near the edge of a square may blend its neighbours: only the middles count.
            if (fx < 0.4 || fx > 1.6 || fy < 0.4 || fy > 1.6 || f.x() >= squares.width() || f.y() >= squares.height()) continue;
            const int want = qRed(squares.pixel(int(f.x()), int(f.y())));
            // The grab is in device pixels, hence the factor. Flat grey 125 would miss either
            // square colour by 105, far beyond the tolerance of 2.
            EXPECT_NEAR(qRed(grab.pixel(int((x + 0.5) * dpr), int((y + 0.5) * dpr))), want, 2) << x << "," << y;
            ++checked;
        }
    // Guards against passing because every sample was skipped.
    EXPECT_GT(checked, 20);
}

}  // namespace
}  // namespace brisora
