// The program's one main window: every field of its state and every method, spread over
// window*.cpp by concern (frame, workers, engine, settings, items, results, export, commands,
// updates).
#pragma once

// standard library
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

// Qt
#include <QHash>
#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

// ours
#include "app/bridge.h"
#include "app/ordered_map.h"
#include "app/results.h"
#include "app/shell.h"
#include "app/update_check.h"
#include "app/window_workers.h"
#include "engine/core.h"
#include "engine/estimate.h"
#include "engine/pipeline.h"
#include "engine/session.h"
#include "foundation/i18n.h"
#include "photo/edits.h"
#include "photo/photo_io.h"
#include "photo/printing.h"
#include "video/video_io.h"
#include "ui/compare_view.h"
#include "ui/ui.h"

class QApplication;
class QCloseEvent;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QMessageBox;
class QProgressDialog;
class QMimeData;
class QShortcut;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;
class QTranslator;

namespace brisora::ui {
class MainView;
class SettingsDialog;
class StartView;
class TopBar;
}  // namespace brisora::ui

namespace brisora {

class _UpdateWorker;

// ---- records the window keeps per item ------------------------------------------

/// What the runs did with an item: a state of shell.h, the fraction done and a detail text.
struct Status {
    QString state;
    double fraction = 0.0;
    QString detail;
    bool operator==(const Status&) const = default;
};

/// A video's trim: start in seconds, end in seconds or none for the end of the video.
using Trim = std::pair<double, std::optional<double>>;

/// Display levels and result blocks as the compare view takes them.
using ui::BlockKey;
using ui::DisplayLevels;

/// What display levels were made for: the item's path, its framing and its trim.
struct DisplayKey {
    QString path;
    edits::Edit edit;
    std::optional<Trim> trim;
    bool operator==(const DisplayKey&) const = default;
};

/// The job of an item: engine settings, size to write, dots per inch and the plan behind them.
struct Job {
    pipeline::EnhanceSettings settings;
    std::pair<int, int> size{0, 0};
    std::optional<double> dpi;
    std::optional<printing::PrintPlan> plan;
};

/// What a video's measured time depends on: its path, its trim and its job's settings.
struct EstimateKey {
    QString path;
    std::optional<Trim> trim;
    pipeline::EnhanceSettings settings;
    bool operator<(const EstimateKey& o) const {
        if (path != o.path) return path < o.path;
        if (trim != o.trim) return trim < o.trim;
        return settings < o.settings;
    }
    bool operator==(const EstimateKey& o) const { return path == o.path && trim == o.trim && settings == o.settings; }
};

/// The key of the kept restoration: path, framing, scratch choice, strength (none when
/// scratches are off) and colour choice.
struct RestoreKey {
    QString path;
    edits::Edit edit;
    bool scratches = false;
    std::optional<std::string> strength;
    bool colorize = false;
    bool operator==(const RestoreKey&) const = default;
};

/// Hashes an estimate key part by part, like its ==.
struct EstimateKeyHash {
    std::size_t operator()(const EstimateKey& key) const noexcept;
};

/// The steps by which a video's time is measured, as the export runs them; tests replace them.
/// Each is called on the measuring worker only.
struct EstimateSteps {
    /// Seconds on a monotonic clock.
    std::function<double()> clock;
    /// `video_io::frame_window`: 2 radius + 1 frames around `index`.
    std::function<std::vector<Array>(const video_io::VideoInfo& info, int index, int radius)> frame_window;
    /// `video::prepare` of the frames, then `video::enhance_frame` to `size`; the picture is dropped.
    std::function<Array(const std::vector<Array>& frames, const pipeline::EnhanceSettings& settings,
                        const std::string& engine, const pipeline::CancelFlag* cancel)>
        prepare;
    std::function<void(const Array& prepared, const pipeline::EnhanceSettings& settings, const std::string& engine,
                       std::pair<int, int> size, const pipeline::CancelFlag* cancel)>
        enhance_frame;
    /// Makes an in-between maker on the engine (throws when its model is missing); the maker
    /// runs (a, b, t, cancel).
    using Between = std::function<void(const Array& a, const Array& b, double t, const pipeline::CancelFlag* cancel)>;
    std::function<Between(const std::string& engine)> interpolator;
    /// `session::keeping`: the models stay loaded while the handle lives.
    std::function<std::shared_ptr<void>(const std::vector<std::string>& model_ids)> keeping;

    /// The real steps.
    static EstimateSteps standard();
};

/// What a video estimate worker is handed, made on the GUI thread; nobody changes it afterwards.
struct EstimateRequest {
    struct Video {
        QString path;
        EstimateKey key;
        Job job;
        std::optional<video_io::VideoInfo> info;  ///< trimmed; none when it cannot be probed
    };
    std::vector<Video> videos;
    std::string engine;
    EstimateSteps steps;
};

/// Seconds per estimate key; -1.0 where the measurement failed.
using EstimateSeconds = std::unordered_map<EstimateKey, double, EstimateKeyHash>;

/// What the export worker is handed, copied on the GUI thread when the run starts: the worker
/// reads nothing else of the window's state.
struct ExportRequest {
    QStringList paths;                    ///< the run's items; an item's index is its place here
    OrderedMap<QString, Job> jobs;        ///< the job of every item
    std::string fmt_choice;               ///< the format choice: "same", "jpeg", "png", "tiff16"
    QString folder;                       ///< the output folder (made already)
    std::string engine;                   ///< where the run starts: "gpu" or "cpu"
    QHash<QString, QString> previous;     ///< the files written earlier while the program runs
    QHash<QString, edits::Edit> framing;  ///< each photo's crop and rotation
    ui::SettingsMap values;               ///< the settings values, to word a job that cannot run
    /// Benchmarks: told the seconds of each stage of an item ("decode", "restore", "models",
    /// "resize", "save", "entry", and "finish" for the save and the entry together, which
    /// overlap), on the worker thread (the save on its own thread).
    std::function<void(int index, const char* stage, double seconds)> timing;
};

/// A thread-safe event flag: set on the GUI thread, polled by one worker, which shares it.
using CancelFlagPtr = std::shared_ptr<pipeline::CancelFlag>;
inline CancelFlagPtr new_cancel_flag() { return std::make_shared<pipeline::CancelFlag>(false); }

// ---- free functions of the window module ----------------------------------------

/// A catalogue text as a QString, in the interface language of the moment.
inline QString qtr(std::string_view key) { return QString::fromStdString(i18n::tr(key)); }
inline QString qtr(std::string_view key, std::initializer_list<i18n::Field> fields) {
    return QString::fromStdString(i18n::tr(key, fields));
}

/// Counts graphics-card work per crash-guard key; the first start writes the key (synced at
/// once) and the last end removes it; `clear` forgets every piece of that kind. Any thread.
void _note_gpu_work(const std::string& key, bool active, bool clear = false);
class AppWindow;
/// From now on a termination signal (SIGTERM, SIGINT, SIGHUP) reaches `window` as
/// `_close_on_signal` on the GUI thread, through a self-pipe.
void _close_on_signals(AppWindow& window);
/// Logs `FIRST_PAINT_MARK` and the milliseconds since `began` once `window` has first been
/// painted: how long a start took, as the user saw it.
void _log_first_paint(QWidget& window, std::chrono::steady_clock::time_point began);
/// The words of that log line, which `brisora_bench startup` waits for.
inline constexpr char FIRST_PAINT_MARK[] = "first painted";
/// Holds off the system's automatic sleep (true) or withdraws that (false). Call it on the
/// thread that does the work; never throws.
void _keep_awake(bool on);

/// The update flow's boxes, made and not shown (the flow runs them; screenshots draw them).
/// A check's one sentence (an error, or "up to date") as plain text.
std::unique_ptr<QMessageBox> _update_sentence_box(const QString& sentence, bool warning, QWidget* parent);
/// A newer release: offered for download and install when `installs`, else only announced.
std::unique_ptr<QMessageBox> _update_offer_box(const update_check::UpdateInfo& info, bool installs, QWidget* parent);
std::unique_ptr<QProgressDialog> _update_progress_dialog(const std::string& version, QWidget* parent);
/// The verified installer: its default button installs now.
std::unique_ptr<QMessageBox> _update_ready_box(const std::string& version, QWidget* parent);

/// What "Automatic" stands for here: the first system display language the program speaks.
QString _system_language();
/// A path in its normal form, the text every per-item map is keyed by: POSIX, lexical (no
/// disk access), doubled separators and "." dropped, ".." folded, no trailing '/' but the root's.
/// A backslash is an ordinary character and case is kept.
QString normal_path(const QString& path);

/// Clears `natural` unless the settings are a natural enlargement (natural, scale above 1, not a
/// video); returns the same record.
pipeline::EnhanceSettings& _natural_job(pipeline::EnhanceSettings& settings);

/// Installs Qt's own catalogue for `code`, replacing the one installed before ("en": none).
void _install_qt_translations(QApplication& app, const QString& code);
/// The translators the last call installed (at most one).
const QList<QTranslator*>& _translators();

/// A byte count as gigabytes of 2^30 bytes with one decimal in the interface language's mark
/// ("2.5", "2,5"); a negative count shows 0.0.
QString _gigabytes(std::int64_t size);
/// The words shown on an item for an error of its export: memory, permission, disk full or an
/// unexpected error, in the interface language of the moment. Any thread.
QString _export_error_text(const std::exception& error);
/// The words shown on an item whose file could not be read, in plain words: cut short or
/// damaged, not a photo, too large, no permission, gone, or out of memory. Any thread.
QString _open_error_text(const std::exception& error);
/// The words of a step of the item at work; `settings` is its job's, or null when unknown.
QString _work_text(const QString& step, const pipeline::EnhanceSettings* settings);

/// The client size `_fit_to_screen` gives a window whose frame is `frame` and client size
/// `size`, so that the frame fits `area`; the same size when maximised. A frame of zero size
/// (no window manager) adds nothing. Pure.
QSize _fit_size(bool maximised, const QRect& area, const QRect& frame, const QSize& size);
/// Where the frame's top-left corner goes so that `frame` lies inside `area`; a frame wider or
/// taller than the area keeps its right or bottom edge on the area's. Pure.
QPoint _fit_position(const QRect& area, const QRect& frame);

// ---- the window -------------------------------------------------------------------

/// Owns all interface state. Every field and method belongs to the GUI thread unless its
/// comment says otherwise; workers get copies of what they need when they are spawned.
class AppWindow : public QMainWindow {
public:
    AppWindow();
    ~AppWindow() override;

    // ---- fields, in the order the constructor makes them ---------------------------
    std::unique_ptr<QSettings> qs;
    QStringList photos;
    QHash<QString, QImage> thumbs;
    QHash<QString, Array> _thumb_src;
    QHash<QString, edits::Edit> edits;
    QHash<QString, Trim> trims;
    QString current;  ///< empty: none
    QHash<QString, Status> status;
    QHash<QString, QString> written;
    OrderedMap<QString, std::shared_ptr<ResultEntry>> _results;
    OrderedMap<QString, std::pair<DisplayKey, DisplayLevels>> _display;
    QString mode = shell::MODE_EMPTY;
    QSet<QString> selected;
    QString _tick_anchor;  ///< empty: none
    bool _goal_auto = true;
    ui::SettingsMap values;
    QString output_dir;
    std::optional<session::EngineInfo> engine_info;
    bool use_gpu = true;
    QString _gpu_crashed;  ///< "run", "probe" or empty
    int _engine_serial = 0;
    QPointer<ui::SettingsDialog> _settings_dialog;
    std::unique_ptr<_Bridge> bridge;
    /// ((path, framing) or none, the decoded and framed photo or none); under `_load_lock`.
    std::pair<std::optional<std::pair<QString, edits::Edit>>, std::shared_ptr<const photo_io::Photo>> _loaded;
    std::mutex _load_lock;
    /// (key or none, restored pixels or none); under `_restore_lock`.
    std::pair<std::optional<RestoreKey>, std::shared_ptr<const Array>> _restored;
    std::mutex _restore_lock;
    int _display_gen = 0;
    int _refill_gen = 0;
    /// The read-back under way: (path, block keys or none for the whole result).
    std::optional<std::pair<QString, std::optional<std::vector<BlockKey>>>> _refilling;
    std::pair<QString, QString> _shown;  ///< (path, "loading"/"result"/"original"); empty: none
    EstimateSeconds _video_seconds;
    int _estimate_gen = 0;
    CancelFlagPtr _estimate_cancel;
    QTimer* _estimate_timer = nullptr;
    /// How fast this computer's processor ran each model in earlier runs (stored with the settings).
    estimate::Speeds _speeds;
    /// How long this computer took to load each model in earlier runs (stored with the settings).
    estimate::Loads _loads;
    /// The photo of the run under way being timed: its index, when it and its enhancement began,
    /// and the model loads' seconds (`_loading_seconds`) at those moments.
    struct ItemTiming {
        int index = -1;
        double began = 0.0, enhance = 0.0;
        double loading_began = 0.0, loading_enhance = 0.0;
    } _item_timing;
    QString _export_step;
    CancelFlagPtr _export_cancel;
    std::optional<WorkerHandle> _export_thread;
    QStringList _run_paths;
    OrderedMap<QString, Job> _run_jobs;
    bool _run_redo = false;
    double _run_started = 0.0;
    double _run_fraction = 0.0;
    bool _user_picked = false;
    QPointer<QSystemTrayIcon> _tray;
    std::vector<WorkerHandle> _threads;
    QString _pending_installer;  ///< empty: none
    ui::TopBar* top = nullptr;
    QStackedWidget* views = nullptr;
    ui::StartView* start_view = nullptr;
    ui::MainView* main_view = nullptr;
    QList<QShortcut*> _shortcuts;
    /// Serials of the probes that marked the probe guard and have not answered yet.
    QSet<int> _probes_marked;
    /// Lanes of the workers that come many at a time; see `_spawn`.
    enum class Lane { None, Thumbs, Display, Readback };
    std::shared_ptr<WorkLane> _lanes[3];

    // ---- frame (window.cpp) ----------------------------------------------------------
    /// Makes the content anew and connects it; the old content goes with its connections.
    void _build();
    /// Keeps the window inside the free area of its screen; run once after the first show.
    void _fit_to_screen();

    // ---- entry, close (window_commands.cpp) -------------------------------------------
    void closeEvent(QCloseEvent* event) override;
    /// Tests: the close's shared deadline for joining the workers, in seconds.
    double _close_deadline_s = 60.0;
    /// True once a close has left workers running: the process must end without destroying.
    bool _workers_outlived = false;
    /// The close asks no question while true (a termination signal answers it Yes).
    bool _close_confirmed = false;
    /// The "Stop and close?" question while it is open; the end of the run or a termination
    /// signal answers it.
    QPointer<QMessageBox> _close_question;
    /// A termination signal: closes as if the user said Yes to stopping the run, once.
    void _close_on_signal();
    /// True once a termination signal has asked for the close.
    bool _signalled = false;
    /// Starts a waiting installer; tests replace it.
    std::function<void(const std::string&)> _launch_installer;
    /// Whether a newer version is offered for download and install (tests of that flow set it);
    /// otherwise it is only announced.
    bool _installer_starts = update_check::INSTALLER_STARTS_HERE;

    // ---- commands: shortcuts, menu, drag and drop, language (window_commands.cpp) -----
    void _make_shortcuts();
    /// The top-bar menu, built anew and not shown; the window is its parent.
    QMenu* menu();
    void _show_menu();
    void _show_about();
    void _language_chosen(const QString& choice);
    void _bring_to_front();
    /// A later start's paths: added unless a run is under way; the window comes to the front
    /// in every case.
    void _received(const QStringList& paths);
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    /// The local files among dragged URLs, in their order; links are left out.
    static QStringList _local_paths(const QMimeData* data);

    // ---- engine selection and crash guard (window_engine.cpp) --------------------------
    std::pair<bool, QString> _load_gpu_choice();
    void _start_probe();
    /// Worker thread: probes and emits `engine`; touches no window state.
    void _probe_engine(int serial, bool use_gpu);
    /// Tests: answers in place of the engine's probe when set.
    static inline std::function<session::EngineInfo(bool)> _probe_for_tests;
    void _engine_ready(int serial, const Payload& info);
    void _on_engine(const session::EngineInfo& info);
    void _default_quality_for(const session::EngineInfo& info);
    std::pair<QString, QString> _engine_state() const;
    void _show_engine();
    void _use_gpu_toggled(bool on);
    void _gpu_retry();
    void _check_gpu_after_run();
    QString _engine_text() const;

    // ---- workers (window_workers.cpp) --------------------------------------------------
    /// Starts `work` on a detached thread (or queues it on `lane`, whose jobs run at most
    /// max(2, cores) at a time) and keeps its handle in `_threads`, dropping finished ones.
    WorkerHandle _spawn(std::function<void()> work, Lane lane = Lane::None, const char* name = "worker");
    /// `_spawn` of every job of `works` on `lane`, dropping finished handles once for all of
    /// them: a thousand at once would otherwise look at every handle a thousand times.
    void _spawn_all(std::vector<std::function<void()>> works, Lane lane, const char* name);
    /// The start and the handle of `_spawn`, without the dropping.
    WorkerHandle _start(std::function<void()> work, Lane lane, const char* name);
    /// True while the export worker runs.
    bool _busy() const;

    // ---- job settings (window_settings.cpp) ---------------------------------------------
    /// The defaults, then the store (migrated once), then the checks and the style rule.
    ui::SettingsMap _load_settings();
    /// The style is "natural" unless the store says a style was picked by hand.
    void _default_style_for(ui::SettingsMap& settings);
    /// Merges `change`, marks hand picks, stores the lasting values, refills the open dialog
    /// and refreshes the panel in the choose mode.
    void _settings_changed(const QVariantMap& change);
    void _goal_chosen(const QString& goal);
    /// `automatic`: the goal follows a suggestion and `_goal_auto` stays as it is.
    void _set_goal(const QString& goal, bool automatic);
    /// The dialog made, filled and connected, not shown; kept in `_settings_dialog`.
    ui::SettingsDialog* settings_dialog();
    void _show_settings();
    void _choose_folder();
    /// Tests: answers in place of the folder chooser when set.
    std::function<QString(QWidget*, const QString&)> _ask_folder;

    /// The settings of the chosen goal, before a target and the item's kind apply.
    pipeline::EnhanceSettings _engine_settings() const;
    /// The job of an item of that size after framing; built afresh on every call.
    Job _job_for(int width, int height, bool video = false) const;
    /// The job of a listed item: its size after framing, its kind and `cropped`.
    Job _job(const QString& path) const;
    /// One job per path, in the order given.
    OrderedMap<QString, Job> _jobs_for(const QStringList& paths) const;
    /// While one lives, each item's size after framing is read once and kept (a refresh needs
    /// it for the job and again for the estimate line); the first scope clears it at its end.
    class _SizeMemo {
    public:
        explicit _SizeMemo(const AppWindow& window);
        ~_SizeMemo();
        _SizeMemo(const _SizeMemo&) = delete;
        _SizeMemo& operator=(const _SizeMemo&) = delete;

    private:
        const AppWindow& _window;
        bool _owner;
    };
    /// `_source_size`, through the memo while a `_SizeMemo` lives.
    std::pair<int, int> _size_of(const QString& path) const;
    mutable std::optional<QHash<QString, std::pair<int, int>>> _sizes_memo;
    /// Path → job of `jobs`, for lookups by path; valid while `jobs` lives unchanged.
    static QHash<QString, const Job*> _job_index(const OrderedMap<QString, Job>& jobs);
    /// (width, height, dpi): the job's size, and its dpi unless none or 0.
    static std::tuple<int, int, std::optional<double>> _final_size(std::pair<int, int> size,
                                                                    std::optional<double> dpi);
    /// The print ("cm", paper (short, long) in cm) or pixel ("px", (width, height)) size under Bigger.
    struct Target {
        QString kind;
        std::pair<double, double> dims;
        QString label;
    };
    std::optional<Target> _target() const;
    /// The same for the values given (the export worker words problems from its own copy).
    static std::optional<Target> _target_for(const ui::SettingsMap& settings);
    QString _target_label() const;
    std::optional<printing::PrintPlan> _size_plan(int width, int height) const;
    /// (size line, warning) for the item shown; empty `path`: none.
    std::pair<QString, QString> _size_lines(const QString& path) const;
    /// (text, warning) of the print or pixel target for a photo of that size; at most one is set.
    std::pair<QString, QString> _print_text(int width, int height) const;
    /// The same words for a photo job made under `target`.
    static std::pair<QString, QString> _print_words(const Target& target, const Job& job);
    /// The entries of "Changed in Settings: …" for a job's settings.
    QStringList _changed_settings(const pipeline::EnhanceSettings& settings) const;

    /// Rebuilds the choose page; nothing outside the choose mode or with an empty list.
    void _refresh_panel();
    /// The items the start button works on, in list order.
    QStringList _targets() const;
    /// Path → reason for each of `paths` whose job has nothing it can run, in order.
    OrderedMap<QString, QString> _skipped(const QStringList& paths, const OrderedMap<QString, Job>& jobs) const;
    /// The words for a plan problem, from `settings` (the GUI thread's `values`, or a worker's
    /// copy of them). Touches nothing of the window: callable on any thread.
    static QString _problem_text(const std::string& problem, const std::optional<printing::PrintPlan>& plan,
                                 const ui::SettingsMap& settings);
    /// "Left out, …": the first three skipped items with their reasons, escaped for rich text.
    static QString _left_out_notice(const OrderedMap<QString, QString>& skipped);
    /// Whether the Old photo choices ask for any work on the kinds of items listed.
    bool _old_has_work(bool has_photo, bool has_video) const;

    /// The line under the start button for `paths` and their jobs; empty while no engine is
    /// known. Starts the estimate timer while a video has no measured time.
    QString _estimate_text(const QStringList& paths, const OrderedMap<QString, Job>& jobs);
    EstimateKey _estimate_key(const QString& path, const pipeline::EnhanceSettings& settings) const;
    /// The estimate timer's slot: measures the videos of the run that have no time yet.
    void _start_estimate();
    /// Worker thread: reads only `request` and `cancel`, reports only through `bridge`.
    void _estimate_worker(int gen, std::shared_ptr<const EstimateRequest> request, CancelFlagPtr cancel);
    void _on_estimate(int gen, const Payload& found);
    /// The measuring steps handed to each new worker; tests replace them.
    EstimateSteps _estimate_steps = EstimateSteps::standard();
    /// Times each photo of a run from the carrier's item and step signals, so a photo done on
    /// the processor teaches the estimate this computer's speed. Connected before the
    /// window's own handlers, so the time is taken before they draw.
    void _setup_speed_learning();
    void _time_item(int index, const QString& state);
    /// The speeds and loads of earlier runs from the settings store; out-of-bounds values are dropped.
    void _load_speeds();

    // ---- photo list (window_items.cpp) ------------------------------------------------------
    // Items: adding, the strip entries, the video record.
    void add_photos(const QStringList& paths);
    void _ask_photos();
    /// Whether a file is of a kind the program takes, by its extension alone.
    static bool _accepts(const QString& path);
    void _add_item(const QString& path);
    /// The video as it will be enhanced (its trim applied); none when FFmpeg cannot read it.
    /// Any thread: reads `trims` under `_trims_lock`.
    std::optional<video_io::VideoInfo> _video_info(const QString& path) const;
    /// The same with the trim given (a worker passes the one copied when it was spawned). Any thread.
    static std::optional<video_io::VideoInfo> _video_info(const QString& path, const std::optional<Trim>& trim);
    /// Guards the writes of `trims` (GUI thread) against `_video_info` on the workers.
    mutable std::mutex _trims_lock;

    // Strip icons, thumbnails and the goal suggestion.
    QListWidgetItem* _strip_item(const QString& path) const;
    /// Each item's strip entry, so lookups do not walk the strip; valid for `_entries_of` only.
    QHash<QString, QListWidgetItem*> _entries;
    QPointer<QListWidget> _entries_of;
    /// While above 0, icon repaints are collected in `_icons_due` and painted once at the end.
    int _icon_batch = 0;
    QStringList _icons_due;
    void _update_strip_icon(const QString& path);
    QPixmap _strip_icon(const QString& path);
    /// Worker thread (the thumbnail lane): decodes and emits `thumb`; skipped for a removed item.
    void _load_thumb(const QString& path, std::shared_ptr<const std::atomic<bool>> removed = nullptr);
    /// Slot of `thumb`: takes the thumbnail at once, or queues it in `_thumbs_due` once this pass
    /// of the event loop has spent its slice on thumbnails, so that a burst never stalls the window.
    void _on_thumb(const QString& path, const Payload& picture);
    void _take_thumb(const QString& path, const Payload& picture);
    /// Takes the queued thumbnails a slice at a time, one slice per pass of the event loop.
    void _take_due_thumbs();
    QList<std::pair<QString, Payload>> _thumbs_due;
    /// Milliseconds spent on thumbnails in this pass of the event loop.
    double _thumb_spent = 0;
    bool _thumb_pass_open = false;
    void _show_thumb(const QString& path);
    /// The goal suggested for the item: ui::GOAL_OLD, GOAL_BIG or GOAL_SHARP; empty for none.
    QString _suggest(const QString& path);
    /// Per item, set when it is removed, so that its queued thumbnail job is skipped.
    QHash<QString, std::shared_ptr<std::atomic<bool>>> _thumb_removed;

    // Removal, ticks and item states.
    /// The item's state (shell::WAIT...); empty for none.
    QString _state(const QString& path) const;
    /// The items, in list order, that are not DONE.
    QStringList _pending() const;
    /// Makes `selected` the given paths that are listed; repaints only the icons that changed.
    void _set_ticks(const QSet<QString>& paths);
    void _ticked(const QSet<QString>& paths);
    void _toggle_tick(const QString& path);
    void _tick_range(const QString& path);
    void _select_all(bool on);
    void _select_all_clicked();
    bool _all_ticked() const;
    void _sync_select_button();
    void _strip_changed(QListWidgetItem* item, QListWidgetItem* previous);
    void _remove_photos(const QStringList& paths);
    void _clear_photos();

    // Framing and sizes.
    /// (width, height) as shown before framing; (0, 0) when unreadable. Decodes no pixel;
    /// answers are cached by path, size and modification time. Any thread.
    static std::pair<int, int> _raw_size(const QString& path);
    /// (width, height) after the item's framing; (0, 0) when unreadable.
    std::pair<int, int> _source_size(const QString& path) const;
    edits::Edit _edit_for(const QString& path) const;
    void _edit_photo(const QString& path);
    void _trim_video(const QString& path);
    void _framing_changed(const QStringList& paths);
    QString _crop_result_text(int width, int height);
    /// The crop dialog: (preview, size as shown, old framing, result text, file name) → the
    /// framing chosen, or none when not accepted.
    using CropAsk = std::function<std::optional<edits::Edit>(const Array&, std::pair<int, int>, const edits::Edit&,
                                                             std::function<QString(int, int)>, const QString&)>;
    CropAsk _ask_crop = [this](const Array& preview, std::pair<int, int> size, const edits::Edit& old,
                               std::function<QString(int, int)> result_text, const QString& name) {
        return _crop_dialog(preview, size, old, std::move(result_text), name);
    };
    /// The trim dialog: (video, old trim, file name) → {trim or none} when accepted, none when not.
    using TrimAsk = std::function<std::optional<std::optional<Trim>>(const video_io::VideoInfo&,
                                                                     const std::optional<Trim>&, const QString&)>;
    TrimAsk _ask_trim = [this](const video_io::VideoInfo& info, const std::optional<Trim>& old,
                               const QString& name) { return _trim_dialog(info, old, name); };
    /// The modal crop and trim dialogs behind the two asks above (tests replace the asks).
    std::optional<edits::Edit> _crop_dialog(const Array& preview, std::pair<int, int> size, const edits::Edit& old,
                                            std::function<QString(int, int)> result_text, const QString& name);
    std::optional<std::optional<Trim>> _trim_dialog(const video_io::VideoInfo& info, const std::optional<Trim>& old,
                                                    const QString& name);
    /// Short lock of the kept restoration pair `_restored`: held only to read or replace the
    /// pair, never for a restoration, so the GUI thread never waits on one.
    std::mutex _restored_lock;

    // Screen modes and the current item.
    void _show_mode();
    void _show_current();

    // ---- result display (window_results.cpp) -----------------------------------------------
    /// The serial of each item's kept result: raised by every result an export keeps, carried
    /// by read-backs, so an answer for an older file never lands in a newer entry.
    QHash<QString, int> _result_serial;
    int _result_serials = 0;
    /// The newest display load of each path; a queued load that a newer one replaced stands down.
    std::shared_ptr<LatestLoads> _display_latest = std::make_shared<LatestLoads>();
    /// Block read-backs of each item still waiting in their lane; a newer request joins one.
    QHash<QString, std::shared_ptr<PendingBlocks>> _pending_blocks;

    DisplayKey _display_key(const QString& path) const;
    /// The cached levels while their key is still the item's (made the newest), else none.
    std::optional<DisplayLevels> _display_levels(const QString& path);
    void _load_display(const QString& path);
    /// Worker thread.
    void _display_worker(int gen, const QString& path, const DisplayKey& key);
    void _on_display(int gen, const QString& path, const Payload& payload);
    /// Stores an item's entry as the newest (any older one of the path goes), then trims. An
    /// export's result (`fresh`) starts a new serial; a read-back keeps the item's.
    void _keep_result(const QString& path, ResultEntryPtr entry, bool fresh = true);
    void _trim_results();
    void _view_changed();
    void _refill(const QString& path, const std::optional<std::vector<BlockKey>>& blocks);
    /// Worker thread: `handover` holds what the GUI thread knew at the request.
    void _refill_worker(int gen, const QString& path, const QString& file,
                        const std::optional<std::vector<BlockKey>>& blocks, std::optional<QSize> size,
                        std::optional<std::pair<double, double>> view, const RefillHandover& handover);
    void _on_refill(int gen, const QString& path, const Payload& result);
    /// Worker thread: the item's source as 8-bit RGB with the framing handed over.
    Array _refill_source(const QString& path, const RefillHandover& handover);
    /// Worker thread: the frames of the item's part (the trim handed over) and of its result.
    VideoFrames _refill_video(const QString& path, const QString& file, const RefillHandover& handover);

    // ---- export run (window_export.cpp) --------------------------------------------------
    void _start_run();
    void _stop_run();
    /// Worker thread.
    void _export_job(std::shared_ptr<const ExportRequest> request, CancelFlagPtr cancel);
    /// The item's photo decoded and framed by `edit`, from the one-photo cache `_loaded`: the
    /// kept photo itself when (path, edit) matches, else a new decode (the kept one released
    /// first). Any thread: workers pass the framing copied when they were spawned. Throws what
    /// decoding throws (IoError, std::bad_alloc), leaving the cache empty.
    std::shared_ptr<const photo_io::Photo> _photo(const QString& path, const edits::Edit& edit);
    /// The float RGB picture the enhancement of `path` starts from, and the engine left: the
    /// framed photo itself when the settings restore nothing, else the restoration, kept in
    /// `_restored` and reused while path, framing and restoration choices stay. `progress`,
    /// `cancel` and `stage` go to the restoration unchanged (a kept one reports nothing).
    /// Any thread; throws Cancelled and what decoding or the restoration throws.
    std::pair<Array, std::string> _restored_rgb(const QString& path, const edits::Edit& edit,
                                                const pipeline::EnhanceSettings& settings, const std::string& engine,
                                                const std::function<void(double)>& progress = {},
                                                const pipeline::CancelFlag* cancel = nullptr,
                                                const std::function<void(const std::string&)>& stage = {});
    /// Worker thread: the item loop; true when the run was stopped.
    bool _export_photos(const ExportRequest& request, const pipeline::CancelFlag& cancel);
    /// Worker thread: one photo item, reported on the bridge; `engine` becomes the engine left.
    /// Throws Cancelled when the run was stopped during it.
    void _export_photo(int index, const Job& job, const ExportRequest& request, std::string& engine,
                       const pipeline::CancelFlag& cancel);
    /// Worker thread: one video item. Throws Cancelled when the run was stopped during it.
    void _export_video(int index, const QString& path, const pipeline::EnhanceSettings& settings,
                       const QString& folder, const std::string& engine, const pipeline::CancelFlag& cancel,
                       const QString& previous);
    /// (need, free) in bytes for a run of `paths`: the largest item need plus the largest model
    /// need; (0, none) when the free figure or the engine is unknown. Reads photo headers only.
    std::pair<std::int64_t, std::optional<std::int64_t>> _export_memory(const QStringList& paths,
                                                                        const OrderedMap<QString, Job>& jobs,
                                                                        const std::string& fmt_choice);
    /// The file an item goes to: `previous` when it exists in `folder` with the extension the
    /// fresh name would have, else `fresh()` (a free name, nothing made). Pure apart from the
    /// file test; paths compared cleaned and absolute, case-sensitively. Any thread.
    static QString _target_for(const QString& previous, const QString& folder, const std::function<QString()>& fresh);
    /// Deletes an item's earlier file once its new one is written elsewhere; a failure is only
    /// logged. Any thread.
    static void _drop_previous(const QString& previous, const QString& target);
    void _on_export_progress(int index, double fraction);
    void _on_export_step(int index, const QString& step);
    void _on_export_item(int index, const QString& state, const QString& detail);
    void _on_export_result(int index, const Payload& entry);
    void _on_export_done(bool cancelled);
    /// Fills the work page from the run state; nothing unless the mode is "work".
    void _show_work();
    /// Fills the done page from the item states of the last run.
    void _show_done();
    void _open_saved();
    void _open_folder();
    void _redo_clicked();
    /// The taskbar alert and tray message after a run of NOTIFY_AFTER_S or more seconds that
    /// ended while the window was not active.
    void _notify_done(bool cancelled, int saved);
    /// Opens a file or folder with the desktop's application; tests replace it.
    std::function<void(const QUrl&)> _open_url;
    /// Seconds on a monotonic clock; tests replace it.
    std::function<double()> _monotonic;
    /// Flashes the taskbar entry until the window is activated; tests replace it.
    std::function<void()> _alert;
    /// Tests: the free memory figure in place of the system's.
    std::function<std::optional<std::int64_t>()> _free_memory;
    /// `_monotonic` when set, else the steady clock's seconds. Any thread.
    double _seconds() const;
    /// Seconds the model loads have taken so far; tests replace it.
    std::function<double()> _loading_seconds = session::build_seconds;

    // ---- updates (window_update.cpp) -------------------------------------------------------
    /// The update check behind a modal progress dialog; boxes parented to `parent` (the window
    /// when null).
    void _check_for_updates(QWidget* parent = nullptr);
    /// The offered release's installer downloaded and verified behind a progress dialog, then the
    /// ready box; called by `_check_for_updates` with its parent and worker.
    void _download_update(const update_check::Release& release, QWidget* parent,
                          const std::shared_ptr<_UpdateWorker>& worker);
    /// True while a check or download flow runs: the menu entry is disabled and a second start
    /// is ignored.
    bool _update_running = false;
    /// Removes what an earlier installer download left behind; ignores every error.
    void _clean_downloads();
    /// Starts an installer detached, to outlive the program; throws std::system_error when it
    /// cannot be started.
    void _start_installer(const std::string& path);

private:
    std::shared_ptr<WorkLane>& _lane(Lane lane);
};

}  // namespace brisora
