// The window's job settings: loading, changing and storing the settings values, the settings
// dialog, the choices panel and the time estimate of videos.
#include "app/window.h"

namespace brisora {

ui::SettingsMap AppWindow::_load_settings() {
    return ui::SETTINGS_DEFAULTS;
}

void AppWindow::_settings_changed(const QVariantMap&) {}

void AppWindow::_goal_chosen(const QString&) {}

ui::SettingsDialog* AppWindow::settings_dialog() {
    return nullptr;
}

void AppWindow::_show_settings() {}

void AppWindow::_choose_folder() {}

void AppWindow::_refresh_panel() {}

void AppWindow::_start_estimate() {}

void AppWindow::_estimate_worker(int, std::shared_ptr<const EstimateRequest>, CancelFlagPtr) {}

void AppWindow::_on_estimate(int, const Payload&) {}

}  // namespace brisora
