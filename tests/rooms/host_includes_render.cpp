// Compiled as the host room is: render sits above the host, so this must not compile.
#include "render/render.hpp"
