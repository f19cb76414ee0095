// The memory budget: per-photo figures, the free-memory reading and its fall-backs.
#include <gtest/gtest.h>

#include "engine/memory.h"
#include "engine/session.h"
#include "platform/meminfo.h"
#include "support/test_util.h"

using namespace brisora;
using memory::Size;

// Pins the estimate in bytes for whole jobs, so a changed per-pixel cost shows up in the case that
// uses it. Restoring, for example, adds 1,320,000,000 - 960,000,000 = 360,000,000, or 30 bytes for
// each of the 12 million source pixels.
TEST(PhotoBytes, FiguresOfCommonJobs) {
    const struct {
        const char* name;
        Size source;
        int scale;
        // The size after any final resize. At 2x, 4000 x 3000 makes 8000 x 6000, so 7000 x 5250
        // means a resize and 8000 x 6000 means none.
        Size written;
        const char* fmt;
        bool alpha, restoring, natural;
        // "shown wins" comes to 20 bytes per made pixel (240,000,000 / 12 million). At that rate
        // the 96 million pixels of "shown capped" would need 1,920,000,000; the lower figure
        // expected shows that part of the cost stops growing.
        std::int64_t expected;
    } cases[] = {
        {"clean 1x jpeg", {4000, 3000}, 1, {4000, 3000}, "jpeg", false, false, false, 960'000'000},
        {"2x jpeg, no resize", {4000, 3000}, 2, {8000, 6000}, "jpeg", false, false, false, 1'056'000'000},
        {"2x png resized", {4000, 3000}, 2, {7000, 5250}, "png", false, false, false, 864'000'000},
        {"natural 2x tiff16", {4000, 3000}, 2, {8000, 6000}, "tiff16", false, false, true, 1'056'000'000},
        {"shown wins", {2000, 1500}, 2, {4000, 3000}, "tiff16", false, false, false, 240'000'000},
        {"shown capped", {3000, 2000}, 4, {12000, 8000}, "tiff16", false, false, false, 1'257'326'592},
        {"restored", {4000, 3000}, 1, {4000, 3000}, "jpeg", false, true, false, 1'320'000'000},
        {"alpha png", {4000, 3000}, 1, {4000, 3000}, "png", true, false, false, 1'008'000'000},
        {"unknown format like jpeg", {4000, 3000}, 1, {4000, 3000}, "webp", false, false, false, 960'000'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory::photo_bytes(c.source, c.scale, c.written, c.fmt, c.alpha, c.restoring, c.natural),
                  c.expected)
            << c.name;
    // An unknown format resizes at 12 bytes per made pixel, like jpeg.
    EXPECT_EQ(memory::photo_bytes({4000, 3000}, 2, {7000, 5250}, "webp"),
              memory::photo_bytes({4000, 3000}, 2, {7000, 5250}, "jpeg"));
}

TEST(Available, IsPositiveAndWithinMemoryPlusSwap) {
    const auto bytes = memory::available();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GT(*bytes, 0);
    std::string text = brisora::test::read_file("/proc/meminfo");
    const auto total_at = text.find("MemTotal:");
    const auto swap_at = text.find("SwapTotal:");
    ASSERT_NE(total_at, std::string::npos);
    // The label is 9 characters long. stoll skips the spaces after it and stops at " kB".
    const std::int64_t total_kb = std::stoll(text.substr(total_at + 9));
    // A system without a SwapTotal line counts as having no swap.
    const std::int64_t swap_kb = swap_at == std::string::npos ? 0 : std::stoll(text.substr(swap_at + 10));
    // The kernel's kB here are units of 1024 bytes.
    EXPECT_LE(*bytes, (total_kb + swap_kb) * 1024);
}

TEST(Available, ReadsGivenFilesAndHonoursACgroupLimit) {
    brisora::test::TempDir dir;
    // MemTotal is smaller than MemAvailable on purpose: the expected 2048 + 1024 = 3072 kB shows
    // that the total does not cap the reading.
    brisora::test::write_file(dir / "meminfo", "MemTotal: 100 kB\nMemAvailable:   2048 kB\nSwapFree: 1024 kB\n");
    // A cgroup v2 entry; its path, /job, is looked up below the root folder passed in.
    brisora::test::write_file(dir / "cgroup", "0::/job\n");
    std::filesystem::create_directories(dir / "root" / "job");
    // The word "max" is how cgroup v2 writes "no limit", so it must parse without becoming a
    // number.
    brisora::test::write_file(dir / "root" / "job" / "memory.max", "max\n");
    brisora::test::write_file(dir / "root" / "job" / "memory.current", "100\n");
    const std::string root = (dir / "root").string();
    EXPECT_EQ(platform::available_commit_bytes(nullptr, (dir / "meminfo").string(), (dir / "cgroup").string(), root),
              3072 * 1024);
    // The group has 1,000,100 - 100 = 1,000,000 bytes left, less than the 3,145,728 from meminfo,
    // and the smaller figure is the answer.
    brisora::test::write_file(dir / "root" / "job" / "memory.max", "1000100\n");
    EXPECT_EQ(platform::available_commit_bytes(nullptr, (dir / "meminfo").string(), (dir / "cgroup").string(), root),
              1'000'000);

    std::string why;
    EXPECT_FALSE(platform::available_commit_bytes(&why, (dir / "missing").string()).has_value());
    // The reason has to name the file that could not be read.
    EXPECT_NE(why.find("missing"), std::string::npos);
    // A value that is not a number must give no reading, not zero.
    brisora::test::write_file(dir / "broken", "MemAvailable: lots\n");
    EXPECT_FALSE(platform::available_commit_bytes(&why, (dir / "broken").string()).has_value());
}

// The figure is the new session's size less that of the other models dropped for it, held at 0.
// With 2,516,582,400 needed, the small model gives back 157,286,400 and leaves 2,359,296,000; the
// big one gives back at least the whole.
TEST(SessionBytes, CountsWhatTheBuildAddsAfterDroppingOtherModels) {
    models::set_models_dir(brisora::test::build_dir() / "test_models");
    session::set_backend("gpu", std::make_shared<session::FakeCardBackend>());
    const auto& x4plus = models::MODELS.at("realesrgan-x4plus");
    // `load` lists the model and engine pairs opened before the question is asked. A big model
    // counts as dropped on either engine, but the same model on the other engine earns no credit,
    // so the full size is expected there.
    const struct { const char* name; std::vector<std::pair<const char*, const char*>> load; const char* engine;
                   std::int64_t expected; } cases[] = {
        {"nothing loaded", {}, "gpu", 2'516'582'400},
        {"another model on the card", {{"realesr-general-x4v3", "gpu"}}, "gpu", 2'359'296'000},
        {"a big model on the card", {{"hat-real-x4", "gpu"}}, "gpu", 0},
        {"a big model on the processor", {{"hat-real-x4", "cpu"}}, "gpu", 0},
        {"itself loaded", {{"realesrgan-x4plus", "gpu"}}, "gpu", 0},
        {"itself on the other engine", {{"realesrgan-x4plus", "cpu"}}, "gpu", 2'516'582'400},
    };
    for (const auto& c : cases) {
        // Sessions outlive a case, so what the previous one loaded must go first or it would be
        // counted here.
        session::release_sessions();
        for (const auto& [id, engine] : c.load) session::get_session(models::MODELS.at(id), engine, 64);
        EXPECT_EQ(memory::session_bytes(x4plus, c.engine), c.expected) << c.name;
    }
    // The processor size is larger than the card's, so crediting it in the "other engine" case
    // would have given 0 instead of the full figure.
    EXPECT_EQ(memory::_session_size("realesrgan-x4plus", "cpu"), 4'613'734'400);
    session::release_sessions();
    session::set_backend("gpu", nullptr);
    models::set_models_dir({});
}

// The limit is on area, not on an edge: 1000 x 1000 and 4000 x 250 are both 1,000,000 pixels and
// run lean, while 1001 x 1000 is 1,001,000 and is planned.
TEST(SessionFootprint, OnlyASmallPhotoOfTheFixedShapeEnlargerOnTheProcessorRunsLean) {
    using session::Footprint;
    const struct {
        const char* model;
        // An unknown engine name is treated like the processor, not like the card.
        const char* engine;
        int width, height;
        Footprint expected;
    } cases[] = {
        {"hat-real-x4", "cpu", 256, 192, Footprint::LEAN},
        {"hat-real-x4", "cpu", 1000, 1000, Footprint::LEAN},
        {"hat-real-x4", "cpu", 4000, 250, Footprint::LEAN},
        {"hat-real-x4", "cpu", 1, 1, Footprint::LEAN},
        {"hat-real-x4", "cpu", 1001, 1000, Footprint::PLANNED},
        {"hat-real-x4", "cpu", 1632, 1224, Footprint::PLANNED},
        {"hat-real-x4", "cpu", 4000, 3000, Footprint::PLANNED},
        {"hat-real-x4", "gpu", 256, 192, Footprint::PLANNED},
        {"hat-real-x4", "anything else", 256, 192, Footprint::LEAN},
        {"realesr-general-x4v3", "cpu", 256, 192, Footprint::PLANNED},
        {"realesrgan-x4plus", "cpu", 256, 192, Footprint::PLANNED},
        {"realesrgan-x4plus", "cpu", 1000, 1000, Footprint::PLANNED},
        {"realesr-general-x4v3-half", "cpu", 640, 480, Footprint::PLANNED},
        {"scunet-real-gan", "cpu", 1000, 1000, Footprint::PLANNED},
        {"scratch-detector", "cpu", 1000, 1000, Footprint::PLANNED},
        {"lama", "cpu", 1000, 1000, Footprint::PLANNED},
        {"ddcolor-artistic", "cpu", 1000, 1000, Footprint::PLANNED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory::session_footprint(models::MODELS.at(c.model), c.engine, c.width, c.height), c.expected)
            << c.model << " " << c.engine << " " << c.width << "x" << c.height;
}
