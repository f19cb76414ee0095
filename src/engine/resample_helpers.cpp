// The small resampling helpers beside the separable resampler: output-type conversion,
// bilinear without antialiasing, mask widening and box reduction.
#include "engine/resample.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace brisora::resample {
namespace {

// Rows per chunk of work so that a chunk holds about 64 K values: small pictures stay on the
// calling thread.
int grain_rows(std::size_t values_per_row) {
    // 65536 divided by the values in a row, held between 1 and 4096 rows: a row of 9000 values
    // gives 7 rows a chunk, a row of 100000 gives 1. The inner max keeps a row of no values from
    // dividing by zero.
    return int(std::clamp<std::size_t>((std::size_t(1) << 16) / std::max<std::size_t>(values_per_row, 1), 1, 4096));
}

// body(first value, value count) over whole rows of `a`, split over the worker threads.
template <typename F> void over_rows(const Array& a, F&& body) {
    // The offsets handed to body count values, not pixels or rows, and are measured from the start
    // of the array, so the bodies index one data pointer straight through and rely on rows lying
    // back to back.
    const std::size_t row = a.row_values();
    parallel_for(a.height(), [&](int r0, int r1) { body(std::size_t(r0) * row, std::size_t(r1 - r0) * row); }, 0,
                 grain_rows(row));
}

// clip, × scale + 0.5 in float, cut toward zero.
template <typename T> void convert_run(const float* src, std::size_t n, T* dst, float scale) {
    for (std::size_t i = 0; i < n; ++i) {
        float v = src[i];
        // NaN fails both tests and becomes 0.
        v = v > 0.0f ? v : 0.0f;
        v = v < 1.0f ? v : 1.0f;
        // Adding 0.5 before the cut rounds to the nearest level: at scale 255, 0.5 gives 128.0 and
        // so 128, and 1.0 gives 255.5 and so 255. The clip has to come first, as casting a value
        // outside the range of T is undefined.
        dst[i] = T(v * scale + 0.5f);
    }
}

// Plain casts with no scaling, so level 200 becomes 200.0; unit_from_u8 is the one that divides by
// 255.
template <typename T> Array cast_to_f32(const Array& a) {
    Array out = Array::uninit(a.height(), a.width(), a.channels(), DType::F32);
    const T* s = a.data<T>();
    float* d = out.data<float>();
    over_rows(a, [&](std::size_t b, std::size_t n) {
        for (std::size_t i = b; i < b + n; ++i) d[i] = float(s[i]);
    });
    return out;
}

Array as_f32(const Array& a) {
    switch (a.dtype()) {
    case DType::U8: return cast_to_f32<std::uint8_t>(a);
    case DType::U16: return cast_to_f32<std::uint16_t>(a);
    // A float picture is handed on as it is, so bilinear must only read what it gets from here.
    case DType::F32: return a;
    }
    return a;
}

// Integer mean of `n` values summing to `sum`, halves to even.
template <typename T> T mean_half_even(std::uint64_t sum, std::uint64_t n) {
    // Works on whole numbers so that ties are exact: twice the remainder is compared with n. With
    // n = 4, a sum of 10 gives 2 remainder 2, a tie that stays at the even 2; 14 gives 3 remainder
    // 2 and goes up to 4; 11 gives 2 remainder 3 and goes up to 3.
    std::uint64_t q = sum / n;
    const std::uint64_t twice_rem = 2 * (sum % n);
    if (twice_rem > n || (twice_rem == n && (q & 1))) ++q;
    return T(q);
}

// Adds up to fy source rows into one row of block totals, then divides each total by the pixels
// its block really has. Integer types sum in 64-bit whole numbers, so mean_half_even gets an exact
// total; float sums in double.
template <typename T> Array box_reduce_impl(const Array& src, int fx, int fy) {
    const int h = src.height(), w = src.width(), c = src.channels();
    // Rounded up so that a partial block still gets an output pixel: a width of 5 with fx = 2
    // gives 3, the last block being one pixel wide.
    const int oh = (h + fy - 1) / fy, ow = (w + fx - 1) / fx;
    Array out = Array::uninit(oh, ow, c, src.dtype());
    using Sum = std::conditional_t<std::is_same_v<T, float>, double, std::uint64_t>;
    // Chunks are counted in output rows, but each of those reads up to fy source rows, so the
    // grain is worked out from w × c × fy values. The row of sums is local to the chunk, and
    // chunks write to separate rows of out.
    parallel_for(oh,
                 [&](int r0, int r1) {
                     std::vector<Sum> sums(std::size_t(ow) * std::size_t(c));
                     for (int oy = r0; oy < r1; ++oy) {
                         const int y0 = int(oy) * fy, y1 = std::min(h, y0 + fy);
                         // Cleared for each output row, or the totals of the blocks above would
                         // leak into this one.
                         std::fill(sums.begin(), sums.end(), Sum(0));
                         for (int y = y0; y < y1; ++y) {
                             const T* row = src.row<T>(y);
                             for (int x = 0; x < w; ++x)
                                 for (int ch = 0; ch < c; ++ch)
                                     sums[std::size_t(x / fx) * std::size_t(c) + std::size_t(ch)] +=
                                         Sum(row[std::size_t(x) * std::size_t(c) + std::size_t(ch)]);
                         }
                         T* dst = out.row<T>(int(oy));
                         for (int ox = 0; ox < ow; ++ox) {
                             const int x0 = ox * fx, x1 = std::min(w, x0 + fx);
                             // Pixels actually in the block, cut at the right and bottom edges:
                             // reducing 5 × 5 by 2 × 2 leaves a corner block with n = 1. It is at
                             // least 1, since each block starts inside the picture.
                             const std::uint64_t n = std::uint64_t(x1 - x0) * std::uint64_t(y1 - y0);
                             for (int ch = 0; ch < c; ++ch) {
                                 const Sum s = sums[std::size_t(ox) * std::size_t(c) + std::size_t(ch)];
                                 if constexpr (std::is_same_v<T, float>)
                                     dst[std::size_t(ox) * std::size_t(c) + std::size_t(ch)] = float(s / double(n));
                                 else
                                     dst[std::size_t(ox) * std::size_t(c) + std::size_t(ch)] = mean_half_even<T>(s, n);
                             }
                         }
                     }
                 },
                 0, grain_rows(std::size_t(w) * std::size_t(c) * std::size_t(fy)));
    return out;
}

}  // namespace

// ---- output types -----------------------------------------------------------

void convert_values(const float* src, std::size_t n, std::uint8_t* dst) { convert_run(src, n, dst, 255.0f); }
void convert_values(const float* src, std::size_t n, std::uint16_t* dst) { convert_run(src, n, dst, 65535.0f); }

Array convert(const Array& values, DType dtype) {
    Array out = Array::uninit(values.height(), values.width(), values.channels(), dtype);
    const float* s = values.data<float>();
    // b is an offset in values that fits both arrays, as they have the same shape, so each chunk
    // writes its own stretch of out.
    over_rows(values, [&](std::size_t b, std::size_t n) {
        switch (dtype) {
        case DType::U8: convert_values(s + b, n, out.data<std::uint8_t>() + b); break;
        case DType::U16: convert_values(s + b, n, out.data<std::uint16_t>() + b); break;
        case DType::F32: {
            float* d = out.data<float>();
            for (std::size_t i = b; i < b + n; ++i) d[i] = std::clamp(s[i], 0.0f, 1.0f);
            break;
        }
        }
    });
    return out;
}

Array unit_from_u8(const Array& values) {
    Array out = Array::uninit(values.height(), values.width(), values.channels(), DType::F32);
    const std::uint8_t* s = values.data<std::uint8_t>();
    float* d = out.data<float>();
    over_rows(values, [&](std::size_t b, std::size_t n) {
        // 255 gives exactly 1.0, and converting the result back to U8 returns the starting levels.
        for (std::size_t i = b; i < b + n; ++i) d[i] = float(s[i]) / 255.0f;
    });
    return out;
}

// ---- bilinear -------------------------------------------------------------------

BilinearAxis bilinear_axis(int n_in, int n_out) {
    if (n_in < 1 || n_out < 1) throw ValueError("bilinear axis of an empty size");
    BilinearAxis ax;
    ax.i0.resize(std::size_t(n_out));
    ax.i1.resize(std::size_t(n_out));
    ax.lam.resize(std::size_t(n_out));
    const double ratio = double(n_in) / double(n_out);
    for (int i = 0; i < n_out; ++i) {
        // Bringing 2 samples to 4 gives the positions −0.25, 0.25, 0.75 and 1.25, the first
        // clamped to 0. Without the clamp the floor would be −1 and the first read would fall
        // before the start.
        const double src = std::max((i + 0.5) * ratio - 0.5, 0.0);
        const std::int64_t i0 = std::min<std::int64_t>(std::int64_t(std::floor(src)), n_in - 1);
        ax.i0[std::size_t(i)] = i0;
        // At the far end both indices name the last sample, so both weights land on the same value
        // and the edge is repeated: in the 2 to 4 case the last output has i0 = i1 = 1 and lam =
        // 0.25.
        ax.i1[std::size_t(i)] = std::min<std::int64_t>(i0 + 1, n_in - 1);
        ax.lam[std::size_t(i)] = float(src - double(i0));
    }
    return ax;
}

Array bilinear(const Array& a, int height, int width) {
    if (height < 1 || width < 1) throw ValueError("bilinear to an empty size");
    if (a.empty()) throw ValueError("bilinear of an empty array");
    const Array in = as_f32(a);
    const int c = in.channels();
    const std::size_t in_row = in.row_values();
    // Rows: whole rows blended at a time.
    const BilinearAxis ay = bilinear_axis(in.height(), height);
    Array mid = Array::uninit(height, in.width(), c, DType::F32);
    // The column pass reads mid, so this relies on parallel_for returning only when its chunks are
    // done.
    parallel_for(height, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const float* p0 = in.row<float>(int(ay.i0[std::size_t(r)]));
            const float* p1 = in.row<float>(int(ay.i1[std::size_t(r)]));
            const float l = ay.lam[std::size_t(r)], m = 1.0f - l;
            float* d = mid.row<float>(r);
            for (std::size_t v = 0; v < in_row; ++v) d[v] = p0[v] * m + p1[v] * l;
        }
    }, 0, grain_rows(in_row));
    // Columns: each output column from two intermediate columns.
    const BilinearAxis ax = bilinear_axis(in.width(), width);
    // The weight 1 − lam is worked out once per column, since the horizontal pass uses the same
    // weights on each row.
    std::vector<float> keep(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) keep[std::size_t(x)] = 1.0f - ax.lam[std::size_t(x)];
    Array out = Array::uninit(height, width, c, DType::F32);
    parallel_for(height, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const float* s = mid.row<float>(r);
            float* d = out.row<float>(r);
            for (int x = 0; x < width; ++x) {
                // i0 and i1 count pixels, so they are multiplied by the channel count to reach a
                // pixel's first value.
                const float* p0 = s + std::size_t(ax.i0[std::size_t(x)]) * std::size_t(c);
                const float* p1 = s + std::size_t(ax.i1[std::size_t(x)]) * std::size_t(c);
                const float l = ax.lam[std::size_t(x)], m = keep[std::size_t(x)];
                for (int ch = 0; ch < c; ++ch) d[std::size_t(x) * std::size_t(c) + std::size_t(ch)] = p0[ch] * m + p1[ch] * l;
            }
        }
    }, 0, grain_rows(std::size_t(width) * std::size_t(c)));
    return out;
}

// ---- masks ----------------------------------------------------------------------

Array dilate(const Array& mask, int radius) {
    // Comes before the channel check, so a radius of 0 or less hands back a mask of any channel
    // count.
    if (radius <= 0) return mask;
    if (mask.channels() != 1) throw ValueError("dilate of a mask with more than one channel");
    const int h = mask.height(), w = mask.width();
    const std::uint8_t* src = mask.data<std::uint8_t>();
    // Vertical: a running count of set pixels in each column's window [y − radius, y + radius],
    // over bands of columns in parallel.
    Array mid = Array::uninit(h, w, 1, DType::U8);
    // Each band keeps its own counts and writes its own columns of mid. A row enters the window
    // once and leaves it at most once, so the work per pixel does not grow with the radius.
    parallel_for(w, [&](int bx0, int bx1) {
        const std::size_t x0 = std::size_t(bx0), x1 = std::size_t(bx1);
        std::vector<std::int32_t> count(x1 - x0, 0);
        auto add = [&](int y, std::int32_t sign) {
            const std::uint8_t* row = src + std::size_t(y) * std::size_t(w) + x0;
            for (std::size_t x = 0; x < x1 - x0; ++x) count[x] += sign * std::int32_t(row[x] != 0);
        };
        // Primes the counts one row short of the first window, because the loop adds row y +
        // radius before it reads them. With radius 1 and 4 rows, row 0 is primed, y = 0 adds row
        // 1, and y = 2 adds row 3 and drops row 0.
        for (int y = 0; y < std::min(h, radius); ++y) add(y, 1);
        for (int y = 0; y < h; ++y) {
            // Compared in 64 bits because y + radius could overflow int for a huge radius. Rows
            // outside the picture are neither added nor dropped, which is what makes them count as
            // unset.
            if (std::int64_t(y) + radius < h) add(y + radius, 1);
            if (std::int64_t(y) - radius - 1 >= 0) add(y - radius - 1, -1);
            std::uint8_t* d = mid.row<std::uint8_t>(y) + x0;
            // Stored as 0 or 1 whatever the nonzero values of the mask were; the horizontal pass
            // depends on it, as it adds these values directly as counts.
            for (std::size_t x = 0; x < x1 - x0; ++x) d[x] = count[x] > 0;
        }
    }, 0, 1024);
    // Horizontal: the same running count along each row.
    Array out = Array::uninit(h, w, 1, DType::U8);
    parallel_for(h, [&](int r0, int r1) {
        for (int y = r0; y < r1; ++y) {
            const std::uint8_t* s = mid.row<std::uint8_t>(y);
            std::uint8_t* d = out.row<std::uint8_t>(y);
            std::int64_t count = 0;
            for (int x = 0; x < std::min(w, radius); ++x) count += s[x];
            for (int x = 0; x < w; ++x) {
                if (std::int64_t(x) + radius < w) count += s[x + radius];
                if (std::int64_t(x) - radius - 1 >= 0) count -= s[x - radius - 1];
                d[x] = count > 0;
            }
        }
    }, 0, grain_rows(std::size_t(w)));
    return out;
}

// ---- box reduction -------------------------------------------------------------

Array box_reduce(const Array& src, int fx, int fy) {
    // Stopped here because the implementation divides by both factors.
    if (fx < 1 || fy < 1) throw ValueError("box reduction by a factor below 1");
    if (src.empty()) throw ValueError("box reduction of an empty picture");
    switch (src.dtype()) {
    case DType::U8: return box_reduce_impl<std::uint8_t>(src, fx, fy);
    case DType::U16: return box_reduce_impl<std::uint16_t>(src, fx, fy);
    case DType::F32: return box_reduce_impl<float>(src, fx, fy);
    }
    throw ValueError("box reduction of an unknown element type");
}

Array box2(const Array& src) { return box_reduce(src, 2, 2); }

}  // namespace brisora::resample
