/* The floor: the least a host can do to run frames of a gauge module in
 * Unicorn. It makes the same guest calls as the rig - the gauge's update, and
 * from inside host_elements_update every element callback with the same
 * arguments - and services the same host calls, with no checks, no logs, no
 * hooks and no saved CPU state (callees keep the registers the calling
 * convention says they keep). Plain C against the same emulator, so that the
 * rig's time per frame can be given as a ratio to it.
 *
 * The memory it runs in is a copy of a rig's after the first frame (module
 * image and the host's memory), handed over by the caller with floor_map.
 * Functions return 0 on success; on failure, -1 and floor_error() says why. */
#ifndef GAUGE_BENCH_FLOOR_H
#define GAUGE_BENCH_FLOOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Floor Floor;

enum FloorService {
    FLOOR_ELEMENTS_UPDATE, /* stdcall, 1 argument: refresh and call back every element */
    FLOOR_VAR_REFRESH,     /* stdcall, 1 argument: write the value of a variable record */
    FLOOR_WSPRINTF         /* cdecl, variadic: USER32!wsprintfA */
};

enum { FLOOR_READ = 1, FLOOR_WRITE = 2, FLOOR_EXEC = 4 };

/* One callback of an element: called with the address of `record` (icon and
 * slider callbacks), or with the 64-bit float value held in it (string
 * callbacks). Its 64-bit float result in ST0 is popped and dropped. */
typedef struct {
    uint32_t fn;
    uint32_t record;
    int pass_value;
} FloorCallback;

/* One element, in tree order: the embedded variable records refreshed before
 * its callbacks, then the callbacks. */
typedef struct {
    uint32_t records[3];
    uint32_t tokens[3];
    int record_count;
    FloorCallback callbacks[2];
    int callback_count;
} FloorElement;

Floor* floor_open(void); /* NULL if the emulator cannot be opened */
void floor_close(Floor* f);
const char* floor_error(const Floor* f);

/* Maps [addr, addr + size) (whole pages) with `prot` and copies `bytes` in. */
int floor_map(Floor* f, uint32_t addr, uint32_t size, int prot, const void* bytes);
/* A host stub: its address (a HLT is placed there) and what it does. */
int floor_service(Floor* f, uint32_t stub, enum FloorService service);
/* The 8 bytes of a variable's value; tokens never set read as zeros. */
int floor_value(Floor* f, uint32_t token, const uint8_t bytes[8]);
int floor_element(Floor* f, const FloorElement* element);

/* One frame: calls `update` (stdcall, no arguments). */
int floor_frame(Floor* f, uint32_t update);

/* Counts the instructions executed in [begin, end) from now on (slows the
 * floor down; use a separate Floor for counting). */
int floor_count_in(Floor* f, uint32_t begin, uint32_t end);
uint64_t floor_counted(const Floor* f);

int floor_read(Floor* f, uint32_t addr, void* out, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
