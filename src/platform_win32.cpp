// Win32 body of the platform layer. Paths are ANSI code page text with the
// backslash as separator, as the A functions take them.
#include "platform.h"

#include <windows.h>

// Arguments are folder names, never patterns: the C runtime must not expand
// wildcards in them.
extern "C" {
int _dowildcard = 0;
}

// The system's own text for `code`, without the trailing period and line end.
static std::string system_message(DWORD code)
{
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        --length;
    if (length == 0)
        return "error " + std::to_string(code);
    return std::string(text, length);
}

// The A functions take at most MAX_PATH bytes, terminator included; a longer
// path is refused here rather than cut short by the system.
static bool fits(const std::string& path, std::string& reason)
{
    if (path.size() < MAX_PATH)
        return true;
    reason = system_message(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

std::string directory_prefix(const std::string& folder)
{
    // Only the backslash counts: "D:/dumps/" becomes "D:/dumps/\", which the
    // system reads as D:\dumps\.
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '\\')
        prefix += '\\';
    return prefix;
}

bool list_dump_names(const std::string& folder, std::string& names, std::string& reason)
{
    const std::string pattern = folder.empty() ? "*.sg" : folder + "\\*.sg";
    if (!fits(pattern, reason))
        return false;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)  // the folder is there, nothing matches
            return true;
        reason = system_message(code);
        return false;
    }
    do {
        // The pattern also matches 8.3 short names, so the long name is
        // checked again.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            has_dump_extension(entry.cFileName))
            names.append(entry.cFileName).push_back('\0');
    } while (FindNextFileA(search, &entry));
    const DWORD code = GetLastError();
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES) {
        reason = system_message(code);
        names.clear();
        return false;
    }
    return true;
}

open_status open_for_reading(const std::string& path, bool, read_handle& file,
                             long long& size, std::string& reason)
{
    if (!fits(path, reason))
        return open_failed;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return open_failed;
    }
    // Reserved device names (CON.sg, NUL.sg) open a device, not a file.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return not_a_file;
    }
    LARGE_INTEGER file_size;
    if (!GetFileSizeEx(handle, &file_size)) {
        reason = system_message(GetLastError());
        CloseHandle(handle);
        return open_failed;
    }
    file = reinterpret_cast<read_handle>(handle);
    size = file_size.QuadPart;
    return file_opened;
}

// Windows has no call that starts fetching a file before it is read: the
// cache manager reads ahead only once reading has begun. Files are opened at
// their turn, one at a time.
std::size_t read_ahead_window(std::size_t)
{
    return 0;
}

void announce_reading(read_handle, long long) {}

long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                    std::string& reason)
{
    DWORD count = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(capacity), &count,
                  nullptr)) {
        reason = system_message(GetLastError());
        return -1;
    }
    return count;
}

void close_file(read_handle file)
{
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

rename_status rename_no_replace(const std::string& from, const std::string& to,
                                std::string& reason)
{
    if (!fits(to, reason))
        return rename_failed;
    // Without MOVEFILE_REPLACE_EXISTING, MoveFileA never replaces a file.
    if (MoveFileA(from.c_str(), to.c_str()))
        return renamed;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return name_taken;
    reason = system_message(code);
    return rename_failed;
}
