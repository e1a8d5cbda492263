#include "read_ahead.h"
#include "run_rules.h"

#include <algorithm>
#include <cstring>

// While files are announced, one now and then is first asked about:
// whether it is in memory already. The first file asks, and then the file
// this far after it, and further apart, twice as far each time the answer
// is no, up to the most; each time the window wakes, from the first gap
// again, so that a folder in memory but for a few files soon rests again.
static const std::size_t first_ask_gap = 8;
static const std::size_t most_ask_gap = 256;

static const char* after(const char* name)
{
    return name + std::strlen(name) + 1;
}

read_ahead::read_ahead(platform& system, const std::string& names, std::size_t size)
    : system_(system),
      size_(size < max_read_ahead ? size : max_read_ahead),
      room_(size_),
      next_(names.c_str()),
      end_(names.c_str() + names.size()),
      ask_gap_(1),
      since_asked_(0)
{
}

read_ahead::~read_ahead()
{
    for (; count_ > 0; --count_, first_ = (first_ + 1) % size_)
        system_.close_file(slots_[first_].file.handle);
}

// Only files that open are kept: one that fails, or is no file, meets that
// again at its turn, so that what is reported is what holds then. Each is
// opened as at its turn, just after a look, so that nothing is opened ahead
// that its turn would not open.
void read_ahead::fill()
{
    for (; count_ < room_ && next_ != end_; next_ = after(next_)) {
        slot& free_slot = slots_[(first_ + count_) % size_];
        const file_status status = system_.open_dump(next_, free_slot.file, reason_);
        if (system_.ran_out_of_descriptors()) {
            // The limit was lowered since the window was sized: it reads
            // nothing more ahead, so that the files at their turn, and what
            // each turn opens besides, find a descriptor free. This name is
            // opened again at its turn.
            if (status == regular_file)
                system_.close_file(free_slot.file.handle);
            room_ = 0;
            break;
        }
        if (status != regular_file)
            continue;
        free_slot.name = next_;
        free_slot.announced = announce(free_slot.file);
        ++count_;
        if (in_memory_)
            break;  // the window rests from here; this name's turn moves past it
    }
}

bool read_ahead::announce(const open_file& file)
{
    // Asking leaves no file unannounced in a folder that is not in memory:
    // one read unannounced would be read while the device is busy with the
    // window, and the run would wait for it all.
    if (++since_asked_ >= ask_gap_) {
        since_asked_ = 0;
        if (system_.seems_in_memory(file)) {
            in_memory_ = true;
            return false;
        }
        ask_gap_ = std::min(std::max(2 * ask_gap_, first_ask_gap), most_ask_gap);
    }
    system_.announce_reading(file);
    return true;
}

file_status read_ahead::open_at_turn(const char* name, open_file& file, std::string& reason)
{
    const file_status status = system_.open_dump(name, file, reason);
    // Opened at its turn while the window is at work (the first file, or
    // one whose name changed since it was opened ahead): announced before
    // the window fills, so that it is not read behind the files after it.
    if (status == regular_file && room_ > 0 && !in_memory_)
        current_announced_ = announce(file);
    return status;
}

bool read_ahead::take(const char* name, slot& taken)
{
    if (count_ == 0 || slots_[first_].name != name)
        return false;
    taken = slots_[first_];
    first_ = (first_ + 1) % size_;
    --count_;
    return true;
}

file_status read_ahead::open(const char* name, open_file& file, std::string& reason)
{
    if (next_ == name)  // its turn has come: no use opening it ahead
        next_ = after(name);
    file_status status;
    slot taken;
    current_announced_ = false;
    if (take(name, taken)) {
        const open_file& ahead = taken.file;
        // The name may have been replaced, removed, written to or had its
        // permissions changed since: the descriptor is used only if the
        // name still holds the very same file, unchanged; otherwise what
        // happens is what would have happened without the window.
        file_stamp now;
        status = system_.look_at(name, now, reason);
        if (status == regular_file && same_stamp(now, ahead.stamp)) {
            file = ahead;
            current_announced_ = taken.announced;
        } else {
            system_.close_file(ahead.handle);
            if (status == regular_file)
                status = open_at_turn(name, file, reason);
        }
    } else {
        status = open_at_turn(name, file, reason);
    }
    // A folder that is in memory gains nothing from files opened ahead,
    // which would each cost a look more at their turn.
    if (!in_memory_)
        fill();
    return status;
}

void read_ahead::tell_read(bool in_memory)
{
    // A file that was announced is in memory because it was announced; one
    // that was not tells how the folder is.
    if (current_announced_)
        return;
    if (in_memory_ && !in_memory) {
        ask_gap_ = first_ask_gap;
        since_asked_ = 0;
    }
    in_memory_ = in_memory;
}
