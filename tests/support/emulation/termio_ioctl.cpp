// Preloaded into the programs of a cross build that its tests run under
// qemu-user: the TCGETA and TCSETA requests of ioctl (the older termio
// record, which the daemon uses on its serial line) as the Linux kernel
// carries them out. qemu-user 7.2 passes both on without converting the
// record (TCGETA returns other fields, TCSETA changes nothing), while it
// converts the full termios record of TCGETS and TCSETS right; so here
// they go through tcgetattr and tcsetattr: TCGETA gives the low 16 bits of
// each flag word, the line discipline and the first NCC control
// characters; TCSETA(W/F) puts those in and leaves the rest of the full
// settings (the higher flag bits, such as hardware handshake) as they are,
// as the kernel does. Every other request goes to the C library's ioctl.
// Built with the C library's own time_t (tests/CMakeLists.txt), so that
// its ioctl is the plain one and __ioctl_time64 the other.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <termio.h>
#include <termios.h>

#include <cstdarg>
#include <cstring>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

int termio_get(int fd, termio* to) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    to->c_iflag = static_cast<unsigned short>(t.c_iflag & 0xffff);
    to->c_oflag = static_cast<unsigned short>(t.c_oflag & 0xffff);
    to->c_cflag = static_cast<unsigned short>(t.c_cflag & 0xffff);
    to->c_lflag = static_cast<unsigned short>(t.c_lflag & 0xffff);
    to->c_line = t.c_line;
    memcpy(to->c_cc, t.c_cc, NCC);
    return 0;
}

int termio_set(int fd, int when, const termio* from) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    t.c_iflag = (t.c_iflag & ~0xffffu) | from->c_iflag;
    t.c_oflag = (t.c_oflag & ~0xffffu) | from->c_oflag;
    t.c_cflag = (t.c_cflag & ~0xffffu) | from->c_cflag;
    t.c_lflag = (t.c_lflag & ~0xffffu) | from->c_lflag;
    t.c_line = from->c_line;
    memcpy(t.c_cc, from->c_cc, NCC);
    return tcsetattr(fd, when, &t);
}

int carry_out(const char* name, int fd, unsigned long request, void* arg) {
    switch (request) {
    case TCGETA: return termio_get(fd, static_cast<termio*>(arg));
    case TCSETA: return termio_set(fd, TCSANOW, static_cast<const termio*>(arg));
    case TCSETAW: return termio_set(fd, TCSADRAIN, static_cast<const termio*>(arg));
    case TCSETAF: return termio_set(fd, TCSAFLUSH, static_cast<const termio*>(arg));
    }
    static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, name));
    return next(fd, request, arg);
}

}  // namespace

extern "C" {

// The C library's name for ioctl in a program built with 64-bit time_t on
// a 32-bit system, and the plain one.
#if defined(__arm__) || defined(__i386__)
int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return carry_out("__ioctl_time64", fd, request, arg);
}
#endif

int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return carry_out("ioctl", fd, request, arg);
}

}  // extern "C"
