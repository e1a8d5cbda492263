// What a message may not hold as it is, for the unit and end-to-end tests.
#ifndef KELVAST_TESTS_TEXT_CHECKS_H
#define KELVAST_TESTS_TEXT_CHECKS_H

#include <string>

// Whether `text` holds, as it is, a character that makes a line show
// otherwise than it reads: a bidirectional control, a line or paragraph
// separator, or one of the invisible ones.
inline bool turns_or_hides_text(const std::string& text)
{
    const char* const characters[] = {
        "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x80\x8E", "\xE2\x80\x8F",  // U+200B-U+200F
        "\xE2\x80\xA8", "\xE2\x80\xA9",                                                  // U+2028, U+2029
        "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",  // U+202A-U+202E
        "\xE2\x81\xA0",                                                                  // U+2060
        "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9",                  // U+2066-U+2069
        "\xEF\xBB\xBF",                                                                  // U+FEFF
    };
    for (const char* character : characters)
        if (text.find(character) != std::string::npos)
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
