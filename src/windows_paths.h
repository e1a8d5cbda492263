// How kelvast.exe reads its folder argument and hands paths to Windows.
// Plain code with no system calls, so that it is built and tested
// everywhere.
#ifndef KELVAST_WINDOWS_PATHS_H
#define KELVAST_WINDOWS_PATHS_H

#include <string>

// The argument as the user meant it. cmd, batch files and PowerShell 5
// pass "D:\My Dumps\" so that the C runtime reads its closing \" as a
// quote and hands over D:\My Dumps". No Windows name can hold a ", so a
// closing one can only have been that backslash.
std::string folder_as_meant(const std::string& argument);

// The folder in the extended form (\\?\D:\..., \\?\UNC\server\share\...),
// ending in one backslash, so that the listed names are added to it as
// they are: the system then reads no device names (CON.sg), trailing dots
// or spaces into them, and sets no length limit. `full` is what
// GetFullPathNameW made of the folder, or a path already in that form.
std::u16string extended_folder(const std::u16string& full);

// Whether the folder as typed names the current folder of a drive, "D:",
// after which a listed name follows with no backslash between.
bool is_bare_drive(const std::string& folder);

#endif
