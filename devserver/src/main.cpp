// velmarth_devserver: the chat service's contract on loopback.
#include "dev_server.h"

#include <QCoreApplication>

#include <cstdio>
#include <stdexcept>

#if defined(Q_OS_UNIX)
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal handler may only write to a descriptor; the event loop reads the
// other end.
int wakeUp[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeUp[0], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP end the event loop rather than the process, so
// that the database is closed: the last close merges the WAL into the state
// file and removes it.
void quitOnStopSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeUp) != 0) {
        std::perror("velmarth_devserver: socketpair");
        return;
    }
    ::fcntl(wakeUp[0], F_SETFL, ::fcntl(wakeUp[0], F_GETFL) | O_NONBLOCK);
    auto* notifier = new QSocketNotifier(wakeUp[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeUp[1], &byte, 1);
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace
#endif

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    velmarth::devserver::Options options;
    try {
        options = velmarth::devserver::parseOptions(args);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "velmarth_devserver: %s\n%s", e.what(), velmarth::devserver::usage().c_str());
        return 2;
    }
#if defined(Q_OS_UNIX)
    quitOnStopSignals();
#endif
    velmarth::devserver::DevServer server(options);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmarth_devserver: %s\n", e.what());
        return 1;
    }
    // Test fixtures read the port from the first line.
    std::printf("listening on http://%s:%u\n", options.host.c_str(), static_cast<unsigned>(server.port()));
    std::string invite = server.bootstrapInviteLink();
    std::printf("invite: %s\n", invite.empty() ? "none" : invite.c_str());
    std::fflush(stdout);
    return app.exec();
}
