// The window's result display: display levels of the current item, result entries and their
// cache, and the read-back of saved results.
#include "app/window.h"

// standard library
#include <filesystem>
#include <new>

// ours
#include "foundation/logging_setup.h"
#include "photo/photo_io.h"
#include "ui/main_view.h"
#include "video/video_io.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

/// What a display load sends back: the key it was made for and the levels, or none.
struct DisplayAnswer {
    // Sent back with the levels so that _on_display can compare it with the item's key at that
    // moment; an edit or trim changed during the load makes the two differ and the answer is
    // dropped.
    DisplayKey key;
    std::optional<DisplayLevels> levels;
};

// A null `error` stands for something thrown that is not a std::exception, so there is no text to
// log beyond the path.
void log_failure(const char* what, const QString& path, const std::exception* error) {
    const std::string message = std::string(what) + " " + path.toStdString();
    if (error) log.exception(logging::Level::Error, message, *error);
    else log.error("%s (an unknown error)", message.c_str());
}

}  // namespace

// ---- display levels ------------------------------------------------------------------------

DisplayKey AppWindow::_display_key(const QString& path) const {
    // An item without an entry in `trims` gets an empty trim, so setting or removing a trim
    // changes the key and makes cached levels of that item stale.
    std::optional<Trim> trim;
    if (const auto it = trims.find(path); it != trims.end()) trim = *it;
    return {path, _edit_for(path), trim};
}

// A cached entry counts only while the key it was made for equals the item's present key. A stale
// one is reported as none but left in place; the next load stores its levels under the same path.
// A hit moves to the end, so eviction from the front takes the item that went unused longest.
std::optional<DisplayLevels> AppWindow::_display_levels(const QString& path) {
    const auto* cached = _display.get(path);
    if (!cached || !(cached->first == _display_key(path))) return std::nullopt;
    _display.move_to_end(path);
    // Looked up afresh, so the result does not depend on `cached` staying valid across the move.
    return _display.get(path)->second;
}

void AppWindow::_load_display(const QString& path) {
    // Generation and key are fixed here, before the job waits in its lane, so the worker loads the
    // edit and trim as they were at the request.
    const int gen = ++_display_gen;
    const DisplayKey key = _display_key(path);
    // Must come before the job is handed over. With loads 7 and 8 of one path, job 7 finds 8
    // recorded when it starts late and returns without an answer.
    _display_latest->set(path, gen);
    _spawn([this, gen, path, key, latest = _display_latest] {
        // A newer load of the same item came while this one waited: that one answers.
        if (!latest->is_latest(path, gen)) return;
        _display_worker(gen, path, key);
    }, Lane::Display, "display worker");
}

// Takes edit and trim from `key`, not from the window's present state. Exceptions from the loading
// end here: they are logged and become an answer without levels.
void AppWindow::_display_worker(int gen, const QString& path, const DisplayKey& key) {
    std::optional<DisplayLevels> levels;
    try {
        const std::string file = path.toStdString();
        std::optional<Array> picture;
        if (video_io::is_video(file)) {
            // When the probe gives nothing, `picture` stays empty and no exception is raised; the
            // answer then goes out without levels and without a log line from here.
            if (const auto info = video_io::probe(file)) {
                const video_io::VideoInfo part = video_io::trimmed(*info, key.trim);
                // The frame a third of the way into the trimmed part stands for the video: 90
                // frames give index 30, 2 frames give index 0.
                const int index = std::min(part.frames() - 1, part.frames() / 3);
                std::vector<Array> frames = video_io::read_frames(part, index, 1);
                // An empty read is turned into an exception so that it is logged and answered like
                // any other failed load.
                if (frames.empty()) throw IoError("no frame " + std::to_string(index) + " in " + file);
                picture = std::move(frames[0]);
            }
        } else if (auto small = photo_io::thumbnail(file, _DISPLAY_EDGE)) {
            picture = edits::apply(*small, key.edit);
        }
        if (picture) levels = _source_levels(*picture);
    } catch (const std::exception& error) {
        log_failure("could not show", path, &error);
        levels.reset();
    } catch (...) {
        log_failure("could not show", path, nullptr);
        levels.reset();
    }
    // Sent after success and failure alike, since an answer without levels is what lets
    // _on_display report an unreadable item.
    emit bridge->display(gen, path, Payload::of(DisplayAnswer{key, std::move(levels)}));
}

// The generation is not looked at; the key comparison decides whether the answer still fits.
// Levels are cached for an item that is not current too, but drawn only when its original is on
// show.
void AppWindow::_on_display(int, const QString& path, const Payload& payload) {
    if (!payload.holds<DisplayAnswer>()) return;
    const DisplayAnswer& answer = payload.get<DisplayAnswer>();
    if (!photos.contains(path) || !(answer.key == _display_key(path))) return;
    // The levels of a finished item are still cached, but they must not replace its result in the
    // view, nor may a failed load put a message over it.
    const bool saved = _state(path) == shell::DONE;
    if (!answer.levels) {
        // An item the run marked already says why; its words stay.
        if (path == current && !saved && _state(path).isEmpty())
            main_view->compare->set_message(qtr("s.view.unreadable", {{"reason", i18n::tr("export.error.open")}}));
        return;
    }
    _display.insert(path, {answer.key, *answer.levels});
    while (_display.size() > _DISPLAY_CACHE) _display.pop_front();
    if (path == current && _shown == std::pair<QString, QString>{path, "original"} && !saved) {
        ui::CompareView* view = main_view->compare;
        // The state message (queued, working, failed) stays over the picture.
        const QString message = view->message();
        view->set_photo(*answer.levels);
        view->set_message(message);
    }
}

// ---- the result cache -----------------------------------------------------------------------

void AppWindow::_keep_result(const QString& path, ResultEntryPtr entry, bool fresh) {
    // The serial names one written result. A fresh result gets a new one, while a read-back passes
    // `fresh` as false and keeps it: an entry with serial 5 read back from disk stays 5, so block
    // requests made for it still match. After a new run raises it to 6, answers carrying 5 are
    // dropped in _on_refill.
    if (!entry) return;
    if (fresh || !_result_serial.contains(path)) _result_serial[path] = ++_result_serials;
    // Erased first so that the insert adds the entry anew, as the latest one, instead of updating
    // it at its old place.
    _results.erase(path);
    _results.insert(path, std::move(entry));
    _trim_results();
}

void AppWindow::_trim_results() {
    _trim_cache(_results, current);
}

// ---- read-back ----------------------------------------------------------------------------------

void AppWindow::_view_changed() {
    const QString p = current;
    // Blocks are asked for only when the result of the current item is on show and its entry is
    // cached, because the worker needs the entry's size and view to cut them.
    if (p.isEmpty() || _shown != std::pair<QString, QString>{p, "result"} || !_results.contains(p)) return;
    const std::vector<BlockKey> missing = main_view->compare->missing_blocks();
    if (!missing.empty()) _refill(p, missing);
}

// Reads a saved result back, either as a whole entry or, with keys, as single blocks. An empty
// list is treated like no list, so both count as the same request.
void AppWindow::_refill(const QString& path, const std::optional<std::vector<BlockKey>>& blocks) {
    std::optional<std::vector<BlockKey>> keys;
    if (blocks && !blocks->empty()) keys = blocks;
    const std::pair<QString, std::optional<std::vector<BlockKey>>> request{path, keys};
    // The same request is already on its way. The mark is cleared in _on_refill, by the answer
    // that carries the latest generation.
    if (_refilling == request) return;
    const QString file = written.value(path);
    // Checked before the generation is raised and the request marked; otherwise a path without a
    // written file would leave a mark that no answer clears.
    if (file.isEmpty()) return;
    const int gen = ++_refill_gen;
    _refilling = request;
    std::optional<QSize> size;
    std::optional<std::pair<double, double>> view;
    // Copied now because the entry may have left the cache by the time the worker runs.
    if (const ResultEntryPtr* entry = _results.get(path)) {
        size = (*entry)->size;
        view = (*entry)->view;
    }
    std::optional<Trim> trim;
    if (const auto it = trims.find(path); it != trims.end()) trim = *it;
    const RefillHandover handover{_result_serial.value(path), _edit_for(path), trim};
    if (keys) {
        // Blocks still waiting for the same result take the new keys with them.
        if (const auto waiting = _pending_blocks.value(path); waiting && waiting->serial == handover.serial &&
                                                              waiting->join(*keys, gen))
            return;
        // Shared by the map and the job, so keys joined while the job waits reach it. A set for an
        // older serial, or one whose join refused, is replaced in the map by this one.
        auto pending = std::make_shared<PendingBlocks>();
        pending->gen = gen;
        pending->serial = handover.serial;
        pending->keys = *keys;
        _pending_blocks.insert(path, pending);
        _spawn([this, path, file, size, view, handover, pending] {
            // Keys and generation are taken when the job starts, not when it was queued, so that
            // joined requests are read in one go.
            auto [g, asked] = pending->begin();
            _refill_worker(g, path, file, asked, size, view, handover);
        }, Lane::Readback, "read-back worker");
        return;
    }
    _spawn([this, gen, path, file, size, view, handover] { _refill_worker(gen, path, file, std::nullopt, size, view, handover); },
           Lane::Readback, "read-back worker");
}

// Fills either the entry or the blocks, depending on what was asked. Failures are answered as
// well, with both left empty, because _on_refill needs an answer to clear its marks.
void AppWindow::_refill_worker(int gen, const QString& path, const QString& file,
                               const std::optional<std::vector<BlockKey>>& blocks, std::optional<QSize> size,
                               std::optional<std::pair<double, double>> view, const RefillHandover& handover) {
    RefillAnswer answer{handover.serial, blocks, nullptr, std::nullopt};
    std::error_code error;
    // This form reports a failed check as false instead of throwing, which matters here, ahead of
    // the try block.
    if (!std::filesystem::exists(file.toStdString(), error)) {
        log.info("the saved file is gone: %s", qPrintable(file));
        emit bridge->refill(gen, path, Payload::of(std::move(answer)));
        return;
    }
    try {
        if (blocks) {
            if (!size || !view) throw ValueError("blocks asked of a result without an entry");
            Array after;
            if (video_io::is_video(path.toStdString())) after = _refill_video(path, file, handover).after;
            else after = _read_saved(file);
            answer.blocks = _result_blocks(after, *size, *view, {0.5, 0.5}, _RESULT_FULL_BYTES, blocks);
        } else if (video_io::is_video(path.toStdString())) {
            VideoFrames frames = _refill_video(path, file, handover);
            answer.entry = _result_entry(frames.before, frames.after, frames.view, file);
        } else {
            const Array after = _read_saved(file);
            const Array before = _refill_source(path, handover);
            // The view is the scale from source to result for both axes: 3000 x 1500 made from
            // 2000 x 1000 gives {1.5, 1.5}. The cast comes before the division, as whole numbers
            // would give 1.
            answer.entry = _result_entry(before, after,
                                         {double(after.width()) / before.width(), double(after.height()) / before.height()},
                                         file);
        }
    } catch (const std::exception& e) {
        log_failure("could not read back", file, &e);
        answer.entry.reset();
        answer.blocks.reset();
    } catch (...) {
        log_failure("could not read back", file, nullptr);
        answer.entry.reset();
        answer.blocks.reset();
    }
    emit bridge->refill(gen, path, Payload::of(std::move(answer)));
}

// Uses the edit from the handover, so the source matches the request even if the item has been
// edited since.
Array AppWindow::_refill_source(const QString& path, const RefillHandover& handover) {
    return _u8(_photo(path, handover.edit)->rgb);
}

VideoFrames AppWindow::_refill_video(const QString& path, const QString& file, const RefillHandover& handover) {
    const std::optional<video_io::VideoInfo> info = video_io::probe(path.toStdString());
    if (!info) throw IoError("the video " + path.toStdString() + " could not be examined");
    return _video_frames(video_io::trimmed(*info, handover.trim), file);
}

void AppWindow::_on_refill(int gen, const QString& path, const Payload& result) {
    // Done before the payload is checked, so an unusable answer cannot block the same request for
    // good. An answer to an older request leaves the mark alone.
    if (gen == _refill_gen) _refilling.reset();
    if (!result.holds<RefillAnswer>()) return;
    const RefillAnswer& answer = result.get<RefillAnswer>();
    if (const auto waiting = _pending_blocks.value(path)) {
        // The worker changes the set from its own thread, hence the lock. A set that has not
        // started belongs to a later request and must stay in the map to take more keys. `waiting`
        // keeps the set alive until the guard has released the lock, even after removal from the
        // map.
        std::lock_guard guard(waiting->lock);
        if (waiting->started) _pending_blocks.remove(path);
    }
    // Removed, put into a new run, or a newer result written since the request: dropped.
    if (!photos.contains(path) || _state(path) != shell::DONE) return;
    if (answer.serial != _result_serial.value(path)) return;
    ui::CompareView* view = main_view ? main_view->compare : nullptr;
    if (!answer.entry && !answer.blocks) {
        if (path == current && view) view->set_message(qtr("s.view.missing"));
        return;
    }
    if (answer.entry) {
        _keep_result(path, answer.entry, false);
        // The item's own showing finds the entry now and opens the comparison.
        if (path == current && view) {
            _shown = {QString(), QString()};
            _show_current();
        }
        return;
    }
    // The entry may have been evicted while the blocks were read; they then go to the view alone.
    // Merged blocks enlarge the entry, so the cache is trimmed again.
    if (ResultEntryPtr* entry = _results.get(path)) {
        _merge_blocks((*entry)->blocks, *answer.blocks);
        _trim_results();
    }
    if (path == current && _shown == std::pair<QString, QString>{path, "result"} && view) view->add_blocks(*answer.blocks);
}

}  // namespace brisora
