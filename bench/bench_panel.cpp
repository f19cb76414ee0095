// brisora_bench panel: times the window's refill of the choices panel (values, size lines, footer).
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

// Qt
#include <QApplication>

// ours
#include "ui/goal_panel.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace brisora::bench {
namespace {

int panel_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    const int count = std::max(1, int(args.number_or("refills", 200)));
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance()) {
        static int qt_argc = 1;
        static char name[] = "brisora_bench";
        static char* qt_argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(qt_argc, qt_argv);
        theme::apply_theme(*app);
    }
    ui::GoalPanel panel;
    panel.resize(ui::PANEL_WIDTH, 860);
    panel.show();
    QApplication::processEvents();

    // What the window does after each change in the choose mode; the goal and the enlargement
    // mode alternate, so every refill moves the selection and the size rows.
    const char* const goals[] = {ui::GOAL_SHARP, ui::GOAL_BIG, ui::GOAL_OLD};
    std::vector<double> refill, settle;
    ui::SettingsMap values = ui::SETTINGS_DEFAULTS;
    for (int i = 0; i < count; ++i) {
        values.insert(QStringLiteral("goal"), QString::fromLatin1(goals[i % 3]));
        values.insert(QStringLiteral("big_mode"), QString::fromLatin1(ui::BIG_MODES[(i / 3) % 4]));
        const double t0 = now_ms();
        panel.set_values(values, true, i % 2 == 0, QString::fromLatin1(goals[(i + 1) % 3]));
        panel.set_size_text(QStringLiteral("Becomes %1 × 3000 pixels").arg(4000 + i));
        panel.set_footer(QStringLiteral("Enhance the photo"), true, QStringLiteral("About %1 s").arg(i % 60 + 1));
        const double t1 = now_ms();
        // Layout and painting that the refill causes, once the event loop runs.
        QApplication::processEvents();
        refill.push_back(t1 - t0);
        settle.push_back(now_ms() - t1);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    print_json({{"refills", count},
                {"median_ms", median(refill)},
                {"max_ms", *std::max_element(refill.begin(), refill.end())},
                {"events_median_ms", median(settle)},
                {"events_max_ms", *std::max_element(settle.begin(), settle.end())}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(panel, "panel", "[--refills N]", brisora::bench::panel_command);
