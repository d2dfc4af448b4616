// Calls into the host's panel service table. The table's address lives in
// ImportTable.services, which the host may store at any time, so it is read
// afresh for every call and never written.
#pragma once

#include "gauge_records.hpp"

// Gives each host operation a typed wrapper around one indirect stdcall. The wrapper picks a byte
// offset and a function type, service() fetches the pointer at that offset, and the wrapper calls
// it. GaugeRoutines builds the host-facing routines from these wrappers.
extern "C" gauge::ImportRecord ImportTable;

namespace gauge::host {

// Byte offsets of the services in the host's table.
enum Service : u32 {
    // Offsets are written out because the sequence has gaps, such as 0x78 and 0x8C.
    kElementsQuery = 0x60,
    kElementsInstall = 0x64,
    kElementsInitialize = 0x68,
    kElementsUpdate = 0x6C,
    kElementsGenerate = 0x70,
    kElementsDraw = 0x74,
    kElementsRelease = 0x7C,
    kMouseInstall = 0x80,
    kMouseRegister = 0x84,
    kMouseUnregister = 0x88,
    kSendEvent = 0x90,
    kVarInit = 0x98,
    kVarRefresh = 0xA0,
};

// Fn cannot be deduced or checked against the table. A stdcall callee removes its own arguments,
// so a type with the wrong parameters would unbalance the stack.
template <class Fn>
inline Fn service(Service offset) {
    const char* table = static_cast<const char*>(*static_cast<void* const volatile*>(&ImportTable.services));
    // The char pointer makes this byte arithmetic: kElementsDraw adds 116 bytes, which is the
    // 4-byte slot with index 29.
    return *reinterpret_cast<Fn const*>(table + offset);
}

using OneArg = u32(__stdcall*)(void*);
using TwoArgs = u32(__stdcall*)(void*, u32);
using Mouse2 = u32(__stdcall*)(MouseRegion*, GaugeHeader*);
using Mouse3 = u32(__stdcall*)(MouseRegion*, GaugeHeader*, u32);
using Event = u32(__stdcall*)(u32, u32);
using Var = u32(__stdcall*)(VarRecord*);

inline u32 elements_query(ElementHeader* root) { return service<OneArg>(kElementsQuery)(root); }
// Has to come before mouse_install, which needs the picture address this call leaves in the root
// element.
inline void elements_install(ElementHeader* root, u32 value) { service<TwoArgs>(kElementsInstall)(root, value); }
inline void elements_initialize(ElementHeader* root) { service<OneArg>(kElementsInitialize)(root); }
inline void elements_update(ElementHeader* root) { service<OneArg>(kElementsUpdate)(root); }
inline void elements_generate(ElementHeader* root, u32 value) { service<TwoArgs>(kElementsGenerate)(root, value); }
inline void elements_draw(ElementHeader* root) { service<OneArg>(kElementsDraw)(root); }
inline void elements_release(ElementHeader* root) { service<OneArg>(kElementsRelease)(root); }
inline void mouse_install(MouseRegion* list, GaugeHeader* header, u32 picture) {
    service<Mouse3>(kMouseInstall)(list, header, picture);
}
inline void mouse_register(MouseRegion* list, GaugeHeader* header) { service<Mouse2>(kMouseRegister)(list, header); }
// GaugeRoutines::kill calls this before it releases the elements.
inline void mouse_unregister(MouseRegion* list, GaugeHeader* header) {
    service<Mouse2>(kMouseUnregister)(list, header);
}
// The second argument is fixed at 1; callers choose only the event.
inline void send_event(u32 event_id) { service<Event>(kSendEvent)(event_id, 1); }
inline void var_init(VarRecord* record) { service<Var>(kVarInit)(record); }
inline void var_refresh(VarRecord* record) { service<Var>(kVarRefresh)(record); }

}  // namespace gauge::host
