// The window's export run: starting and stopping it, the export worker, the handlers of its
// reports and the commands of the done page.
#include "app/window.h"

namespace brisora {

void AppWindow::_start_run() {}

void AppWindow::_stop_run() {}

void AppWindow::_export_job(std::shared_ptr<const ExportRequest>, CancelFlagPtr) {}

void AppWindow::_on_export_progress(int, double) {}

void AppWindow::_on_export_step(int, const QString&) {}

void AppWindow::_on_export_item(int, const QString&, const QString&) {}

void AppWindow::_on_export_result(int, const Payload&) {}

void AppWindow::_on_export_done(bool) {}

void AppWindow::_open_saved() {}

void AppWindow::_open_folder() {}

void AppWindow::_redo_clicked() {}

}  // namespace brisora
