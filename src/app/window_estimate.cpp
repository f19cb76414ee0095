// The time estimate of the choices panel: photos by formula, videos measured on one frame on a
// worker of their own, kept per video, trim and settings.
#include "app/window.h"

// standard library
#include <chrono>
#include <exception>
#include <map>
#include <utility>

// Qt
#include <QScopeGuard>
#include <QTimer>

// ours
#include "engine/estimate.h"
#include "engine/restore.h"
#include "engine/video.h"
#include "foundation/logging_setup.h"

namespace brisora {
namespace {

// Estimates how long the chosen photos and videos will take. _estimate_text adds formula times for
// photos to stored times for videos; if a video has none yet, it starts the timer and shows a
// measuring text instead. _start_estimate hands unmeasured videos to _estimate_worker, whose
// results return through the bridge to _on_estimate and are kept by path, trim and settings. A new
// request cancels the one before it and raises the generation. Separately, _time_item splits the
// time of finished photos into two stages to learn the processor's speeds, which feed the photo
// formula and are kept in the settings.
const logging::Logger log("brisora.window");

/// The smallest total the line shows, in seconds.
constexpr double MIN_SECONDS = 5.0;
/// Both measured times are raised by a tenth.
constexpr double MARGIN = 1.1;
/// Without doubling, smooth motion replaces about a fifth of the frames.
constexpr double REPLACED_SHARE = 0.2;
/// What a failed measurement stores.
constexpr double FAILED = -1.0;
/// The settings groups of the processor's speeds and of the models' loads, one key per model or
/// restoration step each.
const QString SPEED_GROUP = QStringLiteral("estimate/speed");
const QString LOAD_GROUP = QStringLiteral("estimate/load");

/// Measures one video: (time per frame × frames written + in-between time) × 1.1. Throws
/// Cancelled when the flag is seen, anything else on failure.
double measure(const EstimateRequest::Video& v, const EstimateSteps& steps, const std::string& engine,
               const pipeline::CancelFlag& cancel) {
    const video_io::VideoInfo& info = *v.info;
    const pipeline::EnhanceSettings& settings = v.job.settings;
    const std::vector<Array> frames =
        steps.frame_window(info, video_io::preview_index(info), video::radius(settings));
    const std::vector<std::string> models = video::_models_used(settings);
    double per_frame = 0.0;
    {
        // The handle must stay in a named variable: a discarded one would be destroyed at once,
        // and the second pass could then time the loading of the models again. The block ends the
        // hold before the in-between frames are measured.
        const auto keep = steps.keeping(models);
        // The first pass builds the models' sessions; only the second is counted.
        for (int pass = 0; pass < 2; ++pass) {
            if (cancel.load()) throw Cancelled();
            const double start = steps.clock();
            const Array prepared = steps.prepare(frames, settings, engine, &cancel);
            steps.enhance_frame(prepared, settings, engine, v.job.size, &cancel);
            per_frame = steps.clock() - start;
        }
    }
    const video_io::VideoInfo written = video::output_info(info, settings);
    double between = 0.0;
    if (settings.smooth && frames.size() >= 2) {
        const EstimateSteps::Between run = steps.interpolator(engine);
        // Picks the pair nearest the middle that still has a right-hand neighbour: 5 frames give 2
        // and 3, 2 frames give 0 and 1. With fewer than 2 the unsigned subtraction would wrap,
        // hence the check above.
        const std::size_t middle = std::min(frames.size() / 2, frames.size() - 2);
        const Array& a = frames[middle];
        const Array& b = frames[middle + 1];
        const auto keep = steps.keeping(models);
        run(a, b, 0.5, &cancel);
        const double start = steps.clock();
        run(a, b, 0.5, &cancel);
        const double once = steps.clock() - start;
        // A changed frame rate means one new frame per source frame. For 300 frames at 0.1 s each
        // that adds 30 s; at an unchanged rate only a fifth are made, which adds 6 s.
        const bool doubled = written.fps != info.fps;
        between = once * (doubled ? info.frames() : REPLACED_SHARE * info.frames());
    }
    return (per_frame * written.frames() + between) * MARGIN;
}

}  // namespace

// ---- the key and the steps ----------------------------------------------------------------------

std::size_t EstimateKeyHash::operator()(const EstimateKey& key) const noexcept {
    std::size_t h = qHash(key.path);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (key.trim) {
        mix(std::hash<double>()(key.trim->first));
        // An open end mixes in a fixed value and an untrimmed video mixes in nothing, so a trim
        // without an end does not hash like one that merely starts at the same place.
        mix(key.trim->second ? std::hash<double>()(*key.trim->second) : 0x5bd1e995u);
    }
    mix(std::hash<pipeline::EnhanceSettings>()(key.settings));
    return h;
}

EstimateSteps EstimateSteps::standard() {
    EstimateSteps s;
    s.clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    s.frame_window = [](const video_io::VideoInfo& info, int index, int radius) {
        return video_io::frame_window(info, index, radius);
    };
    s.prepare = [](const std::vector<Array>& frames, const pipeline::EnhanceSettings& settings,
                   const std::string& engine, const pipeline::CancelFlag* cancel) {
        return video::prepare(frames, settings, engine, nullptr, nullptr, cancel);
    };
    s.enhance_frame = [](const Array& prepared, const pipeline::EnhanceSettings& settings, const std::string& engine,
                         std::pair<int, int> size, const pipeline::CancelFlag* cancel) {
        video::enhance_frame(prepared, settings, engine, size, cancel);
    };
    s.interpolator = [](const std::string& engine) -> Between {
        auto runner = std::make_shared<restore::_Runner>(engine);
        auto maker = std::make_shared<video::Interpolator>(*runner);
        // The closure shares ownership of both objects, so the runner lives as long as the
        // interpolator built on it, beyond the end of this function.
        return [runner, maker](const Array& a, const Array& b, double t, const pipeline::CancelFlag* cancel) {
            maker->run(a, b, t, cancel);
        };
    };
    s.keeping = [](const std::vector<std::string>& ids) -> std::shared_ptr<void> {
        // The pointer to void still remembers the real type, so dropping the last copy runs
        // Keeping's destructor.
        return std::make_shared<session::Keeping>(ids);
    };
    return s;
}

// A changed trim or setting gives a new key instead of overwriting the old result, so going back
// to earlier choices finds the time already measured.
EstimateKey AppWindow::_estimate_key(const QString& path, const pipeline::EnhanceSettings& settings) const {
    const auto trim = trims.constFind(path);
    return {path, trim == trims.cend() ? std::nullopt : std::optional<Trim>(*trim), settings};
}

// ---- the line ----------------------------------------------------------------------------------------

QString AppWindow::_estimate_text(const QStringList& paths, const OrderedMap<QString, Job>& jobs) {
    if (!engine_info) return QString();
    double total = 0.0;
    bool measuring = false;
    bool redo = false;
    std::map<std::pair<std::pair<int, int>, pipeline::EnhanceSettings>, double> photo_cost;
    const QHash<QString, const Job*> index = _job_index(jobs);
    for (const QString& path : paths) {
        const Job* job = index.value(path);
        if (!job) continue;
        if (_state(path) == shell::DONE) redo = true;
        if (job->settings.video) {
            const auto found = _video_seconds.find(_estimate_key(path, job->settings));
            // A missing entry and a failed one differ: the first asks for a measurement, while a
            // stored -1 adds nothing to the total and is not tried again.
            if (found == _video_seconds.end())
                measuring = true;
            else if (found->second > 0)
                total += found->second;
        } else {
            // Photos of one camera share their size and settings: each pair is estimated once.
            const auto size = _size_of(path);
            const auto [at, fresh] = photo_cost.try_emplace({size, job->settings}, 0.0);
            // fresh is true only for the first photo of a pair, so 200 photos of one size and
            // settings cost one formula call and 200 additions.
            if (fresh) at->second = estimate::photo_seconds(job->settings, size, engine_info->engine, _speeds, _loads);
            total += at->second;
        }
    }
    QString time;
    if (measuring) {
        // Starting a running timer restarts its wait, so a quick series of refreshes leads to one
        // timeout after the last of them.
        _estimate_timer->start();
        time = qtr("s.estimate.measuring");
    } else {
        time = qtr("s.estimate", {{"time", ui::format_duration(std::max(MIN_SECONDS, total)).toStdString()}});
        // The German minutes end with a full stop, and so does the German sentence.
        while (time.contains(QLatin1String(".."))) time.replace(QLatin1String(".."), QLatin1String("."));
    }
    const QString place = redo ? qtr("s.redo_note")
                               : qtr("s.saved_in", {{"folder", ui::short_folder(output_dir).toStdString()}});
    return time + " " + place;
}

// ---- learning this computer's speed from finished photos ---------------------------------------

void AppWindow::_setup_speed_learning() {
    connect(bridge.get(), &_Bridge::exportItem, this,
            [this](int index, const QString& state, const QString&) { _time_item(index, state); });
    connect(bridge.get(), &_Bridge::exportStep, this, [this](int index, const QString& step) {
        // This step ends the first stage and begins the second. A step of any item other than the
        // one being timed is ignored.
        if (index != _item_timing.index || step != shell::STEP_ENHANCE) return;
        _item_timing.enhance = _seconds();
        _item_timing.loading_enhance = _loading_seconds();
    });
}

void AppWindow::_time_item(int index, const QString& state) {
    const double now = _seconds();
    if (state == shell::WORK) {
        _item_timing = {index, now, 0.0, _loading_seconds(), 0.0};
        return;
    }
    // Taken out and cleared before the checks, so an item that failed or was skipped leaves no
    // times behind for a later one.
    const ItemTiming timed = std::exchange(_item_timing, {});
    // Only whole photos done on the processor say how fast it is.
    if (state != shell::DONE || timed.index != index || timed.enhance <= 0.0) return;
    if (!engine_info || engine_info->engine != session::ENGINE_CPU || session::gpu_broken()) return;
    if (index < 0 || index >= _run_paths.size()) return;
    const QString& path = _run_paths[index];
    const Job* job = _run_jobs.get(path);
    if (!job || job->settings.video) return;
    const estimate::Stages took{timed.enhance - timed.began, now - timed.enhance};
    const double loaded = _loading_seconds();
    // The loading counter only grows, so differences give each stage's share. Start at 10 s,
    // enhance at 14 s and done at 20 s give stages of 4 s and 6 s; counter readings of 1.0, 2.5
    // and 3.0 give loads of 1.5 s and 0.5 s.
    const estimate::Stages loading{timed.loading_enhance - timed.loading_began, loaded - timed.loading_enhance};
    if (!estimate::learn(_speeds, _loads, job->settings, _size_of(path), took, loading)) return;
    const auto store = [this](const QString& group, const std::map<std::string, double>& values) {
        for (const auto& [name, value] : values)
            qs->setValue(group + "/" + QString::fromStdString(name), QString::number(value, 'g', 6));
    };
    store(SPEED_GROUP, _speeds);
    store(LOAD_GROUP, _loads);
    const auto listed = [](const std::map<std::string, double>& values) {
        QStringList parts;
        for (const auto& [name, value] : values) parts << QString::fromStdString(name) + " " + QString::number(value, 'g', 3);
        return parts.join(", ");
    };
    log.info("%s: %.1f s + %.1f s (loads %.1f s + %.1f s); the processor's speeds are now %s, its loads %s",
             qPrintable(path), took.restore, took.enhance, loading.restore, loading.enhance,
             qPrintable(listed(_speeds)), qPrintable(listed(_loads)));
}

void AppWindow::_load_speeds() {
    // Each group's values pass their own check; a key another version wrote is read the same way.
    const auto read = [this](const QString& group, const auto& checked) {
        std::map<std::string, double> values;
        qs->beginGroup(group);
        for (const QString& name : qs->childKeys()) {
            bool ok = false;
            const double value = qs->value(name).toString().toDouble(&ok);
            // Text that is no number converts to 0.0, which a check might accept, so ok is asked
            // as well. A refused value is left out of the map.
            if (const std::optional<double> kept = checked(value); ok && kept) values[name.toStdString()] = *kept;
        }
        qs->endGroup();
        return values;
    };
    // The speed check reports a refusal as a number not above 0, which is turned into an empty
    // optional here so that both groups share one reader.
    _speeds = read(SPEED_GROUP, [](double v) {
        const double speed = estimate::checked_speed(v);
        return speed > 0 ? std::optional<double>(speed) : std::nullopt;
    });
    _loads = read(LOAD_GROUP, [](double v) { return estimate::checked_load(v); });
}

// ---- measuring -------------------------------------------------------------------------------------------

void AppWindow::_start_estimate() {
    if (mode != shell::MODE_CHOOSE || !engine_info || _busy()) return;
    QStringList videos;
    for (const QString& path : _targets())
        if (video_io::is_video(path.toStdString())) videos << path;
    const OrderedMap<QString, Job> jobs = _jobs_for(videos);
    auto request = std::make_shared<EstimateRequest>();
    for (const auto& [path, job] : jobs) {
        EstimateKey key = _estimate_key(path, job.settings);
        if (_video_seconds.count(key) || !pipeline::plan(job.settings).runnable()) continue;
        request->videos.push_back({path, std::move(key), job, std::nullopt});
    }
    // Nothing to measure: a worker already running goes on undisturbed.
    if (request->videos.empty()) return;
    // The old flag is set before the pointer is replaced, because the running worker holds that
    // flag. Reusing it and clearing it again could let the old worker carry on beside the new one.
    _estimate_cancel->store(true);
    const int gen = ++_estimate_gen;
    _estimate_cancel = new_cancel_flag();
    // Everything the worker needs is put into the request here, so it reads no window members that
    // may change meanwhile. A video without info is later stored as failed.
    for (auto& v : request->videos) v.info = _video_info(v.path);
    request->engine = engine_info->engine;
    request->steps = _estimate_steps;
    const CancelFlagPtr cancel = _estimate_cancel;
    _spawn([this, gen, request, cancel] { _estimate_worker(gen, request, cancel); }, Lane::None, "time estimate");
}

void AppWindow::_estimate_worker(int gen, std::shared_ptr<const EstimateRequest> request, CancelFlagPtr cancel) {
    EstimateSeconds found;
    try {
        const bool card = request->engine == session::ENGINE_GPU;
        if (card) _note_gpu_work(shell::_GPU_RUN_PENDING, true);
        // Taken back on every way out, before the flag is looked at.
        const auto unmark = qScopeGuard([card] {
            if (card) _note_gpu_work(shell::_GPU_RUN_PENDING, false);
        });
        try {
            for (const EstimateRequest::Video& v : request->videos) {
                // The right side is evaluated first, so a throwing measure leaves no zero entry
                // here, which the try_emplace below would keep in place of FAILED.
                found[v.key] = v.info ? measure(v, request->steps, request->engine, *cancel) : FAILED;
            }
        } catch (const Cancelled&) {
            return;
        } catch (const std::exception& error) {
            log.exception(logging::Level::Error, "could not estimate the video's time", error);
            // Finished measurements stay. If the second of three videos throws, the first keeps
            // its time and the other two are stored as failed.
            for (const EstimateRequest::Video& v : request->videos) found.try_emplace(v.key, FAILED);
        } catch (...) {
            log.error("could not estimate the video's time");
            for (const EstimateRequest::Video& v : request->videos) found.try_emplace(v.key, FAILED);
        }
    } catch (...) {
        // Nothing may leave a worker; a failure here leaves the videos unmeasured.
        return;
    }
    // A cancel seen only after the last video still drops the whole result.
    if (cancel->load()) return;
    emit bridge->estimate(gen, Payload::of(std::move(found)));
}

void AppWindow::_on_estimate(int gen, const Payload& found) {
    if (!found.holds<EstimateSeconds>()) return;
    // Late results of an older generation are kept too, since their keys say what they were
    // measured for; only the newest one refreshes the panel.
    for (const auto& [key, seconds] : found.get<EstimateSeconds>()) _video_seconds[key] = seconds;
    if (gen == _estimate_gen && mode == shell::MODE_CHOOSE) _refresh_panel();
}

}  // namespace brisora
