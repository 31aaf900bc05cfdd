// velmarth_devserver: the chat service's contract on loopback.
#include "dev_server.h"

#include <QCoreApplication>

#include <cstdio>
#include <stdexcept>

#if defined(Q_OS_UNIX)
// SIGTERM, SIGINT and SIGHUP end the event loop rather than the process, so
// that the database is closed: the last close merges the WAL into the state
// file and removes it.
#include "platform/termination_signals.h"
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
    velmarth::host::quitOnTerminationSignals();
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
