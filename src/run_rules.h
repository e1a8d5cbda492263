// The run's own rules about what the system tells: which names are dumps,
// when two stamps are the same file untouched or the same bytes, and when
// a file's times cannot be trusted. Plain code, the same on every system.
#ifndef KELVAST_RUN_RULES_H
#define KELVAST_RUN_RULES_H

#include "platform.h"

#include <cstring>

// Names ending in ".sg" in any letter case are dump files.
inline bool has_dump_extension(const char* name)
{
    const std::size_t length = std::strlen(name);
    if (length < 3)
        return false;
    const char* tail = name + length - 3;
    return tail[0] == '.' && (tail[1] == 's' || tail[1] == 'S') &&
           (tail[2] == 'g' || tail[2] == 'G');
}

// The same file, untouched in any way: a descriptor opened ahead serves as
// if it were opened now, permissions and all.
inline bool same_stamp(const file_stamp& a, const file_stamp& b)
{
    return a.volume == b.volume && a.index == b.index && a.changed == b.changed &&
           a.modified == b.modified && a.size == b.size;
}

// The same file with the same bytes, as far as the file system tells: a
// change of mode, owner, attributes or links leaves the checksum its own.
// Where times are kept to the second or not at all, a write that keeps the
// size cannot be told.
inline bool same_contents(const file_stamp& a, const file_stamp& b)
{
    return a.volume == b.volume && a.index == b.index && a.modified == b.modified &&
           a.size == b.size;
}

// Whether a file of `stamp`, opened at `opened` (in the stamp's units, of
// which `per_second` make a second), was modified or changed so shortly
// before that a write may yet leave its times as they are: file systems
// keep them to their own tick, two seconds on FAT, and the system stamps
// them from a clock that may lag by one of its own ticks (a few
// milliseconds), for which a tenth of a second more is allowed.
inline bool written_recently(const file_stamp& stamp, long long opened, long long per_second)
{
    const long long since = opened - per_second * 21 / 10;
    return stamp.modified > since || stamp.changed > since;
}

#endif
