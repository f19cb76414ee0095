// The main window as the screenshot scenes start it.
#pragma once

// standard library
#include <memory>
#include <utility>
#include <vector>

// Qt
#include <QString>
#include <QVariant>

// ours
#include "app/window.h"

namespace brisora::shots {

/// A window over the settings store `store` (emptied, then `seeded` written), speaking `language`,
/// whose engine probe answers the processor (with `note`) at once; 1180 × 760.
std::unique_ptr<AppWindow> app_window(const QString& store,
                                      const std::vector<std::pair<const char*, QVariant>>& seeded = {},
                                      const char* language = "en", const char* note = "");

}  // namespace brisora::shots
