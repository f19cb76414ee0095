// The test helpers that need Qt: the look. Kept apart so Qt-free test programs link without Qt.
#include "support/test_util.h"

#include <cstdlib>

#include <QApplication>

#include "platform/colour_scheme.h"
#include "ui/theme.h"

namespace brisora::test {

void set_colour_scheme(const char* look) {
    if (look)
        ::setenv("BRISORA_COLOR_SCHEME", look, 1);
    else
        ::unsetenv("BRISORA_COLOR_SCHEME");
    platform::recheck_colour_scheme();
}

void apply_theme_once() {
    static bool applied = false;
    if (!applied) {
        theme::apply_theme(*qApp);
        applied = true;
    }
}

}  // namespace brisora::test
