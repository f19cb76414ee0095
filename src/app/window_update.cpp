// The window's update check and the installer that waits for the close.
#include "app/window.h"

// standard library
#include <system_error>

namespace brisora {

void AppWindow::_check_for_updates(QWidget*) {}

void AppWindow::_clean_downloads() {}

void AppWindow::_start_installer(const std::string&) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "no installer launcher");
}

}  // namespace brisora
