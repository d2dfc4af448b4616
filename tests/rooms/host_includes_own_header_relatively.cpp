// Compiled as a file of the host room: a header beside it, by a relative path, is in reach.
#include "./events.hpp"
