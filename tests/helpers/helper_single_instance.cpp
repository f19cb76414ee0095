// A small program that uses the hand-over: first start listens and prints what it receives.
#include <cstdio>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include "foundation/logging_setup.h"
#include "foundation/single_instance.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList paths;
    for (const QString& arg : app.arguments().mid(1)) paths << QFileInfo(arg).absoluteFilePath();
    auto server = brisora::single_instance::claim(paths, QString(), 5, 0.1);
    if (!server) return 0;
    std::printf("first listening=%d\n", server->is_listening() ? 1 : 0);
    std::fflush(stdout);
    QObject::connect(server.get(), &brisora::single_instance::Server::pathsReceived, [](const QStringList& got) {
        std::printf("received %s\n", qUtf8Printable(got.join('|')));
        std::fflush(stdout);
    });
    // Runs until killed, or for the time the test asks for.
    const int ms = qEnvironmentVariableIntValue("BRISORA_HELPER_MS");
    if (ms > 0) QTimer::singleShot(ms, &app, &QCoreApplication::quit);
    int rc = app.exec();
    server->close();
    return rc;
}
