/*
 * Converts by walking the input once, one code point at a time, and appending to a fresh string.
 * Both readers of bytes share decode_one, which moves the caller's index forward by at least one
 * on every path, so their loops end on any input. Surrogates pass through the decoder as ordinary
 * codes; each caller decides whether to keep or replace them.
 */
#include "wide_text.h"

namespace {

bool is_high_surrogate(char32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Does not check `code`: callers pass at most 0x10FFFF, and a surrogate falls into the three-byte
// branch.
void append_utf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decodes one sequence at text[at], surrogates included, and steps past it;
// a byte that starts no valid sequence gives U+FFFD and one step.
char32_t decode_one(const std::string& text, std::size_t& at)
{
    // Reads text[at] unchecked, so `at` must be below text.size().
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length;
    char32_t code;
    char32_t least;
    if (lead < 0x80) {
        ++at;
        // 0xC0 and 0xC1 are left out below, as they could only begin overlong forms; leads above
        // 0xF4 would pass 0x10FFFF.
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        ++at;
        return 0xFFFD;
    }
    // Must come before the loop, which reads text[at + i] with no check of its own.
    if (text.size() - at < length) {
        ++at;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            // One step, not `i`: the byte that broke the sequence may start its own, so E2 41
            // gives U+FFFD and then "A".
            ++at;
            return 0xFFFD;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // E0 9F BF decodes to 0x7FF, below 0x800, and F4 90 80 80 to 0x110000.
    if (code < least || code > 0x10FFFF) {  // overlong, or past Unicode
        ++at;
        return 0xFFFD;
    }
    at += length;
    return code;
}

}  // namespace

std::string wtf8_from_utf16(const char16_t* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char32_t code = text[i];
        if (is_high_surrogate(code) && i + 1 < length && is_low_surrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, code);  // an unpaired surrogate as its own three bytes
    }
    return out;
}

std::u16string utf16_from_wtf8(const std::string& text)
{
    std::u16string out;
    // Enough for the whole result, since no sequence gives more units than it has bytes.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char32_t code = decode_one(text, at);
        if (code >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

std::string utf8_for_display(const std::string& wtf8)
{
    std::string out;
    out.reserve(wtf8.size());
    for (std::size_t at = 0; at < wtf8.size();) {
        const std::size_t start = at;
        // A U+FFFD already in the text comes out the same, so it needs no telling apart from a
        // decoding failure.
        const char32_t code = decode_one(wtf8, at);
        if (is_high_surrogate(code) || is_low_surrogate(code) || code == 0xFFFD)
            append_utf8(out, 0xFFFD);
        else
            out.append(wtf8, start, at - start);
    }
    return out;
}
