// How a path is written in a message on standard error. Plain code with no
// system calls, so that it is built and tested everywhere.
#ifndef KELVAST_MESSAGE_TEXT_H
#define KELVAST_MESSAGE_TEXT_H

#include <string>

// `path` as it is, unless it holds a control character (C0, DEL or C1), a
// byte that starts no valid UTF-8 sequence, or an encoded surrogate (a
// Windows name held as WTF-8). Then it is written as one shell word that
// gives back the same bytes: plain text in single quotes, a ' as \', and
// each run of those bytes as $'...' with C escapes (\n, \t, \e, \xNN), as
// in 'it'\''s'$'\n''.sg'. So a message stays one line, and nothing in a
// name reaches the terminal as a command.
std::string path_for_message(const std::string& path);

#endif
