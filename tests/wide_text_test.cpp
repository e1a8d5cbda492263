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

TEST(WideText, EachBoundaryOfTheEncodingsIsCrossedRight)
{
    // The last and first code point of each length in UTF-8, and the edges
    // of the surrogates, each way: a boundary coded one off turns a name
    // into another, or into none.
    struct boundary_case {
        std::u16string utf16;
        std::string wtf8;
    };
    const boundary_case cases[] = {
        {u"\u007F", "\x7F"},
        {u"\u0080", "\xC2\x80"},
        {u"\u07FF", "\xDF\xBF"},
        {u"\u0800", "\xE0\xA0\x80"},
        {u"\uD7FF", "\xED\x9F\xBF"},  // just below the surrogates
        {u"\uE000", "\xEE\x80\x80"},  // just above them
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {std::u16string{u'\xD800', u'\xDC00'}, "\xF0\x90\x80\x80"},  // U+10000
        {std::u16string{u'\xD800', u'\xDFFF'}, "\xF0\x90\x8F\xBF"},  // U+103FF
        {std::u16string{u'\xDBFF', u'\xDC00'}, "\xF4\x8F\xB0\x80"},  // U+10FC00
        {std::u16string{u'\xDBFF', u'\xDFFF'}, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        // Unpaired, each edge of each half, and what is not a half.
        {std::u16string(1, u'\xD800'), "\xED\xA0\x80"},
        {std::u16string(1, u'\xDBFF'), "\xED\xAF\xBF"},
        {std::u16string(1, u'\xDC00'), "\xED\xB0\x80"},
        {std::u16string(1, u'\xDFFF'), "\xED\xBF\xBF"},
        {std::u16string{u'\xD800', u'\xE000'}, "\xED\xA0\x80\xEE\x80\x80"},
        {std::u16string{u'\xD800', u'\xD7FF'}, "\xED\xA0\x80\xED\x9F\xBF"},
        {std::u16string{u'\xDBFF', u'\xDBFF'}, "\xED\xAF\xBF\xED\xAF\xBF"},
        {std::u16string{u'\xDFFF', u'\xDFFF'}, "\xED\xBF\xBF\xED\xBF\xBF"},
        {std::u16string{u'a', u'\xDC00', u'b'}, "a\xED\xB0\x80" "b"},
    };
    for (const boundary_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.wtf8));
        EXPECT_EQ(wtf8(c.utf16), c.wtf8);
        EXPECT_EQ(utf16_from_wtf8(c.wtf8), c.utf16);
        EXPECT_EQ(utf16_from_wtf8(c.wtf8 + ".sg"), c.utf16 + u".sg");  // the next one starts right
    }
}

// Each plane past the first, at its first and last code point, and the
// characters of planes 4 to 15 that names hold (tags, private use): four
// bytes in UTF-8, a surrogate pair in UTF-16, as the compiler encodes them.
const struct {
    std::u16string utf16;
    std::string utf8;
} planes[] = {
    {u"\U00010000", "\U00010000"}, {u"\U0001FFFF", "\U0001FFFF"},
    {u"\U00020000", "\U00020000"}, {u"\U0002FFFF", "\U0002FFFF"},
    {u"\U00030000", "\U00030000"}, {u"\U0003FFFF", "\U0003FFFF"},
    {u"\U00040000", "\U00040000"}, {u"\U0004FFFF", "\U0004FFFF"},
    {u"\U00050000", "\U00050000"}, {u"\U0005FFFF", "\U0005FFFF"},
    {u"\U00060000", "\U00060000"}, {u"\U0006FFFF", "\U0006FFFF"},
    {u"\U00070000", "\U00070000"}, {u"\U0007FFFF", "\U0007FFFF"},
    {u"\U00080000", "\U00080000"}, {u"\U0008FFFF", "\U0008FFFF"},
    {u"\U00090000", "\U00090000"}, {u"\U0009FFFF", "\U0009FFFF"},
    {u"\U000A0000", "\U000A0000"}, {u"\U000AFFFF", "\U000AFFFF"},
    {u"\U000B0000", "\U000B0000"}, {u"\U000BFFFF", "\U000BFFFF"},
    {u"\U000C0000", "\U000C0000"}, {u"\U000CFFFF", "\U000CFFFF"},
    {u"\U000D0000", "\U000D0000"}, {u"\U000DFFFF", "\U000DFFFF"},
    {u"\U000E0000", "\U000E0000"}, {u"\U000E0001", "\U000E0001"},  // LANGUAGE TAG
    {u"\U000E007F", "\U000E007F"}, {u"\U000EFFFF", "\U000EFFFF"},
    {u"\U000F0000", "\U000F0000"}, {u"\U000FFFFD", "\U000FFFFD"},  // private use
    {u"\U000FFFFF", "\U000FFFFF"},
    {u"\U00100000", "\U00100000"}, {u"\U0010FFFF", "\U0010FFFF"},
};

TEST(WideText, EveryPlaneComesBackAsItWas)
{
    for (const auto& c : planes) {
        SCOPED_TRACE(::testing::PrintToString(c.utf8));
        ASSERT_EQ(c.utf16.size(), 2u);
        ASSERT_EQ(c.utf8.size(), 4u);
        EXPECT_EQ(wtf8(c.utf16), c.utf8);
        EXPECT_EQ(utf16_from_wtf8(c.utf8), c.utf16);
        EXPECT_EQ(utf16_from_wtf8("a" + c.utf8 + ".sg"), u"a" + c.utf16 + u".sg");
        EXPECT_EQ(utf8_for_display(c.utf8), c.utf8);
    }
}

TEST(WideText, SequencesJustOutsideTheirRangeBecomeReplacements)
{
    // Each lead byte's range, and each shortest form, at its edge.
    struct bytes_case {
        std::string bytes;
        std::u16string utf16;
    };
    const bytes_case cases[] = {
        {"\x80", u"\uFFFD"},                          // a continuation alone
        {"\xC1\xBF", u"\uFFFD\uFFFD"},                // U+007F in two bytes
        {"\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},      // U+07FF in three
        {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // U+FFFF in four
        {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // no such lead
        {"\xDF", u"\uFFFD"},                           // cut short at the end
        {"\xEF\xBF", u"\uFFFD\uFFFD"},
        {"\xF4\x8F\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"\xDF\xC0", u"\uFFFD\uFFFD"},                 // a lead where a continuation goes
    };
    for (const bytes_case& c : cases)
        EXPECT_EQ(utf16_from_wtf8(c.bytes), c.utf16) << ::testing::PrintToString(c.bytes);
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
    EXPECT_EQ(utf8_for_display("\xF0\x9F\x8E\xAE"), "\xF0\x9F\x8E\xAE");
    // Each unpaired surrogate, high or low, at each edge, is a replacement
    // character; the characters just beside them stand as they are.
    const struct {
        std::string wtf8;
        std::string shown;
    } cases[] = {
        {"a\xED\xA0\x80" "b", "a\xEF\xBF\xBD" "b"},  // U+D800
        {"a\xED\xAF\xBF" "b", "a\xEF\xBF\xBD" "b"},  // U+DBFF
        {"a\xED\xB0\x80" "b", "a\xEF\xBF\xBD" "b"},  // U+DC00
        {"a\xED\xBF\xBF" "b", "a\xEF\xBF\xBD" "b"},  // U+DFFF
        {"\xED\xB0\x80\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low, then high
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF
        {"\xEE\x80\x80", "\xEE\x80\x80"},  // U+E000
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_for_display(c.wtf8), c.shown) << ::testing::PrintToString(c.wtf8);
}

}  // namespace
