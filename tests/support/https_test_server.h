// The local HTTPS server of the update tests (support/https_server.py on 127.0.0.1) and the
// files it serves with: certificates and signed installers made by tools/make_update_fixtures.py.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <QProcess>
#include <QString>

#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace brisora::test {

/// The update fixtures' folder (made once per build; empty when openssl or osslsigncode is missing).
inline std::filesystem::path update_fixtures() {
    static const std::filesystem::path dir = tool_fixtures("make_update_fixtures.py", "update");
    return dir;
}

/// One server process, with the certificate `cert` (a fixture's stem), killed at the end.
class HttpsServer {
public:
    explicit HttpsServer(const std::string& cert = "server") {
        routes_ = dir_ / "routes.json";
        log_ = dir_ / "requests.log";
        set({});
        const std::filesystem::path script = source_dir() / "support" / "https_server.py";
        process_.start("/usr/bin/python3", {QString::fromStdString(script.string()),
                                            QString::fromStdString((update_fixtures() / (cert + ".pem")).string()),
                                            QString::fromStdString((update_fixtures() / (cert + ".key")).string()),
                                            QString::fromStdString(routes_.string()),
                                            QString::fromStdString(log_.string())});
        if (!process_.waitForReadyRead(10000)) throw std::runtime_error("the test server did not start");
        port_ = process_.readLine().trimmed().toInt();
    }
    ~HttpsServer() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    /// The routes, read by the server at every request (see https_server.py).
    void set(const nlohmann::json& routes) { write_file(routes_, routes.dump()); }
    /// One JSON object per request so far: its path with the query, and its headers.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> lines;
        std::ifstream f(log_);
        for (std::string line; std::getline(f, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

private:
    TempDir dir_;
    std::filesystem::path routes_, log_;
    QProcess process_;
    int port_ = 0;
};

}  // namespace brisora::test
