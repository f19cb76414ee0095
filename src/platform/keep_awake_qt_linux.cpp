// Keep-awake the way desktop applications ask: the desktop portal's Inhibit with the suspend flag,
// else the session's power-management inhibit, else a logind "idle" inhibitor lock.
#include "platform/keep_awake.h"

// standard library
#include <mutex>
#include <optional>

// system
#include <unistd.h>

// Qt
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

// ours
#include "foundation/logging_setup.h"
#include "platform/portal.h"

namespace brisora::platform {
namespace {

// Holds off automatic suspend by counting requests: the first one starts an inhibition over D-Bus
// and the last release ends it. begin() tries three services in turn and records in the shared
// Hold which one answered and the token it gave; end() reads that record to give the token back
// the matching way. All of this runs under the Hold's mutex, so a caller may wait for another
// thread's bus calls, each limited to three seconds. A test address replaces both buses with one
// private connection.
const logging::Logger log("brisora.keep_awake");
// connectToBus hands back the connection already open under this name, so begin() and end() reach
// a test's bus over the same one.
const char* const TEST_CONNECTION = "brisora-keep-awake";
constexpr int CALL_TIMEOUT_MS = 3000;
const char* const APP = "Brisora";
const char* const REASON = "Enhancing photos and videos";

// The desktop portal: its Inhibit answers a request object whose Close ends the inhibition.
const char* const PORTAL_INHIBIT = "org.freedesktop.portal.Inhibit";
const char* const PORTAL_REQUEST = "org.freedesktop.portal.Request";
/// Only automatic suspend is held off: the screen may still blank and lock.
constexpr uint PORTAL_SUSPEND = 4;

// The session's power management (KDE, Xfce and others): a cookie given back with UnInhibit.
const char* const POWER_SERVICE = "org.freedesktop.PowerManagement";
const char* const POWER_PATH = "/org/freedesktop/PowerManagement/Inhibit";
const char* const POWER_INHIBIT = "org.freedesktop.PowerManagement.Inhibit";

enum class Way { None, Portal, Power, Logind };

struct Hold {
    std::mutex lock;
    // Rises even when no service answered, so each true still needs its false, and the services
    // are tried again only after the count has been back to zero.
    int count = 0;  // requests in force
    // Can be None while count is above zero: requests are then counted but nothing holds the
    // system awake.
    Way way = Way::None;
    QString portal_handle;  // the portal's request object
    uint power_cookie = 0;
    int fd = -1;  // logind's lock: closing it ends the inhibition
    std::string bus_address;
};

Hold& hold() {
    static Hold h;
    return h;
}

/// The session bus, or the system bus; a test's one private bus stands for both.
QDBusConnection bus(const std::string& test_address, bool system) {
    if (!test_address.empty())
        return QDBusConnection::connectToBus(QString::fromStdString(test_address), TEST_CONNECTION);
    return system ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
}

/// The call's reply, or nothing with `why` saying what went wrong.
std::optional<QDBusMessage> ask(QDBusConnection& bus, const QDBusMessage& call, QString& why) {
    if (!bus.isConnected()) {
        why = "no bus: " + bus.lastError().message();
        return std::nullopt;
    }
    // Block waits without running this thread's events, so no event handler can call keep_awake()
    // again while the mutex, which is not recursive, is held.
    const QDBusMessage reply = bus.call(call, QDBus::Block, CALL_TIMEOUT_MS);
    // The inhibitors take the first argument without a check, so a reply that carries none has to
    // count as a failure here.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        why = reply.errorName() + ": " + reply.errorMessage();
        return std::nullopt;
    }
    return reply;
}

bool inhibit_portal(Hold& h, QString& why) {
    QDBusConnection session = bus(h.bus_address, false);
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, PORTAL_INHIBIT, "Inhibit");
    call << QString() << PORTAL_SUSPEND << QVariantMap{{"reason", QString(REASON)}};
    const auto reply = ask(session, call, why);
    if (!reply) return false;
    // The cast yields an empty path when the reply holds another type, so the test below covers
    // that case as well as an empty answer.
    const QString handle = qvariant_cast<QDBusObjectPath>(reply->arguments().first()).path();
    if (handle.isEmpty()) {
        why = "the portal answered no request";
        return false;
    }
    h.portal_handle = handle;
    return true;
}

bool inhibit_power(Hold& h, QString& why) {
    QDBusConnection session = bus(h.bus_address, false);
    QDBusMessage call = QDBusMessage::createMethodCall(POWER_SERVICE, POWER_PATH, POWER_INHIBIT, "Inhibit");
    call << QString(APP) << QString(REASON);
    const auto reply = ask(session, call, why);
    if (!reply) return false;
    // Kept because UnInhibit names the request by this number alone.
    h.power_cookie = reply->arguments().first().toUInt();
    return true;
}

bool inhibit_logind(Hold& h, QString& why) {
    QDBusConnection system = bus(h.bus_address, true);
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    // An "idle" lock in "block" mode stops logind's action on idleness but not a sleep the user
    // asks for.
    call << QString("idle") << QString(APP) << QString(REASON) << QString("block");
    const auto reply = ask(system, call, why);
    if (!reply) return false;
    const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply->arguments().first());
    if (!descriptor.isValid()) {
        why = "logind answered no descriptor";
        return false;
    }
    // The reply's object closes its copy; ours lasts until the hold ends.
    h.fd = ::dup(descriptor.fileDescriptor());
    return h.fd >= 0;
}

// The first service that accepts wins and the later ones are not asked, so at most one token is
// held at a time. When all refuse, h.way stays None and the joined reasons are logged; the caller
// is not told.
void begin(Hold& h) {
    struct Try {
        Way way;
        const char* name;
        bool (*inhibit)(Hold&, QString&);
    };
    static const Try ways[] = {{Way::Portal, "the desktop portal", inhibit_portal},
                               {Way::Power, "the session's power management", inhibit_power},
                               {Way::Logind, "logind", inhibit_logind}};
    QString reasons;
    for (const Try& t : ways) {
        QString why;
        if (t.inhibit(h, why)) {
            h.way = t.way;
            log.info("automatic suspend held off through %s", t.name);
            return;
        }
        log.debug("no keep-awake through %s: %s", t.name, qPrintable(why));
        reasons += (reasons.isEmpty() ? "" : "; ") + QString(t.name) + ": " + why;
    }
    log.debug("SetThreadExecutionState unavailable: %s", qPrintable(reasons));
}

// Must run on the bus address that begin() used, since the token means something only there.
// send() does not wait for a reply, so a release is not held up by a slow service.
void end(Hold& h) {
    switch (h.way) {
        case Way::Portal: {
            QDBusConnection session = bus(h.bus_address, false);
            session.send(QDBusMessage::createMethodCall(PORTAL_SERVICE, h.portal_handle, PORTAL_REQUEST, "Close"));
            h.portal_handle.clear();
            break;
        }
        case Way::Power: {
            QDBusConnection session = bus(h.bus_address, false);
            QDBusMessage call = QDBusMessage::createMethodCall(POWER_SERVICE, POWER_PATH, POWER_INHIBIT, "UnInhibit");
            call << h.power_cookie;
            session.send(call);
            break;
        }
        case Way::Logind:
            ::close(h.fd);
            // Back to -1 so that the number, which the system may give to another file, is not
            // kept.
            h.fd = -1;
            break;
        case Way::None:
            break;
    }
    h.way = Way::None;
}

}  // namespace

void keep_awake(bool on) {
    Hold& h = hold();
    std::lock_guard guard(h.lock);
    if (on) {
        // For true, true, false, false the count goes 1, 2, 1, 0: begin() runs on the first call
        // and end() on the last.
        if (h.count++ == 0) begin(h);
        return;
    }
    // A false without a matching true is ignored; a negative count would keep the next true from
    // reaching begin().
    if (h.count == 0) return;
    if (--h.count == 0) end(h);
}

bool _keep_awake_held() {
    // Takes no lock itself, because _keep_awake_way() locks the same mutex and a second lock on
    // this thread would hang.
    return !_keep_awake_way().empty();
}

std::string _keep_awake_way() {
    Hold& h = hold();
    std::lock_guard guard(h.lock);
    switch (h.way) {
        case Way::Portal: return "portal";
        case Way::Power: return "power";
        case Way::Logind: return "logind";
        case Way::None: break;
    }
    return "";
}

void _set_keep_awake_bus(const std::string& address) {
    Hold& h = hold();
    std::lock_guard guard(h.lock);
    // Without this, connectToBus would go on returning the old address's connection under the
    // shared name. Change the address only between holds, as end() uses whatever address is set
    // when it runs.
    if (h.bus_address != address && !h.bus_address.empty()) QDBusConnection::disconnectFromBus(TEST_CONNECTION);
    h.bus_address = address;
}

}  // namespace brisora::platform
