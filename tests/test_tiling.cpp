// The tiled runner: geometry, seams, output types, the card fallback, cancel and resume.
#include <gtest/gtest.h>

// standard library
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

// ours
#include "engine/core.h"
#include "engine/memory.h"
#include "engine/models.h"
#include "engine/session.h"
#include "engine/tiling.h"
#include "engine/winograd.h"
#include "support/rrdb_writer.h"
#include "support/test_util.h"

namespace brisora::tiling {
namespace {

using models::MODELS;
using models::ModelSpec;
namespace session = brisora::session;

Array random_picture(int height, int width, unsigned seed) {
    Array a(height, width, 3, DType::F32);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    float* v = a.data<float>();
    for (std::size_t i = 0; i < a.value_count(); ++i) v[i] = dist(rng);
    return a;
}

/// A model of the test folder under a spec of our own.
ModelSpec test_spec(const std::string& file, int scale, int tile = 256, int pad = 24) {
    return {file, file, models::DENOISE, scale, tile, false, "test", "test", {1, 1}, "", pad, ""};
}

/// The picture grown by p on every side, each position taking its mirror (edge repeated, periodic).
Array mirror_pad(const Array& src, int p) {
    auto m = [](int i, int n) {
        while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
        return i;
    };
    Array out(src.height() + 2 * p, src.width() + 2 * p, 3, DType::F32);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x)
            for (int c = 0; c < 3; ++c)
                out.at<float>(y, x, c) = src.at<float>(m(y - p, src.height()), m(x - p, src.width()), c);
    return out;
}

class Tiling : public ::testing::Test {
protected:
    void SetUp() override {
        models::set_models_dir(test::build_dir() / "test_models");
        session::release_sessions();
        session::set_backend(session::ENGINE_GPU, card);
        std::lock_guard<std::mutex> guard(session::_table_lock());
        session::_set_gpu_broken_locked(false);
    }
    void TearDown() override {
        session::release_sessions();
        session::set_backend(session::ENGINE_GPU, nullptr);
        std::lock_guard<std::mutex> guard(session::_table_lock());
        session::_set_gpu_broken_locked(false);
        models::set_models_dir({});
    }
    std::shared_ptr<session::FakeCardBackend> card = std::make_shared<session::FakeCardBackend>();
    const ModelSpec& fast = MODELS.at("realesr-general-x4v3");

    /// A models folder whose "standard" enlarger is a network our own kernels take (the test
    /// models' stand-in is not one).
    void use_rrdb_models() {
        test::write_file(rrdb_dir / "realesrgan-x4plus.onnx", test::rrdb_network({}));
        models::set_models_dir(rrdb_dir.path());
    }
    test::TempDir rrdb_dir;
};

TEST_F(Tiling, TileCountsFollowTheCoreEdge) {
    struct Case {
        const char* model;
        const char* engine;
        int width, height, tiles;
    };
    // The card and fixed-shape models keep the catalogue's square tile.
    const Case cases[] = {
        {"realesr-general-x4v3", "gpu", 4000, 3000, 300}, {"realesrgan-x4plus", "gpu", 4000, 3000, 221},
        {"realesr-general-x4v3", "gpu", 208, 100, 1},     {"realesr-general-x4v3", "gpu", 209, 100, 2},
        {"realesr-general-x4v3", "gpu", 1, 1, 1},         {"hat-real-x4", "cpu", 4000, 3000, 300},
        {"hat-real-x4", "cpu", 209, 100, 2},              {"scunet-real-gan", "", 208, 208, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TiledRunner(MODELS.at(c.model), c.engine).tile_count(c.width, c.height), c.tiles)
            << c.model << " " << c.width << "x" << c.height;
    EXPECT_EQ(pad_of(MODELS.at("realesrgan-x4plus")), 48);
    EXPECT_EQ(pad_of(fast), PAD);
}

TEST_F(Tiling, ProcessorGridsFollowTheBudget) {
    // Pure: the model, its engine, the picture and the most window pixels -> the grid.
    struct Case {
        const char* model;
        const char* engine;
        int width, height;
        std::int64_t max_pixels;
        TileGrid grid;  // tile_h, tile_w, core_h, core_w, rows, cols
    };
    const Case cases[] = {
        // A small photo is one window of itself and its context, not a whole catalogue tile.
        {"realesrgan-x4plus", "cpu", 256, 192, 200'000, {288, 352, 192, 256, 1, 1}},
        {"realesr-general-x4v3", "cpu", 128, 128, 1'000'000, {176, 176, 128, 128, 1, 1}},
        {"realesr-general-x4v3", "cpu", 1, 1, 1'000'000, {49, 49, 1, 1, 1, 1}},
        // ... unless it does not fit: then equal cores, never a mirrored filler of a whole core.
        {"realesrgan-x4plus", "cpu", 256, 192, 80'000, {288, 224, 192, 128, 1, 2}},
        {"realesr-general-x4v3", "cpu", 4000, 3000, 600'000, {798, 715, 750, 667, 4, 6}},
        {"realesr-general-x4v3", "cpu", 4000, 100, 600'000, {148, 4048, 100, 4000, 1, 1}},
        // A budget below a core of twice the context still makes progress.
        {"realesr-general-x4v3", "cpu", 500, 500, 10, {94, 98, 46, 50, 11, 10}},
        // The card and fixed-shape files keep the catalogue's tile, a small photo padded to it.
        {"realesrgan-x4plus", "gpu", 256, 192, 200'000, {336, 336, 240, 240, 1, 2}},
        {"hat-real-x4", "cpu", 100, 60, 1'000'000, {256, 256, 208, 208, 1, 1}},
        {"scunet-real-gan", "cpu", 4000, 3000, 1'000'000, {256, 256, 208, 208, 15, 20}},
    };
    for (const auto& c : cases) {
        const TileGrid g = plan_grid(MODELS.at(c.model), c.engine, c.width, c.height, c.max_pixels);
        EXPECT_EQ(g, c.grid) << c.model << " " << c.engine << " " << c.width << "x" << c.height << " got "
                             << g.tile_w << "x" << g.tile_h << " core " << g.core_w << "x" << g.core_h << " "
                             << g.cols << "x" << g.rows;
    }
}

TEST_F(Tiling, DefaultProcessorGridsFollowThePhotoAndTheModel) {
    // The runner's own budget: a photo of a megapixel or less gets windows that keep its whole job
    // under a gigabyte; larger photos keep the wide windows that recompute little context.
    using session::Kernels;
    struct Case {
        const char* model;
        int width, height;
        TileGrid grid;  // tile_h, tile_w, core_h, core_w, rows, cols
        Kernels kernels = Kernels::RUNTIME;
    };
    const Case cases[] = {
        {"realesrgan-x4plus", 1152, 864, {240, 240, 144, 144, 6, 8}},
        {"realesrgan-x4plus", 1155, 866, {241, 241, 145, 145, 6, 8}},
        {"realesrgan-x4plus", 256, 192, {288, 224, 192, 128, 1, 2}},
        // From about 1.3 megapixels on, the windows of a core four times the context or the budget.
        {"realesrgan-x4plus", 1632, 1224, {271, 300, 175, 204, 7, 8}},
        {"realesrgan-x4plus", 4000, 3000, {346, 307, 250, 211, 12, 19}},
        // The fast enlargers fit a megapixel in a few windows anyway; a fixed-shape file keeps its tile.
        {"realesr-general-x4v3", 1152, 864, {912, 624, 864, 576, 1, 2}},
        {"realesr-general-x4v3", 4000, 3000, {1048, 1048, 1000, 1000, 3, 4}},
        {"realesr-general-x4v3-half", 1152, 864, {912, 624, 864, 576, 1, 2}},
        {"hat-real-x4", 1152, 864, {256, 256, 208, 208, 5, 6}},
        // On our own kernels x4plus's windows take a seventh of the memory: wider ones.
        {"realesrgan-x4plus", 1152, 864, {384, 384, 288, 288, 3, 4}, Kernels::OWN},
        {"realesrgan-x4plus", 4000, 3000, {846, 668, 750, 572, 4, 7}, Kernels::OWN},
        {"realesrgan-x4plus", 256, 192, {288, 352, 192, 256, 1, 1}, Kernels::OWN},
    };
    for (const auto& c : cases) {
        // A processor without our kernels' vector instructions runs every file on ONNX Runtime.
        if (c.kernels == Kernels::OWN && winograd::variant().empty()) continue;
        session::_force_kernels(c.kernels);
        if (c.kernels == Kernels::OWN) use_rrdb_models();
        const TileGrid g = TiledRunner(MODELS.at(c.model), session::ENGINE_CPU).grid(c.width, c.height);
        EXPECT_EQ(g, c.grid) << c.model << " " << c.width << "x" << c.height << " got {" << g.tile_h << ", "
                             << g.tile_w << ", " << g.core_h << ", " << g.core_w << ", " << g.rows << ", " << g.cols
                             << "}";
    }
    session::_force_kernels(Kernels::AUTO);
}

TEST_F(Tiling, AFileOurKernelsDoNotRunGetsOnnxRuntimesWindows) {
    // Windows sized for our kernels' memory would take ONNX Runtime four times the memory.
    if (winograd::variant().empty()) GTEST_SKIP() << "no vector kernels on this processor";
    session::_force_kernels(session::Kernels::OWN);
    const ModelSpec& standard = MODELS.at("realesrgan-x4plus");
    const TileGrid runtime{346, 307, 250, 211, 12, 19}, own{846, 668, 750, 572, 4, 7};
    const auto grid = [&] { return TiledRunner(standard, session::ENGINE_CPU).grid(4000, 3000); };
    // The test models' stand-in, then files changed under the same name: each is read anew.
    EXPECT_EQ(grid(), runtime);
    const std::filesystem::path file = rrdb_dir / "realesrgan-x4plus.onnx";
    models::set_models_dir(rrdb_dir.path());
    for (const auto& [content, expected] : std::vector<std::pair<std::string, TileGrid>>{
             {"not a model", runtime},
             {test::rrdb_network({}), own},
             {test::rrdb_network({.activation = "Relu"}), runtime},
             {test::rrdb_network({.seed = 9}), own}}) {
        test::write_file(file, content);
        EXPECT_EQ(grid(), expected) << content.size();
    }
    std::filesystem::remove(file);
    EXPECT_EQ(grid(), runtime);  // missing: the session would fail anyway
    session::_force_kernels(session::Kernels::AUTO);
}

TEST_F(Tiling, APhotoOfAMegapixelOrLessKeepsItsJobUnderAGigabyte) {
    // Every free-shape model of the catalogue, photos of any shape up to a megapixel: the job's
    // fixed memory and one window at the model's working memory per pixel.
    const std::pair<int, int> sizes[] = {{1, 1},     {256, 192},   {640, 480},  {1000, 1000},
                                         {1155, 866}, {4000, 250}, {250, 4000}, {10, 100'000}};
    int seen = 0;
    // On either kernels: our own take other figures for the models they run.
    for (const auto kernels : {session::Kernels::RUNTIME, session::Kernels::OWN}) {
        session::_force_kernels(kernels);
        if (kernels == session::Kernels::OWN) use_rrdb_models();
        for (const ModelSpec& spec : MODELS) {
            if (spec.fixed_shape || (spec.kind != models::UPSCALE && spec.kind != models::UPSCALE_HALF)) continue;
            ++seen;
            for (const auto& [w, h] : sizes) {
                const TileGrid g = TiledRunner(spec, session::ENGINE_CPU).grid(w, h);
                const std::int64_t peak = memory::tile_fixed_bytes(spec, w, h) +
                                          std::int64_t(g.tile_w) * g.tile_h * memory::tile_bytes_per_pixel(spec);
                EXPECT_LE(peak, 1'000'000'000) << spec.id << " " << w << "x" << h;
            }
        }
    }
    session::_force_kernels(session::Kernels::AUTO);
    EXPECT_GE(seen, 6);
}

TEST_F(Tiling, ProcessorGridsCoverThePictureWithinTheBudget) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> edge(1, 3000);
    std::uniform_int_distribution<std::int64_t> budget(1, 2'000'000);
    for (const ModelSpec* spec : {&fast, &MODELS.at("realesrgan-x4plus")}) {
        const int p = pad_of(*spec);
        for (int i = 0; i < 300; ++i) {
            const int w = edge(rng), h = edge(rng);
            const std::int64_t most = budget(rng);
            const TileGrid g = plan_grid(*spec, "cpu", w, h, most);
            const std::string what = spec->id + " " + std::to_string(w) + "x" + std::to_string(h) + " within " +
                                     std::to_string(most);
            EXPECT_EQ(g.tile_w, g.core_w + 2 * p) << what;
            EXPECT_EQ(g.tile_h, g.core_h + 2 * p) << what;
            // The cores partition the picture: the last one holds at least one column and row.
            EXPECT_TRUE(g.cols * g.core_w >= w && (g.cols - 1) * g.core_w < w) << what;
            EXPECT_TRUE(g.rows * g.core_h >= h && (g.rows - 1) * g.core_h < h) << what;
            EXPECT_LE(g.core_w, w) << what;
            EXPECT_LE(g.core_h, h) << what;
            EXPECT_LE(std::int64_t(g.tile_w) * g.tile_h, std::max<std::int64_t>(most, 16 * p * p)) << what;
        }
    }
}

TEST_F(Tiling, TheFastEnlargerRecomputesLittleOfALargePhotoOnTheProcessor) {
    // Within the default budget the context recomputed stays under 15 % of the photo.
    for (auto [w, h] : {std::pair{4000, 3000}, std::pair{4032, 3024}, std::pair{6000, 4000}}) {
        const TileGrid g = TiledRunner(fast, "cpu").grid(w, h);
        EXPECT_LT(double(g.pixels()), 1.15 * w * h) << w << "x" << h;
    }
}

TEST_F(Tiling, AModelWhoseTileLeavesNoCoreCannotBeTiled) {
    EXPECT_THROW(TiledRunner(test_spec("identity.onnx", 1, 48)), ValueError);
    EXPECT_THROW(TiledRunner(test_spec("identity.onnx", 1, 96, 48)), ValueError);
    EXPECT_NO_THROW(TiledRunner(test_spec("identity.onnx", 1, 49)));
}

TEST_F(Tiling, NearestX4EqualsPixelReplicationAndCoversEveryCellOnce) {
    const Array pic = random_picture(333, 509, 1);
    TiledRunner runner(fast, session::ENGINE_GPU);
    // Resume into an array of NaN so an unwritten cell would show.
    TileProgress record;
    record.key = TileKey{fast.id, 4, 333, 509, DType::F32};
    record.out = Array(333 * 4, 509 * 4, 3, DType::F32);
    std::fill_n(record.out.data<float>(), record.out.value_count(), std::numeric_limits<float>::quiet_NaN());
    Array out = runner.run(pic, 0, DType::F32, {}, nullptr, &record);
    ASSERT_TRUE(out.same_buffer(record.out));
    EXPECT_EQ(card->runs(), runner.tile_count(509, 333));
    std::size_t wrong = 0;
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x)
            for (int c = 0; c < 3; ++c) wrong += out.at<float>(y, x, c) != pic.at<float>(y / 4, x / 4, c);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(runner.engine, session::ENGINE_GPU);
}

TEST_F(Tiling, SmallAndNarrowPicturesKeepTheirShape) {
    struct Case {
        int width, height;
    };
    for (Case c : {Case{100, 60}, Case{209, 30}, Case{1, 1}, Case{3, 250}}) {
        const Array pic = random_picture(c.height, c.width, 2);
        Array out = TiledRunner(fast, session::ENGINE_CPU).run(pic, 0, DType::U8);
        ASSERT_EQ(out.height(), c.height * 4);
        ASSERT_EQ(out.width(), c.width * 4);
        int wrong = 0;
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x)
                wrong += out.at<std::uint8_t>(y, x, 1) !=
                         std::uint8_t(pic.at<float>(y / 4, x / 4, 1) * 255.0f + 0.5f);
        EXPECT_EQ(wrong, 0) << c.width << "x" << c.height;
    }
}

/// Keeps every window it is given and answers with zeros.
class WindowRecorder : public session::Backend {
public:
    std::string wanted_provider() const override { return session::CPU_PROVIDER; }
    session::SessionPtr build(const session::BuildRequest&) override { return std::make_shared<Recorder>(this); }
    std::vector<std::vector<float>> windows;

private:
    struct Recorder : session::Session {
        explicit Recorder(WindowRecorder* owner) : owner(owner) {}
        std::vector<session::Tensor> run(const std::vector<session::NamedTensor>& in,
                                         const std::vector<std::string>&) override {
            const auto& t = in.at(0).tensor;
            owner->windows.emplace_back(t.data(), t.data() + t.size());
            return {session::Tensor(t.shape())};
        }
        std::vector<std::string> providers() const override { return {session::CPU_PROVIDER}; }
        WindowRecorder* owner;
    };
};

TEST_F(Tiling, WindowsAreMirroredPictureThenMirroredWindow) {
    auto recorder = std::make_shared<WindowRecorder>();
    session::set_backend(session::ENGINE_CPU, recorder);
    const int p = 24;
    ModelSpec fixed = test_spec("identity.onnx", 1, 56, p);  // core 8
    fixed.fixed_shape = true;
    const ModelSpec free = test_spec("identity.onnx", 1, 56, p);
    struct Case {
        const ModelSpec* spec;
        int width, height;
        std::int64_t budget_bytes;  // 1: the least window the grid allows
    };
    for (Case c : {Case{&fixed, 3, 2, 0}, Case{&fixed, 11, 9, 0}, Case{&fixed, 60, 1, 0}, Case{&free, 3, 2, 0},
                   Case{&free, 11, 9, 0}, Case{&free, 250, 130, 1}}) {
        recorder->windows.clear();
        const Array pic = random_picture(c.height, c.width, 11);
        TiledRunner runner(*c.spec, session::ENGINE_CPU, c.budget_bytes);
        const TileGrid g = runner.grid(c.width, c.height);
        if (c.budget_bytes == 1) {
            EXPECT_GT(g.count(), 2);
        }
        runner.run(pic);
        // Reflect until inside: a b c -> ... c b a | a b c | c b a a b c ...
        auto reflect = [](int i, int n) {
            while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
            return i;
        };
        // The window of length `len` grown to the tile by mirroring its own end.
        auto extend = [&](int i, int len) { return i < len ? i : 2 * len - 1 - i; };
        std::size_t k = 0, wrong = 0;
        for (int y0 = 0; y0 < c.height; y0 += g.core_h)
            for (int x0 = 0; x0 < c.width; x0 += g.core_w) {
                ASSERT_LT(k, recorder->windows.size());
                const auto& w = recorder->windows[k++];
                ASSERT_EQ(w.size(), std::size_t(3) * g.tile_h * g.tile_w);
                const int rows = std::min(g.core_h, c.height - y0) + 2 * p;
                const int cols = std::min(g.core_w, c.width - x0) + 2 * p;
                for (int ch = 0; ch < 3; ++ch)
                    for (int y = 0; y < g.tile_h; ++y)
                        for (int x = 0; x < g.tile_w; ++x) {
                            const int sy = reflect(y0 - p + extend(y, rows), c.height);
                            const int sx = reflect(x0 - p + extend(x, cols), c.width);
                            wrong += w[(std::size_t(ch) * g.tile_h + y) * g.tile_w + x] != pic.at<float>(sy, sx, ch);
                        }
            }
        EXPECT_EQ(k, recorder->windows.size());
        EXPECT_EQ(wrong, 0u) << c.width << "x" << c.height;
    }
    session::set_backend(session::ENGINE_CPU, nullptr);
}

TEST_F(Tiling, ABlurLeavesNoSeamsAndMirrorsThePictureEdges) {
    const ModelSpec blur = test_spec("blur.onnx", 1);
    struct Case {
        int width, height;
    };
    for (Case c : {Case{1000, 700}, Case{10, 7}}) {
        const Array pic = random_picture(c.height, c.width, 3);
        Array tiled = TiledRunner(blur, session::ENGINE_CPU).run(pic);
        // One run over the whole mirror-padded picture, its border thrown away.
        const Array padded = mirror_pad(pic, 24);
        auto whole = session::get_session(blur, session::ENGINE_CPU, session::Tile(padded.height(), padded.width()));
        std::vector<float> planes(padded.value_count());
        const std::size_t plane = padded.pixel_count();
        for (std::size_t i = 0; i < plane; ++i)
            for (int ch = 0; ch < 3; ++ch) planes[ch * plane + i] = padded.data<float>()[3 * i + ch];
        auto out = whole->run({{"input", session::Tensor::view(planes.data(), {1, 3, padded.height(), padded.width()})}},
                              {"output"});
        double worst = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    float ref = out[0].data()[ch * plane + std::size_t(y + 24) * padded.width() + x + 24];
                    worst = std::max(worst, double(std::fabs(tiled.at<float>(y, x, ch) - ref)));
                }
        EXPECT_LE(worst, 1e-6) << c.width << "x" << c.height;
    }
}

TEST_F(Tiling, ANetworksResultDoesNotDependOnTheGrid) {
    // A network shaped like the fast enlarger (fixed pseudo-random weights), at 2x through the
    // per-tile resize: the card's catalogue tiles, one window of the whole photo, and small
    // windows agree within one level.
    ModelSpec net = fast;
    net.file = "bench/realesr-general-x4v3.onnx";
    Array pic = random_picture(120, 160, 12);
    for (int y = 0; y < 120; ++y)  // a smooth picture with a hard edge, as photos have
        for (int x = 0; x < 160; ++x)
            for (int ch = 0; ch < 3; ++ch)
                pic.at<float>(y, x, ch) = 0.3f * pic.at<float>(y, x, ch) + (x > 70 ? 0.6f : 0.1f) + 0.001f * y;
    TiledRunner card_runner(net, session::ENGINE_GPU), whole(net, session::ENGINE_CPU),
        small(net, session::ENGINE_CPU, 1);
    ASSERT_EQ(whole.tile_count(160, 120), 1);
    ASSERT_GE(small.tile_count(160, 120), 3);
    const Array a = card_runner.run(pic, 2, DType::U8), b = whole.run(pic, 2, DType::U8),
                c = small.run(pic, 2, DType::U8);
    int worst = 0;
    for (std::size_t i = 0; i < a.value_count(); ++i) {
        worst = std::max(worst, std::abs(int(a.data<std::uint8_t>()[i]) - int(b.data<std::uint8_t>()[i])));
        worst = std::max(worst, std::abs(int(c.data<std::uint8_t>()[i]) - int(b.data<std::uint8_t>()[i])));
    }
    EXPECT_LE(worst, 1);
    EXPECT_EQ(card_runner.engine, session::ENGINE_GPU);
}

TEST_F(Tiling, AFinishedPictureHoldsNoRunMemoryUnlessItsModelIsKept) {
    // A planned enlarger keeps its run's block between windows; once the picture is done the
    // block goes back, so an idle program holds none, while the session stays for the next job.
    ModelSpec net = fast;
    net.file = "bench/realesr-general-x4v3.onnx";
    const Array pic = random_picture(120, 160, 5);
    TiledRunner whole(net, session::ENGINE_CPU);
    ASSERT_EQ(whole.tile_count(160, 120), 1);
    for (int run = 0; run < 2; ++run) {  // the second with the runtime's plan
        whole.run(pic, 2, DType::U8);
        EXPECT_EQ(session::_kept_bytes(), 0u) << run;
    }
    EXPECT_EQ(session::loaded().count({net.id, session::ENGINE_CPU}), 1u);
    {
        // A video keeps its models across frames: each picture leaves the block for the next,
        // and the scope's end gives it back.
        const auto keep = session::keeping({net.id});
        whole.run(pic, 2, DType::U8);
        EXPECT_GE(session::_kept_bytes(), session::LEAN_MAPPED_BYTES);
    }
    EXPECT_EQ(session::_kept_bytes(), 0u);
    EXPECT_EQ(session::loaded().count({net.id, session::ENGINE_CPU}), 1u);
}

TEST_F(Tiling, OutputScalesBelowTheModelsAreResizedPerTile) {
    const ModelSpec& x4plus = MODELS.at("realesrgan-x4plus");
    Array grey(230, 250, 3, DType::F32);
    std::fill_n(grey.data<float>(), grey.value_count(), 0.4f);
    TiledRunner runner(x4plus, session::ENGINE_CPU);
    Array half = runner.run(grey, 2);
    ASSERT_EQ(half.height(), 460);
    ASSERT_EQ(half.width(), 500);
    Array same = runner.run(grey, 1, DType::U16);
    ASSERT_EQ(same.height(), 230);
    ASSERT_EQ(same.width(), 250);
    float worst = 0;
    for (std::size_t i = 0; i < half.value_count(); ++i) worst = std::max(worst, std::fabs(half.data<float>()[i] - 0.4f));
    EXPECT_LT(worst, 1e-5f);
    EXPECT_EQ(same.at<std::uint16_t>(150, 249, 0), std::uint16_t(0.4f * 65535.0f + 0.5f));
    EXPECT_EQ(runner.run(grey, 0).width(), 1000);

    TiledRunner on_card(x4plus, session::ENGINE_GPU);
    try {
        on_card.run(grey, 8);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "realesrgan-x4plus cannot produce 8x");
    }
    EXPECT_EQ(card->builds(), 0);
}

TEST_F(Tiling, StoredValuesRoundAsTheOutputTypeSays) {
    const float values[] = {1.0f, 0.999f, 0.998f, 0.5f, 0.001f, 0.0f, 1.5f, -0.2f,
                            std::numeric_limits<float>::quiet_NaN()};
    const int u8[] = {255, 255, 254, 128, 0, 0, 255, 0, 0};
    const int u16[] = {65535, 65469, 65404, 32768, 66, 0, 65535, 0, 0};
    const int n = int(std::size(values));
    Array pic(1, n, 3, DType::F32);
    for (int x = 0; x < n; ++x)
        for (int c = 0; c < 3; ++c) pic.at<float>(0, x, c) = values[x];
    TiledRunner runner(test_spec("identity.onnx", 1), session::ENGINE_CPU);
    Array a = runner.run(pic, 0, DType::U8);
    Array b = runner.run(pic, 0, DType::U16);
    Array f = runner.run(pic, 0, DType::F32);
    for (int x = 0; x < n; ++x) {
        EXPECT_EQ(a.at<std::uint8_t>(0, x, 2), u8[x]) << values[x];
        EXPECT_EQ(b.at<std::uint16_t>(0, x, 2), u16[x]) << values[x];
        EXPECT_TRUE(f.at<float>(0, x, 2) >= 0.0f && f.at<float>(0, x, 2) <= 1.0f) << values[x];
    }
}

struct CardFault {
    const char* name;
    bool throw_run;
    const char* log_text;
};

void PrintTo(const CardFault& fault, std::ostream* os) { *os << fault.name; }

class CardFailure : public Tiling, public ::testing::WithParamInterface<CardFault> {};

TEST_P(CardFailure, TheTileIsRedoneOnTheProcessorAndTheRestFollows) {
    const Array pic = random_picture(500, 700, 4);  // 4 x 3 tiles
    const Array reference = TiledRunner(fast, session::ENGINE_CPU).run(pic, 0, DType::U8);
    session::FakeCardBackend::Faults faults;
    (GetParam().throw_run ? faults.throw_from_run : faults.nonfinite_from_run) = 3;
    card->set_faults(faults);
    TiledRunner runner(fast, session::ENGINE_GPU);
    ::testing::internal::CaptureStderr();
    Array out = runner.run(pic, 0, DType::U8);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runner.engine, session::ENGINE_CPU);
    EXPECT_TRUE(session::gpu_broken());
    EXPECT_EQ(card->runs(), 3);
    EXPECT_EQ(session::loaded(), (std::set<std::pair<std::string, std::string>>{{fast.id, "cpu"}}));
    std::size_t count = 0;
    for (auto at = log.find(GetParam().log_text); at != std::string::npos; at = log.find(GetParam().log_text, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << log;
    ASSERT_TRUE(out.same_shape(reference));
    EXPECT_EQ(std::memcmp(out.bytes(), reference.bytes(), out.byte_size()), 0);
    runner.run(pic, 0, DType::U8);  // the runner stays on the processor
    EXPECT_EQ(card->runs(), 3);
}

INSTANTIATE_TEST_SUITE_P(Faults, CardFailure,
                         ::testing::Values(CardFault{"NaN", false, "GPU returned non-finite values on realesr-general-x4v3"},
                                           CardFault{"Error", true,
                                                     "GPU run failed on realesr-general-x4v3; continuing on the processor"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tiling, ACardThatDoesNotStartSendsTheRunToTheProcessor) {
    session::FakeCardBackend::Faults faults;
    faults.fail_build = true;
    card->set_faults(faults);
    TiledRunner runner(fast, session::ENGINE_GPU);
    Array out = runner.run(random_picture(20, 20, 5));
    EXPECT_EQ(out.width(), 80);
    EXPECT_EQ(runner.engine, session::ENGINE_CPU);
    EXPECT_TRUE(session::gpu_broken());
}

/// Remembers every build request; its sessions give zeros of the model's output size.
class RequestRecorder : public session::Backend {
public:
    std::string wanted_provider() const override { return session::CPU_PROVIDER; }
    session::SessionPtr build(const session::BuildRequest& request) override {
        requests.push_back(request);
        return std::make_shared<Zeros>(request.spec.scale);
    }
    std::vector<session::BuildRequest> requests;

private:
    struct Zeros : session::Session {
        explicit Zeros(int scale) : scale(scale) {}
        std::vector<session::Tensor> run(const std::vector<session::NamedTensor>& in,
                                         const std::vector<std::string>&) override {
            std::vector<std::int64_t> shape = in.at(0).tensor.shape();
            shape[2] *= scale;
            shape[3] *= scale;
            return {session::Tensor(shape)};
        }
        std::vector<std::string> providers() const override { return {session::CPU_PROVIDER}; }
        int scale;
    };
};

TEST_F(Tiling, SmallAndLargePhotosSwapTheFixedShapeEnlargersOneSession) {
    auto recorder = std::make_shared<RequestRecorder>();
    session::set_backend(session::ENGINE_CPU, recorder);
    const ModelSpec& hat = MODELS.at("hat-real-x4");
    using session::Footprint;
    const struct {
        int width, height;
        Footprint held;
        bool built;
    } photos[] = {
        {256, 192, Footprint::LEAN, true},       {1001, 1000, Footprint::PLANNED, true},
        {640, 480, Footprint::LEAN, true},       {1000, 1000, Footprint::LEAN, false},
        {1100, 1000, Footprint::PLANNED, true},  {1632, 1224, Footprint::PLANNED, false},
    };
    std::size_t builds = 0;
    for (const auto& photo : photos) {
        TiledRunner(hat, session::ENGINE_CPU).run(random_picture(photo.height, photo.width, 8), 0, DType::U8);
        builds += photo.built;
        ASSERT_EQ(recorder->requests.size(), builds) << photo.width << "x" << photo.height;
        EXPECT_EQ(recorder->requests.back().footprint, photo.held) << photo.width << "x" << photo.height;
        EXPECT_EQ(session::loaded_footprints(hat.id, session::ENGINE_CPU), std::vector<Footprint>{photo.held})
            << photo.width << "x" << photo.height;
        EXPECT_EQ(session::table_size(), 1u);
    }
    // The free-size enlarger keeps its planned sessions for a small photo.
    TiledRunner(fast, session::ENGINE_CPU).run(random_picture(192, 256, 8), 0, DType::U8);
    EXPECT_EQ(recorder->requests.back().footprint, Footprint::PLANNED);
    session::set_backend(session::ENGINE_CPU, nullptr);
}

TEST_F(Tiling, ASmallPhotoSentFromTheCardToTheProcessorRunsLeanThere) {
    auto recorder = std::make_shared<RequestRecorder>();
    session::set_backend(session::ENGINE_CPU, recorder);
    session::FakeCardBackend::Faults faults;
    faults.throw_from_run = 2;
    card->set_faults(faults);
    const ModelSpec& hat = MODELS.at("hat-real-x4");
    TiledRunner runner(hat, session::ENGINE_GPU);
    ::testing::internal::CaptureStderr();
    runner.run(random_picture(300, 400, 9), 0, DType::U8);  // 2 x 2 tiles, the second fails on the card
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runner.engine, session::ENGINE_CPU);
    ASSERT_EQ(recorder->requests.size(), 1u);
    EXPECT_EQ(recorder->requests[0].footprint, session::Footprint::LEAN);
    session::set_backend(session::ENGINE_CPU, nullptr);
}

TEST_F(Tiling, APresetCancelStopsBeforeAnyTile) {
    CancelFlag cancel{true};
    int calls = 0;
    TiledRunner runner(fast, session::ENGINE_GPU);
    EXPECT_THROW(runner.run(random_picture(50, 50, 6), 0, DType::F32, [&](int, int) { ++calls; }, &cancel), Cancelled);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(card->builds(), 0);
}

TEST_F(Tiling, ACancelSetWhileWaitingForTheRunLockStopsBeforeTheModel) {
    CancelFlag cancel{false};
    std::unique_lock<std::mutex> held(session::run_lock);
    bool cancelled = false;
    std::thread worker([&] {
        try {
            TiledRunner(fast, session::ENGINE_GPU).run(random_picture(50, 50, 7), 0, DType::F32, {}, &cancel);
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
    held.unlock();
    worker.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(card->runs(), 0);
}

TEST_F(Tiling, AStoppedRunResumesFromItsRecord) {
    const Array pic = random_picture(3 * 208, 4 * 208, 8);  // 12 tiles
    TiledRunner runner(fast, session::ENGINE_GPU);
    TileProgress record;
    CancelFlag cancel{false};
    std::vector<std::pair<int, int>> calls;
    auto progress = [&](int done, int total) {
        calls.emplace_back(done, total);
        if (done == 5) cancel = true;
    };
    EXPECT_THROW(runner.run(pic, 0, DType::U8, progress, &cancel, &record), Cancelled);
    EXPECT_EQ(record.done->size(), 5u);
    EXPECT_EQ(record.total, 12);
    EXPECT_EQ(record.nbytes(), std::size_t(3 * 208 * 4) * (4 * 208 * 4) * 3);

    calls.clear();
    card->reset_counts();
    cancel = false;
    Array out = runner.run(pic, 0, DType::U8, [&](int d, int t) { calls.emplace_back(d, t); }, &cancel, &record);
    EXPECT_TRUE(out.same_buffer(record.out));
    ASSERT_EQ(calls.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i], std::make_pair(5 + i, 12));
    EXPECT_EQ(card->runs(), 7);
    const Array fresh = TiledRunner(fast, session::ENGINE_CPU).run(pic, 0, DType::U8);
    EXPECT_EQ(std::memcmp(out.bytes(), fresh.bytes(), out.byte_size()), 0);

    // Every tile is in the record: no test of the flag, no model run.
    cancel = true;
    card->reset_counts();
    EXPECT_TRUE(runner.run(pic, 0, DType::U8, {}, &cancel, &record).same_buffer(out));
    EXPECT_EQ(card->runs(), 0);
}

TEST_F(Tiling, ARecordOfAnotherRunStartsAfresh) {
    TiledRunner runner(fast, session::ENGINE_GPU);
    TileProgress record;
    const Array pic = random_picture(300, 300, 9);
    Array first = runner.run(pic, 0, DType::U8, {}, nullptr, &record);
    struct Case {
        int height, width, scale;
        DType dtype;
    };
    for (Case c : {Case{300, 301, 4, DType::U8}, Case{300, 301, 2, DType::U8}, Case{300, 301, 2, DType::U16}}) {
        card->reset_counts();
        Array out = runner.run(random_picture(c.height, c.width, 10), c.scale, c.dtype, {}, nullptr, &record);
        EXPECT_EQ(card->runs(), runner.tile_count(c.width, c.height));
        EXPECT_FALSE(out.same_buffer(first));
        EXPECT_EQ(record.key->dtype, c.dtype);
    }
    EXPECT_EQ(first.width(), 1200);  // the earlier run keeps its own array
}

}  // namespace
}  // namespace brisora::tiling
