// The update worker's thread bodies: the check, the download and the signature check.
#include "app/update_worker.h"

// standard library
#include <filesystem>
#include <thread>

// ours
#include "engine/core.h"
#include "foundation/i18n.h"
#include "foundation/logging_setup.h"

namespace brisora {

namespace {

// Each start method detaches a thread that runs the matching body, which calls the blocking
// update_check functions and reports only through signals. Both bodies turn an exception into a
// signal carrying an error sentence, because one that escaped a detached thread would end the
// process.
const logging::Logger LOG("main");

}  // namespace

std::shared_ptr<_UpdateWorker> _UpdateWorker::make() {
    // The last owner may be a background thread; the object itself goes on its own thread.
    std::shared_ptr<_UpdateWorker> worker(new _UpdateWorker, [](_UpdateWorker* w) { w->deleteLater(); });
    // Weak on purpose: a shared pointer to itself would keep the worker alive for good. It must be
    // set before either start method, which locks it to share ownership.
    worker->self_ = worker;
    return worker;
}

void _UpdateWorker::start_check() {
    std::thread([keep = self_.lock()] {
        use_thread_signal_stack();
        keep->check();
    }).detach();
}

void _UpdateWorker::start_download(const update_check::Release& release) {
    // Locked on the calling thread, so the worker outlives the body even if the caller lets go at
    // once. The release is copied because the caller's reference may be gone by then.
    std::thread([keep = self_.lock(), release] {
        use_thread_signal_stack();
        keep->download(release);
    }).detach();
}

void _UpdateWorker::check() {
    try {
        update_check::Release release = update_check::fetch_latest();
        emit checked(Payload::of(std::move(release)), QString());
    } catch (const update_check::CheckError& e) {
        // Must precede the std::exception handler, which would also match. This text is already a
        // sentence for the user; other errors are logged and wrapped in one.
        emit checked(Payload(), QString::fromStdString(e.what()));
    } catch (const std::exception& e) {
        LOG.exception(logging::Level::Error, "update check failed", e);
        emit checked(Payload(), QString::fromStdString(i18n::tr("update.check_failed", {{"error", e.what()}})));
    }
}

void _UpdateWorker::download(const update_check::Release& release) {
    const auto progress = [this](std::uint64_t done, std::optional<std::uint64_t> total) {
        // With 262144 of 1048576 bytes done this sends (262144, 1048576); without an announced
        // size, (262144, -1).
        emit progressed(qint64(done), total ? qint64(*total) : qint64(-1));
    };
    const auto cancelled = [this] { return cancel.load(); };
    // The whole part file is verified before it takes the installer's name.
    const auto verified = [](const std::string& part) {
        const update_check::Verdict verdict = update_check::verify_installer(part);
        if (!verdict.first) LOG.warning("update installer refused: %s", verdict.second.c_str());
        return verdict;
    };
    std::string path;
    try {
        path = update_check::download(release, progress, cancelled, "", update_check::_TIMEOUT, verified);
    } catch (const update_check::CheckError& e) {
        emit downloaded(QString(), QString::fromStdString(e.what()));
        return;
    } catch (const std::exception& e) {
        LOG.exception(logging::Level::Error, "update download failed", e);
        emit downloaded(QString(), QString::fromStdString(i18n::tr("update.download_error", {{"error", e.what()}})));
        return;
    }
    // Both handlers return, so this success report never follows an error report.
    emit downloaded(QString::fromStdString(path), QString());
}

}  // namespace brisora

