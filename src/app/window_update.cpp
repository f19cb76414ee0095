// The window's update check and the installer that waits for the close.
#include "app/window.h"

// standard library
#include <chrono>
#include <memory>
#include <thread>

// Qt
#include <QApplication>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>

// ours
#include "app/update_check.h"
#include "app/update_worker.h"
#include "foundation/i18n.h"
#include "foundation/logging_setup.h"
#include "foundation/version.h"
#include "ui/theme.h"

namespace brisora {

namespace {

const logging::Logger LOG("main");

QString text(const char* key, std::initializer_list<i18n::Field> fields = {}) {
    return QString::fromStdString(i18n::tr(key, fields));
}

/// An information or warning box titled for updates; its sentence is shown as plain text, since
/// an error may carry words the server sent.
void say(QWidget* parent, const QString& sentence, bool warning) { _update_sentence_box(sentence, warning, parent)->exec(); }

/// Sets a flag for the life of a scope.
class Raised {
public:
    // Clears to false rather than restoring an earlier value, so the flag must be false
    // beforehand; _check_for_updates tests it first.
    explicit Raised(bool& flag) : _flag(flag) { _flag = true; }
    ~Raised() { _flag = false; }
    // Copying is ruled out because the first copy to be destroyed would lower the flag while the
    // flow still runs.
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;

private:
    bool& _flag;
};

}  // namespace

// ---- the flow's boxes -----------------------------------------------------------------------

std::unique_ptr<QMessageBox> _update_sentence_box(const QString& sentence, bool warning, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(warning ? QMessageBox::Warning : QMessageBox::Information,
                                             text("update.title"), sentence, QMessageBox::Ok, parent);
    // Without this Qt guesses the format and would render text that looks like markup as rich
    // text.
    box->setTextFormat(Qt::PlainText);
    return box;
}

std::unique_ptr<QMessageBox> _update_offer_box(const update_check::UpdateInfo& info, bool installs, QWidget* parent) {
    // The two branches mix an lvalue and a temporary, so the result is a temporary string whose
    // life this const reference extends to the end of the function. With no release the version is
    // empty.
    const std::string& version = info.release ? info.release->version : std::string();
    auto box = std::make_unique<QMessageBox>(installs ? QMessageBox::Question : QMessageBox::Information,
                                             text("update.title"), QString::fromStdString(info.title),
                                             QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    if (!installs) {
        // The installer could not start here: the news, and where an update comes from instead.
        const std::string released = info.release && info.release->build_date
                                         ? i18n::tr("update.released", {{"date", *info.release->build_date}})
                                         : std::string();
        box->setInformativeText(
            text("update.available_here", {{"version", version}, {"released", released}, {"now", APP_VERSION}}));
        box->setStandardButtons(QMessageBox::Ok);
        return box;
    }
    box->setInformativeText(QString::fromStdString(info.body));
    QPushButton* install = box->addButton(text("update.install"), QMessageBox::AcceptRole);
    box->addButton(text("update.not_now"), QMessageBox::RejectRole);
    // The default button doubles as the mark of consent: _check_for_updates compares
    // clickedButton() with defaultButton(), so moving the default to another button would change
    // what counts as a yes.
    box->setDefaultButton(install);
    return box;
}

std::unique_ptr<QProgressDialog> _update_progress_dialog(const std::string& version, QWidget* parent) {
    auto progress = std::make_unique<QProgressDialog>(text("update.downloading", {{"version", version}}),
                                                      text("dialog.cancel"), 0, 100, parent);
    progress->setWindowTitle(text("update.title"));
    progress->setWindowModality(Qt::WindowModal);
    // By default the dialog holds back for a few seconds to see whether the work is long enough to
    // need it; zero shows it at once.
    progress->setMinimumDuration(0);
    return progress;
}

// Offers to install now or on close. As in the offer box, the default button is what the caller
// tests for, here to decide whether to close the window right away.
std::unique_ptr<QMessageBox> _update_ready_box(const std::string& version, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Information, text("update.title"),
                                             text("update.ready_title", {{"version", version}}), QMessageBox::NoButton,
                                             parent);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(text("update.ready"));
    QPushButton* now = box->addButton(text("update.install_now"), QMessageBox::AcceptRole);
    box->addButton(text("update.install_on_close"), QMessageBox::RejectRole);
    box->setDefaultButton(now);
    return box;
}

// ---- the flow ----------------------------------------------------------------------------------

void AppWindow::_check_for_updates(QWidget* parent) {
    // Each exec() below runs a nested event loop, so this method can be entered again while an
    // earlier call is still on the stack.
    if (_update_running) return;  // one flow at a time; its dialogs are already up
    const Raised running(_update_running);
    if (!parent) parent = this;
    // The parent may be destroyed during a nested event loop; QPointer then turns null, where the
    // raw pointer would dangle. That is why gone() is tested after a dialog returns and before
    // parent is used again.
    const QPointer<QWidget> guard(parent);
    // A close of the window while a dialog or the wait runs ends the flow with no box.
    const auto gone = [this, &guard] { return !guard || !isVisible(); };
    const std::shared_ptr<_UpdateWorker> worker = _UpdateWorker::make();

    // A range of 0 to 0 makes the bar a moving busy indicator, since a check has no measurable
    // progress.
    QProgressDialog busy(text("update.checking"), text("dialog.cancel"), 0, 0, parent);
    busy.setWindowTitle(text("update.title"));
    busy.setWindowModality(Qt::WindowModal);
    busy.setMinimumDuration(0);
    // The result lives past this call: a late answer of a cancelled check lands here unseen.
    auto result = std::make_shared<std::pair<bool, std::pair<Payload, QString>>>();
    // The dialog is the receiver, so the queued answer runs on its thread and the connection ends
    // with it; the captured reference to busy therefore cannot outlive the dialog.
    connect(worker.get(), &_UpdateWorker::checked, &busy,
            [result, &busy](const Payload& release, const QString& error) {
                *result = {true, {release, error}};
                // The result is stored first, because reset() hides the dialog and so ends exec()
                // below, after which result is read at once.
                busy.reset();
            },
            Qt::QueuedConnection);
    worker->start_check();
    busy.exec();
    // The first member stays false unless an answer arrived, which tells a cancelled dialog from
    // one that the answer closed.
    if (!result->first || gone()) return;  // cancelled: not a word
    const auto& [release_payload, error] = result->second;
    if (!error.isEmpty()) {
        say(parent, error, true);
        return;
    }
    const update_check::Release release = release_payload.get<update_check::Release>();
    // A release that is_newer does not accept counts as current, so it leads to the plain sentence
    // box and never to an offer.
    const std::string outcome = update_check::is_newer(release.version) ? update_check::OUTCOME_AVAILABLE
                                                                        : update_check::OUTCOME_CURRENT;
    const update_check::UpdateInfo info = update_check::describe_check(outcome, release);
    LOG.info("update check: %s is %s here", release.version.c_str(), outcome.c_str());
    if (outcome == update_check::OUTCOME_CURRENT) {
        say(parent, QString::fromStdString(info.body), false);
        return;
    }
    const std::unique_ptr<QMessageBox> offer = _update_offer_box(info, _installer_starts, parent);
    offer->exec();
    // When the installer cannot start, the box was only news, so the flow ends whichever way it
    // was dismissed. Otherwise anything but the install button, including closing the box, is a
    // no.
    if (!_installer_starts || offer->clickedButton() != offer->defaultButton() || gone()) return;
    _download_update(release, parent, worker);
}

void AppWindow::_download_update(const update_check::Release& release, QWidget* parent,
                                 const std::shared_ptr<_UpdateWorker>& worker) {
    const QPointer<QWidget> guard(parent);
    const auto gone = [this, &guard] { return !guard || !isVisible(); };
    // The download, then its signature check, on the worker's second thread.
    const std::unique_ptr<QProgressDialog> dialog = _update_progress_dialog(release.version, parent);
    QProgressDialog& progress = *dialog;
    auto report = std::make_shared<std::pair<bool, std::pair<QString, QString>>>();
    connect(worker.get(), &_UpdateWorker::progressed, &progress,
            [&progress](qint64 done, qint64 total) {
                // A known total gives a percentage: 50 of 200 bytes is 50 * 100 / 200 = 25.
                // Multiplying first matters, as 50 / 200 in integers would be 0. The maximum is
                // set again each time because an earlier report without a total may have turned
                // the bar into a busy indicator.
                if (total > 0) {
                    progress.setMaximum(100);
                    progress.setValue(int(done * 100 / total));
                } else {
                    progress.setMaximum(0);
                }
            },
            Qt::QueuedConnection);
    connect(worker.get(), &_UpdateWorker::downloaded, &progress,
            [report, &progress](const QString& path, const QString& failure) {
                *report = {true, {path, failure}};
                progress.reset();
            },
            Qt::QueuedConnection);
    // Cancelling only raises a flag on the worker; the wait below still runs until the worker
    // reports. The same flag later keeps the resulting failure from being shown.
    connect(&progress, &QProgressDialog::canceled, &progress, [worker] { worker->cancel = true; });
    worker->start_download(release);
    progress.exec();
    // The dialog may end at 100 % before the signature is checked; wait for the report, responsive.
    while (!report->first) {
        if (gone()) return;
        // The downloaded signal is queued to this thread, so it is delivered only when events are
        // processed; without this call the loop would never see the report. The short sleep keeps
        // the loop from spinning a core.
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (gone()) return;
    const auto& [path, failure] = report->second;
    if (!failure.isEmpty()) {
        // A failure after the user cancelled is the expected end of the download, so it gets no
        // box.
        if (!worker->cancel) say(parent, failure, true);
        return;
    }
    const std::unique_ptr<QMessageBox> ready = _update_ready_box(release.version, parent);
    ready->exec();
    // Stored whichever button was chosen, and before close() below, so the path is already in
    // place when the window closes.
    _pending_installer = path;
    if (ready->clickedButton() == ready->defaultButton()) {
        // The parent may be a separate window, which is closed first; the guard covers its
        // destruction while the box was open. When the parent is this window, the call below
        // closes it alone.
        if (guard && guard != this) guard->close();
        close();
    }
    // Reached with the window visible when the user chose to wait, or when close() did not hide
    // it; the toast then reminds them that an installer is pending.
    if (isVisible()) theme::show_toast(centralWidget(), text("update.pending_title"), text("update.pending"));
}

void AppWindow::_clean_downloads() { update_check::clean_downloads(); }

void AppWindow::_start_installer(const std::string& path) { update_check::launch_installer(path); }

}  // namespace brisora
