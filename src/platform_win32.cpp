// Win32 body of the platform layer. It speaks the wide-character interface,
// so that names in any language and paths of any length work; the run's
// UTF-8 (WTF-8) text is converted here and nowhere else. The separator is
// the backslash.
#include "platform.h"
#include "wide_text.h"
#include "windows_paths.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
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

namespace {

class windows_platform final : public platform {
public:
    bool asks_for_help(const std::string& argument) const override;
    void write_error_line(const std::string& line) override;
    message_charset messages_charset() override;
    void write_output(const char* text) override;
    bool flush_output(std::string& reason) override;
    std::string directory_prefix(const std::string& folder) const override;
    bool open_folder(const std::string& folder, std::string& reason) override;
    bool list_names(std::string& names, bool (*wanted)(const char* name),
                    std::string& reason) override;
    file_status look_at(const char* name, file_stamp& stamp, std::string& reason) override;
    file_status open_dump(const char* name, open_file& file, std::string& reason) override;
    bool ran_out_of_descriptors() override;
    bool stamp_of_open(const open_file& file, file_stamp& stamp, std::string& reason) override;
    bool times_show_writes(const open_file& file) override;
    long long time_units_per_second() const override;
    std::size_t read_ahead_window(std::size_t wanted) override;
    void announce_reading(const open_file& file) override;
    bool seems_in_memory(const open_file& file) override;
    long long read_some(read_handle file, unsigned char* buffer, std::size_t capacity,
                        bool& in_memory, std::string& reason) override;
    void close_file(read_handle file) override;
    rename_status rename_no_replace(const char* from, const std::string& to,
                                    std::string& reason) override;

private:
    bool path_of(const char* name, std::wstring& path, std::string& reason) const;
    file_status look_at_name(const char* name, HANDLE& handle, file_stamp& stamp,
                             std::string& reason);

    // The folder, resolved once: its extended form, ending in a backslash,
    // to which every listed name is added as it is.
    std::wstring folder_path_;
    // Standard output, held until it is flushed and then written with the
    // system's own call, so that a failure comes with the system's reason
    // (the C runtime keeps none).
    std::string output_pending_;
    bool output_failed_ = false;
    DWORD output_failure_ = ERROR_SUCCESS;
};

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(i == 0 ? from_wide(argv[i]) : folder_as_meant(from_wide(argv[i])));
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    windows_platform system;
    return kelvast_main(system, argc, pointers.data());
}

bool windows_platform::asks_for_help(const std::string& argument) const
{
    return argument == "--help" || argument == "-h" || argument == "/?" || argument == "-?";
}

void windows_platform::write_error_line(const std::string& line)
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

message_charset windows_platform::messages_charset()
{
    // See write_error_line: the code page plays no part.
    return utf8_charset;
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

std::string windows_platform::directory_prefix(const std::string& folder) const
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

bool windows_platform::open_folder(const std::string& folder, std::string& reason)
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
            // A name of spaces alone fails there with no code at all.
            const DWORD code = GetLastError();
            reason = system_message(code != ERROR_SUCCESS ? code : ERROR_INVALID_NAME);
            return false;
        }
        full.resize(length);
    }
    const std::u16string typed_full(reinterpret_cast<const char16_t*>(full.data()), full.size());
    // \\.\D: or \\?\Volume{GUID} alone is the volume itself, whose root
    // folder is the same path with a closing backslash.
    if (names_a_device(typed_full)) {
        reason = system_message(ERROR_DIRECTORY);
        return false;
    }
    const std::u16string extended = extended_folder(typed_full);
    folder_path_.assign(reinterpret_cast<const wchar_t*>(extended.data()), extended.size());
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
bool windows_platform::path_of(const char* name, std::wstring& path, std::string& reason) const
{
    if (!is_plain_name(name)) {
        reason = system_message(ERROR_INVALID_NAME);
        return false;
    }
    path = folder_path_ + to_wide(name);
    return true;
}

bool windows_platform::list_names(std::string& names, bool (*wanted)(const char* name),
                                  std::string& reason)
{
    // Only the names that end in ".sg" are asked for, which the system
    // matches in any letter case, and also by their short names: `wanted`
    // settles each long name.
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder_path_ + L"*.sg").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // The folder is there and nothing matches: Wine says the latter when
        // every match is a link it cannot follow.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES)
            return true;
        reason = system_message(code);
        return false;
    }
    do {
        const std::string name = from_wide(entry.cFileName);
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && wanted(name.c_str()))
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

// The stamp of an open handle: not_a_file for a folder or a device.
// `lost` tells a handle that gave volume 0, which is what the system puts
// there, without a word, when it could not ask the volume. Under Wine that
// befalls a handle whose file another process renamed meanwhile, and every
// file of a drive letter that Wine's mount manager does not know.
static file_status stamp_of(HANDLE handle, file_stamp& stamp, std::string& reason, bool& lost)
{
    lost = false;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return not_a_file;
    if (!GetFileInformationByHandle(handle, &info)) {
        reason = system_message(GetLastError());
        return file_failed;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return not_a_file;
    lost = info.dwVolumeSerialNumber == 0;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.modified = (static_cast<long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                     info.ftLastWriteTime.dwLowDateTime;
    // The change time moves with any write, also one that puts the last
    // write's time back; a file system that keeps none gives the last write's.
    FILE_BASIC_INFO basic;
    stamp.changed = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
                            basic.ChangeTime.QuadPart != 0
                        ? basic.ChangeTime.QuadPart
                        : stamp.modified;
    stamp.size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return regular_file;
}

// Opens what `name` holds now for its attributes only, following a link:
// no data is opened, and a folder opens too. Gives the handle, to be
// closed, when it holds a regular file. A handle that lost its volume is
// given up and the name looked at once more, which then finds the file
// gone, or what the name holds now; a volume that never tells (or whose
// number is 0) is 0 in every stamp alike.
file_status windows_platform::look_at_name(const char* name, HANDLE& handle, file_stamp& stamp,
                                           std::string& reason)
{
    std::wstring path;
    if (!path_of(name, path, reason))
        return file_failed;
    for (int attempt = 0;; ++attempt) {
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            reason = system_message(GetLastError());
            return file_failed;
        }
        bool lost = false;
        const file_status status = stamp_of(handle, stamp, reason, lost);
        if (status == regular_file && (!lost || attempt == 1))
            return status;
        CloseHandle(handle);
        if (status != regular_file)
            return status;
    }
}

file_status windows_platform::look_at(const char* name, file_stamp& stamp, std::string& reason)
{
    HANDLE handle;
    const file_status status = look_at_name(name, handle, stamp, reason);
    if (status == regular_file)
        CloseHandle(handle);
    return status;
}

file_status windows_platform::open_dump(const char* name, open_file& file, std::string& reason)
{
    // What the look's handle shows is what would be read. Only a file on
    // disk is then opened for reading, through that handle, so that no
    // second look-up of the name can reach something else.
    HANDLE look;
    const file_status status = look_at_name(name, look, file.stamp, reason);
    if (status != regular_file)
        return status;
    // Sharing deletion lets another run rename the file while it is read
    // here; the last look before the rename then finds it gone.
    HANDLE handle = ReOpenFile(look, GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_FLAG_SEQUENTIAL_SCAN);
    const DWORD code = GetLastError();
    CloseHandle(look);
    if (handle == INVALID_HANDLE_VALUE) {
        reason = system_message(code);
        return file_failed;
    }
    file.handle = reinterpret_cast<read_handle>(handle);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    file.opened = (static_cast<long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return regular_file;
}

// File times count hundreds of nanoseconds.
long long windows_platform::time_units_per_second() const
{
    return 10000000;
}

// Windows has no call that starts fetching a file before it is read: the
// cache manager reads ahead only once reading has begun. So nothing would be
// gained by opening files early, and each is opened at its turn.
std::size_t windows_platform::read_ahead_window(std::size_t)
{
    return 0;
}

bool windows_platform::ran_out_of_descriptors()
{
    return false;  // handles have no small per-process limit to reach
}

void windows_platform::announce_reading(const open_file&) {}

bool windows_platform::seems_in_memory(const open_file&)
{
    return false;
}

long long windows_platform::read_some(read_handle file, unsigned char* buffer,
                                     std::size_t capacity, bool& in_memory, std::string& reason)
{
    // A read here cannot ask for what is in memory alone: any of them may
    // have waited for the device.
    in_memory = false;
    DWORD count = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(capacity), &count,
                  nullptr)) {
        reason = system_message(GetLastError());
        return -1;
    }
    return count;
}

void windows_platform::close_file(read_handle file)
{
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool windows_platform::stamp_of_open(const open_file& file, file_stamp& stamp, std::string& reason)
{
    bool lost = false;
    switch (stamp_of(reinterpret_cast<HANDLE>(file.handle), stamp, reason, lost)) {
    case regular_file:
        // An open file cannot move to another volume: one that another
        // process renamed meanwhile (Wine then gives volume 0) is still on
        // the volume it was opened on, and the last look by name tells
        // where it went.
        if (lost)
            stamp.volume = file.stamp.volume;
        return true;
    case not_a_file:  // cannot befall a handle opened on a file on disk
        reason = system_message(ERROR_INVALID_HANDLE);
        return false;
    case file_failed:
        break;
    }
    return false;
}

// NTFS and ReFS keep a change time that moves with every write. FAT and
// exFAT keep none, and give the last write's time for it, which a rewrite
// can put back; a share or another driver's volume may say anything.
bool windows_platform::times_show_writes(const open_file& file)
{
    wchar_t name[MAX_PATH + 1];
    if (!GetVolumeInformationByHandleW(reinterpret_cast<HANDLE>(file.handle), nullptr, 0, nullptr,
                                       nullptr, nullptr, name, sizeof name / sizeof name[0]))
        return false;
    return std::wcscmp(name, L"NTFS") == 0 || std::wcscmp(name, L"ReFS") == 0;
}

// Opens `path` so that the file can be renamed through the handle, and so
// that no other process can rename, remove or write it until the handle is
// closed; a folder does not open so. Another run of kelvast holds a file
// so for a moment only, while it renames it: that is waited for. A link is
// opened itself, not followed: the name in the folder is what is renamed,
// as on Linux, and the file it leads to stays where it is.
static HANDLE open_for_rename(const std::wstring& path)
{
    for (int attempt = 0;; ++attempt) {
        HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION ||
            attempt == 100)
            return handle;
        Sleep(10);
    }
}

rename_status windows_platform::rename_no_replace(const char* from, const std::string& to,
                                                 std::string& reason)
{
    std::wstring path;
    if (!path_of(from, path, reason))
        return rename_failed;
    HANDLE handle = open_for_rename(path);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        reason = system_message(code);
        // Both names are in the one folder: what is missing is the file.
        return code == ERROR_FILE_NOT_FOUND ? file_missing : rename_failed;
    }
    // The new name in full: a bare one would be taken in the current
    // folder. ReplaceIfExists false never replaces a file: an existing name
    // fails the call.
    const std::wstring name = folder_path_ + to_wide(to);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    if (!SetFileInformationByHandle(handle, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
            return name_taken;
        reason = system_message(code);
        return rename_failed;
    }
    // A rename to a name that already is another link of the same file
    // succeeds in some file systems without changing anything: the file is
    // then still under its old name, and nothing was renamed.
    file_stamp renamed_file;
    file_stamp at_old_name;
    std::string unused;
    bool lost;
    const bool unchanged = stamp_of(handle, renamed_file, unused, lost) == regular_file &&
                           look_at(from, at_old_name, unused) == regular_file &&
                           at_old_name.volume == renamed_file.volume &&
                           at_old_name.index == renamed_file.index;
    CloseHandle(handle);
    return unchanged ? name_taken : renamed;
}

// Line ends are CR LF, as a console program's are.
void windows_platform::write_output(const char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text == '\n')
            output_pending_ += '\r';
        output_pending_ += *text;
    }
}

bool windows_platform::flush_output(std::string& reason)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (!output_failed_ && done < output_pending_.size()) {
        DWORD written = 0;
        if (out == INVALID_HANDLE_VALUE || out == nullptr ||
            !WriteFile(out, output_pending_.data() + done,
                       static_cast<DWORD>(output_pending_.size() - done), &written, nullptr) ||
            written == 0) {
            output_failed_ = true;
            output_failure_ = out == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
        }
        done += written;
    }
    output_pending_.clear();
    if (!output_failed_)
        return true;
    reason = system_message(output_failure_);
    return false;
}
