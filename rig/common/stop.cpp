#include "common/stop.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

namespace rig {

namespace {

// Written by a handler on whichever thread the signal reaches, read by every
// thread of the work: an atomic that needs no lock is safe in both.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction previous_int, previous_term;

void note(int signal) {
    int none = 0;
    requested.compare_exchange_strong(none, signal);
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

int stop_requested() { return requested.load(std::memory_order_relaxed); }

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
