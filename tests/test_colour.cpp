// sRGB curves and L*a*b*: branch edges, round trips, the constants, neutral greys and clipping.
#include <cmath>

#include <gtest/gtest.h>

#include "engine/colour.h"

using namespace brisora;
namespace cl = brisora::colour;

namespace {

Array map_of(std::initializer_list<float> values) {
    Array a(1, int(values.size()), 1, DType::F32);
    int i = 0;
    for (float v : values) a.at<float>(0, i++) = v;
    return a;
}

Array pixel(float r, float g, float b) {
    Array a(1, 1, 3, DType::F32);
    a.at<float>(0, 0, 0) = r;
    a.at<float>(0, 0, 1) = g;
    a.at<float>(0, 0, 2) = b;
    return a;
}

}  // namespace

TEST(Curves, BranchEdgesAndClipping) {
    // Equality is exact because the expected value is worked out in double and rounded to float
    // once. The edge value itself belongs to the linear branch.
    EXPECT_EQ(cl::_to_linear(0.04045f), float(double(0.04045f) / 12.92));
    EXPECT_NEAR(cl::_to_linear(0.0405f), std::pow((0.0405 + 0.055) / 1.055, 2.4), 1e-8);
    EXPECT_EQ(cl::_to_linear(-0.5f), float(-0.5 / 12.92));  // no clipping: the linear branch
    EXPECT_GT(cl::_to_linear(2.0f), 4.0f);              // and the power branch above 1
    // This direction clamps where _to_linear does not: below 0 gives 0, above 1 gives 1, and NaN
    // gives 0.
    EXPECT_EQ(cl::_to_srgb(-0.5f), 0.0f);
    EXPECT_EQ(cl::_to_srgb(2.0f), 1.0f);
    EXPECT_EQ(cl::_to_srgb(NAN), 0.0f);
    EXPECT_EQ(cl::_to_srgb(1.0f), 1.0f);
    EXPECT_EQ(cl::_to_srgb(0.0031308f), float(12.92 * double(0.0031308f)));
    EXPECT_EQ(cl::_f(0.008856f), float(7.787 * double(0.008856f) + 16.0 / 116.0));
    EXPECT_NEAR(cl::_f(0.5f), std::cbrt(0.5), 1e-7);
    EXPECT_EQ(cl::_f_inv(0.206893f), float((double(0.206893f) - 16.0 / 116.0) / 7.787));
    // 0.5 cubed is 0.125, which a float holds exactly, so no tolerance is needed.
    EXPECT_EQ(cl::_f_inv(0.5f), 0.125f);
}

TEST(Curves, RoundTripsWithin32BitRounding) {
    for (int i = 0; i <= 1000; ++i) {
        const float v = float(i) / 1000.0f;
        // The tolerance grows with the value: 3e-7 up to v = 0.25, 6e-7 at 0.5 and 1.2e-6 at 1.
        EXPECT_NEAR(cl::_to_srgb(cl::_to_linear(v)), v, 3e-7f * std::max(1.0f, v * 4)) << v;
        if (v > 0.0f) {
            EXPECT_NEAR(cl::_f_inv(cl::_f(v)), v, 1e-6f) << v;
        }
    }
    // The array and run forms give the same values as the one-value form.
    const Array a = map_of({-0.1f, 0.0f, 0.02f, 0.5f, 1.0f, 1.3f});
    // The inputs lie on both sides of the branch edge and outside 0 to 1, so all three forms must
    // also agree where nothing is clipped.
    const Array lin = cl::_to_linear(a);
    float run[6];
    cl::_to_linear(a.data<float>(), run, 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lin.at<float>(0, i), cl::_to_linear(a.at<float>(0, i)));
        EXPECT_EQ(run[i], lin.at<float>(0, i));
    }
    EXPECT_THROW(cl::_to_srgb(Array(1, 1, 1, DType::U8)), ValueError);
}

TEST(Constants, InverseMatrixAndWhite) {
    const float want[3][3] = {{3.240481f, -1.537152f, -0.498536f},
                              {-0.969255f, 1.875990f, 0.041556f},
                              {0.055647f, -0.204041f, 1.057311f}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(cl::_XYZ_TO_RGB[r][c], want[r][c], 1e-6) << r << c;
    // Each row times the white point must give 1, which means white comes out as RGB (1, 1, 1).
    // Without that, neutral colours would take on a tint.
    for (int r = 0; r < 3; ++r) {
        double sum = 0;
        for (int c = 0; c < 3; ++c) sum += double(cl::_XYZ_TO_RGB[r][c]) * cl::_WHITE[c];
        EXPECT_NEAR(sum, 1.0, 1e-4) << r;
    }
}

TEST(Lab, LightnessOfBlackWhiteAndGreysComesBack) {
    EXPECT_EQ(cl::lightness(pixel(0, 0, 0)).at<float>(0, 0), 0.0f);
    EXPECT_NEAR(cl::lightness(pixel(1, 1, 1)).at<float>(0, 0), 100.0f, 1e-4f);
    EXPECT_LT(cl::lightness(pixel(1.2f, 1.2f, 1.2f)).at<float>(0, 0), 200.0f);
    // The two bounds together show that an input above 1 gives a lightness above 100 that still
    // stays below 200.
    EXPECT_GT(cl::lightness(pixel(1.2f, 1.2f, 1.2f)).at<float>(0, 0), 100.0f);  // not clipped
    for (float g : {0.0f, 0.01f, 0.2f, 0.5f, 0.73f, 1.0f}) {
        const Array L = cl::lightness(pixel(g, g, g));
        ASSERT_EQ(L.channels(), 1);
        const Array grey = cl::grey_of(L);
        ASSERT_EQ(grey.channels(), 1);
        EXPECT_NEAR(grey.at<float>(0, 0), g, 2e-5f) << g;
    }
}

TEST(Lab, NeutralColoursStayGreyAndSaturatedOnesClip) {
    const Array L = map_of({0.0f, 25.0f, 50.0f, 100.0f}), zero = map_of({0, 0, 0, 0});
    // With a and b at zero the three channels must agree, whatever the lightness.
    const Array rgb = cl::from_lab(L, zero, zero);
    ASSERT_EQ(rgb.channels(), 3);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(rgb.at<float>(0, i, 0), rgb.at<float>(0, i, 1), 1e-4f);
        EXPECT_NEAR(rgb.at<float>(0, i, 2), rgb.at<float>(0, i, 1), 1e-4f);
        // The neutral colour is the grey of that lightness.
        EXPECT_NEAR(rgb.at<float>(0, i, 1), cl::grey_of(L).at<float>(0, i), 1e-4f);
    }
    // Two opposite, strongly saturated colours at lightness 60. Each must keep all channels in 0
    // to 1 with at least one resting on a bound, which shows that clipping took place.
    const Array wild = cl::from_lab(map_of({60.0f, 60.0f}), map_of({120.0f, -120.0f}), map_of({120.0f, -120.0f}));
    for (int i = 0; i < 2; ++i) {
        bool clipped = false;
        for (int c = 0; c < 3; ++c) {
            const float v = wild.at<float>(0, i, c);
            EXPECT_GE(v, 0.0f);
            EXPECT_LE(v, 1.0f);
            clipped |= v == 0.0f || v == 1.0f;
        }
        EXPECT_TRUE(clipped) << i;
    }
    // A colour in gamut goes there and back.
    const Array src = pixel(0.8f, 0.3f, 0.2f);
    const float r = 0.8f, g = 0.3f, b = 0.2f;
    float lin[3] = {cl::_to_linear(r), cl::_to_linear(g), cl::_to_linear(b)}, xyz[3];
    for (int k = 0; k < 3; ++k)
        xyz[k] = cl::_RGB_TO_XYZ[k][0] * lin[0] + cl::_RGB_TO_XYZ[k][1] * lin[1] + cl::_RGB_TO_XYZ[k][2] * lin[2];
    // X and Z are divided by the white point but Y is not, because the white's Y counts as 1. The
    // next call forms a as 500 (fx - fy) and b as 200 (fy - fz), while L comes from lightness(),
    // so from_lab is checked against a forward path worked out here.
    const float fx = cl::_f(xyz[0] / cl::_WHITE[0]), fy = cl::_f(xyz[1]), fz = cl::_f(xyz[2] / cl::_WHITE[2]);
    const Array back = cl::from_lab(cl::lightness(src), map_of({500.0f * (fx - fy)}), map_of({200.0f * (fy - fz)}));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.at<float>(0, 0, c), src.at<float>(0, 0, c), 1e-4f) << c;
    // L and a hold four values and b only one. Planes of different sizes are refused, not
    // stretched.
    EXPECT_THROW(cl::from_lab(L, zero, map_of({0})), ValueError);
}
