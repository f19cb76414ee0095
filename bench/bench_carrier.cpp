// brisora_bench carrier: how many worker emissions a second the GUI thread handles through the carrier.
#include "bench.h"

// standard library
#include <atomic>
#include <memory>
#include <thread>

// Qt
#include <QCoreApplication>

// ours
#include "app/bridge.h"

namespace brisora::bench {
namespace {

// A worker thread emits numbered payloads while the main thread's event loop receives them, checks
// their order and values, and quits once the last one is in. The copy counter is atomic because
// either thread could copy a payload. The exit code is 0 only if every payload arrived in order,
// unchanged and without a copy.
std::atomic<long> g_copies{0};

// A payload value that counts its copies: the carrier must pass it by reference only.
struct Counted {
    explicit Counted(int v) : value(v) {}
    Counted(const Counted& other) : value(other.value) { ++g_copies; }
    Counted(Counted&&) = default;
    Counted& operator=(const Counted&) = delete;
    int value;
};

int carrier_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    const long count = args.positional.empty() ? 100000 : std::stol(args.positional[0]);
    if (count <= 0) return fail("usage: carrier [COUNT]", 2);
    int qargc = 1;
    char name[] = "brisora_bench";
    char* qargv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> own;
    if (!QCoreApplication::instance()) own = std::make_unique<QCoreApplication>(qargc, qargv);

    _Bridge bridge;
    long handled = 0;
    long mismatched = 0;
    int next_serial = 0;
    // With the bridge as context object, emissions from the worker are queued to the main thread,
    // so these plain counters need no lock. next_serial advances even on a mismatch.
    QObject::connect(&bridge, &_Bridge::engine, &bridge, [&](int serial, const Payload& info) {
        if (serial != next_serial++ || info.get<Counted>().value != serial) ++mismatched;
        if (++handled == count) QCoreApplication::quit();
    });
    const double t0 = now_ms();
    std::thread worker([&] {
        for (long i = 0; i < count; ++i) emit bridge.engine(int(i), Payload::of(Counted(int(i))));
    });
    // Emissions made before the loop starts wait in its queue. The join follows the loop, when the
    // worker has nothing left to emit.
    QCoreApplication::exec();
    worker.join();
    const double emitted_ms = now_ms() - t0;
    print_json({{"emissions", count},
                {"handled", handled},
                {"out_of_order_or_wrong", mismatched},
                {"ms", emitted_ms},
                {"per_second", count / (emitted_ms / 1000.0)},
                {"payload_copies", g_copies.load()}});
    return handled == count && mismatched == 0 && g_copies == 0 ? 0 : 1;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(carrier, "carrier", "[COUNT]", brisora::bench::carrier_command);
