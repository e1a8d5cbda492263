// The built-in table of known dumps and its lookup by CRC-32.
#ifndef KELVAST_KNOWN_DUMPS_H
#define KELVAST_KNOWN_DUMPS_H

#include <cstdint>

struct known_dump {
    const char* title;  // names the row; never printed
    std::uint32_t crc;  // CRC-32 of the dump's whole contents
};

// Rows in dump-number order (row 0 is dump 1), then one end-marker row
// with a null title and crc 0. A row's position is part of the tool's
// output, so rows are never moved, dropped or inserted.
extern const known_dump known_dumps[];

// 0-based position of the first row whose crc equals `checksum`, or -1.
// The end marker is never compared, so a checksum of 0 finds nothing.
std::int32_t find_known_dump(std::uint32_t checksum);

#endif
