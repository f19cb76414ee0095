// The enhancement pipeline: plans of common jobs, the model stage, blend, enlargement, regions.
#include <climits>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "engine/pipeline.h"
#include "engine/session.h"
#include "support/test_util.h"

using namespace brisora;
using pipeline::EnhanceSettings;

namespace fs = std::filesystem;

namespace {

// A models folder of the test models, where a test may remove or replace files.
class ModelsDir {
public:
    // Copies the regular files of the built test models into its own temporary folder and then
    // points the models setting at that copy, so removing or replacing a file never touches the
    // folder the other tests copy from.
    ModelsDir() {
        for (const auto& e : fs::directory_iterator(test::build_dir() / "test_models"))
            if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
        models::set_models_dir(dir.path());
    }
    // The setting is global to the process. This body runs before the member dir is destroyed, so
    // the setting stops naming the folder before the folder's owner goes. It goes back to the
    // empty path, not to the folder of an enclosing ModelsDir.
    ~ModelsDir() { models::set_models_dir({}); }
    // fs::remove returns false for a file that does not exist and does not throw, so a misspelled
    // name passes here and shows only in a later expectation.
    void remove(const std::string& file) { fs::remove(dir.path() / file); }
    void replace(const std::string& file, const std::string& with) {
        // The target is normally there already from the constructor's copy, and without
        // overwrite_existing copy_file would report an error. The model keeps its file name and
        // gets another file's content.
        fs::copy_file(dir.path() / with, dir.path() / file, fs::copy_options::overwrite_existing);
    }
    test::TempDir dir;
};

// Height comes before width. Values lie from 0 up to but not including 1, and the fixed seed makes
// repeated calls with the same arguments give the same picture, which the comparisons between two
// runs depend on.
Array random_picture(int h, int w, unsigned seed = 1) {
    Array a(h, w, 3, DType::F32);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::size_t i = 0; i < a.value_count(); ++i) a.data<float>()[i] = u(gen);
    return a;
}

EnhanceSettings job(double denoise, int scale) {
    EnhanceSettings s;
    s.denoise = denoise;
    s.scale = scale;
    return s;
}

// Flattens a plan into "denoiser|enlarger|problems", with "-" where no model is planned. A plan
// with only an enlarger and no problems reads "-|realesrgan-x4plus|", so one string comparison
// also catches a model or problem that should not be there.
std::string ids(const pipeline::Plan& p) {
    return (p.denoise_spec ? p.denoise_spec->id : "-") + "|" + (p.upscale_spec ? p.upscale_spec->id : "-") + "|" +
           pipeline::problems_text(p);
}

// Largest absolute difference between two pictures. Both must be F32, and b must hold at least as
// many values as a, since the loop runs over a's count and checks no sizes.
float max_diff(const Array& a, const Array& b) {
    float d = 0;
    for (std::size_t i = 0; i < a.value_count(); ++i) d = std::max(d, std::fabs(a.data<float>()[i] - b.data<float>()[i]));
    return d;
}

}  // namespace

// Each row changes default settings, deletes the listed files from a fresh models folder and
// compares the flattened plan. No model is run through enhance here.
TEST(Plan, CommonJobs) {
    ModelsDir models_dir;
    struct Case {
        const char* name;
        // std::function gives the differently typed generic lambdas one common type, so they fit
        // in a single array.
        std::function<void(EnhanceSettings&)> set;
        std::vector<std::string> removed;
        std::string expected;
    };
    // Rows that differ in one point show the rules. A missing 2x video model falls back to
    // realesrgan-x4plus, while a missing realesrgan-x4plus is a problem. Video denoising at 1x
    // shows "-" for the denoiser, yet deleting fastdvdnet.onnx still gives no_denoise_model, so
    // that file is checked although the plan names no spec for it.
    const Case cases[] = {
        {"default job", [](auto&) {}, {}, "-|realesrgan-x4plus|"},
        {"1x denoise", [](auto& s) { s.scale = 1; }, {}, "scunet-real-gan|-|"},
        {"1x sharpen", [](auto& s) { s.scale = 1; s.sharpen = true; }, {}, "-|realesrgan-x4plus|"},
        {"1x sharpen no strength", [](auto& s) { s.scale = 1; s.sharpen = true; s.denoise = 0; }, {},
         "-|-|engine.problem.nothing_to_do"},
        {"4x fast", [](auto& s) { s.scale = 4; s.quality = "fast"; }, {}, "-|realesr-general-x4v3|"},
        {"2x max", [](auto& s) { s.quality = "max"; }, {}, "-|hat-real-x4|"},
        {"2x natural", [](auto& s) { s.natural = true; }, {}, "scunet-real-gan|-|"},
        {"2x natural no strength", [](auto& s) { s.natural = true; s.denoise = 0; }, {},
         "-|-|engine.problem.natural_nothing"},
        {"1x natural is plain 1x", [](auto& s) { s.scale = 1; s.natural = true; }, {}, "scunet-real-gan|-|"},
        {"video natural ignored", [](auto& s) { s.video = true; s.natural = true; s.scale = 4; }, {},
         "-|realesrgan-x4plus|"},
        {"2x sharpen changes nothing", [](auto& s) { s.sharpen = true; }, {}, "-|realesrgan-x4plus|"},
        {"video 1x denoise", [](auto& s) { s.video = true; s.scale = 1; }, {}, "-|-|"},
        {"video 1x no strength, deflicker", [](auto& s) { s.video = true; s.scale = 1; s.denoise = 0; s.deflicker = true; },
         {}, "-|-|"},
        {"video 2x takes the 2x model", [](auto& s) { s.video = true; }, {}, "-|realesr-general-x4v3-half|"},
        {"video 2x without the 2x model", [](auto& s) { s.video = true; }, {"realesr-general-x4v3-half.onnx"},
         "-|realesrgan-x4plus|"},
        {"video 1x sharpen", [](auto& s) { s.video = true; s.scale = 1; s.sharpen = true; }, {}, "-|realesrgan-x4plus|"},
        {"8x unsupported", [](auto& s) { s.scale = 8; }, {}, "-|realesrgan-x4plus|engine.problem.scale_unsupported"},
        {"nothing to do", [](auto& s) { s.scale = 1; s.denoise = 0; }, {}, "-|-|engine.problem.nothing_to_do"},
        {"negative strength", [](auto& s) { s.scale = 1; s.denoise = -0.2; }, {}, "-|-|engine.problem.nothing_to_do"},
        {"cropped is work", [](auto& s) { s.scale = 1; s.denoise = 0; s.cropped = true; }, {}, "-|-|"},
        {"smooth is work", [](auto& s) { s.scale = 1; s.denoise = 0; s.smooth = true; }, {}, "-|-|"},
        {"restoring is work", [](auto& s) { s.scale = 1; s.denoise = 0; s.scratches = true; }, {}, "-|-|"},
        {"everything missing",
         [](auto& s) { s.scale = 1; s.colorize = true; },
         {"scunet-real-gan.onnx", "ddcolor-artistic.onnx"},
         "-|-|engine.problem.no_denoise_model, engine.problem.no_restore_model"},
        {"enlarger missing", [](auto&) {}, {"realesrgan-x4plus.onnx"}, "-|-|engine.problem.no_upscale_model"},
        {"video denoiser missing", [](auto& s) { s.video = true; s.scale = 1; }, {"fastdvdnet.onnx"},
         "-|-|engine.problem.no_denoise_model"},
    };
    for (const auto& c : cases) {
        // A new folder for each row keeps one row's deletions from reaching the next. It must
        // exist before plan() is called, because the result depends on which files are present.
        ModelsDir own;
        for (const auto& f : c.removed) own.remove(f);
        EnhanceSettings s;
        c.set(s);
        EXPECT_EQ(ids(pipeline::plan(s)), c.expected) << c.name;
    }
}

TEST(Settings, CompareAndHashByValue) {
    EnhanceSettings a, b;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<EnhanceSettings>()(a), std::hash<EnhanceSettings>()(b));
    b.cropped = true;
    EXPECT_NE(a, b);
    // Equal hashes for unequal values would be legal for std::hash. This line asks for more, so
    // that leaving cropped out of the hash is noticed.
    EXPECT_NE(std::hash<EnhanceSettings>()(a), std::hash<EnhanceSettings>()(b));
    EXPECT_TRUE(job(0.5, 2).output_size(10, 7) == std::make_pair(20, 14));
}

TEST(Convert, RoundsHalfUpAfterClipping) {
    Array a(1, 2, 3, DType::F32);
    const float v[6] = {0.0f, 1.0f, -0.5f, 1.5f, 0.5f, 0.2f};
    std::copy(v, v + 6, a.data<float>());
    const Array b = pipeline::_convert(a, DType::U8);
    const std::uint8_t expected[6] = {0, 255, 0, 255, 128, 51};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.data<std::uint8_t>()[i], expected[i]) << i;
    // The same value at 16 bits: 0.5 * 65535 = 32767.5, which becomes 32768.
    EXPECT_EQ(pipeline::_convert(a, DType::U16).data<std::uint16_t>()[4], 32768);
}

TEST(Enhance, RefusesAPlanWithProblemsBeforeAnyProgress) {
    ModelsDir models_dir;
    models_dir.remove("scunet-real-gan.onnx");
    models_dir.remove("ddcolor-artistic.onnx");
    EnhanceSettings s = job(0.5, 1);
    s.colorize = true;
    int calls = 0;
    try {
        pipeline::enhance(random_picture(8, 8), s, "cpu", DType::F32, [&](double) { ++calls; });
        // Reached only if enhance returns normally. FAIL records the failure and returns from the
        // test, so the checks below are skipped.
        FAIL() << "no error";
    } catch (const ValueError& e) {
        // The exception carries the same text, in the same order, as the "everything missing" row
        // of the plan test. Both problems are reported at once, not just the first.
        EXPECT_STREQ(e.what(), "engine.problem.no_denoise_model, engine.problem.no_restore_model");
    }
    EXPECT_EQ(calls, 0);
}

// At 1x the result is a + s * (m - a), with a the input, m the model's output and s the strength
// capped at 1. For a = 0.8, m = 0.4 and strength 0.25 that is 0.7.
TEST(Enhance, BlendsTheModelByStrengthAtOneX) {
    ModelsDir models_dir;
    models_dir.replace("scunet-real-gan.onnx", "blur.onnx");
    const Array in = random_picture(70, 90);
    // The reference is the model's full output from a direct tiled run. It has to come after
    // replace(), so that it uses the same file as enhance does.
    const Array model = tiling::TiledRunner(models::MODELS.at("scunet-real-gan"), "cpu").run(in);
    // 0.25 tests a real mix, 1.0 the model alone, and 3.0 the cap: uncapped, it would push the
    // result beyond the model's output.
    for (double strength : {0.25, 1.0, 3.0}) {
        const Array out = pipeline::enhance(in, job(strength, 1), "cpu");
        const float s = float(std::min(strength, 1.0));
        float worst = 0;
        for (std::size_t i = 0; i < in.value_count(); ++i) {
            const float a = in.data<float>()[i], m = model.data<float>()[i];
            worst = std::max(worst, std::fabs(out.data<float>()[i] - (a + s * (m - a))));
        }
        EXPECT_LT(worst, 1e-6f) << strength;
    }
    // The blend must go into a new buffer. Sharing the input's buffer would mean the caller's
    // picture was overwritten.
    EXPECT_FALSE(pipeline::enhance(in, job(0.25, 1), "cpu").same_buffer(in));
}

TEST(Enhance, TwoXInEveryOutputType) {
    ModelsDir models_dir;
    const Array in = random_picture(33, 41);
    // The planned enlarger is realesrgan-x4plus, but the result must have the size the job asks
    // for: 33 x 41 becomes 66 x 82, whatever the output type.
    for (DType t : {DType::U8, DType::U16, DType::F32}) {
        const Array out = pipeline::enhance(in, job(0.5, 2), "cpu", t);
        EXPECT_EQ(out.height(), 66);
        EXPECT_EQ(out.width(), 82);
        EXPECT_EQ(out.dtype(), t);
    }
}

TEST(Enhance, NothingToRunGivesTheInputOrItsConversion) {
    ModelsDir models_dir;
    EnhanceSettings s = job(0, 1);
    // Strength 0 at 1x alone is refused as nothing to do. Marking the picture as cropped makes the
    // job valid while still planning no model.
    s.cropped = true;
    const Array in = random_picture(5, 6);
    // With no stage to run and the type unchanged, the result shares the input's buffer, so
    // writing into it would change the input as well.
    EXPECT_TRUE(pipeline::enhance(in, s, "cpu").same_buffer(in));
    const Array eight = pipeline::enhance(in, s, "cpu", DType::U8);
    EXPECT_EQ(eight.data<std::uint8_t>()[7], pipeline::_convert(in, DType::U8).data<std::uint8_t>()[7]);
    // A job with no model stage completes even when stopped.
    tiling::CancelFlag cancel{true};
    EXPECT_NO_THROW(pipeline::enhance(in, s, "cpu", DType::F32, {}, &cancel));
}

TEST(Enhance, NaturalEnlargementInto16BitsEqualsConvertingTheWholeFloat) {
    ModelsDir models_dir;
    EnhanceSettings s = job(0, 2);
    s.natural = true;
    // Needed for the job to be accepted: natural enlargement with strength 0 and no other work
    // gives the natural_nothing problem.
    s.cropped = true;
    const Array in = random_picture(530, 20);  // 1060 rows: three strips
    const Array out = pipeline::enhance(in, s, "cpu", DType::U16);
    // The reference enlarges the whole picture in float and converts once at the end. Working in
    // strips must give the same bytes, so a seam that is off by a single 16-bit level fails.
    const Array expected = pipeline::_convert(pipeline::enlarge(in, 2, DType::F32), DType::U16);
    ASSERT_EQ(out.height(), 1060);
    EXPECT_EQ(std::memcmp(out.bytes(), expected.bytes(), out.byte_size()), 0);
    // Float output keeps the Lanczos overshoot.
    const Array f = pipeline::enlarge(in, 2, DType::F32);
    float lo = 1, hi = 0;
    for (std::size_t i = 0; i < f.value_count(); ++i) {
        lo = std::min(lo, f.data<float>()[i]);
        hi = std::max(hi, f.data<float>()[i]);
    }
    // Resampling random noise may overshoot at either end, and one value outside 0..1 is enough.
    // Clipping belongs to the conversion to integers, not to the enlargement.
    EXPECT_TRUE(lo < 0 || hi > 1);
}

TEST(Enhance, ProgressRunsOverTheTilesThenOne) {
    ModelsDir models_dir;
    std::vector<double> seen;
    const auto& spec = models::MODELS.at("realesrgan-x4plus");
    // tile_count gets 500 before 300, while random_picture takes the height first; both describe a
    // picture 500 wide and 300 high.
    const int tiles = tiling::TiledRunner(spec).tile_count(500, 300);
    pipeline::enhance(random_picture(300, 500), job(0.5, 2), "cpu", DType::U8, [&](double f) { seen.push_back(f); });
    // One call per tile and a closing one. With 4 tiles the values would be 0.25, 0.5, 0.75, 1 and
    // then 1 again, since the last tile already reaches 1.
    ASSERT_EQ(int(seen.size()), tiles + 1);
    for (int i = 0; i < tiles; ++i) EXPECT_NEAR(seen[i], double(i + 1) / tiles, 1e-12);
    EXPECT_EQ(seen.back(), 1.0);

    // The flag is set before the call, so a job that needs a model must throw Cancelled without
    // reporting a single tile.
    tiling::CancelFlag cancel{true};
    seen.clear();
    EXPECT_THROW(pipeline::enhance(random_picture(30, 30), job(0.5, 2), "cpu", DType::U8,
                                   [&](double f) { seen.push_back(f); }, &cancel),
                 Cancelled);
    EXPECT_TRUE(seen.empty());
}

TEST(Enhance, CardFailureStillCompletesOnTheProcessor) {
    ModelsDir models_dir;
    session::FakeCardBackend::Faults faults;
    faults.throw_from_run = 1;
    session::set_backend("gpu", std::make_shared<session::FakeCardBackend>(faults));
    EnhanceSettings s = job(1.0, 1);
    // Sharpening at 1x plans the enlarger, so the job really has a model to run on the failing
    // backend.
    s.sharpen = true;
    const Array in = random_picture(40, 40);
    const Array out = pipeline::enhance(in, s, "gpu");
    EXPECT_LT(max_diff(out, pipeline::enhance(in, s, "cpu")), 1e-6f);
    EXPECT_TRUE(session::gpu_broken());
    // The backend and the broken state outlive this test. Both are put back here, after
    // gpu_broken() has been checked, so later tests in the same process do not inherit them.
    session::set_backend("gpu", nullptr);
    session::reset_gpu();
}

// A job without a model still asks for 24 pixels of context. Otherwise the value comes from the
// padding of the planned model.
TEST(Region, ContextFollowsThePlannedModels) {
    ModelsDir models_dir;
    EnhanceSettings s = job(0, 1);
    s.cropped = true;
    EXPECT_EQ(pipeline::context(s), 24);
    EXPECT_EQ(pipeline::context(job(0.5, 2)), tiling::pad_of(models::MODELS.at("realesrgan-x4plus")));
}

TEST(Region, ResizeAreaThroughEightBits) {
    Array a(1, 3, 3, DType::F32);
    const float v[9] = {0.5f, 1.2f, -0.1f, 0, 0, 0, 1, 1, 1};
    std::copy(v, v + 9, a.data<float>());
    // Source and target are both 3 x 1, so only the trip through 8 bits can change values: 0.5
    // becomes 128/255, 1.2 becomes 1 and -0.1 becomes 0.
    const Array r = pipeline::resize_area(a, 3, 1, {0, 0, 3, 1});
    EXPECT_FLOAT_EQ(r.data<float>()[0], 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(r.data<float>()[1], 1.0f);
    EXPECT_FLOAT_EQ(r.data<float>()[2], 0.0f);
    // 3.5 reaches past the right edge of a picture 3 pixels wide, and this is refused, not
    // clipped.
    EXPECT_THROW(pipeline::resize_area(a, 2, 1, {0, 0, 3.5, 1}), ValueError);
    EXPECT_THROW(pipeline::resize_area(a, 2, 1, {2, 0, 1, 1}), ValueError);
}

TEST(Region, ABoxNotWhollyInsideThePhotoIsRefused) {
    ModelsDir models_dir;
    const Array photo = random_picture(50, 60, 9);
    // The photo is 60 wide and 50 high. {59, 0, 2, 1} ends at 61 and {0, 49, 1, 2} at 51, each one
    // pixel too far. Empty and negative sizes are refused too. In the INT_MAX boxes x + w does not
    // fit in an int, so a bounds check must not rely on that sum in int.
    const pipeline::Box boxes[] = {
        {40, 30, 32, 32}, {-1, 0, 10, 10}, {0, -5, 10, 10}, {59, 0, 2, 1}, {0, 49, 1, 2},
        {0, 0, 0, 10},    {0, 0, 10, 0},   {10, 10, -3, 5}, {INT_MAX, 0, 1, 1}, {1, 1, INT_MAX, 1},
    };
    for (const auto& box : boxes)
        EXPECT_THROW(pipeline::enhance_region(photo, box, job(0.6, 1), "cpu"), ValueError)
            << box.x << "," << box.y << " " << box.w << "x" << box.h;
    // The whole photo and its last pixel are inside.
    EXPECT_EQ(pipeline::enhance_region(photo, {0, 0, 60, 50}, job(0.6, 1), "cpu").width(), 60);
    EXPECT_EQ(pipeline::enhance_region(photo, {59, 49, 1, 1}, job(0.6, 1), "cpu").height(), 1);
}

// Enhancing only a box must give the same pixels as cutting that box out of the whole enhanced,
// and if needed resized, picture. This keeps a block preview true to the saved result.
TEST(Region, BlocksEqualTheWholeEnhancedAndResizedPicture) {
    ModelsDir models_dir;
    models_dir.replace("scunet-real-gan.onnx", "blur.onnx");
    const Array photo = random_picture(120, 233, 5);
    // view holds the horizontal and vertical factors from photo to output; without it the job's
    // own scale applies. file_w and file_h are the size of the whole output at that view.
    struct Case { EnhanceSettings settings; std::optional<std::pair<double, double>> view; int file_w, file_h; };
    // The factors are derived from whole output sizes, so the axes differ slightly: 153/233 is
    // about 0.6567 and 79/120 about 0.6583. The second row's view equals the job's scale and so
    // needs no resizing.
    const Case cases[] = {
        {job(0.6, 1), std::nullopt, 233, 120},
        {job(0.5, 2), std::pair{2.0, 2.0}, 466, 240},
        {job(0.6, 1), std::pair{153.0 / 233.0, 79.0 / 120.0}, 153, 79},
        {job(0.5, 2), std::pair{300.0 / 233.0, 155.0 / 120.0}, 300, 155},
    };
    for (const auto& c : cases) {
        const Array whole = pipeline::enhance(photo, c.settings, "cpu");
        const int s = c.settings.scale;
        // Comparing only the horizontal factor is enough for these rows, because the one that
        // matches the scale has equal factors.
        const bool plain = !c.view || c.view->first == s;
        const Array file = plain ? whole : pipeline::resize_area(whole, c.file_w, c.file_h,
                                                                 {0, 0, double(whole.width()), double(whole.height())});
        // One box at the top left corner, one in the interior and one ending exactly at the bottom
        // right (193 + 40 = 233, 90 + 30 = 120), so context is cut off by the photo's edges in
        // some boxes and not in others.
        const pipeline::Box boxes[] = {{0, 0, 40, 30}, {100, 50, 37, 29}, {193, 90, 40, 30}};
        for (const auto& box : boxes) {
            Array block;
            ASSERT_NO_THROW(block = pipeline::enhance_region(photo, box, c.settings, "cpu", {}, nullptr, nullptr, c.view));
            const double sx = plain ? s : c.view->first, sy = plain ? s : c.view->second;
            // Start and end edges are rounded separately and the size is their difference, so
            // adjacent boxes meet without gap or overlap. For x = 100, w = 37 at 153/233, the
            // edges 65.67 and 89.96 round to 66 and 90, giving 24 columns. The minimum of 1 keeps
            // a tiny box from vanishing.
            const int c0 = int(round_half_even(box.x * sx)), r0 = int(round_half_even(box.y * sy));
            ASSERT_EQ(block.width(), std::max(1, int(round_half_even((box.x + box.w) * sx)) - c0));
            ASSERT_EQ(block.height(), std::max(1, int(round_half_even((box.y + box.h) * sy)) - r0));
            // The block's pixel (x, y) is compared with the whole picture's pixel (c0 + x, r0 +
            // y); the factor 3 steps over the colour channels.
            float worst = 0;
            for (int y = 0; y < block.height(); ++y)
                for (int x = 0; x < block.width() * 3; ++x)
                    worst = std::max(worst, std::fabs(block.row<float>(y)[x] - file.row<float>(r0 + y)[c0 * 3 + x]));
            // The 8-bit path may round one level apart where float sums differ in their last bit.
            EXPECT_LE(worst, plain ? 1e-6f : 1.01f / 255.0f) << box.x << "," << box.y;
        }
    }
}
