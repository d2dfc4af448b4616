// Compiled as the host room is: a public header of a room it uses is in reach.
#include "cpu/cpu.hpp"
