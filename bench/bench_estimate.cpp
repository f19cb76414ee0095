// brisora_bench estimate: the photo time estimate against real runs of the window's export on this
// computer's processor. For each job (each quality, and the old-photo restoration), one earlier run
// teaches the estimate this processor's speed as the window learns it; then photos of each size are
// estimated and run, and each estimate's ratio to the real time is printed.
#include "bench.h"
#include "bench_window.h"

// standard library
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

// Qt
#include <QImage>
#include <QPainter>

// ours
#include "app/window.h"
#include "engine/estimate.h"
#include "engine/session.h"

namespace brisora::bench {
namespace {

constexpr const char* USAGE =
    "OUTDIR [--sizes 0.2,2,12] [--learn 2] [--jobs fast,standard,max,scratches] [--models DIR]";

/// A photo of about `mp` megapixels at 4:3: skies, hills, fine noise and, for the old-photo
/// job, thin bright scratches and specks, so the detector has as much to find as on a real one.
std::string make_photo(const std::filesystem::path& folder, double mp, bool scratched) {
    const int w = int(std::lround(std::sqrt(mp * 1e6 * 4 / 3))), h = int(std::lround(w * 3 / 4.0));
    QImage image(w, h, QImage::Format_RGB32);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 6.0);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double hills = h * (0.55 + 0.08 * std::sin(x * 9.0 / w));
            const double t = double(y) / h;
            const double base = y < hills ? 200 - 60 * t : 90 + 30 * std::sin(x * 40.0 / w) * std::cos(y * 30.0 / h);
            const auto c = [&](double v) { return std::clamp(int(v + noise(rng)), 0, 255); };
            row[x] = qRgb(c(base * 0.9), c(base), c(base * (y < hills ? 1.1 : 0.7)));
        }
    }
    if (scratched) {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const int scratches = int(8 * std::max(1.0, mp / 2));
        for (int i = 0; i < scratches; ++i) {
            p.setPen(QPen(QColor(245, 245, 240), 1 + (i % 2)));
            const QPointF a(u(rng) * w, u(rng) * h * 0.2), b(a.x() + (u(rng) - 0.5) * w * 0.2, h * (0.6 + 0.4 * u(rng)));
            p.drawLine(a, b);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(240, 240, 235));
        for (int i = 0; i < scratches * 10; ++i) p.drawEllipse(QPointF(u(rng) * w, u(rng) * h), 1.5, 1.5);
    }
    std::ostringstream name;
    name << "photo_" << mp << (scratched ? "_old" : "") << ".jpg";
    const std::filesystem::path path = folder / name.str();
    image.save(QString::fromStdString(path.string()), "JPG", 92);
    return path.string();
}

/// What one photo's run took: the seconds of its two stages as the window sees them, and of
/// the model loads within each.
struct Took {
    estimate::Stages stages, loading;
};

/// One photo run through the export worker.
Took run_photo(AppWindow& window, const std::string& file, const pipeline::EnhanceSettings& settings,
               const std::filesystem::path& out) {
    auto request = std::make_shared<ExportRequest>();
    const QString path = QString::fromStdString(file);
    Job job;
    job.settings = settings;
    const auto [w, h] = AppWindow::_raw_size(path);
    job.size = {w * settings.scale, h * settings.scale};
    request->paths << path;
    request->jobs.insert(path, job);
    request->fmt_choice = "same";
    request->folder = QString::fromStdString(out.string());
    request->engine = session::ENGINE_CPU;
    request->values = window.values;
    std::mutex lock;
    Took took;
    double loaded = session::build_seconds();
    request->timing = [&](int, const std::string_view stage, double seconds) {
        std::lock_guard guard(lock);
        // The window times from the item's start to its enhancement, then to its end.
        if (stage == "decode" || stage == "restore") took.stages.restore += seconds;
        if (stage == "models" || stage == "resize" || stage == "finish") took.stages.enhance += seconds;
        if (stage == "restore" || stage == "finish") {
            const double now = session::build_seconds();
            (stage == "restore" ? took.loading.restore : took.loading.enhance) += now - loaded;
            loaded = now;
        }
    };
    window._export_job(request, new_cancel_flag());
    for (const auto& entry : std::filesystem::directory_iterator(out)) std::filesystem::remove(entry.path());
    return took;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

int estimate_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    if (args.positional.size() != 1) return fail(std::string("usage: estimate ") + USAGE, 2);
    const std::filesystem::path folder = std::filesystem::absolute(args.positional[0]);
    std::filesystem::create_directories(folder / "out");
    std::vector<double> sizes;
    for (const std::string& s : split(args.option_or("sizes", "0.2,2,12"))) sizes.push_back(std::stod(s));
    const double learn_mp = args.number_or("learn", 2.0);

    const std::unique_ptr<BenchWindow> bench = bench_window(args, session::ENGINE_CPU);
    AppWindow& window = *bench->window;

    double worst_low = 1e9, worst_high = 0.0;
    for (const std::string& name : split(args.option_or("jobs", "fast,standard,max,scratches"))) {
        pipeline::EnhanceSettings settings;
        const bool old = name == "scratches";
        settings.quality = old ? std::string(pipeline::QUALITY_STANDARD) : name;
        settings.scratches = old;
        if (old) settings.scale = 1;
        if (!pipeline::plan(settings).runnable()) return fail("the models of the job " + name + " are missing");

        // The earlier run: what the window takes in after a photo done on the processor.
        estimate::Speeds speeds;
        estimate::Loads loads;
        const std::string teacher = make_photo(folder, learn_mp, old);
        const Took taught = run_photo(window, teacher, settings, folder / "out");
        const auto taught_size = AppWindow::_raw_size(QString::fromStdString(teacher));
        estimate::learn(speeds, loads, settings, taught_size, taught.stages, taught.loading);
        // Beside it, the speed of each whole stage, as the estimate learnt before the loads were apart.
        estimate::Speeds whole;
        estimate::learn(whole, settings, taught_size, taught.stages);
        nlohmann::json learnt, learnt_loads;
        for (const auto& [model, speed] : speeds) learnt[model] = speed;
        for (const auto& [model, seconds] : loads) learnt_loads[model] = seconds;
        print_json({{"job", name},
                    {"learnt_from_mp", learn_mp},
                    {"restore_s", taught.stages.restore},
                    {"enhance_s", taught.stages.enhance},
                    {"speeds", learnt},
                    {"loads_s", learnt_loads}});

        for (const double mp : sizes) {
            const std::string file = make_photo(folder, mp, old);
            const auto size = AppWindow::_raw_size(QString::fromStdString(file));
            const double table = estimate::photo_seconds(settings, size, session::ENGINE_CPU);
            const double estimated = estimate::photo_seconds(settings, size, session::ENGINE_CPU, speeds, loads);
            const double real = run_photo(window, file, settings, folder / "out").stages.total();
            const double ratio = estimated / real;
            const double whole_stages = estimate::photo_seconds(settings, size, session::ENGINE_CPU, whole);
            worst_low = std::min(worst_low, ratio);
            worst_high = std::max(worst_high, ratio);
            print_json({{"job", name},
                        {"megapixels", double(size.first) * size.second / 1e6},
                        {"real_s", real},
                        {"table_s", table},
                        {"estimate_s", estimated},
                        {"table_ratio", table / real},
                        {"whole_stages_s", whole_stages},
                        {"whole_stages_ratio", whole_stages / real},
                        {"ratio", ratio}});
        }
    }
    print_json({{"lowest_ratio", worst_low}, {"highest_ratio", worst_high},
                {"within_half_to_double", worst_low >= 0.5 && worst_high <= 2.0}});
    for (const auto& t : window._threads) t.join(30);
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(estimate, "estimate", brisora::bench::USAGE, brisora::bench::estimate_command);
