#include "read_ahead.h"

#include <cstring>

// While files are announced, one in this many is not, to ask whether the
// folder is in memory: in a folder that is not, that one file is read as if
// there were no window.
static const std::size_t ask_every = 256;

static const char* after(const char* name)
{
    return name + std::strlen(name) + 1;
}

read_ahead::read_ahead(const std::string& names, std::size_t size)
    : size_(size < max_read_ahead ? size : max_read_ahead),
      next_(names.c_str()),
      end_(names.c_str() + names.size())
{
}

read_ahead::~read_ahead()
{
    for (; count_ > 0; --count_, first_ = (first_ + 1) % size_)
        close_file(slots_[first_].file.handle);
}

// Only files that open are kept: one that fails, or is no file, meets that
// again at its turn, so that what is reported is what holds then. Each is
// opened as at its turn, just after a look, so that nothing is opened ahead
// that its turn would not open.
void read_ahead::fill()
{
    for (; count_ < size_ && next_ != end_; next_ = after(next_)) {
        slot& free_slot = slots_[(first_ + count_) % size_];
        const file_status status = open_dump(next_, free_slot.file, reason_);
        if (status != regular_file)
            continue;
        free_slot.name = next_;
        free_slot.announced = ++since_asked_ < ask_every;
        if (free_slot.announced)
            announce_reading(free_slot.file);
        else
            since_asked_ = 0;
        ++count_;
    }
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
        status = look_at(name, now, reason);
        if (status == regular_file && same_stamp(now, ahead.stamp)) {
            file = ahead;
            current_announced_ = taken.announced;
        } else {
            close_file(ahead.handle);
            if (status == regular_file)
                status = open_dump(name, file, reason);
        }
    } else {
        status = open_dump(name, file, reason);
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
    if (!current_announced_)
        in_memory_ = in_memory;
}
