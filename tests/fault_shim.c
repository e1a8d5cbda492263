/* Preloaded into kelvast by the end-to-end tests to play a file system that
   lacks what the rename relies on, or that fails after acting, to change
   the folder at a chosen moment of the run, and to log what the program
   opens, announces and reads.

   What it plays is set by the KELVAST_ variables of the table `settings`
   below, each documented there; KELVAST_FAULT takes a fault of the table
   `faults`. Before the program starts, the shim holds every KELVAST_
   variable of the environment against them: one it does not know, or a
   value that is not one the setting takes, stops the run there, with one
   line on standard error and the status 125 (kelvast's own are 0 and 1),
   so that a misspelled setting can never pass for another, or for none.

   The commands and scripts that settings name are run once each, with sh,
   in the program's current folder, and without the shim: LD_PRELOAD is
   taken out of the shell's environment alone, since the shell may be of
   another processor.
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
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* --- The settings -------------------------------------------------------- */

enum setting_id {
    SET_FAULT, SET_UNDO_FAILS, SET_RENAMEAT2_FAILS, SET_GONE_AT, SET_LOOK_FAILS,
    SET_FAULT_LOG, SET_OPEN_LOG, SET_READ_LOG, SET_OPEN_AT_EXIT,
    SET_UNKNOWN_TYPES, SET_LISTING_FAILS, SET_REMOVE_AFTER_LISTING,
    SET_NO_PROC, SET_FD_FOLDER_IS, SET_HOLD_DESCRIPTORS, SET_LIMIT_AFTER_READ,
    SET_EXCHANGE_NAME, SET_EXCHANGE_WITH, SET_EXCHANGE_AT_RENAME, SET_OTHER_DEVICE,
    SET_ON_FIRST_READ, SET_AFTER_READ, SET_AFTER_READ_COUNT, SET_AFTER_READ_STAT, SET_AT_CLOSE,
    SET_AT_LAST_LOOK, SET_AFTER_LAST_LOOK, SET_AFTER_RENAME,
    SET_READS_FAIL_AFTER, SET_SIZE_UNKNOWN, SET_NO_CHANGE_TIME, SET_FAT_TIMES, SET_MODIFIED_AGO,
    SET_TIMES_STILL, SET_FS_TYPE,
    SET_NOT_IN_MEMORY, SET_ANNOUNCED_IN_MEMORY, SET_IN_MEMORY_FROM, SET_COLD_FILE,
    SET_COUNT
};

/* What a setting's value may be. */
enum value_kind {
    ANY,         /* anything: the setting plays its part when it is there at all */
    TEXT,        /* a name, a path or a shell command, not empty */
    NUMBER,      /* decimal digits */
    ORDINAL,     /* decimal digits, from 1: a count that 0 would never reach */
    FAULT_NAME,  /* a fault of the table `faults` */
    ONE_OF,      /* one of the words in `values` */
    FS_TYPE,     /* a number as C writes it that a long holds, or "fails" */
};

static const struct setting {
    const char* name;
    enum value_kind value;
    const char* values;  /* for ONE_OF: the words it takes, each followed by a space */
} settings[SET_COUNT] = {
    /* --- The rename's calls ---------------------------------------------- */
    /* The file system the rename meets: see `faults`. */
    [SET_FAULT] = {"KELVAST_FAULT", FAULT_NAME, NULL},
    /* Makes the unlinkat() of a name that is no ".sg" one (the undo of a
       second name, once the unlink of the old ".sg" name failed) report
       EIO, and
         kept              without acting
         done              after removing the name
         old-removed       without acting, while another program removes
                           the last ".sg" name that was unlinked
         done-old-removed  after removing the name, while another program
                           removes that ".sg" name
         old-unseen        without acting, and every later look at that
                           ".sg" name fails with EIO
         new-unseen        without acting, and every later look at the
                           name itself fails with EIO */
    [SET_UNDO_FAILS] = {"KELVAST_UNDO_FAILS", ONE_OF,
                        "kept done old-removed done-old-removed old-unseen new-unseen "},
    /* Makes renameat2() of a ".sg" name fail with EIO, without acting. */
    [SET_RENAMEAT2_FAILS] = {"KELVAST_RENAMEAT2_FAILS", ANY, NULL},
    /* At that call for a ".sg" name, the name is first moved to NAME.gone,
       as another run would move it. */
    [SET_GONE_AT] = {"KELVAST_GONE_AT", ONE_OF, "renameat2 link rename "},
    /* An entry whose looks that do not follow a link (fstatat with
       AT_SYMLINK_NOFOLLOW, as the rename's own) fail with EIO. */
    [SET_LOOK_FAILS] = {"KELVAST_LOOK_FAILS", TEXT, NULL},

    /* --- Logs -------------------------------------------------------------
       Each log but the read log is opened for each line: a line that finds
       no descriptor free (the program at its open-files limit) waits, in
       order, for the next line that finds one, or for the program's exit. */
    /* A file to which each intercepted rename call is appended as "call
       name result" (linkat as link, unlinkat as unlink, renameat as
       rename), name without its folder, and at exit "reopens through the
       folder /proc/self/fd N" (openat() of a bare number in a descriptor of
       that folder), "reopens through /proc/self/fd paths N" (openat() of
       the whole path), "opens refused for want of a descriptor N" (EMFILE)
       and, last, "most open N": the most descriptors that open() and
       openat() had given out at one time. */
    [SET_FAULT_LOG] = {"KELVAST_FAULT_LOG", TEXT, NULL},
    /* A file to which every openat() of a file (not O_PATH, not
       O_DIRECTORY) is appended as "name result"; a reopen through
       /proc/self/fd, by its whole path or by the bare number in a
       descriptor of that folder, under the name of what it reopens. */
    [SET_OPEN_LOG] = {"KELVAST_OPEN_LOG", TEXT, NULL},
    /* A file, opened before the program starts and kept open, to which the
       reading of every regular file is appended as it happens, each file by
       the name that its descriptor holds (as /proc/self/fd tells), so
       however it was opened:
         "open FD NAME"          a descriptor opened for reading
         "close FD"              ... closed
         "announce LENGTH NAME"  posix_fadvise(POSIX_FADV_WILLNEED)
         "ask NAME"              a read that asks for what is in memory
                                 only, or mincore() of a mapping of the
                                 file (no read)
         "read NAME"             any read */
    [SET_READ_LOG] = {"KELVAST_READ_LOG", TEXT, NULL},
    /* A file written when the program exits: one line "open at exit NAME"
       for each descriptor that open() or openat() gave it (O_PATH ones
       too) and that is still open then, other than folders; empty when
       every one was closed. */
    [SET_OPEN_AT_EXIT] = {"KELVAST_OPEN_AT_EXIT", TEXT, NULL},

    /* --- The listing ------------------------------------------------------ */
    /* The listing gives no entry types, as some file systems do
       (DT_UNKNOWN). */
    [SET_UNKNOWN_TYPES] = {"KELVAST_UNKNOWN_TYPES", ANY, NULL},
    /* The listing ends in EIO once it has given every entry. */
    [SET_LISTING_FAILS] = {"KELVAST_LISTING_FAILS", ANY, NULL},
    /* A file that is removed as soon as the program has listed its folder
       (closedir). */
    [SET_REMOVE_AFTER_LISTING] = {"KELVAST_REMOVE_AFTER_LISTING", TEXT, NULL},

    /* --- Opens and descriptors ------------------------------------------- */
    /* Every openat() under /proc/ fails with ENOENT, as in a root where
       /proc is not mounted. */
    [SET_NO_PROC] = {"KELVAST_NO_PROC", ANY, NULL},
    /* A folder that an openat() of /proc/self/fd as a folder opens instead:
       one where something else is mounted there. */
    [SET_FD_FOLDER_IS] = {"KELVAST_FD_FOLDER_IS", TEXT, NULL},
    /* Opens that many descriptors before the program starts, as if it had
       inherited them. */
    [SET_HOLD_DESCRIPTORS] = {"KELVAST_HOLD_DESCRIPTORS", NUMBER, NULL},
    /* Lowers the program's open-files limit to that many just after its
       first read that took in bytes returns, as another program's prlimit
       would while it runs. */
    [SET_LIMIT_AFTER_READ] = {"KELVAST_LIMIT_AFTER_READ", NUMBER, NULL},

    /* --- Changes at an exact call ---------------------------------------- */
    /* Once, just after the program's first openat() of this name (of any
       kind) or first fstatat() of it that follows links, whichever comes
       first, the name and the path KELVAST_EXCHANGE_WITH trade places
       (renameat2 RENAME_EXCHANGE): the moment between a look and an open. */
    [SET_EXCHANGE_NAME] = {"KELVAST_EXCHANGE_NAME", TEXT, NULL},
    [SET_EXCHANGE_WITH] = {"KELVAST_EXCHANGE_WITH", TEXT, NULL},
    /* Moves that exchange to just before the program's first renameat2(),
       linkat() or renameat() of the name: the moment after the last look. */
    [SET_EXCHANGE_AT_RENAME] = {"KELVAST_EXCHANGE_AT_RENAME", ANY, NULL},
    /* An entry whose looks that follow links report another device than its
       own, as a file of another file system would. */
    [SET_OTHER_DEVICE] = {"KELVAST_OTHER_DEVICE", TEXT, NULL},
    /* A shell script, run at the program's first read() or preadv2(): after
       the listing and the first file's open, before any other file's turn,
       whether files are opened ahead or not. */
    [SET_ON_FIRST_READ] = {"KELVAST_ON_FIRST_READ", TEXT, NULL},
    /* The shell commands below are fixed text: the paths they work on come
       in variables of the environment. */
    /* Run just after the program's read number KELVAST_AFTER_READ_COUNT (1
       if unset) returns, counting the read() and preadv2() calls that took
       in bytes. */
    [SET_AFTER_READ] = {"KELVAST_AFTER_READ", TEXT, NULL},
    [SET_AFTER_READ_COUNT] = {"KELVAST_AFTER_READ_COUNT", ORDINAL, NULL},
    /* Run just after the first fstat() made after any read: the look at the
       open file that follows its first read. */
    [SET_AFTER_READ_STAT] = {"KELVAST_AFTER_READ_STAT", TEXT, NULL},
    /* Run just before the first close() made after any read: the first file
       read, at its close. */
    [SET_AT_CLOSE] = {"KELVAST_AT_CLOSE", TEXT, NULL},
    /* Run just before the first fstatat() that follows links made after any
       read: the last look at the first file read, before its rename. */
    [SET_AT_LAST_LOOK] = {"KELVAST_AT_LAST_LOOK", TEXT, NULL},
    /* Run just after that fstatat(): between the last look at the first
       file read and what follows it. */
    [SET_AFTER_LAST_LOOK] = {"KELVAST_AFTER_LAST_LOOK", TEXT, NULL},
    /* Run just after the first renameat2() or renameat() that succeeds. */
    [SET_AFTER_RENAME] = {"KELVAST_AFTER_RENAME", TEXT, NULL},

    /* --- What a file is told to be ---------------------------------------- */
    /* Every read() and preadv2() fails with EIO, without reading, once that
       many reads have taken in bytes. */
    [SET_READS_FAIL_AFTER] = {"KELVAST_READS_FAIL_AFTER", NUMBER, NULL},
    /* Every fstat() and fstatat() of a regular file reports a size of 0, as
       the files in /proc do, whatever they hold. */
    [SET_SIZE_UNKNOWN] = {"KELVAST_SIZE_UNKNOWN", ANY, NULL},
    /* Every fstat() and fstatat() reports a change time of 0, as a file
       system that keeps none. */
    [SET_NO_CHANGE_TIME] = {"KELVAST_NO_CHANGE_TIME", ANY, NULL},
    /* The same, and every modification time to the even second below it,
       as FAT keeps it. */
    [SET_FAT_TIMES] = {"KELVAST_FAT_TIMES", ANY, NULL},
    /* Reports each regular file's modification time as that many
       nanoseconds before the first look at it, and the same at every later
       look, whatever is written to it: a file written a moment ago whose
       time the system's clock stamped late, and that keeps it through a
       write. */
    [SET_MODIFIED_AGO] = {"KELVAST_MODIFIED_AGO", NUMBER, NULL},
    /* Reports each regular file's change and modification times as the
       modification time of the first look at it, at every later look too,
       whatever is done to it: as a FUSE file system that moves no time on a
       write and keeps the change time equal to the modification time. */
    [SET_TIMES_STILL] = {"KELVAST_TIMES_STILL", ANY, NULL},
    /* fstatfs() reports this file system type (0x65735546 is FUSE, 0x4d44
       FAT, 0x2011BAB0 exFAT), or, for "fails", fails with EIO. */
    [SET_FS_TYPE] = {"KELVAST_FS_TYPE", FS_TYPE, NULL},

    /* --- What is in memory --------------------------------------------------
       An ask is either kind of look at what of a file is in memory: a read
       with RWF_NOWAIT, or mincore() of a mapping of it. */
    /* Every ask finds nothing in memory, as in a folder on a slow device
       that is not yet read: the program then keeps its window open. */
    [SET_NOT_IN_MEMORY] = {"KELVAST_NOT_IN_MEMORY", ANY, NULL},
    /* Every ask finds everything there if its file (by device and inode)
       was announced before (posix_fadvise POSIX_FADV_WILLNEED), and nothing
       there otherwise: a slow device, which has fetched exactly what it was
       told to. */
    [SET_ANNOUNCED_IN_MEMORY] = {"KELVAST_ANNOUNCED_IN_MEMORY", ANY, NULL},
    /* The asks before the Nth find nothing in memory and the Nth and all
       later ones find everything there: 1 plays a folder that is in memory
       whatever the file system tells, 2 one that is read into memory while
       the run goes on. */
    [SET_IN_MEMORY_FROM] = {"KELVAST_IN_MEMORY_FROM", ORDINAL, NULL},
    /* A file whose asks find nothing in memory, whatever the rest of the
       folder plays. */
    [SET_COLD_FILE] = {"KELVAST_COLD_FILE", TEXT, NULL},
};

/* The faults KELVAST_FAULT takes. Every one plays a file system that lacks
   the no-replace rename: renameat2(RENAME_NOREPLACE) fails with EINVAL. */
static const char* const faults[] = {
    "no-noreplace",                    /* that alone */
    "no-links",                        /* ... and linkat() fails with EPERM */
    "unlink-eio-after",                /* unlinkat() removes the name but reports EIO */
    "unlink-eio-after-then-stat-eio",  /* ... and a look at that name afterwards fails with EIO */
    "unlink-fails",                    /* unlinkat() of a ".sg" name fails with EIO without acting */
    "unlink-fails-then-stat-eio",      /* ... and a look at that name afterwards fails with EIO */
    "unlink-fails-undo-eio-after",     /* ... and unlinkat() of any other name removes it but
                                          reports EIO */
    "unlink-always-fails",             /* every unlinkat() fails with EIO */
};

/* And "after-link:OLD:NEW": the unlink of the old ".sg" name, after the
   link, reports EIO, and then the old name was
     kept            not removed
     removed         removed
     replaced        not removed, and another program put another file in
                     its place
     kept-unseen     not removed, and a look at it fails with EIO
     removed-unseen  removed, and a look at it fails with EIO
   and the new name
     kept            stays
     removed         was removed by another program meanwhile
     replaced        ... which put another file in its place
     unseen          stays, and a look at it fails with EIO */
static const char after_link[] = "after-link:";
static const char after_link_old[] = "kept removed replaced kept-unseen removed-unseen ";
static const char after_link_new[] = "kept removed replaced unseen ";

static const char* setting(enum setting_id id)
{
    return getenv(settings[id].name);
}

/* Whether `word`, of `length` bytes, is one of `words` (each followed by a
   space). */
static int is_one_of(const char* word, size_t length, const char* words)
{
    for (const char* at = words; *at != '\0'; at = strchr(at, ' ') + 1)
        if (strncmp(at, word, length) == 0 && at[length] == ' ' && length > 0)
            return 1;
    return 0;
}

static int is_fault(const char* value)
{
    for (size_t i = 0; i < sizeof faults / sizeof faults[0]; ++i)
        if (strcmp(value, faults[i]) == 0)
            return 1;
    if (strncmp(value, after_link, sizeof after_link - 1) != 0)
        return 0;
    const char* old = value + sizeof after_link - 1;
    const char* colon = strchr(old, ':');
    return colon != NULL && is_one_of(old, (size_t)(colon - old), after_link_old) &&
           is_one_of(colon + 1, strlen(colon + 1), after_link_new);
}

static int takes(const struct setting* known, const char* value)
{
    switch (known->value) {
    case ANY:
        return 1;
    case TEXT:
        return value[0] != '\0';
    case NUMBER:
        return value[0] != '\0' && strspn(value, "0123456789") == strlen(value);
    case ORDINAL:
        return value[0] != '\0' && strspn(value, "0123456789") == strlen(value) &&
               strspn(value, "0") != strlen(value);
    case FAULT_NAME:
        return is_fault(value);
    case ONE_OF:
        return is_one_of(value, strlen(value), known->values);
    case FS_TYPE: {
        /* strtol() would skip leading spaces, and take a number too large
           for its largest. */
        char* end;
        errno = 0;
        strtol(value, &end, 0);
        return strcmp(value, "fails") == 0 ||
               (value[0] != '\0' && strchr("+-0123456789", value[0]) != NULL && *end == '\0' &&
                errno == 0);
    }
    }
    return 0;
}

/* The status of a run that the shim stops: kelvast's own are 0 and 1. */
enum { SHIM_REFUSES = 125 };

/* Before anything else the shim does, and before the program starts. */
__attribute__((constructor(101))) static void refuse_unknown_settings(void)
{
    extern char** environ;
    for (char** entry = environ; *entry != NULL; ++entry) {
        if (strncmp(*entry, "KELVAST_", 8) != 0)
            continue;
        const char* equals = strchr(*entry, '=');
        const size_t length = equals != NULL ? (size_t)(equals - *entry) : strlen(*entry);
        const char* value = equals != NULL ? equals + 1 : "";
        const struct setting* known = NULL;
        for (size_t i = 0; i < SET_COUNT; ++i)
            if (strlen(settings[i].name) == length && strncmp(settings[i].name, *entry, length) == 0)
                known = &settings[i];
        if (known == NULL) {
            fprintf(stderr, "fault shim: %.*s: no such setting\n", (int)length, *entry);
            _exit(SHIM_REFUSES);
        }
        if (!takes(known, value)) {
            fprintf(stderr, "fault shim: %s=%s: %s\n", known->name, value,
                    known->value == FAULT_NAME ? "no such fault" : "not a value this setting takes");
            _exit(SHIM_REFUSES);
        }
    }
}

static int fault_is(const char* name)
{
    const char* fault = setting(SET_FAULT);
    return fault != NULL && strcmp(fault, name) == 0;
}

static int lacks_noreplace(void)
{
    return setting(SET_FAULT) != NULL;  /* every fault plays such a file system (see `faults`) */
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

/* Lines that found no descriptor free to be written with (the program at
   its open-files limit), by log, kept in order until one is. */
static struct {
    const char* log;
    char lines[1 << 16];
    size_t length;
} held_lines[2];

static void write_lines(int fd, const char* lines, size_t length)
{
    if (write(fd, lines, length) < 0) {
        /* a lost log line shows in the test's expectations */
    }
}

/* Through the real calls, so that the log's own descriptor is not counted. */
static void append_to_log(const char* log, const char* line)
{
    int (*real_open)(const char*, int, ...);
    int (*real_close)(int);
    *(void**)&real_open = dlsym(RTLD_NEXT, "open");
    *(void**)&real_close = dlsym(RTLD_NEXT, "close");
    size_t slot = 0;
    while (slot + 1 < sizeof held_lines / sizeof held_lines[0] && held_lines[slot].log != NULL &&
           strcmp(held_lines[slot].log, log) != 0)
        ++slot;
    if (held_lines[slot].log == NULL || strcmp(held_lines[slot].log, log) != 0) {
        held_lines[slot].log = log;
        held_lines[slot].length = 0;
    }
    const int error = errno;
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const size_t length = strlen(line);
        if (held_lines[slot].length + length <= sizeof held_lines[slot].lines) {
            memcpy(held_lines[slot].lines + held_lines[slot].length, line, length);
            held_lines[slot].length += length;
        }
        errno = error;
        return;
    }
    write_lines(fd, held_lines[slot].lines, held_lines[slot].length);
    held_lines[slot].length = 0;
    write_lines(fd, line, strlen(line));
    real_close(fd);
    errno = error;
}

static void log_call(const char* call, const char* path, int result, int error)
{
    const char* log = setting(SET_FAULT_LOG);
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

/* Runs sh with these two arguments, in the program's current folder, and
   waits for it. Without the shim: the shell may be of another processor. */
static void run_shell(const char* first, const char* second)
{
    const pid_t child = fork();
    if (child == 0) {
        unsetenv("LD_PRELOAD");
        execl("/bin/sh", "sh", first, second, (char*)NULL);
        _exit(127);
    }
    int status;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
        /* the test sees what the command failed to do */
    }
}

/* Runs the shell command of a setting, once. */
static void run_command_once(enum setting_id id)
{
    const char* command = setting(id);
    if (command == NULL)
        return;
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", command);
    unsetenv(settings[id].name);
    run_shell("-c", copy);
}

static int proc_missing(const char* path)
{
    return setting(SET_NO_PROC) != NULL && strncmp(path, "/proc/", 6) == 0;
}

static void exchange_now(int dir, const char* path)
{
    const char* name = setting(SET_EXCHANGE_NAME);
    const char* with = setting(SET_EXCHANGE_WITH);
    if (name == NULL || with == NULL || strcmp(path, name) != 0)
        return;
    const int error = errno;
    int (*real)(int, const char*, int, const char*, unsigned int);
    *(void**)&real = dlsym(RTLD_NEXT, "renameat2");
    if (real(dir, path, AT_FDCWD, with, RENAME_EXCHANGE) != 0)
        fprintf(stderr, "shim: cannot exchange %s and %s\n", path, with);
    unsetenv(settings[SET_EXCHANGE_NAME].name);
    errno = error;
}

/* After the first call that looks up the name, once. */
static void exchange_after(int dir, const char* path)
{
    if (setting(SET_EXCHANGE_AT_RENAME) == NULL)
        exchange_now(dir, path);
}

/* Before the first call that renames the name, once. */
static void exchange_before_rename(int dir, const char* path)
{
    if (setting(SET_EXCHANGE_AT_RENAME) != NULL)
        exchange_now(dir, path);
}

/* Reads that took in bytes: one that found nothing in memory (EAGAIN), or
   whose flags the system does not take, read nothing, and the program
   reads again. */
static int reads_done;

static void after_read(void)
{
    const char* count = setting(SET_AFTER_READ_COUNT);
    ++reads_done;
    if (reads_done == (count != NULL ? atoi(count) : 1))
        run_command_once(SET_AFTER_READ);
    const char* limit = setting(SET_LIMIT_AFTER_READ);
    if (reads_done == 1 && limit != NULL) {
        const struct rlimit lowered = {(rlim_t)atol(limit), (rlim_t)atol(limit)};
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            fprintf(stderr, "shim: cannot lower the open-files limit to %s\n", limit);
    }
}

static void before_look(int flags)
{
    if (reads_done > 0 && (flags & AT_SYMLINK_NOFOLLOW) == 0)
        run_command_once(SET_AT_LAST_LOOK);
}

static void after_look(const char* path, int flags, dev_t* device)
{
    if ((flags & AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (reads_done > 0)
        run_command_once(SET_AFTER_LAST_LOOK);
    const char* other = setting(SET_OTHER_DEVICE);
    if (other != NULL && strcmp(path, other) == 0)
        *device += 1;
}

static void after_stat(void)
{
    if (reads_done > 0)
        run_command_once(SET_AFTER_READ_STAT);
}

/* A file system that keeps no change time, or gives another time for it
   (FAT's creation time): every file's change time is reported as 0. FAT
   also keeps the modification time to two seconds. */
/* The modification time that KELVAST_MODIFIED_AGO gives each file, by
   inode: the moment of the first look at it, less that many nanoseconds. */
static struct {
    ino_t index;
    struct timespec modified;
} modified_ago[64];

static void make_modified_ago(ino_t index, struct timespec* modified)
{
    const char* ago = setting(SET_MODIFIED_AGO);
    if (ago == NULL)
        return;
    size_t i = 0;
    while (i < sizeof modified_ago / sizeof modified_ago[0] && modified_ago[i].index != 0 &&
           modified_ago[i].index != index)
        ++i;
    if (i == sizeof modified_ago / sizeof modified_ago[0])
        return;
    if (modified_ago[i].index == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const long long at = (long long)now.tv_sec * 1000000000 + now.tv_nsec - atoll(ago);
        modified_ago[i].index = index;
        modified_ago[i].modified.tv_sec = (time_t)(at / 1000000000);
        modified_ago[i].modified.tv_nsec = (long)(at % 1000000000);
    }
    *modified = modified_ago[i].modified;
}

/* What KELVAST_TIMES_STILL gives each file, by inode: the modification
   time of the first look at it. */
static struct {
    ino_t index;
    struct timespec modified;
} still_times[64];

static void keep_times_still(ino_t index, struct timespec* changed, struct timespec* modified)
{
    if (setting(SET_TIMES_STILL) == NULL)
        return;
    size_t i = 0;
    while (i < sizeof still_times / sizeof still_times[0] && still_times[i].index != 0 &&
           still_times[i].index != index)
        ++i;
    if (i == sizeof still_times / sizeof still_times[0])
        return;
    if (still_times[i].index == 0) {
        still_times[i].index = index;
        still_times[i].modified = *modified;
    }
    *modified = still_times[i].modified;
    *changed = still_times[i].modified;
}

static void keep_times_as_told(ino_t index, mode_t mode, struct timespec* changed,
                               struct timespec* modified)
{
    if (S_ISREG(mode))
        keep_times_still(index, changed, modified);
    const int fat = setting(SET_FAT_TIMES) != NULL;
    if (fat || setting(SET_NO_CHANGE_TIME) != NULL) {
        changed->tv_sec = 0;
        changed->tv_nsec = 0;
    }
    if (fat) {
        modified->tv_sec -= modified->tv_sec % 2;
        modified->tv_nsec = 0;
    }
    if (S_ISREG(mode))
        make_modified_ago(index, modified);
}

/* --- Files of no size, files in memory once announced, and an undo that
   fails ----------------------------------------------------------------- */

static void report_no_size(mode_t mode, off_t* size)
{
    if (S_ISREG(mode) && setting(SET_SIZE_UNKNOWN) != NULL)
        *size = 0;
}

static void report_no_size64(mode_t mode, off64_t* size)
{
    if (S_ISREG(mode) && setting(SET_SIZE_UNKNOWN) != NULL)
        *size = 0;
}

/* The files announced so far, by device and inode. */
static struct {
    dev_t device;
    ino64_t index;
} announced_files[8192];
static size_t announced_count;

static int fstat64_of(int fd, struct stat64* info)
{
    int (*real)(int, struct stat64*);
    *(void**)&real = dlsym(RTLD_NEXT, "fstat64");
    return real(fd, info);
}

static void note_announced(int fd, int advice)
{
    const int error = errno;
    struct stat64 info;
    if (advice == POSIX_FADV_WILLNEED && setting(SET_ANNOUNCED_IN_MEMORY) != NULL &&
        announced_count < sizeof announced_files / sizeof announced_files[0] &&
        fstat64_of(fd, &info) == 0) {
        announced_files[announced_count].device = info.st_dev;
        announced_files[announced_count].index = info.st_ino;
        ++announced_count;
    }
    errno = error;
}

/* Whether the file of `fd` was announced before. */
static int was_announced(int fd)
{
    struct stat64 info;
    if (fstat64_of(fd, &info) != 0)
        return 0;
    for (size_t i = 0; i < announced_count; ++i)
        if (announced_files[i].device == info.st_dev && announced_files[i].index == info.st_ino)
            return 1;
    return 0;
}

/* For a read that asks for what is in memory only: -1 when it is to find
   nothing there, else 0, with the ask taken out of `flags` when it is to
   find everything there. */
static int plays_announced_in_memory(int fd, int* flags)
{
#ifdef RWF_NOWAIT
    if (!(*flags & RWF_NOWAIT) || setting(SET_ANNOUNCED_IN_MEMORY) == NULL)
        return 0;
    if (was_announced(fd)) {
        *flags &= ~RWF_NOWAIT;
        return 0;
    }
    errno = EAGAIN;
    return -1;
#else
    (void)fd;
    (void)flags;
    return 0;
#endif
}

/* Not static, for read() (see on_first_read). */
__attribute__((visibility("hidden"))) int reads_fail(void);

int reads_fail(void)
{
    const char* after = setting(SET_READS_FAIL_AFTER);
    if (after == NULL || reads_done < atoi(after))
        return 0;
    errno = EIO;
    return 1;
}

static int undo_fails(const char* how)
{
    const char* fails = setting(SET_UNDO_FAILS);
    return fails != NULL && strcmp(fails, how) == 0;
}

/* The last ".sg" name unlinked, and the name whose looks fail. */
static char undo_old_name[4096];
static char undo_unseen_name[4096];

/* 1 when the unlink was the undo, played, its result in `result`. */
static int undo_unlink(int dir, const char* path, int flags, int* result)
{
    if (setting(SET_UNDO_FAILS) == NULL)
        return 0;
    if (ends_in_sg(path)) {
        snprintf(undo_old_name, sizeof undo_old_name, "%s", path);
        return 0;
    }
    int (*real)(int, const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "unlinkat");
    if (undo_fails("done") || undo_fails("done-old-removed"))
        real(dir, path, flags);
    if ((undo_fails("old-removed") || undo_fails("done-old-removed")) && undo_old_name[0] != '\0')
        real(dir, undo_old_name, 0);
    if (undo_fails("old-unseen"))
        snprintf(undo_unseen_name, sizeof undo_unseen_name, "%s", undo_old_name);
    if (undo_fails("new-unseen"))
        snprintf(undo_unseen_name, sizeof undo_unseen_name, "%s", path);
    *result = fail("unlink", path, EIO);
    return 1;
}

static int undo_unseen(const char* path)
{
    return undo_unseen_name[0] != '\0' && strcmp(path, undo_unseen_name) == 0;
}

int fstat(int fd, struct stat* info)
{
    int (*real)(int, struct stat*);
    *(void**)&real = dlsym(RTLD_NEXT, "fstat");
    const int result = real(fd, info);
    if (result == 0)
        keep_times_as_told(info->st_ino, info->st_mode, &info->st_ctim, &info->st_mtim);
    if (result == 0)
        report_no_size(info->st_mode, &info->st_size);
    after_stat();
    return result;
}

int fstat64(int fd, struct stat64* info)
{
    int (*real)(int, struct stat64*);
    *(void**)&real = dlsym(RTLD_NEXT, "fstat64");
    const int result = real(fd, info);
    if (result == 0)
        keep_times_as_told(info->st_ino, info->st_mode, &info->st_ctim, &info->st_mtim);
    if (result == 0)
        report_no_size64(info->st_mode, &info->st_size);
    after_stat();
    return result;
}

/* The file system type that KELVAST_FS_TYPE plays: 1 with it in `type`, -1
   for a failure, 0 when none is played. */
static int played_fs_type(long* type)
{
    const char* played = setting(SET_FS_TYPE);
    if (played == NULL)
        return 0;
    if (strcmp(played, "fails") == 0) {
        errno = EIO;
        return -1;
    }
    *type = strtol(played, NULL, 0);
    return 1;
}

int fstatfs(int fd, struct statfs* info)
{
    int (*real)(int, struct statfs*);
    *(void**)&real = dlsym(RTLD_NEXT, "fstatfs");
    const int result = real(fd, info);
    long type;
    const int played = played_fs_type(&type);
    if (played < 0)
        return -1;
    if (result == 0 && played > 0)
        info->f_type = type;
    return result;
}

int fstatfs64(int fd, struct statfs64* info)
{
    int (*real)(int, struct statfs64*);
    *(void**)&real = dlsym(RTLD_NEXT, "fstatfs64");
    const int result = real(fd, info);
    long type;
    const int played = played_fs_type(&type);
    if (played < 0)
        return -1;
    if (result == 0 && played > 0)
        info->f_type = type;
    return result;
}

/* --- The calls ----------------------------------------------------------- */

static int fault_starts(const char* prefix)
{
    const char* fault = setting(SET_FAULT);
    return fault != NULL && strncmp(fault, prefix, strlen(prefix)) == 0;
}

/* --- The window's gain, a name gone at its rename, and what a failed unlink
   leaves ---------------------------------------------------------------- */


/* Descriptors of regular files opened for reading, by number. */
static unsigned char reading[65536];

static int is_reading(int fd)
{
    return fd >= 0 && fd < (int)sizeof reading && reading[fd];
}

/* What the descriptor names now, without its folder. */
static const char* name_of(int fd, char* path, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, size - 1);
    path[length > 0 ? length : 0] = '\0';
    return base_name(path);
}

/* Opened before the program starts, and kept: it counts among the
   descriptors the program inherits, and is there however many it uses. */
static int reading_log = -1;

__attribute__((constructor)) static void open_reading_log(void)
{
    const char* log = setting(SET_READ_LOG);
    int (*real_open)(const char*, int, ...);
    *(void**)&real_open = dlsym(RTLD_NEXT, "open");
    if (log != NULL)
        reading_log = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

static void append_reading(const char* line)
{
    if (write(reading_log, line, strlen(line)) < 0) {
        /* a lost line shows in the test's expectations */
    }
}

static void log_reading(const char* what, int fd)
{
    char path[4096];
    char line[4200];
    snprintf(line, sizeof line, "%s %s\n", what, name_of(fd, path, sizeof path));
    append_reading(line);
}

static void note_open(int fd, int flags)
{
    const int error = errno;
    struct stat64 info;  /* a 32-bit build too sees any file */
    if (reading_log >= 0 && fd >= 0 && fd < (int)sizeof reading && !(flags & O_PATH) &&
        (flags & O_ACCMODE) != O_WRONLY && fstat64(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        reading[fd] = 1;
        char what[32];
        snprintf(what, sizeof what, "open %d", fd);
        log_reading(what, fd);
    }
    errno = error;
}

static void note_close(int fd)
{
    if (!is_reading(fd))
        return;
    reading[fd] = 0;
    char line[32];
    snprintf(line, sizeof line, "close %d\n", fd);
    append_reading(line);
}

static void note_read(int fd)
{
    if (is_reading(fd))
        log_reading("read", fd);
}

/* How an ask about what of a file is in memory is to be answered: -1
   nothing there, 1 everything there, 0 as the system finds it. */
static int played_memory(int fd)
{
    const char* cold = setting(SET_COLD_FILE);
    char path[4096];
    if (cold != NULL && strcmp(name_of(fd, path, sizeof path), cold) == 0)
        return -1;
    if (setting(SET_NOT_IN_MEMORY) != NULL)
        return -1;
    if (setting(SET_ANNOUNCED_IN_MEMORY) != NULL)
        return was_announced(fd) ? 1 : -1;
    const char* from = setting(SET_IN_MEMORY_FROM);
    if (from == NULL)
        return 0;
    static long asks;
    return ++asks < atol(from) ? -1 : 1;
}

/* For a read that asks for what is in memory only: -1 when it is to find
   nothing there, else 0, with the ask taken out of `flags` when it is to
   find everything there. */
static int plays_memory(int fd, int* flags)
{
#ifdef RWF_NOWAIT
    if (!(*flags & RWF_NOWAIT))
        return 0;
    if (is_reading(fd))
        log_reading("ask", fd);
    const int played = played_memory(fd);
    if (played < 0) {
        errno = EAGAIN;
        return -1;
    }
    if (played > 0)
        *flags &= ~RWF_NOWAIT;
#else
    (void)fd;
    (void)flags;
#endif
    return 0;
}

/* Mappings of files, which mincore() may ask about. */
static struct {
    void* at;
    int fd;
} mappings[16];

static void note_mapping(void* at, int fd)
{
    if (at == MAP_FAILED || fd < 0)
        return;
    for (size_t i = 0; i < sizeof mappings / sizeof mappings[0]; ++i) {
        if (mappings[i].at == NULL) {
            mappings[i].at = at;
            mappings[i].fd = fd;
            return;
        }
    }
}

static int mapped_from(const void* at, int forget)
{
    for (size_t i = 0; i < sizeof mappings / sizeof mappings[0]; ++i) {
        if (mappings[i].at != NULL && mappings[i].at == at) {
            const int fd = mappings[i].fd;
            if (forget)
                mappings[i].at = NULL;
            return fd;
        }
    }
    return -1;
}

void* mmap(void* at, size_t length, int protection, int flags, int fd, off_t offset)
{
    void* (*real)(void*, size_t, int, int, int, off_t);
    *(void**)&real = dlsym(RTLD_NEXT, "mmap");
    void* result = real(at, length, protection, flags, fd, offset);
    note_mapping(result, fd);
    return result;
}

void* mmap64(void* at, size_t length, int protection, int flags, int fd, off64_t offset)
{
    void* (*real)(void*, size_t, int, int, int, off64_t);
    *(void**)&real = dlsym(RTLD_NEXT, "mmap64");
    void* result = real(at, length, protection, flags, fd, offset);
    note_mapping(result, fd);
    return result;
}

int munmap(void* at, size_t length)
{
    mapped_from(at, 1);
    int (*real)(void*, size_t);
    *(void**)&real = dlsym(RTLD_NEXT, "munmap");
    return real(at, length);
}

/* The program's look at what of a file is in memory, through a mapping it
   never touches: an ask, and no read. */
int mincore(void* at, size_t length, unsigned char* pages)
{
    int (*real)(void*, size_t, unsigned char*);
    *(void**)&real = dlsym(RTLD_NEXT, "mincore");
    const int result = real(at, length, pages);
    const int fd = mapped_from(at, 0);
    if (result != 0 || fd < 0)
        return result;
    const int error = errno;
    if (is_reading(fd))
        log_reading("ask", fd);
    const int played = played_memory(fd);
    const long page = sysconf(_SC_PAGESIZE);
    if (played != 0)
        memset(pages, played > 0 ? 1 : 0, (length + page - 1) / page);
    errno = error;
    return result;
}

static int announcement(int fd, long long offset, long long length, int advice)
{
    if (advice == POSIX_FADV_WILLNEED && is_reading(fd)) {
        char what[64];
        snprintf(what, sizeof what, "announce %lld", offset == 0 ? length : -1);
        log_reading(what, fd);
    }
    return 0;
}

int posix_fadvise(int fd, off_t offset, off_t length, int advice)
{
    note_announced(fd, advice);
    announcement(fd, offset, length, advice);
    int (*real)(int, off_t, off_t, int);
    *(void**)&real = dlsym(RTLD_NEXT, "posix_fadvise");
    return real(fd, offset, length, advice);
}

int posix_fadvise64(int fd, off64_t offset, off64_t length, int advice)
{
    note_announced(fd, advice);
    announcement(fd, offset, length, advice);
    int (*real)(int, off64_t, off64_t, int);
    *(void**)&real = dlsym(RTLD_NEXT, "posix_fadvise64");
    return real(fd, offset, length, advice);
}

__attribute__((constructor)) static void hold_descriptors(void)
{
    const char* count = setting(SET_HOLD_DESCRIPTORS);
    if (count == NULL)
        return;
    int (*real_open)(const char*, int, ...);
    *(void**)&real_open = dlsym(RTLD_NEXT, "open");
    for (long i = atol(count); i > 0; --i)
        if (real_open("/dev/null", O_RDONLY) < 0)
            break;
}

static void gone_at(const char* call, int dir, const char* from)
{
    const char* gone = setting(SET_GONE_AT);
    if (gone == NULL || strcmp(gone, call) != 0 || !ends_in_sg(from))
        return;
    char moved[4200];
    snprintf(moved, sizeof moved, "%s.gone", from);
    int (*real)(int, const char*, int, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "renameat");
    real(dir, from, dir, moved);
}

/* The new name of the last link, and the names whose looks fail. */
static char linked_name[4096];
static char unseen_old[4096];
static char unseen_new[4096];

static const char* after_link_fault(void)
{
    const char* fault = setting(SET_FAULT);
    const char prefix[] = "after-link:";
    return fault != NULL && strncmp(fault, prefix, sizeof prefix - 1) == 0
               ? fault + sizeof prefix - 1 : NULL;
}

static void note_link(const char* to)
{
    if (after_link_fault() != NULL)
        snprintf(linked_name, sizeof linked_name, "%s", to);
}

/* Another program's file in place of `name`. */
static void replace_with_another(int dir, const char* name)
{
    int (*real_unlinkat)(int, const char*, int);
    int (*real_openat)(int, const char*, int, ...);
    int (*real_close)(int);
    *(void**)&real_unlinkat = dlsym(RTLD_NEXT, "unlinkat");
    *(void**)&real_openat = dlsym(RTLD_NEXT, "openat");
    *(void**)&real_close = dlsym(RTLD_NEXT, "close");
    real_unlinkat(dir, name, 0);
    const int fd = real_openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, "another file", 12) < 0) {
        /* the test sees the file's bytes */
    }
    real_close(fd);
}

/* 1 when the unlink was played, its result in `result`. */
static int after_link_unlink(int dir, const char* path, int flags, int* result)
{
    const char* fault = after_link_fault();
    if (fault == NULL || !ends_in_sg(path))
        return 0;
    int (*real)(int, const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "unlinkat");
    if (strncmp(fault, "removed", 7) == 0)
        real(dir, path, flags);
    if (strncmp(fault, "replaced:", 9) == 0)
        replace_with_another(dir, path);
    if (strstr(fault, "-unseen:") != NULL)
        snprintf(unseen_old, sizeof unseen_old, "%s", path);
    const char* new_name = strchr(fault, ':');
    if (new_name != NULL && strcmp(new_name, ":removed") == 0)
        real(dir, linked_name, 0);
    if (new_name != NULL && strcmp(new_name, ":replaced") == 0)
        replace_with_another(dir, linked_name);
    if (new_name != NULL && strcmp(new_name, ":unseen") == 0)
        snprintf(unseen_new, sizeof unseen_new, "%s", linked_name);
    *result = fail("unlink", path, EIO);
    return 1;
}

static int unseen(const char* path, int flags)
{
    const char* fails = setting(SET_LOOK_FAILS);
    if (fails != NULL && (flags & AT_SYMLINK_NOFOLLOW) && strcmp(path, fails) == 0)
        return 1;
    return (unseen_old[0] != '\0' && strcmp(path, unseen_old) == 0) ||
           (unseen_new[0] != '\0' && strcmp(path, unseen_new) == 0);
}

static int renameat2_fails(const char* from)
{
    return setting(SET_RENAMEAT2_FAILS) != NULL && ends_in_sg(from);
}

/* For a listing that has given every entry: 1 when it is to fail. */
static int listing_fails(const void* entry)
{
    if (entry != NULL || setting(SET_LISTING_FAILS) == NULL)
        return 0;
    errno = EIO;
    return 1;
}

/* The ".sg" name whose unlink was faulted, for the faults that then fail a
   look at it. */
static char faulted_name[4096];

/* After a rename that succeeded, once. */
static int after_rename(int result)
{
    if (result == 0) {
        const int error = errno;
        run_command_once(SET_AFTER_RENAME);
        errno = error;
    }
    return result;
}

int renameat2(int old_dir, const char* from, int new_dir, const char* to, unsigned int flags)
{
    exchange_before_rename(old_dir, from);
    gone_at("renameat2", old_dir, from);
    if (renameat2_fails(from))
        return fail("renameat2", from, EIO);
    if (lacks_noreplace() && (flags & RENAME_NOREPLACE))
        return fail("renameat2", from, EINVAL);
    int (*real)(int, const char*, int, const char*, unsigned int);
    *(void**)&real = dlsym(RTLD_NEXT, "renameat2");
    return after_rename(logged("renameat2", from, real(old_dir, from, new_dir, to, flags)));
}

int linkat(int old_dir, const char* from, int new_dir, const char* to, int flags)
{
    exchange_before_rename(old_dir, from);
    gone_at("link", old_dir, from);
    if (fault_is("no-links"))
        return fail("link", from, EPERM);
    note_link(to);
    int (*real)(int, const char*, int, const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "linkat");
    return logged("link", from, real(old_dir, from, new_dir, to, flags));
}

int unlinkat(int dir, const char* path, int flags)
{
    int played;
    if (undo_unlink(dir, path, flags, &played))
        return played;
    if (after_link_unlink(dir, path, flags, &played))
        return played;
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
    exchange_before_rename(old_dir, from);
    gone_at("rename", old_dir, from);
    int (*real)(int, const char*, int, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "renameat");
    return after_rename(logged("rename", from, real(old_dir, from, new_dir, to)));
}

/* A look at the faulted name fails, for the faults that say so. */
static int look_fails(const char* path)
{
    const char* fault = setting(SET_FAULT);
    if (fault == NULL || faulted_name[0] == '\0' || strcmp(path, faulted_name) != 0)
        return 0;
    const size_t length = strlen(fault);
    return length > 9 && strcmp(fault + length - 9, "-stat-eio") == 0;
}

int fstatat(int dir, const char* path, struct stat* info, int flags)
{
    if (look_fails(path) || unseen(path, flags) || undo_unseen(path)) {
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
        keep_times_as_told(info->st_ino, info->st_mode, &info->st_ctim, &info->st_mtim);
    if (result == 0)
        report_no_size(info->st_mode, &info->st_size);
    if (result == 0)
        after_look(path, flags, &info->st_dev);
    return result;
}

int fstatat64(int dir, const char* path, struct stat64* info, int flags)
{
    if (look_fails(path) || unseen(path, flags) || undo_unseen(path)) {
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
        keep_times_as_told(info->st_ino, info->st_mode, &info->st_ctim, &info->st_mtim);
    if (result == 0)
        report_no_size64(info->st_mode, &info->st_size);
    if (result == 0)
        after_look(path, flags, &info->st_dev);
    return result;
}

struct dirent* readdir(DIR* dir)
{
    struct dirent* (*real)(DIR*);
    *(void**)&real = dlsym(RTLD_NEXT, "readdir");
    struct dirent* entry = real(dir);
    if (listing_fails(entry))
        return NULL;
    if (entry != NULL && setting(SET_UNKNOWN_TYPES) != NULL)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

struct dirent64* readdir64(DIR* dir)
{
    struct dirent64* (*real)(DIR*);
    *(void**)&real = dlsym(RTLD_NEXT, "readdir64");
    struct dirent64* entry = real(dir);
    if (listing_fails(entry))
        return NULL;
    if (entry != NULL && setting(SET_UNKNOWN_TYPES) != NULL)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

/* Not static: read() is declared inline by the C library's headers, and an
   inline function with external linkage may not call a static one. */
__attribute__((visibility("hidden"))) void on_first_read(void);

void on_first_read(void)
{
    const char* script = setting(SET_ON_FIRST_READ);
    if (script == NULL)
        return;
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", script);
    unsetenv(settings[SET_ON_FIRST_READ].name);  /* once */
    /* The script's path is sh's argument, never part of a command line. */
    run_shell("--", copy);
}

ssize_t read(int fd, void* buffer, size_t count)
{
    on_first_read();
    note_read(fd);
    if (reads_fail())
        return -1;
    ssize_t (*real)(int, void*, size_t);
    *(void**)&real = dlsym(RTLD_NEXT, "read");
    const ssize_t result = real(fd, buffer, count);
    const int error = errno;
    if (result > 0)
        after_read();
    errno = error;
    return result;
}

ssize_t preadv2(int fd, const struct iovec* parts, int count, off_t offset, int flags)
{
    on_first_read();
    note_read(fd);
    if (plays_memory(fd, &flags) < 0 || plays_announced_in_memory(fd, &flags) < 0 || reads_fail())
        return -1;
    ssize_t (*real)(int, const struct iovec*, int, off_t, int);
    *(void**)&real = dlsym(RTLD_NEXT, "preadv2");
    const ssize_t result = real(fd, parts, count, offset, flags);
    const int error = errno;
    if (result > 0)
        after_read();
    errno = error;
    return result;
}

ssize_t preadv64v2(int fd, const struct iovec* parts, int count, off64_t offset, int flags)
{
    on_first_read();
    note_read(fd);
    if (plays_memory(fd, &flags) < 0 || plays_announced_in_memory(fd, &flags) < 0 || reads_fail())
        return -1;
    ssize_t (*real)(int, const struct iovec*, int, off64_t, int);
    *(void**)&real = dlsym(RTLD_NEXT, "preadv64v2");
    const ssize_t result = real(fd, parts, count, offset, flags);
    const int error = errno;
    if (result > 0)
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
    const int fd = real(path, flags, mode);
    note_open(fd, flags);
    return count_opened(fd);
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
    const int fd = real(path, flags);
    note_open(fd, flags);
    return count_opened(fd);
}

int __open_2(const char* path, int flags)
{
    return counted_open_2("__open_2", path, flags);
}

int __open64_2(const char* path, int flags)
{
    return counted_open_2("__open64_2", path, flags);
}

/* Files reopened through /proc, by the way they were reached. */
static int reopens_in_fd_folder;
static int reopens_by_path;

/* Whether `dir` is a descriptor of /proc/self/fd itself and `path` a bare
   descriptor number in it. */
static int in_fd_folder(int dir, const char* path)
{
    if (dir < 0 || path[0] == '\0' || strspn(path, "0123456789") != strlen(path))
        return 0;
    char link[64];
    char target[64];
    char own[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    target[length > 0 ? length : 0] = '\0';
    snprintf(own, sizeof own, "/proc/%d/fd", (int)getpid());
    return strcmp(target, own) == 0;
}

/* Every open of a file: a reopen through /proc under the name of what it
   reopens, whether by the whole path or by its number in a descriptor of
   the folder /proc/self/fd. */
static void log_open(int dir, const char* path, int flags, int fd)
{
    if ((flags & (O_PATH | O_DIRECTORY)) != 0)
        return;
    const int error = errno;
    char through[64] = "";
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        ++reopens_by_path;
        snprintf(through, sizeof through, "%s", path);
    } else if (in_fd_folder(dir, path)) {
        ++reopens_in_fd_folder;
        snprintf(through, sizeof through, "/proc/self/fd/%s", path);
    }
    const char* log = setting(SET_OPEN_LOG);
    if (log == NULL) {
        errno = error;
        return;
    }
    char target[4096];
    if (through[0] != '\0') {
        const ssize_t length = readlink(through, target, sizeof target - 1);
        target[length > 0 ? length : 0] = '\0';
        path = target;
    }
    char line[4200];
    snprintf(line, sizeof line, "%s %s\n", base_name(path), fd >= 0 ? "ok" : strerrorname_np(error));
    append_to_log(log, line);
    errno = error;
}

/* The folder that KELVAST_FD_FOLDER_IS puts in the place of /proc/self/fd. */
static const char* fd_folder_played(const char* path, int flags)
{
    const char* played = setting(SET_FD_FOLDER_IS);
    return played != NULL && (flags & O_DIRECTORY) && strcmp(path, "/proc/self/fd") == 0 ? played
                                                                                         : path;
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
    path = fd_folder_played(path, flags);
    int (*real)(int, const char*, int, ...);
    *(void**)&real = dlsym(RTLD_NEXT, call);
    const int fd = real(dir, path, flags, mode);
    note_open(fd, flags);
    const int error = errno;
    log_open(dir, path, flags, fd);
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
    path = fd_folder_played(path, flags);
    int (*real)(int, const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, call);
    const int fd = real(dir, path, flags);
    note_open(fd, flags);
    const int error = errno;
    log_open(dir, path, flags, fd);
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
    if (reads_done > 0)
        run_command_once(SET_AT_CLOSE);
    note_close(fd);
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
    const char* doomed = setting(SET_REMOVE_AFTER_LISTING);
    if (doomed != NULL) {
        int (*real_unlink)(const char*);
        *(void**)&real_unlink = dlsym(RTLD_NEXT, "unlink");
        real_unlink(doomed);
    }
    return result;
}

__attribute__((destructor)) static void log_most_open(void)
{
    const char* open_log = setting(SET_OPEN_LOG);
    if (open_log != NULL)
        append_to_log(open_log, "");  /* what it still holds */
    const char* log = setting(SET_FAULT_LOG);
    if (log == NULL)
        return;
    char line[256];
    snprintf(line, sizeof line,
             "reopens through the folder /proc/self/fd %d\nreopens through /proc/self/fd paths %d\n"
             "opens refused for want of a descriptor %d\nmost open %d\n",
             reopens_in_fd_folder, reopens_by_path, open_emfile, open_most);
    append_to_log(log, line);
}

/* KELVAST_OPEN_AT_EXIT: see the table of settings. */
__attribute__((destructor)) static void log_open_at_exit(void)
{
    const char* log = setting(SET_OPEN_AT_EXIT);
    if (log == NULL)
        return;
    int (*real_open)(const char*, int, ...);
    int (*real_close)(int);
    *(void**)&real_open = dlsym(RTLD_NEXT, "open");
    *(void**)&real_close = dlsym(RTLD_NEXT, "close");
    const int out = real_open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    for (int fd = 0; fd < (int)sizeof counted; ++fd) {
        struct stat64 info;
        /* One that the C library closed itself is gone. */
        if (!counted[fd] || fd == out || fstat64_of(fd, &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        char path[4096];
        char line[4200];
        snprintf(line, sizeof line, "open at exit %s\n", name_of(fd, path, sizeof path));
        if (write(out, line, strlen(line)) < 0) {
            /* a lost line shows in the test's expectations */
        }
    }
    real_close(out);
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
