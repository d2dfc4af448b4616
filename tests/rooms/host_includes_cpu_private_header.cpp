// Compiled as the host room is: host_page.hpp is private to the cpu room, so this must not compile.
#include "cpu/host_page.hpp"
