// kelvast: renames the known cartridge dumps of one folder to their dump
// numbers. One pass, one thread, one reusable read buffer.
#include "known_dumps.h"
#include "message_text.h"
#include "platform.h"
#include "read_ahead.h"
#include "run_rules.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <zlib.h>

namespace {

// The one read buffer of the run; larger files go through it in pieces.
unsigned char file_data[65536];

// CRC-32 of the bytes an open file had when it was opened: exactly the size
// taken then, so that bytes added since are not taken in. Asked with
// `in_memory` true, it tells whether all of it was there without waiting
// for the device.
bool checksum_file(platform& system, const open_file& file, std::uint32_t& checksum,
                   bool& in_memory, std::string& reason)
{
    // A file that reports no size (empty, or made up as it is read, like
    // those in /proc) is read to its end.
    const long long size = file.stamp.size;
    uLong crc = crc32(0L, Z_NULL, 0);
    long long total = 0;
    while (size == 0 || total < size) {
        const long long left = size - total;
        const std::size_t wanted =
            size == 0 || left > static_cast<long long>(sizeof file_data)
                ? sizeof file_data : static_cast<std::size_t>(left);
        const long long count =
            system.read_some(file.handle, file_data, wanted, in_memory, reason);
        if (count < 0)
            return false;
        if (count == 0)
            break;
        crc = crc32(crc, file_data, static_cast<uInt>(count));
        total += count;
    }
    checksum = static_cast<std::uint32_t>(crc);
    return true;
}

const char changed_while_read[] = "changed while it was read; not renamed";

// How reading a file went.
enum read_outcome { read_as_opened, read_changed, read_failed };

// Reads the open file into its checksum, then looks at it again (`after`):
// a file that grew, shrank or was written to during its read is told, known
// or not, since what was read is not what it holds.
read_outcome read_file(platform& system, const open_file& file, std::uint32_t& checksum,
                       bool& in_memory, file_stamp& after, std::string& reason)
{
    if (!checksum_file(system, file, checksum, in_memory, reason) ||
        !system.stamp_of_open(file, after, reason))
        return read_failed;
    if (!same_contents(after, file.stamp)) {
        reason = changed_while_read;
        return read_changed;
    }
    return read_as_opened;
}

// Whether the times of a file read as `after` may not show a write that
// keeps its size: one modified or changed just before its open, where a
// write in the same tick leaves its times as they were; one whose change
// time moved during the read while its modification time did not, as after
// a rewrite that put the old time back; and any file on a file system whose
// times do not follow its writes. Such a known dump is read again just
// before its rename, since no look at it could tell more.
bool times_may_hide_a_write(platform& system, const open_file& file, const file_stamp& after)
{
    return written_recently(file.stamp, file.opened, system.time_units_per_second()) ||
           after.changed != file.stamp.changed || !system.times_show_writes(file);
}

// What a look or an open after the read means when it found no regular
// file: something else under the name is a change, a failure its own.
read_outcome no_longer_a_file(file_status status, std::string& reason)
{
    if (status == not_a_file) {
        reason = changed_while_read;
        return read_changed;
    }
    return read_failed;
}

// Whether the file that `name` holds now is the file read as `read`, with
// the same bytes. Its change time moves with a change of mode, owner,
// attributes or links, which leave the bytes as they were, and also with a
// rewrite that put the old modification time back: so where it moved, or
// where the times may hide a write (`read_last`), the file is opened and
// read again, and must give the same checksum. That read is the last word:
// the change time of a file changed just now cannot show a write in the
// same tick. What is left is the moment between the last look or read and
// the rename; no system call closes it.
read_outcome still_holds(platform& system, const char* name, std::uint32_t checksum,
                         file_stamp& read, bool read_last, std::string& reason)
{
    file_stamp now;
    const file_status looked = system.look_at(name, now, reason);
    if (looked != regular_file)
        return no_longer_a_file(looked, reason);
    if (!same_contents(now, read)) {
        reason = changed_while_read;
        return read_changed;
    }
    if (!read_last && now.changed == read.changed)
        return read_as_opened;
    open_file again;
    const file_status opened = system.open_dump(name, again, reason);
    if (opened != regular_file)
        return no_longer_a_file(opened, reason);
    std::uint32_t second = 0;
    bool in_memory = false;
    const read_outcome outcome = read_file(system, again, second, in_memory, read, reason);
    system.close_file(again.handle);
    if (outcome == read_as_opened && second != checksum) {
        reason = changed_while_read;
        return read_changed;
    }
    return outcome;
}

// Whether the new name holds the file that was read. Linux renames by name
// only, so what another program put under the old name in the moment
// after the last look is what was renamed: it can only be seen after the
// fact, and is then told, and not counted.
bool renamed_the_file_read(platform& system, const std::string& new_name, const file_stamp& read,
                           std::string& reason)
{
    file_stamp now;
    switch (system.look_at(new_name.c_str(), now, reason)) {
    case regular_file:
        if (now.volume == read.volume && now.index == read.index)
            return true;
        break;
    case not_a_file:
        break;
    case file_failed:
        reason = "which cannot be looked at: " + reason;
        return false;
    }
    reason = "which is not the file that was read";
    return false;
}

// The banner is the program's own fixed text; the package version is told
// by --version alone.
const char title[] = "Quenvale Renaming tool v1.1\n";
const char searching[] = "Searching for *.sg files\n";
const char usage[] = "usage : kelvast.exe [roms path]\n";

void print_help(platform& system)
{
    system.write_output(title);  // the banner's second line belongs to a run
    system.write_output(usage);
    system.write_output("\n"
                        "Renames the known cartridge dumps of one folder, the current one if none is\n"
                        "given: every file whose name ends in .sg, in any letter case, and whose\n"
                        "CRC-32 is that of one of 83 known dumps is renamed in that folder to the\n"
                        "dump's number followed by .SG1, such as 31.SG1. An existing file is never\n"
                        "replaced, and no file's contents are changed.\n"
                        "\n"
                        "A folder whose name is one of the options is reached as ");
    system.write_output((system.directory_prefix(".") + "--help").c_str());
    system.write_output(".\n"
                        "\n"
                        "Exit status: 0 when every matching file was examined, 1 when something could\n"
                        "not be done; each such thing is told on standard error.\n"
                        "\n"
                        "  --help, -h  show this text\n"
                        "  --version   show the version\n");
}

int renaming_run(platform& system, int argc, char** argv)
{
    // The usual options, only as the one argument: any other argument is a
    // folder, named however it is.
    if (argc == 2 && system.asks_for_help(argv[1])) {
        print_help(system);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        system.write_output("kelvast " KELVAST_FULL_VERSION "\n" KELVAST_COPYRIGHT
                            ", under the MIT license.\n");
        return 0;
    }
    system.write_output(title);
    system.write_output(searching);
    if (argc > 2) {
        system.write_output(usage);
        return 0;
    }
    const std::string folder = argc == 2 ? argv[1] : "";
    const std::string prefix = system.directory_prefix(folder);

    // Set by every reported failure; makes the exit status 1.
    bool any_failure = false;
    const auto report = [&system, &any_failure](const std::string& path, const std::string& why) {
        std::string unused;
        system.flush_output(unused);  // keep the two streams in order on a terminal
        // The reason is the system's text; the path may hold anything a name can.
        system.write_error_line("kelvast: " + path_for_message(path, system.messages_charset()) +
                                ": " + why);
        any_failure = true;
    };

    std::string names;
    std::string reason;
    if (!system.open_folder(folder, reason) ||
        !system.list_names(names, has_dump_extension, reason))
        report(folder.empty() ? "." : folder, reason);

    // Reused for every file, so nothing is allocated per file.
    std::string target;
    char new_name[16];
    int renamed_count = 0;
    read_ahead window(system, names, system.read_ahead_window(max_read_ahead));
    const char* const names_end = names.c_str() + names.size();
    for (const char* name = names.c_str(); name != names_end; name += std::strlen(name) + 1) {
        open_file file;
        switch (window.open(name, file, reason)) {
        case regular_file:
            break;
        case not_a_file:
            continue;
        case file_failed:
            report(prefix + name, reason);
            continue;
        }
        std::uint32_t checksum = 0;
        // Only a file that was not announced tells whether the folder is in
        // memory; asking costs a call when it is not.
        bool in_memory = window.wants_to_know();
        file_stamp after;
        read_outcome outcome = read_file(system, file, checksum, in_memory, after, reason);
        window.tell_read(in_memory);
        const std::int32_t position = outcome == read_as_opened ? find_known_dump(checksum) : -1;
        const bool read_last = position >= 0 && times_may_hide_a_write(system, file, after);
        system.close_file(file.handle);
        if (position >= 0)
            outcome = still_holds(system, name, checksum, after, read_last, reason);
        if (outcome != read_as_opened) {
            report(prefix + name, reason);
            continue;
        }
        if (position < 0)
            continue;
        std::snprintf(new_name, sizeof new_name, "%d.SG1", static_cast<int>(position) + 1);
        switch (system.rename_no_replace(name, new_name, reason)) {
        case renamed:
            if (renamed_the_file_read(system, new_name, after, reason)) {
                ++renamed_count;
                break;
            }
            target.assign(prefix).append(new_name);
            report(prefix + name, "renamed to " +
                                      path_for_message(target, system.messages_charset()) + ", " +
                                      reason);
            break;
        case name_taken:  // a copy got there first, or an earlier run did
            break;
        case file_missing:  // moved or removed since its last look
            report(prefix + name, reason);
            break;
        case rename_failed:
            target.assign(prefix).append(new_name);
            report(prefix + name, "cannot rename to " +
                                      path_for_message(target, system.messages_charset()) + ": " +
                                      reason);
            break;
        }
    }
    char summary[64];
    std::snprintf(summary, sizeof summary, "\n%d files renamed\n", renamed_count);
    system.write_output(summary);
    return any_failure ? 1 : 0;
}

}  // namespace

int kelvast_main(platform& system, int argc, char** argv)
{
    int status = renaming_run(system, argc, argv);
    // A summary that never reached its reader is no success.
    std::string reason;
    if (!system.flush_output(reason)) {
        system.write_error_line("kelvast: standard output: " + reason);
        status = 1;
    }
    return status;
}
