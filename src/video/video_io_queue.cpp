// Frames on threads of their own: the decoder read ahead and the encoder fed behind the frame loop.
#include "video/video_io.h"

// standard library
#include <algorithm>

// system
#include <pthread.h>

// ours
#include "video/video_io_private.h"

namespace brisora::video_io {

namespace {

// Runs decoding and encoding on threads of their own, with a bounded FrameQueue between each
// thread and its caller. ReadAhead's thread pushes decoded frames that next() pops; WriteBehind's
// thread pops the frames that write() pushes and hands them to the writer. An exception on either
// thread is kept in _error and rethrown on the caller's side. finish() lets queued frames drain,
// while stop() discards them and wakes both sides.
constexpr std::size_t QUEUE_BYTES = std::size_t(64) << 20;
constexpr int MIN_QUEUE_FRAMES = 2;
constexpr int MAX_QUEUE_FRAMES = 6;

}  // namespace

// Frames that fit in QUEUE_BYTES, clamped to 2..6. At 3 bytes a pixel, 1920x1080 fits 10 and gets
// 6; 7680x4320 fits none and still gets 2, so large frames can exceed the budget.
int queue_frames(std::size_t frame_bytes) {
    const std::size_t fit = QUEUE_BYTES / std::max<std::size_t>(frame_bytes, 1);
    return int(std::clamp<std::size_t>(fit, MIN_QUEUE_FRAMES, MAX_QUEUE_FRAMES));
}

// ---- the queue ------------------------------------------------------------------------------

FrameQueue::FrameQueue(int depth) : _depth(std::size_t(std::max(1, depth))) {}

// Blocks while the queue is full. False means the queue was stopped and the frame is dropped.
bool FrameQueue::push(Array frame) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _stopped || _frames.size() < _depth; });
    if (_stopped) return false;
    _frames.push_back(std::move(frame));
    _changed.notify_all();
    return true;
}

std::optional<Array> FrameQueue::pop() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _stopped || _finished || !_frames.empty(); });
    // After finish() the remaining frames still come out; only an empty or stopped queue ends the
    // stream.
    if (_stopped || _frames.empty()) return std::nullopt;
    Array frame = std::move(_frames.front());
    _frames.pop_front();
    _changed.notify_all();
    return frame;
}

void FrameQueue::finish() {
    std::lock_guard lock(_mutex);
    _finished = true;
    _changed.notify_all();
}

void FrameQueue::stop() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    _frames.clear();
    _changed.notify_all();
}

// ---- decoding ahead ---------------------------------------------------------------------------

ReadAhead::ReadAhead(std::unique_ptr<FrameReader> reader)
    : _reader(std::move(reader)),
      _queue(queue_frames(std::size_t(_reader->width) * std::size_t(_reader->height) * 3)) {
    _thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "video-readahead");
        use_thread_signal_stack();
        try {
            for (;;) {
                Array frame;  // a buffer of its own: the one before may still be in use
                if (!_reader->next(frame)) break;
                if (!_queue.push(std::move(frame))) return;  // closed early
            }
        } catch (...) {
            _error = std::current_exception();
        }
        _queue.finish();
    });
}

ReadAhead::~ReadAhead() { close(); }

std::optional<Array> ReadAhead::next() {
    std::optional<Array> frame = _queue.pop();
    // _error is set before finish() takes the queue's lock, so a pop that ends on finish sees it.
    // Frames decoded before the failure are delivered first.
    if (!frame && _error) std::rethrow_exception(_error);
    return frame;
}

void ReadAhead::close() {
    if (!_thread.joinable()) return;
    // stop() frees a thread blocked in push, interrupt() one blocked in a read; without both, the
    // join could hang. The reader is closed only once the thread no longer uses it.
    _queue.stop();
    _reader->interrupt();  // a read waiting on the pipe ends now
    _thread.join();
    _reader->close();
}

// ---- encoding behind ----------------------------------------------------------------------------

WriteBehind::WriteBehind(FrameWriter& writer, int width, int height)
    : _writer(writer), _queue(queue_frames(std::size_t(width) * std::size_t(height) * 3)) {
    _thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "video-writebhd");
        use_thread_signal_stack();
        try {
            while (std::optional<Array> frame = _queue.pop()) _writer.write(*frame);
        } catch (...) {
            _error = std::current_exception();
            _queue.stop();  // the caller's next write (or close) sees the error
        }
    });
}

WriteBehind::~WriteBehind() { close(true); }

void WriteBehind::write(Array frame) {
    if (!_closed && _queue.push(std::move(frame))) return;
    if (_error) std::rethrow_exception(_error);
    throw EncodeFailed("the video encoder stopped (" + _writer.encoder() + ")");
}

void WriteBehind::_join() {
    if (_thread.joinable()) _thread.join();
}

bool WriteBehind::close(bool abort) {
    if (_closed) return false;
    // Set before anything can throw, so the destructor's close(true) does nothing after a failed
    // close.
    _closed = true;
    if (abort) {
        _queue.stop();
        _writer.interrupt();
        _join();
        return _writer.close(true);
    }
    // The thread writes out all queued frames before the join returns, unless a write fails.
    _queue.finish();
    _join();
    if (_error) {
        _writer.close(true);
        std::rethrow_exception(_error);
    }
    return _writer.close();
}

}  // namespace brisora::video_io
