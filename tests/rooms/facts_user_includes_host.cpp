// Compiled as a room that uses facts alone: facts uses the host, but only for itself, so this must not compile.
#include "host/events.hpp"
