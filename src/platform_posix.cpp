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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// A 32-bit build must be made with 64-bit file offsets, or files past 2 GiB
// could not be sized.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

int main(int argc, char** argv)
{
    return kelvast_main(argc, argv);  // names are bytes here, taken as they are
}

void write_error_line(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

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

open_status open_for_reading(const std::string& path, bool ahead, read_handle& file,
                             long long& size, std::string& reason)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no
    // effect on reading a regular file.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (ahead ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = open(path.c_str(), flags);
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

std::size_t read_ahead_window(std::size_t wanted)
{
    // A quarter of the limit leaves room for whatever else is open.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    const rlim_t room = limit.rlim_cur / 4;
    return room < wanted ? static_cast<std::size_t>(room) : wanted;
}

void announce_reading(read_handle file, long long size)
{
    // Dumps are small; a large file beyond this is left to the kernel's own
    // read-ahead, so that a few big files cannot flood the cache.
    const long long most = 4 << 20;
    posix_fadvise(static_cast<int>(file), 0, size < most ? size : most, POSIX_FADV_WILLNEED);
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

// Same file: the same inode on the same device.
static bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// link() gave `to` as a second name, but unlink(`from`) reported `error`.
// Whatever happens, the file must keep at least one name.
static rename_status settle_failed_unlink(const std::string& from, const std::string& to,
                                          int error, std::string& reason)
{
    struct stat old_info;
    if (lstat(from.c_str(), &old_info) != 0) {
        if (errno == ENOENT)
            return renamed;  // the old name went after all (a retried NFS reply, say)
    } else {
        struct stat new_info;
        if (lstat(to.c_str(), &new_info) == 0 && same_file(old_info, new_info) &&
            unlink(to.c_str()) == 0) {
            reason = std::strerror(error);  // back to the one old name
            return rename_failed;
        }
    }
    // Cannot tell, or the undo failed: removing either name could lose the file.
    reason = std::string(std::strerror(error)) + "; the file is now under both names";
    return rename_failed;
}

rename_status rename_no_replace(const std::string& from, const std::string& to,
                                std::string& reason)
{
    // 1. The atomic way, where the file system has it.
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return renamed;
    if (errno == EEXIST)
        return name_taken;
    // Only a file system that lacks the flag (NFS, FUSE) goes on below; any
    // other failure is final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) {
        reason = std::strerror(errno);
        return rename_failed;
    }
#endif
    // 2. A second name, then drop the first: link() refuses an existing name.
    if (link(from.c_str(), to.c_str()) == 0) {
        if (unlink(from.c_str()) == 0)
            return renamed;
        return settle_failed_unlink(from, to, errno, reason);
    }
    if (errno == EEXIST)
        return name_taken;
    // EPERM: no hard links here (FAT, exFAT), or protected_hardlinks and a
    // file of another owner.
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) {
        reason = std::strerror(errno);
        return rename_failed;
    }
    // 3. The last resort: look, then rename. A file made under the new name
    // between the look and the rename would be replaced; the file system
    // offers nothing better. On a case-insensitive one, the look also finds
    // a name that differs only in letter case.
    struct stat info;
    if (lstat(to.c_str(), &info) == 0)
        return name_taken;
    if (errno != ENOENT) {
        reason = std::strerror(errno);
        return rename_failed;
    }
    if (rename(from.c_str(), to.c_str()) == 0)
        return renamed;
    reason = std::strerror(errno);
    return rename_failed;
}
