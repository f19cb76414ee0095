// A stand-in for logind on a private bus: answers Inhibit with the write end of a pipe and
// prints "inhibit WHAT MODE" on the call and "released" once every copy of that end is closed.
#include <cstdio>

// system
#include <unistd.h>

// Qt
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QTimer>

namespace {

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

class Logind : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage || message.member() != "Inhibit") return false;
        const QList<QVariant> args = message.arguments();
        int ends[2];
        if (args.size() != 4 || ::pipe(ends) != 0) {
            connection.send(message.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs", "bad call"));
            return true;
        }
        say("inhibit " + args[0].toString() + " " + args[3].toString());
        connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
        ::close(ends[1]);
        auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, qApp);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, fd = ends[0]] {
            char byte;
            if (::read(fd, &byte, 1) <= 0) {
                say("released");
                notifier->setEnabled(false);
                ::close(fd);
            }
        });
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Logind logind;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerVirtualObject("/org/freedesktop/login1", &logind) ||
        !bus.registerService("org.freedesktop.login1")) {
        std::fprintf(stderr, "helper_fake_logind: cannot serve on the bus\n");
        return 1;
    }
    say("ready");
    // Never outlives a test that forgot it.
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    return app.exec();
}
