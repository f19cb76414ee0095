// Tests that start helper programs with QProcess and talk to them line by line.
#pragma once

// Qt
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace brisora::test {

/// The next line the process writes, trimmed; empty after 5 s without one.
inline QString next_line(QProcess& p) {
    QElapsedTimer clock;
    clock.start();
    while (!p.canReadLine() && clock.elapsed() < 5000) p.waitForReadyRead(100);
    return QString::fromUtf8(p.readLine()).trimmed();
}

/// Starts a process and waits for its first line of output.
inline QString start_and_read_line(QProcess& p, const QString& program, const QStringList& args) {
    p.start(program, args);
    if (!p.waitForStarted(5000)) return QString();
    return next_line(p);
}

/// Asks the process to end, then kills it if it does not.
inline void stop(QProcess& p) {
    p.terminate();
    if (!p.waitForFinished(3000)) p.kill();
    p.waitForFinished(1000);
}

}  // namespace brisora::test
