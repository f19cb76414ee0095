// The window's photo list: adding, removing and ticking items, framing, the screen modes and
// the strip's thumbnails.
#include "app/window.h"

namespace brisora {

void AppWindow::add_photos(const QStringList&) {}

void AppWindow::_ask_photos() {}

void AppWindow::_add_item(const QString&) {}

void AppWindow::_remove_photos(const QStringList&) {}

void AppWindow::_clear_photos() {}

void AppWindow::_edit_photo(const QString&) {}

void AppWindow::_toggle_tick(const QString&) {}

void AppWindow::_tick_range(const QString&) {}

void AppWindow::_select_all(bool) {}

void AppWindow::_select_all_clicked() {}

void AppWindow::_strip_changed(QListWidgetItem*, QListWidgetItem*) {}

QPixmap AppWindow::_strip_icon(const QString&) {
    return QPixmap();
}

void AppWindow::_show_mode() {}

void AppWindow::_view_changed() {}

void AppWindow::_load_thumb(const QString&) {}

void AppWindow::_on_thumb(const QString&, const Payload&) {}

}  // namespace brisora
