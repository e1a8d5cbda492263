// Win32 body of the platform layer. It speaks the wide-character interface,
// so that names in any language and paths of any length work; the run's
// UTF-8 (WTF-8) text is converted here and nowhere else. The separator is
// the backslash.
#include "platform.h"
#include "wide_text.h"

#include <cstdio>
#include <vector>

#include <windows.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16");

// Arguments are folder names, never patterns: the C runtime must not expand
// wildcards in them.
extern "C" {
int _dowildcard = 0;
}

static std::string from_wide(const wchar_t* text, std::size_t length)
{
    return wtf8_from_utf16(reinterpret_cast<const char16_t*>(text), length);
}

static std::string from_wide(const wchar_t* text)
{
    return from_wide(text, wcslen(text));
}

static std::wstring to_wide(const std::string& text)
{
    const std::u16string wide = utf16_from_wtf8(text);
    return std::wstring(reinterpret_cast<const wchar_t*>(wide.data()), wide.size());
}

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(from_wide(argv[i]));
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    return kelvast_main(argc, pointers.data());
}

void write_error_line(const std::string& line)
{
    // A console takes UTF-16 whatever its code page; anything else gets
    // UTF-8, through the C runtime so that the line ends in CR LF.
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (error != INVALID_HANDLE_VALUE && error != nullptr && GetConsoleMode(error, &mode)) {
        const std::wstring text = to_wide(line) + L"\r\n";
        DWORD written;
        WriteConsoleW(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string text = utf8_for_display(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The system's own text for `code`, without the closing full stop (the
// ideographic one of East Asian messages too) and line end.
static std::string system_message(DWORD code)
{
    wchar_t text[1024];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                          text[length - 1] == L' ' || text[length - 1] == L'.' ||
                          text[length - 1] == L'\x3002'))
        --length;
    if (length == 0)
        return "error " + std::to_string(code);
    return from_wide(text, length);
}

// The path as the system takes it. One within the classic limit is passed
// as composed, so relative paths and forward slashes keep their meaning; a
// longer one goes in the extended form, which has no such limit but takes
// only a full path with backslashes.
static std::wstring system_path(const std::string& path)
{
    const std::wstring wide = to_wide(path);
    if (wide.size() < MAX_PATH || wide.compare(0, 4, L"\\\\?\\") == 0)
        return wide;
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return wide;  // the system reports its own error when it is used
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed)
        return wide;
    full.resize(length);
    if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0)
        return full;
    if (full.compare(0, 2, L"\\\\") == 0)  // a share: \\server\share\...
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string directory_prefix(const std::string& folder)
{
    // Only a backslash counts: "D:/dumps/" becomes "D:/dumps/\", which the
    // system reads as D:\dumps\. In UTF-8 the byte 0x5C is never part of
    // another character, so the last byte tells.
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '\\')
        prefix += '\\';
    return prefix;
}

bool list_dump_names(const std::string& folder, std::string& names, std::string& reason)
{
    const std::string pattern = folder.empty() ? "*.sg" : folder + "\\*.sg";
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(system_path(pattern).c_str(), &entry);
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
        const std::string name = from_wide(entry.cFileName);
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            has_dump_extension(name.c_str()))
            names.append(name).push_back('\0');
    } while (FindNextFileW(search, &entry));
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
    HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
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
// cache manager reads ahead only once reading has begun. So nothing would be
// gained by opening files early, and each is opened at its turn.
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
    // Without MOVEFILE_REPLACE_EXISTING, MoveFileExW never replaces a file.
    if (MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), 0))
        return renamed;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return name_taken;
    reason = system_message(code);
    return rename_failed;
}
