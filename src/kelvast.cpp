// kelvast: renames the known cartridge dumps of one folder to their dump
// numbers. One pass, one thread, one reusable read buffer.
#include "known_dumps.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <zlib.h>

namespace {

// The one read buffer of the run; larger files go through it in pieces.
unsigned char file_data[65536];

// Set by every reported failure; makes the exit status 1.
bool any_failure = false;

void report(const std::string& path, const std::string& reason)
{
    std::fflush(stdout);  // keep the two streams in order on a terminal
    write_error_line("kelvast: " + path + ": " + reason);
    any_failure = true;
}

// CRC-32 of an open file, over exactly the bytes read; closes the file.
bool checksum_file(read_handle file, long long size, std::uint32_t& checksum,
                   std::string& reason)
{
    // Reading stops at the reported size, which spares a read per file that
    // would only find the end; a file that reports no size (empty, or made
    // up as it is read, like those in /proc) is read to its end.
    uLong crc = crc32(0L, Z_NULL, 0);
    long long total = 0;
    for (;;) {
        const long long count = read_some(file, file_data, sizeof file_data, reason);
        if (count < 0) {
            close_file(file);
            return false;
        }
        if (count == 0)
            break;
        crc = crc32(crc, file_data, static_cast<uInt>(count));
        total += count;
        if (size > 0 && total >= size)
            break;
    }
    close_file(file);
    checksum = static_cast<std::uint32_t>(crc);
    return true;
}

// The next files are opened, and announced to the system, while the
// current one is worked on, so that the device is already fetching them:
// one thread, with the kernel doing the reading ahead. How many comes from
// the build (KELVAST_READ_AHEAD in CMakeLists.txt, where its choice is told).
const std::size_t max_read_ahead = KELVAST_READ_AHEAD;

struct file_ahead {
    const char* name;    // in the packed list of names
    open_status status;  // open_failed: opened again at its turn, reported then
    read_handle file;
    long long size;
};

// A ring of the files opened ahead, oldest first. Its size is fixed, so
// memory does not grow with the folder; the spare slot keeps it non-empty.
file_ahead window[max_read_ahead + 1];
std::size_t window_size = 0;  // as many as the system's limit allows
std::size_t window_first = 0;
std::size_t window_count = 0;

const char* after(const char* name)
{
    return name + std::strlen(name) + 1;
}

// Takes the file `name` from the window when it was opened ahead; false
// when it was not, or when that opening failed.
bool take_from_window(const char* name, read_handle& file, long long& size, open_status& status)
{
    if (window_count == 0 || window[window_first].name != name)
        return false;
    const file_ahead& taken = window[window_first];
    window_first = (window_first + 1) % window_size;
    --window_count;
    if (taken.status == open_failed)
        return false;
    file = taken.file;
    size = taken.size;
    status = taken.status;
    return true;
}

// Opens the files from `next` on until the window is full, and gives the
// first name left unopened. A failure is not kept: the file meets it again
// at its turn, so that what is reported is what holds then.
const char* fill_window(const std::string& prefix, const char* next, const char* end)
{
    static std::string path;
    static std::string reason;
    for (; window_count < window_size && next != end; next = after(next)) {
        file_ahead& slot = window[(window_first + window_count) % window_size];
        path.assign(prefix).append(next);
        slot.name = next;
        slot.status = open_for_reading(path, true, slot.file, slot.size, reason);
        if (slot.status == file_opened)
            announce_reading(slot.file, slot.size);
        ++window_count;
    }
    return next;
}

int renaming_run(int argc, char** argv)
{
    std::printf("Quenvale Renaming tool v" KELVAST_VERSION "\n");
    std::printf("Searching for *.sg files\n");
    if (argc > 2) {
        std::printf("usage : kelvast.exe [roms path]\n");
        return 0;
    }
    const std::string folder = argc == 2 ? argv[1] : "";
    const std::string prefix = directory_prefix(folder);

    std::string names;
    std::string reason;
    if (!list_dump_names(folder, names, reason))
        report(folder.empty() ? "." : folder, reason);

    // Reused for every file, so nothing is allocated per file.
    std::string path;
    std::string target;
    char new_name[16];
    int renamed_count = 0;
    window_size = read_ahead_window(max_read_ahead);
    const char* const names_end = names.c_str() + names.size();
    const char* next_ahead = names.empty() ? names_end : after(names.c_str());
    for (const char* name = names.c_str(); name != names_end; name = after(name)) {
        // The current file was opened ahead, or is opened now; then the
        // window is filled again behind it.
        path.assign(prefix).append(name);
        read_handle file = 0;
        long long size = 0;
        open_status status;
        if (!take_from_window(name, file, size, status))
            status = open_for_reading(path, false, file, size, reason);
        next_ahead = fill_window(prefix, next_ahead, names_end);

        std::uint32_t checksum = 0;
        switch (status) {
        case file_opened:
            break;
        case not_a_file:
            continue;
        case open_failed:
            report(path, reason);
            continue;
        }
        if (!checksum_file(file, size, checksum, reason)) {
            report(path, reason);
            continue;
        }
        const std::int32_t position = find_known_dump(checksum);
        if (position < 0)
            continue;
        std::snprintf(new_name, sizeof new_name, "%d.SG1", static_cast<int>(position) + 1);
        target.assign(prefix).append(new_name);
        switch (rename_no_replace(path, target, reason)) {
        case renamed:
            ++renamed_count;
            break;
        case name_taken:  // a copy got there first, or an earlier run did
            break;
        case rename_failed:
            report(path, "cannot rename to " + target + ": " + reason);
            break;
        }
    }
    std::printf("\n%d files renamed\n", renamed_count);
    return any_failure ? 1 : 0;
}

}  // namespace

int kelvast_main(int argc, char** argv)
{
    int status = renaming_run(argc, argv);
    // A summary that never reached its reader is no success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        write_error_line(std::string("kelvast: standard output: ") + std::strerror(error));
        status = 1;
    }
    return status;
}
