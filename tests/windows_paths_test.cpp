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

TEST(WindowsPaths, TheFolderItselfIsAskedAboutWithoutItsClosingBackslash)
{
    const struct {
        std::u16string extended;
        std::u16string itself;
    } cases[] = {
        {u"\\\\?\\C:\\dumps\\", u"\\\\?\\C:\\dumps"},
        {u"\\\\?\\C:\\", u"\\\\?\\C:\\"},  // a root is asked about as a root
        {u"\\\\?\\UNC\\server\\share\\", u"\\\\?\\UNC\\server\\share"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(folder_itself(c.extended) == c.itself)
            << std::string(c.extended.begin(), c.extended.end());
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
    for (const char* folder : {"D:\\", "D:dumps", "\\", ":", "1:", "", "dumps"})
        EXPECT_FALSE(is_bare_drive(folder)) << folder;
}

}  // namespace
