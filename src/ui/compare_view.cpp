// CompareView: state, geometry, content, zoom commands and eviction of the before | after view.
#include "ui/compare_view.h"

// standard library
#include <algorithm>
#include <cmath>
#include <unordered_set>

// Qt
#include <QCursor>

// ours
#include "engine/core.h"
#include "foundation/logging_setup.h"
#include "ui/compare_view_private.h"
#include "ui/ui.h"

namespace brisora::ui {

namespace {

// Keeps the state behind a zoomable before and after view and turns it into geometry. set_photo
// installs the display levels, size, scale and shared result blocks, then picks the opening zoom.
// Zoom commands change _zoom and _centre, _clamp brings them into range, and _changed repaints and
// signals. visible_blocks and missing_blocks derive from that state which result squares are
// needed, and add_blocks merges them in. _evict then drops full-resolution images off screen once
// the total exceeds a byte budget, so a dropped square can be reported missing again.
const logging::Logger LOG("ui.compare_view");

}  // namespace

// ---- Blocks --------------------------------------------------------------------

LevelMapPtr Blocks::find(BlockKey key) const {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : _entries[it->second].second;
}

LevelMapPtr Blocks::get_or_add(BlockKey key) {
    auto it = _index.find(key);
    if (it != _index.end())
        return _entries[it->second].second;
    auto map = std::make_shared<LevelMap>();
    // The size before the append is the new entry's position. Positions stay valid because single
    // entries are not removed; clear empties both containers together.
    _index.emplace(key, _entries.size());
    _entries.emplace_back(key, map);
    return map;
}

void Blocks::set(BlockKey key, LevelMapPtr map) {
    // A null map becomes an empty one, since _evict and paintEvent dereference the held maps
    // without a check.
    if (!map)
        map = std::make_shared<LevelMap>();
    auto it = _index.find(key);
    if (it != _index.end()) {
        _entries[it->second].second = std::move(map);
        return;
    }
    _index.emplace(key, _entries.size());
    _entries.emplace_back(key, std::move(map));
}

void Blocks::clear() {
    _entries.clear();
    _index.clear();
}

// ---- choice of a level -----------------------------------------------------------

QImage pick_level(const std::vector<std::pair<double, QImage>>& levels, double need) {
    if (levels.empty())
        return QImage();
    // Indices sorted by res; a stable sort keeps equal resolutions in their given order.
    std::vector<std::size_t> order(levels.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return levels[a].first < levels[b].first; });
    // With resolutions 0.25, 0.5 and 1, a need of 0.4 takes 0.5; a need of 3 finds none and falls
    // through to 1.
    for (std::size_t i : order)
        if (levels[i].first >= need - CompareView::EPS)
            return levels[i].second;
    return levels[order.back()].second;
}

QImage pick_level(const DisplayLevels& levels, double need) {
    std::vector<std::pair<double, QImage>> pairs;
    pairs.reserve(levels.size());
    for (const auto& level : levels)
        pairs.emplace_back(level.res, level.image);
    return pick_level(pairs, need);
}

QImage pick_level(const LevelMap& levels, double need) {
    if (levels.empty())
        return QImage();
    // The map is ordered by res already.
    auto it = levels.lower_bound(need - CompareView::EPS);
    return it == levels.end() ? std::prev(levels.end())->second : it->second;
}

// Finds the level whose resolution equals the scale within EPS; null when only coarser ones are
// held. The pointer leads into the map and is valid only as long as that entry.
const QImage* full_level(const LevelMap& levels, double scale) {
    auto it = levels.lower_bound(scale - CompareView::EPS);
    if (it == levels.end() || it->first > scale + CompareView::EPS)
        return nullptr;
    return &it->second;
}

// ---- construction and questions --------------------------------------------------

CompareView::CompareView(QWidget* parent) : QWidget(parent) {
    setMinimumSize(360, 220);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMouseTracking(true);
}

double CompareView::_dpr() const {
    const double ratio = devicePixelRatioF();
    return ratio == 0.0 ? 1.0 : ratio;
}

double CompareView::_fit_zoom() const {
    if (_size.width() == 0 || _size.height() == 0)
        return 1.0;
    // The tighter side decides: a 4000 x 2000 photo in an 800 x 600 widget gives min(0.2, 0.3) =
    // 0.2.
    return std::min(double(width()) / _size.width(), double(height()) / _size.height());
}

double CompareView::_max_zoom() const {
    // Inverts zoom_percent: at scale 2 and pixel ratio 1 the limit is 4 x 2 = 8. The fit zoom wins
    // when larger, so the lower bound in _clamp cannot exceed the upper one.
    return std::max(_fit_zoom(), MAX_ZOOM_PERCENT / 100.0 * _scale / _dpr());
}

double CompareView::zoom_percent() const {
    return _zoom * _dpr() / _scale * 100.0;
}

void CompareView::_apply_fit() {
    _zoom = _fit_zoom();
    _centre = QPointF(_size.width() / 2.0, _size.height() / 2.0);
}

void CompareView::_clamp() {
    if (_fit) {
        _apply_fit();
        return;
    }
    _zoom = std::min(std::max(_zoom, _fit_zoom()), _max_zoom());
    const double half_w = width() / (2.0 * _zoom);
    const double half_h = height() / (2.0 * _zoom);
    const double w = _size.width(), h = _size.height();
    double cx = _centre.x(), cy = _centre.y();
    // The centre must stay half the visible width away from both photo edges. An 800 pixel widget
    // at zoom 2 shows 400 source pixels, so on a 1000 wide photo cx is held in 200..800. At zoom
    // 0.5 it would show 1600, more than the photo has, so cx becomes 500.
    cx = 2.0 * half_w >= w ? w / 2.0 : std::min(std::max(cx, half_w), w - half_w);
    cy = 2.0 * half_h >= h ? h / 2.0 : std::min(std::max(cy, half_h), h - half_h);
    _centre = QPointF(cx, cy);
}

QPointF CompareView::_to_source(QPointF point) const {
    return QPointF(_centre.x() + (point.x() - width() / 2.0) / _zoom,
                   _centre.y() + (point.y() - height() / 2.0) / _zoom);
}

QRectF CompareView::_to_screen(double x, double y, double w, double h) const {
    // Each edge is rounded on its own, so blocks sharing a source edge meet exactly on screen.
    const double W = width(), H = height();
    const double left = round_half_even(W / 2.0 + (x - _centre.x()) * _zoom);
    const double top = round_half_even(H / 2.0 + (y - _centre.y()) * _zoom);
    const double right = round_half_even(W / 2.0 + (x + w - _centre.x()) * _zoom);
    const double bottom = round_half_even(H / 2.0 + (y + h - _centre.y()) * _zoom);
    // With edges at 100.4 and 200.6 the width becomes 201 - 100 = 101. Rounding the width of 100.2
    // by itself would end this block at 200 and leave a gap before its neighbour at 201.
    return QRectF(left, top, right - left, bottom - top);
}

QRectF CompareView::visible_rect() const {
    const QPointF a = _to_source(QPointF(0, 0));
    const QPointF b = _to_source(QPointF(width(), height()));
    const double x0 = std::max(0.0, a.x()), y0 = std::max(0.0, a.y());
    const double x1 = std::min(double(_size.width()), b.x()), y1 = std::min(double(_size.height()), b.y());
    return QRectF(x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0));
}

QRect CompareView::block_rect(BlockKey key) const {
    const int x = key.bx * PREVIEW_BLOCK, y = key.by * PREVIEW_BLOCK;
    return QRect(x, y, std::min(PREVIEW_BLOCK, _size.width() - x), std::min(PREVIEW_BLOCK, _size.height() - y));
}

std::vector<BlockKey> CompareView::visible_blocks() const {
    std::vector<BlockKey> keys;
    if (_before.empty())
        return keys;
    const QRectF r = visible_rect();
    if (r.width() <= 0 || r.height() <= 0)
        return keys;
    // Every block of which any part shows, also a sliver under one source pixel at the
    // right or bottom edge: an unlisted block would show the photo on the after side.
    const int bx0 = int(std::floor(r.x() / PREVIEW_BLOCK));
    // The upper bounds are exclusive. Taking EPS off keeps a rounding error at an exact block edge
    // from adding a column that does not show.
    const int bx1 = int(std::ceil((r.x() + r.width() - EPS) / PREVIEW_BLOCK));
    const int by0 = int(std::floor(r.y() / PREVIEW_BLOCK));
    const int by1 = int(std::ceil((r.y() + r.height() - EPS) / PREVIEW_BLOCK));
    for (int by = by0; by < by1; ++by)
        for (int bx = bx0; bx < bx1; ++bx)
            keys.push_back({bx, by});
    return keys;
}

std::vector<BlockKey> CompareView::missing_blocks() const {
    std::vector<BlockKey> keys;
    if (!_compare)
        return keys;
    // The result holds no more detail than its scale: at zoom 3, pixel ratio 1 and scale 2 the
    // need is 2. Without the cap, blocks already at full resolution would go on being listed.
    const double need = std::min(_zoom * _dpr(), _scale);
    for (BlockKey key : visible_blocks()) {
        const LevelMapPtr map = _blocks.find(key);
        if (!map || map->empty() || std::prev(map->end())->first < need - EPS)
            keys.push_back(key);
    }
    return keys;
}

double CompareView::_split_x() const {
    return width() * _split;
}

bool CompareView::_on_line(QPointF pos) const {
    return _compare && std::abs(pos.x() - _split_x()) <= _GRAB;
}

void CompareView::_update_cursor(QPointF pos) {
    // A running pan comes first, so the closed hand stays while the pointer crosses the split
    // line. A fitted comparison shows the split cursor everywhere, as a press anywhere takes the
    // line.
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (_drag == Drag::Pan)
        shape = Qt::ClosedHandCursor;
    else if (_compare && (_fit || _on_line(pos) || _drag == Drag::Split))
        shape = Qt::SplitHCursor;
    else if (!_before.empty() && !_fit)
        shape = Qt::OpenHandCursor;
    setCursor(shape);
}

void CompareView::_set_view_for_tests(double zoom, QPointF centre, bool fit) {
    _zoom = zoom;
    _centre = centre;
    _fit = fit;
}

// ---- content -----------------------------------------------------------------------

void CompareView::set_photo(DisplayLevels levels, double scale, std::optional<QPointF> focus, const Blocks& blocks,
                            bool compare) {
    if (levels.empty()) {
        LOG.warning("set_photo without display levels; the view is cleared");
        clear();
        return;
    }
    if (!std::isfinite(scale) || scale <= 0.0) {
        LOG.warning("set_photo with the scale %g; 1 is used", scale);
        scale = 1.0;
    }
    if (focus) {
        if (!std::isfinite(focus->x()) || !std::isfinite(focus->y())) {
            LOG.warning("set_photo with a focus that is not finite; none is used");
            focus.reset();
        } else if (focus->x() < 0 || focus->x() > 1 || focus->y() < 0 || focus->y() > 1) {
            LOG.warning("set_photo with the focus (%g, %g) outside 0..1; it is held inside", focus->x(), focus->y());
            focus = QPointF(std::clamp(focus->x(), 0.0, 1.0), std::clamp(focus->y(), 0.0, 1.0));
        }
    }

    // Size, scale and blocks must be in place before the fit and _evict below, which read them.
    _before = std::move(levels);
    _size = _before.front().image.size();
    _scale = scale;
    _blocks = blocks;  // copies the keys; the per-block maps stay shared
    _compare = compare;
    _focus = focus;

    _message.clear();
    _split = 0.5;
    _fit = true;
    _apply_fit();

    // Fitted, before and after look alike; at 100 % on the most detailed spot the difference shows.
    const double actual = _scale / _dpr();
    // Opens at 100 % only when that enlarges by more than a quarter: with an actual zoom of 1, a
    // fit zoom of 0.5 passes (1 > 0.625) and 0.9 does not (1 < 1.125).
    if (_compare && _focus && actual > 1.25 * _fit_zoom()) {
        _fit = false;
        _zoom = actual;
        _centre = QPointF(_focus->x() * _size.width(), _focus->y() * _size.height());
        _clamp();
    }

    _evict();
    update();
    emit viewChanged();
}

void CompareView::add_blocks(const Blocks& blocks) {
    for (const auto& [key, incoming] : blocks) {
        // A key with a null incoming map still gets an empty entry, which missing_blocks goes on
        // listing while the block is on screen.
        LevelMapPtr held = _blocks.get_or_add(key);
        // The window may hand in the very map the view shares with its result entry.
        if (!incoming || held == incoming)
            continue;
        for (const auto& [res, image] : *incoming) {
            // Keys within EPS count as the same level, so the image is replaced there; otherwise
            // the map would hold two nearly equal resolutions.
            auto it = held->lower_bound(res - EPS);
            if (it != held->end() && it->first <= res + EPS)
                it->second = image;
            else
                held->emplace(res, image);
        }
    }
    _evict();
    update();
}

void CompareView::set_message(const QString& text) {
    _message = text;
    update();
}

void CompareView::clear() {
    _before.clear();
    _size = QSize(0, 0);
    _blocks.clear();
    _compare = false;
    _message.clear();
    update();
    emit viewChanged();
}

void CompareView::_evict() {
    const double full = _scale;
    if (full <= 1.0)
        return;
    long long total = 0;
    for (const auto& [key, map] : _blocks)
        if (const QImage* image = full_level(*map, full))
            total += image->sizeInBytes();
    if (total <= FULL_BYTES_BUDGET)
        return;

    // Blocks on screen are spared even when they alone exceed the budget; the others lose their
    // full level in insertion order until the total fits.
    std::unordered_set<BlockKey, BlockKeyHash> on_screen;
    for (BlockKey key : visible_blocks())
        on_screen.insert(key);
    long long dropped = 0;
    int count = 0;
    for (const auto& [key, map] : _blocks) {
        if (total <= FULL_BYTES_BUDGET)
            break;
        if (on_screen.count(key))
            continue;
        auto it = map->lower_bound(full - EPS);
        if (it == map->end() || it->first > full + EPS)
            continue;
        total -= it->second.sizeInBytes();
        dropped += it->second.sizeInBytes();
        ++count;
        // Only the full level goes; coarser ones stay and can still be painted. Both sums read the
        // image beforehand, as erase invalidates the iterator.
        map->erase(it);
    }
    if (count)
        LOG.debug("dropped the full level of %d blocks off screen (%lld bytes)", count, dropped);
}

// ---- zoom commands ---------------------------------------------------------------

void CompareView::set_zoom(double zoom, std::optional<QPointF> anchor) {
    if (_before.empty() || !std::isfinite(zoom))
        return;
    const QPointF at = anchor.value_or(QPointF(width() / 2.0, height() / 2.0));
    const QPointF source = _to_source(at);
    _zoom = std::min(std::max(zoom, _fit_zoom()), _max_zoom());
    // Zooming out to the floor turns the fitted state back on, so later resizes fit the photo
    // again.
    _fit = _zoom <= _fit_zoom() + EPS;
    // In an 800 wide widget centred on 500 at zoom 1, anchor 600 lies over source 700. At zoom 2
    // the centre becomes 700 - 200 / 2 = 600, which puts 700 at 600 again. _clamp may still shift
    // it near a photo edge.
    _centre = QPointF(source.x() - (at.x() - width() / 2.0) / _zoom, source.y() - (at.y() - height() / 2.0) / _zoom);
    _clamp();
    _changed();
}

void CompareView::zoom_fit() {
    if (_before.empty())
        return;
    _fit = true;
    _apply_fit();
    _changed();
}

void CompareView::zoom_actual(std::optional<QPointF> anchor) {
    set_zoom(_scale / _dpr(), anchor);
}

void CompareView::zoom_by(double factor) {
    set_zoom(_zoom * factor);
}

void CompareView::toggle_zoom() {
    if (_before.empty())
        return;
    if (!_fit) {
        zoom_fit();
        return;
    }
    zoom_actual();
    // When 100 % is no larger than the fit zoom, set_zoom has left the view fitted and the focus
    // is not applied.
    if (_focus && !_fit) {
        _centre = QPointF(_focus->x() * _size.width(), _focus->y() * _size.height());
        _clamp();
        _changed();
    }
}

void CompareView::_changed() {
    // A zoom changes what lies under a resting pointer, and no mouse move arrives to correct the
    // cursor.
    _update_cursor(QPointF(mapFromGlobal(QCursor::pos())));
    update();
    emit viewChanged();
}

}  // namespace brisora::ui
