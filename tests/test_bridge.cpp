// The signal carrier: order, thread and identity of what workers emit, also under a modal dialog.
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDialog>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/bridge.h"

namespace brisora {
namespace {

// Checks that signals emitted on a worker thread are queued to the GUI thread and arrive there in
// order, carrying the very same payload objects. emit_mixed runs on the worker and returns the
// identities it sent; Recorder notes each arrival as a Seen, and expect_in_order compares the two
// lists by position. The tests join the worker before that comparison, since the worker's result
// is assigned on its own thread.
struct Seen {
    int kind;
    int number;
    const void* identity;
    bool none;
    bool on_gui_thread;
};

// Every signal lands in one list, tagged by which signal it was and the number it carried.
class Recorder {
public:
    explicit Recorder(_Bridge& bridge) {
        // The slots below copy this lambda, which holds the Recorder's address, so a Recorder must
        // stay where it was built while connected.
        auto note = [this](int kind, int number, const Payload& p = {}) {
            seen.push_back({kind, number, p.identity(), p.is_none(), QThread::currentThread() == qApp->thread()});
        };
        // The context object belongs to the thread that builds the Recorder. An emission from
        // another thread is therefore queued to that thread's event loop, and destroying the
        // context ends the connections.
        QObject::connect(&bridge, &_Bridge::thumb, &context,
                         [=](const QString& path, const Payload& p) { note(0, path.toInt(), p); });
        QObject::connect(&bridge, &_Bridge::engine, &context, [=](int n, const Payload& p) { note(1, n, p); });
        QObject::connect(&bridge, &_Bridge::display, &context,
                         [=](int n, const QString&, const Payload& p) { note(2, n, p); });
        // This signal has no payload, so the default empty one is noted, with a null identity.
        QObject::connect(&bridge, &_Bridge::exportProgress, &context, [=](int n, double) { note(3, n); });
        QObject::connect(&bridge, &_Bridge::exportStep, &context, [=](int n, const QString&) { note(4, n); });
        QObject::connect(&bridge, &_Bridge::exportItem, &context,
                         [=](int n, const QString&, const QString&) { note(5, n); });
        QObject::connect(&bridge, &_Bridge::exportResult, &context, [=](int n, const Payload& p) { note(6, n, p); });
        // exportDone carries no number; -1 marks that, and expect_in_order skips the number for
        // kind 7.
        QObject::connect(&bridge, &_Bridge::exportDone, &context, [=](bool) { note(7, -1); });
        QObject::connect(&bridge, &_Bridge::estimate, &context, [=](int n, const Payload& p) { note(8, n, p); });
        QObject::connect(&bridge, &_Bridge::refill, &context,
                         [=](int n, const QString&, const Payload& p) { note(9, n, p); });
    }
    QObject context;
    std::vector<Seen> seen;
};

constexpr int EMISSIONS = 1000;

// Emits EMISSIONS signals cycling through all ten; every third payload is none.
// Returns the identities the worker handed out, in order (null for none and for plain signals).
std::vector<const void*> emit_mixed(_Bridge& bridge, std::vector<Payload>& keep) {
    std::vector<const void*> sent;
    for (int i = 0; i < EMISSIONS; ++i) {
        // Since 3 and 10 share no factor, every payload signal is sent both with and without an
        // object: thumb gets none at 0 and a vector at 10.
        Payload p = (i % 3 == 0) ? Payload() : Payload::of(std::vector<int>(16, i));
        // Holding the payloads until the comparison keeps their addresses from being freed and
        // reused, which could make two different objects look the same.
        keep.push_back(p);
        sent.push_back(p.identity());
        switch (i % 10) {
            case 0: emit bridge.thumb(QString::number(i), p); break;
            case 1: emit bridge.engine(i, p); break;
            case 2: emit bridge.display(i, "x", p); break;
            // The payload made for this step is not sent, so the expected identity is cleared to
            // match the null one the Recorder notes.
            case 3: emit bridge.exportProgress(i, 0.5); sent.back() = nullptr; break;
            case 4: emit bridge.exportStep(i, "enhance"); sent.back() = nullptr; break;
            case 5: emit bridge.exportItem(i, "work", ""); sent.back() = nullptr; break;
            case 6: emit bridge.exportResult(i, p); break;
            case 7: emit bridge.exportDone(false); sent.back() = nullptr; break;
            case 8: emit bridge.estimate(i, p); break;
            case 9: emit bridge.refill(i, "x", p); break;
        }
    }
    return sent;
}

void expect_in_order(const Recorder& rec, const std::vector<const void*>& sent) {
    // Stops here on a wrong count, because the loop indexes both lists up to EMISSIONS.
    ASSERT_EQ(int(rec.seen.size()), EMISSIONS);
    for (int i = 0; i < EMISSIONS; ++i) {
        const Seen& s = rec.seen[i];
        ASSERT_EQ(s.kind, i % 10) << "emission " << i;
        if (s.kind != 7) {
            EXPECT_EQ(s.number, i);
        }
        EXPECT_TRUE(s.on_gui_thread);
        EXPECT_EQ(s.identity, sent[i]) << "emission " << i;
        if (sent[i] == nullptr) {
            EXPECT_TRUE(s.none);
        }
    }
}

TEST(Bridge, WorkerEmissionsArriveInOrderOnTheGuiThreadAsTheSameObjects) {
    _Bridge bridge;
    Recorder rec(bridge);
    std::vector<Payload> keep;
    std::vector<const void*> sent;
    std::thread worker([&] { sent = emit_mixed(bridge, keep); });
    // All emissions are over by now, yet the list must still be empty, as this thread has not run
    // its event loop.
    worker.join();
    EXPECT_TRUE(rec.seen.empty()) << "delivery is queued, never direct";
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    expect_in_order(rec, sent);
}

TEST(Bridge, DeliversWhileAModalDialogRuns) {
    _Bridge bridge;
    Recorder rec(bridge);
    std::vector<Payload> keep;
    std::vector<const void*> sent;
    std::thread worker;
    QDialog dialog;
    int seen_inside = 0;
    // Fires once the dialog's own event loop runs, so the worker starts emitting while the dialog
    // is modal.
    QTimer::singleShot(0, &dialog, [&] { worker = std::thread([&] { sent = emit_mixed(bridge, keep); }); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &dialog, [&] {
        // The list is filled by slots on this same thread, so it can be polled without a lock.
        if (int(rec.seen.size()) == EMISSIONS) {
            seen_inside = EMISSIONS;
            dialog.accept();
        }
    });
    poll.start(5);
    // On this way out seen_inside stays 0, so a delivery that stalls shows up as a failed check.
    QTimer::singleShot(10000, &dialog, &QDialog::reject);  // never hang the suite
    dialog.exec();
    worker.join();
    EXPECT_EQ(seen_inside, EMISSIONS);
    expect_in_order(rec, sent);
}

TEST(Payload, TypedAccessChecksTheType) {
    const Payload p = Payload::of(std::string("abc"));
    EXPECT_TRUE(p.holds<std::string>());
    EXPECT_FALSE(p.holds<int>());
    EXPECT_EQ(p.get<std::string>(), "abc");
    EXPECT_THROW(p.get<int>(), ValueError);
    EXPECT_THROW(Payload().get<std::string>(), ValueError);
    // Sharing a null pointer gives a payload that counts as none, the same as a default one.
    EXPECT_TRUE(Payload::share(std::shared_ptr<const int>()).is_none());
    const Payload copy = p;  // copies share one object
    EXPECT_EQ(copy.identity(), p.identity());
    // Shared access must lead to the stored object itself, not a copy, hence the comparison of
    // addresses.
    EXPECT_EQ(p.shared<std::string>().get(), &p.get<std::string>());
}

}  // namespace
}  // namespace brisora
