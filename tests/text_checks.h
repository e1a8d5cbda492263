// What a message may not hold as it is, for the unit and end-to-end tests.
#ifndef KELVAST_TESTS_TEXT_CHECKS_H
#define KELVAST_TESTS_TEXT_CHECKS_H

#include <string>

// The characters that make a line show otherwise than it reads: every
// format character of Unicode 15 (general category Cf), the bidirectional
// controls and the invisible ones among them, and the line and paragraph
// separators U+2028 and U+2029. Each range is first and last.
const char32_t turning_or_hiding_ranges[][2] = {
    {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x2029},
    {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// `code` in UTF-8.
inline std::string utf8_of(char32_t code)
{
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// Whether `text` holds, as it is, one of those characters.
inline bool turns_or_hides_text(const std::string& text)
{
    for (const auto& range : turning_or_hiding_ranges)
        for (char32_t code = range[0]; code <= range[1]; ++code)
            if (text.find(utf8_of(code)) != std::string::npos)
                return true;
    return false;
}

// Whether `text` holds a C0 control or DEL, by which a line breaks or a
// terminal is driven.
inline bool holds_ascii_control(const std::string& text)
{
    for (const char byte : text)
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F)
            return true;
    return false;
}

// Whether `text` holds a byte from 0x80.
inline bool holds_byte_from_0x80(const std::string& text)
{
    for (const char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80)
            return true;
    return false;
}

#endif
