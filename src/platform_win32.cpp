// Win32 body of the platform layer. It speaks the wide-character interface,
// so that names in any language and paths of any length work; the run's
// UTF-8 (WTF-8) text is converted here and nowhere else. The separator is
// the backslash.
#include "platform.h"
#include "wide_text.h"
#include "windows_paths.h"

#include <cstdio>
#include <cstring>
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
        arguments.push_back(i == 0 ? from_wide(argv[i]) : folder_as_meant(from_wide(argv[i])));
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    return kelvast_main(argc, pointers.data());
}

bool asks_for_help(const std::string& argument)
{
    return argument == "--help" || argument == "-h" || argument == "/?" || argument == "-?";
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

// The folder, resolved once: its extended form, ending in a backslash, to
// which every listed name is added as it is.
static std::wstring folder_path;

std::string directory_prefix(const std::string& folder)
{
    // A folder typed with a closing separator, either one, gets no second
    // one. In UTF-8 the bytes 0x5C and 0x2F are never part of another
    // character, so the last byte tells. "D:game.sg" is a file of the
    // current folder of drive D, as "D:" itself is that folder.
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != '/' && !is_bare_drive(prefix))
        prefix += '\\';
    return prefix;
}

bool open_folder(const std::string& folder, std::string& reason)
{
    // Windows' own reading of the text, once: relative parts, "." and "..",
    // forward slashes, the current folder of a bare "D:", the root of the
    // current drive for "\". A path already in the extended form is taken
    // as it is, as the system takes it.
    const std::wstring typed = folder.empty() ? L"." : to_wide(folder);
    std::wstring full = typed;
    if (typed.compare(0, 4, L"\\\\?\\") != 0) {
        const DWORD needed = GetFullPathNameW(typed.c_str(), 0, nullptr, nullptr);
        full.assign(needed, L'\0');
        const DWORD length = needed == 0 ? 0 : GetFullPathNameW(typed.c_str(), needed, &full[0], nullptr);
        if (length == 0 || length >= needed) {
            reason = system_message(GetLastError());
            return false;
        }
        full.resize(length);
    }
    const std::u16string extended =
        extended_folder(std::u16string(reinterpret_cast<const char16_t*>(full.data()), full.size()));
    folder_path.assign(reinterpret_cast<const wchar_t*>(extended.data()), extended.size());
    // Only a folder that is there may give an empty listing.
    const std::u16string itself = folder_itself(extended);
    const DWORD attributes =
        GetFileAttributesW(reinterpret_cast<const wchar_t*>(itself.c_str()));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        reason = system_message(GetLastError());
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        reason = system_message(ERROR_DIRECTORY);
        return false;
    }
    return true;
}

// The path of a listed name in the folder. A name that is not a plain name
// is never joined onto the folder: false, with the system's reason.
static bool path_of(const char* name, std::wstring& path, std::string& reason)
{
    if (!is_plain_name(name)) {
        reason = system_message(ERROR_INVALID_NAME);
        return false;
    }
    path = folder_path + to_wide(name);
    return true;
}

bool list_dump_names(std::string& names, std::string& reason)
{
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder_path + L"*.sg").c_str(), &entry);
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

// The stamp of an open handle; false for a folder or a device.
static bool stamp_of(HANDLE handle, file_stamp& stamp)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // The handle's information has no change time of its own.
    stamp.modified = (static_cast<long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                     info.ftLastWriteTime.dwLowDateTime;
    stamp.changed = stamp.modified;
    stamp.size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

file_status look_at(const char* name, file_stamp& stamp, std::string& reason)
{
    std::wstring path;
    if (!path_of(name, path, reason))
        return file_failed;
    // Attributes only: no data is opened, and a folder opens too.
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return file_failed;
    }
    const bool is_file = stamp_of(handle, stamp);
    CloseHandle(handle);
    return is_file ? regular_file : not_a_file;
}

file_status open_dump(const char* name, open_file& file, std::string& reason)
{
    std::wstring path;
    if (!path_of(name, path, reason))
        return file_failed;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return not_a_file;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return file_failed;
    }
    if (!stamp_of(handle, file.stamp)) {
        CloseHandle(handle);
        return not_a_file;
    }
    file.handle = reinterpret_cast<read_handle>(handle);
    return regular_file;
}

// Windows has no call that starts fetching a file before it is read: the
// cache manager reads ahead only once reading has begun. So nothing would be
// gained by opening files early, and each is opened at its turn.
std::size_t read_ahead_window(std::size_t)
{
    return 0;
}

void announce_reading(const open_file&) {}

long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity, bool&,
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

bool stamp_of_open(read_handle file, file_stamp& stamp, std::string& reason)
{
    if (stamp_of(reinterpret_cast<HANDLE>(file), stamp))
        return true;
    reason = system_message(GetLastError());
    return false;
}

bool rewind_file(read_handle file, std::string& reason)
{
    LARGE_INTEGER start = {};
    if (SetFilePointerEx(reinterpret_cast<HANDLE>(file), start, nullptr, FILE_BEGIN))
        return true;
    reason = system_message(GetLastError());
    return false;
}

rename_status rename_no_replace(const char* from, const std::string& to, std::string& reason)
{
    std::wstring path;
    if (!path_of(from, path, reason))
        return rename_failed;
    // Without MOVEFILE_REPLACE_EXISTING, MoveFileExW never replaces a file.
    if (MoveFileExW(path.c_str(), (folder_path + to_wide(to)).c_str(), 0))
        return renamed;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return name_taken;
    reason = system_message(code);
    // Both names are in the one folder: what is missing is the file.
    return code == ERROR_FILE_NOT_FOUND ? file_missing : rename_failed;
}

// Standard output, held until it is flushed and then written with the
// system's own call, so that a failure comes with the system's reason (the
// C runtime keeps none). Line ends are CR LF, as a console program's are.
static std::string output_pending;
static bool output_failed = false;
static DWORD output_failure = ERROR_SUCCESS;

void write_output(const char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text == '\n')
            output_pending += '\r';
        output_pending += *text;
    }
}

bool flush_output(std::string& reason)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (!output_failed && done < output_pending.size()) {
        DWORD written = 0;
        if (out == INVALID_HANDLE_VALUE || out == nullptr ||
            !WriteFile(out, output_pending.data() + done,
                       static_cast<DWORD>(output_pending.size() - done), &written, nullptr) ||
            written == 0) {
            output_failed = true;
            output_failure = out == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
        }
        done += written;
    }
    output_pending.clear();
    if (!output_failed)
        return true;
    reason = system_message(output_failure);
    return false;
}
