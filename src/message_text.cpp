#include "message_text.h"

#include <cstddef>

namespace {

// Characters that make a line show otherwise than its bytes read: the
// bidirectional embeddings, overrides and isolates, which reverse what
// follows them, the line and paragraph separators, which break it, and
// those that show as nothing at all, by which one name can pass for
// another. All but the Arabic letter mark take three bytes in UTF-8.
bool turns_or_hides(char32_t code)
{
    return code == 0x061C ||                      // Arabic letter mark, a mark as LRM and RLM are
           (code >= 0x200B && code <= 0x200F) ||  // zero widths, LRM and RLM
           (code >= 0x2028 && code <= 0x202E) ||  // the separators, embeddings and overrides
           code == 0x2060 ||                      // word joiner
           (code >= 0x2066 && code <= 0x2069) ||  // the isolates
           code == 0xFEFF;                        // zero-width no-break space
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
    char32_t code = 0;
    if (length == 2)
        code = static_cast<char32_t>(lead & 0x1F) << 6 | (second & 0x3F);
    else if (length == 3)
        code = static_cast<char32_t>(lead & 0x0F) << 12 | static_cast<char32_t>(second & 0x3F) << 6 |
               (static_cast<unsigned char>(text[at + 2]) & 0x3F);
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
