// A scripted body of the platform layer, for the unit tests of the run and
// the window: a folder held in memory, whose entries are regular files
// (bytes and a stamp), FIFOs, folders and links; a clock that moves only
// when a test moves it; and events that a test schedules at an exact call
// ("just after the first read of x.sg, write these bytes and put the times
// back"). Every call is logged, so that a test can hold what was asked of
// the system against what should have been. Nothing touches the real
// system: the tests need no root, no shim and no emulator.
#ifndef KELVAST_TESTS_FAKE_PLATFORM_H
#define KELVAST_TESTS_FAKE_PLATFORM_H

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The calls that events and failures are scheduled at, and that the log
// names.
enum class call { list, look, open, stamp, times, announce, ask, read, close, rename };

// What a name leads to: one file, which several names and open handles may
// share.
struct fake_file {
    enum kind_of_file { regular, fifo, folder } kind = regular;
    std::string bytes;
    std::uint64_t volume = 1;
    std::uint64_t index = 0;
    long long modified = 0;
    long long changed = 0;
    // Its bytes are in the page cache: an ask or a read that asks finds them
    // there. A read or an announcement puts them there.
    bool in_memory = false;
    // Whether its file system moves its times with every write.
    bool times_show_writes = true;
    // A size that its stamps give instead of the bytes' own (-1: theirs).
    long long reported_size = -1;
};

class fake_platform : public platform {
public:
    // The clock, in milliseconds: units that neither real body uses, so
    // that a rule that assumes one body's units fails.
    static const long long per_second = 1000;
    long long now = 1000000 * per_second;

    // --- The folder -------------------------------------------------------

    // A regular file, modified and changed at `written` (long before the
    // clock's `now` unless given), not in memory.
    fake_file& add_file(const std::string& name, const std::string& bytes);
    fake_file& add_file(const std::string& name, const std::string& bytes, long long written);
    fake_file& add_fifo(const std::string& name);
    fake_file& add_folder(const std::string& name);
    // A symbolic link; `target` is a name in the folder, or missing.
    void add_link(const std::string& name, const std::string& target);
    // The file that `name` leads to now, following links.
    fake_file& file(const std::string& name);
    bool has(const std::string& name) const;
    void remove(const std::string& name);
    // Puts `replacement` under `name`, as another program would: open
    // handles keep the file they had.
    fake_file& replace_with_file(const std::string& name, const std::string& bytes);
    fake_file& replace_with_fifo(const std::string& name);
    // Writes `bytes` at `offset` into the file, as a write would: its times
    // move to now, unless `keep_modified`, as a rewrite that puts the old
    // modification time back leaves it (the change time moves still).
    void write(const std::string& name, std::size_t offset, const std::string& bytes,
               bool keep_modified = false);
    // A change of mode or owner: the change time alone moves.
    void touch(const std::string& name);
    // The names in the folder now, in order, each with what it holds:
    // a file's bytes, "-> TARGET" for a link, "FIFO" or "folder".
    std::map<std::string, std::string> listing() const;

    // --- The script -------------------------------------------------------

    // Runs `action` just before, or just after, the `nth` (from 1) call of
    // `kind` on `name`, or on any name where `name` is empty.
    void before(call kind, const std::string& name, int nth, std::function<void()> action);
    void after(call kind, const std::string& name, int nth, std::function<void()> action);
    // Makes the `nth` call of `kind` on `name` (any name where empty) fail
    // with `reason`, doing nothing.
    void fail(call kind, const std::string& name, int nth, const std::string& reason);

    // What read_ahead_window() allows, below what the run wants.
    std::size_t window = 0;
    // How many handles may be open at once (the open-files limit).
    std::size_t handle_limit = 1000;
    // Whether the listing tells what each entry is: one that does not
    // lists FIFOs and folders too, for the looks to find out.
    bool listing_tells_types = true;
    message_charset charset = utf8_charset;
    // Why standard output fails at its flush, where it does.
    std::string output_failure;

    // --- What the run did -------------------------------------------------

    // One line per call, in order: "open x.sg", "read x.sg" (or "read x.sg
    // asking" where it asked whether the bytes were in memory), "look x.sg",
    // "stamp x.sg" (of the open file), "times x.sg", "announce x.sg",
    // "ask x.sg", "close x.sg", "rename x.sg 31.SG1", "list".
    std::vector<std::string> log;
    // The log's lines of one kind, or for one name.
    std::vector<std::string> calls(call kind) const;
    std::vector<std::string> calls_on(const std::string& name) const;
    // Standard output as flushed, and each line written to standard error.
    std::string out;
    std::vector<std::string> errors;
    // The names of the files still open, as they were opened.
    std::vector<std::string> open_names() const;
    std::size_t most_open = 0;

    // --- The platform -----------------------------------------------------

    bool asks_for_help(const std::string& argument) const override;
    void write_error_line(const std::string& line) override;
    message_charset messages_charset() override;
    void write_output(const char* text) override;
    bool flush_output(std::string& reason) override;
    std::string directory_prefix(const std::string& folder) const override;
    bool open_folder(const std::string& folder, std::string& reason) override;
    bool list_names(std::string& names, bool (*wanted)(const char* name),
                    std::string& reason) override;
    file_status look_at(const char* name, file_stamp& stamp, std::string& reason) override;
    file_status open_dump(const char* name, open_file& file, std::string& reason) override;
    bool ran_out_of_descriptors() override;
    bool stamp_of_open(const open_file& file, file_stamp& stamp, std::string& reason) override;
    bool times_show_writes(const open_file& file) override;
    long long time_units_per_second() const override;
    std::size_t read_ahead_window(std::size_t wanted) override;
    void announce_reading(const open_file& file) override;
    bool seems_in_memory(const open_file& file) override;
    long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                        bool& in_memory, std::string& reason) override;
    void close_file(read_handle file) override;
    rename_status rename_no_replace(const char* from, const std::string& to,
                                    std::string& reason) override;

private:
    struct entry {
        std::shared_ptr<fake_file> file;
        std::string link_target;  // a link where not empty
    };
    struct handle {
        std::shared_ptr<fake_file> file;
        std::string name;
        std::size_t offset = 0;
    };
    struct scheduled {
        call kind;
        std::string name;
        int nth;
        bool before;
        std::function<void()> action;
        std::string failure;
    };

    std::shared_ptr<fake_file> new_file(fake_file::kind_of_file kind);
    // The file `name` leads to, following links; null, with the reason,
    // when it leads nowhere.
    std::shared_ptr<fake_file> resolve(const std::string& name, std::string& reason) const;
    file_stamp stamp_of(const fake_file& file) const;
    // Counts the call, logs `line`, and runs what is scheduled before it;
    // gives the failure scheduled for it, if any.
    std::string begin(call kind, const std::string& name, const std::string& line);
    void end(call kind, const std::string& name);
    const handle& handle_of(read_handle file) const;

    std::map<std::string, entry> entries_;
    std::map<read_handle, handle> handles_;
    read_handle next_handle_ = 100;
    std::uint64_t next_index_ = 1;
    std::vector<scheduled> script_;
    std::map<std::pair<call, std::string>, int> counts_;
    std::string pending_out_;
    bool descriptors_short_ = false;
    bool output_failed_ = false;
};

// Runs kelvast on `system` with these arguments after the program's name
// (by default the folder "dumps"); gives its exit status, with standard
// output flushed into `system.out`.
int run_kelvast(fake_platform& system, const std::vector<std::string>& arguments = {"dumps"});

// The bytes of known dump `number` (from 1), and of a file that is none.
std::string dump_bytes(int number, std::size_t size = 100, unsigned seed = 1);
std::string other_bytes(std::size_t size = 100, unsigned seed = 1);

#endif
