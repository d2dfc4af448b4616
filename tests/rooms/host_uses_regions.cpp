// Compiled as the host room is: a room it uses is in reach.
#include "regions/regions.hpp"
