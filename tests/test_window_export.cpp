// The export run of the main window: its caches, the target of a redo, the words of errors and
// steps, the worker and the window's side of the run, on the offscreen platform.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>
#include <thread>

#include <signal.h>

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include "app/window.h"
#include "engine/models.h"
#include "engine/session.h"
#include "platform/child_process.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/window_fixture.h"

namespace brisora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

/// A small photo written as `name` in `folder`: a gradient, so crops and turns are visible.
fs::path write_photo(const fs::path& folder, const std::string& name, int w = 48, int h = 32) {
    Array rgb(h, w, 3, DType::U8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) rgb.at<std::uint8_t>(y, x, c) = std::uint8_t((x * 5 + y * 3 + c * 40) % 256);
    photo_io::Photo photo;
    photo.path = name;
    photo.rgb = rgb;
    const fs::path path = folder / name;
    const std::string ext = path.extension().string();
    photo_io::save_photo(rgb, photo, path.string(), ext == ".png" ? "png" : "jpeg");
    return path;
}

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// A window over test models, whose probe answers "processor" at once.
class ExportTest : public test::WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        models::set_models_dir(test::build_dir() / "test_models");
        session::release_sessions();
        make();
    }
    void TearDown() override {
        WindowFixture::TearDown();
        session::release_sessions();
        models::set_models_dir({});
    }
};

// ---- words ------------------------------------------------------------------------------------

TEST(ExportWords, GigabytesHaveOneDecimalInTheLanguagesMark) {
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
    i18n::set_language("en");
}

TEST(ExportWords, ErrorsBecomeTheirSentence) {
    i18n::set_language("en");
    const QString memory = "not enough memory for a result this large; try a smaller enlargement";
    const QString permission = "Brisora may not write in that folder";
    const QString full = "the disk is full";
    const QString other = "an unexpected error (the details are in the log)";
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
        try {
            c.raise();
            ADD_FAILURE() << c.name;
        } catch (const std::exception& error) {
            EXPECT_EQ(_export_error_text(error), c.want) << c.name;
        }
    }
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
    for (const auto& c : cases)
        EXPECT_EQ(_work_text(c.step, c.settings ? &*c.settings : nullptr), QString::fromUtf8(c.want)) << c.step;
}

// ---- the target of a redo -----------------------------------------------------------------------

TEST(ExportTarget, APreviousFileIsReusedOnlyInTheSameFolderAndFormat) {
    TempDir out, other;
    const fs::path old = out / "a_brisora.jpg";
    test::write_file(old, "x");
    int fresh_calls = 0;
    auto fresh_in = [&](const fs::path& folder, const char* name) {
        return [&fresh_calls, folder, name] {
            ++fresh_calls;
            return q(folder / name);
        };
    };
    // Same folder (spelt with a trailing separator and a dot), same extension in another case.
    EXPECT_EQ(AppWindow::_target_for(q(old), q(out.path()) + "/./", fresh_in(out.path(), "a_brisora (2).JPG")), q(old));
    EXPECT_EQ(AppWindow::_target_for(q(old), q(out.path()), fresh_in(out.path(), "a_brisora.png")),
              q(out / "a_brisora.png"));
    EXPECT_EQ(AppWindow::_target_for(q(old), q(other.path()), fresh_in(other.path(), "a_brisora.jpg")),
              q(other / "a_brisora.jpg"));
    EXPECT_EQ(AppWindow::_target_for("", q(out.path()), fresh_in(out.path(), "b_brisora.jpg")), q(out / "b_brisora.jpg"));
    // Folders differ by case on Linux.
    const fs::path upper = out / "Out";
    const fs::path lower = out / "out";
    fs::create_directories(upper);
    fs::create_directories(lower);
    test::write_file(upper / "c_brisora.jpg", "x");
    EXPECT_EQ(AppWindow::_target_for(q(upper / "c_brisora.jpg"), q(lower), fresh_in(lower, "c_brisora.jpg")),
              q(lower / "c_brisora.jpg"));
    // A deleted earlier file gets the fresh name.
    fs::remove(old);
    EXPECT_EQ(AppWindow::_target_for(q(old), q(out.path()), fresh_in(out.path(), "a_brisora (3).jpg")),
              q(out / "a_brisora (3).jpg"));
    EXPECT_GE(fresh_calls, 5);
}

TEST(ExportTarget, TheEarlierFileGoesOnlyWhenTheNewOneWentElsewhere) {
    TempDir out;
    test::LogCapture log;
    const fs::path old = out / "a_brisora.jpg";
    test::write_file(old, "x");
    AppWindow::_drop_previous(q(old), q(out.path()) + "/./a_brisora.jpg");
    EXPECT_TRUE(fs::exists(old));
    AppWindow::_drop_previous("", q(out / "b.jpg"));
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
    auto first = window->_photo(q(a), edits::NONE);
    EXPECT_EQ(first->rgb.width(), 48);
    EXPECT_EQ(window->_photo(q(a), edits::NONE), first);  // the same record
    auto turned = window->_photo(q(a), edits::Edit(1));
    EXPECT_NE(turned, first);
    EXPECT_EQ(turned->rgb.width(), 32);
    EXPECT_EQ(turned->rgb.height(), 48);
    window->_photo(q(b), edits::NONE);
    EXPECT_EQ(window->_loaded.first->first, q(b));
    // A file that cannot be read throws and leaves the cache empty.
    test::write_file(dir / "damaged.jpg", "\xff\xd8\xff\xe0 not a jpeg");
    EXPECT_THROW(window->_photo(q(dir / "damaged.jpg"), edits::NONE), IoError);
    EXPECT_FALSE(window->_loaded.first.has_value());
    EXPECT_EQ(window->_loaded.second, nullptr);
}

TEST_F(ExportTest, TheRestorationIsKeptAndReusedForTheSameChoices) {
    const fs::path a = write_photo(dir.path(), "old.png");
    pipeline::EnhanceSettings settings;
    settings.colorize = true;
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
    EXPECT_TRUE(again.same_buffer(first));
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
    EXPECT_TRUE(source.same_buffer(window->_photo(q(a), edits::NONE)->rgb));
    EXPECT_TRUE(window->_restored.second->same_buffer(other));
}

// ---- the close ----------------------------------------------------------------------------------

TEST_F(ExportTest, AClosePastItsDeadlineEndsTheChildrenItsWorkersWaitFor) {
    w()._close_deadline_s = 0.5;
    std::atomic<pid_t> pid{0};
    std::atomic<bool> ended{false};
    w()._spawn([&] {
        child::Child sleeper({"sleep", "600"}, {});
        pid = sleeper.pid();
        sleeper.wait(-1);
        ended = true;
    });
    while (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w().show();
    EXPECT_TRUE(w().close());
    EXPECT_TRUE(ended);
    EXPECT_FALSE(w()._workers_outlived);
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
    EXPECT_TRUE(log.has("their child processes are ended")) << log.text();
}

}  // namespace
}  // namespace brisora
