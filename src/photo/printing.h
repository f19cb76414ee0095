// Print-size planner: a print in centimetres or a pixel size becomes the model scale, the size to write and the dpi.
#pragma once

// standard library
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Every function is pure and the tables are constant: callable from any thread at once.
namespace brisora::printing {

/// Dots per inch at which a print counts as sharp.
inline constexpr int PRINT_DPI = 300;
/// The id of no size.
inline constexpr std::string_view NONE = "";
/// Id of a paper size the user enters in centimetres.
inline constexpr std::string_view CUSTOM = "custom";
/// Id of a pixel size the user enters.
inline constexpr std::string_view PIXELS_CUSTOM = "px_custom";

template <typename T> struct Range {
    T lo, hi;  // both ends included
};
/// Each side of a custom paper, in cm.
inline constexpr Range<double> CUSTOM_RANGE_CM{2.0, 150.0};
/// Each side of a custom pixel size, in pixels.
inline constexpr Range<int> CUSTOM_RANGE_PX{16, 20000};
/// Enlargement factors the models offer, smallest first.
inline constexpr int MODEL_SCALES[] = {2, 4};

/// (short, long) side of a paper in cm.
using PaperCm = std::pair<double, double>;
/// (width, height) in whole pixels.
using Pixels = std::pair<int, int>;
/// Numbers as the user entered them: (width, height).
using Entered = std::pair<double, double>;

/// Paper ids to (short, long) cm, and the order the interface offers them in.
extern const std::map<std::string, PaperCm, std::less<>> SIZES;
extern const std::vector<std::string> ORDER;
/// Pixel ids to (width, height), and the order the interface offers them in.
extern const std::map<std::string, Pixels, std::less<>> PIXELS;
extern const std::vector<std::string> PIXEL_ORDER;

/// What the enhancement of one photo must do for a target: an immutable value.
class PrintPlan {
public:
    PrintPlan(int scale, Pixels size, std::optional<double> dpi, double needed)
        : _scale(scale), _size(size), _dpi(dpi), _needed(needed) {}

    /// Model scale to run: 1 (no enlargement), 2 or 4.
    int scale() const { return _scale; }
    /// Exact (width, height) of the file to write.
    Pixels size() const { return _size; }
    /// Dots per inch to record; none for a pixel target.
    std::optional<double> dpi() const { return _dpi; }
    /// Uniform factor from the photo to the covering size; 1 or less when big enough already.
    double needed() const { return _needed; }
    /// Whether the plan reaches its target.
    bool enough() const;

    bool operator==(const PrintPlan&) const = default;

private:
    int _scale;
    Pixels _size;
    std::optional<double> _dpi;
    double _needed;
};

/// (short, long) cm of a paper id, or of the custom pair for CUSTOM; none when the id names no
/// usable paper or a custom side is outside CUSTOM_RANGE_CM (a NaN counts as outside).
std::optional<PaperCm> paper(std::string_view size_id, const std::optional<Entered>& custom = std::nullopt);

/// (width, height) of a pixel id, or of the custom pair for PIXELS_CUSTOM (fractions cut toward
/// zero, order kept); none when the id names no usable size or a side is outside CUSTOM_RANGE_PX.
std::optional<Pixels> pixels(std::string_view size_id, const std::optional<Entered>& custom = std::nullopt);

/// True for a key of PIXELS or PIXELS_CUSTOM.
bool is_pixels(std::string_view size_id);

/// Display text of a paper id ("A4 (21 × 29.7 cm)") or of the custom pair as entered; `comma`
/// gives a decimal comma. Independent of the C locale. Throws ValueError for an id that is no
/// paper, or CUSTOM without a pair.
std::string label(std::string_view size_id, const std::optional<Entered>& custom = std::nullopt, bool comma = false);

/// The paper in pixels at `dpi`, (width, height) turned like a width × height photo.
std::pair<double, double> box(int width, int height, const PaperCm& paper_cm, double dpi = PRINT_DPI);

/// The pixel size `dims` (either order), (width, height) turned like a width × height photo.
Pixels pixel_box(int width, int height, const Pixels& dims);

/// The plan that makes a width × height photo print on `paper_cm` with scales up to `max_scale`.
/// Throws ValueError for a photo side below 1 or a size to write beyond int.
PrintPlan plan(int width, int height, const PaperCm& paper_cm, int max_scale);

/// The plan that makes a width × height photo cover `dims`, with no dpi. Throws as `plan`.
PrintPlan plan_pixels(int width, int height, const Pixels& dims, int max_scale);

/// A number of centimetres as printf's %g makes it in the C locale, "." turned to "," with `comma`.
std::string _cm(double value, bool comma);

}  // namespace brisora::printing
