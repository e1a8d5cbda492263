// The least work any tool of this kind must do, to measure kelvast against:
// list the folder and, for every name ending in ".sg", open, size, read
// whole, close, and take zlib's crc32. Nothing is renamed. Prints the number
// of files and the xor of their checksums, so the work cannot be skipped.
//
//     kelvast_floor [--safe] [--ahead K] [FOLDER]
//
// --safe opens each file as kelvast does where /proc is mounted and
// descriptors are plentiful: the name into an O_PATH descriptor, its fstat,
// and, for a regular file, the reopen of that descriptor through
// /proc/self/fd, opened once as a folder. Beside the plain loop it tells
// what those promises cost; beside kelvast, what kelvast's own code costs.
//
// --ahead K keeps the next K files open and announced to the system
// (POSIX_FADV_WILLNEED), one thread: the plain read-ahead loop that
// kelvast's window is held against on a cold folder.
#include "run_rules.h"  // the same name test as kelvast

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

int dir_fd = -1;
int proc_fds = -1;  // /proc/self/fd, for --safe

// A descriptor for reading `name`, and its size; -1 when it is no regular
// file (--safe) or fails.
int open_for_reading(const char* name, bool safe, off_t& size)
{
    struct stat info;
    if (!safe) {
        const int fd = openat(dir_fd, name, O_RDONLY);
        if (fd < 0 || fstat(fd, &info) != 0) {
            std::perror(name);
            std::exit(1);
        }
        size = info.st_size;
        return fd;
    }
    const int path_fd = openat(dir_fd, name, O_PATH | O_CLOEXEC);
    if (path_fd < 0 || fstat(path_fd, &info) != 0) {
        std::perror(name);
        std::exit(1);
    }
    if (!S_ISREG(info.st_mode)) {
        close(path_fd);
        return -1;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%d", path_fd);
    const int fd = openat(proc_fds, number, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    close(path_fd);
    if (fd < 0) {
        std::perror(name);
        std::exit(1);
    }
    size = info.st_size;
    return fd;
}

struct opened {
    int fd;
    off_t size;
};

}  // namespace

int main(int argc, char** argv)
{
    bool safe = false;
    std::size_t ahead = 0;
    const char* folder = ".";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--safe") == 0)
            safe = true;
        else if (std::strcmp(argv[i], "--ahead") == 0 && i + 1 < argc)
            ahead = std::strtoul(argv[++i], nullptr, 10);
        else
            folder = argv[i];
    }
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        std::perror(folder);
        return 1;
    }
    dir_fd = dirfd(dir);
    if (safe) {
        proc_fds = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (proc_fds < 0) {
            std::perror("/proc/self/fd");
            return 1;
        }
    }
    std::vector<unsigned char> buffer(65536);
    unsigned long files = 0;
    uLong all = 0;
    const auto checksum = [&](const opened& file) {
        if (static_cast<std::size_t>(file.size) > buffer.size())
            buffer.resize(file.size);
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(file.size)) {
            const ssize_t count = read(file.fd, buffer.data() + done, file.size - done);
            if (count <= 0)
                break;
            done += count;
        }
        close(file.fd);
        all ^= crc32(0L, buffer.data(), static_cast<uInt>(done));
        ++files;
    };

    if (ahead == 0) {
        // One file at a time, while listing.
        while (const dirent* entry = readdir(dir)) {
            if (!has_dump_extension(entry->d_name))
                continue;
            opened file;
            file.fd = open_for_reading(entry->d_name, safe, file.size);
            if (file.fd >= 0)
                checksum(file);
        }
    } else {
        // The names first, then a ring of the next `ahead` files, each
        // announced as it is opened.
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir))
            if (has_dump_extension(entry->d_name))
                names.push_back(entry->d_name);
        std::vector<opened> ring(ahead + 1);
        std::size_t first = 0, count = 0, next = 0;
        for (std::size_t turn = 0; turn < names.size(); ++turn) {
            for (; count < ring.size() && next < names.size(); ++next) {
                opened file;
                file.fd = open_for_reading(names[next].c_str(), safe, file.size);
                if (file.fd < 0)
                    continue;
                posix_fadvise(file.fd, 0, file.size, POSIX_FADV_WILLNEED);
                ring[(first + count++) % ring.size()] = file;
            }
            if (count == 0)
                break;
            checksum(ring[first]);
            first = (first + 1) % ring.size();
            --count;
        }
    }
    closedir(dir);
    std::printf("%lu files, %08lx\n", files, all);
    return 0;
}
