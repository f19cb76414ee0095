// One HTTPS GET, streamed: the status and headers first, then the body in bounded reads.
#pragma once

// standard library
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brisora::platform {

/// Why an exchange failed. `connect`: the name, the connection, TLS or the certificate, or a
/// time-out before the answer's headers; `timeout`: a wait for body data ran over; `io`: the
/// connection broke off while the body was read.
class HttpsError : public std::runtime_error {
public:
    enum class Kind { connect, timeout, io };
    HttpsError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

struct HttpsOptions {
    std::vector<std::pair<std::string, std::string>> headers;  ///< sent as given, in order
    double timeout_s = 15;  ///< of connecting and of each wait for data, not of the whole exchange
};

/// A GET of an https:// address, verified against the system's trust anchors and the host name.
/// Redirects are followed only within the same origin (scheme, host and port); any other 3xx is
/// the final answer. The body is never decompressed by the client.
///
/// Made and used on one thread, which needs no Qt event loop of its own (any thread will do, the
/// GUI thread excepted: every call blocks). A running QCoreApplication must exist.
class HttpsGet {
public:
    /// Sends the request and waits for the final answer's status and headers.
    /// Throws HttpsError (connect) when no answer comes.
    HttpsGet(const std::string& url, const HttpsOptions& options);
    ~HttpsGet();
    HttpsGet(const HttpsGet&) = delete;
    HttpsGet& operator=(const HttpsGet&) = delete;

    int status() const;
    /// The header's value (case-insensitive name), or none.
    std::optional<std::string> header(const std::string& name) const;
    /// Up to `max` bytes of the body, waiting for them; empty at the end.
    /// Throws HttpsError (timeout or io).
    std::string read(std::size_t max);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Tests only: trust these PEM certificates instead of the system's (empty path: the system's again).
void _set_https_trust_anchors(const std::string& pem_path);

}  // namespace brisora::platform
