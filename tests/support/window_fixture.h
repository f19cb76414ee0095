// What every test of the main window needs: its own settings store and log, English texts, an
// engine probe that answers at once, and a window whose workers end before it goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/window.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace brisora::test {

/// The processor answer most window tests want from the engine probe.
inline session::EngineInfo plain_cpu(bool) { return {session::ENGINE_CPU, "processor", "", false}; }

/// Presses `button` on the next message box once it is up, and appends its text to `texts`
/// when given (the list must outlive the box).
inline void answer_next_box(QMessageBox::StandardButton button, QStringList* texts = nullptr) {
    QTimer::singleShot(50, [button, texts] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (texts) texts->append(box->text());
            box->button(button)->click();
        } else {
            answer_next_box(button, texts);
        }
    });
}

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path().string()));
        QCoreApplication::setOrganizationName("Brisora");
        QCoreApplication::setApplicationName("Brisora");
        i18n::set_language("en");
        AppWindow::_probe_for_tests = plain_cpu;
    }
    void TearDown() override {
        if (window) {
            // Workers hold the window: let them end before it goes.
            for (const auto& t : window->_threads) t.join(30);
            QCoreApplication::processEvents();
        }
        window.reset();
        i18n::set_language("en");
    }
    /// A new window over the store as it is; its probe answers through `probe`.
    AppWindow& make(std::function<session::EngineInfo(bool)> probe = plain_cpu) {
        AppWindow::_probe_for_tests = std::move(probe);
        window = std::make_unique<AppWindow>();
        return *window;
    }
    /// Waits for every worker of the window and delivers what they posted.
    void settle() {
        for (const auto& t : window->_threads) t.join(30);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
    void seed(std::initializer_list<std::pair<const char*, QVariant>> keys) {
        QSettings store;
        for (const auto& [k, v] : keys) store.setValue(k, v);
        store.sync();
    }
    bool stored(const char* key) {
        QSettings store;
        return store.contains(key);
    }
    AppWindow& w() { return *window; }

    TempDir dir;
    LogCapture log;
    std::unique_ptr<AppWindow> window;
};

}  // namespace brisora::test
