// The system's light or dark preference, and a notice when it changes.
#pragma once

// standard library
#include <functional>

class QObject;

namespace brisora::platform {

enum class ColourScheme { Unknown, Light, Dark };

/// The scheme in force now. `BRISORA_COLOR_SCHEME` ("dark" or "light") wins when set;
/// otherwise the desktop's preference; Unknown when nothing says (no session bus, no portal,
/// no preference). Read afresh on every call apart from the desktop's value, which is kept
/// up to date by its change signal. GUI thread only; needs the application object.
ColourScheme colour_scheme();

/// Calls `on_change` on the GUI thread each time `colour_scheme()` starts giving another
/// value; the call stops when `context` is destroyed.
void on_colour_scheme_changed(QObject* context, std::function<void(ColourScheme)> on_change);

/// Reads the scheme again and announces it when it differs from the last one announced.
/// The desktop's change signal ends here; tests call it after changing the environment.
void recheck_colour_scheme();

}  // namespace brisora::platform
