// Entry point of the program: logging first, then the single-instance hand-over.
#include <cstdio>

// Qt
#include <QApplication>
#include <QFileInfo>

// ours
#include "foundation/logging_setup.h"
#include "foundation/single_instance.h"
#include "foundation/version.h"
#include "platform/child_process.h"

int main(int argc, char** argv) {
    using namespace brisora;
    // A dead FFmpeg must fail its write with EPIPE, not end the program.
    child::ignore_sigpipe();
    logging::setup_logging();
    logging::install_excepthook();
    QCoreApplication::setOrganizationName("Brisora");
    QCoreApplication::setApplicationName("Brisora");
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName("brisora");

    QStringList paths;
    for (const QString& arg : app.arguments().mid(1)) paths << QFileInfo(arg).absoluteFilePath();
    auto server = single_instance::claim(paths);
    if (!server) return 0;

    logging::Logger("brisora").info("Brisora %s started with %d path(s)", APP_VERSION, int(paths.size()));
    std::printf("Brisora %s (%s)\n", APP_VERSION, BUILD_DATE);
    server->close();
    child::kill_all();
    logging::shutdown_logging();
    return 0;
}
