// The window's update flow, offscreen: the check's busy dialog, the offer, the download's progress
// dialog, the signature check and the ready box, against the local HTTPS server, every dialog
// answered by a timer as a user would.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/update_check.h"
#include "app/window.h"
#include "foundation/i18n.h"
#include "foundation/version.h"
#include "platform/https.h"
#include "support/https_test_server.h"
#include "support/test_util.h"
#include "ui/about_dialog.h"
#include "ui/theme.h"

namespace brisora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QString tr(const char* key, std::initializer_list<i18n::Field> fields = {}) {
    return QString::fromStdString(i18n::tr(key, fields));
}

/// An installer signed as the program's own publisher (the build's names), and the authority that
/// issued its certificate; made once per run. Empty paths when the tools are missing.
struct ReleaseFiles {
    fs::path installer, authority;
};
const ReleaseFiles& release_files() {
    static test::TempDir dir;
    static const ReleaseFiles files = [] {
        const fs::path script = test::source_dir().parent_path() / "tools" / "make_update_fixtures.py";
        const int status = test::run("/usr/bin/python3 " + test::shell_quote(script.string()) + " " +
                                     test::shell_quote(dir.path().string()) + " --release " +
                                     test::shell_quote(update_check::EXPECTED_SIGNER) + " " +
                                     test::shell_quote(update_check::EXPECTED_ISSUER + " Test") + " >/dev/null 2>&1");
        if (status != 0) return ReleaseFiles{};
        return ReleaseFiles{dir / "release.exe", dir / "release-ca.pem"};
    }();
    return files;
}

/// What a modal dialog showed when it came up.
struct Seen {
    QString kind;  // "box", "progress" or "about"
    QString title, text, info;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

/// Answers the modal dialogs as they come up, in order, from a timer (it runs inside their
/// nested loops); records what each showed. A step returns false to wait for a later tick.
class Driver {
public:
    using Step = std::function<bool(QWidget*)>;

    explicit Driver(std::deque<Step> steps) : steps_(std::move(steps)) {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(15);
    }

    std::vector<Seen> seen;
    /// (maximum, value) of the progress dialog at each tick it was up.
    std::vector<std::pair<int, int>> progress;
    /// Ticks with no dialog up while a flow ran (the window usable).
    int idle_ticks = 0;
    /// One letter per dialog as it came up (b, p, a), a point for a stretch with none up.
    QString timeline;
    std::function<void()> on_idle;
    /// Called when the download's progress dialog hides.
    std::function<void()> on_progress_hidden;
    bool done() const { return steps_.empty(); }
    AppWindow* window = nullptr;

private:
    void tick() {
        if (clock_.elapsed() > 60000) {  // a step that never matches: end the flow instead of hanging
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
            if (!failed_) ADD_FAILURE() << "a dialog was left unanswered";
            failed_ = true;
            return;
        }
        QWidget* w = QApplication::activeModalWidget();
        if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible() && p->labelText() != tr("update.checking")) {
            progress.emplace_back(p->maximum(), p->value());
            if (on_progress_hidden && !p->property("watched").toBool()) {
                p->setProperty("watched", true);
                p->installEventFilter(&hide_watch_);
            }
        }
        if (!w || !w->isVisible()) {
            if (window && window->_update_running) {
                ++idle_ticks;
                if (!timeline.endsWith('.')) timeline += '.';
                if (on_idle) on_idle();
            }
            return;
        }
        if (w != recorded_) {
            recorded_ = w;
            seen.push_back(describe(w));
            timeline += seen.back().kind.left(1);
        }
        if (w == answered_ || steps_.empty()) return;
        if (steps_.front()(w)) {
            answered_ = w;
            steps_.pop_front();
        }
    }
    static Seen describe(QWidget* w) {
        Seen s;
        s.title = w->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            s.kind = "box";
            s.text = box->text();
            s.info = box->informativeText();
            s.icon = box->icon();
            // The flow's own boxes show their sentences as plain text.
            if (s.title == tr("update.title")) {
                EXPECT_EQ(box->textFormat(), Qt::PlainText) << s.text.toStdString();
            }
        } else if (auto* p = qobject_cast<QProgressDialog*>(w)) {
            s.kind = "progress";
            s.text = p->labelText();
        } else if (qobject_cast<ui::AboutDialog*>(w)) {
            s.kind = "about";
        }
        return s;
    }

    class HideWatch : public QObject {
    public:
        explicit HideWatch(Driver& d) : d_(d) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Hide && d_.on_progress_hidden) d_.on_progress_hidden();
            return false;
        }

    private:
        Driver& d_;
    };

    std::deque<Step> steps_;
    HideWatch hide_watch_{*this};
    QTimer timer_;
    QElapsedTimer clock_;
    QPointer<QWidget> recorded_, answered_;
    bool failed_ = false;
};

/// Clicks the message box's button with this text.
Driver::Step click(const QString& button) {
    return [button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return false;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) {
                b->click();
                return true;
            }
        ADD_FAILURE() << "no button " << button.toStdString() << " on " << box->text().toStdString();
        box->reject();
        return true;
    };
}
/// Presses one of the message box's standard buttons.
Driver::Step press(QMessageBox::StandardButton button) {
    return [button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return false;
        if (QAbstractButton* b = box->button(button)) b->click();
        else {
            ADD_FAILURE() << "no such standard button on " << box->text().toStdString();
            box->reject();
        }
        return true;
    };
}
/// Presses Escape on the message box.
Driver::Step escape() {
    return [](QWidget* w) {
        if (!qobject_cast<QMessageBox*>(w)) return false;
        QTest::keyClick(w, Qt::Key_Escape);
        return true;
    };
}
/// Closes the message box by its title bar.
Driver::Step close_box() {
    return [](QWidget* w) {
        if (!qobject_cast<QMessageBox*>(w)) return false;
        w->close();
        return true;
    };
}
/// Presses the progress dialog's Cancel button (or Escape) once `when` holds.
Driver::Step cancel_progress(std::function<bool()> when = [] { return true; }, bool by_escape = false) {
    return [when, by_escape](QWidget* w) {
        auto* p = qobject_cast<QProgressDialog*>(w);
        if (!p || !when()) return false;
        if (by_escape) {
            QTest::keyClick(p, Qt::Key_Escape);
            return true;
        }
        for (QPushButton* b : p->findChildren<QPushButton*>())
            if (b->text() == tr("dialog.cancel")) b->click();
        return true;
    };
}

const char* const LATEST = "/api/release/latest";

class UpdateDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::update_fixtures() / "unsigned.exe") || release_files().installer.empty())
            GTEST_SKIP() << "openssl or osslsigncode missing here";
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path().string()));
        QCoreApplication::setOrganizationName("Brisora");
        QCoreApplication::setApplicationName("Brisora");
        i18n::set_language("en");
        AppWindow::_probe_for_tests = [](bool) { return session::EngineInfo{"cpu", "processor", "", false}; };
        window = std::make_unique<AppWindow>();
        for (const auto& t : window->_threads) t.join(30);
        window->_launch_installer = [this](const std::string& path) { launched.push_back(path); };
        // The download flow as a system whose installer starts has it; this one's own is below.
        window->_installer_starts = true;
        window->show();
        QCoreApplication::processEvents();

        server = std::make_unique<test::HttpsServer>();
        site = update_check::SITE();
        update_check::_set_site(server->origin());
        platform::_set_https_trust_anchors((test::update_fixtures() / "ca.pem").string());
        update_check::_set_download_dir(folder().string());
        verifier("osslsigncode");
    }
    void TearDown() override {
        if (!window) return;
        release = true;
        for (const auto& t : window->_threads) t.join(30);
        QCoreApplication::processEvents();
        window.reset();
        update_check::_set_site(site);
        platform::_set_https_trust_anchors("");
        update_check::_set_download_dir("");
        update_check::_set_verifier("osslsigncode", {}, update_check::SIGNATURE_TIMEOUT);
    }

    fs::path folder() const { return dir / "Brisora-update"; }
    /// The signature checker: osslsigncode trusting the release authority, or a wrapper around it.
    void verifier(const std::string& program) {
        update_check::_set_verifier(program, {"-CAfile", release_files().authority.string()}, 60);
    }
    /// A checker that first waits `seconds`: the signature check outlasts the transfer.
    /// The check starts by making the file `started` (when given): past the transfer's last piece.
    void slow_verifier(double seconds, const fs::path& started = {}) {
        const fs::path script = dir / "slow-checker";
        const std::string mark = started.empty() ? "" : ": > '" + started.string() + "'\n";
        test::write_file(script, "#!/bin/sh\n" + mark + "sleep " + std::to_string(seconds) + "\nexec osslsigncode \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        verifier(script.string());
    }
    /// The service offers `version`, whose installer is `route`.
    void offer(const std::string& version, const nlohmann::json& route) {
        const nlohmann::json answer = {{"version", version}, {"download_path", "/setup.exe"}};
        server->set({{LATEST, {{"status", 200}, {"body", answer.dump()}}}, {"/setup.exe", route}});
    }
    /// The file, sent with a short pause after its first bytes (the progress dialog is seen up).
    /// Without `length` no Content-Length is sent.
    static nlohmann::json file_route(const fs::path& file, bool length = true) {
        nlohmann::json route = {{"status", 200},
                                {"body_hex", QByteArray::fromStdString(test::read_file(file)).toHex().toStdString()},
                                {"stall", 0.3},
                                {"stall_after", 100}};
        if (!length) route["length"] = nullptr;
        return route;
    }
    int downloads_asked() const {
        int n = 0;
        for (const auto& r : server->requests()) n += r["path"] == "/setup.exe";
        return n;
    }
    /// Runs the flow from the window's menu entry with `driver` answering.
    void run_flow(Driver& driver) {
        driver.window = window.get();
        window->_check_for_updates();
        EXPECT_FALSE(window->_update_running);
    }
    std::vector<Seen> boxes(const Driver& d) const {
        std::vector<Seen> out;
        for (const Seen& s : d.seen)
            if (s.kind == "box") out.push_back(s);
        return out;
    }
    /// Lets late signals arrive.
    static void settle(std::chrono::milliseconds span) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < span.count()) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(10ms);
        }
    }
    bool toast_shown() const { return !window->findChildren<theme::Toast*>().isEmpty(); }
    bool nothing_left() const {
        if (!fs::exists(folder())) return true;
        for (const auto& e : fs::directory_iterator(folder()))
            if (e.path().filename().string().rfind(".signature-", 0) != 0) return false;
        return true;
    }

    test::TempDir dir;
    std::unique_ptr<AppWindow> window;
    std::unique_ptr<test::HttpsServer> server;
    std::string site;
    std::vector<std::string> launched;
    std::atomic<bool> release{false};
};

TEST_F(UpdateDialogs, CancelledCheckShowsNothingEvenWhenTheAnswerComesLater) {
    server->set({{LATEST, {{"status", 200}, {"body", R"({"version": "9.0", "download_path": "/setup.exe"})"}, {"stall", 1}}}});
    Driver driver({cancel_progress()});
    run_flow(driver);
    settle(1500ms);  // the answer arrives after the dialog has gone
    ASSERT_FALSE(driver.seen.empty());
    EXPECT_EQ(driver.seen[0].kind, "progress");
    EXPECT_EQ(driver.seen[0].text, tr("update.checking"));
    EXPECT_EQ(driver.seen[0].title, tr("update.title"));
    EXPECT_TRUE(boxes(driver).empty());
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(UpdateDialogs, UpToDateAndFailedChecksSayOneSentence) {
    struct Case {
        nlohmann::json latest;
        QString text;
        QMessageBox::Icon icon;
    };
    const std::vector<Case> cases = {
        {{{"status", 200}, {"body", R"({"version": "4.0", "download_path": "/x"})"}},
         QString::fromStdString(update_check::describe_check(update_check::OUTCOME_CURRENT).body),
         QMessageBox::Information},
        {{{"status", 500}, {"body", "no"}}, tr("update.http_error", {{"code", "500"}}), QMessageBox::Warning},
        {{{"status", 200}, {"body", "<b>not json</b>"}}, tr("update.unreadable"), QMessageBox::Warning},
    };
    for (const Case& c : cases) {
        server->set({{LATEST, c.latest}});
        Driver driver({press(QMessageBox::Ok)});
        run_flow(driver);
        const auto shown = boxes(driver);
        ASSERT_EQ(shown.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(shown[0].title, tr("update.title"));
        EXPECT_EQ(shown[0].text, c.text);
        EXPECT_EQ(shown[0].icon, c.icon);
    }
    EXPECT_EQ(downloads_asked(), 0);
}

TEST_F(UpdateDialogs, DecliningTheOfferDownloadsNothing) {
    offer("9.0", file_route(release_files().installer));
    for (const Driver::Step& decline : {click(tr("update.not_now")), escape(), close_box()}) {
        Driver driver({decline});
        run_flow(driver);
        const auto shown = boxes(driver);
        ASSERT_EQ(shown.size(), 1u);
        const auto offered = update_check::describe_check(update_check::OUTCOME_AVAILABLE,
                                                          update_check::Release{"9.0", std::nullopt, ""});
        EXPECT_EQ(shown[0].text, QString::fromStdString(offered.title));
        EXPECT_EQ(shown[0].info, QString::fromStdString(offered.body));
        EXPECT_EQ(shown[0].icon, QMessageBox::Question);
    }
    EXPECT_EQ(downloads_asked(), 0);
    EXPECT_TRUE(window->_pending_installer.isEmpty());
}

TEST_F(UpdateDialogs, WhereTheInstallerCannotStartANewerVersionIsOnlyAnnounced) {
    window->_installer_starts = update_check::INSTALLER_STARTS_HERE;
    if (window->_installer_starts) GTEST_SKIP() << "the installer starts on this system";
    server->set({{LATEST, {{"status", 200}, {"body", R"({"version": "9.0", "build_date": "2027-01-05", "download_path": "/setup.exe"})"}}}});
    Driver driver({press(QMessageBox::Ok)});
    run_flow(driver);
    const auto shown = boxes(driver);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Information);
    EXPECT_EQ(shown[0].text, tr("update.available_title", {{"version", "9.0"}}));
    EXPECT_EQ(shown[0].info, tr("update.available_here", {{"version", "9.0"},
                                                            {"released", tr("update.released", {{"date", "2027-01-05"}}).toStdString()},
                                                            {"now", APP_VERSION}}));
    // Nothing promises an install, and nothing is fetched that could not start.
    EXPECT_FALSE(shown[0].info.contains(tr("update.install")));
    EXPECT_EQ(downloads_asked(), 0);
    EXPECT_TRUE(window->_pending_installer.isEmpty());
}

TEST_F(UpdateDialogs, AnnouncedLengthClosesTheProgressAtTheEndAndTheWindowIsFreeDuringTheSignatureCheck) {
    offer("9.0", file_route(release_files().installer));
    slow_verifier(1.0);
    bool menu_disabled = false;
    const fs::path installer = folder() / "BrisoraSetup-9.0.exe";
    std::vector<bool> verified_at_hide;
    Driver driver({click(tr("update.install")), click(tr("update.install_on_close"))});
    driver.on_progress_hidden = [&] { verified_at_hide.push_back(fs::exists(installer)); };
    driver.on_idle = [&] {
        // While the flow runs the menu's entry is off and a second start does nothing.
        QMenu* m = window->menu();
        for (QAction* a : m->actions())
            if (a->text() == tr("about.check_updates")) menu_disabled = !a->isEnabled();
        m->deleteLater();
        window->_check_for_updates();
    };
    run_flow(driver);
    EXPECT_TRUE(driver.done());
    EXPECT_GT(driver.idle_ticks, 5);  // the window was usable while the signature was checked
    EXPECT_TRUE(menu_disabled);
    // The dialog went at 100 %, before the signature check had answered.
    EXPECT_EQ(verified_at_hide, std::vector<bool>{false});
    const auto shown = boxes(driver);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, tr("update.ready_title", {{"version", "9.0"}}));
    EXPECT_EQ(shown[1].info, tr("update.ready"));
    EXPECT_EQ(shown[1].icon, QMessageBox::Information);
    EXPECT_EQ(window->_pending_installer.toStdString(), installer.string());
    EXPECT_EQ(test::read_file(installer), test::read_file(release_files().installer));
    EXPECT_TRUE(toast_shown());
    EXPECT_EQ(server->requests().size(), 2u);  // no second check

    // Afterwards the entry is on again; the installer starts at the close.
    QMenu* m = window->menu();
    for (QAction* a : m->actions()) {
        if (a->text() == tr("about.check_updates")) {
            EXPECT_TRUE(a->isEnabled());
        }
    }
    delete m;
    window->close();
    EXPECT_EQ(launched, std::vector<std::string>{installer.string()});
}

TEST_F(UpdateDialogs, NoLengthKeepsABusyBarUntilTheReport) {
    offer("9.0", file_route(release_files().installer, false));
    slow_verifier(1.0);
    const fs::path installer = folder() / "BrisoraSetup-9.0.exe";
    std::vector<bool> verified_at_hide;
    Driver driver({click(tr("update.install")), escape()});
    driver.on_progress_hidden = [&] { verified_at_hide.push_back(fs::exists(installer)); };
    run_flow(driver);
    EXPECT_TRUE(driver.done());
    ASSERT_FALSE(driver.progress.empty());
    bool busy_bar = false;
    for (const auto& [maximum, value] : driver.progress) {
        EXPECT_FALSE(maximum == 100 && value > 0) << value;  // never a percentage
        busy_bar = busy_bar || maximum == 0;
    }
    EXPECT_TRUE(busy_bar);
    // The dialog stayed until the worker had reported: the installer was verified and named by then.
    EXPECT_EQ(verified_at_hide, std::vector<bool>{true});
    // Escape on the ready box counts as "when I close".
    EXPECT_EQ(window->_pending_installer.toStdString(), (folder() / "BrisoraSetup-9.0.exe").string());
    EXPECT_TRUE(toast_shown());
}

TEST_F(UpdateDialogs, ProgressIsTheTruncatedPercentage) {
    offer("9.0", {{"status", 200}, {"body_size", 1000}, {"stall", 1}, {"stall_after", 999}});
    Driver driver({click(tr("update.install")), press(QMessageBox::Ok)});
    run_flow(driver);
    bool seen_99 = false;
    for (const auto& [maximum, value] : driver.progress) {
        EXPECT_EQ(maximum, 100);
        seen_99 = seen_99 || value == 99;
    }
    EXPECT_TRUE(seen_99);
    // Not an installer at all: refused, and the file is gone.
    const auto shown = boxes(driver);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].text.startsWith("The update wasn't installed: the installer's signature is not valid ("))
        << shown[1].text.toStdString();
    EXPECT_EQ(shown[1].icon, QMessageBox::Warning);
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(window->_pending_installer.isEmpty());
}

TEST_F(UpdateDialogs, RefusedInstallerSaysWhyAndLeavesNoFile) {
    offer("9.0", file_route(test::update_fixtures() / "unsigned.exe"));
    Driver driver({click(tr("update.install")), press(QMessageBox::Ok)});
    run_flow(driver);
    const auto shown = boxes(driver);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].text.startsWith(
        tr("update.not_installed", {{"reason", "the installer's signature is not valid ("}}).chopped(1)))
        << shown[1].text.toStdString();
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(window->_pending_installer.isEmpty());
    EXPECT_FALSE(toast_shown());
}

TEST_F(UpdateDialogs, CancelledDownloadEndsSilentlyWithNoFile) {
    // The stall must outlast the progress dialog's coming up on a busy machine; the cancel is
    // seen when the transfer's next piece arrives, after it.
    offer("9.0", {{"status", 200}, {"body_size", 5000}, {"stall", 5}, {"stall_after", 100}});
    for (const bool by_escape : {false, true}) {
        Driver driver({click(tr("update.install")), cancel_progress([] { return true; }, by_escape)});
        run_flow(driver);
        settle(300ms);
        EXPECT_EQ(boxes(driver).size(), 1u) << by_escape;  // the offer alone
        EXPECT_TRUE(window->_pending_installer.isEmpty());
        // The transfer ends at its next piece; then nothing is left.
        QElapsedTimer t;
        t.start();
        while (!nothing_left() && t.elapsed() < 15000) settle(50ms);
        EXPECT_TRUE(nothing_left()) << by_escape;
    }
}

TEST_F(UpdateDialogs, CancelAfterTheLastPieceNoLongerStopsTheInstall) {
    offer("9.0", file_route(release_files().installer, false));
    // Without a length the transfer's end is its closing; a whole part file alone does not say the
    // worker has seen that yet, the check's start does.
    const fs::path checking = dir / "checking";
    slow_verifier(1.5, checking);
    Driver driver({click(tr("update.install")),
                   cancel_progress([&] { return fs::exists(checking); }),
                   click(tr("update.install_on_close"))});
    run_flow(driver);
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(window->_pending_installer.toStdString(), (folder() / "BrisoraSetup-9.0.exe").string());
}

TEST_F(UpdateDialogs, InstallNowFromAboutClosesAboutThenTheWindowWhichStartsTheInstaller) {
    offer("9.0", file_route(release_files().installer));
    QPointer<ui::AboutDialog> about;
    Driver driver({[&](QWidget* w) {
                       about = qobject_cast<ui::AboutDialog*>(w);
                       if (!about) return false;
                       // Clicked from the event loop: the flow runs nested, and this tick must end first.
                       QTimer::singleShot(0, about->check_updates_btn, &QPushButton::click);
                       return true;
                   },
                   click(tr("update.install")), click(tr("update.install_now"))});
    driver.window = window.get();
    window->_show_about();
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(!about || !about->isVisible());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(launched, std::vector<std::string>{(folder() / "BrisoraSetup-9.0.exe").string()});
}

TEST_F(UpdateDialogs, InstallNowDuringAnExportAsksAndADeclinedCloseLeavesItPending) {
    offer("9.0", file_route(release_files().installer));
    window->_export_thread = window->_spawn([this] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    Driver driver({click(tr("update.install")), click(tr("update.install_now")), press(QMessageBox::No)});
    run_flow(driver);
    EXPECT_TRUE(driver.done());
    const auto shown = boxes(driver);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].text, tr("close.while_exporting"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(toast_shown());
    EXPECT_TRUE(launched.empty());
    release = true;
    for (const auto& t : window->_threads) t.join(30);
    window->close();
    EXPECT_EQ(launched, std::vector<std::string>{(folder() / "BrisoraSetup-9.0.exe").string()});
}

TEST_F(UpdateDialogs, ACloseDuringTheWaitEndsTheFlowWithNoBox) {
    offer("9.0", file_route(release_files().installer));
    slow_verifier(1.5);
    Driver driver({click(tr("update.install"))});
    driver.on_idle = [&] {
        // Once the transfer has ended and its dialog has gone.
        if (!driver.progress.empty() && window->isVisible()) window->close();
    };
    run_flow(driver);
    settle(2500ms);  // the report arrives after the flow has ended
    EXPECT_EQ(boxes(driver).size(), 1u);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->_pending_installer.isEmpty());
    EXPECT_TRUE(launched.empty());
}

}  // namespace
}  // namespace brisora
