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
// one thread, with the kernel doing the reading ahead. 32 files gave most
// of the gain on a cold cache, measured with bench/run --cold.
#ifndef KELVAST_READ_AHEAD
#define KELVAST_READ_AHEAD 32
#endif
const std::size_t max_read_ahead = KELVAST_READ_AHEAD;

struct file_ahead {
    const char* name;
    open_status status;  // open_failed: opened again at its turn, reported then
    read_handle file;
    long long size;
};

// A ring of the files opened ahead, oldest first; fixed, so memory does not
// grow with the folder. One spare slot keeps the array non-empty at 0.
file_ahead window[max_read_ahead + 1];

const char* after(const char* name)
{
    return name + std::strlen(name) + 1;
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
    std::string ahead_path;
    std::string ahead_reason;  // dropped: a failure is met again at the file's turn
    char new_name[16];
    int renamed_count = 0;
    const std::size_t window_size = read_ahead_window(max_read_ahead);
    std::size_t window_first = 0;
    std::size_t window_count = 0;
    const char* const names_end = names.c_str() + names.size();
    const char* next_ahead = names.empty() ? names_end : after(names.c_str());
    for (const char* name = names.c_str(); name != names_end; name = after(name)) {
        // The current file: opened ahead, or now. A file that failed ahead
        // is opened again, so that what is reported is what holds at its
        // turn, as it would be without the window.
        open_status status = open_failed;
        read_handle file = 0;
        long long size = 0;
        if (window_count > 0 && window[window_first].name == name) {
            status = window[window_first].status;
            file = window[window_first].file;
            size = window[window_first].size;
            window_first = (window_first + 1) % window_size;
            --window_count;
        }
        path.assign(prefix).append(name);
        if (status == open_failed)
            status = open_for_reading(path, false, file, size, reason);

        // Keep the window full of the files after this one.
        for (; window_count < window_size && next_ahead != names_end;
             next_ahead = after(next_ahead)) {
            file_ahead& slot = window[(window_first + window_count) % window_size];
            ahead_path.assign(prefix).append(next_ahead);
            slot.name = next_ahead;
            slot.status =
                open_for_reading(ahead_path, true, slot.file, slot.size, ahead_reason);
            if (slot.status == file_opened)
                announce_reading(slot.file, slot.size);
            ++window_count;
        }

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
