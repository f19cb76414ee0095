/*
 * Builds the main window in a known state for a picture. The settings store, the language and the
 * engine probe are all put in place before the window is constructed, and its workers are joined
 * afterwards, so the scene does not depend on the user's settings or on timing.
 */
#include "shots_app.h"

// Qt
#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace brisora::shots {

std::unique_ptr<AppWindow> app_window(const QString& store,
                                      const std::vector<std::pair<const char*, QVariant>>& seeded,
                                      const char* language, const char* note) {
    QDir(store).removeRecursively();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store);
    if (!seeded.empty()) {
        QSettings settings;
        for (const auto& [key, value] : seeded) settings.setValue(key, value);
        settings.sync();
    }
    i18n::set_language(language);
    // The probe function outlives this call, so it keeps its own copy of the text instead of the
    // caller's pointer.
    const std::string note_key = note;
    AppWindow::_probe_for_tests = [note_key](bool) {
        return session::EngineInfo{session::ENGINE_CPU, "processor", note_key, false};
    };
    auto w = std::make_unique<AppWindow>();
    // The probe worker answers through the window: let it finish before the window can go.
    for (const auto& t : w->_threads) t.join(10);
    QCoreApplication::processEvents();
    w->resize(1180, 760);
    return w;
}

}  // namespace brisora::shots
