/* Preloaded into the tests of a cross build that run under qemu-user.
 *
 * Qt starts a process (QProcess) with clone(CLONE_PIDFD) when the kernel
 * answers waitid(P_PIDFD) as one that has pidfds. Under qemu-user the
 * waitid reaches the build machine's kernel, which has them, but qemu-user
 * (Debian 12's 7.2) refuses CLONE_PIDFD with EINVAL, so every QProcess
 * fails to start ("fork failure: Invalid argument"). Saying that the kernel
 * has no pidfds makes Qt fork as it does on older kernels.
 *
 * qemu-user sets LD_PRELOAD for the test program alone (-E, the emulator
 * command of the tests): it is taken out of the environment at once, so
 * that the programs a test starts (the build machine's mosquitto, whose
 * loader would complain about an arm64 library) run as they would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>

#include <stdlib.h>

#define PIDFD_WAIT_TYPE 3 /* P_PIDFD, Linux 5.4 */

__attribute__((constructor)) static void leave_children_alone(void) {
    unsetenv("LD_PRELOAD");
}

long syscall(long number, ...) {
    va_list ap;
    long a[6];
    va_start(ap, number);
    for (int i = 0; i < 6; ++i) {
        a[i] = va_arg(ap, long);
    }
    va_end(ap);
    if (number == SYS_waitid && a[0] == PIDFD_WAIT_TYPE) {
        errno = EINVAL;
        return -1;
    }
    static long (*real)(long, ...);
    if (!real) {
        real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
