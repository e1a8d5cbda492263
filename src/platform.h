// The operating system as the renaming run sees it: one folder, its names,
// reading a file, renaming without replacing. One small interface with a
// body for each system, each holding its state in its own object
// (platform_linux.cpp, platform_win32.cpp, each with the program's main),
// and a scripted fake for the unit tests (tests/fake_platform.h). The run
// and the window are given one, so that they read the same on each. What
// the run makes of what the system tells is the run's own (run_rules.h).
//
// The folder is opened (Linux) or resolved (Windows) once; every later call
// names a file by its listed name, relative to that folder, so that no path
// is parsed again and the run stays in the folder it began in.
//
// Text is UTF-8 throughout the run (on Windows, WTF-8: see wide_text.h);
// only the bodies speak the system's own form. Calls that can fail return a
// status and, on failure, put the system's own reason text into `reason`.
#ifndef KELVAST_PLATFORM_H
#define KELVAST_PLATFORM_H

#include "message_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

typedef std::intptr_t read_handle;

// Which file a name held, and how it stood. Times count in the body's own
// units (time_units_per_second()) from its own epoch.
struct file_stamp {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    long long changed = 0;   // anything about the file: its bytes, mode, owner, names
    long long modified = 0;  // its bytes
    long long size = 0;
};

struct open_file {
    read_handle handle = 0;
    file_stamp stamp;  // of the descriptor itself; its size is what is read
    // The system's clock just after the open, in the stamp's units: how
    // long before it the file was written tells whether its times can be
    // trusted (written_recently). Taken at the open, since a file opened
    // ahead of its turn is stamped then.
    long long opened = 0;
};

enum file_status {
    regular_file,
    not_a_file,  // a folder, FIFO, socket, device...: passed over, not an error
    file_failed
};

enum rename_status {
    renamed,
    name_taken,    // the new name exists: nothing changed
    file_missing,  // the file itself is gone from its name (another run moved it)
    rename_failed
};

class platform {
public:
    virtual ~platform() = default;

    // Whether the one argument asks for the help text: --help and -h, and on
    // Windows also /? and -?.
    virtual bool asks_for_help(const std::string& argument) const = 0;

    // Writes `line` and a line end to standard error, so that it reads right
    // whatever the names in it hold.
    virtual void write_error_line(const std::string& line) = 0;

    // The character set in which standard error is read, which decides how
    // names are quoted in it; settled once, for the whole run. On Linux it is
    // the character set of the user's locale (LC_ALL, LC_CTYPE, LANG). On
    // Windows it is always UTF-8: a console is given the line as UTF-16,
    // whatever its code page, and a file or a pipe as UTF-8.
    virtual message_charset messages_charset() = 0;

    // Standard output, through the body, which can then tell why a write
    // failed. The texts are written as they are, in the system's line ends.
    virtual void write_output(const char* text) = 0;

    // Writes out what standard output still holds; false, with the system's
    // reason, when any of the output could not be written.
    virtual bool flush_output(std::string& reason) = 0;

    // What goes in front of a listed name to name the file in a message, as
    // the user typed the folder: empty for the current folder (an empty
    // `folder`), else the folder and a separator.
    virtual std::string directory_prefix(const std::string& folder) const = 0;

    // Opens (Linux) or resolves (Windows) the folder that every later call
    // works in: `folder`, or the current folder when it is empty.
    virtual bool open_folder(const std::string& folder, std::string& reason) = 0;

    // Appends to `names` every entry of the folder whose name `wanted`
    // takes and that may be a file, each name followed by a NUL; entries the
    // listing already knows to be folders or special files are left out.
    // All names are taken before any is worked on, since renames change the
    // folder; packed in one block they cost little more than their own
    // bytes. On failure `names` is left empty.
    virtual bool list_names(std::string& names, bool (*wanted)(const char* name),
                            std::string& reason) = 0;

    // What `name` holds now, following a link.
    virtual file_status look_at(const char* name, file_stamp& stamp, std::string& reason) = 0;

    // Opens the regular file that `name` holds now, following a link.
    // Anything else is passed over without being opened, so that no device,
    // FIFO or socket ever sees an open.
    virtual file_status open_dump(const char* name, open_file& file, std::string& reason) = 0;

    // Whether the last open_dump() met the open-files limit: it failed for
    // want of a free descriptor, or found one too few for its usual way of
    // opening and took the last one free instead. Where the last one free
    // is the usual way (a limit too small from the start), that is no news.
    virtual bool ran_out_of_descriptors() = 0;

    // How an open file stands now.
    virtual bool stamp_of_open(const open_file& file, file_stamp& stamp, std::string& reason) = 0;

    // Whether the file system of an open file shows every write in the
    // file's times, as the system's own file systems do. One that keeps what
    // another program reports (FUSE) may not, and a write that keeps the
    // size is then found only by reading the file again. False where it
    // cannot be told.
    virtual bool times_show_writes(const open_file& file) = 0;

    // How many of the units of the stamps' times make a second.
    virtual long long time_units_per_second() const = 0;

    // How many files to keep open ahead of the current one: at most
    // `wanted`, far below the system's limit on open files, and no more than
    // the descriptors still free leave room for.
    virtual std::size_t read_ahead_window(std::size_t wanted) = 0;

    // Tells the system that `file` will be read soon, so that it fetches it
    // while earlier files are worked on.
    virtual void announce_reading(const open_file& file) = 0;

    // Whether `file` is in memory already, as far as announce_reading()
    // would announce it, asked without reading anything in: false also where
    // that cannot be told.
    virtual bool seems_in_memory(const open_file& file) = 0;

    // Reads up to `capacity` bytes: the count, 0 at the end, or -1 on
    // failure. Given `in_memory` true, it first asks for what is in memory,
    // and leaves it true only if the bytes were there without waiting for
    // the device; a body that cannot ask sets it false.
    virtual long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                                bool& in_memory, std::string& reason) = 0;

    virtual void close_file(read_handle file) = 0;

    // Renames `from` to `to` in the folder, never replacing an existing `to`.
    virtual rename_status rename_no_replace(const char* from, const std::string& to,
                                            std::string& reason) = 0;
};

// The run itself, on `system`, which each body's main() calls with the
// arguments in UTF-8; gives the exit status.
int kelvast_main(platform& system, int argc, char** argv);

#endif
