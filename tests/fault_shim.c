/* Preloaded into kelvast by the end-to-end tests to play a file system that
   lacks what the rename relies on, or that fails after acting.

   KELVAST_FAULT picks the fault:
     no-noreplace         renameat2(RENAME_NOREPLACE) fails with EINVAL
     no-links             ... and link() fails with EPERM
     unlink-eio-after     no-noreplace, and unlink() removes the name but
                          reports EIO
     unlink-fails         no-noreplace, and unlink() of a ".sg" name fails
                          with EIO without acting
     unlink-always-fails  no-noreplace, and every unlink() fails with EIO
   KELVAST_FAULT_LOG, when set, names a file to which each intercepted
   rename call is appended as "call name result", name without its folder,
   and at exit "most open N": the most descriptors that open() had given
   out at one time.
   KELVAST_REMOVE_AFTER_LISTING names a file that is removed as soon as the
   program has listed its folder (closedir).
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

int renameat2(int old_dir, const char* from, int new_dir, const char* to, unsigned int flags)
{
    if (lacks_noreplace() && (flags & RENAME_NOREPLACE))
        return fail("renameat2", from, EINVAL);
    int (*real)(int, const char*, int, const char*, unsigned int);
    *(void**)&real = dlsym(RTLD_NEXT, "renameat2");
    return logged("renameat2", from, real(old_dir, from, new_dir, to, flags));
}

int link(const char* from, const char* to)
{
    if (fault_is("no-links"))
        return fail("link", from, EPERM);
    int (*real)(const char*, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "link");
    return logged("link", from, real(from, to));
}

int unlink(const char* path)
{
    if (fault_is("unlink-always-fails") || (fault_is("unlink-fails") && ends_in_sg(path)))
        return fail("unlink", path, EIO);
    int (*real)(const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "unlink");
    const int result = real(path);
    if (result == 0 && fault_is("unlink-eio-after"))
        return fail("unlink", path, EIO);
    return logged("unlink", path, result);
}

int rename(const char* from, const char* to)
{
    int (*real)(const char*, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "rename");
    return logged("rename", from, real(from, to));
}

/* Descriptors from open() that are still open, and the most at one time. */
static unsigned char counted[65536];
static int open_now;
static int open_most;

static int count_opened(int fd)
{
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
    char line[64];
    snprintf(line, sizeof line, "most open %d\n", open_most);
    append_to_log(log, line);
}
