/* Preloaded into gauge-rig by tests/outputs_test.cpp: a file system without an
 * atomic swap. renameat2 with RENAME_EXCHANGE fails with EINVAL, as it does on
 * such a file system, so the rig swaps a folder with two renames. With
 * GAUGE_KILL_BETWEEN_RENAMES set, the process kills itself (SIGKILL) right
 * after the first of them, which moves the earlier folder aside (to a name
 * holding ".old-"): the worst moment for a power cut. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (flags & RENAME_EXCHANGE) {
        errno = EINVAL;
        return -1;
    }
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const int result = real(from, to);
    if (result == 0 && getenv("GAUGE_KILL_BETWEEN_RENAMES") && strstr(to, ".old-")) raise(SIGKILL);
    return result;
}
