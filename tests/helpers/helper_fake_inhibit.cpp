// Stand-ins for the desktop portal's Inhibit and the session's power-management inhibit on a
// private bus. Arguments name what to serve: "portal" or "power", each with ":refuse" to answer
// every Inhibit with an error. Prints "portal inhibit FLAGS REASON" / "power inhibit APP" on a
// call, and "portal released" / "power released" when the inhibition is handed back.
#include <cstdio>
#include <memory>
#include <vector>

// Qt
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTimer>
#include <QVariantMap>

namespace {

// Flushes after each line because stdout is block-buffered when it is a pipe, so a waiting reader
// would otherwise see nothing until the process ends.
void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

class Portal : public QDBusVirtualObject {
public:
    explicit Portal(bool refuse) : _refuse(refuse) {}
    QString introspect(const QString&) const override { return QString(); }

    // Returning true means a reply has been sent here; false hands the call back to QtDBus, which
    // answers it with an error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        if (message.interface() == "org.freedesktop.portal.Inhibit" && message.member() == "Inhibit") {
            const QList<QVariant> args = message.arguments();
            // A call with the wrong number of arguments gets the same error as a refusal and
            // prints nothing, so args[1] and args[2] are present below.
            if (_refuse || args.size() != 3) {
                connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotAllowed", "refused"));
                return true;
            }
            // A nested map arrives as a QDBusArgument still to be unpacked, hence the cast.
            // Without a "reason" entry the printed line ends after the flags and a space.
            const QVariantMap options = qdbus_cast<QVariantMap>(args[2]);
            say("portal inhibit " + QString::number(args[1].toUInt()) + " " + options.value("reason").toString());
            // Handles end in t1, t2 and so on; only the newest is remembered.
            _handle = QString("/org/freedesktop/portal/desktop/request/1_1/t%1").arg(++_count);
            // The QDBusObjectPath type gives the reply the D-Bus object path signature; a plain
            // QString would go out as a string.
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(_handle))));
            return true;
        }
        if (message.interface() == "org.freedesktop.portal.Request" && message.member() == "Close") {
            // Close is called on the handle's own path, not on the portal's. An older or unknown
            // handle is still answered, but prints nothing.
            if (message.path() == _handle) say("portal released");
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

private:
    bool _refuse;
    int _count = 0;
    QString _handle;
};

class Power : public QDBusVirtualObject {
public:
    explicit Power(bool refuse) : _refuse(refuse) {}
    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        const QList<QVariant> args = message.arguments();
        if (message.member() == "Inhibit") {
            if (_refuse || args.size() != 2) {
                connection.send(message.createErrorReply("org.freedesktop.DBus.Error.Failed", "refused"));
                return true;
            }
            say("power inhibit " + args[0].toString());
            // The first caller gets 107, the next 114; only the latest cookie is kept for
            // UnInhibit to match.
            _cookie += 7;
            connection.send(message.createReply(QVariant::fromValue(_cookie)));
            return true;
        }
        if (message.member() == "UnInhibit") {
            if (args.size() == 1 && args[0].toUInt() == _cookie) say("power released");
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

private:
    bool _refuse;
    uint _cookie = 100;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Owns the objects for as long as the bus may call them, since registration does not take
    // ownership. Growth of the vector moves the pointers, not the objects.
    std::vector<std::unique_ptr<QDBusVirtualObject>> served;
    bool ok = bus.isConnected();
    for (const QString& arg : app.arguments().mid(1)) {
        // "portal:refuse" gives what = "portal" and refuse = true; plain "portal" gives false.
        const bool refuse = arg.endsWith(":refuse");
        const QString what = arg.section(':', 0, 0);
        if (what == "portal") {
            served.push_back(std::make_unique<Portal>(refuse));
            // The object goes up before the name is claimed, so whoever sees the name finds it
            // there. SubPath also routes calls on the request handles below this path to the same
            // object. After one failure, && skips all later registrations.
            ok = ok && bus.registerVirtualObject("/org/freedesktop/portal/desktop", served.back().get(),
                                                 QDBusConnection::SubPath) &&
                 bus.registerService("org.freedesktop.portal.Desktop");
        } else if (what == "power") {
            served.push_back(std::make_unique<Power>(refuse));
            ok = ok && bus.registerVirtualObject("/org/freedesktop/PowerManagement/Inhibit", served.back().get()) &&
                 bus.registerService("org.freedesktop.PowerManagement");
        } else {
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "helper_fake_inhibit: cannot serve on the bus\n");
        return 1;
    }
    // Printed only once every requested name is held, so a starter can wait for this line before
    // calling.
    say("ready");
    // Never outlives a test that forgot it.
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    return app.exec();
}
