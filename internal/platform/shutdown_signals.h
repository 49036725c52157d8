// Process-wide signal set-up for the daemon entry.
//
// The shutdown signals (SIGINT, SIGTERM) are received as events: the entry
// blocks them before any thread exists, so every thread inherits the block,
// and then waits for them with WaitForShutdownSignal(). SIGPIPE is ignored so
// a write to a vanished peer fails with EPIPE instead of ending the process.
// A launched engine gets default dispositions and an empty mask back (the
// spawn resets both), so none of this reaches it.
#pragma once

namespace quorvel::platform {

// Ignores SIGPIPE and blocks SIGINT and SIGTERM in the calling thread. Call
// from main before any thread starts.
void PrepareProcessSignals();

// Blocks until SIGINT or SIGTERM is pending and returns its number. Signals
// that arrive later stay pending (blocked) and are never acted on.
int WaitForShutdownSignal();

// The platform's plain name of a signal: "interrupt", "terminated", ...
const char* SignalName(int signo);

}  // namespace quorvel::platform
