// The window's photo list: adding, thumbnails and icons, the goal suggestion, ticks and removal,
// framing and sizes, the screen modes; on the offscreen platform (RealWindow cases under X).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include <QApplication>
#include <QGuiApplication>
#include <QDropEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/window.h"
#include "app/window_items_private.h"
#include "support/window_fixture.h"
#include "ui/compare_view.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/thumb_strip.h"

namespace brisora {
namespace {

namespace fs = std::filesystem;
using test::WindowFixture;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// A JPEG of w × h: colourful (a hue sweep), grey, or toned evenly (sepia).
enum class Look { Colour, Grey, Sepia };
// Writes the test picture for a path and hands the path back, so that a call can stand where the
// path is needed. The data is JPEG at quality 95 whatever the name's extension says: the folder
// test stores "a.png" this way.
fs::path write_jpeg(const fs::path& path, int w, int h, Look look = Look::Colour) {
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A ramp across the picture with a gentler one down it, wrapped so that it stays
            // within 0 to 255. At 64 × 48, the pixel (63, 0) gives 255 and (0, 47) gives 94; (63,
            // 47) gives 349, which wraps to 93.
            const int v = (x * 255 / std::max(1, w - 1) + y * 97 / std::max(1, h)) % 256;
            // The hue runs once round over the width, shifted by one degree a row. Sepia keeps red
            // 50 and green 30 above blue at any brightness, which makes it an even tone; the three
            // quarters leave room for that, since v = 255 gives 241, 221, 191.
            QColor c = look == Look::Colour ? QColor::fromHsv((x * 360 / std::max(1, w) + y) % 360, 200, 220)
                       : look == Look::Grey ? QColor(v, v, v)
                                             : QColor(v * 3 / 4 + 50, v * 3 / 4 + 30, v * 3 / 4);
            image.setPixelColor(x, y, c);
        }
    // The folder "in" that photo() writes to is not there in a fresh test, and saving an image
    // does not create it.
    fs::create_directories(path.parent_path());
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(image.save(q(path), "JPG", 95)) << path;
    return path;
}

// Puts an EXIF block with the orientation tag right after the JPEG's start marker.
void set_jpeg_orientation(const fs::path& path, int orientation) {
    std::string bytes = test::read_file(path);
    // The lengths are spelled out because the literals hold zero bytes, at which a string built
    // from a bare literal would end. The orientation is one byte followed by three zeros, which
    // together fill a field of four. The whole comes to 26 bytes.
    const std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +  // one entry
                             std::string("\x12\x01\x03\0\x01\0\0\0", 8) + char(orientation) + std::string(3, '\0') +
                             std::string(4, '\0');
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // The length field of a JPEG segment counts its own two bytes but not the marker before it: 6
    // + 26 bytes of payload give 34.
    const std::size_t length = payload.size() + 2;
    // JPEG stores the length with the high byte first, so 34 becomes the bytes 0 and 34. The block
    // goes in at offset 2 because the start marker takes the first two bytes.
    const std::string app1 = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    bytes.insert(2, app1);
    test::write_file(path, bytes);
}

// Records the text of every message box and closes it, as long as it lives.
struct BoxRecorder {
    // Texts in the order the boxes were closed. Tests that make several calls clear this list
    // between them; the formats are not cleared, so a test looks at the last one.
    QStringList texts;
    QList<Qt::TextFormat> formats;
    // Declared last and so destroyed first: the callback cannot run once the lists it writes to
    // are gone.
    QTimer timer;
    // Polls every 20 ms. A modal box runs its own event loop inside the call that opened it, and
    // the timer fires in that loop, so the call under test returns without help from the test.
    // Modal widgets of other kinds are left open.
    BoxRecorder() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->text();
                formats << box->textFormat();
                box->accept();
            }
        });
        timer.start();
    }
};

// Base of the tests here: a window made before the test body, photos on disk or bare list entries
// to fill it with, and a recorder that keeps message boxes from blocking. The tests read and set
// the window's own fields, and go through add_photos only where adding or its background work
// matters.
class ItemsTest : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        make();
    }
    // The strip's paths in its order.
    QStringList strip_paths() {
        // Read from the widget and not from the window's list, so that comparing the result with
        // photos shows whether the two are still in step.
        QStringList paths;
        for (int i = 0; i < w().main_view->strip->count(); ++i)
            paths << w().main_view->strip->item(i)->data(Qt::UserRole).toString();
        return paths;
    }
    QString photo(const std::string& name, int width = 64, int height = 48, Look look = Look::Colour) {
        return q(write_jpeg(dir.path() / "in" / name, width, height, look));
    }
    // Lists items without files or workers (for what does not look at files).
    void list(const QStringList& paths, const QString& mode = shell::MODE_CHOOSE) {
        // Goes past add_photos, so the paths need not exist and no message can come up. The list
        // must not be empty, since its first entry becomes the current item. Mode and current item
        // are set before _show_mode, which carries them to the view.
        for (const QString& p : paths) {
            w().photos << p;
            w()._add_item(p);
        }
        w().mode = mode;
        w().current = paths.first();
        w()._show_mode();
    }
    // A thumbnail arriving, and taken: at once, or a few passes of the event loop later.
    void arrive(const QString& path, const Payload& picture) {
        // _on_thumb takes the picture at once or, when this pass has used up its time, queues it
        // in _thumbs_due. Running the event loop until that queue is empty lets a test check the
        // outcome either way.
        w()._on_thumb(path, picture);
        while (!w()._thumbs_due.isEmpty()) QCoreApplication::processEvents();
    }
    // A fresh window, once the workers of the old one have ended.
    void remake() {
        // The table tests call this before each case, so that ticks, anchor and states of one case
        // do not reach the next. The recorded boxes belong to the fixture and are carried over.
        settle();
        window.reset();
        make();
    }
    BoxRecorder boxes;
};

// ---- adding -----------------------------------------------------------------------------------

TEST_F(ItemsTest, AFolderGivesItsAcceptedFilesInByteOrderAndKeepsItsPlace) {
    // The expected order compares bytes: the dot comes before capitals, capitals before small
    // letters, and "img10" before "img2" because '1' is less than '2'. The hidden file counts; the
    // text file and the picture in the subfolder do not. The folder's files take the folder's
    // place between the two single photos.
    const fs::path folder = dir.path() / "folder";
    for (const char* name : {"B.jpg", "a.png", "img10.jpg", "img2.jpg", ".h.jpg"}) write_jpeg(folder / name, 8, 8);
    test::write_file(folder / "t.txt", "text");
    write_jpeg(folder / "sub" / "x.jpg", 8, 8);
    const QString before = photo("first.jpg"), after = photo("last.jpg");
    w().add_photos({before, q(folder), after});
    const QString f = q(folder) + "/";
    const QStringList expected = {before, f + ".h.jpg", f + "B.jpg", f + "a.png", f + "img10.jpg", f + "img2.jpg", after};
    EXPECT_EQ(w().photos, expected);
    EXPECT_EQ(strip_paths(), expected);
    EXPECT_TRUE(boxes.texts.isEmpty());
    // New items go to the end, after what was there.
    const QString more = photo("more.jpg");
    // One of the two is listed already, so the count grows by one, from 7 to 8, and the known
    // photo keeps its first place.
    w().add_photos({more, before});
    EXPECT_EQ(w().photos.last(), more);
    EXPECT_EQ(w().photos.size(), expected.size() + 1);
}

TEST_F(ItemsTest, OneItemPerNormalPathAndLetterCaseCounts) {
    const QString a = photo("a.jpg");
    const QString folder = q(dir.path() / "in");
    // Five spellings of one file. There is no folder "x", so "x/.." has to be resolved from the
    // text of the path and not by looking it up on disk.
    const QStringList forms = {folder + "/./a.jpg", folder + "//a.jpg", folder + "/x/../a.jpg", a, a};
    w().add_photos(forms);
    EXPECT_EQ(w().photos, QStringList({a}));
    // Given directly and through its folder: one item, at its first place.
    w().add_photos({folder});
    EXPECT_EQ(w().photos.count(a), 1);

    // Two files where the file system tells letter case apart, so folding case would lose one of
    // them. In the third name the backslash is an ordinary character of the file name; treating it
    // as a separator would change the path.
    const QString upper = photo("IMG.JPG"), lower = photo("img.jpg");
    const QString slash = photo("back\\slash.jpg");
    w().add_photos({upper, lower, slash});
    EXPECT_TRUE(w().photos.contains(upper));
    EXPECT_TRUE(w().photos.contains(lower));
    EXPECT_TRUE(w().photos.contains(slash)) << qPrintable(w().photos.join(", "));
}

TEST_F(ItemsTest, AddMessages) {
    const QString unsupported = qtr("add.unsupported");
    const fs::path text = dir.path() / "notes.txt";
    test::write_file(text, "x");
    const fs::path empty_folder = dir.path() / "nothing";
    fs::create_directories(empty_folder);
    test::write_file(empty_folder / "readme.md", "x");
    const QString a_photo = photo("p.jpg");
    const fs::path text_mp4 = dir.path() / "text.mp4";
    test::write_file(text_mp4, "not a video");

    // The cases run in order on one window, so the last field is the total listed so far and not
    // what the case adds. The refusal of unsupported files shows up when a call brings nothing
    // usable, and stays away when a photo comes along or the photo is merely listed already. Two
    // videos that cannot be read give a single box, which names the first, while the two photos
    // beside them bring the total from 1 to 3.
    struct Case {
        const char* name;
        QStringList paths;
        QStringList texts;
        int added;
    } cases[] = {
        {"text only", {q(text)}, {unsupported}, 0},
        {"text and a photo", {q(text), a_photo}, {}, 1},
        {"empty folder alone", {q(empty_folder)}, {unsupported}, 1},
        {"empty folder and a photo", {q(empty_folder), a_photo}, {}, 1},
        {"nothing new", {a_photo}, {}, 1},
        {"unreadable videos", {q(text_mp4), q(dir.path() / "missing.mp4"), photo("v1.jpg"), photo("v2.jpg")},
         {qtr("video.unreadable", {{"name", "text.mp4"}})}, 3},
    };
    for (const Case& c : cases) {
        boxes.texts.clear();
        w().add_photos(c.paths);
        EXPECT_EQ(boxes.texts, c.texts) << c.name;
        EXPECT_EQ(w().photos.size(), c.added) << c.name;
    }

    // A name that looks like markup is shown as it is.
    const fs::path marked = dir.path() / "<b>bold.mp4";
    // In a rich text box the "<b>" would vanish from the name and turn the rest bold, so the
    // format is checked as well as the text.
    test::write_file(marked, "not a video");
    boxes.texts.clear();
    w().add_photos({q(marked)});
    EXPECT_EQ(boxes.texts, QStringList({qtr("video.unreadable", {{"name", "<b>bold.mp4"}})}));
    EXPECT_EQ(boxes.formats.last(), Qt::PlainText);

    // Without FFmpeg a video is a file of a kind the program does not take.
    video_io::set_ffmpeg(dir.path() / "no-ffmpeg");
    // This very file got the message about an unreadable video in the table above. With FFmpeg
    // pointed at a path that does not exist, the file gets the message for unsupported kinds
    // instead.
    boxes.texts.clear();
    w().add_photos({q(text_mp4)});
    // The FFmpeg path is set for the whole program and not for this window, so it is put back
    // before the test goes on.
    video_io::set_ffmpeg({});
    EXPECT_EQ(boxes.texts, QStringList({unsupported}));
}

TEST_F(ItemsTest, AudioOnlyVideoIsRefusedByName) {
    if (!video_io::available()) GTEST_SKIP() << "no FFmpeg";
    const fs::path novideo = dir.path() / "novideo.mp4";
    // Makes 0.2 seconds of silence: a proper MP4 with a sound track and no picture. ASSERT,
    // because without the file the name would be refused for another reason.
    ASSERT_EQ(test::run(video_io::ffmpeg().string() + " -v error -f lavfi -i anullsrc=r=8000 -t 0.2 -y " +
                        test::shell_quote(novideo.string())),
              0);
    // The photo in the same call is still added; one refused file does not stop the rest.
    w().add_photos({q(novideo), photo("a.jpg")});
    EXPECT_EQ(boxes.texts, QStringList({qtr("video.unreadable", {{"name", "novideo.mp4"}})}));
    EXPECT_EQ(w().photos.size(), 1);
}

TEST_F(ItemsTest, AfterAnAddModeTicksCurrentAndGoal) {
    const QString a = photo("a.jpg"), b = photo("b.jpg"), c = photo("c.jpg"), d = photo("d.jpg");
    // From the empty screen.
    w()._goal_auto = false;
    // The goal flag was cleared just before, so finding it set shows that an add from the empty
    // screen sets it. Both new items are ticked, the first of them becomes current, and page 1 of
    // the views, the one with the strip, comes up.
    w().add_photos({a, b});
    EXPECT_EQ(w().mode, shell::MODE_CHOOSE);
    EXPECT_EQ(w().selected, QSet<QString>({a, b}));
    EXPECT_EQ(w().current, a);
    EXPECT_TRUE(w()._goal_auto);
    EXPECT_EQ(w().views->currentIndex(), 1);
    EXPECT_EQ(w().main_view->strip->currentItem(), w()._strip_item(a));

    // On the choices screen: earlier ticks stay; the goal flag is not set again.
    w()._set_ticks({b});
    w()._goal_auto = false;
    // The new item joins the tick on b, while a, unticked just before, stays that way. The current
    // item moves to the new one.
    w().add_photos({c});
    EXPECT_EQ(w().selected, QSet<QString>({b, c}));
    EXPECT_EQ(w().current, c);
    EXPECT_FALSE(w()._goal_auto);

    // An add that appends nothing changes nothing.
    w().current = a;
    // Both paths are listed already. The current item was moved to a first, so that a jump to c
    // would be noticed.
    w().add_photos({a, c});
    EXPECT_EQ(w().current, a);
    EXPECT_EQ(w().selected, QSet<QString>({b, c}));

    // On the done screen: back to the choices with only the new items ticked.
    w().mode = shell::MODE_DONE;
    // The ticks on b and c belong to the finished round and are dropped; keeping them would put
    // those photos into the next run.
    w().add_photos({d});
    EXPECT_EQ(w().mode, shell::MODE_CHOOSE);
    EXPECT_EQ(w().selected, QSet<QString>({d}));
    EXPECT_EQ(w().current, d);
}

TEST_F(ItemsTest, ALanguageRebuildKeepsItemsThumbnailsAndStates) {
    const QString a = photo("a.jpg"), b = photo("b.jpg");
    w().add_photos({a, b});
    // The thumbnails come from background work, so they must have arrived before the rebuild for
    // the check after it to mean something.
    settle();
    ASSERT_TRUE(w().thumbs.contains(a) && w().thumbs.contains(b));
    w().status[b] = {shell::DONE, 1.0, "/out/b.jpg"};
    // Called directly, without changing the language. The window's own records must survive, and
    // the strip must again show both entries, the tick circles and the current item.
    w()._build();
    EXPECT_EQ(strip_paths(), QStringList({a, b}));
    EXPECT_TRUE(w().thumbs.contains(a) && w().thumbs.contains(b));
    EXPECT_EQ(w()._state(b), shell::DONE);
    EXPECT_TRUE(w().main_view->strip->ticks);
    EXPECT_EQ(w().main_view->strip->currentItem(), w()._strip_item(a));
}

TEST_F(ItemsTest, BadFilesAddWithoutACrashAndKeepThePlaceholder) {
    const QString gone = photo("gone.jpg");
    const fs::path zero = dir.path() / "in" / "zero.jpg";
    test::write_file(zero, "");
    // A PNG header claiming 20000 × 20000 pixels.
    const fs::path bomb = dir.path() / "in" / "bomb.bmp";
    // The file is nothing but the 54 header bytes of a BMP. Width and height are written at
    // offsets 18 and 22 with the low byte first: 20000 is 0x4E20, so each field reads 20, 4E, 00,
    // 00. At three bytes a pixel the claimed picture would need 1.2 GB.
    std::string bmp(54, '\0');
    bmp[0] = 'B', bmp[1] = 'M', bmp[14] = 40, bmp[26] = 1, bmp[28] = 24;
    const std::uint32_t side = 20000;
    for (int i = 0; i < 4; ++i) bmp[18 + i] = bmp[22 + i] = char((side >> (8 * i)) & 0xFF);
    test::write_file(bomb, bmp);
    const fs::path big = dir.path() / "big";
    fs::create_directories(big);
    // Empty files, 9000 named as text and 1000 as photos. They are listed by name, so the photos
    // count although they hold no picture.
    for (int i = 0; i < 10000; ++i)
        std::ofstream(big / (i < 9000 ? "t" + std::to_string(i) + ".txt" : "p" + std::to_string(i) + ".jpg"));
    // Removed after photo() made it, so the path is well formed but leads nowhere. Unlike a
    // missing video, a missing photo is listed: it is one of the three.
    fs::remove(gone.toStdString());
    w().add_photos({gone, q(zero), q(bomb), q(big)});
    EXPECT_EQ(w().photos.size(), 3 + 1000);
    settle();
    // No thumbnail may be kept, and the size reads as (0, 0), which stands for unknown. This holds
    // for the large BMP too, although its header names a size.
    for (const QString& p : {gone, q(zero), q(bomb)}) {
        EXPECT_FALSE(w().thumbs.contains(p)) << qPrintable(p);
        EXPECT_EQ(AppWindow::_raw_size(p), std::pair(0, 0));
    }
    w().current = gone;
    w()._show_current();
    // With the size unknown the line holds the name alone and no "0 × 0".
    EXPECT_EQ(w().main_view->info->full_text(), "gone.jpg");
}

// ---- icons --------------------------------------------------------------------------------------

// The colour of logical pixel (x, y) of an icon, read at its device pixel, in 8 bits.
QColor at(const QPixmap& icon, double x, double y) {
    // The icons have two device pixels to a logical one, so (71.5, 12.5) reads device pixel (143,
    // 25). ARGB32 undoes the premultiplied storage, so a half-transparent pixel compares by its
    // plain colour.
    return QColor::fromRgba(icon.toImage().convertToFormat(QImage::Format_ARGB32).pixel(int(x * 2), int(y * 2)));
}
// Equal within the rounding of premultiplied pixels.
bool near(const QColor& a, const QColor& b, int tolerance = 2) {
    // Storing a colour multiplied by its alpha loses a little. With alpha 60, a grey of 128 is
    // kept as 30, and 30 × 255 / 60 gives 127.5 on the way back. The default tolerance of 2 covers
    // this.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}
const QColor PLACEHOLDER = QColor::fromRgba(qRgba(128, 128, 128, 60));

TEST_F(ItemsTest, IconPixels) {
    const QString a = "/p/a.jpg", b = "/p/b.jpg", v = "/p/v.mp4";
    // There are no files behind these paths and no thumbnails, so whatever differs from the
    // placeholder was drawn as a mark.
    list({a, b, v});
    // The placeholder covers the icon; no marks drawn where there is nothing.
    w()._set_ticks({});
    w().main_view->strip->ticks = false;
    QPixmap icon = w()._strip_icon(a);
    // 84 × 56 logical pixels at a ratio of 2.
    EXPECT_EQ(icon.size(), QSize(168, 112));
    EXPECT_EQ(icon.devicePixelRatio(), 2.0);
    EXPECT_TRUE(near(at(icon, 42, 28), PLACEHOLDER));
    EXPECT_TRUE(near(at(icon, 13.5, 13.5), PLACEHOLDER));  // no tick circle
    EXPECT_TRUE(near(at(icon, 71.5, 12.5), PLACEHOLDER));  // no state
    EXPECT_TRUE(near(at(icon, 40, 53), PLACEHOLDER));      // no bar

    // Tick circles: dark when unticked, the accent when ticked.
    w().main_view->strip->ticks = true;
    // The point (8, 8) lies inside the tick circle; reading it before and after the tick leaves
    // the circle's state as the one difference.
    const QColor unticked = at(w()._strip_icon(a), 8, 8);
    w()._set_ticks({a});
    const QColor ticked = at(w()._strip_icon(a), 8, 8);
    EXPECT_LT(unticked.lightness(), 128);
    EXPECT_NEAR(ticked.green(), ui::accent().green(), 25);
    EXPECT_GT(ticked.green(), ticked.red() + 40);

    // The video badge.
    const QColor badge = at(w()._strip_icon(v), 6, 38);
    EXPECT_LT(badge.lightness(), 80);
    EXPECT_GT(badge.alpha(), 150);
    // The same point on a photo shows the bare placeholder, so the badge belongs to videos.
    EXPECT_TRUE(near(at(w()._strip_icon(a), 6, 38), PLACEHOLDER));

    // State circles.
    const struct {
        const char* state;
        QColor colour;
    } states[] = {{shell::DONE, ui::accent()}, {shell::ERROR, QColor("#C42B1C")}, {shell::SKIPPED, QColor("#9D5D00")}};
    // The state is replaced on one item and the icon drawn anew each time. The tolerance of 12
    // leaves room for blending where the mark is not fully opaque.
    for (const auto& s : states) {
        w().status[b] = {s.state, 0.0, ""};
        const QColor c = at(w()._strip_icon(b), 65, 12.5);
        EXPECT_NEAR(c.red(), s.colour.red(), 12) << s.state;
        EXPECT_NEAR(c.green(), s.colour.green(), 12) << s.state;
        EXPECT_NEAR(c.blue(), s.colour.blue(), 12) << s.state;
    }
    w().status[b] = {shell::WAIT, 0.0, ""};
    EXPECT_LT(at(w()._strip_icon(b), 65, 12.5).lightness(), 100);

    // The bar: 2 px at the start, the whole width at the end.
    const auto bar_width = [&](double f) {
        // Takes the position of the last bright green sample, reading one device pixel for each
        // logical one along row 53. A last hit at x = 2 means 2 / 2 + 1 = 2 pixels, and one at x =
        // 166 means the full 84.
        w().status[b] = {shell::WORK, f, ""};
        const QImage img = w()._strip_icon(b).toImage();
        int width = 0;
        for (int x = 0; x < 168; x += 2)
            if (QColor(img.pixel(x + 1, 53 * 2)).green() > 180) width = x / 2 + 1;
        return width;
    };
    // The bar has a least width, so an item that has just started already shows that it is being
    // worked on.
    EXPECT_EQ(bar_width(0.0), 2);
    EXPECT_EQ(bar_width(1.0), 84);
}

TEST_F(ItemsTest, APanoramaShowsItsMiddle) {
    const QString p = "/p/wide.jpg";
    list({p});
    // 4:1, red at the ends and blue in the middle half.
    QImage wide(400, 100, QImage::Format_RGB888);
    wide.fill(Qt::red);
    for (int y = 0; y < 100; ++y)
        for (int x = 100; x < 300; ++x) wide.setPixelColor(x, y, Qt::blue);
    w().thumbs[p] = wide;
    const QPixmap icon = w()._strip_icon(p);
    // The icon is 3:2, so filling it from a picture 100 high takes a strip 150 wide: columns 125
    // to 275, well inside the blue. If the whole width were squeezed in, x = 2 would fall near
    // column 10 and be red.
    for (double x : {2.0, 42.0, 82.0}) {
        const QColor c = at(icon, x, 28);
        EXPECT_GT(c.blue(), 200) << x;
        EXPECT_LT(c.red(), 60) << x;
    }
}

// ---- the suggestion -----------------------------------------------------------------------------

TEST_F(ItemsTest, SuggestionTable) {
    // Grey and sepia are tried at 12 megapixels, so that their tone and not their size decides.
    // The other two sit on either side of the size limit: 2000 × 1249 is 2,498,000 pixels and
    // suggests enlarging, while 2000 × 1250 is exactly 2,500,000 and does not.
    struct Case {
        const char* name;
        int w, h;
        Look look;
        const char* goal;
    } cases[] = {
        {"grey.jpg", 4000, 3000, Look::Grey, ui::GOAL_OLD},  {"sepia.jpg", 4000, 3000, Look::Sepia, ui::GOAL_OLD},
        {"small.jpg", 2000, 1249, Look::Colour, ui::GOAL_BIG}, {"edge.jpg", 2000, 1250, Look::Colour, ui::GOAL_SHARP},
    };
    for (const Case& c : cases) {
        const QString path = photo(c.name, c.w, c.h, c.look);
        // Put in place by hand, as an arriving thumbnail would leave it, so that _suggest can be
        // asked without background work.
        w()._thumb_src[path] = *photo_io::thumbnail(path.toStdString(), THUMB_DECODE_EDGE);
        EXPECT_EQ(w()._suggest(path), c.goal) << c.name;
    }
    const QString unreadable = q(dir.path() / "in" / "nothing.jpg");
    // With neither a thumbnail nor a readable size, the answer falls back to sharpening. A video
    // gets an empty answer, meaning no suggestion.
    EXPECT_EQ(w()._suggest(unreadable), ui::GOAL_SHARP);
    EXPECT_EQ(w()._suggest("/v/clip.mp4"), "");
}

TEST_F(ItemsTest, OnlyTheFirstItemSuggestsWhileAutomaticAndChoosing) {
    const QString grey = photo("grey.jpg", 64, 48, Look::Grey), small = photo("small.jpg");
    const Payload grey_thumb = Payload::of(*photo_io::thumbnail(grey.toStdString(), 224));
    const Payload small_thumb = Payload::of(*photo_io::thumbnail(small.toStdString(), 224));
    list({grey, small});
    // Neither picture would suggest this goal: the grey one leads to GOAL_OLD, and the colourful
    // one, at 64 × 48, to GOAL_BIG. Any suggestion taken too early therefore shows.
    w().values.insert("goal", ui::GOAL_SHARP);

    // The second item's thumbnail decides nothing, also when the first one's fails.
    arrive(grey, Payload());
    // The empty payload before it stands for a first item that could not be decoded. The second
    // item does not step in for it.
    arrive(small, small_thumb);
    EXPECT_EQ(w().values.value("goal").toString(), ui::GOAL_SHARP);
    // Not while the goal is the user's, nor outside the choices.
    w()._goal_auto = false;
    // The same thumbnail arrives three times: with the automatic flag off, with the wrong mode,
    // and with neither in the way. That the last one changes the goal shows that the earlier ones
    // were held back by these two conditions and not by the picture.
    arrive(grey, grey_thumb);
    EXPECT_EQ(w().values.value("goal").toString(), ui::GOAL_SHARP);
    w()._goal_auto = true;
    w().mode = shell::MODE_WORK;
    arrive(grey, grey_thumb);
    EXPECT_EQ(w().values.value("goal").toString(), ui::GOAL_SHARP);
    w().mode = shell::MODE_CHOOSE;
    arrive(grey, grey_thumb);
    EXPECT_EQ(w().values.value("goal").toString(), ui::GOAL_OLD);
    // Taking a suggestion does not count as the user's choice, so the flag stays on.
    EXPECT_TRUE(w()._goal_auto);
    // A thumbnail of an item no longer listed is dropped.
    arrive("/gone.jpg", grey_thumb);
    EXPECT_FALSE(w()._thumb_src.contains("/gone.jpg"));
}

TEST_F(ItemsTest, ABurstOfThumbnailsIsTakenASliceAtATime) {
    const QStringList items = {photo("a.jpg"), photo("b.jpg"), photo("c.jpg"), photo("d.jpg")};
    list(items);
    const Payload picture = Payload::of(*photo_io::thumbnail(items[0].toStdString(), 224));
    // This pass of the event loop has spent its slice: later arrivals wait their turn.
    w()._thumb_spent = THUMB_SLICE_MS;
    // One picture serves for all four, since what counts is which paths get it. With the slice
    // spent, _on_thumb must queue them and show none yet.
    for (const QString& path : items) w()._on_thumb(path, picture);
    EXPECT_TRUE(w().thumbs.isEmpty());
    ASSERT_EQ(w()._thumbs_due.size(), 4);
    // One removed meanwhile is dropped when its turn comes; the others are shown.
    w()._remove_photos({items[2]});
    while (!w()._thumbs_due.isEmpty()) QCoreApplication::processEvents();
    EXPECT_EQ(QSet<QString>(w().thumbs.keyBegin(), w().thumbs.keyEnd()), QSet<QString>({items[0], items[1], items[3]}));
    // In a later pass the slice starts anew: an arrival is taken at once.
    QCoreApplication::processEvents();
    EXPECT_LT(w()._thumb_spent, THUMB_SLICE_MS);
    // Emptied so that the entry found next can come only from the call after it. No events are
    // processed in between, which shows that the picture was taken directly and not through the
    // queue.
    w().thumbs.clear();
    w()._on_thumb(items[0], picture);
    EXPECT_TRUE(w().thumbs.contains(items[0]));
}

// ---- ticks and removal ---------------------------------------------------------------------------

TEST_F(ItemsTest, TicksAndRemovalTable) {
    const QStringList items = {"/p/a.jpg", "/p/b.jpg", "/p/c.jpg", "/p/d.jpg"};
    const QString &a = items[0], &b = items[1], &c = items[2], &d = items[3];
    // Each case starts on a fresh window with four items, nothing ticked, the first item current
    // and the choices screen up. The act is given the window as w, which hides the fixture's
    // function of that name inside it. The last three fields are the whole expected outcome, so a
    // case also shows what must stay as it was.
    struct Case {
        const char* name;
        std::function<void(AppWindow&)> act;
        QSet<QString> ticks;
        QString current;
        QString mode;
    } cases[] = {
        {"ctrl-click ticks", [&](AppWindow& w) { w._toggle_tick(b); }, {b}, a, shell::MODE_CHOOSE},
        {"ctrl-click unticks",
         [&](AppWindow& w) {
             w._toggle_tick(b);
             w._toggle_tick(b);
         },
         {},
         a,
         shell::MODE_CHOOSE},
        {"shift without anchor ranges from current", [&](AppWindow& w) { w._tick_range(c); }, {a, b, c}, a,
         shell::MODE_CHOOSE},
        {"shift on the anchor ticks it",
         [&](AppWindow& w) {
             // Two toggles leave c unticked but keep it as the anchor. The range from c to c then
             // ticks that one item; without the anchor it would start at the current item and tick
             // a and b as well.
             w._toggle_tick(c);
             w._toggle_tick(c);
             w._tick_range(c);
         },
         {c},
         a,
         shell::MODE_CHOOSE},
        {"second shift ranges from the first",
         [&](AppWindow& w) {
             w._tick_range(b);
             w._tick_range(d);
         },
         {a, b, c, d},
         a,
         shell::MODE_CHOOSE},
        {"range never unticks",
         [&](AppWindow& w) {
             // d is ticked first and lies outside the range. b, toggled twice, is the anchor, so
             // the range covers b and c, and d must keep its tick.
             w._toggle_tick(d);
             w._toggle_tick(b);
             w._toggle_tick(b);
             w._tick_range(c);
         },
         {b, c, d},
         a,
         shell::MODE_CHOOSE},
        {"removed anchor falls back to current",
         [&](AppWindow& w) {
             // The toggle makes d the anchor, and the removal takes it away. The range must then
             // start at the current item c and run backwards to b.
             w._toggle_tick(d);
             w._remove_photos({d});
             w.current = c;
             w._show_mode();
             w._tick_range(b);
         },
         {b, c},
         c,
         shell::MODE_CHOOSE},
        {"select all then none",
         [&](AppWindow& w) {
             w._select_all_clicked();
             // With everything ticked the button offers the opposite, and the second click follows
             // what the button says.
             EXPECT_EQ(w.main_view->select_btn->text(), qtr("s.select.none"));
             w._select_all_clicked();
         },
         {},
         a,
         shell::MODE_CHOOSE},
        {"remove current from the middle", [&](AppWindow& w) {
             // The item that moves up into the freed place becomes current: c after b. In the next
             // case d has nothing after it, so the one before it is taken.
             w.current = b;
             w._remove_photos({b});
         },
         {}, c, shell::MODE_CHOOSE},
        {"remove current at the end", [&](AppWindow& w) {
             w.current = d;
             w._remove_photos({d});
         },
         {}, c, shell::MODE_CHOOSE},
        {"remove another", [&](AppWindow& w) { w._remove_photos({c, "/not/listed.jpg", c}); }, {}, a,
         shell::MODE_CHOOSE},
        {"clear", [&](AppWindow& w) { w._clear_photos(); }, {}, "", shell::MODE_EMPTY},
        {"tick on the done screen", [&](AppWindow& w) {
             w.mode = shell::MODE_DONE;
             w._toggle_tick(a);
         },
         {a}, a, shell::MODE_CHOOSE},
        {"click a done item on the done screen", [&](AppWindow& w) {
             // Clicking a finished item on the done screen merely shows it; no ticks are set and
             // the screen stays.
             w.mode = shell::MODE_DONE;
             for (const QString& p : {a, b, c}) w.status[p] = {shell::DONE, 1.0, "/out"};
             w.main_view->strip->setCurrentItem(w._strip_item(b));
         },
         {}, b, shell::MODE_DONE},
        {"click a not-done item on the done screen", [&](AppWindow& w) {
             // c failed and d has no state at all. Clicking an unfinished item leads back to the
             // choices with both unfinished items ticked, ready for another run, while the
             // finished a and b are left out.
             w.mode = shell::MODE_DONE;
             for (const QString& p : {a, b}) w.status[p] = {shell::DONE, 1.0, "/out"};
             w.status[c] = {shell::ERROR, 0.0, "no"};
             w.main_view->strip->setCurrentItem(w._strip_item(c));
         },
         {c, d}, c, shell::MODE_CHOOSE},
    };
    for (const Case& cs : cases) {
        remake();
        list(items);
        // Clears whatever listing may have ticked, so that the ticks found at the end come from
        // the act.
        w()._set_ticks({});
        cs.act(w());
        EXPECT_EQ(w().selected, cs.ticks) << cs.name;
        EXPECT_EQ(w().current, cs.current) << cs.name;
        EXPECT_EQ(w().mode, cs.mode) << cs.name;
        EXPECT_EQ(strip_paths(), w().photos) << cs.name;
        // After the list is cleared there is no current item to look for on the strip.
        if (!w().current.isEmpty()) {
            EXPECT_EQ(w().main_view->strip->currentItem(), w()._strip_item(w().current)) << cs.name;
        }
    }
}

TEST_F(ItemsTest, RemovalDropsEverythingKeptButWrittenFiles) {
    const QString a = "/p/a.jpg", b = "/p/b.jpg";
    list({a, b});
    w()._set_ticks({a, b});
    // Fills the records kept by path, one after another, so that a forgotten one shows up as stale
    // data for a path that may be added again later.
    w().edits[a] = edits::Edit(1);
    w().thumbs[a] = QImage(4, 4, QImage::Format_RGB888);
    w()._thumb_src[a] = Array(4, 4, 3, DType::U8);
    w().status[a] = {shell::DONE, 1.0, "/out/a.jpg"};
    w().written[a] = "/out/a.jpg";
    w()._display.insert(a, {});
    w()._remove_photos({a});
    EXPECT_FALSE(w().selected.contains(a) || w().edits.contains(a) || w().thumbs.contains(a) ||
                 w()._thumb_src.contains(a) || w().status.contains(a) || w()._display.contains(a));
    // The path of the written file is the one record here that outlives the item.
    EXPECT_EQ(w().written.value(a), "/out/a.jpg");
    // One item left: no ticks on the strip, the select button hidden.
    EXPECT_FALSE(w().main_view->strip->ticks);
    EXPECT_TRUE(w().main_view->select_btn->isHidden());
    w()._remove_photos({b});
    // Removing the last item leads to the empty mode and page 0, the start view.
    EXPECT_EQ(w().mode, shell::MODE_EMPTY);
    EXPECT_EQ(w().views->currentIndex(), 0);
    EXPECT_TRUE(w().current.isEmpty());
}

TEST_F(ItemsTest, RemovingTheCurrentItemOnTheDoneScreenKeepsIt) {
    const QString a = "/p/a.jpg", b = "/p/b.jpg", c = "/p/c.jpg";
    list({a, b, c}, shell::MODE_DONE);
    w().status[a] = {shell::DONE, 1.0, "/out/a.jpg"};
    w()._set_ticks({a});
    // The strip's own pick of a new current entry must not reach the click handler.
    w()._remove_photos({a});
    // The strip chooses a new current entry by itself when the old one goes. b has no state, so
    // had this counted as a click, the window would have gone back to the choices and ticked the
    // unfinished items. Here b becomes current, and the screen and the empty ticks stay.
    EXPECT_EQ(w().mode, shell::MODE_DONE);
    EXPECT_EQ(w().selected, QSet<QString>());
    EXPECT_EQ(w().current, b);
    EXPECT_EQ(w().main_view->panel->page(), ui::GoalPanel::DONE);
}

TEST_F(ItemsTest, WhileARunWorksOnlyPickingActs) {
    const QString a = "/p/a.jpg", b = "/p/b.jpg";
    list({a, b}, shell::MODE_WORK);
    w()._set_ticks({a});
    // A worker that runs until released stands for the export.
    auto release = std::make_shared<std::atomic<bool>>(false);
    WorkerHandle handle;
    // The worker's function holds its own share of the flag, so the flag lives as long as the
    // thread reads it, even if the test leaves early. Storing the handle in _export_thread is what
    // makes the window take a run to be going on.
    _start_worker("fake export", [release] { while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, handle);
    w()._export_thread = handle;
    // Five attempts to change the list, the ticks or the framing; during a run they must have no
    // effect and bring up no dialog.
    w()._toggle_tick(b);
    w()._tick_range(b);
    w()._select_all(true);
    w()._remove_photos({a});
    w()._edit_photo(a);
    EXPECT_EQ(w().selected, QSet<QString>({a}));
    EXPECT_EQ(w().photos.size(), 2);
    EXPECT_TRUE(w().main_view->select_btn->isHidden());
    EXPECT_FALSE(w().main_view->remove_btn->isEnabled());
    // Cleared first, so that finding it set shows that _strip_changed marks the choice as the
    // user's.
    w()._user_picked = false;
    w()._strip_changed(w()._strip_item(b), nullptr);
    EXPECT_EQ(w().current, b);
    EXPECT_TRUE(w()._user_picked);
    // The flag goes first, since the worker loops until it sees it and could not be joined before.
    release->store(true);
    handle.join(10);
}

// ---- framing and sizes ------------------------------------------------------------------------------

TEST_F(ItemsTest, RawSizeFollowsTheOrientationAndReadsNoPixels) {
    // In EXIF, orientations 1 to 4 keep the sides and 5 to 8 turn the picture by a quarter, so 40
    // × 30 becomes 30 × 40 from 5 onwards.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const QString path = photo("o" + std::to_string(orientation) + ".jpg", 40, 30);
        set_jpeg_orientation(path.toStdString(), orientation);
        const auto expected = orientation >= 5 ? std::pair(30, 40) : std::pair(40, 30);
        EXPECT_EQ(AppWindow::_raw_size(path), expected) << orientation;
    }
    // The same rule for TIFF, tested where the tiffset tool is installed. The array takes height
    // before width, so the saved picture is 40 wide and 30 high. Tag 274 is the orientation, and 8
    // is one of the values that turn it.
    if (test::have_program("tiffset")) {
        const fs::path tif = dir.path() / "in" / "turned.tif";
        photo_io::Photo source;
        source.rgb = Array::zeros(30, 40, 3, DType::U8);
        photo_io::save_photo(source.rgb, source, tif.string(), "tiff16");
        ASSERT_EQ(test::run("tiffset -s 274 8 " + test::shell_quote(tif.string())), 0);
        EXPECT_EQ(AppWindow::_raw_size(q(tif)), std::pair(30, 40));
    }
    // Missing, truncated, not a photo.
    const QString whole = photo("whole.jpg", 40, 30);
    const fs::path cut = dir.path() / "in" / "cut.jpg";
    // Twenty bytes still begin like a JPEG but end before the size is stated.
    test::write_file(cut, test::read_file(whole.toStdString()).substr(0, 20));
    const fs::path text = dir.path() / "in" / "text.jpg";
    test::write_file(text, "hello");
    for (const fs::path& bad : {dir.path() / "none.jpg", cut, text}) EXPECT_EQ(AppWindow::_raw_size(q(bad)), std::pair(0, 0)) << bad;
    // A file replaced under the same name is read again.
    write_jpeg(whole.toStdString(), 20, 10);
    struct stat st {};
    ::stat(whole.toUtf8().constData(), &st);
    EXPECT_EQ(AppWindow::_raw_size(whole), std::pair(20, 10));
}

TEST_F(ItemsTest, SourceSizeAppliesTheFraming) {
    const QString p = photo("big.jpg", 400, 300);
    EXPECT_EQ(w()._source_size(p), std::pair(400, 300));
    // The last two numbers of the crop are a width and a height as shares of the photo, not a
    // second corner: half of 400 × 300 gives 200 × 150.
    w().edits[p] = edits::Edit(0, 0.0, edits::Crop{0.25, 0.25, 0.5, 0.5});
    EXPECT_EQ(w()._source_size(p), std::pair(200, 150));
    w().edits[p] = edits::Edit(1);
    EXPECT_EQ(w()._source_size(p), std::pair(300, 400));
    EXPECT_EQ(w()._edit_for(""), edits::NONE);
    // A framing stored under a video's path is ignored, since framing is for photos; an empty path
    // likewise gives no framing.
    w().edits["/v/clip.mp4"] = edits::Edit(1);
    EXPECT_EQ(w()._edit_for("/v/clip.mp4"), edits::NONE);
}

TEST_F(ItemsTest, FramingChangedTable) {
    const QString a = "/p/a.jpg", b = "/p/b.jpg";
    // The states that end an item's work are dropped, because the result no longer matches the
    // framing. An item still waiting has no result yet and keeps its place in the queue.
    struct Case {
        const char* state;
        bool cleared;
    } cases[] = {{shell::DONE, true}, {shell::ERROR, true}, {shell::SKIPPED, true}, {shell::WAIT, false}};
    for (const Case& c : cases) {
        remake();
        list({a, b}, shell::MODE_DONE);
        w().status[a] = {c.state, 0.0, "x"};
        // b is the control: it has a state and a cached picture too, and must lose neither when
        // the framing of a changes.
        w().status[b] = {shell::DONE, 1.0, "/out/b.jpg"};
        w()._display.insert(a, {});
        w()._display.insert(b, {});
        w()._loaded = {std::pair{a, edits::NONE}, nullptr};
        w()._restored = {RestoreKey{a, edits::NONE, false, std::nullopt, false}, std::make_shared<const Array>()};
        w()._shown = {a, "original"};
        w()._set_ticks({});
        w()._framing_changed({a});
        EXPECT_EQ(!w().status.contains(a), c.cleared) << c.state;
        EXPECT_TRUE(w().status.contains(b));
        EXPECT_FALSE(w()._display.contains(a));
        EXPECT_TRUE(w()._display.contains(b));
        // The loaded photo and the restored result were held for a with its old framing, so both
        // must be let go; keeping them would show or export the old cut.
        EXPECT_FALSE(w()._loaded.first.has_value());
        EXPECT_FALSE(w()._restored.first.has_value());
        EXPECT_EQ(w().selected, QSet<QString>({a}));
        EXPECT_EQ(w().mode, shell::MODE_CHOOSE) << c.state;
        EXPECT_NE(w()._shown, std::pair(a, QString("loading")));
    }
}

TEST_F(ItemsTest, ACancelledOrUnchangedFramingChangesNothing) {
    const QString p = photo("p.jpg", 80, 60);
    list({p}, shell::MODE_DONE);
    w().status[p] = {shell::DONE, 1.0, "/out/p.jpg"};
    w()._display.insert(p, {});
    int asked = 0;
    std::optional<edits::Edit> answer;
    // Takes the place of the dialog, so none opens. It reads answer by reference, and the test
    // changes that between calls: empty stands for cancelled, edits::NONE for accepted without a
    // change. The checks inside run on each call and confirm that the unframed size and the
    // framing in force are passed in.
    w()._ask_crop = [&](const Array& preview, std::pair<int, int> size, const edits::Edit& old, auto text,
                        const QString& name) {
        ++asked;
        EXPECT_EQ(preview.width(), 80);
        EXPECT_EQ(size, std::pair(80, 60));
        EXPECT_EQ(old, w().edits.value(p, edits::NONE));
        EXPECT_EQ(name, "p.jpg");
        EXPECT_FALSE(text(40, 30).isEmpty());
        return answer;
    };
    w()._edit_photo(p);
    answer = edits::NONE;
    w()._edit_photo(p);
    // The dialog was asked for both times, so the unchanged state below is due to the answers and
    // not to a call that gave up early.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(w()._state(p), shell::DONE);
    EXPECT_TRUE(w()._display.contains(p));
    EXPECT_EQ(w().mode, shell::MODE_DONE);

    // A new framing: the state goes, the thumbnail source is the preview, the item is ticked.
    answer = edits::Edit(1);
    w()._edit_photo(p);
    EXPECT_EQ(w()._state(p), "");
    EXPECT_EQ(w().edits.value(p), edits::Edit(1));
    // The kept source stays unturned at 80 wide, and the turn is applied when the thumbnail is
    // made from it, which gives 60 × 80. A later framing can thus start from the whole picture.
    EXPECT_EQ(w()._thumb_src.value(p).width(), 80);
    EXPECT_EQ(w().thumbs.value(p).size(), QSize(60, 80));
    EXPECT_EQ(w().mode, shell::MODE_CHOOSE);
    // Back to the whole photo removes the entry.
    answer = edits::Edit(0);
    // A framing that changes nothing is not stored, so having no entry and being unframed mean the
    // same.
    w()._edit_photo(p);
    EXPECT_FALSE(w().edits.contains(p));

    // An unreadable photo opens no dialog.
    const QString bad = q(dir.path() / "in" / "bad.jpg");
    test::write_file(bad.toStdString(), "no");
    w().photos << bad;
    w()._edit_photo(bad);
    // Four calls so far: cancelled, unchanged, turned and turned back. The unreadable photo adds a
    // message and no fifth one.
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(boxes.texts, QStringList({qtr("add.edit_failed")}));
}

TEST_F(ItemsTest, CropResultText) {
    w().values.insert("goal", ui::GOAL_BIG);
    // The text gives the size of the finished photo and not of the crop, so it depends on the
    // goal: enlarging twice turns 1200 × 800 into 2400 × 1600.
    w().values.insert("big_mode", ui::BIG_2);
    EXPECT_EQ(w()._crop_result_text(1200, 800), qtr("crop.result", {{"size", "2400 \u00d7 1600"}}));
}

// ---- screen modes and the current item -----------------------------------------------------------

TEST_F(ItemsTest, ShowModeAppliesEachMode) {
    const QString a = "/p/a.jpg", b = "/p/b.mp4";
    list({a, b});
    ui::MainView* mv = w().main_view;
    for (const char* m : {shell::MODE_CHOOSE, shell::MODE_WORK, shell::MODE_DONE}) {
        w().mode = m;
        w()._show_mode();
        // The work screen locks the buttons that change the list and hides the select button; the
        // other two screens leave them usable. Running through the modes on one window also shows
        // that the lock is lifted again.
        const bool working = w().mode == shell::MODE_WORK;
        EXPECT_EQ(w().views->currentIndex(), 1) << m;
        EXPECT_EQ(mv->remove_btn->isEnabled(), !working) << m;
        EXPECT_EQ(mv->add_btn->isEnabled(), !working) << m;
        EXPECT_EQ(mv->edit_btn->isEnabled(), !working) << m;
        EXPECT_EQ(mv->select_btn->isHidden(), working) << m;
        const int page = working ? ui::GoalPanel::WORK
                         : w().mode == shell::MODE_DONE ? ui::GoalPanel::DONE
                                                         : ui::GoalPanel::CHOOSE;
        EXPECT_EQ(mv->panel->page(), page) << m;
    }
    // A stale current item becomes the first, without a selection notice.
    int picked = 0;
    QObject::connect(mv->strip, &QListWidget::currentItemChanged, [&] { ++picked; });
    w().mode = shell::MODE_CHOOSE;
    w().current = "/p/gone.jpg";
    // The current path is not in the list, so _show_mode has to choose one itself and mark it on
    // the strip.
    w()._show_mode();
    EXPECT_EQ(w().current, a);
    EXPECT_EQ(mv->strip->currentItem(), w()._strip_item(a));
    // An empty list: the start view, the view cleared.
    w().photos.clear();
    // Set to something first, so that the empty pair found below shows a real clearing. The mode
    // still says choices at this point; _show_mode changes it on finding the list empty.
    w()._shown = {a, "original"};
    w()._show_mode();
    EXPECT_EQ(w().mode, shell::MODE_EMPTY);
    EXPECT_EQ(w().views->currentIndex(), 0);
    EXPECT_EQ(w()._shown, std::pair(QString(), QString()));
}

TEST_F(ItemsTest, InfoLineAndMessages) {
    const QString p = photo("a.jpg", 400, 300);
    list({p});
    ui::MainView* mv = w().main_view;
    w().edits[p] = edits::Edit(1);
    w()._show_current();
    // The scissors mark a framed item, and the size is the one after the quarter turn: 400 × 300
    // reads as 300 × 400. The tooltip holds the full path, since the line has just the file name.
    EXPECT_EQ(mv->info->full_text(), QString::fromUtf8("\u2702 a.jpg \u00b7 300 \u00d7 400"));
    EXPECT_EQ(mv->info->toolTip(), p);

    // Percentages are cut down, not rounded: 0.426 gives 42. But 0.29 × 100 is 28.999… in floating
    // point, so cutting that directly would show 28 where 29 is due. The last row, an item without
    // a state, must clear the message of the row before.
    const struct {
        Status record;
        QString message;
    } states[] = {
        {{shell::WAIT, 0.0, ""}, qtr("s.work.queued")},
        {{shell::WORK, 0.426, ""}, qtr("s.work.item", {{"step", "Working"}, {"percent", 42}})},
        {{shell::WORK, 0.29, ""}, qtr("s.work.item", {{"step", "Working"}, {"percent", 29}})},
        {{shell::WORK, 1.0, ""}, qtr("s.work.item", {{"step", "Working"}, {"percent", 100}})},
        {{shell::ERROR, 0.0, "disk full"}, qtr("s.view.error", {{"reason", "disk full"}})},
        {{shell::SKIPPED, 0.0, "nothing"}, qtr("s.view.skipped", {{"reason", "nothing"}})},
        {{}, ""},
    };
    for (const auto& s : states) {
        w().status[p] = s.record;
        w()._show_current();
        EXPECT_EQ(mv->compare->message(), s.message) << qPrintable(s.record.state);
    }
    EXPECT_TRUE(mv->compare->message().isEmpty());
    // Until a step is named, the message says "Working"; from here on it carries the name of the
    // step.
    w()._export_step = "Sharpening";
    w().status[p] = {shell::WORK, 0.5, ""};
    w()._show_current();
    EXPECT_EQ(mv->compare->message(), qtr("s.work.item", {{"step", "Sharpening"}, {"percent", 50}}));
}

TEST_F(ItemsTest, TheViewShowsACachedResultOrTheCachedPictureWithoutReadingAgain) {
    const QString a = "/p/a.jpg", b = "/p/b.jpg", c = "/p/c.jpg";
    list({a, b, c}, shell::MODE_DONE);
    ui::CompareView* view = w().main_view->compare;
    // Height comes first: the source is 400 × 300 and the result 800 × 600, which matches the
    // scale of 2 given with the entry.
    const Array source(300, 400, 3, DType::U8), result(600, 800, 3, DType::U8);
    for (const QString& p : {a, b}) {
        w().status[p] = {shell::DONE, 1.0, ""};
        w().written[p] = p + ".out.png";
        w()._keep_result(p, _result_entry(source, result, {2.0, 2.0}, w().written[p]));
    }
    // Counts the read-backs started so far; that it stays the same is how the test knows that
    // nothing was read from disk again.
    const int reads = w()._refill_gen;

    // Saved and cached: the comparison at once, its entry now the most recent, nothing read back.
    w().current = a;
    w()._shown = {};
    w()._show_current();
    EXPECT_EQ(w()._shown, std::pair(a, QString("result")));
    EXPECT_TRUE(view->has_photo());
    EXPECT_TRUE(view->comparing());
    // Showing an entry moves it to the end and makes no second one. The end is the most recent
    // place, and b stood there after the loop above.
    EXPECT_EQ(w()._results.size(), 2);
    EXPECT_EQ(std::prev(w()._results.end())->first, a);
    // Shown again (a progress report): the view keeps its zoom, the entry its place at the end.
    view->zoom_by(2.0);
    const double zoom = view->zoom();
    // Puts b back at the end, so that the next showing has to move a there once more. The zoom is
    // compared because loading the picture into the view again would reset what the user had set.
    w()._keep_result(b, *w()._results.get(b));
    w()._show_current();
    EXPECT_EQ(view->zoom(), zoom);
    EXPECT_EQ(std::prev(w()._results.end())->first, a);
    EXPECT_EQ(w()._refill_gen, reads);
    EXPECT_FALSE(w()._refilling && !w()._refilling->second);

    // Dropped from the cache: "Opening…" and one whole read-back, however often it is shown.
    w()._results.erase(a);
    // Forgets what is on the view, so that the call has to choose anew and cannot stop at "already
    // shown".
    w()._shown = {};
    w()._show_current();
    w()._show_current();
    EXPECT_EQ(w()._shown, std::pair(a, QString("loading")));
    EXPECT_EQ(view->message(), qtr("s.view.loading"));
    // Two showings, one read-back: the second finds the first still under way.
    EXPECT_EQ(w()._refill_gen, reads + 1);

    // Not saved, its picture decoded before: shown from the cache, nothing decoded again.
    w().status.remove(c);
    // The entry carries the key that _display_key gives for the item now, so it counts as its
    // current picture. The count of decodes is noted afterwards and must not move.
    w()._display.insert(c, {w()._display_key(c), _source_levels(source)});
    const int loads = w()._display_gen;
    w().current = c;
    w()._shown = {};
    w()._show_current();
    EXPECT_EQ(w()._shown, std::pair(c, QString("original")));
    EXPECT_TRUE(view->has_photo());
    EXPECT_FALSE(view->comparing());
    EXPECT_EQ(w()._display_gen, loads);
    // Without it: an empty view while it is decoded.
    w()._display.erase(c);
    w()._shown = {};
    w()._show_current();
    EXPECT_FALSE(view->has_photo());
    // With the cached picture gone, a decode is started, and until it ends the view must be empty
    // instead of showing the item before.
    EXPECT_EQ(w()._display_gen, loads + 1);
    settle();
}

// A stand-in FFmpeg whose listing says: a 1920 × 1080 video of ten minutes at 25 frames a second.
void fake_ffmpeg(const fs::path& folder) {
    // FFmpeg called with an input and no output prints what it found on the error stream and exits
    // with a failure, and the script does the same. The quoted EOF keeps the shell from expanding
    // anything in the text.
    const fs::path script = folder / "ffmpeg";
    test::write_file(script,
                     "#!/bin/sh\ncat >&2 <<'EOF'\nInput #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x':\n"
                     "  Duration: 00:10:00.00, start: 0.000000, bitrate: 1500 kb/s\n"
                     "  Stream #0:0[0x1](und): Video: h264 (High), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR "
                     "16:9], 5000 kb/s, 25 fps, 25 tbr, 12800 tbn (default)\nEOF\nexit 1\n");
    // The script must be executable to be started. The test that calls this has to put the FFmpeg
    // path back at its end, since the setting outlasts the window.
    fs::permissions(script, fs::perms::owner_all);
    video_io::set_ffmpeg(script);
}

TEST_F(ItemsTest, TrimmedVideosShowTheirLength) {
    fake_ffmpeg(dir.path());
    // The trims begin at 0, so the end is also the length. The two halves show the rounding: 75.5
    // goes up to 76 and 74.5 down to 74, each to the even second, so they read 1:16 and 1:14.
    const struct {
        const char* name;
        double end;
        const char* tail;
    } cases[] = {{"a.mp4", 125, "2:05"}, {"b.mp4", 75.5, "1:16"}, {"c.mp4", 74.5, "1:14"}};
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.name;
        test::write_file(file, "x");
        const QString p = q(file);
        w().photos = {p};
        w().current = p;
        w().trims[p] = {0.0, c.end};
        w()._show_current();
        EXPECT_EQ(w().main_view->info->full_text(),
                  QString::fromUtf8("\u2702 %1 \u00b7 1920 \u00d7 1080 \u00b7 %2").arg(c.name, c.tail));
    }
    // The trim dialog's seam: an accepted trim is stored, the whole video removes it.
    const QString v = q(dir.path() / "a.mp4");
    list({v});
    w().trims.clear();
    // Two layers with different meanings: an empty outer one is a cancelled dialog, and a filled
    // outer one with nothing inside asks for the whole video.
    std::optional<std::optional<Trim>> answer = std::optional<Trim>(Trim{1.0, 5.0});
    w()._ask_trim = [&](const video_io::VideoInfo& info, const std::optional<Trim>&, const QString& name) {
        EXPECT_EQ(info.width, 1920);
        EXPECT_EQ(name, "a.mp4");
        return answer;
    };
    w()._edit_photo(v);
    EXPECT_EQ(w().trims.value(v), Trim(1.0, 5.0));
    // The details the window hands out already have the trim applied: 5 − 1 = 4 seconds in place
    // of the ten minutes in the listing.
    EXPECT_EQ(w()._video_info(v)->duration, 4.0);
    // The type is written out so that the outer layer is filled and the inner one empty. A bare {}
    // would empty the outer one and so mean cancelled.
    answer = std::optional<Trim>();
    w()._edit_photo(v);
    EXPECT_FALSE(w().trims.contains(v));
    video_io::set_ffmpeg({});
}

// ---- under a real window ---------------------------------------------------------------------------

class RealWindow : public ItemsTest {
protected:
    void SetUp() override {
        // Tested before the base sets anything up, so a skipped test makes no window. The skip
        // leaves this function at once and keeps the test body from running.
        if (QGuiApplication::platformName() == "offscreen")
            GTEST_SKIP() << "needs a real window (its own ctest entry runs it under xvfb-run)";
        ItemsTest::SetUp();
        w().resize(1180, 760);
        w().show();
        w().activateWindow();
        // Mouse positions and screen grabs need a window that is really on the screen, so a
        // timeout here ends the test before its body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w()));
    }
    // Clicks an entry of the strip at (x, y) inside its cell.
    void click_entry(int row, QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The cell's rectangle is in the viewport's coordinates, so the click goes to the viewport
        // and not to the strip itself, whose frame could shift it.
        ui::ThumbStrip* strip = w().main_view->strip;
        const QRect cell = strip->visualItemRect(strip->item(row));
        QTest::mouseClick(strip->viewport(), Qt::LeftButton, modifiers, cell.topLeft() + at);
    }
};

TEST_F(RealWindow, DroppedFolderTickGesturesAndDeleteOnTheDoneScreen) {
    const fs::path folder = dir.path() / "drop";
    // Two digits in each name make byte order and number order the same, so row n of the strip is
    // photo n.
    for (int i = 0; i < 50; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%02d.jpg", i);
        write_jpeg(folder / name, 96, 64);
    }
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(q(folder))});
    QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Handed to the window directly, without a real drag. The event holds a pointer to the data,
    // which therefore has to outlive it.
    w().dropEvent(&drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_EQ(w().photos.size(), 50);
    // The thumbnails are made in the background; this runs the event loop until all 50 are in or
    // 30 seconds have passed.
    QTRY_COMPARE_WITH_TIMEOUT(w().thumbs.size(), 50, 30000);
    QCoreApplication::processEvents();

    // The thumbnails are on the screen: the first entry's middle is neither blank nor grey.
    ui::ThumbStrip* strip = w().main_view->strip;
    const QImage shot = strip->viewport()->grab().toImage();
    const QRect cell = strip->visualItemRect(strip->item(0));
    // The cell is in logical pixels and the grabbed image in device pixels, hence the factor; on a
    // screen with a ratio of 2 the unscaled point would miss the middle.
    const QColor middle = shot.pixelColor(cell.center() * shot.devicePixelRatio());
    // The gap between the strongest and weakest channel is 0 for grey, white or black, so the
    // placeholder fails this. The test pictures are drawn with a gap of about 170, which leaves
    // ample room for JPEG and scaling.
    EXPECT_GT(std::max({middle.red(), middle.green(), middle.blue()}) -
                  std::min({middle.red(), middle.green(), middle.blue()}),
              40);

    // Ctrl-click and the tick corner tick one item each; Shift-click ranges; none moves the current one.
    w()._set_ticks({});
    // The first click hits the tick corner of entry 1. The Ctrl-click then ticks 3 and makes it
    // the anchor, so the Shift-click on 5 covers 3 to 5, and the tick on 1 stays.
    click_entry(1, {10, 10});
    click_entry(3, {50, 40}, Qt::ControlModifier);
    click_entry(5, {50, 40}, Qt::ShiftModifier);
    // A reference to the window's list, so after the removal further down its indexes mean the
    // shortened list.
    const QStringList& p = w().photos;
    EXPECT_EQ(w().selected, QSet<QString>({p[1], p[3], p[4], p[5]}));
    EXPECT_EQ(w().current, p[0]);
    // A plain click shows the item.
    click_entry(2, {50, 40});
    EXPECT_EQ(w().current, p[2]);

    // Delete on the done screen removes the current item and stays there.
    w().status[p[2]] = {shell::DONE, 1.0, "/out/p02.jpg"};
    w().mode = shell::MODE_DONE;
    w()._show_mode();
    w().activateWindow();
    QTest::keyClick(&w(), Qt::Key_Delete);
    EXPECT_EQ(w().photos.size(), 49);
    EXPECT_EQ(w().mode, shell::MODE_DONE);
    // The entry that moved up into the freed third place is the new current item.
    EXPECT_EQ(w().current, w().photos[2]);
}

}  // namespace
}  // namespace brisora
