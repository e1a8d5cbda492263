/*
 * Keeps a folder, a clock and open handles in memory and answers the platform's calls from them,
 * so that kelvast_main() runs without a real folder. A name maps to an entry, which holds a file
 * or a link's target, while handles share the file itself and outlive a change of the name. Calls
 * that a test can schedule at start with begin(), which runs the events due before them, and then
 * work on the folder as those events left it; end() runs the events due after. A test fills the
 * folder and script, calls run_kelvast(), then examines the log, output and listing.
 */
#include "fake_platform.h"

#include "forged_bytes.h"
#include "known_dumps.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

const char no_such_file[] = "No such file or directory";

// Each word must equal the first word of the lines that the platform calls hand to begin(),
// because calls() picks out a kind's lines by it.
const char* name_of(call kind)
{
    switch (kind) {
    case call::list: return "list";
    case call::look: return "look";
    case call::open: return "open";
    case call::stamp: return "stamp";
    case call::times: return "times";
    case call::announce: return "announce";
    case call::ask: return "ask";
    case call::read: return "read";
    case call::close: return "close";
    case call::rename: return "rename";
    }
    return "?";
}

}  // namespace

// --- The folder ---------------------------------------------------------------

std::shared_ptr<fake_file> fake_platform::new_file(fake_file::kind_of_file kind)
{
    auto made = std::make_shared<fake_file>();
    made->kind = kind;
    // Each file gets an index of its own, so the stamp of a replacement differs from that of the
    // file it replaces even where size and times agree.
    made->index = next_index_++;
    made->modified = made->changed = now - 100 * per_second;
    return made;
}

fake_file& fake_platform::add_file(const std::string& name, const std::string& bytes)
{
    return add_file(name, bytes, now - 100 * per_second);
}

fake_file& fake_platform::add_file(const std::string& name, const std::string& bytes,
                                   long long written)
{
    // An entry already under this name is overwritten, and a link is replaced rather than
    // followed. Its old file lives on as long as an open handle shares it.
    entry& added = entries_[name];
    added = entry{new_file(fake_file::regular), ""};
    added.file->bytes = bytes;
    added.file->modified = added.file->changed = written;
    return *added.file;
}

fake_file& fake_platform::add_fifo(const std::string& name)
{
    entry& added = entries_[name];
    added = entry{new_file(fake_file::fifo), ""};
    return *added.file;
}

fake_file& fake_platform::add_folder(const std::string& name)
{
    entry& added = entries_[name];
    added = entry{new_file(fake_file::folder), ""};
    return *added.file;
}

// The target must not be empty: an empty link_target marks an entry that holds a file, and the
// file here is null.
void fake_platform::add_link(const std::string& name, const std::string& target)
{
    entries_[name] = entry{nullptr, target};
}

std::shared_ptr<fake_file> fake_platform::resolve(const std::string& name,
                                                  std::string& reason) const
{
    std::string at = name;
    // Bounds the walk so that links in a circle end with a reason instead of looping for ever. The
    // count is of lookups: a chain of 39 links reaches its file at the 40th, and one of 40 links
    // fails.
    for (int hops = 0; hops < 40; ++hops) {
        const auto found = entries_.find(at);
        if (found == entries_.end()) {
            reason = no_such_file;
            return nullptr;
        }
        if (found->second.link_target.empty())
            return found->second.file;
        at = found->second.link_target;
    }
    reason = "Too many levels of symbolic links";
    return nullptr;
}

// Throws where the name leads nowhere, so a mistyped name in a test stops it at once. The
// reference holds only while an entry or a handle still shares the file.
fake_file& fake_platform::file(const std::string& name)
{
    std::string reason;
    const std::shared_ptr<fake_file> found = resolve(name, reason);
    if (!found)
        throw std::out_of_range("no file " + name + ": " + reason);
    return *found;
}

bool fake_platform::has(const std::string& name) const
{
    return entries_.count(name) != 0;
}

// Takes away the entry itself, a link and not its target; a name that is not there is ignored.
void fake_platform::remove(const std::string& name)
{
    entries_.erase(name);
}

fake_file& fake_platform::replace_with_file(const std::string& name, const std::string& bytes)
{
    // Dated at the clock's present time, where the two-argument add_file() would date it 100
    // seconds back.
    return add_file(name, bytes, now);
}

fake_file& fake_platform::replace_with_fifo(const std::string& name)
{
    return add_fifo(name);
}

void fake_platform::write(const std::string& name, std::size_t offset, const std::string& bytes,
                          bool keep_modified)
{
    fake_file& written = file(name);
    // Grows the file first, filling any gap with zero bytes, since the replacement below must
    // start inside the string. Three bytes at offset 10 of a 4-byte file make it 13 long, with
    // bytes 4 to 9 zero.
    if (written.bytes.size() < offset + bytes.size())
        written.bytes.resize(offset + bytes.size());
    written.bytes.replace(offset, bytes.size(), bytes);
    if (!keep_modified)
        written.modified = now;
    written.changed = now;
    // The page cache holds what was just written.
    written.in_memory = true;
}

void fake_platform::touch(const std::string& name)
{
    file(name).changed = now;
}

std::map<std::string, std::string> fake_platform::listing() const
{
    std::map<std::string, std::string> result;
    for (const auto& named : entries_) {
        const entry& held = named.second;
        // Links are sorted out first because their file is null and the tests below would follow
        // it.
        if (!held.link_target.empty())
            result[named.first] = "-> " + held.link_target;
        else if (held.file->kind == fake_file::fifo)
            result[named.first] = "FIFO";
        else if (held.file->kind == fake_file::folder)
            result[named.first] = "folder";
        else
            result[named.first] = held.file->bytes;
    }
    return result;
}

// --- The script ---------------------------------------------------------------

void fake_platform::before(call kind, const std::string& name, int nth,
                           std::function<void()> action)
{
    script_.push_back(scheduled{kind, name, nth, true, std::move(action), ""});
}

void fake_platform::after(call kind, const std::string& name, int nth,
                          std::function<void()> action)
{
    script_.push_back(scheduled{kind, name, nth, false, std::move(action), ""});
}

void fake_platform::fail(call kind, const std::string& name, int nth, const std::string& reason)
{
    // The reason must not be empty: begin() gives back an empty string to mean that nothing
    // failed, and the call would go ahead.
    script_.push_back(scheduled{kind, name, nth, true, nullptr, reason});
}

std::string fake_platform::begin(call kind, const std::string& name, const std::string& line)
{
    // Counts under the name and, where there is one, under the empty name too, which is the tally
    // for events on any name. A list has no name, so it is counted once and not twice.
    ++counts_[{kind, name}];
    if (!name.empty())
        ++counts_[{kind, ""}];
    log.push_back(line);
    std::string failure;
    // An action may schedule more; those are looked at from the next call.
    const std::size_t scheduled_now = script_.size();
    for (std::size_t i = 0; i < scheduled_now; ++i) {
        const scheduled& next = script_[i];
        // The count compared is that of the event's own name, empty for any. After reads of a.sg,
        // b.sg and a.sg, an event for the 3rd read of any name and one for the 2nd read of a.sg
        // are both due.
        if (!next.before || next.kind != kind || (!next.name.empty() && next.name != name) ||
            counts_[{kind, next.name}] != next.nth)
            continue;
        if (next.action) {
            // Works on a copy because the action may schedule more, and a script_ that grows can
            // move its elements, destroying the function while it runs.
            const std::function<void()> action = next.action;
            action();
        } else {
            // The loop goes on after a failure, so later actions due at this call still run; of
            // several failures, the last scheduled is the one given.
            failure = next.failure;
        }
    }
    return failure;
}

void fake_platform::end(call kind, const std::string& name)
{
    // The size is taken afresh, so an event that an action in begin() scheduled for after this
    // same call is run here.
    const std::size_t scheduled_now = script_.size();
    for (std::size_t i = 0; i < scheduled_now; ++i) {
        const scheduled& next = script_[i];
        if (next.before || next.kind != kind || (!next.name.empty() && next.name != name) ||
            counts_[{kind, next.name}] != next.nth)
            continue;
        // Copied for the same reason as in begin(): the action may add to script_.
        const std::function<void()> action = next.action;
        action();
    }
}

std::vector<std::string> fake_platform::calls(call kind) const
{
    // The space keeps the match to a whole word. A list is logged without a name and so without
    // the space, which is why the loop also accepts a line equal to the word alone.
    const std::string prefix = std::string(name_of(kind)) + " ";
    std::vector<std::string> found;
    for (const std::string& line : log)
        if (line.compare(0, prefix.size(), prefix) == 0 || line == name_of(kind))
            found.push_back(line);
    return found;
}

std::vector<std::string> fake_platform::calls_on(const std::string& name) const
{
    std::vector<std::string> found;
    for (const std::string& line : log) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string rest = line.substr(space + 1);
        // Accepts the bare name or the name and a space, so "read x.sg asking" and a rename from
        // x.sg count for x.sg, but "read x.sg2" does not. A rename is found under its old name,
        // not its new one.
        if (rest == name || rest.compare(0, name.size() + 1, name + " ") == 0)
            found.push_back(line);
    }
    return found;
}

std::vector<std::string> fake_platform::open_names() const
{
    std::vector<std::string> names;
    // Handle numbers only go up, so the map's order is the order of opening. A file open twice is
    // named twice.
    for (const auto& open : handles_)
        names.push_back(open.second.name);
    return names;
}

// --- The platform -------------------------------------------------------------

bool fake_platform::asks_for_help(const std::string& argument) const
{
    return argument == "--help" || argument == "-h";
}

void fake_platform::write_error_line(const std::string& line)
{
    errors.push_back(line);
}

message_charset fake_platform::messages_charset()
{
    return charset;
}

void fake_platform::write_output(const char* text)
{
    // Held back until flush_output(), so text that is never flushed does not show in `out`.
    pending_out_ += text;
}

bool fake_platform::flush_output(std::string& reason)
{
    // A failure sticks: later flushes fail too, even if the test clears output_failure. The
    // pending text is dropped either way, so that it cannot come out with a later flush.
    if (!output_failure.empty())
        output_failed_ = true;
    if (!output_failed_)
        out += pending_out_;
    pending_out_.clear();
    if (!output_failed_)
        return true;
    reason = output_failure;
    return false;
}

std::string fake_platform::directory_prefix(const std::string& folder) const
{
    // "dumps" becomes "dumps/", while "dumps/", "/" and an empty name stay as they are.
    return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// Succeeds for whatever name it is given and is not logged: there is one folder, and entries are
// looked up by their bare names.
bool fake_platform::open_folder(const std::string&, std::string&)
{
    return true;
}

bool fake_platform::list_names(std::string& names, bool (*wanted)(const char* name),
                               std::string& reason)
{
    const std::string failure = begin(call::list, "", "list");
    if (!failure.empty()) {
        reason = failure;
        return false;
    }
    for (const auto& named : entries_) {
        const entry& held = named.second;
        // A link is listed even if it leads to a folder, since what the listing tells is the
        // entry's own type. The test for a link must come first, as a link's file is null.
        const bool known_no_file = held.link_target.empty() && held.file->kind != fake_file::regular;
        if (wanted(named.first.c_str()) && !(listing_tells_types && known_no_file))
            names.append(named.first).push_back('\0');
    }
    end(call::list, "");
    return true;
}

file_stamp fake_platform::stamp_of(const fake_file& of) const
{
    file_stamp stamp;
    stamp.volume = of.volume;
    stamp.index = of.index;
    stamp.modified = of.modified;
    stamp.changed = of.changed;
    stamp.size = of.reported_size >= 0 ? of.reported_size : static_cast<long long>(of.bytes.size());
    return stamp;
}

// The name is resolved after begin(), so a file swapped in by an event just before the look is the
// one seen. The stamp is filled in only for a regular file.
file_status fake_platform::look_at(const char* name, file_stamp& stamp, std::string& reason)
{
    const std::string failure = begin(call::look, name, std::string("look ") + name);
    file_status status = file_failed;
    if (!failure.empty()) {
        reason = failure;
    } else if (const std::shared_ptr<fake_file> found = resolve(name, reason)) {
        status = found->kind == fake_file::regular ? regular_file : not_a_file;
        if (status == regular_file)
            stamp = stamp_of(*found);
    }
    end(call::look, name);
    return status;
}

file_status fake_platform::open_dump(const char* name, open_file& file, std::string& reason)
{
    const std::string failure = begin(call::open, name, std::string("open ") + name);
    // Cleared at each open, so that ran_out_of_descriptors() speaks of the latest one alone.
    descriptors_short_ = false;
    file_status status = file_failed;
    if (!failure.empty()) {
        reason = failure;
    } else if (handles_.size() >= handle_limit) {
        // The limit is tested before the name is resolved, so at the limit even a missing name
        // gives this reason.
        descriptors_short_ = true;
        reason = "Too many open files";
    } else if (const std::shared_ptr<fake_file> found = resolve(name, reason)) {
        status = not_a_file;
        if (found->kind == fake_file::regular) {
            status = regular_file;
            file.handle = next_handle_++;
            file.stamp = stamp_of(*found);
            file.opened = now;
            handles_[file.handle] = handle{found, name, 0};
            most_open = std::max(most_open, handles_.size());
            // Set also by an open that succeeds but takes the last handle. With a handle_limit of
            // 2, the first open leaves this false and the second makes it true, before any open
            // has been refused.
            descriptors_short_ = handles_.size() >= handle_limit;
        }
    }
    end(call::open, name);
    return status;
}

bool fake_platform::ran_out_of_descriptors()
{
    return descriptors_short_;
}

const fake_platform::handle& fake_platform::handle_of(read_handle file) const
{
    // A handle never opened, or already closed, throws, so a run that closes twice or reads after
    // closing fails its test.
    const auto found = handles_.find(file);
    if (found == handles_.end())
        throw std::logic_error("a handle that is not open: " + std::to_string(file));
    return found->second;
}

bool fake_platform::stamp_of_open(const open_file& file, file_stamp& stamp, std::string& reason)
{
    const handle& open = handle_of(file.handle);
    const std::string name = open.name;
    const std::string failure = begin(call::stamp, name, "stamp " + name);
    if (failure.empty())
        stamp = stamp_of(*handle_of(file.handle).file);
    else
        reason = failure;
    end(call::stamp, name);
    return failure.empty();
}

bool fake_platform::times_show_writes(const open_file& file)
{
    const std::string name = handle_of(file.handle).name;
    // There is no reason to hand back here, so a scheduled failure shows as the answer false.
    const bool failed = !begin(call::times, name, "times " + name).empty();
    const bool shown = !failed && handle_of(file.handle).file->times_show_writes;
    end(call::times, name);
    return shown;
}

long long fake_platform::time_units_per_second() const
{
    return per_second;
}

std::size_t fake_platform::read_ahead_window(std::size_t wanted)
{
    return std::min(wanted, window);
}

void fake_platform::announce_reading(const open_file& file)
{
    const std::string name = handle_of(file.handle).name;
    begin(call::announce, name, "announce " + name);
    // The system reads it in meanwhile.
    handle_of(file.handle).file->in_memory = true;
    end(call::announce, name);
}

bool fake_platform::seems_in_memory(const open_file& file)
{
    const std::string name = handle_of(file.handle).name;
    const bool failed = !begin(call::ask, name, "ask " + name).empty();
    const fake_file& asked = *handle_of(file.handle).file;
    // As on Linux, a file whose stamp gives no size tells nothing.
    const bool held = !failed && stamp_of(asked).size > 0 && asked.in_memory;
    end(call::ask, name);
    return held;
}

// On entry `in_memory` says whether to ask, and on return whether the bytes were there. Successive
// reads go on from the handle's offset: 100 bytes read with a capacity of 64 give 64, 36, then 0
// at the end. A failed read gives -1 and leaves the offset where it was.
long long fake_platform::read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                                   bool& in_memory, std::string& reason)
{
    const std::string name = handle_of(file).name;
    const std::string failure =
        begin(call::read, name, "read " + name + (in_memory ? " asking" : ""));
    long long count = -1;
    if (!failure.empty()) {
        reason = failure;
        in_memory = false;
    } else {
        handle& open = handles_.at(file);
        const std::string& bytes = open.file->bytes;
        // Compares first because the subtraction is unsigned and would wrap to a huge count if the
        // file had become shorter than the offset.
        const std::size_t left = open.offset < bytes.size() ? bytes.size() - open.offset : 0;
        const std::size_t taken = std::min(left, capacity);
        std::memcpy(buffer, bytes.data() + open.offset, taken);
        open.offset += taken;
        // As on Linux, a read that takes nothing (at the end) waits for no
        // device, whatever the cache holds.
        in_memory = in_memory && (open.file->in_memory || taken == 0);
        // Must follow the answer above: set earlier, it would make each read that asks find its
        // bytes in memory.
        open.file->in_memory = true;
        count = static_cast<long long>(taken);
    }
    end(call::read, name);
    return count;
}

void fake_platform::close_file(read_handle file)
{
    // A copy, because erasing the handle destroys its name and end() still needs it.
    const std::string name = handle_of(file).name;
    begin(call::close, name, "close " + name);
    handles_.erase(file);
    end(call::close, name);
}

rename_status fake_platform::rename_no_replace(const char* from, const std::string& to,
                                               std::string& reason)
{
    const std::string failure = begin(call::rename, from, std::string("rename ") + from + " " + to);
    rename_status status = renamed;
    if (!failure.empty()) {
        reason = failure;
        status = rename_failed;
    } else if (entries_.count(from) == 0) {
        // A missing source is reported before a taken target, so where both hold the answer is
        // file_missing.
        reason = no_such_file;
        status = file_missing;
    } else if (entries_.count(to) != 0) {
        // Nothing is replaced and no reason is given. A rename of an entry to its own name ends
        // here too, so the move below always has two different names.
        status = name_taken;
    } else {
        // The entry itself moves, a link as a link.
        entries_[to] = entries_[from];
        entries_.erase(from);
    }
    end(call::rename, from);
    return status;
}

int run_kelvast(fake_platform& system, const std::vector<std::string>& arguments)
{
    std::vector<std::string> words = {"kelvast"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, which must therefore stay unchanged until
    // kelvast_main() returns.
    for (std::string& word : words)
        argv.push_back(&word[0]);
    // Ends the array as main() expects, without being counted: for "dumps" alone the count is 2
    // and the array has 3 elements.
    argv.push_back(nullptr);
    return kelvast_main(system, static_cast<int>(words.size()), argv.data());
}

// --- Bytes with a chosen CRC-32 ---------------------------------------------

std::string dump_bytes(int number, std::size_t size, unsigned seed)
{
    // Dump numbers start at 1 and rows at 0, so number 31 takes row 30; a number of 0 would fall
    // before the table.
    return forged(known_dumps[number - 1].crc, size, seed);
}

std::string other_bytes(std::size_t size, unsigned seed)
{
    // These bytes pass for no dump only as long as no row of known_dumps has this CRC.
    return forged(0x12345678u, size, seed);
}
