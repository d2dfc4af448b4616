// Library entry and the service record every module exports.
#include "module_entry.hpp"

// The host stores its service table's address in `services`.
extern "C" {
gauge::ImportRecord ImportTable = {gauge::kServiceTableId, nullptr, {0, 0}};
}

// Nothing to set up or tear down: every record is static data, ready as loaded.
extern "C" int __stdcall DllMain(void*, unsigned long, void*) { return 1; }

namespace gauge {
void __stdcall module_init() {}
// Kept apart from module_init: the build forbids folding identical functions.
void __stdcall module_deinit() {}
}  // namespace gauge
