// The window's job settings: loading, checking and storing the settings values, the settings
// dialog and the output folder, the job of every item and the size lines of the choices panel.
#include "app/window.h"

// standard library
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

// Qt
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QScopeGuard>

// ours
#include "engine/models.h"
#include "engine/restore.h"
#include "engine/video.h"
#include "foundation/logging_setup.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/settings_dialog.h"
#include "video/video_io.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

// Put before a settings key to form its name in the store: `denoise` is kept as settings/denoise.
const QString KEY_PREFIX = QStringLiteral("settings/");
// Its presence, not its value, tells _load_settings that the store has been through the clearing
// of MIGRATED.
const QString SIMPLE_UI = QStringLiteral("settings/simple_ui");
const QString QUALITY_CHOSEN = QStringLiteral("settings/quality_chosen");
// Set once the style is changed through _settings_changed. Until then _default_style_for puts the
// natural style in place of whatever is stored.
const QString STYLE_CHOSEN = QStringLiteral("settings/style_chosen");
const QString OUTPUT_DIR = QStringLiteral("output/dir");
/// What the first load of an old store forgets, so that both hand-pick marks start cleared.
const char* const MIGRATED[] = {"settings/denoise", "settings/quality", "settings/quality_chosen", "settings/style",
                                "settings/style_chosen"};
const char* const QUALITIES[] = {models::QUALITY_FAST, models::QUALITY_STANDARD, models::QUALITY_MAX};

// Keys listed here are skipped both when loading and when storing, so they start from their
// default in every session.
bool session_only(const QString& key) {
    for (const char* k : ui::SESSION_ONLY)
        if (key == QLatin1String(k)) return true;
    return false;
}

template <class List>
bool one_of(const QString& value, const List& list) {
    // The comparison is exact, including case, so a stored value must be spelled as in the list.
    for (const auto& item : list)
        if (value == QLatin1String(std::string_view(item))) return true;
    return false;
}

// ---- reading stored values --------------------------------------------------------------
// The INI store gives text back; a value this process wrote may still be held in its own type.

bool is_number(const QVariant& v) {
    // Bool is left out on purpose of the callers, which treat it differently: as_text accepts it,
    // while as_whole and as_decimal give none for it.
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            return true;
        default:
            return false;
    }
}

// Has no failure result: what is not clearly true is false. The number 1 and the texts "true" and
// "1" count as true; 2, "TRUE" and an invalid value do not.
bool as_bool(const QVariant& v) {
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (is_number(v)) return v.toDouble() == 1.0;
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString();
        return s == QLatin1String("true") || s == QLatin1String("1");
    }
    return false;
}

std::optional<QString> as_text(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) return v.toString();
    if (v.typeId() == QMetaType::Bool || is_number(v)) return v.toString();
    // QSettings returns an INI value with an unquoted comma as a string list. That ends here, and
    // the setting keeps its default.
    return std::nullopt;
}

/// Blanks, a sign and digits; a number of another type cut toward zero. Far too large
/// values saturate, since the checks clamp them anyway.
std::optional<long long> as_whole(const QVariant& v) {
    if (is_number(v)) {
        const double d = std::trunc(v.toDouble());
        if (!std::isfinite(d)) return std::nullopt;
        // Clamped before the cast, since converting a double outside the range of long long is
        // undefined behaviour. The bound of 1e18 fits with room to spare.
        return static_cast<long long>(std::clamp(d, -1e18, 1e18));
    }
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    const QString s = v.toString().trimmed();
    int i = 0;
    if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) ++i;
    // Empty text and a lone sign contain no digits and give none, not zero.
    if (i == s.size()) return std::nullopt;
    for (int j = i; j < s.size(); ++j)
        if (s[j] < QLatin1Char('0') || s[j] > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    // After the checks above only a sign and digits are left, so a failed conversion means
    // overflow. The sign then picks the end to saturate at.
    const long long n = s.toLongLong(&ok);
    if (ok) return n;
    return s.startsWith(QLatin1Char('-')) ? -1'000'000'000'000'000'000LL : 1'000'000'000'000'000'000LL;
}

/// A decimal number written with a point, blanks around it allowed; never a comma.
std::optional<double> as_decimal(const QVariant& v) {
    double d = 0.0;
    if (is_number(v)) {
        d = v.toDouble();
    } else if (v.typeId() == QMetaType::QString) {
        std::string s = v.toString().trimmed().toStdString();
        // std::from_chars accepts a minus but no leading plus, so "+2.5" would be refused without
        // this.
        if (!s.empty() && s[0] == '+') s.erase(0, 1);
        if (s.empty()) return std::nullopt;
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), d);
        // The whole text must be used up. For "2,5" the parse stops at the comma after reading 2,
        // and without the second test that 2 would be taken as the value.
        if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // std::from_chars also reads "inf" and "nan", which no later clamp could bring into order
    // reliably.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

/// The stored value converted to the type of `fallback`, or none when it cannot be.
std::optional<QVariant> convert(const QVariant& stored, const QVariant& fallback) {
    // The default decides the type. For a whole-number setting, the text "40" gives 40, while
    // "40.5" gives none because as_whole accepts digits alone, and the caller keeps the default.
    switch (fallback.typeId()) {
        case QMetaType::Bool:
            return QVariant(as_bool(stored));
        case QMetaType::Int:
            // Kept in 64 bits: a cast to int here could wrap a huge value into a plausible one
            // before the checks see it.
            if (auto n = as_whole(stored)) return QVariant(static_cast<qlonglong>(*n));
            return std::nullopt;
        case QMetaType::Double:
            if (auto d = as_decimal(stored)) return QVariant(*d);
            return std::nullopt;
        default:
            if (auto t = as_text(stored)) return QVariant(*t);
            return std::nullopt;
    }
}

/// The text a value is stored as; numbers never pass through the C library's locale.
QString stored_text(const QVariant& value) {
    // The counterpart of `convert`: what is written here is read back by as_bool, as_whole or
    // as_decimal, so a change to one side needs the other.
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QMetaType::Double:
            // The shortest form that still reads back as the same double, with a point whatever
            // the locale: 21.5 is stored as "21.5".
            return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        case QMetaType::Int:
        case QMetaType::LongLong:
            return QString::number(value.toLongLong());
        default:
            return value.toString();
    }
}

// ---- the checks of a load ------------------------------------------------------------------

void keep_if(ui::SettingsMap& v, const char* key, bool accepted, const QVariant& otherwise) {
    if (!accepted) v.insert(key, otherwise);
}

void clamp_whole(ui::SettingsMap& v, const char* key, long long lo, long long hi) {
    // Clamped in 64 bits first, then narrowed to int. For `denoise`, with the range 0 to 100, a
    // stored 250 becomes 100 and -5 becomes 0.
    v.insert(key, static_cast<int>(std::clamp(v.value(key).toLongLong(), lo, hi)));
}

void clamp_decimal(ui::SettingsMap& v, const char* key, double lo, double hi) {
    v.insert(key, std::clamp(v.value(key).toDouble(), lo, hi));
}

// Works in place on a map that started from the defaults and was converted to their types. An
// unknown choice is replaced by a default, while a number out of range moves to the nearer bound.
void check_values(ui::SettingsMap& v) {
    const auto text = [&](const char* key) { return v.value(key).toString(); };
    const auto fallback = [](const char* key) { return ui::SETTINGS_DEFAULTS.value(key); };
    // Only these two goals survive a load; anything else, GOAL_OLD included, becomes GOAL_SHARP.
    // This agrees with _settings_changed, which does not store the goal while it is GOAL_OLD.
    keep_if(v, "goal", text("goal") == ui::GOAL_SHARP || text("goal") == ui::GOAL_BIG, QString(ui::GOAL_SHARP));
    keep_if(v, "sharp_kind", text("sharp_kind") == ui::SHARP_GRAIN || text("sharp_kind") == ui::SHARP_BLUR,
            fallback("sharp_kind"));
    keep_if(v, "big_mode", one_of(text("big_mode"), ui::BIG_MODES), QString(ui::BIG_2));
    const std::string print_size = text("print_size").toStdString();
    keep_if(v, "print_size", printing::SIZES.count(print_size) || print_size == printing::CUSTOM,
            fallback("print_size"));
    const std::string screen_size = text("screen_size").toStdString();
    keep_if(v, "screen_size", printing::PIXELS.count(screen_size) || screen_size == printing::PIXELS_CUSTOM,
            fallback("screen_size"));
    const long long old_scale = v.value("old_scale").toLongLong();
    // Not clamped: a stored 3 goes back to 1, not to 2.
    keep_if(v, "old_scale", old_scale == 1 || old_scale == 2, 1);
    // An accepted value still has the 64-bit type from `convert`; this brings it back to int.
    v.insert("old_scale", static_cast<int>(v.value("old_scale").toLongLong()));
    keep_if(v, "style", one_of(text("style"), ui::STYLES), fallback("style"));
    keep_if(v, "scratch_strength", one_of(text("scratch_strength"), restore::STRENGTHS), fallback("scratch_strength"));
    clamp_decimal(v, "print_w", printing::CUSTOM_RANGE_CM.lo, printing::CUSTOM_RANGE_CM.hi);
    clamp_decimal(v, "print_h", printing::CUSTOM_RANGE_CM.lo, printing::CUSTOM_RANGE_CM.hi);
    clamp_whole(v, "px_w", printing::CUSTOM_RANGE_PX.lo, printing::CUSTOM_RANGE_PX.hi);
    clamp_whole(v, "px_h", printing::CUSTOM_RANGE_PX.lo, printing::CUSTOM_RANGE_PX.hi);
    clamp_whole(v, "denoise", 0, 100);
    // A hand-edited quality or format would otherwise reach every job.
    keep_if(v, "quality", one_of(text("quality"), QUALITIES), fallback("quality"));
    keep_if(v, "format", one_of(text("format"), photo_io::FORMATS), fallback("format"));
}

// ---- jobs ----------------------------------------------------------------------------------

/// "W × H" with plain numbers.
QString size_text(int width, int height) {
    return QString::number(width) + QString::fromUtf8(" \u00d7 ") + QString::number(height);
}

}  // namespace

// ---- paths -----------------------------------------------------------------------------------

QString normal_path(const QString& path) {
    // cleanPath keeps backslashes and case on this platform; only a lone root keeps its '/'.
    QString out = QDir::cleanPath(path);
    while (out.size() > 1 && out.endsWith(QLatin1Char('/'))) out.chop(1);
    return out;
}

// ---- settings values ---------------------------------------------------------------------------

ui::SettingsMap AppWindow::_load_settings() {
    // Starting from the defaults means that a key which is session-only, absent or not convertible
    // needs no handling of its own. Conversion comes first, then the checks, then the style rule,
    // as each step relies on the one before.
    ui::SettingsMap v = ui::SETTINGS_DEFAULTS;
    if (!qs->contains(SIMPLE_UI)) {
        // Removed before the loop reads the store, so these settings start from their defaults on
        // this very load. The mark written next keeps it from happening again.
        for (const char* key : MIGRATED) qs->remove(key);
        qs->setValue(SIMPLE_UI, 1);
    }
    for (const auto& [key, fallback] : ui::SETTINGS_DEFAULTS) {
        if (session_only(key)) continue;
        const QVariant stored = qs->value(KEY_PREFIX + key);
        // An invalid variant means the key is not in the store.
        if (!stored.isValid()) continue;
        if (auto value = convert(stored, fallback)) v.insert(key, *value);
    }
    check_values(v);
    _default_style_for(v);
    return v;
}

void AppWindow::_default_style_for(ui::SettingsMap& settings) {
    // Read through as_bool because the INI store gives the mark back as text in a later session.
    // This overrides a valid stored style as long as the mark is missing.
    if (!as_bool(qs->value(STYLE_CHOSEN, false))) settings.insert("style", QString(ui::STYLE_NATURAL));
}

void AppWindow::_goal_chosen(const QString& goal) {
    _set_goal(goal, false);
}

void AppWindow::_set_goal(const QString& goal, bool automatic) {
    // A goal picked by hand ends the automatic choice; an automatic one leaves the flag as it is.
    if (!automatic) _goal_auto = false;
    _settings_changed({{"goal", goal}});
}

void AppWindow::_settings_changed(const QVariantMap& change) {
    // Both comparisons must run before `values` is updated, since afterwards old and new would be
    // equal and no mark would be set. A change that repeats the present value sets no mark.
    if (change.contains("quality") && change.value("quality").toString() != values.value("quality").toString())
        qs->setValue(QUALITY_CHOSEN, true);
    if (change.contains("style") && change.value("style").toString() != values.value("style").toString())
        qs->setValue(STYLE_CHOSEN, true);
    values.update(change);
    // Runs after the style mark is written, so a style just picked by hand survives. Without the
    // mark the style goes back to natural.
    _default_style_for(values);
    const bool old = values.value("goal").toString() == ui::GOAL_OLD;
    for (const auto& [key, value] : values) {
        // The store keeps the last other goal while GOAL_OLD is active, so the next start opens
        // with that one.
        if (session_only(key) || (old && key == QLatin1String("goal"))) continue;
        qs->setValue(KEY_PREFIX + key, stored_text(value));
    }
    if (_settings_dialog) _settings_dialog->set_values(values, output_dir);
    if (mode == shell::MODE_CHOOSE) _refresh_panel();
}

// ---- settings dialog and output folder --------------------------------------------------------

ui::SettingsDialog* AppWindow::settings_dialog() {
    // Makes a new dialog on every call, owned by the window as its parent. The signals are
    // connected after the values have been filled in, so the filling cannot come back through
    // _settings_changed and be stored as a change.
    auto* dialog = new ui::SettingsDialog(this);
    _settings_dialog = dialog;
    dialog->set_values(values, output_dir);
    _show_engine();
    connect(dialog, &ui::SettingsDialog::changed, this, &AppWindow::_settings_changed);
    connect(dialog, &ui::SettingsDialog::chooseFolder, this, &AppWindow::_choose_folder);
    connect(dialog, &ui::SettingsDialog::useGpuToggled, this, &AppWindow::_use_gpu_toggled);
    connect(dialog, &ui::SettingsDialog::gpuRetry, this, &AppWindow::_gpu_retry);
    return dialog;
}

void AppWindow::_show_settings() {
    // The pointer turns null if the dialog is destroyed while the loop runs, which the guard and
    // the handler below check before they touch it.
    QPointer<ui::SettingsDialog> dialog = settings_dialog();
    // However the modal run ends, no later change may refill a dialog that is going away.
    const auto drop = qScopeGuard([this, dialog] {
        _settings_dialog = nullptr;
        if (dialog) dialog->deleteLater();
    });
    // QDialog::exec keeps a pointer to its own loop, which an exception leaves dangling (hiding
    // or deleting the dialog then crashes); a loop of our own leaves the dialog sound.
    QEventLoop loop;
    // Closing the dialog ends the loop through `finished`. The second connection covers a dialog
    // destroyed without closing, which would otherwise leave the loop running.
    connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    // Needed because the dialog is opened with show() and not exec(); it has to be set before the
    // dialog becomes visible to take effect.
    dialog->setWindowModality(Qt::ApplicationModal);
    try {
        dialog->show();
        loop.exec(QEventLoop::DialogExec);
    } catch (const std::exception& error) {
        log.exception(logging::Level::Error, "the settings dialog failed", error);
        // Hidden at once, while the guard's deleteLater takes effect only when control is back in
        // an event loop.
        if (dialog) dialog->hide();
    }
}

void AppWindow::_choose_folder() {
    // An installed _ask_folder replaces the standard folder question; both start from the present
    // folder. An empty answer changes nothing.
    const QString picked = _ask_folder ? _ask_folder(this, output_dir) : ui::ask_folder(this, output_dir);
    if (picked.isEmpty()) return;
    output_dir = normal_path(picked);
    qs->setValue(OUTPUT_DIR, output_dir);
    if (_settings_dialog) _settings_dialog->set_values(values, output_dir);
    _refresh_panel();
}

// ---- the job of an item --------------------------------------------------------------------------

pipeline::EnhanceSettings AppWindow::_engine_settings() const {
    // Fills in just the options that belong to the chosen goal and leaves the others at the
    // struct's defaults. A colorize tick left over from GOAL_OLD therefore has no effect on a
    // sharpening job.
    pipeline::EnhanceSettings s;
    // The setting is a percentage, the engine takes a fraction: 35 becomes 0.35.
    s.denoise = values.value("denoise").toInt() / 100.0;
    s.scale = 1;
    s.quality = values.value("quality").toString().toStdString();
    s.scratch_strength = values.value("scratch_strength").toString().toStdString();
    const QString goal = values.value("goal").toString();
    const bool natural = values.value("style").toString() == ui::STYLE_NATURAL;
    if (goal == ui::GOAL_SHARP) {
        s.sharpen = values.value("sharp_kind").toString() == ui::SHARP_BLUR;
    } else if (goal == ui::GOAL_BIG) {
        // Modes other than BIG_4 start at 2, the print and screen sizes among them. For photos
        // with such a target, _job_for puts the plan's scale in its place.
        s.scale = values.value("big_mode").toString() == ui::BIG_4 ? 4 : 2;
        s.natural = natural;
    } else {
        s.scratches = values.value("scratches").toBool();
        s.colorize = values.value("colorize").toBool();
        s.deflicker = values.value("deflicker").toBool();
        s.smooth = values.value("smooth").toBool();
        s.scale = values.value("old_scale").toInt();
        s.natural = natural;
    }
    return s;
}

pipeline::EnhanceSettings& _natural_job(pipeline::EnhanceSettings& settings) {
    // Keeps the flag only where natural enlarging applies. _job_for calls this once the final
    // scale is set, so the answer is not based on a provisional one.
    if (!settings.natural_enlarge()) settings.natural = false;
    return settings;
}

Job AppWindow::_job_for(int width, int height, bool video) const {
    pipeline::EnhanceSettings s = _engine_settings();
    if (video) {
        // Adjusted before the output size is computed, because the size depends on the scale this
        // returns. A video job carries neither dpi nor plan.
        s = video::settings_for(s);
        // A video whose file vanished has no size; the fitting would divide by it.
        if (width <= 0 || height <= 0) return {s, {0, 0}, std::nullopt, std::nullopt};
        return {s, video::output_size(width, height, s.scale), std::nullopt, std::nullopt};
    }
    // These two may be ticked under GOAL_OLD for a mixed set of items; a photo job must not carry
    // them.
    s.deflicker = false;
    s.smooth = false;
    // A plan exists only for a print or screen target and then sets scale, size and dpi. Without
    // one the size is plain multiplication: 1200 x 800 at scale 2 gives 2400 x 1600.
    if (auto plan = _size_plan(width, height)) {
        s.scale = plan->scale();
        return {_natural_job(s), plan->size(), plan->dpi(), plan};
    }
    return {_natural_job(s), {width * s.scale, height * s.scale}, std::nullopt, std::nullopt};
}

// Switches on a memo of source sizes for the lifetime of this object. Only the outermost one owns
// it: a nested one finds the memo present, uses it and leaves it in place.
AppWindow::_SizeMemo::_SizeMemo(const AppWindow& window) : _window(window), _owner(!window._sizes_memo) {
    if (_owner) _window._sizes_memo.emplace();
}

AppWindow::_SizeMemo::~_SizeMemo() {
    // Dropping the memo with its owner means that a file changed on disk is measured again on the
    // next round.
    if (_owner) _window._sizes_memo.reset();
}

std::pair<int, int> AppWindow::_size_of(const QString& path) const {
    // Outside the lifetime of a _SizeMemo nothing is remembered and each call measures the source.
    if (!_sizes_memo) return _source_size(path);
    auto found = _sizes_memo->constFind(path);
    if (found == _sizes_memo->cend()) found = _sizes_memo->insert(path, _source_size(path));
    return *found;
}

Job AppWindow::_job(const QString& path) const {
    const auto [width, height] = _size_of(path);
    Job job = _job_for(width, height, video_io::is_video(path.toStdString()));
    // Videos have no framing; a framed photo always has work, its framing alone.
    job.settings.cropped = _edit_for(path) != edits::NONE;
    return job;
}

// The index holds pointers into `jobs`, so it may be used only while that map lives and is not
// changed.
QHash<QString, const Job*> AppWindow::_job_index(const OrderedMap<QString, Job>& jobs) {
    // The ordered map looks keys up one by one: fine for a few, not for a thousand photos.
    QHash<QString, const Job*> index;
    index.reserve(jobs.size());
    for (const auto& [path, job] : jobs) index.insert(path, &job);
    return index;
}

OrderedMap<QString, Job> AppWindow::_jobs_for(const QStringList& paths) const {
    OrderedMap<QString, Job> jobs;
    for (const QString& path : paths) jobs.insert(path, _job(path));
    return jobs;
}

std::tuple<int, int, std::optional<double>> AppWindow::_final_size(std::pair<int, int> size,
                                                                   std::optional<double> dpi) {
    // A resolution of 0 means none, so callers need to test just for an empty value.
    if (dpi && *dpi == 0.0) dpi.reset();
    return {size.first, size.second, dpi};
}

// Turns print and screen settings into a target, with `kind` telling whether the dimensions are
// pixels or centimetres. Other goals, the plain enlarging modes and a size that cannot be resolved
// give none, and callers then fall back to the scale alone.
std::optional<AppWindow::Target> AppWindow::_target_for(const ui::SettingsMap& v) {
    if (v.value("goal").toString() != ui::GOAL_BIG) return std::nullopt;
    const QString mode = v.value("big_mode").toString();
    if (mode == ui::BIG_SCREEN) {
        const QString id = v.value("screen_size").toString();
        const printing::Entered custom{v.value("px_w").toDouble(), v.value("px_h").toDouble()};
        const auto dims = printing::pixels(id.toStdString(), custom);
        if (!dims) return std::nullopt;
        return Target{"px", {double(dims->first), double(dims->second)},
                      ui::pixels_label(id, QSize(dims->first, dims->second))};
    }
    if (mode != ui::BIG_PRINT) return std::nullopt;
    const std::string id = v.value("print_size").toString().toStdString();
    const printing::Entered custom{v.value("print_w").toDouble(), v.value("print_h").toDouble()};
    const auto paper = printing::paper(id, custom);
    if (!paper) return std::nullopt;
    return Target{"cm", *paper, QString::fromStdString(printing::label(id, custom, i18n::decimal_comma()))};
}

std::optional<AppWindow::Target> AppWindow::_target() const {
    return _target_for(values);
}

QString AppWindow::_target_label() const {
    const auto target = _target();
    return target ? target->label : QString();
}

std::optional<printing::PrintPlan> AppWindow::_size_plan(int width, int height) const {
    const auto target = _target();
    // A source of unknown size gets no plan, as there is nothing to fit to the target.
    if (!target || width <= 0 || height <= 0) return std::nullopt;
    // The pixel dimensions were whole numbers before _target_for stored them as doubles, so the
    // cast loses nothing.
    if (target->kind == QLatin1String("px"))
        return printing::plan_pixels(width, height, {int(target->dims.first), int(target->dims.second)}, 4);
    return printing::plan(width, height, target->dims, 4);
}

// ---- size lines ----------------------------------------------------------------------------------

std::pair<QString, QString> AppWindow::_size_lines(const QString& path) const {
    if (path.isEmpty()) return {};
    const auto [width, height] = _size_of(path);
    // A width of 0 stands for a source that could not be measured; both texts stay empty.
    if (width == 0) return {};
    const Job job = _job(path);
    const auto [w, h, dpi] = _final_size(job.size, job.dpi);
    const std::string written = size_text(w, h).toStdString();
    QStringList lines{qtr(std::pair{w, h} == std::pair{width, height} ? "s.size.same" : "s.size.becomes",
                          {{"size", written}})};
    QString warning;
    // Print and pixel targets are planned for photos alone, so a video gets no line about them.
    if (!video_io::is_video(path.toStdString())) {
        const auto [text, low] = _print_text(width, height);
        if (!text.isEmpty()) lines << text;
        warning = low;
    }
    const QStringList changed = _changed_settings(job.settings);
    if (!changed.isEmpty()) lines << qtr("s.size.settings", {{"what", changed.join(", ").toStdString()}});
    return {lines.join("\n"), warning};
}

std::pair<QString, QString> AppWindow::_print_text(int width, int height) const {
    const auto target = _target();
    if (!target || width <= 0) return {};
    return _print_words(*target, _job_for(width, height));
}

// The first text says that the target is met, the second is a warning; exactly one of them is
// filled.
std::pair<QString, QString> AppWindow::_print_words(const Target& target, const Job& job) {
    const auto [w, h, dpi] = _final_size(job.size, job.dpi);
    const std::string label = target.label.toStdString();
    if (target.kind == QLatin1String("px")) {
        const std::string out = size_text(w, h).toStdString();
        if (job.plan && job.plan->enough()) return {qtr("settings.pixels_ok", {{"out", out}, {"size", label}}), {}};
        return {{}, qtr("settings.pixels_low", {{"out", out}, {"size", label}})};
    }
    // A job without a resolution counts as 0 dpi and therefore ends in the warning.
    const double file_dpi = dpi.value_or(0.0);
    // Half a dpi of tolerance: against a required 300, 299.6 passes and 299.4 warns. The warning
    // then shows 299, so its rounded figure does not reach the required one.
    if (file_dpi >= printing::PRINT_DPI - 0.5)
        return {qtr("settings.print_ok", {{"size", label}, {"dpi", printing::PRINT_DPI}}), {}};
    // Halves to even: 249.5 and 250.5 both show 250.
    const long long shown = static_cast<long long>(std::nearbyint(file_dpi));
    return {{}, qtr("settings.print_low", {{"size", label}, {"dpi", shown}})};
}

QStringList AppWindow::_changed_settings(const pipeline::EnhanceSettings& s) const {
    QStringList entries;
    const int denoise = values.value("denoise").toInt();
    // The strength is worth a mention only where the job uses it: at scale 1 with denoising or
    // sharpening, or when enlarging naturally. An ordinary enlargement leaves it out even if it
    // differs from the default.
    const bool uses_strength = (s.scale == 1 && (s.denoise > 0 || s.sharpen)) || s.natural_enlarge();
    if (uses_strength && denoise != ui::SETTINGS_DEFAULTS.value("denoise").toInt())
        entries << qtr("s.size.strength", {{"percent", denoise}});
    const bool uses_quality = !s.natural_enlarge() && (s.scale > 1 || s.sharpen);
    // Which quality counts as unchanged depends on the engine: standard on the GPU, fast
    // otherwise. Standard quality is thus listed on the CPU but not on the GPU, and nothing is
    // listed until the engine is known.
    if (uses_quality && engine_info) {
        const std::string own =
            engine_info->engine == session::ENGINE_GPU ? models::QUALITY_STANDARD : models::QUALITY_FAST;
        if (s.quality != own) entries << qtr("s.size.quality", {{"quality", i18n::tr("quality." + s.quality)}});
    }
    return entries;
}

// ---- choices panel ---------------------------------------------------------------------------------

QStringList AppWindow::_targets() const {
    // A single photo needs no selection, only to be the current one. With several, the selected
    // ones are taken in the order of `photos`, not in the order of selection.
    if (photos.size() == 1) return photos.contains(current) ? photos : QStringList();
    QStringList out;
    for (const QString& path : photos)
        if (selected.contains(path)) out << path;
    return out;
}

OrderedMap<QString, QString> AppWindow::_skipped(const QStringList& paths, const OrderedMap<QString, Job>& jobs) const {
    OrderedMap<QString, QString> skipped;
    // Planning looks for model files; the items of one run share a few settings at most.
    std::unordered_map<pipeline::EnhanceSettings, std::vector<std::string>> problems;
    const QHash<QString, const Job*> index = _job_index(jobs);
    for (const QString& path : paths) {
        const Job* job = index.value(path);
        if (!job) continue;
        // Planned once for each distinct set of settings: a thousand photos sharing two sets cost
        // two plans. The text is still made per item, because it depends on the item's own size
        // plan.
        auto found = problems.find(job->settings);
        if (found == problems.end())
            found = problems.emplace(job->settings, pipeline::plan(job->settings).problems).first;
        // Only the first problem is shown as the reason.
        if (!found->second.empty()) skipped.insert(path, _problem_text(found->second.front(), job->plan, values));
    }
    return skipped;
}

QString AppWindow::_problem_text(const std::string& problem, const std::optional<printing::PrintPlan>& plan,
                                 const ui::SettingsMap& settings) {
    if (problem == "engine.problem.nothing_to_do") {
        // With a size plan, nothing to do means that the photo already meets the target. A plan
        // with a dpi gets the print wording, one without it the pixel wording.
        if (plan) {
            const auto target = _target_for(settings);
            const std::string label = target ? target->label.toStdString() : std::string();
            return qtr(plan->dpi() ? "print.big_enough" : "pixels.big_enough", {{"size", label}});
        }
        return qtr(settings.value("goal").toString() == ui::GOAL_OLD ? "s.nothing.old" : "s.nothing.strength");
    }
    if (problem == "engine.problem.natural_nothing") return qtr("s.nothing.strength");
    // Any other problem is itself the key of its text.
    return qtr(problem);
}

bool AppWindow::_old_has_work(bool has_photo, bool has_video) const {
    const auto on = [this](const char* key) { return values.value(key).toBool(); };
    // Scale and colour count for both kinds of item, scratches for photos, deflicker and smooth
    // for videos. With only scratches ticked and only videos loaded there is no work.
    return values.value("old_scale").toInt() > 1 || on("colorize") || (has_photo && on("scratches")) ||
           (has_video && (on("deflicker") || on("smooth")));
}

void AppWindow::_refresh_panel() {
    // Callers such as _choose_folder do not check the mode themselves, so a call outside choosing
    // has to end here.
    if (mode != shell::MODE_CHOOSE || photos.isEmpty() || !main_view) return;
    // Lives until the end of the refresh, so the size line and the jobs share one measurement of
    // each source.
    const _SizeMemo memo(*this);
    ui::GoalPanel* panel = main_view->panel;
    bool has_video = false;
    bool has_photo = false;
    // The conditional yields one of the two flags, and that one is set. All photos count here, not
    // just the selected ones.
    for (const QString& path : photos) (video_io::is_video(path.toStdString()) ? has_video : has_photo) = true;
    QString suggestion;
    if (_thumb_src.contains(current)) suggestion = _suggest(current);
    panel->set_values(values, has_photo, has_video, suggestion);
    // Describes the current item even when it is not among the targets; the footer below is about
    // the targets.
    const auto [size_line, warning] = _size_lines(current);
    panel->set_size_text(size_line, warning);

    const QStringList targets = _targets();
    const OrderedMap<QString, Job> jobs = _jobs_for(targets);
    const OrderedMap<QString, QString> skipped = _skipped(targets, jobs);
    QSet<QString> left_out;
    for (const auto& entry : skipped) left_out.insert(entry.first);
    QStringList kept;
    OrderedMap<QString, Job> kept_jobs;
    int kept_videos = 0;
    for (const auto& [path, job] : jobs) {
        if (left_out.contains(path)) continue;
        kept << path;
        kept_jobs.insert(path, job);
        if (job.settings.video) ++kept_videos;
    }

    QString label;
    // The count in the label covers the items that will run, not the ones left out. With none
    // kept, the fallback shows 1 instead of 0, next to a disabled button.
    if (kept.size() == 1)
        label = qtr(kept_videos ? "s.go.video" : "s.go.one");
    else if (kept.size() >= 2 && !kept_videos)
        label = qtr("s.go.photos", {{"n", kept.size()}});
    else
        label = qtr("s.go.files", {{"n", std::max<qsizetype>(1, kept.size())}});

    bool enabled = false;
    QString line;
    QStringList notices;
    // Every target was left out, so `skipped` has at least one entry and its first reason can
    // stand for the whole. The button stays disabled.
    if (!targets.isEmpty() && kept.isEmpty()) {
        line = skipped.begin()->second;
    } else if (targets.isEmpty()) {
        label = qtr("s.go.none");
        line = qtr("s.select.tip");
    } else {
        if (!skipped.empty()) notices << _left_out_notice(skipped);
        if (engine_info && engine_info->engine == session::ENGINE_CPU) {
            // Counts photos that enlarge without the natural method or sharpen, at a quality above
            // fast. Videos have their own notice below.
            const bool slow = std::any_of(kept_jobs.begin(), kept_jobs.end(), [](const auto& entry) {
                const pipeline::EnhanceSettings& s = entry.second.settings;
                return !s.video && s.quality != models::QUALITY_FAST &&
                       ((s.scale > 1 && !s.natural_enlarge()) || s.sharpen);
            });
            if (slow) notices << qtr("export.cpu_slow");
            if (kept_videos) notices << qtr("export.video_cpu");
        }
        // Until the engine is known there is no estimate to give and the button stays off.
        enabled = engine_info.has_value();
        line = engine_info ? _estimate_text(kept, kept_jobs) : qtr("engine.checking");
    }
    // Comes last because it overrides the line and the button state set above.
    if (values.value("goal").toString() == ui::GOAL_OLD && !_old_has_work(has_photo, has_video)) {
        line = qtr("s.nothing.old");
        enabled = false;
    }
    // The notices are joined as rich text, which is why _left_out_notice escapes the names it puts
    // in.
    panel->set_footer(label, enabled, line, notices.join("<br>"));
}

QString AppWindow::_left_out_notice(const OrderedMap<QString, QString>& skipped) {
    // Names and reasons go into rich text: escaped, so a file called "<b>x.jpg" shows as written.
    QStringList names;
    for (const auto& [path, reason] : skipped) {
        if (names.size() == 3) break;
        names << (QFileInfo(path).fileName() + " (" + reason + ")").toHtmlEscaped();
    }
    QString notice = qtr("export.left_out", {{"names", names.join("; ").toStdString()}});
    // Five items left out give three names and a remainder of 2.
    if (skipped.size() > 3) notice += " " + qtr("export.left_out_more", {{"n", skipped.size() - 3}});
    return notice;
}

}  // namespace brisora
