// The bar across the top of the window: program icon, product name and the menu button.
#pragma once

// Qt
#include <QPushButton>
#include <QWidget>

namespace brisora::ui {

/// The window connects `menu_btn` and opens its menu under it. GUI thread only.
class TopBar : public QWidget {
    Q_OBJECT
public:
    explicit TopBar(QWidget* parent = nullptr);

    QPushButton* menu_btn;
};

}  // namespace brisora::ui
