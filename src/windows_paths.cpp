#include "windows_paths.h"

std::string folder_as_meant(const std::string& argument)
{
    std::string folder = argument;
    if (!folder.empty() && folder.back() == '"')
        folder.back() = '\\';
    return folder;
}

static bool starts_with(const std::u16string& text, const char16_t* start)
{
    return text.compare(0, std::char_traits<char16_t>::length(start), start) == 0;
}

static bool is_letter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// \\.\D:\...: a drive path in the device form. \\.\D: alone is the volume
// itself, no folder (names_a_device).
static bool is_device_drive_path(const std::u16string& path)
{
    return starts_with(path, u"\\\\.\\") && path.size() >= 7 && is_letter(path[4]) &&
           path[5] == u':' && path[6] == u'\\';
}

std::u16string extended_folder(const std::u16string& full)
{
    std::u16string folder;
    if (is_device_drive_path(full))
        folder = u"\\\\?\\" + full.substr(4);
    else if (starts_with(full, u"\\\\?\\") || starts_with(full, u"\\\\.\\"))
        folder = full;  // already the system's own form: never changed
    else if (starts_with(full, u"\\\\"))
        folder = u"\\\\?\\UNC\\" + full.substr(2);  // a share: \\server\share\...
    else
        folder = u"\\\\?\\" + full;
    // Extended paths are taken literally, so no doubled separator may come
    // before the names; a root (\\?\D:\) keeps its one.
    while (folder.size() > 4 && folder.back() == u'\\' && folder[folder.size() - 2] == u'\\')
        folder.pop_back();
    if (folder.back() != u'\\')
        folder += u'\\';
    return folder;
}

std::u16string folder_itself(const std::u16string& extended)
{
    std::u16string folder = extended;
    if (folder.size() > 4 && folder.back() == u'\\' &&
        !names_a_device(folder.substr(0, folder.size() - 1)))
        folder.pop_back();
    return folder;
}

// Whether `text` starts with the letters and signs of `word`, in any
// letter case, as the system reads the names of its namespaces.
static bool starts_with_word(const std::u16string& text, const char16_t* word)
{
    std::size_t i = 0;
    for (; word[i] != u'\0'; ++i) {
        if (i == text.size())
            return false;
        char16_t c = text[i];
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
        if (c != word[i])
            return false;
    }
    return true;
}

bool names_a_device(const std::u16string& full)
{
    if (!starts_with(full, u"\\\\?\\") && !starts_with(full, u"\\\\.\\"))
        return false;
    const std::u16string rest = full.substr(4);
    // A device is one part (D:, Volume{GUID}), or three under the object
    // root (GLOBALROOT\Device\Name); a closing backslash starts its root
    // folder.
    const bool object_root =
        starts_with_word(rest, u"GLOBALROOT") && (rest.size() == 10 || rest[10] == u'\\');
    std::size_t separators = 0;
    for (char16_t c : rest)
        separators += c == u'\\';
    return separators < (object_root ? 3u : 1u);
}

bool is_plain_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("\\/:") == std::string::npos;
}

bool is_bare_drive(const std::string& folder)
{
    return folder.size() == 2 && folder[1] == ':' &&
           ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z'));
}
