// Which release this is and when it was built; written by the build.
#pragma once

namespace brisora {

extern const char* const APP_VERSION;
extern const char* const BUILD_DATE;

}  // namespace brisora
