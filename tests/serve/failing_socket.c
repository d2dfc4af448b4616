/* Preloaded under gauge-rig serve by serve_test.py (LD_PRELOAD): the socket
 * call named in GAUGE_FAIL_CALL ("accept" or "listen") fails with the errno
 * number in GAUGE_FAIL_ERRNO; every other call goes on to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static int failing(const char* call) {
    const char* which = getenv("GAUGE_FAIL_CALL");
    return which && strcmp(which, call) == 0;
}

static int fail(void) {
    const char* number = getenv("GAUGE_FAIL_ERRNO");
    errno = number ? atoi(number) : EIO;
    return -1;
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
    if (failing("accept")) return fail();
    int (*next)(int, struct sockaddr*, socklen_t*) =
        (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
    return next(fd, addr, len);
}

int listen(int fd, int backlog) {
    if (failing("listen")) return fail();
    int (*next)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
    return next(fd, backlog);
}
