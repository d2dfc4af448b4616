// Compiled as a file of the host room: a relative path into another room's folder must not compile.
#include "../facts/facts.hpp"
