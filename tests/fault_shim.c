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
   KELVAST_OPEN_LOG, when set, names a file to which every openat() is
   appended as "name result".
   KELVAST_REMOVE_AFTER_LISTING names a file that is removed as soon as the
   program has listed its folder (closedir).
   KELVAST_UNKNOWN_TYPES, when set, makes the listing give no entry types,
   as some file systems do (DT_UNKNOWN).
   KELVAST_NOT_IN_MEMORY, when set, makes every read that asks for what is
   in memory only (RWF_NOWAIT) find nothing there, as in a folder on a slow
   device that is not yet read: the program then keeps its window open.
   KELVAST_ON_FIRST_READ names a shell script, run once with sh in the
   program's current folder at its first read() or preadv2(): after the
   listing and the first file's open, before any other file's turn, whether
   files are opened ahead or not.
   LD_PRELOAD may name the shim as /proc/self/fd/N, a descriptor the program
   was started with (a path with a space or a colon cannot be preloaded by
   its name); the shim closes it at once, so that the program has the
   descriptors it would have without it.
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
#include <sys/wait.h>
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
    int (*real)(int, const char*, struct stat*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "fstatat");
    return real(dir, path, info, flags);
}

int fstatat64(int dir, const char* path, struct stat64* info, int flags)
{
    if (look_fails(path)) {
        errno = EIO;
        return -1;
    }
    int (*real)(int, const char*, struct stat64*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "fstatat64");
    return real(dir, path, info, flags);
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

/* Not static: read() is declared inline by the C library's headers, and an
   inline function with external linkage may not call a static one. */
__attribute__((visibility("hidden"))) void on_first_read(void);

void on_first_read(void)
{
    const char* script = getenv("KELVAST_ON_FIRST_READ");
    if (script == NULL)
        return;
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", script);
    unsetenv("KELVAST_ON_FIRST_READ");  /* once, and not in the shell */
    unsetenv("LD_PRELOAD");  /* the shell may be of another processor */
    /* The script's path is sh's argument, never part of a command line. */
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "--", copy, (char*)NULL);
        _exit(127);
    }
    int status;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
        /* the test sees what the script failed to do */
    }
}

ssize_t read(int fd, void* buffer, size_t count)
{
    on_first_read();
    ssize_t (*real)(int, void*, size_t);
    *(void**)&real = dlsym(RTLD_NEXT, "read");
    return real(fd, buffer, count);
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
    return real(fd, parts, count, offset, flags);
}

ssize_t preadv64v2(int fd, const struct iovec* parts, int count, off64_t offset, int flags)
{
    on_first_read();
    if (plays_not_in_memory(flags))
        return -1;
    ssize_t (*real)(int, const struct iovec*, int, off64_t, int);
    *(void**)&real = dlsym(RTLD_NEXT, "preadv64v2");
    return real(fd, parts, count, offset, flags);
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

static void log_open(const char* path, int fd)
{
    const char* log = getenv("KELVAST_OPEN_LOG");
    if (log == NULL)
        return;
    char line[4200];
    snprintf(line, sizeof line, "%s %s\n", base_name(path), fd >= 0 ? "ok" : strerrorname_np(errno));
    append_to_log(log, line);
}

static int counted_openat(const char* call, int dir, const char* path, int flags, va_list args)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = va_arg(args, mode_t);
    int (*real)(int, const char*, int, ...);
    *(void**)&real = dlsym(RTLD_NEXT, call);
    const int fd = real(dir, path, flags, mode);
    const int error = errno;
    log_open(path, fd);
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
    int (*real)(int, const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, call);
    const int fd = real(dir, path, flags);
    const int error = errno;
    log_open(path, fd);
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

/* The descriptor LD_PRELOAD reached the shim through, if any. */
__attribute__((constructor)) static void close_preload_descriptor(void)
{
    const char* preload = getenv("LD_PRELOAD");
    const char prefix[] = "/proc/self/fd/";
    if (preload == NULL || strncmp(preload, prefix, sizeof prefix - 1) != 0)
        return;
    char* end;
    const long fd = strtol(preload + sizeof prefix - 1, &end, 10);
    if (end != preload + sizeof prefix - 1 && *end == '\0' && fd > 2) {
        int (*real_close)(int);
        *(void**)&real_close = dlsym(RTLD_NEXT, "close");
        real_close((int)fd);
    }
}
