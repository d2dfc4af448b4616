// Ctrl-C (SIGINT) and SIGTERM as a request to stop at the next safe point, for
// long work that should end cleanly: finish the step under way, write what is
// done, leave no temporary file, and exit with 128 + the signal's number.
#pragma once

namespace rig {

// While one lives, SIGINT and SIGTERM only note the request (stop_requested()).
// A second signal of either kind ends the process at once, as it would without
// this guard. The previous handling comes back when it is destroyed.
class StopOnSignal {
public:
    StopOnSignal();
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;
};

// The signal that asked to stop (SIGINT or SIGTERM), or 0.
int stop_requested();

// "SIGINT", "SIGTERM", or "signal N".
const char* signal_name(int signal);

}  // namespace rig
