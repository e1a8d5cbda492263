/* Preloaded into kelvast by the end-to-end tests to play a file system that
   lacks what the rename relies on, or that fails after acting, and to change
   the folder at a chosen moment of the run.

   KELVAST_FAULT picks the fault:
     no-noreplace         renameat2(RENAME_NOREPLACE) fails with EINVAL
     no-links             ... and linkat() fails with EPERM
     unlink-eio-after     no-noreplace, and unlinkat() removes the name but
                          reports EIO
     unlink-eio-after-then-stat-eio
                          ... and a look at that name afterwards fails
                          with EIO
     unlink-fails         no-noreplace, and unlinkat() of a ".sg" name fails
                          with EIO without acting
     unlink-fails-then-stat-eio
                          ... and a look at that name afterwards fails
                          with EIO
     unlink-fails-undo-eio-after
                          ... and unlinkat() of any other name removes it
                          but reports EIO
     unlink-always-fails  no-noreplace, and every unlinkat() fails with EIO
   KELVAST_FAULT_LOG, when set, names a file to which each intercepted
   rename call is appended as "call name result" (linkat as link, unlinkat
   as unlink, renameat as rename), name without its folder, and at exit
   "opens refused for want of a descriptor N" (EMFILE) and, last, "most open
   N": the most descriptors that open() and openat() had given out at one
   time.
   KELVAST_OPEN_LOG, when set, names a file to which every openat() of a
   file (not O_PATH, not O_DIRECTORY) is appended as "name result"; a reopen
   through /proc/self/fd under the name of what it reopens.
   KELVAST_REMOVE_AFTER_LISTING names a file that is removed as soon as the
   program has listed its folder (closedir).
   KELVAST_UNKNOWN_TYPES, when set, makes the listing give no entry types,
   as some file systems do (DT_UNKNOWN).
   KELVAST_NOT_IN_MEMORY, when set, makes every read that asks for what is
   in memory only (RWF_NOWAIT) find nothing there, as in a folder on a slow
   device that is not yet read: the program then keeps its window open.
   KELVAST_ON_FIRST_READ is a shell command run once, at the program's first
   read() or preadv2(): after the listing and the first file's open, before any other
   file's turn, whether files are opened ahead or not.
   Opens, looks and changes at exact calls (the block "Changes at an exact
   call" below):
   KELVAST_NO_PROC, when set, makes every openat() under /proc/ fail with
   ENOENT, as in a root where /proc is not mounted.
   KELVAST_EXCHANGE_NAME and KELVAST_EXCHANGE_WITH: once, just after the
   program's first openat() of that name (of any kind) or first fstatat()
   of it that follows links, whichever comes first, the name and the path
   KELVAST_EXCHANGE_WITH trade places (renameat2 RENAME_EXCHANGE): the
   moment between a look and an open.
   KELVAST_AFTER_READ is a shell command run once, just after the program's
   read number KELVAST_AFTER_READ_COUNT (1 if unset) returns, counting
   read() and preadv2() together.
   KELVAST_NO_CHANGE_TIME, when set, makes every fstat() and fstatat()
   report a change time of 0, as a file system that keeps none.
   KELVAST_AT_LAST_LOOK is a shell command run once, just before the first
   fstatat() that follows links made after any read: the last look at the
   first file read, before its rename.
   The real calls are found with dlsym; the cast through void** is POSIX's
   own way to store its result in a function pointer. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static int fault_is(const char* name)
{
    const char* fault = getenv("KELVAST_FAULT");
    return fault != NULL && strcmp(fault, name) == 0;
}

static int lacks_noreplace(void)
{
    return getenv("KELVAST_FAULT") != NULL;  /* every fault plays such a file system */
}

static const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int ends_in_sg(const char* path)
{
    const size_t length = strlen(path);
    return length >= 3 && strcmp(path + length - 3, ".sg") == 0;
}

/* Through the real calls, so that the log's own descriptor is not counted. */
static void append_to_log(const char* log, const char* line)
{
    int (*real_open)(const char*, int, ...);
    int (*real_close)(int);
    *(void**)&real_open = dlsym(RTLD_NEXT, "open");
    *(void**)&real_close = dlsym(RTLD_NEXT, "close");
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, strlen(line)) < 0) {
        /* a lost log line shows in the test's expectations */
    }
    real_close(fd);
}

static void log_call(const char* call, const char* path, int result, int error)
{
    const char* log = getenv("KELVAST_FAULT_LOG");
    if (log == NULL)
        return;
    char line[4200];
    snprintf(line, sizeof line, "%s %s %s\n", call, base_name(path),
             result == 0 ? "ok" : strerrorname_np(error));
    append_to_log(log, line);
}

static int fail(const char* call, const char* path, int error)
{
    log_call(call, path, -1, error);
    errno = error;
    return -1;
}

static int logged(const char* call, const char* path, int result)
{
    const int error = errno;
    log_call(call, path, result, error);
    errno = error;
    return result;
}

/* --- Changes at an exact call ------------------------------------------- */

/* Runs the shell command in `variable` once, as KELVAST_ON_FIRST_READ does. */
static void run_command_once(const char* variable)
{
    const char* command = getenv(variable);
    if (command == NULL)
        return;
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", command);
    unsetenv(variable);
    char* preload = getenv("LD_PRELOAD");
    char saved[4096] = "";
    if (preload != NULL)
        snprintf(saved, sizeof saved, "%s", preload);
    unsetenv("LD_PRELOAD");  /* the shell may be of another processor */
    if (system(copy) != 0) {
        /* the test sees what the command failed to do */
    }
    if (saved[0] != '\0')
        setenv("LD_PRELOAD", saved, 1);
}

static int proc_missing(const char* path)
{
    return getenv("KELVAST_NO_PROC") != NULL && strncmp(path, "/proc/", 6) == 0;
}

/* After the first call that looks up the name, once. */
static void exchange_after(int dir, const char* path)
{
    const char* name = getenv("KELVAST_EXCHANGE_NAME");
    const char* with = getenv("KELVAST_EXCHANGE_WITH");
    if (name == NULL || with == NULL || strcmp(path, name) != 0)
        return;
    const int error = errno;
    int (*real)(int, const char*, int, const char*, unsigned int);
    *(void**)&real = dlsym(RTLD_NEXT, "renameat2");
    if (real(dir, path, AT_FDCWD, with, RENAME_EXCHANGE) != 0)
        fprintf(stderr, "shim: cannot exchange %s and %s\n", path, with);
    unsetenv("KELVAST_EXCHANGE_NAME");
    errno = error;
}

static int reads_done;

static void after_read(void)
{
    const char* count = getenv("KELVAST_AFTER_READ_COUNT");
    ++reads_done;
    if (reads_done == (count != NULL ? atoi(count) : 1))
        run_command_once("KELVAST_AFTER_READ");
}

static void before_look(int flags)
{
    if (reads_done > 0 && (flags & AT_SYMLINK_NOFOLLOW) == 0)
        run_command_once("KELVAST_AT_LAST_LOOK");
}

/* A file system that keeps no change time, or gives another time for it
   (FAT's creation time): every file's change time is reported as 0. */
static void keep_no_change_time(struct timespec* changed)
{
    if (getenv("KELVAST_NO_CHANGE_TIME") != NULL) {
        changed->tv_sec = 0;
        changed->tv_nsec = 0;
    }
}

int fstat(int fd, struct stat* info)
{
    int (*real)(int, struct stat*);
    *(void**)&real = dlsym(RTLD_NEXT, "fstat");
    const int result = real(fd, info);
    if (result == 0)
        keep_no_change_time(&info->st_ctim);
    return result;
}

int fstat64(int fd, struct stat64* info)
{
    int (*real)(int, struct stat64*);
    *(void**)&real = dlsym(RTLD_NEXT, "fstat64");
    const int result = real(fd, info);
    if (result == 0)
        keep_no_change_time(&info->st_ctim);
    return result;
}

/* --- The calls ----------------------------------------------------------- */

static int fault_starts(const char* prefix)
{
    const char* fault = getenv("KELVAST_FAULT");
    return fault != NULL && strncmp(fault, prefix, strlen(prefix)) == 0;
}

/* The ".sg" name whose unlink was faulted, for the faults that then fail a
   look at it. */
static char faulted_name[4096];

int renameat2(int old_dir, const char* from, int new_dir, const char* to, unsigned int flags)
{
    if (lacks_noreplace() && (flags & RENAME_NOREPLACE))
        return fail("renameat2", from, EINVAL);
    int (*real)(int, const char*, int, const char*, unsigned int);
    *(void**)&real = dlsym(RTLD_NEXT, "renameat2");
    return logged("renameat2", from, real(old_dir, from, new_dir, to, flags));
}

int linkat(int old_dir, const char* from, int new_dir, const char* to, int flags)
{
    if (fault_is("no-links"))
        return fail("link", from, EPERM);
    int (*real)(int, const char*, int, const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "linkat");
    return logged("link", from, real(old_dir, from, new_dir, to, flags));
}

int unlinkat(int dir, const char* path, int flags)
{
    if (ends_in_sg(path) && fault_starts("unlink-fails"))
        snprintf(faulted_name, sizeof faulted_name, "%s", path);
    if (fault_is("unlink-always-fails") || (fault_starts("unlink-fails") && ends_in_sg(path)))
        return fail("unlink", path, EIO);
    int (*real)(int, const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "unlinkat");
    const int result = real(dir, path, flags);
    if (result == 0 && (fault_starts("unlink-eio-after") ||
                        (fault_is("unlink-fails-undo-eio-after") && !ends_in_sg(path)))) {
        if (ends_in_sg(path))
            snprintf(faulted_name, sizeof faulted_name, "%s", path);
        return fail("unlink", path, EIO);
    }
    return logged("unlink", path, result);
}

int renameat(int old_dir, const char* from, int new_dir, const char* to)
{
    int (*real)(int, const char*, int, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "renameat");
    return logged("rename", from, real(old_dir, from, new_dir, to));
}

/* A look at the faulted name fails, for the faults that say so. */
static int look_fails(const char* path)
{
    const char* fault = getenv("KELVAST_FAULT");
    if (fault == NULL || faulted_name[0] == '\0' || strcmp(path, faulted_name) != 0)
        return 0;
    const size_t length = strlen(fault);
    return length > 9 && strcmp(fault + length - 9, "-stat-eio") == 0;
}

int fstatat(int dir, const char* path, struct stat* info, int flags)
{
    if (look_fails(path)) {
        errno = EIO;
        return -1;
    }
    before_look(flags);
    int (*real)(int, const char*, struct stat*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "fstatat");
    const int result = real(dir, path, info, flags);
    if ((flags & AT_SYMLINK_NOFOLLOW) == 0)
        exchange_after(dir, path);
    if (result == 0)
        keep_no_change_time(&info->st_ctim);
    return result;
}

int fstatat64(int dir, const char* path, struct stat64* info, int flags)
{
    if (look_fails(path)) {
        errno = EIO;
        return -1;
    }
    before_look(flags);
    int (*real)(int, const char*, struct stat64*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "fstatat64");
    const int result = real(dir, path, info, flags);
    if ((flags & AT_SYMLINK_NOFOLLOW) == 0)
        exchange_after(dir, path);
    if (result == 0)
        keep_no_change_time(&info->st_ctim);
    return result;
}

struct dirent* readdir(DIR* dir)
{
    struct dirent* (*real)(DIR*);
    *(void**)&real = dlsym(RTLD_NEXT, "readdir");
    struct dirent* entry = real(dir);
    if (entry != NULL && getenv("KELVAST_UNKNOWN_TYPES") != NULL)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

struct dirent64* readdir64(DIR* dir)
{
    struct dirent64* (*real)(DIR*);
    *(void**)&real = dlsym(RTLD_NEXT, "readdir64");
    struct dirent64* entry = real(dir);
    if (entry != NULL && getenv("KELVAST_UNKNOWN_TYPES") != NULL)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

static void on_first_read(void)
{
    const char* command = getenv("KELVAST_ON_FIRST_READ");
    if (command != NULL) {
        char copy[4096];
        snprintf(copy, sizeof copy, "%s", command);
        unsetenv("KELVAST_ON_FIRST_READ");  /* once, and not in the shell */
        unsetenv("LD_PRELOAD");  /* the shell may be of another processor */
        if (system(copy) != 0) {
            /* the test sees what the command failed to do */
        }
    }
}

ssize_t read(int fd, void* buffer, size_t count)
{
    on_first_read();
    ssize_t (*real)(int, void*, size_t);
    *(void**)&real = dlsym(RTLD_NEXT, "read");
    const ssize_t result = real(fd, buffer, count);
    const int error = errno;
    after_read();
    errno = error;
    return result;
}

static int plays_not_in_memory(int flags)
{
#ifdef RWF_NOWAIT
    if ((flags & RWF_NOWAIT) && getenv("KELVAST_NOT_IN_MEMORY") != NULL) {
        errno = EAGAIN;
        return 1;
    }
#endif
    (void)flags;
    return 0;
}

ssize_t preadv2(int fd, const struct iovec* parts, int count, off_t offset, int flags)
{
    on_first_read();
    if (plays_not_in_memory(flags))
        return -1;
    ssize_t (*real)(int, const struct iovec*, int, off_t, int);
    *(void**)&real = dlsym(RTLD_NEXT, "preadv2");
    const ssize_t result = real(fd, parts, count, offset, flags);
    const int error = errno;
    after_read();
    errno = error;
    return result;
}

ssize_t preadv64v2(int fd, const struct iovec* parts, int count, off64_t offset, int flags)
{
    on_first_read();
    if (plays_not_in_memory(flags))
        return -1;
    ssize_t (*real)(int, const struct iovec*, int, off64_t, int);
    *(void**)&real = dlsym(RTLD_NEXT, "preadv64v2");
    const ssize_t result = real(fd, parts, count, offset, flags);
    const int error = errno;
    after_read();
    errno = error;
    return result;
}

/* Descriptors from open() that are still open, and the most at one time;
   opens that failed for want of a descriptor. */
static unsigned char counted[65536];
static int open_now;
static int open_most;
static int open_emfile;

static int count_opened(int fd)
{
    if (fd < 0 && errno == EMFILE)
        ++open_emfile;
    if (fd >= 0 && fd < (int)sizeof counted) {
        counted[fd] = 1;
        if (++open_now > open_most)
            open_most = open_now;
    }
    return fd;
}

static int counted_open(const char* call, const char* path, int flags, va_list args)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = va_arg(args, mode_t);
    int (*real)(const char*, int, ...);
    *(void**)&real = dlsym(RTLD_NEXT, call);
    return count_opened(real(path, flags, mode));
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = counted_open("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = counted_open("open64", path, flags, args);
    va_end(args);
    return fd;
}

/* What open() becomes in a build with _FORTIFY_SOURCE. */
static int counted_open_2(const char* call, const char* path, int flags)
{
    int (*real)(const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, call);
    return count_opened(real(path, flags));
}

int __open_2(const char* path, int flags)
{
    return counted_open_2("__open_2", path, flags);
}

int __open64_2(const char* path, int flags)
{
    return counted_open_2("__open64_2", path, flags);
}

static void log_open(const char* path, int flags, int fd)
{
    const char* log = getenv("KELVAST_OPEN_LOG");
    if (log == NULL || (flags & (O_PATH | O_DIRECTORY)) != 0)
        return;
    const int error = errno;
    char target[4096];
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        const ssize_t length = readlink(path, target, sizeof target - 1);
        target[length > 0 ? length : 0] = '\0';
        path = target;
    }
    char line[4200];
    snprintf(line, sizeof line, "%s %s\n", base_name(path), fd >= 0 ? "ok" : strerrorname_np(error));
    append_to_log(log, line);
}

static int counted_openat(const char* call, int dir, const char* path, int flags, va_list args)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = va_arg(args, mode_t);
    if (proc_missing(path)) {
        errno = ENOENT;
        return -1;
    }
    int (*real)(int, const char*, int, ...);
    *(void**)&real = dlsym(RTLD_NEXT, call);
    const int fd = real(dir, path, flags, mode);
    const int error = errno;
    log_open(path, flags, fd);
    exchange_after(dir, path);
    errno = error;
    return count_opened(fd);
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = counted_openat("openat", dir, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = counted_openat("openat64", dir, path, flags, args);
    va_end(args);
    return fd;
}

/* What openat() becomes in a build with _FORTIFY_SOURCE. */
static int counted_openat_2(const char* call, int dir, const char* path, int flags)
{
    if (proc_missing(path)) {
        errno = ENOENT;
        return -1;
    }
    int (*real)(int, const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, call);
    const int fd = real(dir, path, flags);
    const int error = errno;
    log_open(path, flags, fd);
    exchange_after(dir, path);
    errno = error;
    return count_opened(fd);
}

int __openat_2(int dir, const char* path, int flags)
{
    return counted_openat_2("__openat_2", dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags)
{
    return counted_openat_2("__openat64_2", dir, path, flags);
}

int close(int fd)
{
    if (fd >= 0 && fd < (int)sizeof counted && counted[fd]) {
        counted[fd] = 0;
        --open_now;
    }
    int (*real)(int);
    *(void**)&real = dlsym(RTLD_NEXT, "close");
    return real(fd);
}

int closedir(DIR* dir)
{
    int (*real)(DIR*);
    *(void**)&real = dlsym(RTLD_NEXT, "closedir");
    const int result = real(dir);
    const char* doomed = getenv("KELVAST_REMOVE_AFTER_LISTING");
    if (doomed != NULL) {
        int (*real_unlink)(const char*);
        *(void**)&real_unlink = dlsym(RTLD_NEXT, "unlink");
        real_unlink(doomed);
    }
    return result;
}

__attribute__((destructor)) static void log_most_open(void)
{
    const char* log = getenv("KELVAST_FAULT_LOG");
    if (log == NULL)
        return;
    char line[128];
    snprintf(line, sizeof line, "opens refused for want of a descriptor %d\nmost open %d\n",
             open_emfile, open_most);
    append_to_log(log, line);
}
