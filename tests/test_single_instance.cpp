// The hand-over between starts: channel name, messages, replies, stale lock after a crash.
#include <chrono>
#include <csignal>
#include <thread>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "foundation/single_instance.h"
#include "support/test_util.h"

using namespace brisora;
using brisora::test::TempDir;

namespace {

// A fresh TempDir named in XDG_RUNTIME_DIR keeps the sockets and locks of one test out of sight of
// the next. The mode must be 0700: AFolderOthersCanEnterIsNotUsed shows that a wider one makes
// channel_dir pick another folder.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(runtime.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    // Sends raw bytes and returns the reply, with the event loop turning for the server.
    QByteArray raw_exchange(const QString& name, const QByteArray& bytes) {
        QLocalSocket socket;
        socket.connectToServer(runtime.path().c_str() + QStringLiteral("/") + name);
        // A text no test expects as a reply, so a failed connection shows up in the caller's
        // comparison.
        if (!socket.waitForConnected(1000)) return "no connection";
        socket.write(bytes);
        socket.flush();
        QByteArray reply;
        // Client and server share this thread, so blocking on the socket alone would starve the
        // server. Turns of the loop alternate with waits of up to 10 ms, about a second in total;
        // a silent server yields an empty reply.
        for (int i = 0; i < 100 && !reply.contains('\n'); ++i) {
            QCoreApplication::processEvents();
            if (socket.waitForReadyRead(10)) reply += socket.readAll();
        }
        return reply;
    }
    TempDir runtime;
};

}  // namespace

TEST(ServerName, KeepsLettersAndDigitsOfTheLogin) {
    // The prefix has 8 characters, so a limit of 48 leaves 40 of the last login's 50 letters. The
    // accented letter is two bytes in UTF-8 but counts as one letter and is kept.
    const struct { const char* login; QString expected; } cases[] = {
        {"build agent.7", "Brisora-buildagent7"},
        {"-.-", "Brisora-"},
        {"jos\xc3\xa9", QString::fromUtf8("Brisora-jos\xc3\xa9")},
        {"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij", "Brisora-abcdefghijabcdefghijabcdefghijabcdefghij"},
    };
    const QByteArray saved = qgetenv("LOGNAME");
    for (const auto& c : cases) {
        qputenv("LOGNAME", c.login);
        const QString name = single_instance::server_name();
        EXPECT_EQ(name.left(48), c.expected.left(48));
        EXPECT_LE(name.size(), 48);
    }
    qputenv("LOGNAME", saved);
}

TEST_F(SingleInstanceTest, RepliesToEachKindOfMessage) {
    single_instance::Server server("Brisora-test");
    ASSERT_TRUE(server.listen());
    QSignalSpy spy(&server, &single_instance::Server::pathsReceived);
    // An empty line is a valid message with no paths and still emits once. Anything that is not a
    // JSON array is refused, array items that are not strings are dropped, and a second line on
    // the same connection is ignored.
    const struct { QByteArray bytes; QByteArray reply; int emitted; QStringList paths; } cases[] = {
        {"\n", "ok\n", 1, {}},
        {" \n", "no\n", 0, {}},
        {"{\"a\": 1}\n", "no\n", 0, {}},
        {"\"text\"\n", "no\n", 0, {}},
        {"12\n", "no\n", 0, {}},
        {"\xff\xfe[]\n", "no\n", 0, {}},
        {"[1, \"/a\", null, \"/b\"]\n", "ok\n", 1, {"/a", "/b"}},
        {"[\"/first\"]\n[\"/second\"]\n", "ok\n", 1, {"/first"}},
    };
    for (const auto& c : cases) {
        spy.clear();
        EXPECT_EQ(raw_exchange("Brisora-test", c.bytes), c.reply) << c.bytes.constData();
        QCoreApplication::processEvents();
        ASSERT_EQ(spy.count(), c.emitted) << c.bytes.constData();
        if (c.emitted) {
            EXPECT_EQ(spy.at(0).at(0).toStringList(), c.paths);
        }
    }
    server.close();
}

TEST_F(SingleInstanceTest, SecondStartHandsOverAbsolutePathsAndAKilledFirstIsReplaced) {
    const QString helper = QString::fromStdString((brisora::test::build_dir() / "helper_single_instance").string());
    QProcess first;
    first.start(helper, {});
    ASSERT_TRUE(first.waitForReadyRead(5000));
    EXPECT_EQ(first.readAllStandardOutput().trimmed(), "first listening=1");

    QProcess second;
    // The relative name must be resolved in the second process, whose working folder differs from
    // the first one's. The absolute path has to arrive unchanged.
    second.setWorkingDirectory(runtime.path().c_str());
    // The hand-over's own waits are seconds long; a second start that hung on them would miss this.
    second.start(helper, {"photo \xc3\xa9.jpg", "/abs/b.png"});
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(first.waitForReadyRead(3000));
    const QString got = QString::fromUtf8(first.readAllStandardOutput().trimmed());
    EXPECT_EQ(got, QStringLiteral("received ") + runtime.path().c_str() + QString::fromUtf8("/photo \xc3\xa9.jpg|/abs/b.png"));

    // After kill -9 the lock and the socket are stale; the next start becomes first.
    ::kill(pid_t(first.processId()), SIGKILL);
    // Reaps the killed child. Until then its pid still exists as a zombie, and a stale-lock check
    // that looks at the pid could take it for a running process.
    first.waitForFinished(3000);
    QProcess third;
    third.start(helper, {});
    ASSERT_TRUE(third.waitForReadyRead(5000));
    EXPECT_EQ(third.readAllStandardOutput().trimmed(), "first listening=1");
    third.kill();
    third.waitForFinished(3000);
}

TEST_F(SingleInstanceTest, ClaimWithoutAnswerRunsOnItsOwn) {
    // Holding the lock with no socket behind it imitates a first start that never answers.
    QLockFile holder(runtime.path().c_str() + QStringLiteral("/Brisora-silent.lock"));
    ASSERT_TRUE(holder.tryLock(0));
    // claim must still return a server object, one that neither listens nor owns the lock, so the
    // caller can go on without the channel.
    auto server = single_instance::claim({"/x"}, "Brisora-silent", 3, 0.01);
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(server->is_listening());
    EXPECT_FALSE(server->holds_lock());
}

TEST_F(SingleInstanceTest, AFolderOthersCanEnterIsNotUsed) {
    ::chmod(runtime.path().c_str(), 0777);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const QString dir = single_instance::channel_dir();
    EXPECT_NE(dir, QString(runtime.path().c_str()));
    ::chmod(runtime.path().c_str(), 0700);
}
