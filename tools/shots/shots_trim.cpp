// Screenshot scene of the trim dialog: a frame of a test video made here, a kept stretch and a refused start.
// Qt
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSlider>
#include <QTemporaryDir>

// ours
#include "ui/trim_dialog.h"
#include "video/video_io.h"
#include "shots.h"

namespace {

using namespace brisora;

/// A 10 s test video, made once per run with the program's own FFmpeg; none when it cannot be.
const std::optional<video_io::VideoInfo>& test_video() {
    static QTemporaryDir dir;
    static const std::optional<video_io::VideoInfo> info = []() -> std::optional<video_io::VideoInfo> {
        const QString path = dir.filePath(QStringLiteral("harbour.mp4"));
        const int rc = QProcess::execute(QString::fromStdString(video_io::ffmpeg().string()),
                                         {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc2=s=1280x720:r=25:d=10", "-c:v", "libx264", "-preset",
                                          "ultrafast", "-pix_fmt", "yuv420p", path});
        if (rc != 0) return std::nullopt;
        return video_io::probe(path.toStdString());
    }();
    return info;
}

bool wait_for(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

std::unique_ptr<QWidget> make_trim() {
    video_io::VideoInfo info;
    info.width = 1280, info.height = 720, info.fps = 25, info.duration = 10;
    if (test_video()) info = *test_video();
    return std::make_unique<ui::TrimDialog>(info, video_io::Trim{2.0, 6.5}, QStringLiteral("harbour.mp4"));
}

void prepare_trim(QWidget* widget) {
    auto* d = static_cast<ui::TrimDialog*>(widget);
    int shown = -1;
    QObject::connect(d, &ui::TrimDialog::_frameReady, d, [&shown](int ms) { shown = ms; }, Qt::QueuedConnection);
    d->slider->setValue(6200);
    wait_for([&] { return shown == 6200; }, 15000);
    d->set_start();  // 6.2 s leaves less than half a second before the end: refused with its warning
}

}  // namespace

BRISORA_SHOT(trim, "trim", make_trim, prepare_trim);
