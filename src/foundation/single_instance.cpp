// One window per user: a later start hands its paths to the running instance and ends.
#include "foundation/single_instance.h"

// standard library
#include <thread>

// Qt
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

// system
#include <sys/stat.h>
#include <unistd.h>

// ours
#include "foundation/logging_setup.h"

namespace brisora::single_instance {
namespace {

const logging::Logger LOG("single_instance");
// Ends each message and each reply. encode_paths() escapes line feeds inside paths, so a raw one
// can only be the end.
constexpr char END = '\n';

// A path inside the private folder, so neither the socket nor the lock sits in a shared /tmp.
QString channel_path(const QString& name) {
    // An empty result means there is no channel; send(), listen() and claim() each check for it.
    const QString dir = channel_dir();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + name;
}

QByteArray encode_paths(const QStringList& paths) {
    // One line, ", " between elements, everything outside ASCII as \u escapes.
    QByteArray out = "[";
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (QChar ch : paths[i]) {
            const char16_t u = ch.unicode();
            if (u == '"') out += "\\\"";
            else if (u == '\\') out += "\\\\";
            else if (u == '\n') out += "\\n";
            else if (u == '\r') out += "\\r";
            else if (u == '\t') out += "\\t";
            else if (u < 0x20 || u > 0x7e) out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0')).toLatin1();
            else out += char(u);
        }
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace

QString server_name() {
    QString login;
    for (const char* var : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const QString v = qEnvironmentVariable(var);
        if (!v.isEmpty()) {
            login = v;
            break;
        }
    }
    if (login.isEmpty()) login = QStringLiteral("user");
    // Keeping letters and digits only leaves no slash or dot in what becomes a file name:
    // "jan.de-vries" gives "Brisora-jandevries".
    QString part;
    for (QChar ch : login) {
        if (part.size() >= 40) break;
        if (ch.isLetterOrNumber()) part += ch;
    }
    return QStringLiteral("Brisora-") + part;
}

QString channel_dir() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st {};
    // Taken only when it is a directory of this user's with no rights for group or others: mode
    // 0700 passes, 0755 leaves 055 under the mask and fails.
    if (!runtime.isEmpty() && ::stat(QFile::encodeName(runtime).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
        return runtime;
    // Fall back to a folder of our own that nobody else can enter or have made for us.
    const QString dir = QDir::tempPath() + QStringLiteral("/brisora-") + QString::number(::getuid());
    // The result of mkdir is not looked at, since the folder usually exists from an earlier start;
    // the check after it decides.
    const QByteArray enc = QFile::encodeName(dir);
    ::mkdir(enc.constData(), 0700);
    // lstat does not follow a symbolic link, so a link under this name is refused even if it leads
    // to a private folder.
    if (::lstat(enc.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        LOG.warning("single instance: %s is not a private folder", enc.constData());
        return QString();
    }
    return dir;
}

// Blocks the calling thread. False covers no channel, nobody listening, no reply in time and a
// reply other than "ok"; claim() then tries again.
bool send(const QStringList& paths, const QString& name_in, int timeout_ms) {
    const QString path = channel_path(name_in.isEmpty() ? server_name() : name_in);
    if (path.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeout_ms)) return false;
    socket.write(encode_paths(paths) + END);
    socket.waitForBytesWritten(2000);
    QByteArray reply;
    // The reply may come in pieces, so reading goes on until the line end; the three seconds apply
    // to each wait, not to the whole.
    while (!reply.contains(END)) {
        if (!socket.waitForReadyRead(3000)) break;
        reply += socket.readAll();
    }
    socket.disconnectFromServer();
    return reply.startsWith("ok");
}

Server::Server(const QString& name, QObject* parent)
    : QObject(parent), _name(name.isEmpty() ? server_name() : name), _server(new QLocalServer(this)) {
    // Limits the socket to this user. It must be set before listen(), which creates the socket.
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &Server::_accept);
}

Server::~Server() = default;

void Server::_take_lock(std::unique_ptr<QLockFile> lock) { _lock = std::move(lock); }

bool Server::listen() {
    const QString path = channel_path(_name);
    if (path.isEmpty()) return false;
    // We hold the lock, so a socket file here is a crashed holder's leftover.
    QLocalServer::removeServer(path);
    return _server->listen(path);
}

void Server::close() {
    // Listening stops before the lock is released, so the next holder does not start while this
    // socket still answers.
    _server->close();
    if (_lock) {
        _lock->unlock();
        _lock.reset();
    }
}

void Server::_accept() {
    // One newConnection signal may stand for several waiting connections.
    while (_server->hasPendingConnections()) {
        QLocalSocket* socket = _server->nextPendingConnection();
        // An entry here means the message is still awaited; _read() removes it once a full line
        // has come.
        _buffers.insert(socket, QByteArray());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { _finish(socket); });
        // Bytes that arrived before readyRead was connected may raise no further signal, so they
        // are read now.
        if (socket->bytesAvailable() > 0) _read(socket);
    }
}

void Server::_read(QLocalSocket* socket) {
    auto it = _buffers.find(socket);
    // The connection has already had its one message; anything after it is ignored.
    if (it == _buffers.end()) return;
    it.value() += socket->readAll();
    const qsizetype end = it.value().indexOf(END);
    // Only part of the line so far: it stays in the buffer until the next readyRead.
    if (end < 0) return;
    const QByteArray message = it.value().left(end);
    _buffers.erase(it);

    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding is only run for its verdict: the JSON parser reads the bytes itself.
    [[maybe_unused]] const QString decoded = utf8.decode(message);
    bool ok = !utf8.hasError();
    QJsonDocument doc;
    // An empty line counts as well-formed and carries no paths: the document stays empty and the
    // signal still goes out, as it does for "[]".
    if (ok && !message.isEmpty()) {
        QJsonParseError error{};
        doc = QJsonDocument::fromJson(message, &error);
        ok = error.error == QJsonParseError::NoError && doc.isArray();
    }
    if (!ok) {
        LOG.warning("ignored a malformed message from another instance");
        socket->write(QByteArray("no") + END);
        socket->flush();
        return;
    }
    // Elements that are not strings are dropped without refusing the message: ["/a", 3] yields
    // only /a.
    QStringList paths;
    for (const QJsonValue& v : doc.array())
        if (v.isString()) paths << v.toString();
    socket->write(QByteArray("ok") + END);
    socket->flush();
    // Handed over once the socket's handler has returned: a receiver may open a box (a nested
    // event loop) in which the sender's disconnect deletes this socket.
    QMetaObject::invokeMethod(this, [this, paths] { emit pathsReceived(paths); }, Qt::QueuedConnection);
}

void Server::_finish(QLocalSocket* socket) {
    _buffers.remove(socket);
    // Deleted later, because this runs inside the socket's own disconnected signal.
    socket->deleteLater();
}

std::unique_ptr<Server> claim(const QStringList& paths, const QString& name_in, int attempts, double pause_s) {
    const QString name = name_in.isEmpty() ? server_name() : name_in;
    const QString lock_path = channel_path(name + QStringLiteral(".lock"));
    auto lock = lock_path.isEmpty() ? nullptr : std::make_unique<QLockFile>(lock_path);
    // tryLock(0) does not wait. QLockFile also clears a lock whose process has died, so a crash
    // does not block the next start.
    if (lock && lock->tryLock(0)) {
        auto server = std::make_unique<Server>(name);
        // The lock goes in before listen(), which deletes any socket file at the path and may do
        // so only as the lock's holder.
        server->_take_lock(std::move(lock));
        if (!server->listen()) LOG.warning("single instance: could not listen on %s", qUtf8Printable(name));
        return server;
    }
    // The holder may have the lock but not be listening yet. The defaults give 25 tries with 0.2 s
    // between them, five seconds of pauses plus the time spent in send().
    for (int i = 0; i < attempts; ++i) {
        if (send(paths, name)) return nullptr;
        std::this_thread::sleep_for(std::chrono::duration<double>(pause_s));
    }
    LOG.warning("another Brisora holds the lock but does not answer; running on its own");
    // This server has no lock and is not told to listen: doing so would remove the holder's
    // socket. The same end is reached when there is no private folder, as send() then fails each
    // time.
    return std::make_unique<Server>(name);
}

}  // namespace brisora::single_instance
