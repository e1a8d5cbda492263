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
   KELVAST_FAULT_LOG, when set, names a file to which each intercepted call
   is appended as "call name result", name without its folder.
   The real calls are found with dlsym; the cast through void** is POSIX's
   own way to store its result in a function pointer. */
#define _GNU_SOURCE
#include <dlfcn.h>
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

static void log_call(const char* call, const char* path, int result, int error)
{
    const char* log = getenv("KELVAST_FAULT_LOG");
    if (log == NULL)
        return;
    char line[4200];
    snprintf(line, sizeof line, "%s %s %s\n", call, base_name(path),
             result == 0 ? "ok" : strerrorname_np(error));
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, strlen(line)) < 0) {
        /* a lost log line shows in the test's expectations */
    }
    close(fd);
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
