// What the window shows of a photo and of its saved result, made without a window: display
// levels, result entries cut into blocks, the picture conversions behind them, the readers of
// written files and the result cache's trimming. Any thread unless a comment says otherwise.
#pragma once

// standard library
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Qt
#include <QImage>
#include <QSize>
#include <QString>

// ours
#include "app/ordered_map.h"
#include "engine/core.h"
#include "photo/edits.h"
#include "ui/compare_view.h"
#include "video/video_io.h"

namespace brisora {

/// The long edge to which a photo is decoded for display.
inline constexpr int _DISPLAY_EDGE = 2560;
/// The smallest short side of display levels.
inline constexpr int _DISPLAY_MIN_SIDE = 128;
/// The smallest short side of a block's chain of halves.
inline constexpr int _BLOCK_MIN_SIDE = 8;
/// Full-resolution block pictures of one new entry, counted at 3 bytes a pixel.
inline constexpr long long _RESULT_FULL_BYTES = 201326592;
/// All cached entries together, counted by the images' own sizes.
inline constexpr long long _RESULTS_BYTES = 1258291200;
/// Display levels of this many items stay cached.
inline constexpr int _DISPLAY_CACHE = 8;

/// Everything the compare view shows of a saved item: the source's display levels, the file's
/// pixels in blocks by resolution, file pixels per source pixel, the source size, the most
/// detailed point and the file written. Built whole on a worker; afterwards changed on the GUI
/// thread only (the view shares each block's level map).
struct ResultEntry {
    ui::DisplayLevels before;
    ui::Blocks blocks;
    double scale = 1.0;
    std::pair<double, double> view{1.0, 1.0};
    QSize size;
    std::pair<double, double> focus{0.5, 0.5};
    QString target;
};
using ResultEntryPtr = std::shared_ptr<ResultEntry>;

/// A block's source box and file box, each (x0, y0, x1, y1) with x1 and y1 exclusive.
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Box&) const = default;
};

// ---- pictures ---------------------------------------------------------------------

/// An 8-bit RGB picture as a Qt image that owns its pixels (Format_RGB32, any thread).
QImage _image(const Array& rgb8);
/// The picture and its successive 2 × 2 box halves while the shorter side halved is at least
/// `smallest`; resolutions r, r / 2, … Largest first.
ui::DisplayLevels _halvings(const Array& rgb8, double resolution, int smallest);
/// `_halvings` with resolution 1 and smallest side 128: what the view shows of a source.
ui::DisplayLevels _source_levels(const Array& rgb8);

/// Any picture the export writes (1, 3 or more channels; 8-bit, 16-bit or float) as 8-bit RGB:
/// 8-bit as it is, 16-bit its high byte, float through `_to_uint8`; grey becomes three equal
/// channels, channels past the third are left out.
Array _u8(const Array& values);
/// A float picture (nominally 0..1) to 8 bits: clipped, × 255 + 0.5, cut toward zero.
Array _to_uint8(const Array& rgb);
/// The cut-out of a picture, in a buffer of its own; the box is cut to the picture first.
Array _crop(const Array& picture, const Box& box);

// ---- result entries -----------------------------------------------------------------

/// The most detailed point of a picture, as fractions of its width and height: the centre of
/// the best of 6 × 6 cells of gradient energy on a copy of at most 511 pixels.
std::pair<double, double> _detail_focus(const Array& rgb);
/// Source box and file box of a block for a source of `size` and a view (sx, sy).
std::pair<Box, Box> _block_box(ui::BlockKey key, QSize size, std::pair<double, double> view);
/// The file cut into blocks. With `keys`: just those, at the file's resolution only. Without:
/// every block, the blocks nearest the focus at full resolution within `budget` bytes, and
/// for an enlarged result every block at the source's resolution and its halves.
ui::Blocks _result_blocks(const Array& after, QSize size, std::pair<double, double> view,
                          std::pair<double, double> focus, long long budget = _RESULT_FULL_BYTES,
                          const std::optional<std::vector<ui::BlockKey>>& keys = std::nullopt);
/// A whole entry from the source and the file as 8-bit RGB, the view and the file's path.
ResultEntryPtr _result_entry(const Array& before8, const Array& after8, std::pair<double, double> view,
                             const QString& target);
/// Bytes of every image of the entry, as the images count them.
long long _entry_bytes(const ResultEntry& entry);

// ---- reading written files back -------------------------------------------------------

/// Photo read-backs decode one at a time under it: each holds a whole result.
std::mutex& _bomb_lock();
/// A photo the program wrote, as 8-bit RGB, read without the pixel-count limit (its own
/// result; a 4× result of 24 MP has 384 MP). Throws IoError.
Array _read_saved(const QString& file);

/// The source's frame and the result's frame at the same moment, and the view between them.
struct VideoFrames {
    Array before;
    Array after;
    std::pair<double, double> view{1.0, 1.0};
};
/// `info` is the probe record of the source's part (trim applied); `file` the video written.
/// Throws when a frame cannot be read or the result cannot be probed.
VideoFrames _video_frames(const video_io::VideoInfo& info, const QString& file);

// ---- hand-overs between the window and its workers -------------------------------------

/// The newest load number of each key. Any thread.
class LatestLoads {
public:
    void set(const QString& key, int number);
    bool is_latest(const QString& key, int number) const;

private:
    mutable std::mutex _lock;
    std::unordered_map<std::string, int> _latest;
};

/// A block read-back waiting in its lane: a newer request for the same item adds its keys
/// and its generation until the job begins.
struct PendingBlocks {
    std::mutex lock;
    bool started = false;
    int gen = 0;
    int serial = 0;
    std::vector<ui::BlockKey> keys;
    /// Adds the keys not held yet and takes the generation; false once the job has begun.
    bool join(const std::vector<ui::BlockKey>& more, int new_gen);
    /// Marks the job begun and gives its generation and keys.
    std::pair<int, std::vector<ui::BlockKey>> begin();
};

/// What a read-back takes from the GUI thread: the result's serial, the item's framing and trim.
struct RefillHandover {
    int serial = 0;
    edits::Edit edit;
    std::optional<video_io::Trim> trim;
};

/// A read-back's answer: the keys asked (none: a whole entry) and what came back; neither an
/// entry nor blocks when the file is gone or unreadable.
struct RefillAnswer {
    int serial = 0;
    std::optional<std::vector<ui::BlockKey>> keys;
    ResultEntryPtr entry;
    std::optional<ui::Blocks> blocks;
};

// ---- the result cache ----------------------------------------------------------------

using ResultCache = OrderedMap<QString, ResultEntryPtr>;
/// Brings the cache within `budget` bytes: first the full-resolution pictures of entries
/// enlarged past 1, oldest first, then whole entries; the entry of `current` is never touched.
void _trim_cache(ResultCache& cache, const QString& current, long long budget = _RESULTS_BYTES);
/// Merges blocks read back into an entry's blocks (a level of the same resolution replaced).
void _merge_blocks(ui::Blocks& into, const ui::Blocks& blocks);

}  // namespace brisora
