// Compiled as a room that uses facts alone: the room it uses is in reach.
#include "facts/facts.hpp"
