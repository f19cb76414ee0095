// The window's result display: display levels of the current item, result entries and their
// cache, and the read-back of saved results.
#include "app/window.h"

namespace brisora {

void AppWindow::_load_display(const QString&) {}

void AppWindow::_display_worker(int, const QString&, const DisplayKey&) {}

void AppWindow::_on_display(int, const QString&, const Payload&) {}

void AppWindow::_refill(const QString&, const std::optional<std::vector<BlockKey>>&) {}

void AppWindow::_refill_worker(int, const QString&, const QString&, const std::optional<std::vector<BlockKey>>&,
                               std::optional<QSize>, std::optional<std::pair<double, double>>) {}

void AppWindow::_on_refill(int, const QString&, const Payload&) {}

void AppWindow::_view_changed() {}

}  // namespace brisora
