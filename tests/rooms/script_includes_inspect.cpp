// Compiled as the script room is: inspect is declared before script but not in its USES, so this must not compile.
#include "inspect/inspect.hpp"
