// The export run of the main window: its caches, the target of a redo, the words of errors and
// steps, the worker and the window's side of the run, on the offscreen platform.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QSettings>

#include <gtest/gtest.h>

#include "app/results.h"
#include "app/window.h"
#include "engine/memory.h"
#include "engine/models.h"
#include "engine/session.h"
#include "engine/video.h"
#include "video/video_io.h"
#include "platform/child_process.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/window_fixture.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/theme.h"

namespace brisora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

/// A small photo written as `name` in `folder`: a gradient, so crops and turns are visible.
fs::path write_photo(const fs::path& folder, const std::string& name, int w = 48, int h = 32, bool noise = false) {
    Array rgb(h, w, 3, DType::U8);
    // The seed is fixed, so a photo asked for with the same arguments has the same pixels on every
    // run.
    std::uint32_t seed = 7;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The generator wraps modulo 2^32 and steps once per channel, also when no noise
                // is asked. Noise takes the top byte because the low bits of such a generator
                // repeat after short periods.
                seed = seed * 1664525u + 1013904223u;
                // The gradient wraps past 255: at x = 47, y = 31, c = 2 the sum is 235 + 93 + 80 =
                // 408, stored as 152. The offset of 40 per channel keeps the picture from being
                // grey.
                rgb.at<std::uint8_t>(y, x, c) = noise ? std::uint8_t(seed >> 24) : std::uint8_t((x * 5 + y * 3 + c * 40) % 256);
            }
    photo_io::Photo photo;
    photo.path = name;
    photo.rgb = rgb;
    const fs::path path = folder / name;
    const std::string ext = path.extension().string();
    // An extension other than ".png" gives JPEG data, so callers choose the format through the
    // name alone.
    photo_io::save_photo(rgb, photo, path.string(), ext == ".png" ? "png" : "jpeg");
    return path;
}

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }


/// What the worker reported, in the order it reached the GUI thread.
struct Event {
    std::string kind;  // "item", "step", "progress", "result", "done"
    // Stays -1 for "done", which belongs to the whole run, so a search by item index passes over
    // it.
    int index = -1;
    QString state;     // item: the state; step: the step id
    QString detail;
    // Set for "progress" alone; `cancelled` goes with "done" and `entry` with "result". In other
    // kinds these three keep their defaults and mean nothing.
    double fraction = 0.0;
    bool cancelled = false;
    Payload entry;

    // The constructor takes the fields that items and steps share. The default arguments let a
    // progress, result or done event be built short and have its one special field set afterwards.
    Event(std::string kind_, int index_ = -1, QString state_ = {}, QString detail_ = {})
        : kind(std::move(kind_)), index(index_), state(std::move(state_)), detail(std::move(detail_)) {}
};

/// Records every export signal of the bridge, delivered queued like the window's handlers.
class Recorder {
public:
    // Connects with `context` as the receiver, so a signal emitted on the worker's thread is
    // queued to the thread the recorder was made on, and `events` is touched by that thread alone.
    // Make the recorder before the run, and read `events` after `run` has delivered the queue.
    explicit Recorder(_Bridge& bridge) {
        QObject::connect(&bridge, &_Bridge::exportItem, &context, [this](int i, const QString& s, const QString& d) {
            events.push_back({"item", i, s, d});
        });
        QObject::connect(&bridge, &_Bridge::exportStep, &context,
                         [this](int i, const QString& s) { events.push_back({"step", i, s}); });
        QObject::connect(&bridge, &_Bridge::exportProgress, &context, [this](int i, double f) {
            Event e{"progress", i};
            e.fraction = f;
            events.push_back(e);
        });
        QObject::connect(&bridge, &_Bridge::exportResult, &context, [this](int i, const Payload& p) {
            Event e{"result", i};
            e.entry = p;
            events.push_back(e);
        });
        QObject::connect(&bridge, &_Bridge::exportDone, &context, [this](bool c) {
            Event e{"done"};
            e.cancelled = c;
            events.push_back(e);
        });
    }
    /// The item states reported for item i, in order.
    QStringList states(int i) const {
        // An item the worker did not reach gives an empty list, which the tests on stopping use to
        // tell "not started" from "stopped".
        QStringList out;
        for (const Event& e : events)
            if (e.kind == "item" && e.index == i) out << e.state;
        return out;
    }
    // Gives the first match, or null when there is none. The pointer leads into `events`, so it
    // goes stale with the next recorded event or a `clear()`; copy what must outlast the run.
    const Event* item(int i, const QString& state) const {
        for (const Event& e : events)
            if (e.kind == "item" && e.index == i && e.state == state) return &e;
        return nullptr;
    }
    std::vector<Event> events;
    // Declared after `events`, so it is destroyed first and takes the connections with it. No
    // signal can then reach a vector that is already gone.
    QObject context;
};

/// Files in a folder whose names end in ".part".
int part_files(const fs::path& folder) {
    // Looks through subfolders as well, so a temporary file left beside the results or below them
    // is counted.
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().string().ends_with(".part")) ++n;
    return n;
}

fs::path video_fixture(const std::string& name) { return test::build_dir() / "test_fixtures" / "video" / name; }

// The defaults give a job with something to do at the photo's own size. With denoise 0 and scale 1
// nothing is left to do, and the worker skips the item.
pipeline::EnhanceSettings photo_job(double denoise = 0.5, int scale = 1) {
    pipeline::EnhanceSettings s;
    s.denoise = denoise;
    s.scale = scale;
    return s;
}

/// A video job: enlarged by `scale`, or at 1× only steadied (the quickest there is).
pipeline::EnhanceSettings video_job(int scale = 2) {
    pipeline::EnhanceSettings s;
    // Scale 2 gives denoise 0.5 without deflicker; scale 1 gives denoise 0 with deflicker, so that
    // there is still one thing to do.
    s.denoise = scale > 1 ? 0.5 : 0.0;
    s.deflicker = scale == 1;
    s.scale = scale;
    s.video = true;
    return video::settings_for(s);
}

// A window over test models, whose probe answers "processor" at once.
class ExportTest : public test::WindowFixture {
protected:
    // The models folder is changed before old sessions are released and the window is made, so the
    // window starts with the test models and with no session kept from an earlier test.
    void SetUp() override {
        WindowFixture::SetUp();
        models::set_models_dir(test::build_dir() / "test_models");
        session::release_sessions();
        make();
    }
    // Mirrors the setup: the base fixture is taken down first, then the sessions on the test
    // models are released, and last the models folder is reset, so the next test inherits neither.
    void TearDown() override {
        WindowFixture::TearDown();
        session::release_sessions();
        models::set_models_dir({});
    }
    /// A request for `paths` into `out`: photos with `settings` at their size times its scale,
    /// videos with `video_job(video_scale)`.
    std::shared_ptr<ExportRequest> request(const QStringList& paths, const pipeline::EnhanceSettings& settings,
                                           const fs::path& out, const std::string& fmt = "same",
                                           int video_scale = 1) {
        // Builds by hand the request that the worker takes, so a test can run `_export_job`
        // without the window's start button, its questions or its checks.
        auto r = std::make_shared<ExportRequest>();
        r->paths = paths;
        for (const QString& path : paths) {
            Job job;
            const bool is_video = video_io::is_video(path.toStdString());
            job.settings = is_video ? video_job(video_scale) : settings;
            // For a photo this size is multiplied by the scale: 48 × 32 at scale 2 gives a job of
            // 96 × 64. For a video it stands only where the probe gives no answer.
            auto [w0, h0] = AppWindow::_raw_size(path);
            if (is_video) {
                const auto info = video_io::probe(path.toStdString());
                // A video's size comes from `output_size` rather than a plain product, so that the
                // job carries the size the video code itself works out.
                if (info) std::tie(w0, h0) = video::output_size(info->width, info->height, video_scale);
                job.size = {w0, h0};
            } else {
                job.size = {w0 * settings.scale, h0 * settings.scale};
            }
            r->jobs.insert(path, job);
        }
        r->fmt_choice = fmt;
        r->folder = q(out);
        // The processor is the default engine, so no graphics card is needed; a test that wants
        // the other engine changes the field before the run.
        r->engine = session::ENGINE_CPU;
        r->values = w().values;
        return r;
    }
    /// Runs the worker on its own thread to its end and delivers what it reported.
    void run(std::shared_ptr<ExportRequest> r, CancelFlagPtr cancel = new_cancel_flag()) {
        // The request and the flag are captured by value, so the worker holds its own shares of
        // them. A test that wants to stop the run keeps a copy of the flag and sets it from a
        // signal.
        WorkerHandle h = w()._spawn([this, r, cancel] { w()._export_job(r, cancel); }, AppWindow::Lane::None, "export");
        // A worker that hangs fails here after 120 seconds. The assertion leaves this helper
        // alone, not the calling test, which then goes on with whatever was recorded.
        ASSERT_TRUE(h.join(120));
        // The worker's signals wait in this thread's queue until now. Without this step the
        // recorder would still be empty after the join.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
};

// ---- words ------------------------------------------------------------------------------------

TEST(ExportWords, GigabytesHaveOneDecimalInTheLanguagesMark) {
    // The unit is 2^30 bytes: 2'684'354'560 / 1'073'741'824 = 2.5. A value of 1.05 units is
    // 1'127'428'915.2 bytes, so the last two cases, one byte apart, round to different tenths. A
    // negative count reads as 0.0.
    const struct {
        const char* language;
        std::int64_t bytes;
        const char* want;
    } cases[] = {
        {"en", 2'684'354'560, "2.5"}, {"de", 2'684'354'560, "2,5"}, {"it", 2'684'354'560, "2,5"},
        {"en", 0, "0.0"},             {"en", -5, "0.0"},            {"en", 1'073'741'824, "1.0"},
        {"en", 1'127'428'916, "1.1"}, {"en", 1'127'428'915, "1.0"},  // either side of 1.05
    };
    for (const auto& c : cases) {
        i18n::set_language(c.language);
        EXPECT_EQ(_gigabytes(c.bytes), c.want) << c.language << " " << c.bytes;
    }
    // The language is shared by the whole process, so it is set back for the tests that follow.
    i18n::set_language("en");
}

TEST(ExportWords, ErrorsBecomeTheirSentence) {
    i18n::set_language("en");
    const QString memory = "not enough memory for a result this large; try a smaller enlargement";
    const QString permission = "Brisora may not write in that folder";
    const QString full = "the disk is full";
    const QString other = "an unexpected error (the details are in the log)";
    // Three things decide the sentence: the exception's type, its errno, and certain phrases in
    // its text. The phrases are matched narrowly: "Not enough memory resources" counts, while a
    // bare lower-case "not enough memory" without ENOMEM gets the general sentence.
    const struct {
        const char* name;
        std::function<void()> raise;
        QString want;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, memory},
        {"reader out of memory", [] { throw IoError("not enough memory to read 'a.jpg'", ENOMEM); }, memory},
        {"bad allocation text", [] { throw RuntimeError("std::bad_alloc: bad allocation"); }, memory},
        {"Not enough memory text", [] { throw RuntimeError("Not enough memory resources"); }, memory},
        {"runtime allocation", [] { throw RuntimeError("Failed to allocate memory for requested buffer"); }, memory},
        {"lower-case not enough memory", [] { throw RuntimeError("not enough memory"); }, other},
        {"EACCES", [] { throw IoError("cannot write", EACCES); }, permission},
        {"EPERM", [] { throw IoError("cannot write", EPERM); }, permission},
        {"EROFS", [] { throw std::system_error(EROFS, std::generic_category(), "rename"); }, permission},
        {"filesystem EACCES",
         [] { throw fs::filesystem_error("remove", std::error_code(EACCES, std::generic_category())); }, permission},
        {"ENOSPC", [] { throw IoError("cannot write", ENOSPC); }, full},
        {"EDQUOT", [] { throw IoError("cannot write", EDQUOT); }, full},
        {"EIO", [] { throw IoError("cannot write", EIO); }, other},
        {"value error", [] { throw ValueError("odd"); }, other},
    };
    for (const auto& c : cases) {
        // A case that throws nothing is reported as a failure by name, and the loop goes on to the
        // next one.
        try {
            c.raise();
            ADD_FAILURE() << c.name;
        } catch (const std::exception& error) {
            EXPECT_EQ(_export_error_text(error), c.want) << c.name;
        }
    }
}

/// A PNG of nothing but its signature and a header that says width × height.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    // Writes the highest byte first, as PNG stores its numbers: 60000 is 0x0000EA60 and becomes
    // the bytes 00 00 EA 60. The string is built from a list of characters because it may hold
    // zero bytes.
    auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // The five last bytes say 8 bits per channel, RGB, and the standard compression and filter
    // without interlacing. Together with the two sizes they make 4 + 4 + 5 = 13 bytes of data, the
    // length written in front of the chunk.
    const std::string chunk = "IHDR" + be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
    // The checksum covers the chunk's type and data but not its length. It has to be right, or a
    // reader could reject the header as damaged before it looks at the size.
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : chunk) {
        crc ^= byte;
        // One step of the bitwise CRC-32. `0u - (crc & 1u)` is all ones when the lowest bit is set
        // and zero otherwise, so the polynomial is mixed in without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return "\x89PNG\r\n\x1a\n" + be32(13) + chunk + be32(~crc);
}

TEST(ExportWords, APhotoThatCannotBeReadSaysWhyInPlainWords) {
    TempDir src;
    // Noise compresses badly, which leaves plenty of image data, so the cut at two thirds falls
    // inside the picture and not in the header.
    const fs::path whole = write_photo(src.path(), "whole.jpg", 64, 48, true);
    const std::string bytes = test::read_file(whole);
    test::write_file(src / "cut.jpg", bytes.substr(0, bytes.size() * 2 / 3));
    // The name says JPEG and the content does not, so the answer has to come from the bytes in the
    // file.
    test::write_file(src / "notes.jpg", "a shopping list, not a photo\n");
    // 60000 × 60000 is 3.6 billion pixels, about 10.8 GB at three bytes each. The file itself
    // holds only a header, so the refusal must come from the declared size.
    test::write_file(src / "huge.png", png_header(60000, 60000));
    fs::create_directories(src / "folder.jpg");
    // "gone.jpg" is not created above. The reader's out-of-memory case shares its sentence with
    // the export errors, while EACCES here speaks of reading the file and not of writing in a
    // folder.
    const struct {
        const char* language;
        fs::path file;  // read with the photo reader; empty: `raise` instead
        std::function<void()> raise;
        const char* want;
    } cases[] = {
        {"en", src / "cut.jpg", {}, "the file is cut short or damaged"},
        {"en", src / "notes.jpg", {}, "this is not a photo Brisora can read"},
        {"en", src / "huge.png", {}, "the photo is too large to open"},
        {"en", src / "folder.jpg", {}, "this is not a photo Brisora can read"},
        {"en", src / "gone.jpg", {}, "the file is no longer there"},
        {"en", {}, [] { throw IoError("[Errno 13] Permission denied: 'a.jpg'", EACCES); }, "Brisora may not read this file"},
        {"en", {}, [] { throw std::bad_alloc(); }, "not enough memory for a result this large; try a smaller enlargement"},
        {"en", {}, [] { throw IoError("[Errno 5] Input/output error: 'a.jpg'", EIO); }, "the file could not be opened"},
        {"de", src / "cut.jpg", {}, "die Datei ist unvollständig oder beschädigt"},
        {"fr", src / "notes.jpg", {}, "ce n'est pas une photo que Brisora sait lire"},
    };
    for (const auto& c : cases) {
        i18n::set_language(c.language);
        try {
            if (c.raise) c.raise();
            else photo_io::load_photo(c.file.string());
            ADD_FAILURE() << c.file << " was read";
        } catch (const std::exception& error) {
            EXPECT_EQ(_open_error_text(error), QString::fromUtf8(c.want)) << c.file << ": " << error.what();
        }
    }
    i18n::set_language("en");
}

TEST(ExportWords, StepWordsFollowTheJob) {
    i18n::set_language("en");
    auto photo = [](double denoise, int scale, bool sharpen) {
        pipeline::EnhanceSettings s;
        s.denoise = denoise;
        s.scale = scale;
        s.sharpen = sharpen;
        return s;
    };
    auto video = [&](double denoise, int scale, bool sharpen, bool colorize) {
        pipeline::EnhanceSettings s = photo(denoise, scale, sharpen);
        s.video = true;
        s.colorize = colorize;
        return s;
    };
    const auto none = std::optional<pipeline::EnhanceSettings>();
    // For "enhance" the words name the weightiest part of the job. A video goes by enlarging, then
    // noise, then colour, then steadying; a photo by enlarging, then sharpening, then noise, and
    // says "Saving" when none applies. A named step such as "denoise" has its words without any
    // settings.
    const struct {
        const char* step;
        std::optional<pipeline::EnhanceSettings> settings;
        const char* want;
    } cases[] = {
        {"scratches", none, "Removing scratches and dust"},
        {"colour", photo(0.5, 1, false), "Adding colour"},
        {"colour", video(0, 1, false, true), "Adding colour"},
        {"denoise", none, "Removing noise"},
        {"finish", video(0.5, 2, false, false), "Saving the video with its sound"},
        {"enhance", none, "Working"},
        {"enhance", video(0.5, 1, false, false), "Removing noise"},
        {"enhance", video(0, 1, false, true), "Adding colour"},
        {"enhance", video(0, 1, false, false), "Steadying the brightness"},
        {"enhance", video(0.5, 2, false, false), "Enlarging 2×"},
        {"enhance", photo(0.5, 4, false), "Enlarging 4×"},
        {"enhance", photo(0.5, 1, true), "Making it sharper"},
        {"enhance", photo(0, 1, false), "Saving"},
        {"enhance", photo(0.3, 1, false), "Removing noise"},
    };
    // A case without settings passes a null pointer, which `_work_text` must accept: "enhance"
    // then reads just "Working".
    for (const auto& c : cases)
        EXPECT_EQ(_work_text(c.step, c.settings ? &*c.settings : nullptr), QString::fromUtf8(c.want)) << c.step;
}

// ---- the target of a redo -----------------------------------------------------------------------

TEST(ExportTarget, APreviousFileIsReusedOnlyInTheSameFolderAndFormat) {
    TempDir out, other;
    const fs::path old = out / "a_brisora.jpg";
    test::write_file(old, "x");
    int fresh_calls = 0;
    // Builds the callback that supplies a new name. It copies the folder and the name but counts
    // through a reference, so all callbacks add to the same counter.
    auto fresh_in = [&](const fs::path& folder, const char* name) {
        return [&fresh_calls, folder, name] {
            ++fresh_calls;
            return q(folder / name);
        };
    };
    // Same folder (spelt with a trailing separator and a dot), same extension in another case.
    EXPECT_EQ(AppWindow::_target_for(q(old), q(out.path()) + "/./", fresh_in(out.path(), "a_brisora (2).JPG")), q(old));
    // The earlier file is still there, but a JPEG name cannot hold a PNG, so the new name is
    // taken.
    EXPECT_EQ(AppWindow::_target_for(q(old), q(out.path()), fresh_in(out.path(), "a_brisora.png")),
              q(out / "a_brisora.png"));
    EXPECT_EQ(AppWindow::_target_for(q(old), q(other.path()), fresh_in(other.path(), "a_brisora.jpg")),
              q(other / "a_brisora.jpg"));
    // An empty previous path stands for an item that has not been exported before.
    EXPECT_EQ(AppWindow::_target_for("", q(out.path()), fresh_in(out.path(), "b_brisora.jpg")), q(out / "b_brisora.jpg"));
    // Folders differ by case on Linux.
    const fs::path upper = out / "Out";
    const fs::path lower = out / "out";
    fs::create_directories(upper);
    fs::create_directories(lower);
    // The earlier file exists only under "Out". A comparison that ignored case would take the two
    // folders for one and return the file in the wrong one.
    test::write_file(upper / "c_brisora.jpg", "x");
    EXPECT_EQ(AppWindow::_target_for(q(upper / "c_brisora.jpg"), q(lower), fresh_in(lower, "c_brisora.jpg")),
              q(lower / "c_brisora.jpg"));
    // A deleted earlier file gets the fresh name.
    fs::remove(old);
    EXPECT_EQ(AppWindow::_target_for(q(old), q(out.path()), fresh_in(out.path(), "a_brisora (3).jpg")),
              q(out / "a_brisora (3).jpg"));
    // Five of the six requests need a new name: the other format, the other folder, no previous
    // file, the folder differing by case, and the deleted file. The bound is a minimum, so asking
    // for a name and not using it is allowed.
    EXPECT_GE(fresh_calls, 5);
}

TEST(ExportTarget, TheEarlierFileGoesOnlyWhenTheNewOneWentElsewhere) {
    TempDir out;
    test::LogCapture log;
    const fs::path old = out / "a_brisora.jpg";
    test::write_file(old, "x");
    // The same file spelt another way. Comparing the two paths as plain text would delete the
    // result that was just written.
    AppWindow::_drop_previous(q(old), q(out.path()) + "/./a_brisora.jpg");
    EXPECT_TRUE(fs::exists(old));
    AppWindow::_drop_previous("", q(out / "b.jpg"));
    // The PNG is not created in this test; the two paths alone decide that the earlier file goes.
    // The caller must therefore have saved the new file before it calls this.
    AppWindow::_drop_previous(q(old), q(out / "a_brisora.png"));
    EXPECT_FALSE(fs::exists(old));
    // Already gone: only logged.
    AppWindow::_drop_previous(q(old), q(out / "a_brisora.png"));
    EXPECT_TRUE(log.has("could not remove the previous version"));
}

// ---- the caches ---------------------------------------------------------------------------------

TEST_F(ExportTest, ThePhotoCacheKeepsOneDecodeByPathAndFraming) {
    const fs::path a = write_photo(dir.path(), "a.png");
    const fs::path b = write_photo(dir.path(), "b.png");
    // The cache holds one decoded photo at a time under its path and framing, so asking for
    // another photo or another framing replaces it.
    auto first = window->_photo(q(a), edits::NONE);
    EXPECT_EQ(first->rgb.width(), 48);
    EXPECT_EQ(window->_photo(q(a), edits::NONE), first);  // the same record
    // This edit is a quarter turn, so the 48 × 32 photo comes back as 32 × 48. The framing belongs
    // to the key; otherwise the unturned record would be returned.
    auto turned = window->_photo(q(a), edits::Edit(1));
    EXPECT_NE(turned, first);
    EXPECT_EQ(turned->rgb.width(), 32);
    EXPECT_EQ(turned->rgb.height(), 48);
    window->_photo(q(b), edits::NONE);
    EXPECT_EQ(window->_loaded.first->first, q(b));
    // A file that cannot be read throws and leaves the cache empty.
    test::write_file(dir / "damaged.jpg", "\xff\xd8\xff\xe0 not a jpeg");
    EXPECT_THROW(window->_photo(q(dir / "damaged.jpg"), edits::NONE), IoError);
    // The key and the record must go together. A key left beside a missing record would make a
    // later request take the null for a hit.
    EXPECT_FALSE(window->_loaded.first.has_value());
    EXPECT_EQ(window->_loaded.second, nullptr);
}

TEST_F(ExportTest, TheRestorationIsKeptAndReusedForTheSameChoices) {
    const fs::path a = write_photo(dir.path(), "old.png");
    pipeline::EnhanceSettings settings;
    settings.colorize = true;
    // The two counters show from outside whether work was done: a restoration announces steps, and
    // one taken from the cache leaves both unchanged.
    int steps = 0, reports = 0;
    auto progress = [&](double) { ++reports; };
    auto stage = [&](const std::string&) { ++steps; };
    auto [first, engine] = window->_restored_rgb(q(a), edits::NONE, settings, session::ENGINE_CPU, progress, nullptr, stage);
    EXPECT_EQ(engine, session::ENGINE_CPU);
    EXPECT_GT(steps, 0);
    const int steps_before = steps, reports_before = reports;
    // Another quality or engine is no reason to restore again.
    settings.quality = models::QUALITY_MAX;
    auto [again, engine2] = window->_restored_rgb(q(a), edits::NONE, settings, session::ENGINE_GPU, progress, nullptr, stage);
    // Sharing one buffer proves that the pixels were reused and not merely worked out again to the
    // same values.
    EXPECT_TRUE(again.same_buffer(first));
    // A cached restoration is returned with the engine of the present request, although the
    // processor made it.
    EXPECT_EQ(engine2, session::ENGINE_GPU);
    EXPECT_EQ(steps, steps_before);
    EXPECT_EQ(reports, reports_before);
    // Scratches asked as well: restored anew.
    settings.scratches = true;
    auto [other, engine3] = window->_restored_rgb(q(a), edits::NONE, settings, session::ENGINE_CPU, progress, nullptr, stage);
    EXPECT_FALSE(other.same_buffer(first));
    // Nothing to restore: the framed photo itself, the kept restoration untouched.
    pipeline::EnhanceSettings plain;
    auto [source, engine4] = window->_restored_rgb(q(a), edits::NONE, plain, session::ENGINE_CPU);
    // With neither colour nor scratches asked, the photo cache's own buffer is handed out without
    // a copy, so the caller must not write into it.
    EXPECT_TRUE(source.same_buffer(window->_photo(q(a), edits::NONE)->rgb));
    // The request with nothing to restore must not push out the kept result, which is still the
    // one with scratches and colour.
    EXPECT_TRUE(window->_restored.second->same_buffer(other));
}

// ---- the worker ---------------------------------------------------------------------------------

TEST_F(ExportTest, AMixedRunReportsEachItemInOrderAndEndsOnce) {
    if (!fs::exists(video_fixture("sound.mp4"))) GTEST_SKIP() << "no test videos";
    TempDir src, out;
    const fs::path ok = write_photo(src.path(), "ok.jpg");
    test::write_file(src / "damaged.jpg", "\xff\xd8\xff\xe0 broken");
    const fs::path ok2 = write_photo(src.path(), "ok2.png");
    const QString video = q(video_fixture("sound.mp4"));
    // Limits the video to the second between 3.0 and 4.0. The duration check at the end of this
    // test relies on it.
    w().trims[video] = Trim{3.0, 4.0};
    Recorder rec(*w().bridge);
    run(request({q(ok), q(src / "damaged.jpg"), q(ok2), video}, photo_job(), out.path(), "same", 2));

    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.back().kind, "done");
    EXPECT_FALSE(rec.events.back().cancelled);
    EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(), [](const Event& e) { return e.kind == "done"; }), 1);
    EXPECT_EQ(rec.states(0), QStringList({"work", "done"}));
    EXPECT_EQ(rec.states(1), QStringList({"work", "error"}));
    // The damaged photo ends with its reason and the items after it still run: an item's error
    // does not end the run.
    EXPECT_EQ(rec.item(1, "error")->detail, "the file is cut short or damaged");
    EXPECT_EQ(rec.states(2), QStringList({"work", "done"}));
    EXPECT_EQ(rec.states(3), QStringList({"work", "done"}));
    // Every message of an item lies between its WORK and its end, the result before DONE.
    for (int i : {0, 2, 3}) {
        // Reduces an item's events to one list, with the states in place of the kind "item". A
        // saved item then reads "work", any steps and progress, "result", "done".
        std::vector<std::string> kinds;
        for (const Event& e : rec.events)
            if (e.index == i) kinds.push_back(e.kind == "item" ? e.state.toStdString() : e.kind);
        EXPECT_EQ(kinds.front(), "work") << i;
        EXPECT_EQ(kinds.back(), "done") << i;
        // The entry must arrive before "done", so that a handler of the finished state already has
        // the result to show.
        EXPECT_EQ(kinds[kinds.size() - 2], "result") << i;
    }
    int files = 0;
    for (const auto& e : fs::directory_iterator(out.path())) files += e.is_regular_file();
    // Four items less the damaged one. Only regular files directly in the output folder are
    // counted.
    EXPECT_EQ(files, 3);
    EXPECT_EQ(part_files(out.path()), 0);
    EXPECT_TRUE(fs::exists(rec.item(0, "done")->detail.toStdString()));
    EXPECT_TRUE(rec.item(3, "done")->detail.endsWith("sound_brisora.mp4"));
    // The video's entry: the source's frame and the written one at twice its size.
    const Event* video_result = nullptr;
    for (const Event& e : rec.events)
        if (e.kind == "result" && e.index == 3) video_result = &e;
    ASSERT_NE(video_result, nullptr);
    EXPECT_EQ(video_result->entry.get<ResultEntry>().view, std::make_pair(2.0, 2.0));
    // Only the trimmed part is written.
    EXPECT_NEAR(video_io::probe(rec.item(3, "done")->detail.toStdString())->duration, 1.0, 0.1);
}

TEST_F(ExportTest, FormatsGreyPhotosAndTheRestorationsShare) {
    TempDir src, out;
    const fs::path colour = write_photo(src.path(), "c.png");
    // A grey photo: one channel.
    Array grey(32, 40, 3, DType::U8);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 3; ++c) grey.at<std::uint8_t>(y, x, c) = std::uint8_t(x * 6);
    photo_io::Photo g;
    g.path = "g.png";
    g.rgb = grey;
    g.grayscale = true;
    photo_io::save_photo(grey, g, (src / "g.png").string(), "png");
    // Makes sure the source is read back as grey. Otherwise the later check that the result is no
    // longer grey would prove nothing.
    ASSERT_TRUE(photo_io::load_photo((src / "g.png").string()).grayscale);

    Recorder rec(*w().bridge);
    run(request({q(colour)}, photo_job(), out.path(), "tiff16"));
    ASSERT_NE(rec.item(0, "done"), nullptr);
    EXPECT_EQ(photo_io::load_photo(rec.item(0, "done")->detail.toStdString()).bits, 16);

    pipeline::EnhanceSettings old = photo_job();
    old.colorize = true;
    rec.events.clear();
    run(request({q(src / "g.png")}, old, out.path(), "png"));
    ASSERT_NE(rec.item(0, "done"), nullptr);
    const photo_io::Photo written = photo_io::load_photo(rec.item(0, "done")->detail.toStdString());
    // Adding colour must clear the grey mark taken over from the source, or the file would be
    // written grey again.
    EXPECT_FALSE(written.grayscale);
    EXPECT_FALSE(written.icc.has_value());
    // The restoration fills 0 to 0.3, the enhancement the rest.
    bool enhancing = false;
    // Fractions may not fall within an item, also not where restoring hands over to enhancing. The
    // tolerance of 1e-9 allows for rounding when the two parts are scaled into one range.
    double last = 0.0;
    for (const Event& e : rec.events) {
        if (e.kind == "step" && e.state == "enhance") enhancing = true;
        if (e.kind != "progress") continue;
        EXPECT_GE(e.fraction, last - 1e-9);
        if (!enhancing) EXPECT_LE(e.fraction, 0.3 + 1e-9);
        else EXPECT_GE(e.fraction, 0.3 - 1e-9);
        last = e.fraction;
    }
    EXPECT_TRUE(enhancing);
    EXPECT_NEAR(last, 1.0, 1e-9);
    // The same job again restores nothing: no restoration step is announced.
    rec.events.clear();
    // The window keeps the restoration between runs, so the second export of the same choices
    // starts at the enhancement. Only the missing "colour" step is checked, since the file is
    // still written again.
    run(request({q(src / "g.png")}, old, out.path(), "png"));
    for (const Event& e : rec.events) EXPECT_FALSE(e.kind == "step" && e.state == "colour");
    ASSERT_NE(rec.item(0, "done"), nullptr);
}

TEST_F(ExportTest, ARedoReplacesMovesOrRenamesTheEarlierFile) {
    TempDir src, out, elsewhere;
    const fs::path a = write_photo(src.path(), "a.jpg");
    Recorder rec(*w().bridge);
    // Runs one export and returns the saved path, or an empty string if it failed. The events are
    // cleared first, as `item` returns the first match and would otherwise find the run before.
    auto once = [&](const fs::path& folder, const std::string& fmt, const QString& previous) {
        rec.events.clear();
        auto r = request({q(a)}, photo_job(), folder, fmt);
        if (!previous.isEmpty()) r->previous[q(a)] = previous;
        run(r);
        const Event* done = rec.item(0, "done");
        return done ? done->detail : QString();
    };
    const QString first = once(out.path(), "jpeg", "");
    ASSERT_TRUE(first.endsWith("a_brisora.jpg"));
    // Changed content shows whether the second run really wrote the file, since its name stays the
    // same.
    test::write_file(first.toStdString(), "stale");
    EXPECT_EQ(once(out.path(), "jpeg", first), first);  // over the same file
    EXPECT_NE(test::read_file(first.toStdString()), "stale");
    const QString png = once(out.path(), "png", first);
    EXPECT_TRUE(png.endsWith("a_brisora.png"));
    EXPECT_FALSE(fs::exists(first.toStdString()));  // deleted once the new one was written
    const QString moved = once(elsewhere.path(), "png", png);
    EXPECT_EQ(QFileInfo(moved).absolutePath(), q(elsewhere.path()));
    EXPECT_FALSE(fs::exists(png.toStdString()));
    // The user deleted the earlier file: a new free name, and a line in the log.
    test::write_file(elsewhere / "a_brisora.png.keep", "");
    fs::remove(moved.toStdString());
    test::write_file(elsewhere / "a_brisora.png", "someone else's");
    // The ".gone" path does not exist, so it cannot be reused. The plain name belongs to a foreign
    // file, which must not be overwritten, so " (2)" is added; removing the missing earlier
    // version then leaves the line in the log.
    const QString renamed = once(elsewhere.path(), "png", moved + ".gone");
    EXPECT_TRUE(renamed.endsWith("a_brisora (2).png"));
    EXPECT_EQ(test::read_file(elsewhere / "a_brisora.png"), "someone else's");
    EXPECT_TRUE(log.has("could not remove the previous version"));
}

TEST_F(ExportTest, AStopDuringTheThirdOfFiveLeavesTwoDoneAndNothingElse) {
    TempDir src, out;
    QStringList paths;
    for (int i = 0; i < 5; ++i) paths << q(write_photo(src.path(), "p" + std::to_string(i) + ".png", 64, 48));
    auto cancel = new_cancel_flag();
    Recorder rec(*w().bridge);
    // Set on the worker's thread as the third item's enhancement begins.
    QObject::connect(w().bridge.get(), &_Bridge::exportStep, w().bridge.get(),
                     [cancel](int i, const QString&) { if (i == 2) cancel->store(true); }, Qt::DirectConnection);
    auto r = request(paths, photo_job(), out.path());
    r->engine = session::ENGINE_GPU;  // the crash guard is held during the run
    // Atomic because the handler below writes it on the worker's thread and the test reads it on
    // its own.
    std::atomic<bool> guarded{false};
    // The direct connection makes the look into the settings happen on the worker's thread while
    // the run is under way. A queued handler would run after the end, when the mark is already
    // removed.
    QObject::connect(w().bridge.get(), &_Bridge::exportItem, w().bridge.get(),
                     [&](int i, const QString&, const QString&) { if (i == 0) guarded = QSettings().contains(shell::_GPU_RUN_PENDING); },
                     Qt::DirectConnection);
    run(r, cancel);
    EXPECT_TRUE(guarded);
    // The mark goes after a stopped run too. If it stayed, the next start would take this run for
    // one that had crashed.
    EXPECT_FALSE(QSettings().contains(shell::_GPU_RUN_PENDING));
    EXPECT_EQ(rec.states(0), QStringList({"work", "done"}));
    EXPECT_EQ(rec.states(1), QStringList({"work", "done"}));
    EXPECT_EQ(rec.states(2), QStringList({"work", "stopped"}));
    // No event at all for the items after the stop, not even "stopped": that state is for the item
    // that was being worked on.
    EXPECT_TRUE(rec.states(3).isEmpty());
    EXPECT_TRUE(rec.states(4).isEmpty());
    EXPECT_TRUE(rec.events.back().cancelled);
    EXPECT_EQ(part_files(out.path()), 0);
    int files = 0;
    for (const auto& e : fs::directory_iterator(out.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

TEST_F(ExportTest, ACancelBeforeTheStartReportsOnlyTheEnd) {
    TempDir src, out;
    auto cancel = new_cancel_flag();
    cancel->store(true);
    Recorder rec(*w().bridge);
    run(request({q(write_photo(src.path(), "a.png"))}, photo_job(), out.path()), cancel);
    // The flag is looked at before the first item, so no "work" is sent, but the end is still
    // reported. The window relies on that message to leave its working state.
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].kind, "done");
    EXPECT_TRUE(rec.events[0].cancelled);
}

TEST_F(ExportTest, ALeftOutItemGetsItsWordsAndNoWork) {
    TempDir src, out;
    Recorder rec(*w().bridge);
    run(request({q(write_photo(src.path(), "a.png")), q(write_photo(src.path(), "b.png"))}, photo_job(0.0, 1),
                out.path()));
    // A skipped item goes straight to its final state, without "work" before it.
    EXPECT_EQ(rec.states(0), QStringList({"skipped"}));
    EXPECT_FALSE(rec.item(0, "skipped")->detail.isEmpty());
    // The detail must be the same sentence the window builds from the plan's first problem, so the
    // list and the run explain an omission alike.
    EXPECT_EQ(rec.item(0, "skipped")->detail,
              AppWindow::_problem_text(pipeline::plan(photo_job(0.0, 1)).problems.front(), std::nullopt, w().values));
    EXPECT_EQ(rec.events.back().kind, "done");
}

/// A small tmpfs mounted for the test; not mounted where the system refuses.
class Mount {
public:
    // The mount needs rights that an ordinary user lacks, so a refusal is kept in `_ok` for the
    // test to skip on. The path is quoted for the shell; the options are passed as they are and
    // must be plain words.
    Mount(const fs::path& at, const std::string& options) : _at(at) {
        fs::create_directories(at);
        _ok = test::run("mount -t tmpfs -o " + options + " tmpfs " + test::shell_quote(at.string()) + " 2>/dev/null") == 0;
    }
    // Unmounts only what this object mounted. Declare it after the TempDir that holds the mount
    // point, so that it is destroyed first and the folder can be removed.
    ~Mount() {
        if (_ok) test::run("umount " + test::shell_quote(_at.string()));
    }
    bool ok() const { return _ok; }

private:
    fs::path _at;
    bool _ok = false;
};

TEST_F(ExportTest, AFullDiskAndAFolderThatRefusesWritingGetTheirWords) {
    TempDir src, out;
    // 900 × 700 × 3 is 1,890,000 bytes, and noise hardly shrinks as PNG, so the file cannot fit on
    // a disk of 1 MiB (1,048,576 bytes).
    const fs::path big = write_photo(src.path(), "big.png", 900, 700, true);  // 1.9 MB as PNG
    {
        Mount full(out / "full", "size=1m");
        if (!full.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
        Recorder rec(*w().bridge);
        run(request({q(big)}, photo_job(), out / "full", "png"));
        ASSERT_NE(rec.item(0, "error"), nullptr);
        EXPECT_EQ(rec.item(0, "error")->detail, "the disk is full");
        // The partly written file must go as well; left behind, it would keep the full disk full.
        EXPECT_EQ(part_files(out / "full"), 0);
    }
    {
        Mount locked(out / "locked", "ro,size=1m");
        ASSERT_TRUE(locked.ok());
        Recorder rec(*w().bridge);
        run(request({q(big)}, photo_job(), out / "locked", "png"));
        ASSERT_NE(rec.item(0, "error"), nullptr);
        EXPECT_EQ(rec.item(0, "error")->detail, "Brisora may not write in that folder");
    }
}

TEST_F(ExportTest, AnOutputFolderRemovedDuringTheRunIsMadeAgainOrNamed) {
    TempDir src, out;
    const QStringList photos = {q(write_photo(src.path(), "a.png")), q(write_photo(src.path(), "b.png")),
                                q(write_photo(src.path(), "c.png"))};
    // The folder goes once the first item is saved, as a user tidying up would remove it.
    const fs::path folder = out / "results";
    fs::create_directories(folder);
    auto r = request(photos, photo_job(), folder, "png");
    r->timing = [folder](int index, const char* stage, double) {
        // `stage` is a character pointer, so it is wrapped in a string view to compare the text
        // and not the address.
        if (index == 0 && std::string_view(stage) == "finish") fs::remove_all(folder);
    };
    Recorder rec(*w().bridge);
    run(r);
    // The first item counts as done although its file went with the folder: it was saved before
    // the removal. The other two need the folder made again.
    for (int i : {0, 1, 2}) EXPECT_EQ(rec.states(i), QStringList({"work", "done"})) << i;
    EXPECT_TRUE(fs::exists(rec.item(2, "done")->detail.toStdString()));
    EXPECT_TRUE(log.has("had gone; it was made again")) << log.text();

    // Where a file has taken its name it cannot be made again: each item says which folder.
    r = request(photos, photo_job(), folder, "png");
    r->timing = [folder](int index, const char* stage, double) {
        if (index == 0 && std::string_view(stage) == "finish") {
            fs::remove_all(folder);
            test::write_file(folder, "in the way");
        }
    };
    // A second recorder starts empty, so its states come from the second run alone, while the
    // first goes on collecting both.
    Recorder blocked(*w().bridge);
    run(r);
    EXPECT_EQ(blocked.states(0), QStringList({"work", "done"}));
    for (int i : {1, 2}) {
        ASSERT_NE(blocked.item(i, "error"), nullptr) << i;
        EXPECT_EQ(blocked.item(i, "error")->detail,
                  "the output folder has gone and cannot be made again: " + q(folder));
    }
    // The run may neither delete nor write over the file that took the folder's name.
    EXPECT_EQ(test::read_file(folder), "in the way");
}

TEST_F(ExportTest, AStopDuringAVideoLeavesNoPartFileAndNoChild) {
    if (!fs::exists(video_fixture("sound.mp4"))) GTEST_SKIP() << "no test videos";
    TempDir out;
    const QString video = q(video_fixture("sound.mp4"));
    auto cancel = new_cancel_flag();
    // The direct connection sets the flag on the worker's thread at the first progress above 5 %,
    // while the video is still being written. Queued, it would come after the run had finished.
    QObject::connect(w().bridge.get(), &_Bridge::exportProgress, w().bridge.get(),
                     [cancel](int, double f) { if (f > 0.05) cancel->store(true); }, Qt::DirectConnection);
    Recorder rec(*w().bridge);
    run(request({video}, photo_job(), out.path()), cancel);
    EXPECT_EQ(rec.states(0), QStringList({"work", "stopped"}));
    EXPECT_TRUE(rec.events.back().cancelled);
    EXPECT_EQ(part_files(out.path()), 0);
    EXPECT_TRUE(fs::is_empty(out.path()));
    // No child of this process is left running.
    int children = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Entries of /proc with a name of digits only are processes; the rest are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(e.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The program's name stands in parentheses and may itself hold spaces or a ")", so parsing
        // starts after the last one. From "123 (a b) S 45 …" the state is S and the parent 45. A
        // process that ended meanwhile gives no text and is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        // A child that has ended but was not waited for still appears here, so the count also
        // catches processes that were never reaped.
        if (ppid == ::getpid()) ++children;
    }
    EXPECT_EQ(children, 0);
}

TEST_F(ExportTest, VideosThatFailKeepTheEarlierFileAndTheRunGoesOn) {
    if (!fs::exists(video_fixture("cut.mp4"))) GTEST_SKIP() << "no test videos";
    TempDir src, out;
    fs::copy_file(video_fixture("sound.mp4"), src / "gone.mp4");
    const QString gone = q(src / "gone.mp4");
    const QString cut = q(video_fixture("cut.mp4"));
    const fs::path photo = write_photo(src.path(), "after.png");
    auto r = request({gone, cut, q(photo)}, photo_job(0.5, 1), out.path());
    // Removed after the request was built, so the job has its proper size and the loss shows only
    // once the worker opens the file.
    fs::remove(src / "gone.mp4");
    const fs::path earlier = out / "cut_brisora.mp4";
    test::write_file(earlier, "earlier result");
    // Naming the earlier result makes it the target of this item. A failed run must leave it
    // whole, so nothing may be written into it before the new video is complete.
    r->previous[cut] = q(earlier);
    Recorder rec(*w().bridge);
    run(r);
    EXPECT_EQ(rec.states(0), QStringList({"work", "error"}));
    EXPECT_EQ(rec.item(0, "error")->detail, "the file could not be opened");
    EXPECT_EQ(rec.states(1), QStringList({"work", "error"}));
    EXPECT_EQ(test::read_file(earlier), "earlier result");
    EXPECT_EQ(rec.states(2), QStringList({"work", "done"}));
    EXPECT_EQ(part_files(out.path()), 0);
}

// ---- the window's side of a run -------------------------------------------------------------------

/// A window with photos listed and the engine known; output into its own folder.
class RunTest : public ExportTest {
protected:
    // The window's ties to the outside are replaced: time comes from `clock`, opened addresses go
    // into `opened` and alerts are counted. `settle` comes first because the engine is known only
    // once the probe has answered.
    void SetUp() override {
        ExportTest::SetUp();
        settle();
        ASSERT_TRUE(w().engine_info.has_value());
        w().output_dir = q(out.path());
        w()._monotonic = [this] { return clock; };
        w()._open_url = [this](const QUrl& url) { opened << url.toLocalFile(); };
        w()._alert = [this] { ++alerts; };
    }
    /// Lists the paths, ticks them all and shows the first.
    void list(const QStringList& paths) {
        w().add_photos(paths);
        settle();
        // Set directly after loading has settled, so each test starts from exactly this order,
        // this selection and this shown item, whatever `add_photos` chose.
        w().photos = paths;
        w().selected = QSet<QString>(paths.begin(), paths.end());
        w().current = paths.front();
        w().mode = shell::MODE_CHOOSE;
    }
    /// Starts a run through the start button's slot and waits for its end.
    void start_and_finish() {
        w()._start_run();
        settle();
    }
    TempDir src, out;
    // In seconds, and still unless a test moves it, so a run seems to take no time however slow
    // the machine is.
    double clock = 1000.0;
    QStringList opened;
    int alerts = 0;
};

TEST_F(RunTest, TheStartDoesNothingWhenThereIsNothingToRun) {
    w()._start_run();  // empty list
    // The handle is filled when a run starts, so its absence shows that the start was refused.
    EXPECT_FALSE(w()._export_thread.has_value());
    const QString a = q(write_photo(src.path(), "a.png"));
    list({a});
    w().engine_info.reset();  // still probing
    w()._start_run();
    EXPECT_FALSE(w()._export_thread.has_value());
    settle();
    // Put back by hand, so that the next refusal can come only from the missing target and not
    // from the unknown engine.
    w().engine_info = session::EngineInfo{session::ENGINE_CPU, "processor", "", false};
    w().current.clear();  // one item that is not the current one: no target
    w()._start_run();
    EXPECT_FALSE(w()._export_thread.has_value());
    // Every target left out (strength 0, nothing else asked).
    w().current = a;
    w().values.insert("denoise", 0.0);
    w().values.insert("goal", "sharp");
    // Asked first, because the window decides whether these values leave nothing to do; where the
    // item is not left out, this last part is passed over.
    if (w()._skipped({a}, w()._jobs_for({a})).contains(a)) {
        w()._start_run();
        EXPECT_FALSE(w()._export_thread.has_value());
    }
    EXPECT_EQ(w().mode, shell::MODE_CHOOSE);
}

TEST_F(RunTest, TheMemoryQuestionComesOnlyWhenTheNeedIsLarger) {
    const QString a = q(write_photo(src.path(), "a.png"));
    list({a});
    // A figure must be given for the need to be counted at all; 2^50 bytes is far more than the
    // test photo can require.
    w()._free_memory = [] { return std::optional<std::int64_t>(1LL << 50); };
    const auto jobs = w()._jobs_for({a});
    const auto [need, free] = w()._export_memory({a}, jobs, "same");
    ASSERT_GT(need, 0);
    // Larger than free: asked, and No leaves everything as it was.
    w()._free_memory = [need = need] { return std::optional<std::int64_t>(need - 1); };
    QStringList texts;
    // The answer is arranged before the start because the question blocks `_start_run` until it is
    // closed.
    test::answer_next_box(QMessageBox::No, &texts);
    w()._start_run();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains("GB of memory")) << texts[0].toStdString();
    EXPECT_FALSE(w()._export_thread.has_value());
    EXPECT_FALSE(w().status.contains(a));
    // Equal: no question, the run goes.
    w()._free_memory = [need = need] { return std::optional<std::int64_t>(need); };
    // Only a need above the free memory raises the question: one byte short asks, an exact fit
    // does not.
    start_and_finish();
    EXPECT_TRUE(w()._export_thread.has_value());
    EXPECT_EQ(w()._state(a), shell::DONE);
}

TEST_F(RunTest, AVideosNeedCountsItsFramesAndItsModelsTogether) {
    if (!fs::exists(video_fixture("sound.mp4"))) GTEST_SKIP() << "no test videos";
    const QString video = q(video_fixture("sound.mp4"));
    w()._free_memory = [] { return std::optional<std::int64_t>(1LL << 50); };
    OrderedMap<QString, Job> jobs;
    // The fixture's frames are 640 × 360, so the size at 2× is 1280 × 720.
    jobs.insert(video, Job{video_job(2), {1280, 720}, std::nullopt, std::nullopt});
    std::int64_t models_together = 0;
    // The models' needs are added up rather than the largest taken, since a video keeps them
    // loaded side by side. An id missing from the table adds nothing.
    for (const std::string& id : video::_models_used(video_job(2)))
        if (const models::ModelSpec* spec = models::MODELS.find(id))
            models_together += memory::session_bytes(*spec, session::ENGINE_CPU);
    // The frames' part is 120 × (230,400 + 921,600) = 138,240,000 bytes. The factor is 64-bit, so
    // the product is counted in 64 bits as well.
    EXPECT_EQ(w()._export_memory({video}, jobs, "same").first,
              120LL * (640 * 360 + 1280 * 720) + models_together);
    // Without a free figure nothing is counted.
    w()._free_memory = [] { return std::optional<std::int64_t>(); };
    EXPECT_EQ(w()._export_memory({video}, jobs, "same"), std::make_pair(std::int64_t(0), std::optional<std::int64_t>()));
}

TEST_F(RunTest, AFolderThatCannotBeMadeWarnsAndKeepsTheEstimate) {
    const QString a = q(write_photo(src.path(), "a.png"));
    list({a});
    // A plain file stands where a folder would be needed, so making "file/sub" fails with ENOTDIR,
    // which is errno 20 on Linux.
    test::write_file(out / "file", "x");
    w().output_dir = q(out / "file" / "sub");
    QStringList texts;
    test::answer_next_box(QMessageBox::Ok, &texts);
    w()._start_run();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].startsWith("The output folder cannot be created: [Errno 20]")) << texts[0].toStdString();
    EXPECT_FALSE(w()._export_thread.has_value());
    // The estimate may be cancelled only once the run is certain to start. Cancelled earlier, it
    // would be missing from the page the user comes back to.
    EXPECT_FALSE(w()._estimate_cancel->load());
}

TEST_F(RunTest, AFolderThatRefusesWritingIsToldAtTheStartBeforeAnyWork) {
    const QString a = q(write_photo(src.path(), "a.png"));
    list({a});
    Mount locked(out / "locked", "ro,size=1m");
    if (!locked.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    w().output_dir = q(out / "locked");
    QStringList texts;
    test::answer_next_box(QMessageBox::Ok, &texts);
    w()._start_run();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(texts[0], "Brisora may not write in the output folder: " + q(out / "locked"));
    EXPECT_FALSE(w()._export_thread.has_value());
    // The refusal comes before the items are marked as waiting, so nothing has to be undone in the
    // list.
    EXPECT_FALSE(w().status.contains(a));
    EXPECT_EQ(w().mode, shell::MODE_CHOOSE);
}

TEST_F(RunTest, ARunOfOnlyACutShortPhotoEndsOnTheDonePageAndSaysWhy) {
    const fs::path whole = write_photo(src.path(), "cut.jpg", 64, 48, true);
    const std::string bytes = test::read_file(whole);
    test::write_file(whole, bytes.substr(0, bytes.size() * 2 / 3));
    const QString cut = q(whole);
    list({cut});
    start_and_finish();
    EXPECT_EQ(w()._state(cut), shell::ERROR);
    EXPECT_EQ(w().mode, shell::MODE_DONE);
    auto* panel = w().main_view->panel;
    EXPECT_EQ(panel->done_title->text(), "Nothing saved");
    EXPECT_TRUE(panel->done_note->text().contains("Not saved: 1.")) << panel->done_note->text().toStdString();
    // With no file saved there is nothing to open, so the button is hidden.
    EXPECT_TRUE(panel->open_btn->isHidden());
    EXPECT_EQ(panel->done_mark->text(), "!");
    EXPECT_TRUE(panel->redo_question->isHidden());  // nothing was made that a redo would replace
    // The view and the mark's tooltip give the reason, also once the display load has answered.
    const QString why = "Not saved: the file is cut short or damaged";
    EXPECT_EQ(w().current, cut);
    EXPECT_EQ(w().main_view->compare->message(), why);
    settle();
    EXPECT_EQ(w().main_view->compare->message(), why);
    EXPECT_EQ(w()._strip_item(cut)->toolTip(), cut + "\n" + why);
    // A failed item gets no path here, so a later redo finds no earlier file to replace.
    EXPECT_TRUE(w().written.isEmpty());
    EXPECT_EQ(part_files(out.path()), 0);
}

TEST_F(RunTest, ARunEndsOnTheDonePageAndOpensWhatItSaved) {
    const QString a = q(write_photo(src.path(), "a.png"));
    const QString b = q(write_photo(src.path(), "b.png"));
    list({a, b});
    w().values.insert("format", "png");
    // Only starts the run; the end is waited for further down, so the format can be changed in
    // between.
    w()._start_run();
    EXPECT_EQ(w().mode, shell::MODE_WORK);
    // A change of format during the run reaches nothing written by it.
    w().values.insert("format", "jpeg");
    settle();
    EXPECT_EQ(w().mode, shell::MODE_DONE);
    ASSERT_EQ(w()._state(a), shell::DONE);
    w()._show_done();
    EXPECT_TRUE(w().written.value(a).endsWith(".png"));
    auto* panel = w().main_view->panel;
    EXPECT_EQ(panel->done_title->text(), "2 photos saved");
    EXPECT_EQ(panel->open_btn->text(), "Open folder");
    EXPECT_TRUE(panel->done_mark->text().isEmpty());
    EXPECT_FALSE(panel->redo_question->isHidden());
    w()._open_saved();
    // Two files were saved, so the folder they share is opened and not one of them.
    EXPECT_EQ(opened, QStringList({q(out.path())}));
    EXPECT_FALSE(w()._tray);
    EXPECT_EQ(alerts, 0);  // a short run

    // One photo redone: Open opens its file, or the folder once it is gone.
    w()._redo_clicked();
    EXPECT_EQ(w().mode, shell::MODE_CHOOSE);
    // Going back for a redo ticks everything the last run covered; the test then narrows the
    // choice to one photo.
    EXPECT_EQ(w().selected, QSet<QString>({a, b}));
    w().selected = {a};
    w().current = a;
    start_and_finish();
    w()._show_done();
    EXPECT_TRUE(w()._run_redo);
    EXPECT_EQ(panel->done_title->text(), "Photo saved");
    EXPECT_TRUE(panel->done_note->text().contains("replaced"));
    opened.clear();
    w()._open_saved();
    // A single saved photo is opened itself. If its file has gone by the time of the click, the
    // folder takes its place.
    EXPECT_EQ(opened, QStringList({w().written.value(a)}));
    fs::remove(w().written.value(a).toStdString());
    opened.clear();
    w()._open_saved();
    EXPECT_EQ(opened, QStringList({q(out.path())}));
}

TEST_F(RunTest, ProgressMovesTheRunsFractionAndTheWorkPage) {
    const QString a = q(write_photo(src.path(), "a.png"));
    const QString b = q(write_photo(src.path(), "b.png"));
    const QString c = q(write_photo(src.path(), "c.png"));
    list({a, b, c});
    // Fills in by hand what a start would set up and calls the handlers directly, so no worker
    // runs and each message comes at a chosen moment.
    w()._run_paths = {a, b, c};
    w()._run_jobs = w()._jobs_for({a, b, c});
    w()._run_started = clock;
    for (const QString& p : {a, b, c}) w().status[p] = Status{shell::WAIT, 0.0, ""};
    w().mode = shell::MODE_WORK;
    w()._show_mode();
    auto* panel = w().main_view->panel;
    w()._on_export_item(0, shell::SKIPPED, "nothing to do");
    w()._on_export_item(1, shell::WORK, "");
    EXPECT_EQ(w().current, a);  // the shown item neither waits nor lacks a state
    // The line counts by the item's place in the list: index 1 reads as 2, although the first was
    // skipped.
    EXPECT_EQ(panel->work_line->text(), "2 of 3");
    w()._on_export_step(1, "enhance");
    EXPECT_EQ(panel->work_step->text(), _work_text("enhance", &w()._run_jobs.get(b)->settings) + "…");
    w()._on_export_progress(1, 0.5);
    // The finished items plus the share of the present one, over all items: (1 + 0.5) / 3 = 0.5.
    EXPECT_DOUBLE_EQ(w()._run_fraction, 0.5);
    EXPECT_DOUBLE_EQ(w().status[b].fraction, 0.5);
    clock += 10;
    // That is 1/12 of the run in 10 s, so about 120 s in all and 110 s left, shown as 2 min.
    w()._on_export_progress(0, 0.25);  // (0 + 0.25) / 3 of the run after 10 s
    EXPECT_TRUE(panel->work_line->text().endsWith("about 2 min left")) << panel->work_line->text().toStdString();
    // A stopped item loses its record; later progress for it changes nothing.
    w()._on_export_item(1, shell::STOPPED, "");
    EXPECT_FALSE(w().status.contains(b));
    const double before = w()._run_fraction;
    w()._on_export_progress(1, 0.9);
    // Messages are queued, so progress can still arrive after a stop. It must neither move the run
    // nor bring the removed record back.
    EXPECT_EQ(w()._run_fraction, before);
    EXPECT_FALSE(w().status.contains(b));
    // Saved while the shown item is not: the view moves to it.
    w()._on_export_item(2, shell::WORK, "");
    w()._on_export_item(2, shell::DONE, "c_brisora.png");
    // The view moves only because the shown photo was skipped and has no result of its own to look
    // at.
    EXPECT_EQ(w().current, c);
    EXPECT_EQ(w().written.value(c), "c_brisora.png");
    // Beyond the run's list: ignored.
    w()._on_export_item(7, shell::DONE, "x");
    EXPECT_EQ(w().written.size(), 1);
    // The end: what never finished loses its mark, the mode goes back to the choices.
    w().status[c] = Status{shell::WORK, 0.4, ""};
    // `true` reports a stopped run, which returns to the choices although one file was written.
    // Finished states such as "skipped" stay.
    w()._on_export_done(true);
    EXPECT_FALSE(w().status.contains(c));
    EXPECT_EQ(w()._state(a), shell::SKIPPED);
    EXPECT_EQ(w().mode, shell::MODE_CHOOSE);
}

TEST_F(RunTest, TheNoticeComesAfterLongRunsOnly) {
    // The limit is 20 seconds, and a run of exactly that length counts as long: 19 gives no alert,
    // 20 gives one.
    w()._run_started = clock - 19;
    w()._notify_done(false, 1);
    EXPECT_EQ(alerts, 0);
    w()._run_started = clock - 20;
    w()._notify_done(false, 1);
    EXPECT_EQ(alerts, 1);
}

// ---- the close ----------------------------------------------------------------------------------

TEST_F(ExportTest, AClosePastItsDeadlineEndsTheChildrenItsWorkersWaitFor) {
    // Half a second instead of the usual patience, so the close soon reaches the step that ends
    // the child processes.
    w()._close_deadline_s = 0.5;
    std::atomic<pid_t> pid{0};
    std::atomic<bool> ended{false};
    // The worker uses the test's variables by reference, which holds because the close below waits
    // until the worker has ended.
    w()._spawn([&] {
        child::Child sleeper({"sleep", "600"}, {});
        pid = sleeper.pid();
        // Waits without a limit, so the worker can end only when its child does. Asking the worker
        // to stop would not be enough here.
        sleeper.wait(-1);
        ended = true;
    });
    while (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w().show();
    EXPECT_TRUE(w().close());
    EXPECT_TRUE(ended);
    EXPECT_FALSE(w()._workers_outlived);
    // Signal 0 sends nothing and only asks whether the process exists. One that was killed but not
    // yet waited for would still answer, so the failure shows that it was reaped too.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
    EXPECT_TRUE(log.has("their child processes are ended")) << log.text();
}

}  // namespace
}  // namespace brisora
