// The zoomable, pannable before | after view of a photo and its saved result, held in blocks.
#pragma once

// standard library
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

// Qt
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QWidget>

class QPainter;

namespace brisora::ui {

// ---- shared types: display levels and result blocks ---------------------------

/// One display level: `res` image pixels per source pixel, and the picture.
struct DisplayLevel {
    double res = 1.0;
    QImage image;
};
/// A picture and its successive halves, most detailed (res 1) first.
using DisplayLevels = std::vector<DisplayLevel>;

/// Column and row of a result block: the source square of side PREVIEW_BLOCK (ui.h) at
/// (bx × PREVIEW_BLOCK, by × PREVIEW_BLOCK), cut at the photo's right and bottom edges.
struct BlockKey {
    int bx = 0;
    int by = 0;
    friend bool operator==(const BlockKey&, const BlockKey&) = default;
};

struct BlockKeyHash {
    std::size_t operator()(const BlockKey& key) const noexcept {
        return std::hash<long long>()((static_cast<long long>(key.bx) << 32) ^ static_cast<unsigned>(key.by));
    }
};

/// One block's images by resolution (image pixels per source pixel), ascending.
using LevelMap = std::map<double, QImage>;
/// Shared, never copied: the window's result entry and the view hold the same map, so a
/// level the view drops is gone (and its memory freed) from the entry too.
using LevelMapPtr = std::shared_ptr<LevelMap>;

/// Result blocks by key, in insertion order (the order eviction walks). A key keeps its
/// place when its map is replaced or merged into. GUI thread only.
class Blocks {
public:
    using Entry = std::pair<BlockKey, LevelMapPtr>;

    bool empty() const { return _entries.empty(); }
    std::size_t size() const { return _entries.size(); }
    bool contains(BlockKey key) const { return _index.count(key) > 0; }
    /// The key's map, or null when the key is not held.
    LevelMapPtr find(BlockKey key) const;
    /// The key's map; a new empty map is appended first when the key is not held.
    LevelMapPtr get_or_add(BlockKey key);
    /// Holds `map` under the key: in place when held, else at the end.
    void set(BlockKey key, LevelMapPtr map);
    void clear();

    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

private:
    std::vector<Entry> _entries;
    std::unordered_map<BlockKey, std::size_t, BlockKeyHash> _index;
};

/// The image of the smallest res that is at least `need` (less 1e-9); the most detailed
/// one when none is. Equal resolutions keep their order. An empty list gives a null image.
QImage pick_level(const std::vector<std::pair<double, QImage>>& levels, double need);
QImage pick_level(const DisplayLevels& levels, double need);
QImage pick_level(const LevelMap& levels, double need);

// ---- the view ------------------------------------------------------------------

/// Shows what the window hands it through its setters and reports through `viewChanged`.
/// Units: source pixels (those of the first display level), widget (logical) pixels,
/// physical pixels (widget × device pixel ratio). Zoom is widget pixels per source pixel,
/// a resolution image pixels per source pixel, the scale result-file pixels per source pixel.
/// GUI thread only.
class CompareView : public QWidget {
    Q_OBJECT
public:
    /// The largest zoom, as a zoom percentage.
    static constexpr double MAX_ZOOM_PERCENT = 400.0;
    /// Full-resolution block images held beyond this are dropped while off screen.
    static constexpr long long FULL_BYTES_BUDGET = 536870912;
    /// Widget pixels either side of the split line that count as on it.
    static constexpr double _GRAB = 8.0;
    /// Tolerance of every comparison of zooms and resolutions.
    static constexpr double EPS = 1e-9;

    explicit CompareView(QWidget* parent = nullptr);

    // ---- questions (never emit) ----
    bool has_photo() const { return !_before.empty(); }
    bool is_fitted() const { return _fit; }
    /// Relative to the output: 100 is one result-file pixel per physical screen pixel.
    double zoom_percent() const;
    /// The part of the photo on screen, source pixels (x, y, w, h).
    QRectF visible_rect() const;
    /// The block's source rectangle, cut by the photo's size.
    QRect block_rect(BlockKey key) const;
    /// Every block of which any part shows, row by row, top row first.
    std::vector<BlockKey> visible_blocks() const;
    /// Blocks on screen whose best resolution is below what the screen shows (capped at
    /// the result's scale); empty when not comparing. The window reads them back.
    std::vector<BlockKey> missing_blocks() const;
    /// The standing message ("" for none).
    const QString& message() const { return _message; }

    // ---- content (the window) ----
    /// Shows a photo; `levels` most detailed first. With `compare` the result blocks show
    /// right of the split line. The blocks' maps are shared, not copied. Starts a new view
    /// (fitted, or 100 % on `focus` when that shows more), clears the message, emits once.
    /// An empty `levels` acts as clear().
    void set_photo(DisplayLevels levels, double scale = 1.0, std::optional<QPointF> focus = std::nullopt,
                   const Blocks& blocks = {}, bool compare = false);
    /// Merges blocks read back from the result file; repaints, never emits.
    void add_blocks(const Blocks& blocks);
    /// The text shown over the view; "" for none. Repaints, never emits.
    void set_message(const QString& text);
    /// Shows nothing; emits once.
    void clear();

    // ---- zoom commands (each emits once; nothing without a photo) ----
    void set_zoom(double zoom, std::optional<QPointF> anchor = std::nullopt);
    void zoom_fit();
    void zoom_actual(std::optional<QPointF> anchor = std::nullopt);
    void zoom_by(double factor);
    /// Whole photo ↔ 100 % on the detail focus (two signals when the focus applies).
    void toggle_zoom();

    // ---- read-only state (tests, benchmark) ----
    double zoom() const { return _zoom; }
    QPointF centre() const { return _centre; }
    double split() const { return _split; }
    double scale() const { return _scale; }
    std::optional<QPointF> focus() const { return _focus; }
    QSize source_size() const { return _size; }
    bool comparing() const { return _compare; }
    const Blocks& blocks() const { return _blocks; }

    // ---- geometry (internals; public for tests) ----
    double _dpr() const;
    double _fit_zoom() const;
    double _max_zoom() const;
    void _apply_fit();
    void _clamp();
    QPointF _to_source(QPointF point) const;
    QRectF _to_screen(double x, double y, double w, double h) const;
    double _split_x() const;
    bool _on_line(QPointF pos) const;
    void _update_cursor(QPointF pos);
    /// Sets zoom and centre directly, without clamping or signals (tests).
    void _set_view_for_tests(double zoom, QPointF centre, bool fit);

    /// Whether any view has had its split line moved since the program started.
    static bool hint_seen() { return _hint_seen; }
    /// Shows the hint again (tests only).
    static void _reset_hint_seen() { _hint_seen = false; }
    /// Draws the whole photo also under the blocks that cover it (tests compare the two ways).
    static inline bool _draw_photo_under_blocks = false;

signals:
    /// The photo shown or the part of it on screen changed.
    void viewChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    enum class Drag { None, Pan, Split };

    void _evict();
    void _changed();
    void _move_split(QPointF pos);
    void _draw_tag(QPainter& p, QPointF at, const QString& text, bool right = false, bool bottom = false,
                   bool centre = false) const;

    static inline bool _hint_seen = false;

    DisplayLevels _before;
    QSize _size{0, 0};
    double _scale = 1.0;
    Blocks _blocks;
    bool _compare = false;
    std::optional<QPointF> _focus;
    double _zoom = 1.0;
    QPointF _centre;
    bool _fit = true;
    double _split = 0.5;
    QString _message;
    Drag _drag = Drag::None;
    QPointF _last;
};

}  // namespace brisora::ui
