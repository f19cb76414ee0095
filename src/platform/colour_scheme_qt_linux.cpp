// Colour scheme from the freedesktop settings portal, with an environment override.
#include "platform/colour_scheme.h"

// standard library
#include <utility>

// Qt
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QPointer>
#include <QVariant>

// ours
#include "foundation/logging_setup.h"
#include "platform/portal.h"

namespace brisora::platform {
namespace {

const logging::Logger LOG("platform.colour_scheme");

const char* const PORTAL_INTERFACE = "org.freedesktop.portal.Settings";
const char* const APPEARANCE = "org.freedesktop.appearance";
const char* const COLOR_SCHEME_KEY = "color-scheme";
// The portal may be started on demand; start-up must not hang on a broken bus.
const int READ_TIMEOUT_MS = 1000;

// The portal's value: 1 prefers dark, 2 prefers light, 0 (no preference) and others unknown.
ColourScheme from_portal(const QVariant& value) {
    QVariant v = value;
    // Read() wraps the value in one variant more than the signal does; unwrap whatever comes.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = qvariant_cast<QDBusVariant>(v).variant();
    bool ok = false;
    const uint n = v.toUInt(&ok);
    if (!ok) return ColourScheme::Unknown;
    if (n == 1) return ColourScheme::Dark;
    if (n == 2) return ColourScheme::Light;
    return ColourScheme::Unknown;
}

ColourScheme from_environment(bool* set) {
    const QByteArray value = qgetenv("BRISORA_COLOR_SCHEME").trimmed().toLower();
    *set = true;
    if (value == "dark") return ColourScheme::Dark;
    if (value == "light") return ColourScheme::Light;
    *set = false;
    return ColourScheme::Unknown;
}

/// Holds the portal's last value and announces changes. Lives on the GUI thread.
class Watcher : public QObject {
    Q_OBJECT
public:
    Watcher() : QObject(QCoreApplication::instance()) {
        _watch_portal();
        last = current();
    }

    ColourScheme current() const {
        bool set = false;
        const ColourScheme env = from_environment(&set);
        return set ? env : portal;
    }

    void recheck() {
        const ColourScheme now = current();
        if (now == last) return;
        last = now;
        emit changed(now);
    }

    ColourScheme portal = ColourScheme::Unknown;
    ColourScheme last = ColourScheme::Unknown;

signals:
    void changed(brisora::platform::ColourScheme scheme);

private slots:
    void _on_setting_changed(const QString& ns, const QString& key, const QDBusVariant& value) {
        if (ns != APPEARANCE || key != COLOR_SCHEME_KEY) return;
        portal = from_portal(value.variant());
        recheck();
    }

private:
    void _watch_portal() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            LOG.info("no session bus: light look unless BRISORA_COLOR_SCHEME says otherwise");
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, PORTAL_INTERFACE, "Read");
        call << QString(APPEARANCE) << QString(COLOR_SCHEME_KEY);
        const QDBusMessage reply = bus.call(call, QDBus::Block, READ_TIMEOUT_MS);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            portal = from_portal(reply.arguments().constFirst());
        else
            LOG.info("colour scheme not read from the portal: %s", qUtf8Printable(reply.errorMessage()));
        bus.connect(PORTAL_SERVICE, PORTAL_PATH, PORTAL_INTERFACE, "SettingChanged", this,
                    SLOT(_on_setting_changed(QString, QString, QDBusVariant)));
    }
};

Watcher& watcher() {
    // Parented to the application, so it goes with it; made on first use on the GUI thread.
    static QPointer<Watcher> w;
    if (!w) w = new Watcher;
    return *w;
}

}  // namespace

ColourScheme colour_scheme() { return watcher().current(); }

void on_colour_scheme_changed(QObject* context, std::function<void(ColourScheme)> on_change) {
    QObject::connect(&watcher(), &Watcher::changed, context,
                     [fn = std::move(on_change)](ColourScheme s) { fn(s); });
}

void recheck_colour_scheme() { watcher().recheck(); }

}  // namespace brisora::platform

#include "colour_scheme_qt_linux.moc"
