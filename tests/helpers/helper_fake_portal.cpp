// A stand-in for the desktop's settings portal on a private session bus: answers the colour
// scheme and announces a new one when asked (method Set of interface org.brisora.test.Portal).
#include <cstdio>

// Qt
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>

namespace {

const char* const PATH = "/org/freedesktop/portal/desktop";
const char* const SETTINGS = "org.freedesktop.portal.Settings";

class Portal : public QDBusVirtualObject {
public:
    explicit Portal(uint value) : _value(value) {}

    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        const QString member = message.member();
        if (member == "Read") {
            const QList<QVariant> args = message.arguments();
            if (args.size() != 2 || args[0].toString() != "org.freedesktop.appearance" ||
                args[1].toString() != "color-scheme") {
                connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such setting"));
                return true;
            }
            // The real portal wraps the value in one variant more than its signal does.
            const QDBusVariant inner{QVariant::fromValue(_value)};
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
            return true;
        }
        if (member == "Set") {
            _value = message.arguments().value(0).toUInt();
            QDBusMessage signal = QDBusMessage::createSignal(PATH, SETTINGS, "SettingChanged");
            signal << QString("org.freedesktop.appearance") << QString("color-scheme")
                   << QVariant::fromValue(QDBusVariant(QVariant::fromValue(_value)));
            connection.send(signal);
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

private:
    uint _value;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Portal portal(argc > 1 ? uint(std::atoi(argv[1])) : 0u);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerVirtualObject(PATH, &portal) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        std::fprintf(stderr, "helper_fake_portal: cannot serve on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Never outlives a test that forgot it.
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    return app.exec();
}
