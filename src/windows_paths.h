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
// GetFullPathNameW made of the folder, or a path already in that form. A
// drive path in the device form (\\.\D:\...) takes the extended form too,
// which the system does not parse again; other device paths stay as they are.
std::u16string extended_folder(const std::u16string& full);

// The extended folder as the system asks about the folder itself: without
// its closing backslash, which would make a file given as the folder look
// like a missing path; a volume's root keeps it (\\?\D:\,
// \\?\Volume{GUID}\), since without it the path names the volume device.
std::u16string folder_itself(const std::u16string& extended);

// Whether a full path names a device rather than a folder: a device path
// of one part (\\.\D:, \\?\D:, \\?\Volume{GUID}, \\.\PhysicalDrive0) or
// a device under the object root (\\?\GLOBALROOT\Device\Name). Only the
// same path with a closing backslash is a folder, the volume's root.
bool names_a_device(const std::u16string& full);

// Whether a listed name is a name and nothing more, to be added to the
// folder's path: no separator, no stream (":"), not "." or "..". A file
// system driver could list anything; joined on, such a name would reach
// another entry than the one listed.
bool is_plain_name(const std::string& name);

// Whether the folder as typed names the current folder of a drive, "D:",
// after which a listed name follows with no backslash between.
bool is_bare_drive(const std::string& folder);

#endif
