// Carries one update check (and the download that may follow) to plain background threads.
#pragma once

// standard library
#include <atomic>
#include <memory>

// Qt
#include <QObject>
#include <QString>

// ours
#include "app/bridge.h"
#include "app/update_check.h"

namespace brisora {

/// One per check, made on the GUI thread and shared with the threads it starts: whoever lets go
/// last hands it to the GUI thread's deleteLater, so a late report finds a live object or none.
/// Its signals are only ever connected queued, to receivers the dialog methods own.
class _UpdateWorker : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<_UpdateWorker> make();

    /// Set by the GUI thread when the user cancels the download; read before every piece.
    std::atomic<bool> cancel{false};

    /// Starts the check on a plain detached thread; `checked` comes exactly once.
    void start_check();
    /// Starts the download and its signature check on a plain detached thread; `progressed` any
    /// number of times, then `downloaded` exactly once.
    void start_download(const update_check::Release& release);

    /// The thread bodies, callable directly by tests.
    void check();
    void download(const update_check::Release& release);

signals:
    /// (the release, none) or (none, the sentence of the error).
    void checked(const brisora::Payload& release, const QString& error);
    /// Bytes so far and the size the server announced, or -1 when it announced none.
    void progressed(qint64 done, qint64 total);
    /// (the verified installer's path, "") or ("", the sentence of the error).
    void downloaded(const QString& path, const QString& error);

private:
    _UpdateWorker() = default;
    std::weak_ptr<_UpdateWorker> self_;
};

}  // namespace brisora
