#include "diag/rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "diag/console.h"

bool rotated_by_other(int fd, const char *path) {
    struct stat open_file, at_path;
    if (fstat(fd, &open_file) != 0 || stat(path, &at_path) != 0) return false;
    return open_file.st_dev != at_path.st_dev || open_file.st_ino != at_path.st_ino;
}

// An advisory lock on the log's directory.
int rotation_begin(const char *path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

void rotation_end(int lock) {
    if (lock >= 0) close(lock);  // closing releases the flock
}

void move_aside(const char *path) {
    std::string oldname = std::string(path) + ".old";
    if (rename(path, oldname.c_str()) != 0) WARN("rename()");
}
