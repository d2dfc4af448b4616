// The module's load entry and its init/deinit routines (all do nothing).
#pragma once

#include "gauge_records.hpp"

namespace gauge {
// Two distinct empty routines: some modules name both, others name one twice.
void __stdcall module_init();
void __stdcall module_deinit();
}  // namespace gauge
