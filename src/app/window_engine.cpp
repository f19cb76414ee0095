// Engine selection: the probe on a worker, what is shown of its answer, and the graphics-card
// crash guard around work that can bring the process down.
#include "app/window.h"

// Qt
#include <QSettings>

// ours
#include "engine/models.h"
#include "foundation/logging_setup.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/settings_dialog.h"

namespace brisora {
namespace {

// Chooses between graphics card and processor, and notices at start-up when the card brought the
// app down. _start_probe gives each probe a serial, marks the stored guard if the card is to be
// tried, and has a worker run _probe_engine. The answer returns through the bridge to
// _engine_ready, which releases the mark and passes only the newest answer to _on_engine, where
// the default quality, the settings dialog and the panel follow it. A mark still stored at the
// next start makes _load_gpu_choice switch the card off.
const logging::Logger log("brisora.window");

}  // namespace

// ---- the counted guard (any thread) -----------------------------------------------------

void _note_gpu_work(const std::string& key, bool active, bool clear) {
    std::lock_guard guard(shell::_gpu_work_lock);
    int& count = shell::_gpu_work[key];
    // Overlapping work shares one mark: two starts and two ends count 1, 2, 1, 0, and the mark
    // stays stored until the last end. The floor at 0 keeps a surplus end from making a later one
    // drop the mark too early.
    count = clear ? 0 : std::max(0, count + (active ? 1 : -1));
    // The store is written only when the count crosses between 0 and 1.
    if ((active && count > 1) || (!active && count > 0)) return;
    QSettings store;
    if (active)
        store.setValue(QString::fromStdString(key), true);
    else
        store.remove(QString::fromStdString(key));
    // Written out at once: a mark still held in memory when the process dies would be lost, and
    // the next start would see no crash.
    store.sync();
}

// ---- start-up verdict -------------------------------------------------------------------------

std::pair<bool, QString> AppWindow::_load_gpu_choice() {
    bool on = qs->value("engine/use_gpu", true).toBool();
    QString crashed;
    if (on && qs->value(shell::_GPU_RUN_PENDING, false).toBool())
        crashed = "run";
    else if (on && qs->value(shell::_GPU_PROBE_PENDING, false).toBool())
        crashed = "probe";
    // A leftover mark counts only if the card was switched on, and "run" wins over "probe". Off is
    // stored too, so later starts leave the card alone until it is switched on again.
    if (!crashed.isEmpty()) {
        on = false;
        qs->setValue("engine/use_gpu", false);
        log.warning("the graphics card crashed the app during the last %s; using the processor",
                    crashed == "run" ? "export" : "check");
    }
    qs->remove(shell::_GPU_RUN_PENDING);
    qs->remove(shell::_GPU_PROBE_PENDING);
    qs->sync();
    return {on, crashed};
}

// ---- the probe ---------------------------------------------------------------------------------

void AppWindow::_start_probe() {
    const int serial = ++_engine_serial;
    engine_info.reset();
    _show_engine();
    _refresh_panel();
    if (use_gpu) {
        // Marked before the worker exists, so the mark is stored before the card is touched.
        _note_gpu_work(shell::_GPU_PROBE_PENDING, true);
        _probes_marked.insert(serial);
    }
    const bool card = use_gpu;
    _spawn([this, serial, card] { _probe_engine(serial, card); }, Lane::None, "engine probe");
}

void AppWindow::_probe_engine(int serial, bool card) {
    session::EngineInfo info;
    try {
        info = _probe_for_tests ? _probe_for_tests(card) : session::probe(card);
    } catch (const std::exception& error) {
        // The probe is not meant to throw; if it does, answer the processor so that the
        // window never stays at "checking".
        log.exception(logging::Level::Error, "the engine probe failed", error);
        info = {session::ENGINE_CPU, "processor", card ? "engine.note.card_did_not_start" : "engine.note.no_runtime",
                true};
    }
    emit bridge->engine(serial, Payload::of(std::move(info)));
}

void AppWindow::_engine_ready(int serial, const Payload& info) {
    // Only probes that marked the guard unmark it: a card-off probe answering while a card
    // probe still works must not take the card probe's mark away.
    if (_probes_marked.remove(serial)) _note_gpu_work(shell::_GPU_PROBE_PENDING, false);
    // An overtaken answer is dropped only after its mark is released. Card on, off, on gives
    // serials 1, 2 and 3: answers 1 and 2 end here, 3 is shown.
    if (serial != _engine_serial) return;
    _on_engine(info.get<session::EngineInfo>());
}

void AppWindow::_on_engine(const session::EngineInfo& info) {
    // info may be engine_info's own value, as after a language switch, so engine_info must not be
    // reset before this copy.
    engine_info = info;
    _default_quality_for(info);
    _show_engine();
    _refresh_panel();
}

void AppWindow::_default_quality_for(const session::EngineInfo& info) {
    if (qs->value("settings/quality_chosen", false).toBool()) return;
    const QString wanted = info.engine == session::ENGINE_GPU ? models::QUALITY_STANDARD : models::QUALITY_FAST;
    if (values.value("quality").toString() == wanted) return;
    values.insert("quality", wanted);
    qs->setValue("settings/quality", wanted);
}

// ---- what is shown --------------------------------------------------------------------------

std::pair<QString, QString> AppWindow::_engine_state() const {
    if (!engine_info) return {"checking", use_gpu ? qtr("engine.checking") : QString()};
    // The order decides: a remembered crash hides what the probe found, and a switched-off card
    // gives the plain "off" text even when the processor's answer carries a warning.
    if (!_gpu_crashed.isEmpty()) return {"problem", qtr(("engine.crashed." + _gpu_crashed).toStdString())};
    if (engine_info->engine == session::ENGINE_GPU)
        return {"gpu", qtr("engine.in_use", {{"name", engine_info->device}})};
    if (!use_gpu) return {"cpu", qtr("engine.off")};
    const QString state = engine_info->warn ? "problem" : "cpu";
    if (engine_info->note.empty()) return {state, qtr("engine.cpu")};
    return {state, qtr("engine.cpu_because", {{"reason", i18n::tr(engine_info->note)}})};
}

void AppWindow::_show_engine() {
    const auto [state, text] = _engine_state();
    if (_settings_dialog) _settings_dialog->set_engine_state(use_gpu, state, text);
    if (main_view && main_view->panel)
        main_view->panel->set_engine_note(state == "problem" ? text + " " + qtr("s.engine.see_settings") : QString());
}

QString AppWindow::_engine_text() const {
    if (!engine_info) return qtr("engine.checking");
    QString text = engine_info->engine == session::ENGINE_GPU ? qtr("engine.gpu", {{"name", engine_info->device}})
                                                               : qtr("engine.cpu");
    if (!engine_info->note.empty()) text += QString::fromUtf8(" \u2014 ") + qtr(engine_info->note);
    return text;
}

// ---- the user's choices ---------------------------------------------------------------------

void AppWindow::_use_gpu_toggled(bool on) {
    use_gpu = on;
    _gpu_crashed.clear();
    qs->setValue("engine/use_gpu", on);
    _start_probe();
}

void AppWindow::_gpu_retry() {
    session::reset_gpu();
    _gpu_crashed.clear();
    // After a crash the stored choice is off; going through the toggle stores it as on again and
    // starts the probe.
    if (!use_gpu)
        _use_gpu_toggled(true);
    else
        _start_probe();
}

void AppWindow::_check_gpu_after_run() {
    // engine_info is empty while a probe works, so this starts no second one then.
    if (engine_info && engine_info->engine == session::ENGINE_GPU && session::gpu_broken()) _start_probe();
}

}  // namespace brisora
