// The operating system as the renaming run sees it: one folder, its names,
// reading a file, renaming without replacing. Each platform has one body
// (platform_posix.cpp, platform_win32.cpp), so the run reads the same on both.
//
// The folder is opened (POSIX) or resolved (Windows) once; every later call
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
#include <cstring>
#include <string>

// Names ending in ".sg" in any letter case are dump files.
inline bool has_dump_extension(const char* name)
{
    const std::size_t length = std::strlen(name);
    if (length < 3)
        return false;
    const char* tail = name + length - 3;
    return tail[0] == '.' && (tail[1] == 's' || tail[1] == 'S') &&
           (tail[2] == 'g' || tail[2] == 'G');
}

// The run itself, which each body's main() calls with the arguments in
// UTF-8; gives the exit status.
int kelvast_main(int argc, char** argv);

// Whether the one argument asks for the help text: --help and -h, and on
// Windows also /? and -?.
bool asks_for_help(const std::string& argument);

// Writes `line` and a line end to standard error, so that it reads right
// whatever the names in it hold.
void write_error_line(const std::string& line);

// The character set in which standard error is read, which decides how
// names are quoted in it; settled once, for the whole run. On POSIX it is the
// character set of the user's locale (LC_ALL, LC_CTYPE, LANG). On Windows
// it is always UTF-8: a console is given the line as UTF-16, whatever its
// code page, and a file or a pipe as UTF-8.
message_charset messages_charset();

// Standard output, through the body, which can then tell why a write
// failed. The texts are written as they are, in the system's line ends.
void write_output(const char* text);

// Writes out what standard output still holds; false, with the system's
// reason, when any of the output could not be written.
bool flush_output(std::string& reason);

// What goes in front of a listed name to name the file in a message, as
// the user typed the folder: empty for the current folder (an empty
// `folder`), else the folder and a separator.
std::string directory_prefix(const std::string& folder);

// Opens (POSIX) or resolves (Windows) the folder that every later call
// works in: `folder`, or the current folder when it is empty.
bool open_folder(const std::string& folder, std::string& reason);

// Appends to `names` every entry of the folder that has the dump extension
// and may be a file, each name followed by a NUL; entries the listing
// already knows to be folders or special files are left out. All names are
// taken before any is worked on, since renames change the folder; packed in
// one block they cost little more than their own bytes. On failure `names`
// is left empty.
bool list_dump_names(std::string& names, std::string& reason);

typedef std::intptr_t read_handle;

// Which file a name held, and how it stood.
struct file_stamp {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    long long changed = 0;   // anything about the file: its bytes, mode, owner, names
    long long modified = 0;  // its bytes
    long long size = 0;
};

// The same file, untouched in any way: a descriptor opened ahead serves as
// if it were opened now, permissions and all.
inline bool same_stamp(const file_stamp& a, const file_stamp& b)
{
    return a.volume == b.volume && a.index == b.index && a.changed == b.changed &&
           a.modified == b.modified && a.size == b.size;
}

// The same file with the same bytes, as far as the file system tells: a
// change of mode, owner, attributes or links leaves the checksum its own.
// Where times are kept to the second or not at all, a write that keeps the
// size cannot be told.
inline bool same_contents(const file_stamp& a, const file_stamp& b)
{
    return a.volume == b.volume && a.index == b.index && a.modified == b.modified &&
           a.size == b.size;
}

// Whether a file of `stamp`, opened at `now` (in the stamp's units, of which
// `per_second` make a second), was modified or changed so shortly before
// that a write may yet leave its times as they are: file systems keep them
// to their own tick, two seconds on FAT, and the system stamps them from a
// clock that may lag by one of its own ticks (a few milliseconds), for
// which a tenth of a second more is allowed.
inline bool written_recently(const file_stamp& stamp, long long now, long long per_second)
{
    const long long since = now - per_second * 21 / 10;
    return stamp.modified > since || stamp.changed > since;
}

struct open_file {
    read_handle handle = 0;
    file_stamp stamp;  // of the descriptor itself; its size is what is read
    // Modified or changed so shortly before its open that a write may yet
    // leave its times as they are, where the file system keeps them coarsely.
    bool recent = false;
};

enum file_status {
    regular_file,
    not_a_file,  // a folder, FIFO, socket, device...: passed over, not an error
    file_failed
};

// What `name` holds now, following a link.
file_status look_at(const char* name, file_stamp& stamp, std::string& reason);

// Opens the regular file that `name` holds now, following a link. Anything
// else is passed over without being opened, so that no device, FIFO or
// socket ever sees an open.
file_status open_dump(const char* name, open_file& file, std::string& reason);

// Whether the last open_dump() met the open-files limit: it failed for want
// of a free descriptor, or took the last one free.
bool ran_out_of_descriptors();

// How an open file stands now.
bool stamp_of_open(const open_file& file, file_stamp& stamp, std::string& reason);

// Whether the file system of an open file shows every write in the file's
// times, as the system's own file systems do. One that keeps what another
// program reports (FUSE) may not, and a write that keeps the size is then
// found only by reading the file again. False where it cannot be told.
bool times_show_writes(const open_file& file);


// How many files to keep open ahead of the current one: at most `wanted`,
// far below the system's limit on open files, and no more than the
// descriptors still free leave room for.
std::size_t read_ahead_window(std::size_t wanted);

// Tells the system that `file` will be read soon, so that it fetches it
// while earlier files are worked on.
void announce_reading(const open_file& file);

// Whether `file` is in memory already, as far as announce_reading() would
// announce it, asked without reading anything in: false also where that
// cannot be told.
bool seems_in_memory(const open_file& file);

// Reads up to `capacity` bytes: the count, 0 at the end, or -1 on failure.
// Given `in_memory` true, it first asks for what is in memory, and leaves it
// true only if the bytes were there without waiting for the device.
long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                    bool& in_memory, std::string& reason);

void close_file(read_handle file);

enum rename_status {
    renamed,
    name_taken,    // the new name exists: nothing changed
    file_missing,  // the file itself is gone from its name (another run moved it)
    rename_failed
};

// Renames `from` to `to` in the folder, never replacing an existing `to`.
rename_status rename_no_replace(const char* from, const std::string& to, std::string& reason);

#endif
