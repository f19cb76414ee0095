// Where the desktop portal answers on the session bus (settings, inhibit and the rest).
#pragma once

namespace brisora::platform {

inline constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

}  // namespace brisora::platform
