// Keep-awake through logind: an "idle" inhibitor lock in "block" mode, held as a descriptor.
#include "platform/keep_awake.h"

// standard library
#include <mutex>

// system
#include <unistd.h>

// Qt
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

// ours
#include "foundation/logging_setup.h"

namespace brisora::platform {
namespace {

const logging::Logger log("brisora.keep_awake");
const char* const TEST_CONNECTION = "brisora-keep-awake";
constexpr int CALL_TIMEOUT_MS = 3000;

struct Hold {
    std::mutex lock;
    int count = 0;  // requests in force
    int fd = -1;    // logind's lock: closing it ends the inhibition
    std::string bus_address;
};

Hold& hold() {
    static Hold h;
    return h;
}

void unavailable(const QString& why) {
    log.debug("SetThreadExecutionState unavailable: %s", qPrintable(why));
}

// Asks logind for the lock; answers the descriptor or -1 (logged).
int inhibit(const std::string& bus_address) {
    QDBusConnection bus = bus_address.empty()
                              ? QDBusConnection::systemBus()
                              : QDBusConnection::connectToBus(QString::fromStdString(bus_address), TEST_CONNECTION);
    if (!bus.isConnected()) {
        unavailable("no system bus: " + bus.lastError().message());
        return -1;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    call << QString("idle") << QString("Brisora") << QString("Enhancing photos and videos") << QString("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        unavailable(reply.errorName() + ": " + reply.errorMessage());
        return -1;
    }
    const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
    if (!descriptor.isValid()) {
        unavailable("logind answered no descriptor");
        return -1;
    }
    // The reply's object closes its copy; ours lasts until the hold ends.
    return ::dup(descriptor.fileDescriptor());
}

}  // namespace

void keep_awake(bool on) {
    Hold& h = hold();
    std::lock_guard guard(h.lock);
    if (on) {
        if (h.count++ == 0) h.fd = inhibit(h.bus_address);
        return;
    }
    if (h.count == 0) return;
    if (--h.count == 0 && h.fd >= 0) {
        ::close(h.fd);
        h.fd = -1;
    }
}

bool _keep_awake_held() {
    Hold& h = hold();
    std::lock_guard guard(h.lock);
    return h.fd >= 0;
}

void _set_keep_awake_bus(const std::string& address) {
    Hold& h = hold();
    std::lock_guard guard(h.lock);
    if (h.bus_address != address && !h.bus_address.empty()) QDBusConnection::disconnectFromBus(TEST_CONNECTION);
    h.bus_address = address;
}

}  // namespace brisora::platform
