// POSIX body of the platform layer.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // renameat2 and RENAME_NOREPLACE
#endif

#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string directory_prefix(const std::string& folder)
{
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    return prefix;
}

// d_type is free with the listing: skip what is surely no file without
// touching it. Links and unknown types are settled by open_for_reading.
static bool may_be_file(unsigned char type)
{
    return type == DT_REG || type == DT_LNK || type == DT_UNKNOWN;
}

bool list_dump_names(const std::string& folder, std::string& names, std::string& reason)
{
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno == 0)
                break;
            reason = std::strerror(errno);
            names.clear();
            closedir(dir);
            return false;
        }
        if (has_dump_extension(entry->d_name) && may_be_file(entry->d_type))
            names.append(entry->d_name).push_back('\0');
    }
    closedir(dir);
    return true;
}

open_status open_for_reading(const std::string& path, read_handle& file, long long& size,
                             std::string& reason)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no
    // effect on reading a regular file.
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        reason = std::strerror(errno);
        return open_failed;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        close(fd);
        return open_failed;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return not_a_file;
    }
    file = fd;
    size = info.st_size;
    return file_opened;
}

long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                    std::string& reason)
{
    ssize_t count;
    do {
        count = read(static_cast<int>(file), buffer, capacity);
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        reason = std::strerror(errno);
    return count;
}

void close_file(read_handle file)
{
    close(static_cast<int>(file));
}

rename_status rename_no_replace(const std::string& from, const std::string& to,
                                std::string& reason)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return renamed;
    if (errno == EEXIST)
        return name_taken;
    // Only a file system that lacks the flag (NFS, older FUSE) falls
    // through to the link below; any other failure is final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) {
        reason = std::strerror(errno);
        return rename_failed;
    }
#endif
    // link() refuses an existing name, so the swap stays replace-free.
    if (link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return name_taken;
        reason = std::strerror(errno);
        return rename_failed;
    }
    if (unlink(from.c_str()) != 0) {
        reason = std::strerror(errno);
        unlink(to.c_str());  // back to the one old name
        return rename_failed;
    }
    return renamed;
}
