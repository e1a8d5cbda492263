// Conversions between the UTF-16 of the Windows wide-character interface
// and the UTF-8 in which the run holds names. Plain code with no system
// calls, so that it is built and tested everywhere.
#ifndef KELVAST_WIDE_TEXT_H
#define KELVAST_WIDE_TEXT_H

#include <cstddef>
#include <string>

// UTF-16 to WTF-8: UTF-8, except that an unpaired surrogate, which Windows
// allows in names, is kept as its own three bytes. So every name comes back
// to the same UTF-16 through utf16_from_wtf8, and never to another file's.
std::string wtf8_from_utf16(const char16_t* text, std::size_t length);

// WTF-8 (and so UTF-8) back to UTF-16. A byte that starts no valid sequence
// becomes U+FFFD; text made by wtf8_from_utf16 has none.
std::u16string utf16_from_wtf8(const std::string& text);

// The text as strict UTF-8, for a reader that is not Windows: each encoded
// unpaired surrogate becomes U+FFFD.
std::string utf8_for_display(const std::string& wtf8);

#endif
