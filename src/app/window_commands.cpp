// The window's commands beyond its widgets' signals: the close, shortcuts, the top-bar menu,
// drag and drop, the language switch and bringing the window to the front.
#include "app/window.h"

// standard library
#include <algorithm>
#include <system_error>

// system
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

// Qt
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>

// ours
#include "engine/session.h"
#include "foundation/logging_setup.h"
#include "platform/child_process.h"
#include "ui/about_dialog.h"
#include "ui/compare_view.h"
#include "ui/main_view.h"
#include "ui/start_view.h"
#include "ui/theme.h"
#include "ui/top_bar.h"
#include "ui/trim_dialog.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

/// Seconds the workers get to remove their part files once their child processes are killed
/// (never more than the close's deadline).
constexpr double CLEANUP_S = 5.0;

QList<QTranslator*>& translators() {
    static QList<QTranslator*> list;
    return list;
}

std::vector<std::string> system_tags() {
    std::vector<std::string> tags;
    for (const QString& tag : QLocale::system().uiLanguages()) tags.push_back(tag.toStdString());
    return tags;
}

// Termination signals reach the event loop through a self-pipe: a handler may only write().
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

// ---- languages -------------------------------------------------------------------------------

QString _system_language() {
    return QString::fromStdString(i18n::system_language(system_tags()));
}

const QList<QTranslator*>& _translators() {
    return translators();
}

void _install_qt_translations(QApplication& app, const QString& code) {
    for (QTranslator* old : translators()) {
        QApplication::removeTranslator(old);
        old->deleteLater();
    }
    translators().clear();
    if (code == QString::fromUtf8(i18n::DEFAULT_LANGUAGE.data(), int(i18n::DEFAULT_LANGUAGE.size()))) return;
    const QString beside = QString::fromStdString((program_dir() / "translations").string());
    const QString qt_own = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString& folder : {beside, qt_own}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(QLocale(code), "qtbase", "_", folder)) {
            QApplication::installTranslator(translator);
            translators().append(translator);
            break;
        }
        delete translator;
    }
    log.info("interface language: %s (Qt translations %s)", qPrintable(code),
             translators().isEmpty() ? "not found" : "loaded");
}

// ---- the close ------------------------------------------------------------------------------

void AppWindow::closeEvent(QCloseEvent* event) {
    // A close that waits on its question is the only one.
    if (_close_question) {
        event->ignore();
        return;
    }
    if (_busy() && !_close_confirmed) {
        QMessageBox question(QMessageBox::Question, qtr("app.name"), qtr("close.while_exporting"),
                             QMessageBox::Yes | QMessageBox::No, this);
        _close_question = &question;
        const int answer = question.exec();
        _close_question = nullptr;
        // The run may have ended meanwhile, which answers Yes: nothing is left to stop.
        if (answer != QMessageBox::Yes && !_close_confirmed) {
            event->ignore();
            return;
        }
    }
    _close_confirmed = false;
    for (ui::TrimDialog* dialog : findChildren<ui::TrimDialog*>())
        if (dialog->isVisible()) dialog->reject();
    _export_cancel->store(true);
    _estimate_cancel->store(true);
    _estimate_timer->stop();
    qs->setValue("window/geometry", saveGeometry());
    hide();
    QCoreApplication::processEvents();

    // Jobs waiting in a lane have not begun: they are dropped, not waited for.
    for (auto& lane : _lanes)
        if (lane) lane->drop_waiting();
    QElapsedTimer clock;
    clock.start();
    for (const WorkerHandle& thread : _threads)
        thread.join(std::max(0.0, _close_deadline_s - double(clock.elapsed()) / 1000.0));
    auto outlived = [this] {
        return std::any_of(_threads.begin(), _threads.end(), [](const auto& t) { return t.running(); });
    };
    _workers_outlived = outlived();
    if (_workers_outlived) {
        // A worker may be waiting on FFmpeg (a mux runs for minutes): its children would outlive
        // the process and leave part files. Killed, they let the worker clean up and end.
        log.warning("workers still running after %g s; their child processes are ended", _close_deadline_s);
        child::kill_all();
        QElapsedTimer grace;
        grace.start();
        for (const WorkerHandle& thread : _threads)
            thread.join(std::max(0.0, std::min(CLEANUP_S, _close_deadline_s) - double(grace.elapsed()) / 1000.0));
        _workers_outlived = outlived();
        if (_workers_outlived) log.warning("workers still running; they end with the process");
    }

    try {
        _note_gpu_work(shell::_GPU_PROBE_PENDING, false, true);
        _note_gpu_work(shell::_GPU_RUN_PENDING, false, true);
        session::release_sessions();
    } catch (const std::exception& error) {
        log.exception(logging::Level::Error, "the close could not end the engine's work", error);
    }
    const std::string installer = _pending_installer.toStdString();
    if (!installer.empty() && QFile::exists(_pending_installer)) {
        try {
            _launch_installer(installer);
        } catch (const std::exception& error) {
            log.exception(logging::Level::Error, "could not start the installer " + installer, error);
        }
    }
    QMainWindow::closeEvent(event);
}

void AppWindow::_close_on_signal() {
    // One signal closes; more (a log-out may send several) find that close under way or done.
    if (_signalled) return;
    _signalled = true;
    log.info("termination signal: closing");
    _close_confirmed = true;
    // A close waiting on its question goes on with Yes; Qt ignores a close() within a close.
    if (_close_question) _close_question->done(QMessageBox::Yes);
    else close();
}

void _close_on_signals(AppWindow& window) {
    if (g_signal_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte;
        [[maybe_unused]] const auto n = ::read(g_signal_pipe[0], &byte, 1);
        window._close_on_signal();
    });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// ---- shortcuts -------------------------------------------------------------------------------

void AppWindow::_make_shortcuts() {
    // The compare view is looked up when the key is pressed: a language switch replaces it.
    auto zoom = [this](std::function<void(ui::CompareView*)> action) {
        return [this, action] {
            if (mode == shell::MODE_EMPTY || !main_view) return;
            action(main_view->compare);
        };
    };
    auto zoom_by = [&](double factor) { return zoom([factor](ui::CompareView* c) { c->zoom_by(factor); }); };
    const std::vector<std::pair<QKeySequence, std::function<void()>>> table = {
        {QKeySequence::Open, [this] { if (!_busy()) _ask_photos(); }},
        {QKeySequence::Delete, [this] { if (!current.isEmpty() && !_busy()) _remove_photos({current}); }},
        {QKeySequence::SelectAll, [this] { _select_all(true); }},
        {QKeySequence("+"), zoom_by(1.25)},
        {QKeySequence("="), zoom_by(1.25)},
        {QKeySequence::ZoomIn, zoom_by(1.25)},
        {QKeySequence("-"), zoom_by(0.8)},
        {QKeySequence::ZoomOut, zoom_by(0.8)},
        {QKeySequence("0"), zoom([](ui::CompareView* c) { c->zoom_fit(); })},
        {QKeySequence("1"), zoom([](ui::CompareView* c) { c->zoom_actual(); })},
    };
    _shortcuts.clear();
    for (const auto& [keys, command] : table) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, command);
        _shortcuts.append(shortcut);
    }
}

// ---- the top-bar menu -----------------------------------------------------------------------

QMenu* AppWindow::menu() {
    auto* m = new QMenu(this);
    connect(m->addAction(qtr("s.menu.settings")), &QAction::triggered, this, &AppWindow::_show_settings);
    QString stored = qs->value("ui/language", QString()).toString();
    if (stored.isEmpty()) stored = QString::fromUtf8(i18n::SYSTEM.data(), int(i18n::SYSTEM.size()));
    m->addMenu(ui::language_menu(m, stored, _system_language(),
                                 [this](const QString& choice) { _language_chosen(choice); }));
    m->addSeparator();
    QAction* check = m->addAction(qtr("about.check_updates"));
    check->setEnabled(!_update_running);  // a flow already runs
    connect(check, &QAction::triggered, this, [this] { _check_for_updates(); });
    connect(m->addAction(theme::icon("about"), qtr("footer.about")), &QAction::triggered, this,
            &AppWindow::_show_about);
    return m;
}

void AppWindow::_show_menu() {
    QMenu* m = menu();
    // Placed from the button before exec: an entry may rebuild the top bar meanwhile.
    QPushButton* button = top->menu_btn;
    const QPoint at = button->mapToGlobal(QPoint(button->width() - m->sizeHint().width(), button->height()));
    m->exec(at);
    m->deleteLater();
}

void AppWindow::_show_about() {
    ui::AboutDialog dialog(_engine_text(), this, [this](ui::AboutDialog* about) { _check_for_updates(about); });
    dialog.exec();
}

// ---- drag and drop ---------------------------------------------------------------------------

void AppWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls() || _busy()) return;
    event->acceptProposedAction();
    start_view->set_drag_over(true);
}

void AppWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls() && !_busy()) event->acceptProposedAction();
}

void AppWindow::dragLeaveEvent(QDragLeaveEvent*) {
    start_view->set_drag_over(false);
}

void AppWindow::dropEvent(QDropEvent* event) {
    start_view->set_drag_over(false);
    const QStringList paths = _local_paths(event->mimeData());
    if (paths.isEmpty() || _busy()) return;
    event->acceptProposedAction();
    add_photos(paths);
}

QStringList AppWindow::_local_paths(const QMimeData* data) {
    QStringList paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    return paths;
}

// ---- the language switch ----------------------------------------------------------------------

void AppWindow::_language_chosen(const QString& choice) {
    if (_busy()) {
        ui::inform(this, qtr("footer.language"), qtr("language.busy"));
        return;
    }
    qs->setValue("ui/language", choice);
    const std::string code = i18n::pick_language(choice.toStdString(), system_tags());
    if (code == i18n::language()) return;
    i18n::set_language(code);
    _install_qt_translations(*qobject_cast<QApplication*>(QCoreApplication::instance()), QString::fromStdString(code));
    setWindowTitle(qtr("app.name"));
    _build();
    if (engine_info) _on_engine(*engine_info);
}

void AppWindow::_received(const QStringList& paths) {
    if (!paths.isEmpty() && !_busy()) add_photos(paths);
    _bring_to_front();
}

void AppWindow::_bring_to_front() {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
}

}  // namespace brisora
