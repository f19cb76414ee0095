// Crop-and-rotate geometry: normalisation, sizes and coefficients of known framings, exact cuts and the tilt.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "photo/edits.h"
#include "support/test_util.h"

using namespace brisora;
using namespace brisora::edits;

namespace {

/// A picture whose every value tells where it came from: value = f(row, column, channel).
template <typename T> Array numbered(int h, int w, int c, DType type) {
    // Floats wrap at 1000 values and integers at 251, so they stay within 0..1 or fit in 8 bits.
    // Equal values therefore recur in larger pictures.
    Array a(h, w, c, type);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) {
                // The running index over rows, columns and channels: in a 2 × 3 picture with 2
                // channels, row 1, column 2, channel 1 gives (1 * 3 + 2) * 2 + 1 = 11, stored as
                // 11 / 999 for floats.
                const int n = (y * w + x) * c + k;
                if constexpr (std::is_same_v<T, float>)
                    a.at<float>(y, x, k) = float(n % 1000) / 999.0f;
                else
                    a.at<T>(y, x, k) = T(n % 251);
            }
    return a;
}

/// Pseudo-random texture with values 0..1 (float) or 0..255 (8-bit).
Array texture(int h, int w, int c, DType type, unsigned seed = 7) {
    // A fixed seed repeats the same picture on each call, so two calls with equal arguments can
    // stand for one source.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    Array a(h, w, c, type);
    for (std::size_t i = 0; i < a.value_count(); ++i) {
        // One draw per value in buffer order. The 8-bit branch truncates, so 0.5 becomes 127, and
        // it takes every type but F32; callers pass only F32 or U8.
        const float v = dist(gen);
        if (type == DType::F32)
            a.data<float>()[i] = v;
        else
            a.data<std::uint8_t>()[i] = std::uint8_t(v * 255.0f);
    }
    return a;
}

// Shape and type are compared first, so memcmp runs only on buffers of equal length. The test is
// on bits, stricter than ==: 0.0 and -0.0 count as different.
bool same_values(const Array& a, const Array& b) {
    return a.same_shape(b) && a.dtype() == b.dtype() && std::memcmp(a.bytes(), b.bytes(), a.byte_size()) == 0;
}

/// Turned rows [y0, y0 + h) and columns [x0, x0 + w) read pixel by pixel.
template <typename T> Array region(const Array& a, int x0, int y0, int w, int h) {
    // T must match the array's element type, and the rectangle must lie inside the picture. The
    // copy uses none of the crop code, which makes it a fair reference for apply.
    Array out(h, w, a.channels(), a.dtype());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < a.channels(); ++k) out.at<T>(y, x, k) = a.at<T>(y0 + y, x0 + x, k);
    return out;
}

}  // namespace

// ---- normalisation -----------------------------------------------------------------------

TEST(Normalized, QuarterAndAngle) {
    // Quarters wrap into 0..3, also from below: -6 gives 2. Angles are limited to ±45 and rounded
    // to two decimals on the value the double really holds: 2.675 lies just below its half and
    // gives 2.67, while 0.125 and 0.375 are exact ties and go to the even digit, 0.12 and 0.38.
    // The smallest int is a multiple of four, but negating it would overflow.
    const struct { int quarter; double angle; int quarter_out; double angle_out; } cases[] = {
        {-1, 0.0, 3, 0.0},    {5, 0.0, 1, 0.0},     {4, 0.0, 0, 0.0},      {-6, 0.0, 2, 0.0},
        {0, 50.0, 0, 45.0},   {0, -60.0, 0, -45.0}, {0, 0.004, 0, 0.0},    {0, 2.675, 0, 2.67},
        {0, 0.125, 0, 0.12},  {0, 0.375, 0, 0.38},  {0, 44.999, 0, 45.0},  {0, -2.675, 0, -2.67},
        // 0.005 is held just above 0.005, 0.015 and 1.005 just below their halves.
        {0, 10.0, 0, 10.0},   {0, 0.005, 0, 0.01},  {0, 0.015, 0, 0.01},   {0, 1.005, 0, 1.0},
        {0, std::numeric_limits<double>::infinity(), 0, 45.0},
        {0, -std::numeric_limits<double>::infinity(), 0, -45.0},
        {0, 1e300, 0, 45.0},
        {std::numeric_limits<int>::min(), 0.0, 0, 0.0},
        {0, std::numeric_limits<double>::quiet_NaN(), 0, 0.0},  // a NaN angle means no tilt
    };
    for (const auto& c : cases) {
        const Edit n = Edit(c.quarter, c.angle).normalized();
        EXPECT_EQ(n.quarter(), c.quarter_out) << c.quarter;
        // Compared without tolerance: the rounded angle must be the very double that the
        // two-decimal literal gives, since edits are compared and used as keys by their stored
        // values.
        EXPECT_EQ(n.angle(), c.angle_out) << c.angle;
    }
}

TEST(Normalized, AngleRoundsOnTheExactValueTheDoubleHolds) {
    // to_chars with a precision rounds the exact binary value, ties to even: the reference.
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> thousandths(-45000, 45000);
    std::uniform_real_distribution<double> any(-45.0, 45.0);
    for (int i = 0; i < 20000; ++i) {
        // Odd rounds take whole thousandths, where a last digit of 5 sits next to a rounding half;
        // every fourth round takes any double, and the remaining quarter adds half a thousandth.
        // That can reach 45.0005, which prints as 45.00 and so still agrees with the limit of 45.
        const double v = i % 2 ? thousandths(gen) / 1000.0 : (i % 4 ? thousandths(gen) / 1000.0 + 0.0005 : any(gen));
        char buf[64];
        const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2).ptr;
        double expected = 0;
        std::from_chars(buf, end, expected);
        // to_chars writes no terminating zero, so the message is built from the range up to end. A
        // small negative angle may print as -0.00, which still equals 0.0 here.
        ASSERT_EQ(Edit(0, v).normalized().angle(), expected) << std::string(buf, end);
    }
}

TEST(Normalized, Crops) {
    const std::optional<Crop> none;
    // The corner is limited to 0..1 first, then each size to at least 0.000001 and at most the
    // room left. The room wins over the minimum: at x = 1.0 nothing is left and w becomes 0.0. A
    // crop that covers the frame to within less than a millionth is dropped altogether.
    const struct { std::optional<Crop> in, out; } cases[] = {
        {Crop{-0.1, 0.2, 2.0, 0.5}, Crop{0.0, 0.2, 1.0, 0.5}},
        {Crop{0.0000005, 0.0, 0.9999995, 1.0}, none},
        {Crop{0.0, 0.0, 1.0, 1.0}, none},
        {Crop{0.000001, 0.0, 1.0, 1.0}, Crop{0.000001, 0.0, 0.999999, 1.0}},  // the tests are strict
        {Crop{0.5, 0.5, 0.0, 0.0}, Crop{0.5, 0.5, 0.000001, 0.000001}},
        {Crop{1.0, 0.0, 0.5, 1.0}, Crop{1.0, 0.0, 0.0, 1.0}},
        {Crop{0.25, 1.5, 0.5, -3.0}, Crop{0.25, 1.0, 0.5, 0.0}},
        {Crop{-1e300, 0.1, 1e300, 0.5}, Crop{0.0, 0.1, 1.0, 0.5}},
        {Crop{std::numeric_limits<double>::quiet_NaN(), 0.1, 0.5, 0.5}, none},  // meaningless: whole frame
        {Crop{0.1, 0.1, 0.5, std::numeric_limits<double>::quiet_NaN()}, none},
        {none, none},
    };
    for (const auto& c : cases) {
        const auto got = Edit(0, 0.0, c.in).normalized().crop();
        // This has to stop the test on a mismatch, because the lines below read c.out whenever got
        // holds a value.
        ASSERT_EQ(got.has_value(), c.out.has_value());
        if (!got) continue;
        EXPECT_EQ(got->x, c.out->x);
        EXPECT_EQ(got->y, c.out->y);
        EXPECT_EQ(got->w, c.out->w);
        EXPECT_EQ(got->h, c.out->h);
    }
}

TEST(Edit, IdentityIsJudgedNormalisedButEqualityAsStored) {
    // Four quarters, a thousandth of a degree and a full crop each vanish when normalised, yet all
    // three stored fields differ from those of NONE.
    const Edit e(4, 0.001, Crop{0, 0, 1, 1});
    EXPECT_TRUE(e.is_identity());
    EXPECT_NE(e, NONE);
    EXPECT_TRUE(NONE.is_identity());
    EXPECT_FALSE(Edit(1).is_identity());
    EXPECT_FALSE(Edit(0, 0.01).is_identity());
    EXPECT_FALSE(Edit(0, 0.0, Crop{0, 0, 0.5, 1}).is_identity());
    // Equality goes by numeric value, so the sign of a zero angle does not matter, whereas a
    // stored full crop does differ from no crop.
    EXPECT_EQ(Edit(0, -0.0), NONE);
    const Edit blank = {};
    EXPECT_EQ(blank, NONE);
    EXPECT_NE(Edit(0, 0.0, Crop{0, 0, 1, 1}), NONE);
    EXPECT_EQ(Edit(1, 2.5, Crop{0.1, 0.2, 0.3, 0.4}), Edit(1, 2.5, Crop{0.1, 0.2, 0.3, 0.4}));
    EXPECT_NE(Edit(1, 2.5, Crop{0.1, 0.2, 0.3, 0.4}), Edit(1, 2.5, Crop{0.1, 0.2, 0.3, 0.41}));
}

TEST(Edit, WorksAsAKey) {
    // NaN is the hard case for a key. With plain < it would look equivalent to every number and
    // with plain == it would not even equal itself, so such edits would be merged or never found
    // again.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Edit keys[] = {NONE, Edit(1), Edit(0, 2.5), Edit(0, 0.0, Crop{0.1, 0.2, 0.3, 0.4}), Edit(0, nan),
                         Edit(0, 0.0, Crop{nan, 0, 1, 1})};
    std::map<Edit, int> ordered;
    std::unordered_set<Edit> hashed;
    for (int i = 0; i < 6; ++i) {
        ordered[keys[i]] = i;
        hashed.insert(keys[i]);
    }
    EXPECT_EQ(ordered.size(), 6u);
    EXPECT_EQ(hashed.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        // Looking each key up again matters as much as the sizes: a key that is not equal to
        // itself can be inserted but not found.
        EXPECT_EQ(ordered.at(keys[i]), i);
        EXPECT_EQ(hashed.count(keys[i]), 1u);
    }
    // -0.0 and 0.0 are one key in both containers.
    EXPECT_EQ(ordered.count(Edit(0, -0.0)), 1u);
    // The two zeros have different bits but compare equal, so their hashes have to agree; hashing
    // the raw bytes would break this.
    EXPECT_EQ(hashed.count(Edit(0, -0.0)), 1u);
}

// ---- sizes and coefficients ------------------------------------------------------------

TEST(Sizes, TurnedSizeSwapsForAnyOddQuarter) {
    // The quarters are passed without normalising. In C++ -3 % 2 is -1, so a check for a remainder
    // of 1 would miss the negative odd ones.
    for (int q : {-3, -1, 1, 3, 5, 7}) EXPECT_EQ(turned_size(400, 300, Edit(q)), std::make_pair(300, 400)) << q;
    for (int q : {-4, -2, 0, 2, 4, 6}) EXPECT_EQ(turned_size(400, 300, Edit(q)), std::make_pair(400, 300)) << q;
}

TEST(Sizes, WorkedExampleOf400By300) {
    const auto no_crop = std::nullopt;
    // Frame size, rounded output size, origin of the cut, then the six coefficients that lead from
    // an output pixel back into the turned picture. Frame, origin and coefficients are in pixels
    // of the picture after its quarter turn, which is why the second row has the first row's sizes
    // swapped.
    const struct {
        Edit edit;
        double fw, fh;
        int out_w, out_h;
        double ox, oy;
        std::array<double, 6> a;
    } rows[] = {
        {Edit(0, 10.0, no_crop), 324.8558, 242.6418, 325, 243, 37.5721, 28.6791,
         {0.984371, 0.173392, 18.972597, -0.173571, 0.983356, 58.727526}},
        {Edit(1, 10.0, no_crop), 242.6418, 324.8558, 243, 325, 28.6791, 37.5721,
         {0.983356, 0.173571, 2.316912, -0.173392, 0.984371, 61.106910}},
        {Edit(0, -10.0, Crop{0.25, 0.25, 0.5, 0.5}), 324.8558, 242.6418, 162, 121, 118.7861, 89.3395,
         {0.987409, -0.174109, 130.553455, 0.174107, 0.987420, 76.158456}},
        {Edit(0, 45.0, no_crop), 238.4366, 177.8275, 238, 178, 80.7817, 61.0863,
         {0.708404, 0.706421, 52.828427, -0.708404, 0.706421, 171.428571}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fw);
        // The frame is the picture scaled to fit inside its tilted self, less four pixels in each
        // direction: 0.822139 * 400 - 4 is about 324.856 and 0.822139 * 300 - 4 about 242.642.
        const auto [fw, fh] = frame_size(400, 300, r.edit);
        // The tolerances are half a unit of the last digit written in the table: four decimals for
        // sizes and origins, six for coefficients.
        EXPECT_NEAR(fw, r.fw, 0.5e-4);
        EXPECT_NEAR(fh, r.fh, 0.5e-4);
        EXPECT_EQ(output_size(400, 300, r.edit), std::make_pair(r.out_w, r.out_h));
        // The frame is centred and the crop's corner is then added as a share of it: (400 -
        // 324.8558) / 2 = 37.5721, and with x = 0.25 another 81.2140 makes 118.7861.
        const CropOrigin o = _crop_origin(400, 300, r.edit);
        EXPECT_NEAR(o.ox, r.ox, 0.5e-4);
        EXPECT_NEAR(o.oy, r.oy, 0.5e-4);
        // The coefficients include the small stretch from the fractional cut to whole output
        // pixels: in the first row cos 10° * 324.8558 / 325 = 0.984371. The centre of an uncropped
        // output must land on the centre of the picture: 0.984371 * 162.5 + 0.173392 * 121.5 +
        // 18.972597 = 200.
        const auto a = _affine(400, 300, r.edit, r.out_w, r.out_h);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(a[std::size_t(i)], r.a[std::size_t(i)], 0.5e-6) << "a" << i;
    }
    // The scale behind the first row's frame.
    EXPECT_NEAR((frame_size(400, 300, Edit(0, 10.0)).first + 4.0) / 400.0, 0.822139, 0.5e-6);
}

TEST(Sizes, FramesAndOutputs) {
    // A tolerance of 0 marks sizes that must be exact. For 6 × 6 at 45° the fitted side is about
    // 4.24, and 0.24 after the margin, so the floor of one pixel applies. Halves in the output
    // size go to the even number.
    const struct { int w, h; Edit edit; double fw, fh, tolerance; int out_w, out_h; } cases[] = {
        {400, 300, Edit(0, 0.0), 400, 300, 0, 400, 300},                 // no tilt: no margin
        {400, 300, Edit(3, 0.0), 300, 400, 0, 300, 400},
        {400, 300, Edit(0, 0.01), 395.907, 295.930, 0.5e-3, 396, 296},  // any tilt takes the margin
        {400, 300, Edit(0, -0.01), 395.907, 295.930, 0.5e-3, 396, 296},  // whatever its sign
        {3, 3, Edit(0, 45.0), 1.0, 1.0, 0, 1, 1},                         // floored at one pixel
        {6, 6, Edit(0, 45.0), 1.0, 1.0, 0, 1, 1},
        {8, 4, Edit(0, 0.0, Crop{0.0, 0.0, 0.3125, 1.0}), 8, 4, 0, 2, 4},  // 2.5 pixels give 2
        {8, 4, Edit(0, 0.0, Crop{0.0, 0.0, 0.4375, 1.0}), 8, 4, 0, 4, 4},  // 3.5 pixels give 4
        {400, 300, Edit(0, 0.0, Crop{0.5, 0.5, 0.0, 0.0}), 400, 300, 0, 1, 1},
        {400, 300, Edit(0, 0.004), 400, 300, 0, 400, 300},  // rounds to no tilt once normalised
    };
    for (const auto& c : cases) {
        // frame_size receives the normalised edit, output_size the raw one. The last case needs
        // output_size to normalise for itself: taken literally, 0.004° would cost the margin and
        // give 396 × 296.
        const auto [fw, fh] = frame_size(c.w, c.h, c.edit.normalized());
        EXPECT_NEAR(fw, c.fw, c.tolerance) << c.w << "x" << c.h << " " << c.edit.angle();
        EXPECT_NEAR(fh, c.fh, c.tolerance);
        EXPECT_EQ(output_size(c.w, c.h, c.edit), std::make_pair(c.out_w, c.out_h));
    }
}

// ---- exact cuts and turns ---------------------------------------------------------------

TEST(Apply, IdentityReturnsTheSamePicture) {
    const Array a = texture(5, 7, 3, DType::U8);
    // These edits are stored differently but all normalise to no change, so the result must share
    // the source's buffer and not merely equal it.
    for (const Edit& e : {NONE, Edit(4, 0.001, Crop{0, 0, 1, 1}), Edit(-4)}) {
        EXPECT_TRUE(apply(a, e).same_buffer(a));
        EXPECT_TRUE(frame_image(a, e).same_buffer(a));
    }
    // frame_image shows the turned and tilted frame without applying the crop, so an edit that
    // only crops leaves it nothing to do.
    EXPECT_TRUE(frame_image(a, Edit(0, 0.0, Crop{0.1, 0.1, 0.5, 0.5})).same_buffer(a));
    EXPECT_TRUE(apply(Array(), NONE).empty());
    // An empty picture passes through an identity edit, but a real edit has no pixels to work on
    // and must throw.
    EXPECT_THROW(apply(Array(0, 4, 3, DType::U8), Edit(1)), ValueError);
}

TEST(Apply, QuarterTurnsMovePixelsExactly) {
    // 2 rows × 3 columns: the source's bottom-left pixel becomes the top-left after one turn.
    const Array a = numbered<float>(2, 3, 2, DType::F32);
    // Width and height differ, so exchanging them anywhere changes the size or the order of the
    // pixels.
    const int H = 2, W = 3;
    for (int q = 1; q < 4; ++q) {
        const Array t = _turn(a, q);
        const auto [tw, th] = turned_size(W, H, Edit(q));
        // The sizes must hold before the loops, which index the turned picture by tw and th.
        ASSERT_EQ(t.width(), tw);
        ASSERT_EQ(t.height(), th);
        for (int r = 0; r < th; ++r)
            for (int k = 0; k < tw; ++k)
                for (int c = 0; c < 2; ++c) {
                    // The source row for output row r and column k. For one turn, output (0, 0)
                    // reads source row 2 - 1 - 0 = 1 and column 0; for three turns it reads row 0
                    // and column 2, the top-right pixel.
                    const int sr = q == 1 ? H - 1 - k : q == 2 ? H - 1 - r : k;
                    const int sc = q == 1 ? r : q == 2 ? W - 1 - k : W - 1 - r;
                    EXPECT_EQ(t.at<float>(r, k, c), a.at<float>(sr, sc, c)) << q << " " << r << "," << k;
                }
        // Without tilt and crop, apply has to give the bare turn, so the tests below may use _turn
        // as their reference.
        EXPECT_TRUE(same_values(apply(a, Edit(q)), t));
    }
    EXPECT_TRUE(_turn(a, 0).same_buffer(a));
    // Four single turns bring a larger picture back, in each element type.
    for (DType type : {DType::U8, DType::U16, DType::F32}) {
        // T must be the type behind the array's tag, so each element type needs its own call of
        // numbered.
        const Array b = type == DType::F32 ? numbered<float>(67, 130, 3, type)
                        : type == DType::U8 ? numbered<std::uint8_t>(67, 130, 3, type)
                                            : numbered<std::uint16_t>(67, 130, 3, type);
        Array t = b;
        // Each turn starts from the previous result, so the size alternates between 130 × 67 and
        // 67 × 130 and both shapes serve as a source.
        for (int i = 0; i < 4; ++i) t = apply(t, Edit(1));
        EXPECT_TRUE(same_values(t, b)) << dtype_name(type);
        EXPECT_TRUE(same_values(apply(apply(b, Edit(2)), Edit(2)), b));
        // One turn followed by three also makes a full circle, which checks that the two
        // directions undo each other.
        EXPECT_TRUE(same_values(apply(apply(b, Edit(1)), Edit(3)), b));
    }
}

TEST(Apply, CropsWithoutTiltAreExactCuts) {
    const Array a = numbered<float>(300, 400, 3, DType::F32);
    // Worked example rows without a tilt.
    const Array cut = apply(a, Edit(0, 0.0, Crop{0.1, 0.2, 0.5, 0.5}));
    // The fractions become whole pixels of the 400 × 300 picture: 0.1 * 400 = 40, 0.2 * 300 = 60,
    // and half of each side gives 200 × 150.
    EXPECT_TRUE(same_values(cut, region<float>(a, 40, 60, 200, 150)));
    const Array turned_cut = apply(a, Edit(1, 0.0, Crop{0.1, 0.2, 0.5, 0.5}));
    // The crop refers to the picture after the turn, now 300 wide and 400 high, so the same
    // fractions give 30, 80, 150 and 200. Cutting before turning would pick other pixels.
    EXPECT_TRUE(same_values(turned_cut, region<float>(_turn(a, 1), 30, 80, 150, 200)));
    // A crop starting at the right edge keeps the last column, whole height.
    const Array last = apply(a, Edit(0, 0.0, Crop{1.0, 0.0, 0.5, 1.0}));
    // Normalising leaves this crop no width. The output still gets its minimum of one column, and
    // the start moves back from 400 to 399 to stay inside.
    EXPECT_TRUE(same_values(last, region<float>(a, 399, 0, 1, 300)));
    // Values are not touched: nothing clips a cut.
    Array bright(10, 10, 1, DType::F32);
    // 1.2 lies above the range that a tilt clips to, so it would come back as 1.0 if an untilted
    // cut went through the resampling.
    for (std::size_t i = 0; i < bright.value_count(); ++i) bright.data<float>()[i] = 1.2f;
    const Array kept = apply(bright, Edit(2, 0.0, Crop{0.2, 0.2, 0.5, 0.5}));
    EXPECT_EQ(kept.dtype(), DType::F32);
    EXPECT_EQ(kept.at<float>(2, 2), 1.2f);
    // 8-bit cuts of a turned picture stay 8-bit and exact.
    const Array b = numbered<std::uint8_t>(31, 45, 3, DType::U8);
    const Array bc = apply(b, Edit(3, 0.0, Crop{0.25, 0.5, 0.5, 0.25}));
    // The turned picture is 31 wide and 45 high. The start is 7.75 and 22.5, rounded to 8 and 22;
    // the size is 15.5 and 11.25, rounded to 16 and 11. Both halves go to the even number.
    EXPECT_TRUE(same_values(bc, region<std::uint8_t>(_turn(b, 3), 8, 22, 16, 11)));
}

// ---- the tilt ----------------------------------------------------------------------

TEST(Tilt, KeepsTheTypeAndTheShape) {
    const struct { int h, w, c; DType type; Edit edit; } cases[] = {
        {300, 400, 3, DType::U8, Edit(0, 10.0)},
        {300, 400, 1, DType::F32, Edit(1, -7.5, Crop{0.1, 0.1, 0.6, 0.7})},
        {300, 400, 3, DType::F32, Edit(0, 45.0)},
        {120, 90, 2, DType::F32, Edit(3, 3.0)},
        {6, 6, 3, DType::U8, Edit(0, 45.0)},
        {3, 3, 1, DType::F32, Edit(2, -45.0)},
        {50, 40, 1, DType::U8, Edit(1, 5.0)},  // grey 8-bit: resampled like each RGB channel
    };
    for (const auto& c : cases) {
        const Array src = texture(c.h, c.w, c.c, c.type);
        // A deep copy is needed: a plain copy could share the buffer, and a write into the source
        // would then change both sides of the comparison.
        const Array before = src.clone();
        const Array out = apply(src, c.edit);
        const auto [ow, oh] = output_size(c.w, c.h, c.edit);
        EXPECT_EQ(out.dtype(), c.type);
        EXPECT_EQ(out.width(), ow);
        EXPECT_EQ(out.height(), oh);
        EXPECT_EQ(out.channels(), c.c);
        EXPECT_TRUE(same_values(src, before)) << "the source was changed";
        // Only floats need the range check, as an 8-bit value cannot leave its range.
        if (c.type == DType::F32)
            for (std::size_t i = 0; i < out.value_count(); ++i) {
                const float v = out.data<float>()[i];
                ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;  // overshoot of the cubic is clipped
            }
    }
}

TEST(Tilt, ConstantPicturesStayConstant) {
    // The cubic's weights sum to one, so every output pixel, even at the edges, keeps the value.
    Array f(90, 130, 3, DType::F32), u(90, 130, 3, DType::U8);
    // Both pictures have the same shape, so one count serves for both.
    for (std::size_t i = 0; i < f.value_count(); ++i) {
        f.data<float>()[i] = 0.3f;
        u.data<std::uint8_t>()[i] = 200;
    }
    for (const Edit& e : {Edit(0, 12.34), Edit(1, -45.0, Crop{0.0, 0.5, 1.0, 0.5}), Edit(2, 0.01)}) {
        const Array fo = apply(f, e), uo = apply(u, e);
        // Exact on purpose: although 0.3 has no exact binary form, the weighted sum has to come
        // back to the same float.
        for (std::size_t i = 0; i < fo.value_count(); ++i) ASSERT_EQ(fo.data<float>()[i], 0.3f);
        // The sum is cut down to a whole level, so one that came out a hair below 200 would show
        // as 199.
        for (std::size_t i = 0; i < uo.value_count(); ++i) ASSERT_EQ(uo.data<std::uint8_t>()[i], 200);
    }
}

TEST(Tilt, TurnsClockwiseOnScreen) {
    // A bright spot right of the centre goes down when the picture turns clockwise (y points down).
    Array a(201, 201, 1, DType::F32);
    // The spot is 7 × 7 pixels, centred at x = 153.5 and y = 100.5. The picture's centre is 100.5,
    // so the spot starts 53 pixels to the right at the same height, and any vertical shift comes
    // from the tilt.
    for (int y = 97; y <= 103; ++y)
        for (int x = 150; x <= 156; ++x) a.at<float>(y, x) = 1.0f;
    for (double angle : {20.0, -20.0}) {
        const Array out = apply(a, Edit(0, angle));
        double sum = 0, sy = 0;
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                sum += out.at<float>(y, x);
                // Weighted by the pixel's centre, hence the half, so that the mean is in the same
                // units as height / 2 below.
                sy += out.at<float>(y, x) * (y + 0.5);
            }
        // The spot weighs about 49 in total. This makes sure that it is still inside the frame and
        // keeps the division below away from zero.
        ASSERT_GT(sum, 10.0);
        const double dy = sy / sum - out.height() / 2.0;
        // The spot sits about 53 pixels from the centre: sin 20° of it is about 18 pixels.
        EXPECT_NEAR(dy, angle > 0 ? 18.1 : -18.1, 1.5) << angle;
    }
}

TEST(Tilt, ReadsTurnedPicturesLikeTurnedCopies) {
    // The tilt reads the source through the quarter turn; it must see exactly the turned copy.
    for (DType type : {DType::U8, DType::F32})
        for (int channels : {1, 2, 3}) {
            if (type == DType::U8 && channels == 2) continue;
            // The sides differ, so a reader that mixes up rows and columns of the turned picture
            // cannot pass.
            const Array src = texture(47, 71, channels, type, unsigned(channels));
            for (int q = 1; q < 4; ++q) {
                const Edit tilted(q, 8.25, Crop{0.1, 0.05, 0.8, 0.9});
                // The same crop fits both edits because its fractions count from the turned
                // picture, which is what the second call gets as its source.
                const Edit upright(0, 8.25, Crop{0.1, 0.05, 0.8, 0.9});
                EXPECT_TRUE(same_values(apply(src, tilted), apply(_turn(src, q), upright)))
                    << dtype_name(type) << " channels " << channels << " quarter " << q;
            }
        }
}

TEST(Tilt, SameResultOnAnyNumberOfThreads) {
    const Array src = texture(480, 640, 3, DType::U8);
    const Edit e(1, -3.3, Crop{0.05, 0.1, 0.9, 0.85});
    // One thread gives the reference. The comparison is by bits, so no value may depend on where
    // the rows are divided between threads.
    const Array one = apply(src, e, 1);
    for (int threads : {2, 3, 8}) EXPECT_TRUE(same_values(apply(src, e, threads), one)) << threads;
}

TEST(Tilt, VectorAndPlainPathsGiveTheSameValues) {
    // 8-bit pictures of three and four channels may take a vector path; it must give the plain
    // path's values to the bit: inside, at clamped edges, where the cubic overshoots 0 and 255,
    // and outside a frame at its 1-pixel floor, for every reading direction of the turns.
    struct PlainTilt {
        // The switch stays set after the call, so the destructor clears it even when apply throws;
        // otherwise later tests would run on the plain path as well.
        PlainTilt() { _set_plain_tilt(true); }
        ~PlainTilt() { _set_plain_tilt(false); }
    };
    const struct { int h, w; Edit edit; } cases[] = {
        {480, 640, Edit(0, 3.5)},
        {480, 640, Edit(1, -12.3, Crop{0.1, 0.2, 0.5, 0.6})},
        {301, 203, Edit(2, 44.99)},
        {301, 203, Edit(3, 0.7, Crop{0.0, 0.0, 0.3, 1.0})},
        {5, 300, Edit(0, -45.0)},
        {6, 6, Edit(0, 45.0)},
        {2, 2, Edit(1, 30.0)},
    };
    for (int channels : {3, 4})
        for (const auto& c : cases) {
            const Array src = texture(c.h, c.w, channels, DType::U8, unsigned(c.h + channels));
            // This run has to come before the switch is set, or both results would come from the
            // same path.
            const Array fast = apply(src, c.edit);
            Array plain;
            {
                // The inner block ends the forced mode before the comparison; plain is declared
                // outside so that it survives the block.
                PlainTilt hold;
                plain = apply(src, c.edit);
            }
            EXPECT_TRUE(same_values(fast, plain)) << channels << " channels, " << c.w << " x " << c.h << ", quarter "
                                                  << c.edit.quarter() << ", angle " << c.edit.angle();
        }
}

TEST(Tilt, MatchesTheCubicWrittenOut) {
    // Reference: every output pixel mapped by the coefficients and sampled with the a = -1 cubic in
    // its expanded form, neighbours clamped at the edges; out-of-picture centres are black.
    auto cubic = [](double p1, double p2, double p3, double p4, double d) {
        // At d = 0 this gives p2 and at d = 1 it gives p3, so it passes through the samples.
        // Between them it can overshoot: for 0, 1, 1, 0 at d = 0.5 it is 1 + 0.5 - 0.25 = 1.25,
        // which is why results are clipped.
        return p2 + d * (p3 - p1) + d * d * (2 * p1 - 2 * p2 + p3 - p4) + d * d * d * (p2 - p1 + p4 - p3);
    };
    const struct { int h, w; DType type; Edit edit; } cases[] = {
        {40, 50, DType::F32, Edit(0, 10.0)},
        {40, 50, DType::F32, Edit(1, -33.3, Crop{0.0, 0.6, 0.4, 0.4})},
        {40, 50, DType::U8, Edit(2, 5.0, Crop{0.7, 0.0, 0.3, 0.3})},
        {9, 9, DType::U8, Edit(3, 44.0)},
    };
    for (const auto& c : cases) {
        const int channels = c.type == DType::U8 ? 3 : 2;
        const Array src = texture(c.h, c.w, channels, c.type, 11);
        // Normalised first because _turn and _affine are called directly here and must work from
        // the same quarter and angle as apply.
        const Edit e = c.edit.normalized();
        const Array turned = _turn(src, e.quarter());
        const Array out = apply(src, e);
        // _affine takes the size of the unturned source, yet its result points into the turned
        // copy, which is the one sampled below.
        const auto a = _affine(c.w, c.h, e, out.width(), out.height());
        const int tw = turned.width(), th = turned.height();
        auto value = [&](int y, int x, int k) {
            // Beyond an edge the nearest row or column is repeated, so the four-by-four
            // neighbourhood is complete everywhere.
            y = std::clamp(y, 0, th - 1);
            x = std::clamp(x, 0, tw - 1);
            return c.type == DType::U8 ? double(turned.at<std::uint8_t>(y, x, k)) : double(turned.at<float>(y, x, k));
        };
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                // Coordinates count from pixel corners, so a pixel's centre lies at its index plus
                // one half, on the output and on the source side alike.
                const double X = x + 0.5, Y = y + 0.5;
                const double xs = a[0] * X + a[1] * Y + a[2], ys = a[3] * X + a[4] * Y + a[5];
                for (int k = 0; k < channels; ++k) {
                    double v = 0;
                    // Only the sampled point decides about black. A point inside the picture whose
                    // neighbours fall outside still gets a value from the clamped edge.
                    if (xs >= 0 && xs < tw && ys >= 0 && ys < th) {
                        // floor rather than a cast, which rounds towards zero: for xs = 0.2 the
                        // position -0.3 must give i = -1 and dx = 0.7, not i = 0 and a negative
                        // dx.
                        const int i = int(std::floor(xs - 0.5)), j = int(std::floor(ys - 0.5));
                        const double dx = xs - 0.5 - i, dy = ys - 0.5 - j;
                        // Four passes along the rows, then one down the column through their
                        // results.
                        double rows[4];
                        for (int t = 0; t < 4; ++t)
                            rows[t] = cubic(value(j - 1 + t, i - 1, k), value(j - 1 + t, i, k),
                                            value(j - 1 + t, i + 1, k), value(j - 1 + t, i + 2, k), dx);
                        v = cubic(rows[0], rows[1], rows[2], rows[3], dy);
                    }
                    if (c.type == DType::U8) {
                        // An 8-bit result is cut down to a whole level and not rounded. Sums that
                        // differ only in their last bits can therefore fall on either side of a
                        // level, hence the tolerance of one.
                        const double expected = v <= 0 ? 0 : v >= 255 ? 255 : std::floor(v);
                        ASSERT_NEAR(out.at<std::uint8_t>(y, x, k), expected, 1.0) << x << "," << y;
                    } else {
                        ASSERT_NEAR(out.at<float>(y, x, k), std::clamp(v, 0.0, 1.0), 1e-6) << x << "," << y;
                    }
                }
            }
    }
}

// ---- Pillow's affine transform, an independent implementation of the same sampling ------

TEST(Golden, TiltsMatchPillow) {
    const std::string py = "/usr/bin/python3";
    // The reference needs Python with both modules; without them the test is skipped, not failed.
    if (test::run(py + " -c 'import PIL, numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pil or numpy missing";
    test::TempDir dir;
    const struct { int h, w, c; DType type; Edit edit; } cases[] = {
        {300, 400, 3, DType::U8, Edit(0, 10.0)},
        {300, 400, 3, DType::U8, Edit(1, -10.0, Crop{0.25, 0.25, 0.5, 0.5})},
        {123, 201, 3, DType::U8, Edit(2, 45.0)},
        {90, 70, 2, DType::F32, Edit(3, 2.5, Crop{0.1, 0.0, 0.9, 0.3})},
        {64, 96, 1, DType::F32, Edit(0, -33.33)},
        {6, 6, 3, DType::U8, Edit(0, 45.0)},
    };
    nlohmann::json all = nlohmann::json::array();
    std::vector<Array> ours;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        const Array src = texture(c.h, c.w, c.c, c.type, unsigned(n + 20));
        const Edit e = c.edit.normalized();
        ours.push_back(apply(src, e));
        const std::string name = "case" + std::to_string(n);
        // The file holds bare values without a header, so shape and type travel in the JSON entry.
        test::write_file(dir / (name + ".in"), std::string(reinterpret_cast<const char*>(src.bytes()), src.byte_size()));
        // Pillow's side is handed our own coefficients, so this test compares the sampling alone;
        // the geometry is checked by the Sizes tests.
        const auto a = _affine(c.w, c.h, e, ours.back().width(), ours.back().height());
        all.push_back({{"input", (dir / (name + ".in")).string()}, {"output", (dir / (name + ".out")).string()},
                       {"width", c.w}, {"height", c.h}, {"channels", c.c},
                       {"type", c.type == DType::U8 ? "u8" : "f32"}, {"quarter", e.quarter()},
                       {"size", {ours.back().width(), ours.back().height()}},
                       {"coefficients", {a[0], a[1], a[2], a[3], a[4], a[5]}}});
    }
    test::write_file(dir / "cases.json", all.dump());
    const std::string tool = (test::source_dir().parent_path() / "tools" / "ref_tilt.py").string();
    // It must stop here on failure, since the loop below reads the files that the script writes.
    ASSERT_EQ(test::run(py + " " + test::shell_quote(tool) + " " + test::shell_quote((dir / "cases.json").string())), 0);

    std::size_t values = 0, exact = 0;
    for (std::size_t n = 0; n < ours.size(); ++n) {
        const std::string ref = test::read_file(all[n]["output"].get<std::string>());
        const Array& mine = ours[n];
        // Equal sizes are required before the loop indexes both buffers by the same count.
        ASSERT_EQ(ref.size(), mine.byte_size()) << n;
        for (std::size_t i = 0; i < mine.value_count(); ++i) {
            if (mine.dtype() == DType::U8) {
                // The same cubic summed in another order may land on the other side of a whole level.
                const int d = int(std::uint8_t(ref[i])) - int(mine.data<std::uint8_t>()[i]);
                ASSERT_LE(std::abs(d), 1) << "case " << n << " value " << i;
                // The comparison counts as 0 or 1, so this adds up the values that agree fully;
                // only 8-bit values enter the ratio.
                exact += d == 0;
                ++values;
            } else {
                float theirs;
                // Copied because the bytes of a string are not float objects and need not be
                // aligned for one.
                std::memcpy(&theirs, ref.data() + i * 4, 4);
                ASSERT_NEAR(mine.data<float>()[i], theirs, 1e-6) << "case " << n << " value " << i;
            }
        }
    }
    // A difference of one level is tolerated, but in at most one of a thousand 8-bit values, so a
    // steady shift by one level still fails.
    EXPECT_GE(double(exact) / double(values), 0.999) << exact << " of " << values;
}
