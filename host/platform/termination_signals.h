#pragma once
// The system's requests to end the program (on Linux SIGTERM, SIGINT and
// SIGHUP) end the event loop instead of the process, so the window and the
// store are torn down in order: a session ending, a script stopping the
// client, Ctrl+C in a terminal. Each platform folder has its own.

namespace velmarth::host {

// Call once, after the application object exists.
void quitOnTerminationSignals();

}  // namespace velmarth::host
