// The conversions between Windows' UTF-16 names and the run's UTF-8 text.
#include "wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string wtf8(const std::u16string& text)
{
    return wtf8_from_utf16(text.data(), text.size());
}

TEST(WideText, EveryNameComesBackAsItWas)
{
    struct name_case {
        std::u16string utf16;
        std::string wtf8;
    };
    const name_case cases[] = {
        {u"", ""},
        {u"game.sg", "game.sg"},
        {u"\u014Ckami.sg", "\xC5\x8Ckami.sg"},                           // Ōkami
        {u"\u30C9\u30E9\u30B4\u30F3.sg", "\xE3\x83\x89\xE3\x83\xA9\xE3\x82\xB4\xE3\x83\xB3.sg"},
        {u"\U0001F3AE.sg", "\xF0\x9F\x8E\xAE.sg"},                      // a surrogate pair
        {std::u16string(1, u'\xD800') + u".sg", "\xED\xA0\x80.sg"},     // unpaired high
        {u"x" + std::u16string(1, u'\xDFFF'), "x\xED\xBF\xBF"},          // unpaired low
        {std::u16string(1, u'\xDBFF'), "\xED\xAF\xBF"},                 // high at the end
        {std::u16string{u'\xDC00', u'\xD800'}, "\xED\xB0\x80\xED\xA0\x80"},  // low, then high
        {u"\uFFFD", "\xEF\xBF\xBD"},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(wtf8(c.utf16), c.wtf8);
        EXPECT_EQ(utf16_from_wtf8(c.wtf8), c.utf16);
    }
}

TEST(WideText, NamesThatDifferStayApart)
{
    // A name with an unpaired surrogate is never turned into another name,
    // such as the one with U+FFFD in its place.
    const std::u16string names[] = {std::u16string(1, u'\xD800'), std::u16string(1, u'\xD801'),
                                    u"\uFFFD", u"?"};
    for (const std::u16string& a : names)
        for (const std::u16string& b : names)
            EXPECT_EQ(wtf8(a) == wtf8(b), a == b);
}

TEST(WideText, BytesThatStartNoCharacterBecomeReplacements)
{
    struct bytes_case {
        std::string bytes;
        std::u16string utf16;
    };
    const bytes_case cases[] = {
        {"\xFF", u"\uFFFD"},
        {"\xC0\x80", u"\uFFFD\uFFFD"},          // an overlong NUL
        {"a\xE3\x81", u"a\uFFFD\uFFFD"},         // cut short
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xE3\x41", u"\uFFFD" u"A"},
    };
    for (const bytes_case& c : cases)
        EXPECT_EQ(utf16_from_wtf8(c.bytes), c.utf16) << c.bytes;
}

TEST(WideText, DisplayTextIsStrictUtf8)
{
    EXPECT_EQ(utf8_for_display("kelvast: \xE3\x83\x80\xE3\x83\xB3\xE3\x83\x97: x"),
              "kelvast: \xE3\x83\x80\xE3\x83\xB3\xE3\x83\x97: x");
    EXPECT_EQ(utf8_for_display("a\xED\xA0\x80" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_for_display("\xF0\x9F\x8E\xAE"), "\xF0\x9F\x8E\xAE");
}

}  // namespace
