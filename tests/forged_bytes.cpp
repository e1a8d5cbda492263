#include "forged_bytes.h"

#include <zlib.h>

static std::uint32_t crc_table_entry(std::uint32_t index)
{
    std::uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit)
        value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0u);
    return value;
}

// Four bytes which, appended to `data`, make its CRC-32 `wanted`. The CRC is
// linear: working back from the wanted register fixes one table index per
// appended byte, since the top bytes of the 256 table entries all differ.
std::string forcing_bytes(const std::string& data, std::uint32_t wanted)
{
    return forcing_bytes_after(crc_of(data), wanted);
}

std::string forcing_bytes_after(std::uint32_t crc, std::uint32_t wanted)
{
    std::uint32_t top_byte_owner[256];
    for (std::uint32_t i = 0; i < 256; ++i)
        top_byte_owner[crc_table_entry(i) >> 24] = i;

    std::uint32_t indices[4];
    std::uint32_t reg = ~wanted;
    for (int k = 3; k >= 0; --k) {
        indices[k] = top_byte_owner[reg >> 24];
        reg = (reg ^ crc_table_entry(indices[k])) << 8;
    }
    reg = ~crc;
    std::string tail;
    for (std::uint32_t index : indices) {
        const std::uint32_t byte = (reg ^ index) & 0xFF;
        tail += static_cast<char>(byte);
        reg = (reg >> 8) ^ crc_table_entry(index);
    }
    return tail;
}

std::uint32_t crc_of(const std::string& data)
{
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string noise(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// `size` bytes (at least 4) whose CRC-32 is `crc`; `seed` varies the bytes.
std::string forged(std::uint32_t crc, std::size_t size, unsigned seed)
{
    std::string bytes = noise(size - 4, seed);
    bytes += forcing_bytes(bytes, crc);
    return bytes;
}
