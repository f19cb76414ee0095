// HTTPS GET over Qt Network, driven by short local event loops so that any plain thread can use it.
#include "platform/https.h"

// standard library
#include <algorithm>
#include <mutex>

// Qt
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace brisora::platform {

namespace {

// Fetches an https address and hands out its body in pieces, blocking the calling thread in a
// short local event loop while nothing new has arrived. The constructor sends the request, waits
// for a status and follows redirects by hand; read() then draws the body from the reply left open.
// Both phases share Impl, which holds the manager, the reply in flight and the options, and whose
// destruction aborts an unfinished transfer. Qt ties these objects to the thread that made them,
// so build, read and destroy on one thread.
constexpr int MAX_REDIRECTS = 10;

std::mutex anchors_lock;
std::string anchors_path;  // tests only; empty means the system's trust anchors

// Built anew for each send, so a changed anchors path counts from the next request on.
QSslConfiguration tls_configuration() {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setProtocol(QSsl::SecureProtocols);
    std::lock_guard<std::mutex> hold(anchors_lock);
    // setCaCertificates replaces the list, so with a path set the system's anchors no longer
    // count.
    if (!anchors_path.empty())
        conf.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(anchors_path), QSsl::Pem));
    return conf;
}

bool same_origin(const QUrl& a, const QUrl& b) {
    // The default fills in a missing port, so a host without a port and the same host with port
    // 443 are one origin, while a step down to http is not.
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(443) == b.port(443);
}

std::string describe(QNetworkReply* reply) { return reply->errorString().toStdString(); }

}  // namespace

struct HttpsGet::Impl {
    QNetworkAccessManager manager;
    QNetworkReply* reply = nullptr;
    HttpsOptions options;
    int status = 0;

    ~Impl() { drop(); }

    void drop() {
        if (!reply) return;
        // abort() emits finished(), so the signals are cut first. The delete is direct because no
        // event loop need run later to carry out a deferred one.
        reply->disconnect();
        reply->abort();
        delete reply;
        reply = nullptr;
    }

    // 0.5 s gives 500 ms, zero or less gives 1 ms, and the upper bound of 2.0e9 keeps the cast
    // within int.
    int wait_ms() const { return int(std::clamp(options.timeout_s * 1000.0, 1.0, 2.0e9)); }

    void send(const QUrl& url) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setTransferTimeout(wait_ms());
        request.setSslConfiguration(tls_configuration());
        // These go out again on each hop; the constructor's same-origin test keeps them from
        // reaching another host.
        for (const auto& [name, value] : options.headers)
            request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        reply = manager.get(request);
        // The body waits in the socket rather than in memory while the caller writes a piece.
        reply->setReadBufferSize(1 << 20);
    }

    /// Runs the thread's events until `ready` holds; false when the time-out came first.
    template <class Ready>
    bool wait(Ready ready) {
        if (ready()) return true;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, &QEventLoop::quit);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        timer.start(wait_ms());
        // Signals only end exec(); ready() decides. The timer is not restarted, so the limit spans
        // the whole wait, and ready() is tested before it, so data arriving with the time-out
        // still counts.
        while (!ready()) {
            if (!timer.isActive()) return false;
            loop.exec();
        }
        return true;
    }

    bool has_status() const {
        // A reply that failed before any status is finished too; without that test the constructor
        // would wait out the full time-out.
        return reply->isFinished() || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    }
};

HttpsGet::HttpsGet(const std::string& url, const HttpsOptions& options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    QUrl current(QString::fromStdString(url));
    if (!current.isValid() || current.scheme() != QLatin1String("https"))
        throw HttpsError(HttpsError::Kind::connect, "not an https address: " + url);
    for (int hop = 0;; ++hop) {
        impl_->send(current);
        if (!impl_->wait([&] { return impl_->has_status(); }))
            throw HttpsError(HttpsError::Kind::connect, "no answer within the time-out");
        const QVariant code = impl_->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!code.isValid()) throw HttpsError(HttpsError::Kind::connect, describe(impl_->reply));
        impl_->status = code.toInt();
        // With a maximum of 10, hops 0 to 9 may redirect, and the eleventh request's answer stands
        // whatever its status.
        if (impl_->status < 300 || impl_->status > 399 || hop == MAX_REDIRECTS) return;
        const QUrl target = current.resolved(QUrl::fromEncoded(impl_->reply->rawHeader("Location")));
        // A redirect elsewhere is an answer, never followed: the origin is what was trusted.
        if (!target.isValid() || !same_origin(target, current)) return;
        impl_->drop();
        current = target;
    }
}

HttpsGet::~HttpsGet() = default;

int HttpsGet::status() const { return impl_->status; }

std::optional<std::string> HttpsGet::header(const std::string& name) const {
    const QByteArray key = QByteArray::fromStdString(name);
    if (!impl_->reply->hasRawHeader(key)) return std::nullopt;
    return impl_->reply->rawHeader(key).toStdString();
}

std::string HttpsGet::read(std::size_t max) {
    QNetworkReply* reply = impl_->reply;
    if (max == 0) return {};
    if (!impl_->wait([&] { return reply->bytesAvailable() > 0 || reply->isFinished(); }))
        throw HttpsError(HttpsError::Kind::timeout, "no data within the time-out");
    // Buffered bytes go out before the error is looked at. With 1000 bytes waiting and a max of
    // 4096, the call returns 1000 at once.
    if (reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(qint64(std::min<std::size_t>(max, std::size_t(reply->bytesAvailable()))));
        return piece.toStdString();
    }
    // Reached only when the reply is finished and drained, so an empty return from here marks the
    // end of the body.
    switch (reply->error()) {
        case QNetworkReply::NoError:
        // A server that closes early ends the body; the caller compares the length it announced.
        case QNetworkReply::RemoteHostClosedError:
            return {};
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TimeoutError:
            throw HttpsError(HttpsError::Kind::timeout, describe(reply));
        default:
            // Statuses of 400 and above come back as "errors" too; their body is the answer.
            if ((reply->error() >= QNetworkReply::ContentAccessDenied &&
                 reply->error() <= QNetworkReply::UnknownContentError) ||
                (reply->error() >= QNetworkReply::InternalServerError && reply->error() <= QNetworkReply::UnknownServerError))
                return {};
            throw HttpsError(HttpsError::Kind::io, describe(reply));
    }
}

void _set_https_trust_anchors(const std::string& pem_path) {
    std::lock_guard<std::mutex> hold(anchors_lock);
    anchors_path = pem_path;
}

}  // namespace brisora::platform
