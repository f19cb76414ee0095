// Which release this is and when it was built; written by the build.
#pragma once

namespace brisora {

extern const char* const APP_VERSION;
extern const char* const BUILD_DATE;
/// The desktop entry's name without ".desktop": the window names it so docks find its icon.
extern const char* const DESKTOP_ID;

}  // namespace brisora
