// Display levels, result entries and their blocks, the readers of written files and the result
// cache's trimming: everything of the result display that needs no window.
#include "app/results.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

// ours
#include "engine/resample.h"
#include "photo/photo_io.h"
#include "ui/ui.h"

namespace brisora {

// ---- pictures ---------------------------------------------------------------------

QImage _image(const Array& rgb8) { return ui::array_to_rgb32(rgb8); }

// Builds the chain of display levels by halving until the next shorter side would fall below
// smallest. The first level is kept however small the picture is. With smallest 100, an 800 x 400
// picture gives 800 x 400, 400 x 200 and 200 x 100, at resolution r, r/2 and r/4. smallest must be
// at least 1, since 0 would keep the loop's test true forever.
ui::DisplayLevels _halvings(const Array& rgb8, double resolution, int smallest) {
    ui::DisplayLevels levels;
    levels.push_back({resolution, _image(rgb8)});
    Array picture = rgb8;
    while (std::min(picture.width(), picture.height()) / 2 >= smallest) {
        picture = resample::box2(picture);
        resolution /= 2.0;
        levels.push_back({resolution, _image(picture)});
    }
    return levels;
}

ui::DisplayLevels _source_levels(const Array& rgb8) { return _halvings(rgb8, 1.0, _DISPLAY_MIN_SIDE); }

Array _to_uint8(const Array& rgb) { return resample::convert(rgb, DType::U8); }

namespace {

// Writes three channels per pixel, passing the values through to_u8. With one or two channels the
// first value is spread over all three and a second is ignored; beyond three, the rest are
// skipped. The row ranges write separate rows of out, so the workers need no lock.
template <typename T, typename Out = std::uint8_t, typename F> Array first_three(const Array& values, F&& to_u8) {
    const int h = values.height(), w = values.width(), c = values.channels();
    Array out = Array::uninit(h, w, 3, dtype_of<Out>());
    parallel_for(
        h,
        [&](int r0, int r1) {
            for (int y = r0; y < r1; ++y) {
                const T* src = values.row<T>(y);
                Out* dst = out.row<Out>(y);
                for (int x = 0; x < w; ++x, src += c, dst += 3) {
                    if (c < 3) dst[0] = dst[1] = dst[2] = to_u8(src[0]);
                    else dst[0] = to_u8(src[0]), dst[1] = to_u8(src[1]), dst[2] = to_u8(src[2]);
                }
            }
        },
        0, 64);
    return out;
}

}  // namespace

Array _u8(const Array& values) {
    if (values.empty()) throw ValueError("no picture to convert");
    switch (values.dtype()) {
    case DType::U8:
        if (values.channels() == 3) return values;
        return first_three<std::uint8_t>(values, [](std::uint8_t v) { return v; });
    case DType::U16:
        // Keeps the high byte, which cuts off instead of rounding: 65535 becomes 255 and 511
        // becomes 1.
        return first_three<std::uint16_t>(values, [](std::uint16_t v) { return std::uint8_t(v >> 8); });
    case DType::F32:
        if (values.channels() == 3) return _to_uint8(values);
        // Grey spread, or the first three of more channels, then the 8-bit rule.
        return _to_uint8(first_three<float, float>(values, [](float v) { return v; }));
    }
    throw ValueError("a picture of an unknown element type");
}

// Cuts the half-open box out of the picture for any element type, after clamping it to the
// picture: x from -10 to 50 in a width of 40 gives 0 to 40. A box that is inverted or lies outside
// yields an empty Array, which the callers below test for instead of checking their boxes first.
Array _crop(const Array& picture, const Box& box) {
    const int x0 = std::clamp(box.x0, 0, picture.width()), x1 = std::clamp(box.x1, 0, picture.width());
    const int y0 = std::clamp(box.y0, 0, picture.height()), y1 = std::clamp(box.y1, 0, picture.height());
    if (x1 <= x0 || y1 <= y0) return Array();
    const std::size_t c = std::size_t(picture.channels()), esize = dtype_size(picture.dtype());
    Array out = Array::uninit(y1 - y0, x1 - x0, picture.channels(), picture.dtype());
    const std::size_t row = std::size_t(x1 - x0) * c * esize;
    // The source advances by its own row length while the copy is packed, so the two row sizes
    // must not be swapped.
    const std::size_t stride = picture.row_values() * esize;
    for (int y = y0; y < y1; ++y)
        std::memcpy(out.bytes() + std::size_t(y - y0) * row, picture.bytes() + std::size_t(y) * stride + std::size_t(x0) * c * esize,
                    row);
    return out;
}

// ---- the most detailed point ------------------------------------------------------------

namespace {

// The grey subsampled copy: every step-th pixel of every step-th row, the mean of its channels.
template <typename T> std::vector<float> grey_copy(const Array& rgb, int step, int rows, int cols, float unit) {
    std::vector<float> grey(std::size_t(rows) * std::size_t(cols));
    const int c = rgb.channels();
    for (int i = 0; i < rows; ++i) {
        const T* row = rgb.row<T>(i * step);
        for (int j = 0; j < cols; ++j) {
            const T* p = row + std::size_t(j) * std::size_t(step) * std::size_t(c);
            float sum = 0.0f;
            for (int k = 0; k < c; ++k) sum += float(p[k]);
            grey[std::size_t(i) * std::size_t(cols) + std::size_t(j)] = sum / float(c) / unit;
        }
    }
    return grey;
}

// The gradient along one axis of n samples at index i: central inside, one-sided at the ends,
// 0 along an axis of a single sample.
inline float gradient(const float* f, std::ptrdiff_t stride, int i, int n) {
    if (n < 2) return 0.0f;
    if (i == 0) return f[stride] - f[0];
    if (i == n - 1) return f[0] - f[-stride];
    return (f[stride] - f[-stride]) / 2.0f;
}

}  // namespace

// Finds the place with the strongest gradients, as fractions of width and height: the picture is
// sampled down to grey, scored in a 6 x 6 grid, and the centre of the best cell is returned.
std::pair<double, double> _detail_focus(const Array& rgb) {
    if (rgb.empty()) throw ValueError("no picture to find the detail of");
    const int h = rgb.height(), w = rgb.width();
    // Sampling keeps the work small for large pictures. 4000 x 3000 gives step 15, and the
    // rounded-up counts are 267 columns and 200 rows; the last sample, at (count - 1) * step,
    // still lies inside the picture.
    const int step = std::max(1, std::max(h, w) / 256);
    const int rows = (h + step - 1) / step, cols = (w + step - 1) / step;
    std::vector<float> grey;
    switch (rgb.dtype()) {
    case DType::U8: grey = grey_copy<std::uint8_t>(rgb, step, rows, cols, 255.0f); break;
    case DType::U16: grey = grey_copy<std::uint16_t>(rgb, step, rows, cols, 65535.0f); break;
    case DType::F32: grey = grey_copy<float>(rgb, step, rows, cols, 1.0f); break;
    }
    std::vector<float> energy(grey.size());
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const std::size_t at = std::size_t(i) * std::size_t(cols) + std::size_t(j);
            const float* f = grey.data() + at;
            const float gy = gradient(f, cols, i, rows), gx = gradient(f, 1, j, cols);
            // Samples darker than 0.08, that is 20 of 255 or less, count as having no detail.
            energy[at] = grey[at] < 0.08f ? 0.0f : gx * gx + gy * gy;
        }
    const int ch = std::max(1, rows / 6), cw = std::max(1, cols / 6);
    double best = -1.0;
    int best_x = 0, best_y = 0;
    for (int cy = 0; cy < 6; ++cy)
        for (int cx = 0; cx < 6; ++cx) {
            const int r0 = cy * ch, r1 = std::min(rows, (cy + 1) * ch);
            const int c0 = cx * cw, c1 = std::min(cols, (cx + 1) * cw);
            // With fewer than six samples along an axis, the cells are one sample wide and those
            // past the end are empty; skipping them also avoids a division by zero.
            if (r1 <= r0 || c1 <= c0) continue;
            double sum = 0.0;
            for (int i = r0; i < r1; ++i)
                for (int j = c0; j < c1; ++j) sum += energy[std::size_t(i) * std::size_t(cols) + std::size_t(j)];
            // Distance of the cell from the grid's centre, from 1 for the four middle cells to 5
            // for the corners. The score is thereby multiplied by 0.975 down to 0.875, so a corner
            // needs about 11 % more energy to beat a middle cell.
            const double d = std::abs(cx + 0.5 - 3.0) + std::abs(cy + 0.5 - 3.0);
            const double score = sum / double((r1 - r0) * (c1 - c0)) * (1.0 - 0.15 * d / 6.0);
            // The strict comparison lets the first cell win a tie. A flat picture scores 0
            // everywhere, which beats the initial -1, and so gives the top left cell.
            if (score > best) best = score, best_x = cx, best_y = cy;
        }
    return {(best_x + 0.5) / 6.0, (best_y + 0.5) / 6.0};
}

// ---- blocks and entries --------------------------------------------------------------------

std::pair<Box, Box> _block_box(ui::BlockKey key, QSize size, std::pair<double, double> view) {
    // Gives a block's box in source pixels and the matching box in the result file. A key past the
    // last column or row gives an empty or inverted box, which _crop turns into an empty Array.
    const int b = ui::PREVIEW_BLOCK;
    Box src{b * key.bx, b * key.by, 0, 0};
    src.x1 = std::min(size.width(), src.x0 + b);
    src.y1 = std::min(size.height(), src.y0 + b);
    // Edges are scaled and rounded, not widths, so neighbouring blocks share the same file edge
    // without gap or overlap: at scale 1.5 the source edge 333 becomes 499.5 and then 500 for
    // both.
    const auto at = [](int v, double s) { return int(round_half_even(double(v) * s)); };
    const Box file{at(src.x0, view.first), at(src.y0, view.second), at(src.x1, view.first), at(src.y1, view.second)};
    return {src, file};
}

namespace {

void add_chain(ui::LevelMap& levels, const Array& picture, double resolution) {
    for (ui::DisplayLevel& level : _halvings(picture, resolution, _BLOCK_MIN_SIDE))
        levels[level.res] = std::move(level.image);
}

}  // namespace

// Cuts the result into preview blocks in one of two ways. With keys, it makes just those blocks,
// with a single level of the file's own pixels, and ignores focus and budget. Without keys it
// covers the whole grid, and an enlarged result gets small levels everywhere but its own pixels
// only near the focus, as far as the budget reaches.
ui::Blocks _result_blocks(const Array& after, QSize size, std::pair<double, double> view,
                          std::pair<double, double> focus, long long budget,
                          const std::optional<std::vector<ui::BlockKey>>& keys) {
    const double sx = view.first;
    ui::Blocks out;
    if (keys) {
        for (const ui::BlockKey& key : *keys) {
            if (key.bx < 0 || key.by < 0) continue;
            const Array cut = _crop(after, _block_box(key, size, view).second);
            if (cut.empty()) continue;
            auto levels = std::make_shared<ui::LevelMap>();
            (*levels)[sx] = _image(cut);
            out.set(key, levels);
        }
        return out;
    }
    const int b = ui::PREVIEW_BLOCK;
    const int columns = (size.width() + b - 1) / b, rows = (size.height() + b - 1) / b;
    std::vector<ui::BlockKey> order;
    order.reserve(std::size_t(columns) * std::size_t(rows));
    for (int by = 0; by < rows; ++by)
        for (int bx = 0; bx < columns; ++bx) order.push_back({bx, by});
    const bool enlarged = view.first > 1.0 || view.second > 1.0;
    // Brought back to the source's size, so the source boxes can cut it directly and its levels
    // start at resolution 1.0.
    const Array reduced = enlarged ? resample::area_u8(after, size.width(), size.height()) : Array();
    const double fx = focus.first * size.width(), fy = focus.second * size.height();
    const auto distance = [&](const ui::BlockKey& k) {
        const double dx = b * k.bx + b / 2.0 - fx, dy = b * k.by + b / 2.0 - fy;
        return dx * dx + dy * dy;
    };
    // Nearest to the focus first, so the budget is spent there. The stable sort leaves equally
    // distant blocks in row order, which makes the choice repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](const ui::BlockKey& a, const ui::BlockKey& c) { return distance(a) < distance(c); });
    // Which blocks hold the file's own pixels is settled in order first (the block that carries
    // the count past the budget is still taken); the pictures are then made in parallel.
    std::vector<char> full(order.size(), 0);
    long long used = 0;
    for (std::size_t i = 0; i < order.size() && enlarged; ++i) {
        // With blocks of 3,000,000 bytes and a budget of 7,000,000, three are taken: the count is
        // 0, 3 and 6 million before them and 9 million after.
        if (used >= budget) break;
        const Box f = _block_box(order[i], size, view).second;
        // Clipped as _crop will clip it, so a block is charged for the pixels it really gets. The
        // long long type keeps the product below from overflowing an int.
        const long long w = std::min(f.x1, after.width()) - std::max(f.x0, 0);
        const long long h = std::min(f.y1, after.height()) - std::max(f.y0, 0);
        if (w <= 0 || h <= 0) continue;
        full[i] = 1;
        used += w * h * 3;
    }
    std::vector<ui::LevelMapPtr> made(order.size());
    parallel_for(int(order.size()), [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const auto [src_box, file_box] = _block_box(order[std::size_t(i)], size, view);
            auto levels = std::make_shared<ui::LevelMap>();
            if (enlarged) {
                if (full[std::size_t(i)]) (*levels)[sx] = _image(_crop(after, file_box));
                const Array small = _crop(reduced, src_box);
                if (!small.empty()) add_chain(*levels, small, 1.0);
            } else {
                const Array cut = _crop(after, file_box);
                if (!cut.empty()) add_chain(*levels, cut, sx);
            }
            // Each index has its own slot, so the threads share no container; out is filled
            // afterwards by one thread, in focus order.
            made[std::size_t(i)] = std::move(levels);
        }
    });
    for (std::size_t i = 0; i < order.size(); ++i)
        if (!made[i]->empty()) out.set(order[i], made[i]);
    return out;
}

// Prepares both sides for display. Size and focus come from the picture before and must be set
// ahead of the blocks, which are laid out and ordered by them.
ResultEntryPtr _result_entry(const Array& before8, const Array& after8, std::pair<double, double> view,
                             const QString& target) {
    auto entry = std::make_shared<ResultEntry>();
    entry->size = QSize(before8.width(), before8.height());
    entry->focus = _detail_focus(before8);
    entry->before = _source_levels(before8);
    entry->blocks = _result_blocks(after8, entry->size, view, entry->focus);
    // The same value that _result_blocks uses as the key of the file's own pixels; _trim_cache
    // looks those levels up by it.
    entry->scale = view.first;
    entry->view = view;
    entry->target = target;
    return entry;
}

long long _entry_bytes(const ResultEntry& entry) {
    long long total = 0;
    for (const ui::DisplayLevel& level : entry.before) total += level.image.sizeInBytes();
    for (const auto& [key, levels] : entry.blocks)
        if (levels)
            for (const auto& [res, image] : *levels) total += image.sizeInBytes();
    return total;
}

// ---- reading written files back ---------------------------------------------------------

std::mutex& _bomb_lock() {
    static std::mutex lock;
    return lock;
}

Array _read_saved(const QString& file) {
    // Held for the whole load, so reads through here run one at a time.
    std::lock_guard guard(_bomb_lock());
    // The program's own file: no refusal limit, and straight to 8 bits (a 384 MP result is
    // 1.1 GB so, 4.6 GB as floats).
    return photo_io::load_rgb8(file.toStdString(), std::nullopt);
}

VideoFrames _video_frames(const video_io::VideoInfo& info, const QString& file) {
    // A frame a third of the way in: index 30 of 90, or 0 for a single frame.
    const int index = std::min(info.frames() - 1, info.frames() / 3);
    std::vector<Array> before = video_io::read_frames(info, index, 1);
    if (before.empty()) throw IoError("no frame " + std::to_string(index) + " in " + info.path);
    const std::optional<video_io::VideoInfo> written = video_io::probe(file.toStdString());
    if (!written) throw IoError("the video written could not be read back");
    const int last = written->frames() - 1;
    // Matches the frames by time, not by number: index 30 at 30 fps is one second in, which is
    // frame 60 at 60 fps. The limit to last covers a written video that ends earlier.
    const int at = std::min(last, int(round_half_even(double(index) * written->fps / info.fps)));
    std::vector<Array> after = video_io::read_frames(*written, std::max(0, at), 1);
    if (after.empty()) throw IoError("no frame " + std::to_string(at) + " in " + written->path);
    return {std::move(before[0]), std::move(after[0]),
            {double(written->width) / info.width, double(written->height) / info.height}};
}

// ---- hand-overs ---------------------------------------------------------------------------

void LatestLoads::set(const QString& key, int number) {
    std::lock_guard guard(_lock);
    _latest[key.toStdString()] = number;
}

bool LatestLoads::is_latest(const QString& key, int number) const {
    std::lock_guard guard(_lock);
    const auto it = _latest.find(key.toStdString());
    // A key that was never set counts as latest.
    return it == _latest.end() || it->second == number;
}

// Adds keys to work that is still waiting and gives it the new generation, even when no key is
// new. False means that the work has begun and nothing was added.
bool PendingBlocks::join(const std::vector<ui::BlockKey>& more, int new_gen) {
    std::lock_guard guard(lock);
    if (started) return false;
    for (const ui::BlockKey& key : more)
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    gen = new_gen;
    return true;
}

std::pair<int, std::vector<ui::BlockKey>> PendingBlocks::begin() {
    std::lock_guard guard(lock);
    // Set under the same lock as the copy of the keys, so a join either gets its keys into this
    // copy or is refused; none can slip in between and be lost.
    started = true;
    return {gen, keys};
}

// ---- the result cache --------------------------------------------------------------------

void _trim_cache(ResultCache& cache, const QString& current, long long budget) {
    // Trims in two steps, the gentler first. With a budget of 100, a current entry of 50 and
    // another of 80 whose full-size levels take 60, dropping those levels leaves 70 and both
    // entries stay. The current entry is left alone, so the total can remain over the budget.
    long long total = 0;
    for (const auto& [path, entry] : cache) total += _entry_bytes(*entry);
    if (total <= budget) return;
    for (auto& [path, entry] : cache) {
        // Entries that are not enlarged are passed over: the level at their scale is the top of
        // their own chain, with no reduced copy at 1.0 beside it.
        if (path == current || entry->scale <= 1.0) continue;
        for (const auto& [key, levels] : entry->blocks) {
            if (!levels) continue;
            auto full = levels->find(entry->scale);
            if (full == levels->end()) continue;
            total -= full->second.sizeInBytes();
            // This changes the shared level map itself, so other holders of the same pointer lose
            // the level too.
            levels->erase(full);
        }
        if (total <= budget) return;
    }
    // Keys are collected first because erasing from the cache inside the loop would invalidate the
    // iterator it stands on.
    std::vector<QString> drop;
    for (const auto& [path, entry] : cache) {
        if (total <= budget) break;
        if (path == current) continue;
        // Measured again after the first step, so levels already dropped are not subtracted twice.
        total -= _entry_bytes(*entry);
        drop.push_back(path);
    }
    for (const QString& path : drop) cache.erase(path);
}

// Adds levels to the blocks already held, such as the file's own pixels made later for chosen
// keys. A level of the same resolution is replaced and the others stay.
void _merge_blocks(ui::Blocks& into, const ui::Blocks& blocks) {
    for (const auto& [key, levels] : blocks) {
        // Tested before get_or_add, so a null map does not leave an empty block behind.
        if (!levels) continue;
        ui::LevelMapPtr held = into.get_or_add(key);
        for (const auto& [res, image] : *levels) (*held)[res] = image;
    }
}

}  // namespace brisora
