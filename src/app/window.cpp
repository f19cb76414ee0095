// The main window's frame: construction of every field, the content and its wiring, and
// keeping the window on its screen.
//
//   AppWindow (QMainWindow)
//   └── central QWidget, QVBoxLayout without margins or spacing
//       ├── top          TopBar (menu button → _show_menu)
//       ├── QFrame       horizontal line in the palette's mid colour
//       └── views        QStackedWidget, stretch 1
//           ├── page 0   start_view   StartView
//           └── page 1   main_view    MainView: compare | strip | panel
#include "app/window.h"

// Qt
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QIcon>
#include <QListWidget>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

// ours
#include "foundation/logging_setup.h"
#include "ui/compare_view.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/start_view.h"
#include "ui/thumb_strip.h"
#include "ui/top_bar.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

constexpr QSize DEFAULT_SIZE{1180, 760};
constexpr int ESTIMATE_DELAY_MS = 900;

}  // namespace

// ---- pure geometry ------------------------------------------------------------------------

QSize _fit_size(bool maximised, const QRect& area, const QRect& frame, const QSize& size) {
    if (maximised) return size;
    // Without a window manager the frame may be empty: it then adds nothing.
    const int extra_w = frame.width() > 0 ? std::max(0, frame.width() - size.width()) : 0;
    const int extra_h = frame.height() > 0 ? std::max(0, frame.height() - size.height()) : 0;
    return {std::min(size.width(), area.width() - extra_w), std::min(size.height(), area.height() - extra_h)};
}

QPoint _fit_position(const QRect& area, const QRect& frame) {
    // Right and bottom are Qt's: the last column and row inside, hence the + 1.
    const int x = std::min(std::max(frame.left(), area.left()), area.right() - frame.width() + 1);
    const int y = std::min(std::max(frame.top(), area.top()), area.bottom() - frame.height() + 1);
    return {x, y};
}

// ---- construction ------------------------------------------------------------------------

AppWindow::AppWindow() : QMainWindow(nullptr) {
    setWindowTitle(qtr("app.name"));
    const QString icon = ui::ASSETS_DIR + "/icon.png";
    if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
    setAcceptDrops(true);
    qs = std::make_unique<QSettings>();

    values = _load_settings();
    const QString stored_dir = qs->value("output/dir", QString()).toString();
    output_dir = stored_dir.isEmpty() ? ui::default_output_dir() : stored_dir;

    engine_info.reset();
    std::tie(use_gpu, _gpu_crashed) = _load_gpu_choice();
    _engine_serial = 0;

    bridge = std::make_unique<_Bridge>();
    _load_speeds();
    _setup_speed_learning();
    connect(bridge.get(), &_Bridge::thumb, this, &AppWindow::_on_thumb);
    connect(bridge.get(), &_Bridge::engine, this, &AppWindow::_engine_ready);
    connect(bridge.get(), &_Bridge::display, this, &AppWindow::_on_display);
    connect(bridge.get(), &_Bridge::exportProgress, this, &AppWindow::_on_export_progress);
    connect(bridge.get(), &_Bridge::exportStep, this, &AppWindow::_on_export_step);
    connect(bridge.get(), &_Bridge::exportItem, this, &AppWindow::_on_export_item);
    connect(bridge.get(), &_Bridge::exportResult, this, &AppWindow::_on_export_result);
    connect(bridge.get(), &_Bridge::exportDone, this, &AppWindow::_on_export_done);
    connect(bridge.get(), &_Bridge::estimate, this, &AppWindow::_on_estimate);
    connect(bridge.get(), &_Bridge::refill, this, &AppWindow::_on_refill);

    _estimate_cancel = new_cancel_flag();
    _estimate_timer = new QTimer(this);
    _estimate_timer->setSingleShot(true);
    _estimate_timer->setInterval(ESTIMATE_DELAY_MS);
    connect(_estimate_timer, &QTimer::timeout, this, &AppWindow::_start_estimate);

    _export_cancel = new_cancel_flag();
    _launch_installer = [this](const std::string& path) { _start_installer(path); };

    _clean_downloads();
    _build();
    _make_shortcuts();

    const QByteArray geometry = qs->value("window/geometry").toByteArray();
    if (geometry.isEmpty() || !restoreGeometry(geometry)) resize(DEFAULT_SIZE);
    QTimer::singleShot(0, this, &AppWindow::_fit_to_screen);
    _start_probe();
}

AppWindow::~AppWindow() {
    // Workers answer through this window's carrier: those not begun are dropped, the rest are
    // waited for, unless a close already gave up on them (the process then ends without this).
    if (_workers_outlived) return;
    for (auto& lane : _lanes)
        if (lane) lane->drop_waiting();
    for (const WorkerHandle& t : _threads) t.join(_close_deadline_s);
}

// ---- content -----------------------------------------------------------------------------

void AppWindow::_build() {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    top = new ui::TopBar;
    connect(top->menu_btn, &QPushButton::clicked, this, &AppWindow::_show_menu);
    layout->addWidget(top);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: palette(mid);");
    layout->addWidget(line);

    views = new QStackedWidget;
    start_view = new ui::StartView;
    connect(start_view, &ui::StartView::addRequested, this, &AppWindow::_ask_photos);
    main_view = new ui::MainView;
    views->addWidget(start_view);
    views->addWidget(main_view);
    layout->addWidget(views, 1);
    setCentralWidget(content);

    ui::MainView* mv = main_view;
    connect(mv, &ui::MainView::addRequested, this, &AppWindow::_ask_photos);
    connect(mv, &ui::MainView::editRequested, this, [this] {
        if (!current.isEmpty()) _edit_photo(current);
    });
    connect(mv, &ui::MainView::removeRequested, this, [this] {
        if (!current.isEmpty()) _remove_photos({current});
    });
    connect(mv->strip, &QListWidget::currentItemChanged, this, &AppWindow::_strip_changed);
    connect(mv->strip, &ui::ThumbStrip::removeRequested, this, [this](const QString& path) { _remove_photos({path}); });
    connect(mv->strip, &ui::ThumbStrip::tickRequested, this, &AppWindow::_toggle_tick);
    connect(mv->strip, &ui::ThumbStrip::rangeRequested, this, &AppWindow::_tick_range);
    connect(mv, &ui::MainView::selectAllRequested, this, &AppWindow::_select_all_clicked);
    connect(mv->compare, &ui::CompareView::viewChanged, this, &AppWindow::_view_changed);
    connect(mv->panel, &ui::GoalPanel::goalChosen, this, &AppWindow::_goal_chosen);
    connect(mv->panel, &ui::GoalPanel::changed, this, &AppWindow::_settings_changed);
    connect(mv->panel, &ui::GoalPanel::startRequested, this, &AppWindow::_start_run);
    connect(mv->panel, &ui::GoalPanel::stopRequested, this, &AppWindow::_stop_run);
    connect(mv->panel, &ui::GoalPanel::openRequested, this, &AppWindow::_open_saved);
    connect(mv->panel, &ui::GoalPanel::folderRequested, this, &AppWindow::_open_folder);
    connect(mv->panel, &ui::GoalPanel::redoRequested, this, &AppWindow::_redo_clicked);
    connect(mv->panel, &ui::GoalPanel::newRequested, this, &AppWindow::_clear_photos);

    _shown = {QString(), QString()};
    for (const QString& path : photos) _add_item(path);
    _show_mode();
}

// ---- the first paint -----------------------------------------------------------------------

namespace {

/// Waits for the window's first paint event, then logs once that paint is through.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget& window, std::chrono::steady_clock::time_point began) : QObject(&window), _began(began) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        watched->removeEventFilter(this);
        // Posted: it runs after the paint in progress has reached the screen.
        QTimer::singleShot(0, this, [this] {
            using namespace std::chrono;
            const auto ms = duration_cast<milliseconds>(steady_clock::now() - _began).count();
            log.info("the window %s, %lld ms after the start", FIRST_PAINT_MARK, static_cast<long long>(ms));
            deleteLater();
        });
        return false;
    }

private:
    std::chrono::steady_clock::time_point _began;
};

}  // namespace

void _log_first_paint(QWidget& window, std::chrono::steady_clock::time_point began) {
    window.installEventFilter(new FirstPaint(window, began));
}

// ---- keeping the window on its screen ------------------------------------------------------

void AppWindow::_fit_to_screen() {
    if (isMaximized()) return;
    QScreen* on = screen();
    if (!on) return;
    const QRect area = on->availableGeometry();
    // Without a window manager the frame may have no size: the client area stands for it.
    auto frame_now = [this] {
        const QRect frame = frameGeometry();
        return frame.isEmpty() ? QRect(pos(), size()) : frame;
    };
    const QSize fitted = _fit_size(false, area, frame_now(), size());
    if (fitted != size()) resize(fitted);
    const QRect frame = frame_now();
    const QPoint corner = _fit_position(area, frame);
    if (corner != frame.topLeft()) move(corner);
}

}  // namespace brisora
