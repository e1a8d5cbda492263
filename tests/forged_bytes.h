// Test fixtures with a chosen CRC-32: four appended bytes give any buffer
// any checksum, so no dump file is ever needed.
#ifndef KELVAST_TEST_FORGED_BYTES_H
#define KELVAST_TEST_FORGED_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

// Four bytes which, appended to `data`, make its CRC-32 `wanted`.
std::string forcing_bytes(const std::string& data, std::uint32_t wanted);
// The same, for bytes whose CRC-32 is `crc`.
std::string forcing_bytes_after(std::uint32_t crc, std::uint32_t wanted);
std::uint32_t crc_of(const std::string& data);
std::string noise(std::size_t size, unsigned seed);
// `size` bytes (at least 4) whose CRC-32 is `crc`; `seed` varies the bytes.
std::string forged(std::uint32_t crc, std::size_t size = 8192, unsigned seed = 1);

#endif
