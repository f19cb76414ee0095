// One window per user: a later start hands its paths to the running instance and ends.
#pragma once

// standard library
#include <memory>

// Qt
#include <QByteArray>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

namespace brisora::single_instance {

/// "Brisora-" and the login name's letters and digits (at most 40).
QString server_name();

/// The per-user private folder that holds the socket and the lock file:
/// $XDG_RUNTIME_DIR, else a 0700 folder of ours under the temporary folder whose owner is checked.
/// Empty when no safe folder can be had.
QString channel_dir();

/// Hands the paths to the running instance; true once it answered "ok".
bool send(const QStringList& paths, const QString& name = QString(), int timeout_ms = 400);

/// The listening end. Lives on the GUI thread; reports each well-formed message once.
class Server : public QObject {
    Q_OBJECT
public:
    explicit Server(const QString& name = QString(), QObject* parent = nullptr);
    ~Server() override;

    /// Starts listening; removes a socket left by a crashed holder first (we hold the lock).
    bool listen();
    /// Stops listening and releases the lock file when this server holds it.
    void close();
    bool is_listening() const { return _server->isListening(); }
    bool holds_lock() const { return _lock != nullptr; }

    /// Takes over the lock file that claim() took.
    void _take_lock(std::unique_ptr<QLockFile> lock);

signals:
    /// Posted from the socket's handler, so receivers never run inside it.
    void pathsReceived(const QStringList& paths);

private:
    void _accept();
    void _read(QLocalSocket* socket);
    void _finish(QLocalSocket* socket);

    QString _name;
    QLocalServer* _server;
    QHash<QLocalSocket*, QByteArray> _buffers;
    std::unique_ptr<QLockFile> _lock;
};

/// Returns no server when a running instance took the paths (the caller ends at once);
/// otherwise a Server: listening and holding the lock when this process is first,
/// neither when the lock's holder does not answer.
std::unique_ptr<Server> claim(const QStringList& paths, const QString& name = QString(), int attempts = 25,
                              double pause_s = 0.2);

}  // namespace brisora::single_instance
