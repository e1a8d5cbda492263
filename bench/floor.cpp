// The least work any tool of this kind must do, to measure kelvast against:
// list the folder and, for every name ending in ".sg", open, size, read
// whole, close, and take zlib's crc32. Nothing is renamed. Prints the number
// of files and the xor of their checksums, so the work cannot be skipped.
#include "platform.h"  // the same name test as kelvast

#include <cstdio>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

int main(int argc, char** argv)
{
    const char* folder = argc > 1 ? argv[1] : ".";
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        std::perror(folder);
        return 1;
    }
    const int dir_fd = dirfd(dir);
    std::vector<unsigned char> buffer(65536);
    unsigned long files = 0;
    uLong all = 0;
    while (const dirent* entry = readdir(dir)) {
        if (!has_dump_extension(entry->d_name))
            continue;
        const int fd = openat(dir_fd, entry->d_name, O_RDONLY);
        struct stat info;
        if (fd < 0 || fstat(fd, &info) != 0) {
            std::perror(entry->d_name);
            return 1;
        }
        if (static_cast<std::size_t>(info.st_size) > buffer.size())
            buffer.resize(info.st_size);
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(info.st_size)) {
            const ssize_t count = read(fd, buffer.data() + done, info.st_size - done);
            if (count <= 0)
                break;
            done += count;
        }
        close(fd);
        all ^= crc32(0L, buffer.data(), static_cast<uInt>(done));
        ++files;
    }
    closedir(dir);
    std::printf("%lu files, %08lx\n", files, all);
    return 0;
}
