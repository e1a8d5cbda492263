// The files after the current one, opened and announced to the system
// ahead of their turn, so that the device is already fetching them while
// the current one is checksummed: one thread, with the kernel doing the
// reading ahead.
#ifndef KELVAST_READ_AHEAD_H
#define KELVAST_READ_AHEAD_H

#include "platform.h"

#include <cstddef>
#include <string>

// The most files held open ahead; the build sets it (KELVAST_READ_AHEAD in
// CMakeLists.txt, where its choice is told).
const std::size_t max_read_ahead = KELVAST_READ_AHEAD;

class read_ahead {
public:
    // `names` is the listing of dump names (see platform::list_names), which
    // the run then opens in order on `system`; at most `size` files are
    // held open ahead.
    read_ahead(platform& system, const std::string& names, std::size_t size);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // Opens `name`, the next name of the list, as open_dump() would now,
    // then fills the window behind it. A file opened ahead is used only
    // while its name still holds it unchanged; otherwise it is opened anew.
    file_status open(const char* name, open_file& file, std::string& reason);

    // Tells how the current file was read: whether it was all in memory
    // already. Opening and announcing a file that is in memory costs calls
    // and gains nothing, so files are opened ahead and announced only while
    // the folder seems not to be in memory. The first file, and one now and
    // then while files are announced (from one in 8 to one in 256), is
    // asked about before it would be announced (seems_in_memory); one found
    // in memory is left unannounced and the window rests, and while it
    // rests, every file asks at its read.
    void tell_read(bool in_memory);
    bool wants_to_know() const { return room_ > 0 && !current_announced_; }

private:
    struct slot {
        const char* name;
        open_file file;
        bool announced;
    };
    void fill();
    bool take(const char* name, slot& taken);
    file_status open_at_turn(const char* name, open_file& file, std::string& reason);
    // Announces a file opened while the window is at work, unless it is
    // one that asks and is found in memory: the window then rests. Gives
    // whether it was announced.
    bool announce(const open_file& file);

    platform& system_;
    // A ring, oldest first. Its size is fixed, so memory does not grow with
    // the folder; the spare slot keeps the array non-empty when the window is 0.
    slot slots_[max_read_ahead + 1];
    std::size_t size_;
    std::size_t room_;  // files the window may hold now: its size, or none once descriptors ran out
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    const char* next_;  // the first name not yet tried ahead
    const char* end_;
    std::string reason_;  // an opening ahead that fails is not kept
    bool in_memory_ = false;          // as the files asked about tell
    std::size_t ask_gap_;             // files from one ask to the next
    std::size_t since_asked_;         // files announced since one was asked about
    bool current_announced_ = false;  // of the file last opened
};

#endif
