/*
 * Runs the dev server binary as a child QProcess on port 0 and reads its first two stdout lines to
 * learn the host, port and invite link. start() calls stop() first, so a second start replaces any
 * running child. stop() and the destructor kill it outright, while stopWith() sends a chosen
 * signal and reports how the program ended. origin(), apiUrl() and inviteToken() are derived from
 * what the last successful start() parsed.
 */
#include "devserver_process.h"

#include <QElapsedTimer>

#if defined(Q_OS_UNIX)
#include <csignal>
#endif
#if defined(Q_OS_LINUX)
#include <sys/prctl.h>
#endif

namespace velmarth::devserver::testing {

DevServerProcess::DevServerProcess() : DevServerProcess(Config{}) {}
DevServerProcess::DevServerProcess(Config config) : config_(std::move(config)) {}
DevServerProcess::~DevServerProcess() { stop(); }

bool DevServerProcess::start()
{
    stop();
    process_ = std::make_unique<QProcess>();
    // Stderr goes straight to the test's own stderr, so only stdout is read for the two report
    // lines, and the program's diagnostics still show in the test log.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
#if defined(Q_OS_LINUX)
    // A test that crashes must not leave its service running: the orphan
    // would keep ctest's output pipe open and the run would never end.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    // Port 0 lets the program pick a free port, which it reports in its first line.
    QStringList args{"--port", "0"};
    if (config_.testHooks) args << "--test-hooks";
    if (!config_.stateFile.isEmpty()) args << "--state" << config_.stateFile;
    args << config_.extraArgs;
    QString binary = config_.binary.isEmpty() ? QStringLiteral(VELMARTH_DEVSERVER_BINARY) : config_.binary;
    process_->start(binary, args);
    if (!process_->waitForStarted(config_.startTimeoutMs)) {
        error_ = "can't start " + binary + ": " + process_->errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    QStringList lines;
    QByteArray pending;
    // Each wait lasts at most 500 ms and never past the overall deadline: with startTimeoutMs
    // 15000 and 14800 elapsed, it waits 200 ms. The loop also stops early if the process exits.
    while (lines.size() < 2) {
        qint64 left = config_.startTimeoutMs - timer.elapsed();
        if (left <= 0 || process_->state() != QProcess::Running) break;
        if (!process_->canReadLine()) process_->waitForReadyRead(static_cast<int>(std::min<qint64>(left, 500)));
        while (process_->canReadLine() && lines.size() < 2) lines << QString::fromUtf8(process_->readLine()).trimmed();
    }
    const QString prefix = QStringLiteral("listening on http://");
    if (lines.size() < 2 || !lines[0].startsWith(prefix) || !lines[1].startsWith("invite: ")) {
        error_ = "velmarth_devserver did not report its port: " + lines.join(" | ");
        stop();
        return false;
    }
    QString hostPort = lines[0].mid(prefix.size());
    int colon = hostPort.lastIndexOf(':');
    host_ = hostPort.left(colon);
    port_ = static_cast<quint16>(hostPort.mid(colon + 1).toUInt());
    // 8 is the length of "invite: ".
    inviteLink_ = lines[1].mid(8);
    return port_ != 0;
}

void DevServerProcess::stop()
{
    // Calling it again is harmless: without a process it returns, and it waits up to 5 s for a
    // killed child to be reaped.
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    process_.reset();
}

int DevServerProcess::stopWith(int signal, int timeoutMs)
{
    if (!running()) {
        stop();
        return -1;
    }
#if defined(Q_OS_UNIX)
    ::kill(static_cast<pid_t>(process_->processId()), signal);
#else
    (void)signal;
    process_->terminate();
#endif
    bool ended = process_->waitForFinished(timeoutMs);
    // An exit code is reported only for a normal exit within the timeout; a process ended by the
    // signal counts as a crash and gives -1.
    int code = ended && process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    stop();
    return code;
}

void DevServerProcess::terminate() { stopWith(SIGTERM); }

bool DevServerProcess::running() const { return process_ && process_->state() == QProcess::Running; }

QUrl DevServerProcess::origin() const { return QUrl(QStringLiteral("http://%1:%2").arg(host_).arg(port_)); }

QUrl DevServerProcess::apiUrl() const { return QUrl(origin().toString() + "/api"); }

QString DevServerProcess::inviteToken() const
{
    // The token is the text after the last "/invite/", 8 characters long: ".../invite/abc" gives
    // "abc", and a link without that segment gives an empty string.
    int at = inviteLink_.lastIndexOf(QStringLiteral("/invite/"));
    return at < 0 ? QString() : inviteLink_.mid(at + 8);
}

}  // namespace velmarth::devserver::testing
