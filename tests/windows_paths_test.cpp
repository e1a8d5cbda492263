// How kelvast.exe reads its folder argument and forms the paths it hands
// to Windows.
#include "windows_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WindowsPaths, AClosingQuoteIsTheBackslashBeforeIt)
{
    EXPECT_EQ(folder_as_meant("D:\\My Dumps\""), "D:\\My Dumps\\");
    EXPECT_EQ(folder_as_meant("D:\\My Dumps"), "D:\\My Dumps");
    EXPECT_EQ(folder_as_meant("a\"b"), "a\"b");  // anywhere else: the system says no
    EXPECT_EQ(folder_as_meant(""), "");
}

TEST(WindowsPaths, EveryFolderGoesToTheSystemInTheExtendedForm)
{
    const std::u16string long_folder = u"C:\\" + std::u16string(240, u'a') + u"\\" +
                                       std::u16string(200, u'b');
    const struct {
        std::u16string full;
        std::u16string handed;
    } cases[] = {
        {u"C:\\dumps", u"\\\\?\\C:\\dumps\\"},
        {u"C:\\dumps\\", u"\\\\?\\C:\\dumps\\"},
        {u"C:\\", u"\\\\?\\C:\\"},
        {u"\\\\server\\share\\dumps", u"\\\\?\\UNC\\server\\share\\dumps\\"},
        {u"\\\\?\\D:\\My Dumps\\", u"\\\\?\\D:\\My Dumps\\"},
        {u"\\\\?\\D:\\My Dumps", u"\\\\?\\D:\\My Dumps\\"},
        {u"\\\\?\\D:\\", u"\\\\?\\D:\\"},
        {u"\\\\?\\UNC\\server\\share\\", u"\\\\?\\UNC\\server\\share\\"},
        // Taken literally, a doubled closing backslash would be an empty
        // name before every listed one.
        {u"\\\\?\\D:\\My Dumps\\\\", u"\\\\?\\D:\\My Dumps\\"},
        {u"\\\\?\\D:\\My Dumps\\\\\\", u"\\\\?\\D:\\My Dumps\\"},
        {u"\\\\?\\D:\\\\", u"\\\\?\\D:\\"},
        // Short as typed, long in full: extended all the same.
        {long_folder, u"\\\\?\\" + long_folder + u"\\"},
        // A drive path in the device form is parsed by the system on every
        // call, and held to the classic limit: it goes extended too.
        {u"\\\\.\\K:\\dumps", u"\\\\?\\K:\\dumps\\"},
        {u"\\\\.\\k:\\", u"\\\\?\\k:\\"},
        // Other device paths are no drive paths, and stay as they are.
        {u"\\\\.\\PhysicalDrive0", u"\\\\.\\PhysicalDrive0\\"},
        {u"\\\\.\\K:", u"\\\\.\\K:\\"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(extended_folder(c.full) == c.handed)
            << std::string(c.full.begin(), c.full.end());
}

TEST(WindowsPaths, EveryDriveLetterIsOneAndNothingElseIs)
{
    // A drive path in the device form goes extended, and the volume alone
    // is a device, for every letter; a sign beside the letters in ASCII is
    // no drive.
    std::string letters;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        letters += {letter, static_cast<char>(letter - 'A' + 'a')};
    for (const char letter : letters) {
        SCOPED_TRACE(std::string(1, letter));
        const std::u16string drive = std::u16string(1, static_cast<char16_t>(letter)) + u":";
        EXPECT_TRUE(extended_folder(u"\\\\.\\" + drive + u"\\dumps") == u"\\\\?\\" + drive + u"\\dumps\\");
        EXPECT_TRUE(extended_folder(u"\\\\.\\" + drive + u"\\") == u"\\\\?\\" + drive + u"\\");
        EXPECT_TRUE(names_a_device(u"\\\\.\\" + drive));
        EXPECT_FALSE(names_a_device(u"\\\\.\\" + drive + u"\\"));
        EXPECT_TRUE(is_bare_drive(std::string(1, letter) + ":"));
    }
    for (const char sign : {'@', '[', '`', '{', '0', '9', ' '}) {
        SCOPED_TRACE(std::string(1, sign));
        const std::u16string drive = std::u16string(1, static_cast<char16_t>(sign)) + u":";
        EXPECT_TRUE(extended_folder(u"\\\\.\\" + drive + u"\\dumps") == u"\\\\.\\" + drive + u"\\dumps\\");
        EXPECT_FALSE(is_bare_drive(std::string(1, sign) + ":"));
    }
}

TEST(WindowsPaths, TheFolderItselfIsAskedAboutWithoutItsClosingBackslash)
{
    const struct {
        std::u16string extended;
        std::u16string itself;
    } cases[] = {
        {u"\\\\?\\C:\\dumps\\", u"\\\\?\\C:\\dumps"},
        {u"\\\\?\\C:\\", u"\\\\?\\C:\\"},  // a root is asked about as a root
        {u"\\\\?\\UNC\\server\\share\\", u"\\\\?\\UNC\\server\\share"},
        // The root of a volume named by its GUID, or of a shadow copy.
        {u"\\\\?\\Volume{0b5e2a1c-1f3d-4e5f-9a8b-7c6d5e4f3a2b}\\",
         u"\\\\?\\Volume{0b5e2a1c-1f3d-4e5f-9a8b-7c6d5e4f3a2b}\\"},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\",
         u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\"},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\dumps\\",
         u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\dumps"},
        {u"\\\\?\\Volume{0b5e2a1c-1f3d-4e5f-9a8b-7c6d5e4f3a2b}\\dumps\\",
         u"\\\\?\\Volume{0b5e2a1c-1f3d-4e5f-9a8b-7c6d5e4f3a2b}\\dumps"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(folder_itself(c.extended) == c.itself)
            << std::string(c.extended.begin(), c.extended.end());
}

TEST(WindowsPaths, AVolumeOrDeviceAloneIsNoFolder)
{
    const std::u16string devices[] = {
        u"\\\\.\\K:", u"\\\\?\\K:", u"\\\\.\\PhysicalDrive0", u"\\\\?\\",
        u"\\\\?\\Volume{0b5e2a1c-1f3d-4e5f-9a8b-7c6d5e4f3a2b}",
        u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1",
        u"\\\\?\\globalroot\\Device\\HarddiskVolume2", u"\\\\?\\GLOBALROOT\\??\\K:",
        u"\\\\?\\GLOBALROOT\\Device", u"\\\\?\\GLOBALROOT",
    };
    for (const std::u16string& device : devices)
        EXPECT_TRUE(names_a_device(device)) << std::string(device.begin(), device.end());
    const std::u16string folders[] = {
        u"\\\\.\\K:\\", u"\\\\?\\K:\\", u"\\\\?\\K:\\dumps", u"\\\\.\\K:\\dumps",
        u"\\\\?\\Volume{0b5e2a1c-1f3d-4e5f-9a8b-7c6d5e4f3a2b}\\",
        u"\\\\?\\Volume{0b5e2a1c-1f3d-4e5f-9a8b-7c6d5e4f3a2b}\\dumps",
        u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\",
        u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\dumps",
        u"\\\\?\\GLOBALROOTS\\dumps",  // a name like it, in a volume
        u"\\\\?\\UNC\\server\\share", u"\\\\?\\unc\\server\\share\\", u"\\\\server\\share",
        u"K:\\", u"K:\\dumps", u"K:",
    };
    for (const std::u16string& folder : folders)
        EXPECT_FALSE(names_a_device(folder)) << std::string(folder.begin(), folder.end());
}

TEST(WindowsPaths, OnlyAPlainNameIsAddedToTheFolder)
{
    for (const char* name : {"game.sg", "CON.sg", "a b.sg", "..sg", "ドラゴン.sg"})
        EXPECT_TRUE(is_plain_name(name)) << name;
    for (const char* name : {"s\\t.sg", "s/t.sg", "\\t.sg", "a:b.sg", ".", "..", ""})
        EXPECT_FALSE(is_plain_name(name)) << name;
}

TEST(WindowsPaths, OnlyADriveLetterAndColonIsABareDrive)
{
    for (const char* bare : {"D:", "k:"})
        EXPECT_TRUE(is_bare_drive(bare)) << bare;
    for (const char* folder : {"D:\\", "D:dumps", "\\", ":", "1:", "", "dumps", "ab", "D\\", "D/"})
        EXPECT_FALSE(is_bare_drive(folder)) << folder;
}

}  // namespace
