/*
 * Checks the table of known dumps against a separate list of its checksums, then checks the lookup
 * that searches it. Dump number n sits at index n - 1, and an entry with a null title and a zero
 * checksum follows the last dump. The lookup answers with the zero-based index of the first match,
 * or -1.
 */
#include "known_dumps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// The checksums in dump-number order, kept apart from the table so that a
// moved, dropped or changed row shows up as a renamed dump.
const std::uint32_t expected_crcs[83] = {
    0x49D3DB2C, 0x545FC9BB, 0xD8A87095, 0x26ECD094, 0xEA0F2691, 0x0B4BCA74, 0xBE7ED0EB,
    0xD37BDA49, 0xC91551DA, 0x5970A12B, 0x62B21E31, 0xF8B2AC1D, 0x26F947D1, 0x868419B5,
    0x5A904122, 0xBDC05652, 0x10CDEBCE, 0x372FE6BC, 0x6F39719E, 0x7C663316, 0x8201B53D,
    0x11DB4B1D, 0x732B7180, 0xDC4383CC, 0x346556B9, 0x99C3DE21, 0x60F30138, 0x288940CB,
    0x5AF8F69D, 0xA2C45B61, 0xBD24D27B, 0x1898F274, 0x0D159ED0, 0x191FFE0A, 0x15A754A3,
    0x61FA9EA0, 0x4587DE6E, 0x9BE3C6BD, 0xE7E0F0E3, 0xA627D440, 0xBA09A0FD, 0x90160849,
    0x00ED3970, 0xDA2D57F3, 0x72542786, 0x3B912408, 0x652BBD1E, 0x09196FC5, 0xF4F78B76,
    0xAF4F14BC, 0x30C52E5E, 0xFD7CB50A, 0x37FCA2EB, 0x3DB74761, 0xDB6404BA, 0x77DB4704,
    0x0FFDD03D, 0x49E9718B, 0x619DD066, 0x6D909857, 0x8EFC77BC, 0x981E36C1, 0x981E36C1,
    0x885FA64D, 0x5A917E06, 0x01932DF9, 0x54D5BEC3, 0x922C5468, 0xAC4F0A5C, 0x6AD5CB3D,
    0x66ABB647, 0xB8B58B30, 0xB846B52A, 0x7F25DECA, 0x1AE94122, 0x084CC13E, 0xDD4A661B,
    0x092F29D6, 0x160535C5, 0xE2FD5201, 0x905467E4, 0xBC5D20DF, 0x093830D8,
};

TEST(KnownDumpTable, HoldsTheDumpsInNumberOrderThenTheEndMarker)
{
    // The trace is one-based, so a mismatch at index 30 is reported as dump 31.
    for (int row = 0; row < 83; ++row) {
        SCOPED_TRACE(row + 1);
        EXPECT_EQ(known_dumps[row].crc, expected_crcs[row]);
        // A null title has to end the test here, because strlen on the next line would read
        // through it.
        ASSERT_NE(known_dumps[row].title, nullptr);
        EXPECT_GT(std::strlen(known_dumps[row].title), 0u);
    }
    // Index 83 is one past the last dump, so the table needs 84 entries for this read to be in
    // bounds.
    EXPECT_EQ(known_dumps[83].title, nullptr);
    EXPECT_EQ(known_dumps[83].crc, 0u);

    EXPECT_STREQ(known_dumps[0].title, "A.O.' Match Play Golf");
    EXPECT_STREQ(known_dumps[30].title, "Flicky");
    EXPECT_STREQ(known_dumps[61].title, "Sega Galaga");
    EXPECT_STREQ(known_dumps[62].title, "Sega Galaga_");
    EXPECT_STREQ(known_dumps[82].title, "Zoom 909");
}

struct lookup_case {
    const char* what;
    std::uint32_t checksum;
    // Zero-based, so one less than the dump number: 42 stands for dump 43.
    std::int32_t position;
};

TEST(FindKnownDump, AnswersThePositionOfTheFirstMatchingRowOrMinusOne)
{
    const lookup_case cases[] = {
        {"first row", 0x49D3DB2C, 0},
        {"last row", 0x093830D8, 82},
        {"leading zero digits", 0x00ED3970, 42},
        {"dumps 62 and 63 share it: the first wins", 0x981E36C1, 61},
        {"the end marker's 0 is never compared", 0x00000000, -1},
        {"in no row", 0xDEADBEEF, -1},
        {"all bits set", 0xFFFFFFFF, -1},
    };
    for (const lookup_case& c : cases)
        EXPECT_EQ(find_known_dump(c.checksum), c.position) << c.what;
}

TEST(FindKnownDump, FindsEveryRowButTheShadowedDuplicate)
{
    for (std::int32_t row = 0; row < 83; ++row) {
        // Indexes 61 and 62 both hold 0x981E36C1, so searching for the checksum of dump 63 stops
        // at index 61, which is dump 62.
        const std::int32_t expected = row == 62 ? 61 : row;
        EXPECT_EQ(find_known_dump(expected_crcs[row]), expected) << "dump " << row + 1;
    }
}

}  // namespace
