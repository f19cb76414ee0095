// Entry point of the program: logging, the single-instance hand-over, the language, the window,
// the event loop, and a shut-down that ends in an immediate exit.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

// system
#include <malloc.h>
#include <unistd.h>

// Qt
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>

// ours
#include "app/window.h"
#include "engine/models.h"
#include "foundation/logging_setup.h"
#include "foundation/single_instance.h"
#include "foundation/version.h"
#include "platform/child_process.h"
#include "ui/theme.h"

namespace brisora {
namespace {

const logging::Logger log("brisora");

/// An exception that escapes a slot or an event handler is logged, and the loop goes on.
class Application : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            log.exception(logging::Level::Critical, "Uncaught exception", error);
        } catch (...) {
            log.critical("Uncaught exception (of an unknown kind)");
        }
        return false;
    }
};

[[noreturn]] void finish(int code) {
    // Threads end with the process, but children would not: a late FFmpeg goes first.
    child::kill_all();
    log.info("closed (exit code %d)", code);
    logging::shutdown_logging();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

int run(int argc, char** argv) {
    const auto began = std::chrono::steady_clock::now();
    QGuiApplication::setDesktopFileName(DESKTOP_ID);
    logging::setup_logging();
    logging::install_excepthook();
    // Past a file-size limit a write fails with EFBIG and is reported, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // A write to an FFmpeg child that died fails with EPIPE and is reported, instead of ending
    // the program with the child.
    child::ignore_sigpipe();
    QCoreApplication::setOrganizationName("Brisora");
    QCoreApplication::setApplicationName("Brisora");
    auto app = std::make_unique<Application>(argc, argv);

    QStringList paths;
    for (const QString& arg : app->arguments().mid(1)) paths << QDir::cleanPath(QFileInfo(arg).absoluteFilePath());
    std::unique_ptr<single_instance::Server> server = single_instance::claim(paths);
    if (!server) return 0;

    std::optional<std::string> saved;
    const QVariant stored = QSettings().value("ui/language");
    if (stored.isValid()) saved = stored.toString().toStdString();
    std::vector<std::string> tags;
    for (const QString& tag : QLocale::system().uiLanguages()) tags.push_back(tag.toStdString());
    i18n::set_language(i18n::pick_language(saved, tags));
    _install_qt_translations(*app, QString::fromStdString(i18n::language()));
    theme::apply_theme(*app);

    std::vector<std::string> missing = models::missing_models();
    if (!missing.empty()) {
        std::string list;
        for (const std::string& id : missing) list += (list.empty() ? "" : ", ") + id;
        log.warning("models missing: %s (run tools/setup.sh)", list.c_str());
    }

    auto* window = new AppWindow;
    // Before anything is said to have started, so a signal from then on closes in order.
    _close_on_signals(*window);
    _log_first_paint(*window, began);
    window->show();
    log.info("Brisora %s started with %d path(s)", APP_VERSION, int(paths.size()));
    if (!paths.isEmpty()) window->add_photos(paths);
    QObject::connect(server.get(), &single_instance::Server::pathsReceived, window, &AppWindow::_received);

    const int code = app->exec();

    server->close();
    window->qs->sync();
    // A worker still running may yet emit or lock what the window owns: destroy nothing then.
    if (!window->_workers_outlived) {
        for (QWidget* widget : QApplication::topLevelWidgets()) widget->deleteLater();
        server.release()->deleteLater();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app.reset();
    }
    finish(code);
}

}  // namespace
}  // namespace brisora

int main(int argc, char** argv) {
    // Result blocks of 20 MiB are dropped while the user pans; with glibc's sliding mmap threshold
    // they would stay in the heap, so large pictures get mappings of their own, freed on release.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    try {
        return brisora::run(argc, argv);
    } catch (const std::exception& error) {
        brisora::log.exception(brisora::logging::Level::Critical, "Uncaught exception", error);
    } catch (...) {
        brisora::log.critical("Uncaught exception (of an unknown kind)");
    }
    brisora::logging::shutdown_logging();
    return 1;
}
