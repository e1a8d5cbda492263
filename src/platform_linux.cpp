// Linux body of the platform layer, built on what Linux alone offers
// together: O_PATH and its reopen through /proc/self/fd, renameat2 with
// RENAME_NOREPLACE, preadv2 with RWF_NOWAIT, mincore, and the file system
// types of fstatfs.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // renameat2 and RENAME_NOREPLACE
#endif

#include "platform.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

// A 32-bit build must be made with 64-bit file offsets, or files past 2 GiB
// could not be sized.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

// How each file is opened (see open_dump), chosen once, at the start, from
// what /proc offers and the descriptors that are free.
enum open_way {
    look_then_open_way,  // no /proc, or one descriptor free where two are wanted
    reopen_by_path,      // /proc/self/fd/N, walked from the root at each open
    reopen_in_proc_fds   // "N" in /proc/self/fd, kept open as a folder
};

// Whether the entry `name` itself (a link is not followed) is the entry
// `entry`: yes, no, or cannot tell.
enum holds_answer { holds, holds_not, cannot_tell };

class linux_platform final : public platform {
public:
    bool asks_for_help(const std::string& argument) const override;
    void write_error_line(const std::string& line) override;
    message_charset messages_charset() override;
    void write_output(const char* text) override;
    bool flush_output(std::string& reason) override;
    std::string directory_prefix(const std::string& folder) const override;
    bool open_folder(const std::string& folder, std::string& reason) override;
    bool list_names(std::string& names, bool (*wanted)(const char* name),
                    std::string& reason) override;
    file_status look_at(const char* name, file_stamp& stamp, std::string& reason) override;
    file_status open_dump(const char* name, open_file& file, std::string& reason) override;
    bool ran_out_of_descriptors() override;
    bool stamp_of_open(const open_file& file, file_stamp& stamp, std::string& reason) override;
    bool times_show_writes(const open_file& file) override;
    long long time_units_per_second() const override;
    std::size_t read_ahead_window(std::size_t wanted) override;
    void announce_reading(const open_file& file) override;
    bool seems_in_memory(const open_file& file) override;
    long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                        bool& in_memory, std::string& reason) override;
    void close_file(read_handle file) override;
    rename_status rename_no_replace(const char* from, const std::string& to,
                                    std::string& reason) override;

private:
    void note_output_failure();
    bool is_the_folder(int again) const;
    void choose_opens();
    file_status look_then_open(const char* name, open_file& file, std::string& reason);
    int reopen(int path_fd) const;
    holds_answer name_holds(const char* name, const struct stat& entry) const;
    rename_status settle_failed_unlink(const char* from, const char* to, const struct stat& entry,
                                       int error, std::string& reason) const;

    // Why standard output first failed, 0 while it has not. The stream's
    // error flag stays set after a failure, when errno has long moved on:
    // only the failure's own errno tells its reason.
    int output_error_ = 0;
    // Read at the first message, once: a run that reports nothing never
    // loads the locale, which costs a tenth of a millisecond.
    bool charset_known_ = false;
    message_charset charset_ = other_charset;
    // The folder, opened once: every name is looked up relative to it. It
    // stays open, as /proc/self/fd does, until the program ends.
    int folder_fd_ = -1;
    open_way opens_ = look_then_open_way;
    // /proc/self/fd, opened once (O_PATH), while descriptors are plentiful.
    int proc_fds_ = -1;
    // Whether the last open_dump() met the open-files limit (see platform.h).
    bool descriptors_short_ = false;
    // Whether reads may first ask for what is in memory only: not every
    // file system or kernel takes RWF_NOWAIT.
    bool nowait_reads_ = true;
};

}  // namespace

int main(int argc, char** argv)
{
    // A reader that has gone (one that stops early, or a mistyped command
    // after the pipe) must not end the run half-way: the write fails with
    // EPIPE instead, and is reported at the end.
    signal(SIGPIPE, SIG_IGN);
    linux_platform system;
    return kelvast_main(system, argc, argv);  // names are bytes here, taken as they are
}

// The character set of the user's locale, as LC_ALL, LC_CTYPE and LANG name
// it; one that is not installed leaves the C locale's, as for any program.
// Only the character set is taken: the rest of the locale stays C's, so
// that the reasons stay the C library's own texts, in the same words as
// the rest of the output.
static message_charset charset_of_locale()
{
    if (std::setlocale(LC_CTYPE, "") == nullptr)
        return other_charset;
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? utf8_charset : other_charset;
}

message_charset linux_platform::messages_charset()
{
    if (!charset_known_) {
        charset_ = charset_of_locale();
        charset_known_ = true;
    }
    return charset_;
}

bool linux_platform::asks_for_help(const std::string& argument) const
{
    return argument == "--help" || argument == "-h";
}

void linux_platform::write_error_line(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

void linux_platform::note_output_failure()
{
    if (output_error_ == 0)
        output_error_ = errno != 0 ? errno : EIO;
}

void linux_platform::write_output(const char* text)
{
    if (std::fputs(text, stdout) == EOF)
        note_output_failure();
}

bool linux_platform::flush_output(std::string& reason)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        note_output_failure();
    if (output_error_ == 0)
        return true;
    reason = std::strerror(output_error_);
    return false;
}

std::string linux_platform::directory_prefix(const std::string& folder) const
{
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    return prefix;
}

// /proc/self/fd is kept open only where the open-files limit is at least
// four times this and this many descriptors are free: it then takes little
// from the read-ahead window, which it counts among its own.
static const std::size_t plenty = 16;

// The open-files limit, as far as descriptor numbers reach; 0 if unknown.
static rlim_t descriptor_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX
               ? static_cast<rlim_t>(INT_MAX) : limit.rlim_cur;
}

// How many descriptors below the limit are free, counted up to `enough`.
static std::size_t free_descriptors(std::size_t enough)
{
    const rlim_t end = descriptor_limit();
    std::size_t count = 0;
    for (rlim_t fd = 0; fd < end && count < enough; ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF)
            ++count;
    return count;
}

// A descriptor's number as /proc/self/fd names it, written at the end of
// `buffer`, as snprintf would but without parsing a format at every open.
static const char* fd_name(int fd, char (&buffer)[16])
{
    char* start = buffer + sizeof buffer - 1;
    *start = '\0';
    do
        *--start = static_cast<char>('0' + fd % 10);
    while ((fd /= 10) != 0);
    return start;
}

// Whether `again`, the folder reopened through /proc, is the folder itself;
// closes it.
bool linux_platform::is_the_folder(int again) const
{
    if (again < 0)
        return false;
    struct stat before, after;
    const bool same = fstat(folder_fd_, &before) == 0 && fstat(again, &after) == 0 &&
                      before.st_dev == after.st_dev && before.st_ino == after.st_ino;
    close(again);
    return same;
}

// Chooses how files are opened. Each open through /proc holds two
// descriptors for a moment, the O_PATH one and what it reopens: where only
// one is free (standard input, output and error and the folder take four of
// a limit of five), every file is looked at and then opened, and the
// keeping of /proc/self/fd waits for descriptors to spare. A root without
// /proc (a chroot, an early boot) lacks both; each is trusted only once
// reopening the folder through it has found the same folder.
void linux_platform::choose_opens()
{
    const rlim_t limit = descriptor_limit();
    const std::size_t free_count = free_descriptors(plenty);
    const int directory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    char number[16];
    if (free_count >= plenty && limit / 4 >= plenty) {
        proc_fds_ = openat(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (proc_fds_ >= 0 &&
            is_the_folder(openat(proc_fds_, fd_name(folder_fd_, number), directory))) {
            opens_ = reopen_in_proc_fds;
            return;
        }
        if (proc_fds_ >= 0)
            close(proc_fds_);
        proc_fds_ = -1;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder_fd_);
    if (free_count >= 2 && is_the_folder(openat(AT_FDCWD, path, directory)))
        opens_ = reopen_by_path;
}

bool linux_platform::open_folder(const std::string& folder, std::string& reason)
{
    folder_fd_ = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) {
        reason = std::strerror(errno);
        return false;
    }
    choose_opens();
    return true;
}

// d_type is free with the listing: skip what is surely no file without
// touching it. What a name holds is settled by a look just before it is
// opened, since it may have changed since the listing.
static bool may_be_file(unsigned char type)
{
    return type == DT_REG || type == DT_LNK || type == DT_UNKNOWN;
}

bool linux_platform::list_names(std::string& names, bool (*wanted)(const char* name),
                                std::string& reason)
{
    // A second descriptor for the listing, which closedir() takes with it.
    const int listing_fd = fcntl(folder_fd_, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
    if (dir == nullptr) {
        reason = std::strerror(errno);
        if (listing_fd >= 0)
            close(listing_fd);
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
        if (wanted(entry->d_name) && may_be_file(entry->d_type))
            names.append(entry->d_name).push_back('\0');
    }
    closedir(dir);
    return true;
}

// Stamps count nanoseconds since the epoch.
static const long long nanoseconds_per_second = 1000000000;

static long long nanoseconds_of(const timespec& time)
{
    return static_cast<long long>(time.tv_sec) * nanoseconds_per_second + time.tv_nsec;
}

static file_stamp stamp_of(const struct stat& info)
{
    file_stamp stamp;
    stamp.volume = info.st_dev;
    stamp.index = info.st_ino;
    stamp.changed = nanoseconds_of(info.st_ctim);
    stamp.modified = nanoseconds_of(info.st_mtim);
    stamp.size = info.st_size;
    return stamp;
}

file_status linux_platform::look_at(const char* name, file_stamp& stamp, std::string& reason)
{
    struct stat info;
    if (fstatat(folder_fd_, name, &info, 0) != 0) {
        reason = std::strerror(errno);
        return file_failed;
    }
    if (!S_ISREG(info.st_mode))
        return not_a_file;
    stamp = stamp_of(info);
    return regular_file;
}

long long linux_platform::time_units_per_second() const
{
    return nanoseconds_per_second;
}

// What the descriptor `fd` holds, in `info`: a regular file, or else `fd`
// is closed, since nothing but a regular file is ever read.
static file_status regular_or_closed(int fd, struct stat& info, std::string& reason)
{
    if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        close(fd);
        return file_failed;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return not_a_file;
    }
    return regular_file;
}

// Opens for reading what a look or an O_PATH descriptor found to be a
// regular file. O_NONBLOCK: a name only looked at may have turned into a
// FIFO since, and its open must not wait for a writer.
static int open_for_reading(int base, const char* name)
{
    int fd;
    do {
        fd = openat(base, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The stamp of what was opened, and the time of its open.
static void take_stamp(const struct stat& info, open_file& file)
{
    file.stamp = stamp_of(info);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    file.opened = nanoseconds_of(now);
}

// Where /proc is missing, or only one descriptor is free: a look, then the
// open. Between the two the name may change; O_NONBLOCK keeps a FIFO put
// there from blocking the run, and the type is checked again on what was
// opened.
file_status linux_platform::look_then_open(const char* name, open_file& file, std::string& reason)
{
    // Look before opening: opening a device can act (a tape rewinds, a
    // line rises), and opening a FIFO releases a writer that waits on it.
    file_stamp looked;
    const file_status seen = look_at(name, looked, reason);
    if (seen != regular_file)
        return seen;
    const int fd = open_for_reading(folder_fd_, name);
    if (fd < 0) {
        descriptors_short_ = descriptors_short_ || errno == EMFILE;
        reason = std::strerror(errno);
        return file_failed;
    }
    struct stat info;
    const file_status status = regular_or_closed(fd, info, reason);
    if (status != regular_file)
        return status;
    file.handle = fd;
    take_stamp(info, file);
    return regular_file;
}

// The very file that the O_PATH descriptor `path_fd` holds, opened for
// reading through /proc.
int linux_platform::reopen(int path_fd) const
{
    char number[16];
    char path[32];
    const char* name = fd_name(path_fd, number);
    int base = proc_fds_;
    if (opens_ == reopen_by_path) {
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", name);
        name = path;
        base = AT_FDCWD;
    }
    return open_for_reading(base, name);
}

file_status linux_platform::open_dump(const char* name, open_file& file, std::string& reason)
{
    descriptors_short_ = false;
    if (opens_ == look_then_open_way)
        return look_then_open(name, file, reason);
    // The name is resolved once, into a descriptor that opens nothing (a
    // FIFO's writer is not released, a device's driver is not called); only
    // what it holds is then opened for reading, if it is a regular file, so
    // no change of the name can slip anything else in between.
    const int path_fd = openat(folder_fd_, name, O_PATH | O_CLOEXEC);
    if (path_fd < 0) {
        descriptors_short_ = errno == EMFILE;
        reason = std::strerror(errno);
        return file_failed;
    }
    struct stat info;
    const file_status status = regular_or_closed(path_fd, info, reason);
    if (status != regular_file)
        return status;
    // The very file that descriptor holds: its type cannot differ.
    const int fd = reopen(path_fd);
    const int error = errno;
    close(path_fd);
    if (fd < 0) {
        // One descriptor left where the reopen wanted two (inherited ones,
        // or a limit lowered since the start): the file is looked at and
        // opened instead, as under a limit too small from the start.
        if (error == EMFILE) {
            descriptors_short_ = true;
            return look_then_open(name, file, reason);
        }
        reason = std::strerror(error);
        return file_failed;
    }
    file.handle = fd;
    take_stamp(info, file);
    return regular_file;
}

bool linux_platform::ran_out_of_descriptors()
{
    return descriptors_short_;
}

bool linux_platform::stamp_of_open(const open_file& file, file_stamp& stamp, std::string& reason)
{
    struct stat info;
    if (fstat(static_cast<int>(file.handle), &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    stamp = stamp_of(info);
    return true;
}

bool linux_platform::times_show_writes(const open_file& file)
{
    // A FUSE file system's times are what its program says: fusefat moves
    // none on a write, FUSE exFAT keeps the change time equal to the
    // modification time, and the kernel may answer from a cache of them.
    // FAT and exFAT keep no change time on disk; the kernel's FAT keeps it
    // equal to the modification time, so that a rewrite that puts that back
    // leaves both.
    struct statfs info;
    if (fstatfs(static_cast<int>(file.handle), &info) != 0)
        return false;
    const long type = static_cast<long>(info.f_type);
    return type != FUSE_SUPER_MAGIC && type != MSDOS_SUPER_MAGIC &&
           type != EXFAT_SUPER_MAGIC;
}

std::size_t linux_platform::read_ahead_window(std::size_t wanted)
{
    // A quarter of the limit leaves room for whatever else is open; a kept
    // /proc/self/fd counts among it.
    const rlim_t limit = descriptor_limit();
    const std::size_t quarter = static_cast<std::size_t>(limit / 4);
    const std::size_t kept = proc_fds_ >= 0 ? 1 : 0;
    const std::size_t most = quarter > kept ? quarter - kept : 0;
    const std::size_t window = most < wanted ? most : wanted;
    // And no more than the free descriptors allow, one kept for the file
    // opened at its turn and one for the descriptor each open passes
    // through, so that no open ahead fails for want of one.
    const std::size_t free_count = free_descriptors(window + 2);
    return free_count > 2 ? free_count - 2 : 0;
}

// Dumps are small; a large file beyond this is left to the kernel's own
// read-ahead, so that a few big files cannot flood the cache.
static const long long announced_most = 4 << 20;

void linux_platform::announce_reading(const open_file& file)
{
    const long long size = file.stamp.size;
    posix_fadvise(static_cast<int>(file.handle), 0, size < announced_most ? size : announced_most,
                  POSIX_FADV_WILLNEED);
}

bool linux_platform::seems_in_memory(const open_file& file)
{
    // What of it the page cache holds, asked of a mapping that is never
    // touched, so that the asking reads nothing in: a read that asks for
    // what is in memory only (RWF_NOWAIT) starts the reading itself, and
    // on a fast device finds it done. As far as it would be announced; an
    // empty file tells nothing, nor one that cannot be mapped.
    static unsigned char pages[announced_most / 4096];
    const long page = sysconf(_SC_PAGESIZE);
    const long long most = page >= 4096 ? announced_most : 0;
    const long long size = file.stamp.size < most ? file.stamp.size : most;
    if (size <= 0)
        return false;
    void* mapped = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED,
                        static_cast<int>(file.handle), 0);
    if (mapped == MAP_FAILED)
        return false;
    bool all = mincore(mapped, static_cast<std::size_t>(size), pages) == 0;
    for (long long at = 0; all && at < size; at += page)
        all = (pages[at / page] & 1) != 0;
    munmap(mapped, static_cast<std::size_t>(size));
    return all;
}

long long linux_platform::read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                                   bool& in_memory, std::string& reason)
{
    ssize_t count = -1;
#ifdef RWF_NOWAIT
    if (in_memory && nowait_reads_) {
        iovec part = {buffer, capacity};
        do {
            count = preadv2(static_cast<int>(file), &part, 1, -1, RWF_NOWAIT);
        } while (count < 0 && errno == EINTR);
        if (count >= 0)
            return count;
        if (errno != EAGAIN)
            nowait_reads_ = false;
    }
#endif
    in_memory = false;
    do {
        count = read(static_cast<int>(file), buffer, capacity);
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        reason = std::strerror(errno);
    return count;
}

void linux_platform::close_file(read_handle file)
{
    close(static_cast<int>(file));
}

holds_answer linux_platform::name_holds(const char* name, const struct stat& entry) const
{
    struct stat info;
    if (fstatat(folder_fd_, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? holds_not : cannot_tell;
    return info.st_dev == entry.st_dev && info.st_ino == entry.st_ino ? holds : holds_not;
}

// linkat() gave `entry` the second name `to`, but unlinkat(`from`)
// reported `error`. The file must keep at least one name, and the line
// says only what is known: a name is removed only while the other is seen
// to hold the same entry.
rename_status linux_platform::settle_failed_unlink(const char* from, const char* to,
                                                  const struct stat& entry, int error,
                                                  std::string& reason) const
{
    const holds_answer old_name = name_holds(from, entry);
    holds_answer new_name = name_holds(to, entry);
    if (old_name == holds_not && new_name == holds)
        return renamed;  // the old name went after all (a retried NFS reply, say)
    reason = std::strerror(error);
    if (old_name == holds && new_name == holds) {
        // Back to the one old name; an undo that reports a failure is
        // looked at again, since it may have acted.
        if (unlinkat(folder_fd_, to, 0) == 0)
            return rename_failed;
        new_name = name_holds(to, entry);
        if (new_name == holds_not && name_holds(from, entry) == holds)
            return rename_failed;
        if (new_name == holds && name_holds(from, entry) == holds) {
            reason += "; the file is now under both names";
            return rename_failed;
        }
    } else if (old_name == holds && new_name == holds_not) {
        return rename_failed;  // under its old name alone, as before
    }
    reason += "; the file may be under both names";
    return rename_failed;
}

// A failure of a rename within the folder: a missing name can only be the
// file's own, since the new one is looked up in the same folder.
static rename_status rename_failure(int error, std::string& reason)
{
    reason = std::strerror(error);
    return error == ENOENT ? file_missing : rename_failed;
}

rename_status linux_platform::rename_no_replace(const char* from, const std::string& to,
                                               std::string& reason)
{
    // 1. The atomic way, where the file system has it.
#ifdef RENAME_NOREPLACE
    if (renameat2(folder_fd_, from, folder_fd_, to.c_str(), RENAME_NOREPLACE) == 0)
        return renamed;
    if (errno == EEXIST)
        return name_taken;
    // Only a file system that lacks the flag (NFS, FUSE) goes on below; any
    // other failure is final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        return rename_failure(errno, reason);
#endif
    // 2. A second name, then drop the first: linkat() refuses an existing
    // name. The entry itself is linked, a symbolic link as a link.
    struct stat entry;
    if (fstatat(folder_fd_, from, &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return rename_failure(errno, reason);
    if (linkat(folder_fd_, from, folder_fd_, to.c_str(), 0) == 0) {
        if (unlinkat(folder_fd_, from, 0) == 0)
            return renamed;
        return settle_failed_unlink(from, to.c_str(), entry, errno, reason);
    }
    if (errno == EEXIST)
        return name_taken;
    // EPERM: no hard links here (FAT, exFAT), or protected_hardlinks and a
    // file of another owner.
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP)
        return rename_failure(errno, reason);
    // 3. The last resort: look, then rename. A file made under the new name
    // between the look and the rename would be replaced; the file system
    // offers nothing better. On a case-insensitive one, the look also finds
    // a name that differs only in letter case.
    struct stat info;
    if (fstatat(folder_fd_, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return name_taken;
    if (errno != ENOENT) {
        reason = std::strerror(errno);
        return rename_failed;
    }
    if (renameat(folder_fd_, from, folder_fd_, to.c_str()) == 0)
        return renamed;
    return rename_failure(errno, reason);
}
