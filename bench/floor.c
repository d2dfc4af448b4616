/* The floor: see floor.h. Kept as plain and direct as a host can be; every
 * line here is work any host must do to make these calls. Guest memory is the
 * floor's own, lent to Unicorn (uc_mem_map_ptr), and read and written
 * directly: the fastest way a host has to it. */
#include "floor.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

/* The floor's own memory, apart from what floor_map copies in. */
enum {
    /* Memory handed to floor_map must stay clear of the stack, code and data ranges, since Unicorn
       refuses to map an address twice. */
    STACK_BASE = 0x00F00000,
    STACK_SIZE = 0x00100000,
    CODE_PAGE = 0x7FF00000,        /* return trampolines */
    DATA_PAGE = 0x7FF01000,        /* where a floating-point result is stored */
    RETURN = CODE_PAGE + 0x00,     /* hlt */
    RETURN_F64 = CODE_PAGE + 0x10, /* fstp qword [DATA_PAGE]; hlt */
    PAGE = 0x1000,
    NESTED_GAP = 64, /* bytes left below a suspended caller's stack pointer */
    MAX_SERVICES = 64,
    MAX_VALUES = 64,
    MAX_ELEMENTS = 1024,
    MAX_BLOCKS = 64,
    MAX_TEXT = 1024 /* wsprintfA writes at most this much, the NUL included */
};

/* Each table is filled from the front and searched linearly up to its count. The floor owns the
   memory behind blocks, while Unicorn only borrows it. floor_open allocates the struct zeroed, so
   all counts start at 0. */
struct Floor {
    uc_engine* uc;
    char error[256];
    struct {
        uint32_t begin, size;
        uint8_t* bytes;
    } blocks[MAX_BLOCKS];
    int block_count;
    struct {
        uint32_t stub;
        enum FloorService service;
    } services[MAX_SERVICES];
    int service_count;
    struct {
        uint32_t token;
        uint8_t bytes[8];
    } values[MAX_VALUES];
    int value_count;
    FloorElement* elements;
    int element_count;
    uc_hook count_hook;
    uint64_t counted;
};

/* Returns -1 so that a caller can fail and return in one statement. A later call overwrites the
   message, so the outermost failure is the one reported. */
static int fail(Floor* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(f->error, sizeof f->error, format, args);
    va_end(args);
    return -1;
}

static int uc_fail(Floor* f, const char* what, uc_err err) { return fail(f, "%s: %s", what, uc_strerror(err)); }

/* Host memory lent to the emulator. */
static int map(Floor* f, uint32_t addr, uint32_t size, uint32_t prot) {
    if (f->block_count == MAX_BLOCKS) return fail(f, "too many mappings");
    /* The host's own view is readable and writable whatever `prot` says, since `prot` binds only
       the guest. That lets the floor fill pages the guest may not write. */
    uint8_t* bytes = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) return fail(f, "out of memory");
    uc_err err = uc_mem_map_ptr(f->uc, addr, size, prot, bytes);
    if (err != UC_ERR_OK) {
        munmap(bytes, size);
        return fail(f, "cannot map 0x%08x, %u bytes: %s", addr, size, uc_strerror(err));
    }
    /* Recorded only once Unicorn has accepted the range, so floor_close never unmaps a block
       twice. */
    f->blocks[f->block_count].begin = addr;
    f->blocks[f->block_count].size = size;
    f->blocks[f->block_count].bytes = bytes;
    f->block_count++;
    return 0;
}

/* The host's pointer to [addr, addr + size), or NULL if it is not in one mapping. */
static uint8_t* at(Floor* f, uint32_t addr, uint32_t size) {
    /* The subtraction is unsigned: an address below a block wraps to a huge offset and fails the
       first test. The second compares with the room left, so addr + size cannot overflow. In a
       block at 0x1000 of 0x1000 bytes, 4 bytes at 0x1FFC fit and 8 do not. */
    for (int i = 0; i < f->block_count; i++)
        if (addr - f->blocks[i].begin < f->blocks[i].size && size <= f->blocks[i].size - (addr - f->blocks[i].begin))
            return f->blocks[i].bytes + (addr - f->blocks[i].begin);
    return NULL;
}

static int read_guest(Floor* f, uint32_t addr, void* out, uint32_t size) {
    const uint8_t* p = at(f, addr, size);
    if (!p) return -1;
    memcpy(out, p, size);
    return 0;
}

static int write_guest(Floor* f, uint32_t addr, const void* in, uint32_t size) {
    uint8_t* p = at(f, addr, size);
    if (!p) return -1;
    memcpy(p, in, size);
    return 0;
}

Floor* floor_open(void) {
    Floor* f = calloc(1, sizeof *f);
    if (!f) return NULL;
    f->elements = calloc(MAX_ELEMENTS, sizeof *f->elements);
    if (!f->elements || uc_open(UC_ARCH_X86, UC_MODE_32, &f->uc) != UC_ERR_OK) {
        free(f->elements);
        free(f);
        return NULL;
    }
    uint8_t code[PAGE];
    /* Filling the page with hlt means a stray jump into it stops at once and is reported by run. */
    memset(code, 0xF4, sizeof code); /* hlt */
    /* The address goes in low byte first. The store takes six bytes and the hlt one, which is why
       call expects to stop at RETURN_F64 + 7. */
    const uint8_t fstp[] = {
        0xDD, 0x1D, DATA_PAGE & 0xFF, (DATA_PAGE >> 8) & 0xFF, (DATA_PAGE >> 16) & 0xFF, DATA_PAGE >> 24, 0xF4};
    memcpy(code + (RETURN_F64 - CODE_PAGE), fstp, sizeof fstp);
    const uint16_t control_word = 0x027F; /* a Windows thread's */
    /* floor_close can undo a partly finished setup, because only blocks that were mapped are
       counted. */
    if (map(f, STACK_BASE, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE) ||
        map(f, CODE_PAGE, PAGE, UC_PROT_READ | UC_PROT_EXEC) || map(f, DATA_PAGE, PAGE, UC_PROT_READ | UC_PROT_WRITE) ||
        write_guest(f, CODE_PAGE, code, sizeof code) ||
        uc_reg_write(f->uc, UC_X86_REG_FPCW, &control_word) != UC_ERR_OK) {
        floor_close(f);
        return NULL;
    }
    return f;
}

void floor_close(Floor* f) {
    if (!f) return;
    /* The emulator goes first, as it holds pointers into the blocks until it is closed. */
    if (f->uc) uc_close(f->uc);
    for (int i = 0; i < f->block_count; i++) munmap(f->blocks[i].bytes, f->blocks[i].size);
    free(f->elements);
    free(f);
}

const char* floor_error(const Floor* f) { return f->error; }

int floor_map(Floor* f, uint32_t addr, uint32_t size, int prot, const void* bytes) {
    const uint32_t uc_prot = ((prot & FLOOR_READ) ? UC_PROT_READ : 0) | ((prot & FLOOR_WRITE) ? UC_PROT_WRITE : 0) |
                             ((prot & FLOOR_EXEC) ? UC_PROT_EXEC : 0);
    if (map(f, addr, size, uc_prot)) return -1;
    return write_guest(f, addr, bytes, size);
}

int floor_service(Floor* f, uint32_t stub, enum FloorService service) {
    if (f->service_count == MAX_SERVICES) return fail(f, "too many services");
    /* The stub may lie in memory already copied in, or on a page mapped for an earlier stub;
       otherwise its page is added. Hence floor_map calls come before this one: a page added here
       would block a later mapping over it. */
    if (!at(f, stub, 1)) {
        const uint32_t page = stub & ~(uint32_t)(PAGE - 1);
        if (map(f, page, PAGE, UC_PROT_READ | UC_PROT_EXEC)) return -1;
    }
    *at(f, stub, 1) = 0xF4; /* hlt */
    f->services[f->service_count].stub = stub;
    f->services[f->service_count].service = service;
    f->service_count++;
    return 0;
}

/* value_of takes the first match, so adding a token again does not change its value. */
int floor_value(Floor* f, uint32_t token, const uint8_t bytes[8]) {
    if (f->value_count == MAX_VALUES) return fail(f, "too many variables");
    f->values[f->value_count].token = token;
    memcpy(f->values[f->value_count].bytes, bytes, 8);
    f->value_count++;
    return 0;
}

int floor_element(Floor* f, const FloorElement* element) {
    if (f->element_count == MAX_ELEMENTS) return fail(f, "too many elements");
    /* The element is copied, so the caller may reuse its own. The order of adding is the order of
       the callbacks in a frame. */
    f->elements[f->element_count++] = *element;
    return 0;
}

static void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    (void)uc, (void)address, (void)size;
    ((Floor*)user)->counted++;
}

int floor_count_in(Floor* f, uint32_t begin, uint32_t end) {
    /* Unicorn's range includes its last address, hence end - 1. The range must not be empty,
       because Unicorn takes a begin past the end to mean all of memory. */
    uc_err err = uc_hook_add(f->uc, &f->count_hook, UC_HOOK_CODE, (void*)on_code, f, begin, end - 1);
    return err == UC_ERR_OK ? 0 : uc_fail(f, "cannot add the counting hook", err);
}

uint64_t floor_counted(const Floor* f) { return f->counted; }

int floor_read(Floor* f, uint32_t addr, void* out, uint32_t size) {
    return read_guest(f, addr, out, size) ? fail(f, "cannot read 0x%08x, %u bytes", addr, size) : 0;
}

static uint32_t reg(Floor* f, int id) {
    uint32_t v = 0;
    uc_reg_read(f->uc, id, &v);
    return v;
}

static void set_reg(Floor* f, int id, uint32_t v) { uc_reg_write(f->uc, id, &v); }

static const uint8_t* value_of(const Floor* f, uint32_t token) {
    static const uint8_t zero[8];
    for (int i = 0; i < f->value_count; i++)
        if (f->values[i].token == token) return f->values[i].bytes;
    return zero;
}

/* A NUL-terminated guest string of at most max - 1 characters. */
static int read_string(Floor* f, uint32_t addr, char* out, uint32_t max) {
    /* Reading byte by byte lets a string end just before unmapped memory, or run on into an
       adjoining block. The NUL counts towards max. */
    for (uint32_t n = 0; n < max; n++) {
        if (read_guest(f, addr + n, out + n, 1)) return fail(f, "unreadable string at 0x%08x", addr);
        if (out[n] == 0) return 0;
    }
    return fail(f, "unterminated string at 0x%08x", addr);
}

/* USER32!wsprintfA over the guest's stack: integers, characters and strings. */
static int wsprintf(Floor* f, uint32_t args, uint32_t* length) {
    uint32_t buffer, format_at;
    char format[MAX_TEXT], text[MAX_TEXT], conversion[32], string[MAX_TEXT];
    if (read_guest(f, args, &buffer, 4) || read_guest(f, args + 4, &format_at, 4) ||
        read_string(f, format_at, format, sizeof format))
        return fail(f, "wsprintfA: unreadable arguments");
    /* The buffer and format pointers take the first eight bytes; the variadic arguments follow,
       four bytes each. */
    uint32_t next = args + 8;
    size_t out = 0;
    for (const char* p = format; *p && out < MAX_TEXT - 1;) {
        if (*p != '%') {
            text[out++] = *p++;
            continue;
        }
        /* The span covers flags, width and precision; the 2 adds the percent sign and the
           conversion letter. For "%05d" the span is 2 and n is 4. A format that ends before its
           letter leaves p[n - 1] at the NUL and is refused. */
        size_t n = strspn(p + 1, "-+ #0123456789.lh") + 2;
        if (p[n - 1] == 0 || n >= sizeof conversion) return fail(f, "wsprintfA: format \"%s\" not understood", format);
        memcpy(conversion, p, n);
        conversion[n] = 0;
        p += n;
        uint32_t word;
        /* The expression advances next and yields its old value. "%%" takes no argument, so the
           test on the letter comes first and next stays put. */
        if (conversion[n - 1] != '%' && read_guest(f, (next += 4) - 4, &word, 4))
            return fail(f, "wsprintfA: unreadable argument");
        int wrote;
        switch (conversion[n - 1]) {
            case '%': wrote = snprintf(text + out, MAX_TEXT - out, "%%"); break;
            case 'd':
            case 'i': wrote = snprintf(text + out, MAX_TEXT - out, conversion, (int32_t)word); break;
            case 'u':
            case 'x':
            case 'X':
            case 'c': wrote = snprintf(text + out, MAX_TEXT - out, conversion, word); break;
            case 's':
                /* The argument is a guest address, so the text is copied to the host before
                   snprintf can use it. */
                if (read_string(f, word, string, sizeof string)) return -1;
                wrote = snprintf(text + out, MAX_TEXT - out, conversion, string);
                break;
            default: return fail(f, "wsprintfA: conversion \"%s\" not understood", conversion);
        }
        /* snprintf returns the length it wanted, which may exceed the room. With out at 1000 there
           are 24 bytes left: a result of 30 moves out to 1023, where the NUL goes, and not to
           1030. */
        out += (size_t)wrote < MAX_TEXT - out ? (size_t)wrote : MAX_TEXT - 1 - out;
    }
    text[out] = 0;
    *length = (uint32_t)out;
    /* The NUL is written too but is not part of the length, which the guest gets back in EAX. */
    return write_guest(f, buffer, text, (uint32_t)out + 1) == 0 ? 0 : fail(f, "wsprintfA: unwritable buffer");
}

/* Declared early because run and call use each other: a service inside run calls back into the
   guest. */
static int call(Floor* f, uint32_t fn, uint32_t top, const void* args, uint32_t arg_bytes, int f64_result);

/* Runs from `begin` until the return trampoline stops at `done`, serving
 * every host stub the guest reaches on the way. */
static int run(Floor* f, uint32_t begin, uint32_t done) {
    for (;;) {
        /* With no time or instruction limit, the guest runs until it executes a hlt or faults. */
        uc_err err = uc_emu_start(f->uc, begin, 0, 0, 0);
        if (err != UC_ERR_OK) return uc_fail(f, "guest call failed", err);
        /* After a hlt EIP stands one byte past it, so `done` is given as that address and a stub
           is found at eip - 1. */
        const uint32_t eip = reg(f, UC_X86_REG_EIP);
        if (eip == done) return 0;
        int s = 0;
        while (s < f->service_count && f->services[s].stub != eip - 1) s++;
        if (s == f->service_count) return fail(f, "the guest stopped at 0x%08x, no service", eip - 1);

        const uint32_t esp = reg(f, UC_X86_REG_ESP);
        /* ESP points at the return address, with the arguments from esp + 4. The pop of 4 suits
           the two stdcall services with one argument; wsprintfA sets it to 0 because its caller
           cleans up. */
        uint32_t ret, result = 0, pop = 4;
        if (read_guest(f, esp, &ret, 4)) return fail(f, "unreadable stack");
        switch (f->services[s].service) {
            case FLOOR_ELEMENTS_UPDATE:
                for (int i = 0; i < f->element_count; i++) {
                    const FloorElement* e = &f->elements[i];
                    /* All of an element's records are written before its first callback, so the
                       callback sees fresh values. */
                    for (int r = 0; r < e->record_count; r++)
                        write_guest(f, e->records[r] + 12, value_of(f, e->tokens[r]), 8);
                    for (int c = 0; c < e->callback_count; c++) {
                        const FloorCallback* cb = &e->callbacks[c];
                        uint8_t arg[8];
                        uint32_t size = 4;
                        if (cb->pass_value) {
                            /* The value is read back from the record, so it includes anything an
                               earlier callback stored there. */
                            read_guest(f, cb->record + 12, arg, 8);
                            size = 8;
                        } else {
                            memcpy(arg, &cb->record, 4);
                        }
                        /* The nested call runs below the suspended caller's stack, leaving its
                           frame intact. Its trampoline pops ST0 into DATA_PAGE; otherwise the
                           eight x87 registers would fill up after a few callbacks. */
                        if (call(f, cb->fn, esp - NESTED_GAP, arg, size, 1)) return -1;
                        double dropped;
                        read_guest(f, DATA_PAGE, &dropped, 8);
                    }
                }
                break;
            case FLOOR_VAR_REFRESH: {
                uint32_t record, token;
                if (read_guest(f, esp + 4, &record, 4) || read_guest(f, record, &token, 4))
                    return fail(f, "host_var_refresh: unreadable record");
                write_guest(f, record + 12, value_of(f, token), 8);
                break;
            }
            case FLOOR_WSPRINTF:
                if (wsprintf(f, esp + 4, &result)) return -1;
                pop = 0;
                break;
        }
        /* Set only after any nested calls, which leave their own values in both registers. A stub
           entered at ESP 0x00FFF000 resumes its caller with 0x00FFF008 after stdcall and
           0x00FFF004 after wsprintfA. */
        set_reg(f, UC_X86_REG_EAX, result);
        set_reg(f, UC_X86_REG_ESP, esp + 4 + pop);
        begin = ret;
    }
}

/* A stdcall call of fn with its arguments' bytes placed below `top`. */
static int call(Floor* f, uint32_t fn, uint32_t top, const void* args, uint32_t arg_bytes, int f64_result) {
    /* Room for the return address and up to 16 bytes of arguments, the limit for arg_bytes. */
    uint8_t frame[4 + 16];
    const uint32_t back = f64_result ? RETURN_F64 : RETURN;
    /* Puts the first argument on a 16-byte boundary with the return address just below. For top
       0x00FFFF00 and 8 bytes, the arguments start at 0x00FFFEF0 and ESP is 0x00FFFEEC, as if a
       call instruction had just run. */
    const uint32_t esp = ((top - arg_bytes) & ~15u) - 4;
    memcpy(frame, &back, 4);
    if (arg_bytes) memcpy(frame + 4, args, arg_bytes);
    write_guest(f, esp, frame, 4 + arg_bytes);
    set_reg(f, UC_X86_REG_ESP, esp);
    return run(f, fn, f64_result ? RETURN_F64 + 7 : RETURN + 1);
}

/* Each frame starts from the same stack top, 0x00FFFFC0, so nothing builds up from one frame to
   the next. */
int floor_frame(Floor* f, uint32_t update) { return call(f, update, STACK_BASE + STACK_SIZE - NESTED_GAP, NULL, 0, 0); }
