// kelvast: renames the known cartridge dumps of one folder to their dump
// numbers. One pass, one thread, one reusable read buffer.
#include "known_dumps.h"
#include "platform.h"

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
    std::fprintf(stderr, "kelvast: %s: %s\n", path.c_str(), reason.c_str());
    any_failure = true;
}

enum checksum_status { checksum_taken, checksum_not_a_file, checksum_failed };

// CRC-32 of the whole file, over exactly the bytes read.
checksum_status checksum_file(const std::string& path, std::uint32_t& checksum,
                              std::string& reason)
{
    read_handle file;
    long long size = 0;
    switch (open_for_reading(path, file, size, reason)) {
    case file_opened:
        break;
    case not_a_file:
        return checksum_not_a_file;
    case open_failed:
        return checksum_failed;
    }
    // Reading stops at the reported size, which spares a read per file that
    // would only find the end; a file that reports no size (empty, or made
    // up as it is read, like those in /proc) is read to its end.
    uLong crc = crc32(0L, Z_NULL, 0);
    long long total = 0;
    for (;;) {
        const long long count = read_some(file, file_data, sizeof file_data, reason);
        if (count < 0) {
            close_file(file);
            return checksum_failed;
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
    return checksum_taken;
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
    for (const char* name = names.c_str(); name != names.c_str() + names.size();
         name += std::strlen(name) + 1) {
        path.assign(prefix).append(name);
        std::uint32_t checksum = 0;
        switch (checksum_file(path, checksum, reason)) {
        case checksum_taken:
            break;
        case checksum_not_a_file:
            continue;
        case checksum_failed:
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

int main(int argc, char** argv)
{
    int status = renaming_run(argc, argv);
    // A summary that never reached its reader is no success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("kelvast: standard output");
        status = 1;
    }
    return status;
}
