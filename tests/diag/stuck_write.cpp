// Preloaded into the daemon by a test (LD_PRELOAD), a write(2) that never
// returns: the first write of the service whose bytes hold the text in
// SHUTTERD_STUCK_AT hangs until its process is killed, as a log entry on a
// stalled disk would. That process first writes its pid into the file
// named by SHUTTERD_STUCK_FLAG, made with O_EXCL, so only one write in the
// whole test hangs and the test knows whose. Every other write is the C
// library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using write_fn = ssize_t (*)(int, const void *, size_t);

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    static const write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    static const char *const at = getenv("SHUTTERD_STUCK_AT");
    static const char *const flag = getenv("SHUTTERD_STUCK_FLAG");
    if (at && flag && *at && memmem(buf, n, at, strlen(at))) {
        int f = open(flag, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f >= 0) {
            char pid[24];
            int len = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
            real(f, pid, static_cast<size_t>(len));
            close(f);
            for (;;) pause();
        }
    }
    return real(fd, buf, n);
}
