#pragma once
// Runs velmarth_devserver as a child process for end-to-end tests.
//
//     velmarth::devserver::testing::DevServerProcess server;   // --port 0 --test-hooks
//     ASSERT_TRUE(server.start()) << server.error().toStdString();
//     QUrl api = server.apiUrl();            // http://127.0.0.1:PORT/api
//     QString invite = server.inviteToken(); // bootstrap invite: the first
//                                            // account registered with it is
//                                            // the global admin and owner of
//                                            // the server it leads to
//
// start() waits (bounded) for the program's first two lines, "listening on
// http://HOST:PORT" and "invite: LINK". The process is killed when the
// object goes. Link the `devserver_testing` target; it builds the program.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace velmarth::devserver::testing {

class DevServerProcess {
public:
    struct Config {
        bool testHooks = true;
        QString stateFile;      // empty: memory only
        QStringList extraArgs;  // e.g. {"--image-policy", "block"}
        int startTimeoutMs = 15000;
        QString binary;  // empty: the one this build made
    };

    DevServerProcess();
    explicit DevServerProcess(Config config);
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    bool start();
    // Kills the program (SIGKILL), as a crash or a power cut would end it.
    void stop();
    // Sends the program `signal` and waits until it ends: its exit code, or
    // -1 when it did not end by itself in time (it is killed then) or was
    // ended by the signal.
    int stopWith(int signal, int timeoutMs = 10000);
    // Asks it to end (SIGTERM), as a system shutdown does, and waits for it.
    void terminate();
    bool running() const;

    quint16 port() const { return port_; }
    QUrl origin() const;  // http://127.0.0.1:PORT
    QUrl apiUrl() const;  // origin + "/api"
    QString inviteLink() const { return inviteLink_; }
    QString inviteToken() const;
    QString error() const { return error_; }

private:
    Config config_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QString host_;
    QString inviteLink_;
    QString error_;
};

}  // namespace velmarth::devserver::testing
