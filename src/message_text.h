// How a path is written in a message on standard error. Plain code with no
// system calls, so that it is built and tested everywhere.
#ifndef KELVAST_MESSAGE_TEXT_H
#define KELVAST_MESSAGE_TEXT_H

#include <string>

// What the reader of the messages takes text as: UTF-8, or another
// character set (ASCII in the C locale, Latin-1...), in which any byte from
// 0x80 may be a control: 0x9B is CSI on a terminal that is not UTF-8.
enum message_charset { utf8_charset, other_charset };

// `path` as it is, unless it holds a control character (C0, DEL or C1), a
// byte that starts no valid UTF-8 sequence, an encoded surrogate (a Windows
// name held as WTF-8), or a character that turns text around or hides
// (the line and paragraph separators U+2028 and U+2029, and every format
// character of Unicode 15, general category Cf, the bidirectional controls
// among them); for a reader of `other_charset`, any byte from 0x80.
// Then it is written as one shell word that gives back the same bytes:
// plain text in single quotes, a ' as \', and each run of those bytes as
// $'...' with C escapes (\n, \t, \e, \xNN), as in 'it'\''s'$'\n''.sg'. So a
// message stays one line, reads in the order it is written, and nothing in
// a name reaches the terminal as a command.
std::string path_for_message(const std::string& path, message_charset charset);

#endif
