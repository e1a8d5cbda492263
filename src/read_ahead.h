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
    // `names` is the listing (see list_dump_names), whose names the run then
    // opens in order; at most `size` files are held open ahead.
    read_ahead(const std::string& names, std::size_t size);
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
    // the folder seems not to be in memory. What tells is a file that was
    // not announced: once in a while one is left out to ask, and while the
    // window rests every file asks.
    void tell_read(bool in_memory);
    bool wants_to_know() const { return !current_announced_; }

private:
    struct slot {
        const char* name;
        open_file file;
        bool announced;
    };
    void fill();
    bool take(const char* name, slot& taken);

    // A ring, oldest first. Its size is fixed, so memory does not grow with
    // the folder; the spare slot keeps the array non-empty when the window is 0.
    slot slots_[max_read_ahead + 1];
    std::size_t size_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    const char* next_;  // the first name not yet tried ahead
    const char* end_;
    std::string reason_;  // an opening ahead that fails is not kept
    bool in_memory_ = false;          // as the files read unannounced tell
    std::size_t since_asked_ = 0;      // files announced since one was left out
    bool current_announced_ = false;  // of the file last opened
};

#endif
