#include "common/stop.hpp"

#include <csignal>
#include <cstring>
#include <string>

namespace rig {

namespace {

volatile std::sig_atomic_t requested = 0;
struct sigaction previous_int, previous_term;

void note(int signal) {
    if (requested == 0) requested = signal;
}

}  // namespace

StopOnSignal::StopOnSignal() {
    requested = 0;
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // Reads and writes under way go on (a step finishes); the handler is reset
    // after one signal, so a second ends the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);
}

StopOnSignal::~StopOnSignal() {
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
}

int stop_requested() { return requested; }

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: {
            thread_local std::string name;
            name = "signal " + std::to_string(signal);
            return name.c_str();
        }
    }
}

}  // namespace rig
