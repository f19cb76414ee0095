// Print-size planner: size tables, custom sizes, labels and the plans for prints and pixel targets.
#include "photo/printing.h"

// standard library
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

// ours
#include "engine/core.h"

namespace brisora::printing {

// ---- tables ----------------------------------------------------------------------------

const std::map<std::string, PaperCm, std::less<>> SIZES = {
    {"10x15", {10.0, 15.0}}, {"13x18", {13.0, 18.0}}, {"15x20", {15.0, 20.0}},
    {"20x30", {20.0, 30.0}}, {"a4", {21.0, 29.7}},   {"a3", {29.7, 42.0}},
};
const std::vector<std::string> ORDER = {"10x15", "13x18", "15x20", "20x30", "a4", "a3"};

const std::map<std::string, Pixels, std::less<>> PIXELS = {
    {"ig_post", {1080, 1350}}, {"ig_square", {1080, 1080}}, {"story", {1080, 1920}},
    {"full_hd", {1920, 1080}}, {"uhd_4k", {3840, 2160}},
};
const std::vector<std::string> PIXEL_ORDER = {"ig_post", "ig_square", "story", "full_hd", "uhd_4k"};

namespace {

// Slack for a pixel plan that reaches its target up to the floating-point noise of `needed`.
constexpr double NEEDED_EPSILON = 1e-9;
// A print plan is enough while its dpi rounds to PRINT_DPI or more.
constexpr double DPI_SLACK = 0.5;

// ---- small pure helpers ---------------------------------------------------------------

/// A real side length to whole pixels, halves to even, at least 1; refused beyond int.
int whole_side(double value) {
    const double r = std::max(1.0, round_half_even(value));
    if (!(r <= double(std::numeric_limits<int>::max()))) throw ValueError("size to write is too large");
    return static_cast<int>(r);
}

int times(int side, int scale) {
    const long long v = static_cast<long long>(side) * scale;
    if (v > std::numeric_limits<int>::max()) throw ValueError("size to write is too large");
    return static_cast<int>(v);
}

void check_photo(int width, int height) {
    if (width < 1 || height < 1) throw ValueError("a photo to plan for needs both sides of at least 1 pixel");
}

/// Within [lo, hi] both ends included; a NaN is outside.
bool inside(double v, double lo, double hi) { return v >= lo && v <= hi; }

/// MODEL_SCALES up to `max_scale`, smallest first.
std::vector<int> allowed_scales(int max_scale) {
    std::vector<int> allowed;
    for (int s : MODEL_SCALES)
        if (s <= max_scale) allowed.push_back(s);
    return allowed;
}

/// The smallest allowed scale that reaches `needed` (equal reaches), if any.
std::optional<int> reaching_scale(const std::vector<int>& allowed, double needed) {
    for (int s : allowed)
        if (s >= needed) return s;
    return std::nullopt;
}

}  // namespace

// ---- the plan record --------------------------------------------------------------------

bool PrintPlan::enough() const {
    if (_dpi) return *_dpi >= PRINT_DPI - DPI_SLACK;
    return _needed <= std::max(1, _scale) + NEEDED_EPSILON;
}

// ---- tables and texts -------------------------------------------------------------------

std::optional<PaperCm> paper(std::string_view size_id, const std::optional<Entered>& custom) {
    if (auto it = SIZES.find(size_id); it != SIZES.end()) return it->second;
    if (size_id != CUSTOM || !custom) return std::nullopt;
    const auto [w, h] = *custom;
    if (!inside(w, CUSTOM_RANGE_CM.lo, CUSTOM_RANGE_CM.hi) || !inside(h, CUSTOM_RANGE_CM.lo, CUSTOM_RANGE_CM.hi))
        return std::nullopt;
    return PaperCm{std::min(w, h), std::max(w, h)};
}

std::optional<Pixels> pixels(std::string_view size_id, const std::optional<Entered>& custom) {
    if (auto it = PIXELS.find(size_id); it != PIXELS.end()) return it->second;
    if (size_id != PIXELS_CUSTOM || !custom) return std::nullopt;
    // Cut toward zero and range-test while still a double: a NaN or a huge value never reaches int.
    const double w = std::trunc(custom->first), h = std::trunc(custom->second);
    const double lo = CUSTOM_RANGE_PX.lo, hi = CUSTOM_RANGE_PX.hi;
    if (!inside(w, lo, hi) || !inside(h, lo, hi)) return std::nullopt;
    return Pixels{static_cast<int>(w), static_cast<int>(h)};
}

bool is_pixels(std::string_view size_id) {
    return size_id == PIXELS_CUSTOM || PIXELS.find(size_id) != PIXELS.end();
}

std::string _cm(double value, bool comma) {
    // to_chars follows printf's %g but never the C locale, so a German locale still gives "29.7".
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    std::string text(buf, result.ptr);
    if (comma) std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string label(std::string_view size_id, const std::optional<Entered>& custom, bool comma) {
    static constexpr const char* TIMES = " \u00d7 ";
    if (size_id == CUSTOM) {
        if (!custom) throw ValueError("a custom paper label needs its two sides");
        return _cm(custom->first, comma) + TIMES + _cm(custom->second, comma) + " cm";
    }
    const auto it = SIZES.find(size_id);
    if (it == SIZES.end()) throw ValueError("no paper size '" + std::string(size_id) + "'");
    const std::string cm = _cm(it->second.first, comma) + TIMES + _cm(it->second.second, comma) + " cm";
    if (size_id.front() != 'a') return cm;
    std::string name(size_id);
    std::transform(name.begin(), name.end(), name.begin(), [](char ch) { return ch >= 'a' && ch <= 'z' ? char(ch - 32) : ch; });
    return name + " (" + cm + ")";
}

// ---- plans ---------------------------------------------------------------------------

std::pair<double, double> box(int width, int height, const PaperCm& paper_cm, double dpi) {
    const double s = paper_cm.first / 2.54 * dpi;
    const double l = paper_cm.second / 2.54 * dpi;
    if (width >= height) return {l, s};
    return {s, l};
}

Pixels pixel_box(int width, int height, const Pixels& dims) {
    const int lng = std::max(dims.first, dims.second), shrt = std::min(dims.first, dims.second);
    if (width >= height) return {lng, shrt};
    return {shrt, lng};
}

PrintPlan plan(int width, int height, const PaperCm& paper_cm, int max_scale) {
    check_photo(width, height);
    const auto [bw, bh] = box(width, height, paper_cm);
    const double needed = std::max(bw / width, bh / height);
    // Big enough already: keep every pixel and record the higher dpi.
    if (needed <= 1.0) return PrintPlan(1, {width, height}, PRINT_DPI / needed, needed);
    const std::vector<int> allowed = allowed_scales(max_scale);
    if (const auto scale = reaching_scale(allowed, needed))
        return PrintPlan(*scale, {whole_side(width * needed), whole_side(height * needed)}, double(PRINT_DPI), needed);
    // Short even at the largest scale allowed: enlarge that far and record what it reaches.
    const int scale = allowed.empty() ? 1 : allowed.back();
    return PrintPlan(scale, {times(width, scale), times(height, scale)}, double(PRINT_DPI * scale) / needed, needed);
}

PrintPlan plan_pixels(int width, int height, const Pixels& dims, int max_scale) {
    check_photo(width, height);
    const auto [bw, bh] = pixel_box(width, height, dims);
    const double needed = std::max(double(bw) / width, double(bh) / height);
    const Pixels size{whole_side(width * needed), whole_side(height * needed)};
    if (needed <= 1.0) return PrintPlan(1, size, std::nullopt, needed);
    const std::vector<int> allowed = allowed_scales(max_scale);
    if (const auto scale = reaching_scale(allowed, needed)) return PrintPlan(*scale, size, std::nullopt, needed);
    const int scale = allowed.empty() ? 1 : allowed.back();
    return PrintPlan(scale, {times(width, scale), times(height, scale)}, std::nullopt, needed);
}

}  // namespace brisora::printing
