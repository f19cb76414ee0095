// The trim dialog of one video: the stretch of the video to keep, with a frame preview.
#pragma once

// standard library
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Qt
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QWidget>

// ours
#include "engine/core.h"
#include "video/video_io.h"

class QLabel;
class QPushButton;
class QSlider;

namespace brisora::ui {

/// Milliseconds per second: every conversion between seconds and slider positions.
inline constexpr int _MS = 1000;
/// The shortest stretch that setting a start or an end may leave.
inline constexpr double MIN_TRIM_SECONDS = 0.5;

/// "M:SS.t", or "H:MM:SS.t" from one hour on; tenths rounded halves to even, negatives read 0.
QString fmt_clock(double seconds);
/// A kept stretch as "0:10.0–0:20.0"; an open end reads as the duration.
QString describe(const video_io::Trim& trim, double duration);

/// Decodes single preview frames of one video on its own thread "trim-frames", serving only
/// the newest request. Not a Qt object. The thread shares its state with the owner, so `stop`
/// may give up waiting (a hung decoder) and leave the thread to end by itself.
class _FrameGrabber {
public:
    /// Called on the grabber's thread with the request's tag and an image that owns its pixels.
    /// Throwing tells the grabber that nobody receives frames any more: the thread ends.
    using Callback = std::function<void(int tag, const QImage& image)>;
    /// One frame at `index` scaled to `size`: an empty list when none came; IoError when the
    /// decoder cannot be started or read. Tests put a stand-in here.
    using Decoder = std::function<std::vector<Array>(const video_io::VideoInfo& info, int index, video_io::Size size)>;

    _FrameGrabber(const video_io::VideoInfo& info, Callback on_frame, int width, Decoder decode = {});
    /// Stops without waiting: whatever the thread still does, it delivers nothing.
    ~_FrameGrabber();
    _FrameGrabber(const _FrameGrabber&) = delete;
    _FrameGrabber& operator=(const _FrameGrabber&) = delete;

    /// The frame at `ms` milliseconds (truncated to its frame index), tagged `ms`. Never waits.
    void request(int ms);
    /// The frame `index` (clamped into the video), tagged `tag` or, without one, the index asked.
    void request_frame(int index, std::optional<int> tag = std::nullopt);
    /// Ends the thread: returns once it has ended or after `_stop_wait`; a frame decoded after
    /// this is never delivered. A second call returns at once.
    void stop();

    /// (width, height) of the decoded frames: at most `width` wide, never enlarged, even sides.
    static video_io::Size decode_size(int video_w, int video_h, int width);
    video_io::Size size() const { return _state->size; }

    /// The longest `stop` waits for a decode under way.
    std::chrono::milliseconds _stop_wait{10000};

private:
    struct State {
        video_io::VideoInfo info;
        Callback on_frame;
        Decoder decode;
        video_io::Size size;
        std::mutex lock;
        std::condition_variable cond;        // a request or the stop, for the thread
        std::condition_variable ended_cond;  // the thread's end, for `stop`
        std::optional<std::pair<int, int>> request;  // (index, tag)
        bool stopped = false;
        bool ended = false;
    };
    static void _run(const std::shared_ptr<State>& state);
    void _stop(bool wait);

    std::shared_ptr<State> _state;
    std::thread _thread;
};

/// The bar under the slider: the whole video, the kept stretch and the playhead.
class _TrimStrip : public QWidget {
    Q_OBJECT
public:
    explicit _TrimStrip(QWidget* parent = nullptr);
    /// Milliseconds; the total is at least 1.
    void set_state(int total, int start, int end, int pos);

    int _total = 1, _start = 0, _end = 1, _pos = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// Modal, opened with the main window as its parent, so the window finds it among its
/// children when it closes. Every close passes through `done`, which stops the frame thread
/// (waiting at most 10 seconds) first. Run with exec(); read trim() after Accepted.
/// Positions are whole milliseconds from the start of the whole video. GUI thread only.
class TrimDialog : public QDialog {
    Q_OBJECT
public:
    /// The largest width preview frames are decoded in.
    static constexpr int PREVIEW_WIDTH = 640;

    /// `info` is the whole video's; `trim` the stored stretch or none; `decode` replaces the
    /// FFmpeg frame reader (tests).
    explicit TrimDialog(const video_io::VideoInfo& info, const std::optional<video_io::Trim>& trim = std::nullopt,
                        const QString& name = QString(), QWidget* parent = nullptr,
                        _FrameGrabber::Decoder decode = {});
    ~TrimDialog() override;

    /// None for the whole video, else (start s, end s or none for the end of the video).
    std::optional<video_io::Trim> trim() const;

    void set_start();
    void set_end();
    void ten_seconds();
    void reset();
    void done(int result) override;

    void _on_position(int ms);
    void _refresh();
    void _on_frame(int ms, const QImage& image);
    void _show_pixmap();

    int _duration_ms = 1;
    int _frame_ms = 33;
    int _start_ms = 0;
    int _end_ms = 1;
    QLabel* _preview = nullptr;
    QSlider* slider = nullptr;
    _TrimStrip* _strip = nullptr;
    QLabel* _pos_label = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* end_btn = nullptr;
    QPushButton* try_btn = nullptr;
    QPushButton* whole_btn = nullptr;
    QLabel* _range_label = nullptr;
    QLabel* _warning = nullptr;
    std::unique_ptr<_FrameGrabber> _grabber;
    std::optional<QPixmap> _pixmap;

    /// Where the grabber's thread hands frames: the dialog while it lives, cleared by `done`
    /// and the destructor under the lock, so the thread never reaches a dialog that is gone.
    struct _Receiver {
        std::mutex lock;
        TrimDialog* dialog = nullptr;
    };

signals:
    void _frameReady(int ms, const QImage& image);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _release_receiver();

    std::shared_ptr<_Receiver> _receiver;
};

/// One frame in milliseconds for a frame rate: 1000 / fps rounded halves to even, at least 1;
/// 33 for a rate that is not above 0.
int _frame_ms_for(double fps);

}  // namespace brisora::ui
