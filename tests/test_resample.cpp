// The resampler against a plain double-precision model of its rule and against Pillow; the
// bilinear, mask, box and conversion helpers against their tables.
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/resample.h"
#include "support/test_util.h"

using namespace brisora;
namespace rs = brisora::resample;

namespace {

// ---- a plain model of the rule, one value at a time ------------------------------

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); }
// The interval is half open: -3 is inside and 3 is outside. The sinc helper handles 0 apart
// because the quotient would be 0 / 0 there.
double lanczos(double x) { return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }
// Cubic convolution with the parameter -0.5. It is 1 at 0 and 0 at 1 and 2, so samples that fall
// on a pixel keep its value. Halfway between pixels the weights are 0.5625 for the two near ones
// and -0.0625 for the two far ones, which add up to 1.
double keys(double x) {
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * -0.5;
    return 0.0;
}

// The source samples that feed one output: w[k] is the weight of source index j0 + k.
struct Window {
    int j0;
    std::vector<double> w;
};

// Computes the weights along one axis, from n source pixels to m outputs over the range a to b.
// With 400 to 100 over the whole axis, r = 4, f = 4 and the Lanczos reach is 12. Output 50 then
// has its centre at 202 and uses the source pixels 190 to 213.
std::vector<Window> model_axis(int n, int m, double a, double b, bool bicubic) {
    // f never drops below 1: shrinking stretches the kernel over more source pixels, while
    // enlarging leaves it at its natural width.
    const double r = (b - a) / m, f = std::max(r, 1.0), reach = (bicubic ? 2.0 : 3.0) * f;
    std::vector<Window> out;
    for (int i = 0; i < m; ++i) {
        const double c = a + (i + 0.5) * r;
        // Adding 0.5 and cutting rounds each end to a whole pixel, and max and min keep the window
        // inside the picture. A window at the edge is therefore shorter and not filled with
        // repeated pixels.
        const int j0 = std::max(0, int(c - reach + 0.5)), j1 = std::min(n, int(c + reach + 0.5));
        Window win{j0, {}};
        double sum = 0;
        for (int j = j0; j < j1; ++j) {
            // The argument is the distance from the output's centre to the centre of pixel j,
            // which lies at j + 0.5, measured in units of the stretched kernel.
            win.w.push_back(bicubic ? keys((j - c + 0.5) / f) : lanczos((j - c + 0.5) / f));
            sum += win.w.back();
        }
        // Dividing by the sum keeps a flat area at its value even where the window was cut at an
        // edge. The test avoids a division by zero.
        if (sum != 0)
            for (double& v : win.w) v /= sum;
        out.push_back(win);
    }
    return out;
}

// Values as doubles, H × W × C; `round8` rounds each pass half up and clamps to 0..255, else
// each pass is stored as float.
std::vector<double> model_resize(const std::vector<double>& src, int h, int w, int c, int width, int height,
                                 std::optional<rs::Area> area, bool round8, bool bicubic = false) {
    const rs::Area a = area.value_or(rs::Area{0, 0, double(w), double(h)});
    // The result of each pass is stored in the precision of the output type, since the second pass
    // reads rounded values from the first. Carrying full doubles through would give different last
    // bits.
    auto finish = [&](double v) { return round8 ? std::clamp(std::floor(v + 0.5), 0.0, 255.0) : double(float(v)); };
    std::vector<double> mid = src;
    int mw = w;
    // An axis is skipped only when no area is given and its size stays the same. With an area the
    // pass runs even at equal size, because the area may start at a fraction of a pixel.
    if (area || width != w) {
        const auto ax = model_axis(w, width, a.x0, a.x1, bicubic);
        mid.assign(std::size_t(h) * width * c, 0.0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < width; ++x)
                for (int ch = 0; ch < c; ++ch) {
                    double acc = 0;
                    for (std::size_t k = 0; k < ax[x].w.size(); ++k)
                        acc += ax[x].w[k] * src[(std::size_t(y) * w + ax[x].j0 + k) * c + ch];
                    mid[(std::size_t(y) * width + x) * c + ch] = finish(acc);
                }
        // The vertical pass reads rows of the new width, so the row length has to follow the
        // horizontal result.
        mw = width;
    }
    if (!(area || height != h)) return mid;
    // The horizontal pass comes first and the vertical one second. With rounding in between, the
    // reverse order would not give the same values.
    const auto ay = model_axis(h, height, a.y0, a.y1, bicubic);
    std::vector<double> out(std::size_t(height) * mw * c);
    for (int y = 0; y < height; ++y)
        for (int v = 0; v < mw * c; ++v) {
            // Columns and channels need no distinction here: each of the mw * c values in a row is
            // summed with those at the same place in other rows.
            double acc = 0;
            for (std::size_t k = 0; k < ay[y].w.size(); ++k)
                acc += ay[y].w[k] * mid[(std::size_t(ay[y].j0) + k) * mw * c + v];
            out[std::size_t(y) * mw * c + v] = finish(acc);
        }
    return out;
}

// ---- pictures --------------------------------------------------------------------------

// Smooth gradients, hard-edged blocks and noise: every kind of neighbourhood a photo has.
Array test_picture(int h, int w, int c, DType type, std::mt19937& rng) {
    Array a(h, w, c, type);
    // The noise can carry values below 0 and above 1. Integer pictures clamp them, but float
    // pictures keep them, so the float tests also see input outside the unit range.
    std::uniform_real_distribution<double> noise(-0.15, 0.15);
    // The frequency is drawn from the shared generator, so successive pictures differ, yet a fixed
    // seed repeats the whole series.
    const double fx = std::uniform_real_distribution<double>(0.01, 0.2)(rng);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch) {
                double v = 0.5 + 0.4 * std::sin(fx * x + 0.07 * y + ch);
                // Blocks of 7 x 5 pixels, one in three along each direction, are set near the ends
                // of the range. Even channels are bright and odd ones dark, so a mix-up of
                // channels shows.
                if (((x / 7) + (y / 5)) % 3 == 0) v = (ch % 2) ? 0.02 : 0.98;
                v += noise(rng);
                if (type == DType::U8) a.at<std::uint8_t>(y, x, ch) = std::uint8_t(std::clamp(v, 0.0, 1.0) * 255 + 0.5);
                else if (type == DType::U16) a.at<std::uint16_t>(y, x, ch) = std::uint16_t(std::clamp(v, 0.0, 1.0) * 65535 + 0.5);
                else a.at<float>(y, x, ch) = float(v);
            }
    return a;
}

// Widens the values in storage order without scaling. Each of the three types fits a double
// exactly, so comparing the results with == compares the pictures bit for bit.
std::vector<double> values_of(const Array& a) {
    std::vector<double> v(a.value_count());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (a.dtype() == DType::U8) v[i] = a.data<std::uint8_t>()[i];
        else if (a.dtype() == DType::U16) v[i] = a.data<std::uint16_t>()[i];
        else v[i] = a.data<float>()[i];
    }
    return v;
}

// One row, one channel: resizing it to height 1 exercises the horizontal pass alone.
Array row_f32(const std::vector<float>& v) {
    Array a(1, int(v.size()), 1, DType::F32);
    std::memcpy(a.data<float>(), v.data(), v.size() * sizeof(float));
    return a;
}

// Sizes are given width first here, while Array takes the height first.
struct Case {
    int w, h, c, width, height;
    std::optional<rs::Area> area;
};

// Up, down, mixed, odd sizes, one-pixel axes, strong reductions, fractional areas.
const Case CASES[] = {
    {37, 23, 3, 111, 70, {}},         {64, 48, 3, 31, 17, {}},   {200, 9, 3, 13, 9, {}},
    {9, 200, 1, 9, 33, {}},           {1, 1, 3, 5, 4, {}},       {5, 1, 2, 1, 3, {}},
    {50, 40, 4, 50, 13, {}},          {50, 40, 5, 19, 40, {}},   {300, 7, 3, 7, 7, {}},
    {61, 43, 3, 20, 30, rs::Area{3.25, 1.5, 40.75, 38.0}},      {16, 16, 3, 16, 16, rs::Area{0, 0, 16, 16}},
    {31, 29, 1, 45, 9, rs::Area{10.1, 20.9, 12.3, 29.0}},       {40, 30, 3, 7, 7, rs::Area{0, 0, 0.5, 30}},
};

}  // namespace

// ---- the rule, bit for bit -------------------------------------------------------------

TEST(Lanczos8Bit, EqualsTheDoublePrecisionRuleBitForBit) {
    std::mt19937 rng(4);
    for (const auto& k : CASES) {
        const Array src = test_picture(k.h, k.w, k.c, DType::U8, rng);
        const auto want = model_resize(values_of(src), k.h, k.w, k.c, k.width, k.height, k.area, true);
        // The same expectation is checked with the thread setting at 1 and at 0, so dividing the
        // work must not change a single value.
        for (int threads : {1, 0}) {
            set_parallel_threads(threads);
            const Array out = rs::lanczos_u8(src, k.width, k.height, k.area);
            ASSERT_EQ(out.dtype(), DType::U8);
            ASSERT_EQ(out.width(), k.width);
            ASSERT_EQ(out.height(), k.height);
            EXPECT_EQ(values_of(out), want) << k.w << "x" << k.h << " -> " << k.width << "x" << k.height;
        }
    }
    // The setting is global, so it is put back to 0 for the tests that follow.
    set_parallel_threads(0);
}

TEST(Lanczos8Bit, SumsOnARoundingEdgeTakeTheDoubleResult) {
    // A two-level picture scaled by 3/2 puts many sums within float error of a half.
    Array src(60, 90, 1, DType::U8);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 90; ++x) src.at<std::uint8_t>(y, x) = ((x * 7 + y * 3) % 11 < 5) ? 1 : 2;
    // From 90 x 60 these sizes cover both axes by 3/2, both by 2/3, the vertical pass alone, and a
    // reduction to one row. The first pair names its type so that the element type of the list can
    // be deduced.
    for (auto [w, h] : {std::pair{135, 90}, {60, 40}, {90, 61}, {271, 1}}) {
        const Array out = rs::lanczos_u8(src, w, h);
        EXPECT_EQ(values_of(out), model_resize(values_of(src), 60, 90, 1, w, h, std::nullopt, true)) << w << "x" << h;
    }
}

TEST(Bicubic8Bit, EqualsTheDoublePrecisionRuleBitForBit) {
    std::mt19937 rng(5);
    for (const auto& k : CASES) {
        // bicubic_u8 is called without an area, so those cases are left out. They are skipped
        // before a picture is drawn and do not advance the generator.
        if (k.area) continue;
        const Array src = test_picture(k.h, k.w, k.c, DType::U8, rng);
        const Array out = rs::bicubic_u8(src, k.width, k.height);
        EXPECT_EQ(values_of(out), model_resize(values_of(src), k.h, k.w, k.c, k.width, k.height, {}, true, true))
            << k.w << "x" << k.h << " -> " << k.width << "x" << k.height;
    }
}

TEST(LanczosFloat, FollowsTheRuleWithinFloatRounding) {
    std::mt19937 rng(6);
    for (const auto& k : CASES) {
        const Array src = test_picture(k.h, k.w, k.c, DType::F32, rng);
        const auto want = model_resize(values_of(src), k.h, k.w, k.c, k.width, k.height, k.area, false);
        const Array out = rs::lanczos_f32(src, k.width, k.height, k.area);
        const auto got = values_of(out);
        ASSERT_EQ(got.size(), want.size());
        // The model sums in double, so float results can differ in their last digits; 1e-6 leaves
        // room for that and no more.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << i;
        // Overshoot stays unless clipping is asked for.
        const auto clipped = values_of(rs::lanczos_f32(src, k.width, k.height, k.area, true));
        // Exact equality with the clamped result pins where clipping happens: once at the very
        // end. Clipping between the passes would change the vertical sums.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(clipped[i], std::clamp(got[i], 0.0, 1.0));
    }
}

TEST(Lanczos, ShrinkingWidensTheKernelByTheFactor) {
    // 400 → 100: outputs are centred 4 pixels apart and reach 12 pixels either side, so one
    // bright pixel at 200 reaches exactly the outputs 47 to 52.
    std::vector<float> row(400, 0.0f);
    row[200] = 1.0f;
    const Array out = rs::lanczos_f32(row_f32(row), 100, 1);
    // Output 47 has its centre at 190 and reads up to pixel 201, so it sees pixel 200, while
    // output 46 at 186 stops at 197. On the other side output 52 at 210 starts at 198 and output
    // 53 at 214 starts at 202.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(out.at<float>(0, i) != 0.0f, i >= 47 && i <= 52) << i;
    // 2 → 4 at unit width: every output sees both inputs.
    const Array up = rs::lanczos_f32(row_f32({0.0f, 1.0f}), 4, 1);
    for (int i = 0; i < 3; ++i) EXPECT_LT(up.at<float>(0, i), up.at<float>(0, i + 1));
}

// At a ratio of 1 with whole edges each output centre falls on a pixel centre: output 0 lies at
// 5.5, the middle of source pixel 5. The other weights are zero up to rounding, so the pixel comes
// through unchanged.
TEST(Lanczos, AreasWithWholeEdgesAtTheirOwnSizeKeepThePixels) {
    std::mt19937 rng(7);
    const Array src = test_picture(20, 30, 3, DType::U8, rng);
    const Array part = rs::lanczos_u8(src, 10, 8, rs::Area{5, 4, 15, 12});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(part.at<std::uint8_t>(y, x, c), src.at<std::uint8_t>(y + 4, x + 5, c));
    const Array same = rs::lanczos_u8(src, 30, 20);
    // Even at equal size the result is a new buffer, so writing to it leaves the source alone.
    // rs::resize behaves differently and returns the same one.
    EXPECT_FALSE(same.same_buffer(src));
    EXPECT_EQ(values_of(same), values_of(src));
}

TEST(Lanczos, TheWholeAreaGivesTheResizeOfTheWholePicture) {
    // The area path (fractional boxes of frames and blocks) and the plain 8-bit resize of a
    // written picture must agree exactly, also where an axis keeps its size.
    std::mt19937 rng(11);
    const Array src = test_picture(33, 47, 3, DType::U8, rng);
    // The sizes change both axes, the height alone, the width alone, and neither, because a kept
    // axis is where the two paths could part.
    for (auto [w, h] : {std::pair{20, 70}, {47, 12}, {90, 33}, {47, 33}}) {
        const Array plain = rs::lanczos_u8(src, w, h);
        const Array area = rs::lanczos_u8(src, w, h, rs::Area{0, 0, 47, 33});
        EXPECT_EQ(values_of(area), values_of(plain)) << w << "x" << h;
    }
}

TEST(Lanczos, RefusesAreasOutsideThePictureAndEmptySizes) {
    const Array src(10, 10, 3, DType::U8);
    // In turn: a left edge below 0, a right edge past 10, a left edge beyond the right one, a
    // bottom edge past 10, and a NaN, which a test for "too small or too large" alone would miss.
    const rs::Area bad[] = {{-0.1, 0, 5, 5}, {0, 0, 10.5, 5}, {6, 0, 5, 5}, {0, 0, 5, 11}, {NAN, 0, 5, 5}};
    for (const auto& a : bad) EXPECT_THROW(rs::lanczos_u8(src, 4, 4, a), ValueError);
    EXPECT_THROW(rs::lanczos_u8(src, 0, 4), ValueError);
    EXPECT_THROW(rs::lanczos_f32(Array(2, 2, 1, DType::F32), 3, -1), ValueError);
    // The 8-bit function refuses a float picture and does not convert it.
    EXPECT_THROW(rs::lanczos_u8(Array(2, 2, 1, DType::F32), 3, 3), ValueError);
}

// ---- resize of written pictures ----------------------------------------------------------

TEST(Resize, SameSizeIsTheSameArray) {
    for (DType t : {DType::U8, DType::U16, DType::F32}) {
        const Array a(4, 6, 3, t);
        // Array takes height, width, channels, while resize takes width, height, so 6, 4 is the
        // size that a already has. The shared buffer means that a caller who writes to the result
        // also changes the source.
        EXPECT_TRUE(rs::resize(a, 6, 4).same_buffer(a));
    }
}

TEST(Resize, SixteenBitRoundsHalfUpWithinRangeAndFloatIsClipped) {
    std::mt19937 rng(8);
    const Array src = test_picture(17, 23, 3, DType::U16, rng);
    // Both passes, the horizontal alone, the vertical alone.
    for (auto [w, h] : {std::pair{41, 9}, {41, 17}, {23, 9}}) {
        const Array out = rs::resize(src, w, h);
        ASSERT_EQ(out.dtype(), DType::U16);
        // The model keeps float values between the passes here: 16-bit results are rounded once,
        // after the last pass, unlike the 8-bit rule, which rounds after each.
        const auto want = model_resize(values_of(src), 17, 23, 3, w, h, {}, false);
        const auto got = values_of(out);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], std::clamp(std::floor(float(want[i]) + 0.5f), 0.0f, 65535.0f)) << w << "x" << h << " " << i;
    }
    // Hard edges at full scale overshoot; the results stay inside 0..65535.
    Array edge(4, 8, 3, DType::U16);
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < 8; ++x)
            for (int c = 0; c < 3; ++c) edge.at<std::uint16_t>(y, x, c) = 65535;
    const auto e = values_of(rs::resize(edge, 29, 4));
    EXPECT_EQ(*std::max_element(e.begin(), e.end()), 65535.0);
    EXPECT_EQ(*std::min_element(e.begin(), e.end()), 0.0);

    // For floats resize clips to 0..1 on its own, whereas lanczos_f32 does so only when asked.
    Array f(4, 8, 1, DType::F32);
    for (int x = 4; x < 8; ++x)
        for (int y = 0; y < 4; ++y) f.at<float>(y, x) = 1.0f;
    const auto fv = values_of(rs::resize(f, 29, 4));
    EXPECT_EQ(*std::max_element(fv.begin(), fv.end()), 1.0);
    EXPECT_EQ(*std::min_element(fv.begin(), fv.end()), 0.0);
}

// ---- Pillow, an independent implementation of the same kernels ---------------------------

TEST(Golden, MatchesPillow) {
    const std::string py = "/usr/bin/python3";
    // The comparison needs an outside interpreter with both modules, so the test is skipped, not
    // failed, where they are missing.
    if (test::run(py + " -c 'import PIL, numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pil or numpy missing";
    test::TempDir dir;
    std::mt19937 rng(2026);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Our result is kept beside its description because the reference runs once for the whole
    // batch, after the loop.
    struct Made {
        nlohmann::json json;
        Array ours;
    };
    std::vector<Made> made;
    // Float cases are 4, 9, 14 and 19; bicubic ones are 3, 10 and 17. Case 24 would be both: its
    // description would ask for bicubic while the float branch computes Lanczos. Raising the count
    // past 24 needs a change to that choice.
    for (int n = 0; n < 22; ++n) {
        const bool is_float = n % 5 == 4, bicubic = n % 7 == 3;
        const int w = pick(3, 260), h = pick(3, 200), c = is_float ? pick(1, 3) : (n % 4 == 1 ? 1 : 3);
        // Odd cases shrink the width and even ones enlarge it up to about three times. The height
        // follows a cycle of three, so the two axes are also mixed.
        int width = n % 2 ? pick(1, w) : pick(w, 3 * w + 5);
        int height = n % 3 ? pick(1, h) : pick(h, 3 * h + 5);
        std::optional<rs::Area> area;
        if (n % 3 == 2 && !bicubic) {
            std::uniform_real_distribution<double> fx(0, w), fy(0, h);
            double x0 = fx(rng), x1 = fx(rng), y0 = fy(rng), y1 = fy(rng);
            // The corners are drawn in any order, so they are sorted to keep the area from being
            // turned inside out.
            area = rs::Area{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
        }
        const Array src = test_picture(h, w, c, is_float ? DType::F32 : DType::U8, rng);
        const std::string name = "case" + std::to_string(n);
        test::write_file(dir / (name + ".in"),
                         std::string(reinterpret_cast<const char*>(src.bytes()), src.byte_size()));
        nlohmann::json j = {{"input", (dir / (name + ".in")).string()},
                            {"output", (dir / (name + ".out")).string()},
                            {"width", w}, {"height", h}, {"channels", c},
                            {"type", is_float ? "f32" : "u8"},
                            {"kind", bicubic ? "bicubic" : "lanczos"},
                            {"size", {width, height}}, {"box", nullptr}};
        // Without an area the box stays null, which sets a plain resize apart from an area that
        // happens to cover the picture.
        if (area) j["box"] = {area->x0, area->y0, area->x1, area->y1};
        Array ours = is_float ? rs::lanczos_f32(src, width, height, area)
                              : bicubic ? rs::bicubic_u8(src, width, height) : rs::lanczos_u8(src, width, height, area);
        made.push_back({j, ours});
    }
    nlohmann::json all = nlohmann::json::array();
    for (const auto& m : made) all.push_back(m.json);
    test::write_file(dir / "cases.json", all.dump());
    const std::string tool = (test::source_dir().parent_path() / "tools" / "ref_resample.py").string();
    ASSERT_EQ(test::run(py + " " + test::shell_quote(tool) + " " + test::shell_quote((dir / "cases.json").string())), 0);

    std::size_t values = 0, exact = 0;
    for (const auto& m : made) {
        const std::string ref = test::read_file(m.json["output"].get<std::string>());
        // The sizes must agree before the loops below index both buffers with one counter.
        ASSERT_EQ(ref.size(), m.ours.byte_size()) << m.json.dump();
        if (m.ours.dtype() == DType::U8) {
            for (std::size_t i = 0; i < ref.size(); ++i) {
                // The bytes come from a std::string, whose char may be signed. Without the cast a
                // value of 200 could be read as -56.
                const int d = int(std::uint8_t(ref[i])) - int(m.ours.data<std::uint8_t>()[i]);
                // A difference of one step is allowed, since independent rounding may fall on
                // either side of a half. The share of exact values is limited after the loop.
                ASSERT_LE(std::abs(d), 1) << m.json.dump() << " value " << i;
                exact += d == 0;
            }
            values += ref.size();
        } else {
            const float* ours = m.ours.data<float>();
            for (std::size_t i = 0; i < m.ours.value_count(); ++i) {
                float theirs;
                // memcpy reads the float without assuming that the string's bytes are aligned for
                // it.
                std::memcpy(&theirs, ref.data() + i * 4, 4);
                ASSERT_NEAR(ours[i], theirs, 1e-5) << m.json.dump() << " value " << i;
            }
        }
    }
    // Only 8-bit values are counted. The lower bound keeps the ratio below from passing on a
    // handful of pixels, or from dividing by zero.
    ASSERT_GT(values, 100000u);
    EXPECT_GE(double(exact) / double(values), 0.999) << exact << " of " << values;
}

// ---- output types ---------------------------------------------------------------------------

TEST(Convert, ClipsScalesAddsAHalfAndTruncates) {
    const std::vector<float> in = {0.0f, 1.0f, -0.2f, 1.7f, 0.5f, 0.998f, NAN, 1.0f / 255.0f};
    const Array a = row_f32(in);
    // For 0.5 the sum is 127.5 + 0.5 = 128, and for 0.998 it is 254.49 + 0.5 = 254.99, which is
    // cut to 254. NaN becomes 0; it has to be handled before the cast, which is undefined for it.
    EXPECT_EQ(values_of(rs::convert(a, DType::U8)), (std::vector<double>{0, 255, 0, 255, 128, 254, 0, 1}));
    EXPECT_EQ(values_of(rs::convert(a, DType::U16)),
              (std::vector<double>{0, 65535, 0, 65535, 32768, 65404, 0, 257}));
    const auto f = values_of(rs::convert(a, DType::F32));
    EXPECT_EQ(f[2], 0.0);
    EXPECT_EQ(f[3], 1.0);
    EXPECT_EQ(f[4], 0.5);
    // convert takes float pictures only; going from one integer type to another is refused.
    EXPECT_THROW(rs::convert(Array(1, 1, 1, DType::U8), DType::U16), ValueError);
    const Array back = rs::unit_from_u8(rs::convert(a, DType::U8));
    // The way back divides by 255, so 0.5 returns as 128 / 255, about 0.50196. The round trip does
    // not restore the original value.
    EXPECT_EQ(back.at<float>(0, 4), 128.0f / 255.0f);
}

// ---- bilinear ------------------------------------------------------------------------------

TEST(Bilinear, FollowsItsTable) {
    // The sample position is (i + 0.5) * in / out - 0.5. From 2 to 4 this gives -0.25, 0.25, 0.75
    // and 1.25, with the outer two clamped to the ends. From 4 to 1 it gives 1.5, halfway between
    // 0 and 10. Shrinking does not widen the filter, so samples further away have no influence.
    const struct {
        std::vector<float> in;
        int n;
        std::vector<float> out;
    } table[] = {
        {{0, 1}, 4, {0, 0.25f, 0.75f, 1}},  // first clamped to the first sample, last on the last
        {{0, 0, 10, 0}, 1, {5}},            // the two samples around the centre, no average
        {{7}, 3, {7, 7, 7}},
        {{1, 2, 3}, 3, {1, 2, 3}},
    };
    for (const auto& t : table) {
        // bilinear takes the height before the width, the reverse of the Lanczos functions.
        const auto got = values_of(rs::bilinear(row_f32(t.in), 1, t.n));
        EXPECT_EQ(got, std::vector<double>(t.out.begin(), t.out.end()));
        // Vertically the same, as a column.
        Array col(int(t.in.size()), 1, 1, DType::F32);
        for (std::size_t i = 0; i < t.in.size(); ++i) col.at<float>(int(i), 0) = t.in[i];
        EXPECT_EQ(values_of(rs::bilinear(col, t.n, 1)), std::vector<double>(t.out.begin(), t.out.end()));
    }
}

TEST(Bilinear, ChannelsAlikeAndOwnSizeUnchanged) {
    std::mt19937 rng(9);
    const Array a = test_picture(13, 17, 2, DType::F32, rng);
    EXPECT_EQ(values_of(rs::bilinear(a, 13, 17)), values_of(a));
    const Array out = rs::bilinear(a, 5, 31);
    ASSERT_EQ(out.channels(), 2);
    // Each channel resampled alone gives the same values.
    for (int ch = 0; ch < 2; ++ch) {
        Array one(13, 17, 1, DType::F32);
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 17; ++x) one.at<float>(y, x) = a.at<float>(y, x, ch);
        const Array r = rs::bilinear(one, 5, 31);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 31; ++x) ASSERT_EQ(r.at<float>(y, x), out.at<float>(y, x, ch));
    }
    // Integer input is taken as its values.
    Array u(1, 2, 1, DType::U8);
    u.at<std::uint8_t>(0, 1) = 200;
    // Integers are interpolated in their own range and not scaled to 0..1: a quarter of the way
    // from 0 to 200 is 50.
    EXPECT_EQ(values_of(rs::bilinear(u, 1, 4)), (std::vector<double>{0, 50, 150, 200}));
}

// ---- masks -----------------------------------------------------------------------------------

namespace {
// The positions are row first, then column; whatever is not named stays 0.
Array mask_with(int h, int w, std::initializer_list<std::pair<int, int>> set) {
    Array m(h, w, 1, DType::U8);
    for (auto [y, x] : set) m.at<std::uint8_t>(y, x) = 1;
    return m;
}
int set_count(const Array& m) {
    int n = 0;
    for (std::size_t i = 0; i < m.value_count(); ++i) n += m.data<std::uint8_t>()[i] != 0;
    return n;
}
}  // namespace

TEST(Dilate, WidensBySquaresCutAtTheEdges) {
    // A radius of 1 turns a single pixel into a square of 3 x 3, which is 9. In a corner only 2 x
    // 2 of it lies inside the mask, so 4 remain.
    const Array centre = rs::dilate(mask_with(5, 5, {{2, 2}}), 1);
    EXPECT_EQ(set_count(centre), 9);
    for (int y = 1; y <= 3; ++y)
        for (int x = 1; x <= 3; ++x) EXPECT_EQ(centre.at<std::uint8_t>(y, x), 1);
    const Array corner = rs::dilate(mask_with(5, 5, {{0, 4}}), 1);
    EXPECT_EQ(set_count(corner), 4);
    EXPECT_EQ(corner.at<std::uint8_t>(1, 3), 1);
    const Array m = mask_with(4, 9, {{3, 0}});
    // A radius of 0 or less changes nothing and returns the input's own buffer, not a copy.
    EXPECT_TRUE(rs::dilate(m, 0).same_buffer(m));
    EXPECT_TRUE(rs::dilate(m, -3).same_buffer(m));
    EXPECT_EQ(set_count(rs::dilate(m, 9)), 36);
    // The mask has 4 x 9 = 36 pixels. A radius far beyond its size must fill it once and not run
    // past its edges.
    EXPECT_EQ(set_count(rs::dilate(m, 1000)), 36);
}

TEST(Dilate, EqualsTheSquareNeighbourhood) {
    std::mt19937 rng(10);
    for (int radius : {1, 2, 5}) {
        Array m(23, 31, 1, DType::U8);
        // Set pixels are written as 255 while the result is expected to hold 1: any nonzero input
        // counts as set, and the output uses only 0 and 1.
        for (std::size_t i = 0; i < m.value_count(); ++i) m.data<std::uint8_t>()[i] = rng() % 29 == 0 ? 255 : 0;
        const Array out = rs::dilate(m, radius);
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 31; ++x) {
                bool any = false;
                for (int dy = -radius; dy <= radius; ++dy)
                    for (int dx = -radius; dx <= radius; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        // The range tests come first, so the pixel is read only when the neighbour
                        // lies inside the mask.
                        any |= yy >= 0 && yy < 23 && xx >= 0 && xx < 31 && m.at<std::uint8_t>(yy, xx);
                    }
                ASSERT_EQ(out.at<std::uint8_t>(y, x), any ? 1 : 0) << y << "," << x << " r" << radius;
            }
    }
}

// ---- box reduction ----------------------------------------------------------------------------

TEST(Box2, MeansRoundHalfToEvenAndOddEdgesAverageWhatTheyHave) {
    // 3 × 3, one channel: blocks (0..1, 0..1), a last column of 2, a last row of 2, a corner of 1.
    Array a(3, 3, 1, DType::U8);
    // Row by row this is 1 2 9, 3 4 10, 7 8 200. The full block sums to 10, and the blocks at the
    // odd edges divide by the pixels they really have: 2, 2 and 1.
    const std::uint8_t v[9] = {1, 2, 9, 3, 4, 10, 7, 8, 200};
    std::memcpy(a.data<std::uint8_t>(), v, 9);
    const Array b = rs::box2(a);
    ASSERT_EQ(b.height(), 2);
    ASSERT_EQ(b.width(), 2);
    EXPECT_EQ(b.at<std::uint8_t>(0, 0), 2);    // 10 / 4 = 2.5 → 2
    EXPECT_EQ(b.at<std::uint8_t>(0, 1), 10);   // 19 / 2 = 9.5 → 10
    EXPECT_EQ(b.at<std::uint8_t>(1, 0), 8);    // 15 / 2 = 7.5 → 8
    EXPECT_EQ(b.at<std::uint8_t>(1, 1), 200);
    Array c(2, 2, 3, DType::U8);
    for (int i = 0; i < 12; ++i) c.data<std::uint8_t>()[i] = std::uint8_t(i % 3 == 0 ? 1 + i / 3 * 2 : 100);
    // 1, 3, 5, 7 → 4: the red channel alone, the others untouched by it.
    const Array d = rs::box2(c);
    EXPECT_EQ(d.at<std::uint8_t>(0, 0, 0), 4);
    EXPECT_EQ(d.at<std::uint8_t>(0, 0, 1), 100);
    // The first factor is for the width and the second for the height, each rounded up: 7 / 3
    // gives 3 columns and 5 / 2 gives 3 rows. Swapped factors would give 2 rows and 4 columns.
    const Array f = rs::box_reduce(Array(5, 7, 2, DType::F32), 3, 2);
    EXPECT_EQ(f.height(), 3);
    EXPECT_EQ(f.width(), 3);
}
