// Colour carried between frames: DDColor's guess blended with the colour of the frame before within
// a shot, and the table-driven lightness and sRGB conversions a video needs for every frame.
#include "engine/video.h"

// standard library
#include <algorithm>
#include <cmath>
#include <vector>

// ours
#include "engine/colour.h"
#include "engine/resample.h"

namespace brisora::video {
namespace {

// Gives each frame colour and steadies it from one frame to the next. Colourer::run takes the
// lightness of a frame, shrinks its grey to the model's tile, has a colour guessed there, lets
// _carry mix that guess with the colour it kept, and joins the result with the full-size lightness
// again. The grey and colour kept between calls live in the object, so one Colourer must get the
// frames in order and one at a time.
constexpr int TABLE_SIZE = _STEPS + 1;
// A radius in tile pixels: each match is averaged over 9 x 9 = 81 pixels, so one stray mismatch
// takes only 1/81 off the weight around it.
constexpr int MATCH_BLUR = 4;

// The curves at i / 65535, from the exact functions of the restoration; read-only once made.
struct Tables {
    std::vector<float> to_linear, to_srgb, f;
    Tables() : to_linear(TABLE_SIZE), to_srgb(TABLE_SIZE), f(TABLE_SIZE) {
        for (int i = 0; i < TABLE_SIZE; ++i) {
            const float x = float(i) / float(_STEPS);
            to_linear[std::size_t(i)] = colour::_to_linear(x);
            to_srgb[std::size_t(i)] = colour::_to_srgb(x);
            f[std::size_t(i)] = colour::_f(x);
        }
    }
};

const Tables& tables() {
    // Made once, on first use, even with several threads calling, so a call from another file's
    // static set-up still finds full tables.
    static const Tables t;
    return t;
}
// Made at load, as the tables are meant to be, so no frame pays for them.
[[maybe_unused]] const Tables& tables_at_load = tables();

void check_plane(const Array& a, const char* what) {
    if (a.dtype() != DType::F32 || a.channels() != 1) throw ValueError(std::string(what) + " must be H x W x 1 float");
}

}  // namespace

std::uint16_t _steps(float value) {
    // NaN would make the cast undefined; a model on the processor can give one.
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return _STEPS;
    // Rounds to the nearest entry: 0.5 gives 32767.5 + 0.5, so index 32768. The two tests above
    // keep the result within 16 bits.
    return std::uint16_t(value * float(_STEPS) + 0.5f);
}

// L runs from 0 to 100: with Y = 1 the curve gives 1 and L = 116 - 16 = 100, with Y = 0 it gives
// 16/116 and L = 0.
Array lightness(const Array& rgb) {
    if (rgb.dtype() != DType::F32 || rgb.channels() != 3) throw ValueError("lightness of a picture that is not RGB float");
    const Tables& t = tables();
    Array L = Array::uninit(rgb.height(), rgb.width(), 1, DType::F32);
    const float* s = rgb.data<float>();
    float* d = L.data<float>();
    const auto& m = colour::_RGB_TO_XYZ[1];
    parallel_for(rgb.height(), [&](int y0, int y1) {
        for (std::size_t i = std::size_t(y0) * rgb.width(); i < std::size_t(y1) * rgb.width(); ++i) {
            const float r = t.to_linear[_steps(s[3 * i])];
            const float g = t.to_linear[_steps(s[3 * i + 1])];
            const float b = t.to_linear[_steps(s[3 * i + 2])];
            const float Y = m[0] * r + m[1] * g + m[2] * b;
            d[i] = 116.0f * t.f[_steps(Y)] - 16.0f;
        }
    });
    return L;
}

Array from_lab(const Array& L, const Array& a, const Array& b) {
    check_plane(L, "L");
    check_plane(a, "a");
    check_plane(b, "b");
    if (!L.same_shape(a) || !L.same_shape(b)) throw ValueError("L, a and b of different sizes");
    const Tables& t = tables();
    Array out = Array::uninit(L.height(), L.width(), 3, DType::F32);
    const float* pl = L.data<float>();
    const float* pa = a.data<float>();
    const float* pb = b.data<float>();
    float* d = out.data<float>();
    const auto& M = colour::_XYZ_TO_RGB;
    const auto& W = colour::_WHITE;
    parallel_for(L.height(), [&](int y0, int y1) {
        for (std::size_t i = std::size_t(y0) * L.width(); i < std::size_t(y1) * L.width(); ++i) {
            // Undoes the formula in lightness; a then shifts X and b shifts Z, so a = b = 0 leaves
            // a neutral grey. L = 100 with a = 50 gives 1.1 for X, past the end of a table, hence
            // the computed _f_inv.
            const float fy = (pl[i] + 16.0f) / 116.0f;
            const float X = colour::_f_inv(fy + pa[i] / 500.0f) * W[0];
            const float Y = colour::_f_inv(fy) * W[1];
            const float Z = colour::_f_inv(fy - pb[i] / 200.0f) * W[2];
            for (int c = 0; c < 3; ++c) {
                const auto& row = M[std::size_t(c)];
                // Strong colours can leave the sRGB range; _steps cuts them channel by channel to
                // the first or last entry.
                d[3 * i + std::size_t(c)] = t.to_srgb[_steps(row[0] * X + row[1] * Y + row[2] * Z)];
            }
        }
    });
    return out;
}

// Mean over a square of side 2 * radius + 1, from four table reads per pixel whatever the radius.
// Pixels past an edge count as copies of the edge, so the divisor is the same everywhere and a
// plane of ones stays all ones.
Array _box_blur(const Array& a, int radius) {
    check_plane(a, "a blurred array");
    const int h = a.height(), w = a.width();
    Array out = Array::uninit(h, w, 1, DType::F32);
    if (a.empty()) return out;
    const int k = 2 * radius + 1;
    const int ph = h + 2 * radius, pw = w + 2 * radius;
    // Summed-area table of the edge-repeated array, with a zero row and column in front; in
    // double, so the square's mean is exact for the sizes a frame has.
    std::vector<double> sat(std::size_t(ph + 1) * std::size_t(pw + 1), 0.0);
    const float* s = a.data<float>();
    for (int y = 0; y < ph; ++y) {
        const int sy = std::clamp(y - radius, 0, h - 1);
        double run = 0.0;
        double* row = sat.data() + std::size_t(y + 1) * (pw + 1);
        const double* above = row - (pw + 1);
        for (int x = 0; x < pw; ++x) {
            run += s[std::size_t(sy) * w + std::size_t(std::clamp(x - radius, 0, w - 1))];
            row[x + 1] = above[x + 1] + run;
        }
    }
    const double area = double(k) * double(k);
    float* d = out.data<float>();
    for (int y = 0; y < h; ++y) {
        const double* top = sat.data() + std::size_t(y) * (pw + 1);
        // Output row y sits at padded row y + radius, so its square covers padded rows y to y + k
        // - 1: the sums up to y + k less those up to y.
        const double* bottom = sat.data() + std::size_t(y + k) * (pw + 1);
        for (int x = 0; x < w; ++x)
            d[std::size_t(y) * w + x] = float((bottom[x + k] - top[x + k] - bottom[x] + top[x]) / area);
    }
    return out;
}

// ---- the colourer ---------------------------------------------------------------------

Colourer::Colourer(_Runner& runner, bool carry) : runner(runner), carry(carry) {
    std::optional<models::ModelSpec> found = models::for_role(models::COLORIZE, QUALITY);
    if (!found) throw ValueError(restore::NO_RESTORE_MODEL);
    spec = *found;
}

// The blend itself is kept, not the raw guess, so a colour lives on through a shot and fades a
// little with each frame. With carry off nothing is kept.
Array Colourer::_carry(const Array& g, const Array& guess) {
    if (!carry) return guess;
    const std::size_t n = g.pixel_count();
    bool same_shot = false;
    // No colour yet, or a grey of another size, counts as a new shot.
    if (!_ab.empty() && _grey.same_shape(g)) {
        const double mean = _mean_difference(g, _grey);
        // In 32-bit float, as the greys are: a mean of exactly 40/255 is the same shot.
        same_shot = float(mean) <= float(SCENE_CUT);
    }
    Array colour;
    if (same_shot) {
        const float* pg = g.data<float>();
        const float* pk = _grey.data<float>();
        Array match = Array::uninit(g.height(), g.width(), 1, DType::F32);
        float* m = match.data<float>();
        for (std::size_t i = 0; i < n; ++i) m[i] = std::fabs(pg[i] - pk[i]) < float(MATCH_TOLERANCE) ? 1.0f : 0.0f;
        const Array blurred = _box_blur(match, MATCH_BLUR);
        const float* bl = blurred.data<float>();
        const float* old_ab = _ab.data<float>();
        const float* own = guess.data<float>();
        colour = Array::uninit(g.height(), g.width(), 2, DType::F32);
        float* c = colour.data<float>();
        for (std::size_t i = 0; i < n; ++i) {
            // Where the whole square matches, keep is 1 - COLOUR_NEW; where none of it does, keep
            // is 0 and the guess is taken whole.
            const float keep = (1.0f - float(COLOUR_NEW)) * bl[i];
            c[2 * i] = keep * old_ab[2 * i] + (1.0f - keep) * own[2 * i];
            c[2 * i + 1] = keep * old_ab[2 * i + 1] + (1.0f - keep) * own[2 * i + 1];
        }
    } else {
        colour = guess;
    }
    _ab = colour;
    _grey = g;
    return colour;
}

Array Colourer::run(const Array& rgb, const CancelFlag* cancel) {
    if (rgb.dtype() != DType::F32 || rgb.channels() != 3 || rgb.empty())
        throw ValueError("colouring of a picture that is not H x W x 3 float");
    const Array L = lightness(rgb);
    Array g = resample::bilinear(colour::grey_of(L), spec.tile, spec.tile);
    // The guess is made before _carry starts, so a cancel or failure there leaves the kept grey
    // and colour as they were.
    const Array ab = _carry(g, restore::_colour_guess(g, runner, spec, cancel));
    const auto [a, b] = restore::_ab_planes(ab, rgb.height(), rgb.width());
    return from_lab(L, a, b);
}

}  // namespace brisora::video
