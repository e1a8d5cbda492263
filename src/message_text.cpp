#include "message_text.h"

#include <cstddef>

namespace {

// Characters that make a line show otherwise than its bytes read: the
// line and paragraph separators, which break it, and every format
// character (Unicode 15's general category Cf): the bidirectional controls,
// which reverse what follows them, and the rest, which show as nothing, so
// that one name could pass for another. Sorted, for the early stop.
struct code_range {
    char32_t first;
    char32_t last;
};
const code_range turning_or_hiding[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero widths, LRM and RLM
    {0x2028, 0x202E},    // the separators, embeddings and overrides
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x206F},    // the isolates, and the deprecated shaping controls
    {0xFEFF, 0xFEFF},    // zero-width no-break space
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol beams and slurs
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tags
};

bool turns_or_hides(char32_t code)
{
    for (const code_range& range : turning_or_hiding) {
        if (code < range.first)
            return false;
        if (code <= range.last)
            return true;
    }
    return false;
}

// The length of the valid UTF-8 sequence at text[at] that may be written as
// it is, or 0 when the byte there must be escaped. Surrogates (ED A0 to ED
// BF) are no characters: a Windows name holds them only unpaired. For a
// reader of another character set only printable ASCII is plain.
std::size_t plain_length(const std::string& text, std::size_t at, message_charset charset)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return lead < 0x20 || lead == 0x7F ? 0 : 1;
    if (charset != utf8_charset)
        return 0;
    std::size_t length;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        if (lead == 0xC2)
            low = 0xA0;  // C2 80 to C2 9F are the C1 controls
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // shorter forms are overlong
        else if (lead == 0xED)
            high = 0x9F;  // beyond are the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        else if (lead == 0xF4)
            high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 0;
    char32_t code = lead & (0x7F >> length);  // the bits of the lead byte
    for (std::size_t i = 1; i < length; ++i)
        code = code << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return turns_or_hides(code) ? 0 : length;
}

void append_escape(std::string& out, unsigned char byte)
{
    switch (byte) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case 0x1B: out += "\\e"; return;
    }
    const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

}  // namespace

std::string path_for_message(const std::string& path, message_charset charset)
{
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t length = plain_length(path, at, charset);
        if (length == 0)
            break;
        at += length;
    }
    if (at == path.size())
        return path;  // the common case: written as it is

    std::string out;
    at = 0;
    while (at < path.size()) {
        std::size_t length = plain_length(path, at, charset);
        if (length != 0) {
            // Plain text in single quotes; a ' between them, as \'.
            bool open = false;
            do {
                if (path[at] == '\'') {
                    out += open ? "'\\'" : "\\'";
                    open = false;
                } else {
                    if (!open)
                        out += '\'';
                    open = true;
                    out.append(path, at, length);
                }
                at += length;
            } while (at < path.size() && (length = plain_length(path, at, charset)) != 0);
            if (open)
                out += '\'';
        } else {
            out += "$'";
            do {
                append_escape(out, static_cast<unsigned char>(path[at]));
                ++at;
            } while (at < path.size() && plain_length(path, at, charset) == 0);
            out += '\'';
        }
    }
    return out;
}
