// Tests of the colour-scheme source against a stand-in portal on a private session bus.
#include <cstdlib>
#include <vector>

// Qt
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

// ours
#include "platform/colour_scheme.h"
#include "support/child_process_qt.h"
#include "support/test_util.h"

namespace {

using brisora::platform::ColourScheme;
using brisora::test::start_and_read_line;
using brisora::test::stop;
namespace platform = brisora::platform;

bool set_portal(uint value) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.brisora.test.Portal", "Set");
    call << value;
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 3000).type() == QDBusMessage::ReplyMessage;
}

// One case only: the source is made once per process, at its first use, against this bus.
TEST(ColourScheme, FollowsThePortalUnlessTheEnvironmentSays) {
    if (!brisora::test::have_program("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    QProcess daemon;
    const QString address = start_and_read_line(daemon, "dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_FALSE(address.isEmpty()) << qPrintable(daemon.readAllStandardError());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", qPrintable(address), 1);
    ::unsetenv("BRISORA_COLOR_SCHEME");

    QProcess portal;
    const QString helper = QString::fromStdString((brisora::test::build_dir() / "helper_fake_portal").string());
    ASSERT_EQ(start_and_read_line(portal, helper, {"1"}), "ready") << qPrintable(portal.readAllStandardError());

    EXPECT_EQ(platform::colour_scheme(), ColourScheme::Dark);
    QObject context;
    std::vector<ColourScheme> seen;
    platform::on_colour_scheme_changed(&context, [&](ColourScheme s) { seen.push_back(s); });

    ASSERT_TRUE(set_portal(2));
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen.size() == 1; }, 3000));
    EXPECT_EQ(platform::colour_scheme(), ColourScheme::Light);

    // The variable wins over the desktop while it is set.
    ::setenv("BRISORA_COLOR_SCHEME", "dark", 1);
    platform::recheck_colour_scheme();
    EXPECT_EQ(platform::colour_scheme(), ColourScheme::Dark);
    ASSERT_TRUE(set_portal(2));
    QTest::qWait(100);
    ::unsetenv("BRISORA_COLOR_SCHEME");
    platform::recheck_colour_scheme();

    // No preference is unknown, which the look takes as light.
    ASSERT_TRUE(set_portal(0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen.size() == 4; }, 3000));
    EXPECT_EQ(seen, (std::vector<ColourScheme>{ColourScheme::Light, ColourScheme::Dark, ColourScheme::Light,
                                               ColourScheme::Unknown}));
    EXPECT_EQ(platform::colour_scheme(), ColourScheme::Unknown);

    stop(portal);
    stop(daemon);
}

}  // namespace
