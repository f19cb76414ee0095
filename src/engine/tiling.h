// The tiled model runner: one model over a picture of any size, tile by tile, with the card-to-processor fallback.
#pragma once

// standard library
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

// ours
#include "engine/core.h"
#include "engine/models.h"

namespace brisora::tiling {

/// The least context, in pixels, kept around every tile.
inline constexpr int PAD = 24;

/// The context of a model: the larger of PAD and the model's own `pad`.
int pad_of(const models::ModelSpec& spec);

/// A job's cancel flag: set by the user's stop on any thread, read by the runner.
using CancelFlag = std::atomic<bool>;

/// Called after every tile made: (tiles done, tiles in all). May throw; the error passes out of run.
using ProgressFn = std::function<void(int done, int total)>;

/// How a run cuts a picture. Every window is tile_h × tile_w, the size the session is built
/// for; the cores, core_h × core_w from the top left, partition the picture (the last row and
/// column of them narrower when the picture does not divide evenly).
struct TileGrid {
    int tile_h = 0, tile_w = 0;
    int core_h = 0, core_w = 0;
    int rows = 0, cols = 0;
    int count() const { return rows * cols; }
    /// The window pixels a run computes.
    std::int64_t pixels() const { return std::int64_t(count()) * tile_h * tile_w; }
    bool operator==(const TileGrid&) const = default;
};

/// The grid of a run of `spec` over a width × height picture on `engine`. On the card and for a
/// fixed-shape model: the catalogue's square tile. On the processor a free-shape model gets
/// windows of at most `max_pixels` pixels (but at least a core of twice the context), cut so
/// that the fewest pixels are computed: a picture that fits runs as one window of its own size
/// plus the context. Pure.
TileGrid plan_grid(const models::ModelSpec& spec, const std::string& engine, int width, int height,
                   std::int64_t max_pixels);

/// What a TileProgress holds tiles of.
struct TileKey {
    std::string model;
    int scale = 0;
    int height = 0;
    int width = 0;
    DType dtype = DType::F32;
    bool operator==(const TileKey&) const = default;
};

/// The tiles of a run already made, so that a stopped run of the same picture size, model,
/// scale and output type carries on from them. `lock` guards every field and the contents
/// of `out` and `done`; it is never held together with session::run_lock. The record shares
/// `out` and `done` with the runs that took them: a later run with another key puts new
/// ones in the record while the earlier run keeps its own.
class TileProgress {
public:
    std::mutex lock;
    std::optional<TileKey> key;
    Array out;  ///< empty until the first run
    std::shared_ptr<std::set<std::pair<int, int>>> done = std::make_shared<std::set<std::pair<int, int>>>();
    int total = 0;
    /// The grid the tiles in `done` were cut by; a run cut another way starts `done` afresh.
    TileGrid grid;

    /// Bytes held by `out` (0 when none). Takes `lock`.
    std::size_t nbytes();
};

/// One model over whole pictures. One runner is used by one thread at a time; any number of
/// runners may run at once (their inferences take turns on session::run_lock).
class TiledRunner {
public:
    /// Stores the model and the engine ("gpu", "cpu", or empty for a runner that only counts
    /// tiles; an empty engine runs on the processor). Builds no session. A processor window
    /// may take `budget_bytes` of working memory (0: memory::tile_budget_bytes of the model and
    /// the picture). Throws ValueError when the model's tile edge leaves no core (tile ≤ 2 ×
    /// context) or its scale is below 1.
    explicit TiledRunner(models::ModelSpec spec, std::string engine = {}, std::int64_t budget_bytes = 0);

    models::ModelSpec spec;
    /// The engine the next tile runs on; goes from "gpu" to "cpu" for good when the card fails.
    std::string engine;

    /// The grid a run over a width × height picture starts with on the runner's engine.
    TileGrid grid(int width, int height) const;
    /// The tiles of that grid.
    int tile_count(int width, int height) const { return grid(width, height).count(); }

    /// The model over `image` (H × W × 3 float in 0..1, not changed): an array of
    /// H·s × W·s × 3 of `out_dtype`, s = `out_scale` or the model's scale when 0.
    /// With `resume` the result is the record's own array. Throws ValueError for s above the
    /// model's scale ("<id> cannot produce <s>x") or a picture that is not H × W × 3 float,
    /// Cancelled when `cancel` is found set (before each tile and once run_lock is held),
    /// and the processor's errors unchanged. A card failure moves the run to the processor.
    Array run(const Array& image, int out_scale = 0, DType out_dtype = DType::F32, const ProgressFn& progress = {},
              const CancelFlag* cancel = nullptr, TileProgress* resume = nullptr);

private:
    int _pad;
    std::int64_t _budget_bytes;
};

}  // namespace brisora::tiling
