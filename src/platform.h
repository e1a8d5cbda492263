// The operating system as the renaming run sees it: listing a folder,
// reading a file, renaming without replacing. Each platform has one body
// (platform_posix.cpp, platform_win32.cpp), so the run reads the same on both.
//
// Text is UTF-8 throughout the run (on Windows, WTF-8: see wide_text.h);
// only the bodies speak the system's own form. Calls that can fail return a
// status and, on failure, put the system's own reason text into `reason`.
#ifndef KELVAST_PLATFORM_H
#define KELVAST_PLATFORM_H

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

// Writes `line` and a line end to standard error, so that it reads right
// whatever the names in it hold.
void write_error_line(const std::string& line);

// What goes in front of an entry name to make its path: empty for the
// current folder (an empty `folder`), else the folder and a separator.
std::string directory_prefix(const std::string& folder);

// Appends to `names` every entry of `folder` (empty: the current folder)
// that has the dump extension and may be a file, each name followed by a
// NUL; entries the listing already knows to be folders or special files are
// left out. All names are taken before any is worked on, since renames
// change the folder; packed in one block they cost little more than their
// own bytes. On failure `names` is left empty.
bool list_dump_names(const std::string& folder, std::string& names, std::string& reason);

typedef std::intptr_t read_handle;

enum open_status {
    file_opened,
    not_a_file,  // a folder, FIFO, device...: passed over, not an error
    open_failed
};

// Opens a regular file (or a link to one) for reading, never blocking on
// special files, and gives its size as the system reports it. Opened
// `ahead` of its turn, a link is not followed but fails: a rename of an
// earlier file may still change where it leads.
open_status open_for_reading(const std::string& path, bool ahead, read_handle& file,
                             long long& size, std::string& reason);

// How many files to keep open ahead of the current one: at most `wanted`,
// and far below the system's limit on open files.
std::size_t read_ahead_window(std::size_t wanted);

// Tells the system that `file` will be read soon, so that it fetches it
// while earlier files are worked on.
void announce_reading(read_handle file, long long size);

// Reads up to `capacity` bytes: the count, 0 at the end, or -1 on failure.
long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                    std::string& reason);

void close_file(read_handle file);

enum rename_status {
    renamed,
    name_taken,  // the new name exists: nothing changed
    rename_failed
};

// Renames `from` to `to`, never replacing an existing `to`.
rename_status rename_no_replace(const std::string& from, const std::string& to,
                                std::string& reason);

#endif
