// How paths are written in messages: as they are, or quoted and escaped.
#include "message_text.h"
#include "text_checks.h"
#include "wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MessageText, APathOfPrintableTextIsWrittenAsItIs)
{
    const std::string paths[] = {
        "",
        "game.sg",
        "dumps/it's a game.sg",                                    // a quote and spaces alone
        "C:\\dumps\\x.sg",
        "Caf\xC3\xA9.sg",                                          // é
        "\xE3\x83\x89\xE3\x83\xA9\xE3\x82\xB4\xE3\x83\xB3.sg",     // ドラゴン
        "\xC2\xA0.sg",                                             // U+00A0, the first after C1
        "\xED\x9F\xBF.sg",                                         // U+D7FF, just below the surrogates
        "\xEE\x80\x80.sg",                                         // U+E000, just above them
        "\xF0\x9F\x8E\xAE.sg",                                     // an emoji, four bytes
        "\U00010000 \U0003FFFF \U00040000.sg",                      // the first lead bytes of four
        "\U000F0000 \U000FFFFF \U00100000.sg",                      // private use, planes 15 and 16
        "\xF4\x8F\xBF\xBF",                                        // U+10FFFF, the last
        "~$`!*?[]{}();&|<>\"\\#",
        // Just outside each range of the characters that turn or hide text.
        "\xC2\xAC.sg",                                             // U+00AC, not sign
        "\xC2\xAE.sg",                                             // U+00AE, registered sign
        "\xD8\x86.sg",                                             // U+0606, Arabic cube root
        "\xD8\x9B.sg",                                             // U+061B, Arabic semicolon
        "\xD8\x9D.sg",                                             // U+061D
        "\xE2\x80\x8A.sg",                                         // U+200A, hair space
        "\xE2\x80\x90.sg",                                         // U+2010, hyphen
        "\xE2\x80\xA7.sg",                                         // U+2027, hyphenation point
        "\xE2\x80\xAF.sg",                                         // U+202F, narrow no-break space
        "\xE2\x81\x9F.sg",                                         // U+205F, medium math space
        "\xE2\x81\xA5.sg",                                         // U+2065, unassigned
        "\xE2\x81\xB0.sg",                                         // U+2070, superscript zero
        "\xE1\xA0\x8D\xE1\xA0\x8F.sg",                             // U+180D, U+180F, beside U+180E
        "\xEF\xBB\xBE.sg",                                         // U+FEFE
        "\xEF\xBC\x80.sg",                                         // U+FF00
        "\xEF\xBF\xB8.sg",                                         // U+FFF8
        "\xEF\xBF\xBC.sg",                                         // U+FFFC, object replacement
        "\xF0\x9D\x85\xB2\xF0\x9D\x85\xBB.sg",                     // U+1D172, U+1D17B, beside the beams
        "\xF3\xA0\x80\x80\xF3\xA0\x80\x82\xF3\xA0\x80\x9F.sg",     // U+E0000, U+E0002, U+E001F
        "\xF3\xA0\x84\x80.sg",                                     // U+E0100, a variation selector
        "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA8\xD8\xA9.sg",                // Arabic, right to left
        "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.sg",                        // Hebrew, right to left
    };
    for (const std::string& path : paths)
        EXPECT_EQ(path_for_message(path, utf8_charset), path);
}

TEST(MessageText, APathWithBytesThatMustNotReachTheTerminalIsQuoted)
{
    struct quote_case {
        const char* why;
        std::string path;
        std::string written;
    };
    const quote_case cases[] = {
        {"newline", "nm/broken\nnewline.sg", "'nm/broken'$'\\n''newline.sg'"},
        {"escape sequence", "\x1B[31mred.sg", "$'\\e''[31mred.sg'"},
        {"tab", "a\tb.sg", "'a'$'\\t''b.sg'"},
        {"carriage return", "x\r.sg", "'x'$'\\r''.sg'"},
        {"bell, backspace, tabs, form feed", "\a\b\v\f", "$'\\a\\b\\v\\f'"},
        {"other C0", std::string("\x01x\x1F", 3), "$'\\x01''x'$'\\x1F'"},
        {"DEL", "del\x7F.sg", "'del'$'\\x7F''.sg'"},
        {"a run of them", "a\n\x1B[0m\tb", "'a'$'\\n\\e''[0m'$'\\t''b'"},
        {"C1 NEL", "x\xC2\x85y", "'x'$'\\xC2\\x85''y'"},
        {"C1 CSI", "\xC2\x9B" "31m.sg", "$'\\xC2\\x9B''31m.sg'"},
        {"C1 first", "\xC2\x80", "$'\\xC2\\x80'"},
        {"C1 last", "\xC2\x9F", "$'\\xC2\\x9F'"},
        {"a Latin-1 byte", "caf\xE9.sg", "'caf'$'\\xE9''.sg'"},
        {"a raw CSI byte", "\x9B" "2J", "$'\\x9B''2J'"},
        {"a byte that is never UTF-8", "\xFF\xFE.sg", "$'\\xFF\\xFE''.sg'"},
        {"a lone continuation byte", "a\x80z", "'a'$'\\x80''z'"},
        {"a sequence cut short", "x\xE3\x83", "'x'$'\\xE3\\x83'"},
        {"a sequence cut by ASCII", "\xE3\x83z", "$'\\xE3\\x83''z'"},
        {"overlong slash, 2 bytes", "\xC0\xAF", "$'\\xC0\\xAF'"},
        {"overlong newline, 2 bytes", "a\xC1\x8A", "'a'$'\\xC1\\x8A'"},
        {"overlong slash, 3 bytes", "\xE0\x80\xAF", "$'\\xE0\\x80\\xAF'"},
        {"overlong slash, 4 bytes", "\xF0\x80\x80\xAF", "$'\\xF0\\x80\\x80\\xAF'"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "$'\\xF4\\x90\\x80\\x80'"},
        {"a lead byte past Unicode", "\xF5\x80\x80\x80", "$'\\xF5\\x80\\x80\\x80'"},
        {"a lone high surrogate in WTF-8", "\xED\xA0\x80.sg", "$'\\xED\\xA0\\x80''.sg'"},
        {"a lone low surrogate in WTF-8", "x\xED\xBF\xBF", "'x'$'\\xED\\xBF\\xBF'"},
        {"a Windows path", "C:\\dumps\\a\nb.sg", "'C:\\dumps\\a'$'\\n''b.sg'"},
        {"a quote inside", "it's\n.sg", "'it'\\''s'$'\\n''.sg'"},
        {"a quote first and last", "'\n'", "\\'$'\\n'\\'"},
        {"valid text beside", "Caf\xC3\xA9\n\xE3\x83\x89", "'Caf\xC3\xA9'$'\\n''\xE3\x83\x89'"},
        // The first and last of each range of the characters that turn or hide text.
        {"U+061C, Arabic letter mark", "a\xD8\x9C.sg", "'a'$'\\xD8\\x9C''.sg'"},
        {"U+200B, zero-width space", "a\xE2\x80\x8B.sg", "'a'$'\\xE2\\x80\\x8B''.sg'"},
        {"U+200F, right-to-left mark", "a\xE2\x80\x8F.sg", "'a'$'\\xE2\\x80\\x8F''.sg'"},
        {"U+2028, line separator", "a\xE2\x80\xA8.sg", "'a'$'\\xE2\\x80\\xA8''.sg'"},
        {"U+2029, paragraph separator", "a\xE2\x80\xA9.sg", "'a'$'\\xE2\\x80\\xA9''.sg'"},
        {"U+202A, left-to-right embedding", "a\xE2\x80\xAA.sg", "'a'$'\\xE2\\x80\\xAA''.sg'"},
        {"U+202E, right-to-left override", "a\xE2\x80\xAE.sg", "'a'$'\\xE2\\x80\\xAE''.sg'"},
        {"U+2060, word joiner", "a\xE2\x81\xA0.sg", "'a'$'\\xE2\\x81\\xA0''.sg'"},
        {"U+2066, left-to-right isolate", "a\xE2\x81\xA6.sg", "'a'$'\\xE2\\x81\\xA6''.sg'"},
        {"U+2069, pop directional isolate", "a\xE2\x81\xA9.sg", "'a'$'\\xE2\\x81\\xA9''.sg'"},
        {"U+FEFF, zero-width no-break space", "\xEF\xBB\xBF" "a.sg", "$'\\xEF\\xBB\\xBF''a.sg'"},
        // The other format characters, of each length in UTF-8.
        {"U+00AD, soft hyphen, 2 bytes", "a\xC2\xAD.sg", "'a'$'\\xC2\\xAD''.sg'"},
        {"U+0600, Arabic number sign", "a\xD8\x80.sg", "'a'$'\\xD8\\x80''.sg'"},
        {"U+0605, Arabic number mark above", "a\xD8\x85.sg", "'a'$'\\xD8\\x85''.sg'"},
        {"U+180E, Mongolian vowel separator, 3 bytes", "a\xE1\xA0\x8E.sg", "'a'$'\\xE1\\xA0\\x8E''.sg'"},
        {"U+2061, function application", "a\xE2\x81\xA1.sg", "'a'$'\\xE2\\x81\\xA1''.sg'"},
        {"U+2064, invisible plus", "a\xE2\x81\xA4.sg", "'a'$'\\xE2\\x81\\xA4''.sg'"},
        {"U+206A, inhibit symmetric swapping", "a\xE2\x81\xAA.sg", "'a'$'\\xE2\\x81\\xAA''.sg'"},
        {"U+206F, nominal digit shapes", "a\xE2\x81\xAF.sg", "'a'$'\\xE2\\x81\\xAF''.sg'"},
        {"U+FFF9, interlinear annotation anchor", "a\xEF\xBF\xB9.sg", "'a'$'\\xEF\\xBF\\xB9''.sg'"},
        {"U+FFFB, interlinear annotation terminator", "a\xEF\xBF\xBB.sg", "'a'$'\\xEF\\xBF\\xBB''.sg'"},
        {"U+110BD, Kaithi number sign, 4 bytes", "a\xF0\x91\x82\xBD.sg", "'a'$'\\xF0\\x91\\x82\\xBD''.sg'"},
        {"U+1343F, the last Egyptian format control", "a\xF0\x93\x90\xBF.sg",
         "'a'$'\\xF0\\x93\\x90\\xBF''.sg'"},
        {"U+1D173, musical symbol begin beam", "a\xF0\x9D\x85\xB3.sg", "'a'$'\\xF0\\x9D\\x85\\xB3''.sg'"},
        {"U+1D17A, musical symbol end phrase", "a\xF0\x9D\x85\xBA.sg", "'a'$'\\xF0\\x9D\\x85\\xBA''.sg'"},
        {"U+E0001, language tag", "a\xF3\xA0\x80\x81.sg", "'a'$'\\xF3\\xA0\\x80\\x81''.sg'"},
        {"U+E0020, tag space", "a\xF3\xA0\x80\xA0.sg", "'a'$'\\xF3\\xA0\\x80\\xA0''.sg'"},
        {"U+E007F, cancel tag", "a\xF3\xA0\x81\xBF.sg", "'a'$'\\xF3\\xA0\\x81\\xBF''.sg'"},
        // A flag of tags: the letters hidden in it are escaped, the flag is not.
        {"tags after a character", "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xBF",
         "'\xF0\x9F\x8F\xB4'$'\\xF3\\xA0\\x81\\xA7\\xF3\\xA0\\x81\\xA2\\xF3\\xA0\\x81\\xBF'"},
        // What it shows without the quoting: "f/xgame.sg", as if the name
        // ended there.
        {"an override left open", "f/x\xE2\x80\xAEgs.emag.sg", "'f/x'$'\\xE2\\x80\\xAE''gs.emag.sg'"},
        {"two in a row", "\xE2\x81\xA7\xE2\x80\xAE", "$'\\xE2\\x81\\xA7\\xE2\\x80\\xAE'"},
        {"beside a control", "\xE2\x80\xA8\n", "$'\\xE2\\x80\\xA8\\n'"},
        {"beside other text", "\xD7\xA9\xE2\x80\x8F\xD7\x9D", "'\xD7\xA9'$'\\xE2\\x80\\x8F''\xD7\x9D'"},
    };
    for (const quote_case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string written = path_for_message(c.path, utf8_charset);
        EXPECT_EQ(written, c.written);
        // One line, and not a byte of a control character or of broken text.
        for (const char byte : written) {
            const unsigned char b = static_cast<unsigned char>(byte);
            EXPECT_TRUE(b >= 0x20 && b != 0x7F) << static_cast<int>(b);
        }
        EXPECT_FALSE(turns_or_hides_text(written));
        EXPECT_EQ(path_for_message(written, utf8_charset), written);
        // kelvast.exe hands the line on as UTF-16 to a console and as
        // strict UTF-8 elsewhere: an escaped surrogate stays its escape,
        // never a replacement character.
        const std::u16string wide = utf16_from_wtf8(written);
        EXPECT_EQ(wtf8_from_utf16(wide.data(), wide.size()), written);
        EXPECT_EQ(utf8_for_display(written), written);
    }
}

// Each of the characters that turn or hide text, alone, is escaped byte by
// byte, and each character just outside their ranges is written as it is.
TEST(MessageText, EachCharacterThatTurnsOrHidesTextIsEscapedAndThoseBesideAreNot)
{
    const char digits[] = "0123456789ABCDEF";
    for (const auto& range : turning_or_hiding_ranges) {
        for (char32_t code = range[0]; code <= range[1]; ++code) {
            const std::string character = utf8_of(code);
            std::string escaped = "$'";
            for (const char byte : character) {
                const unsigned char b = static_cast<unsigned char>(byte);
                escaped += std::string("\\x") + digits[b >> 4] + digits[b & 0xF];
            }
            escaped += "'";
            EXPECT_EQ(path_for_message(character, utf8_charset), escaped) << std::hex << "U+" << code;
        }
        for (const char32_t beside : {range[0] - 1, range[1] + 1}) {
            const std::string character = utf8_of(beside);
            if (!turns_or_hides_text(character)) {  // else the next range starts there
                EXPECT_EQ(path_for_message(character, utf8_charset), character) << std::hex << "U+" << beside;
            }
        }
    }
}

// Where the reader's character set is not UTF-8, a byte from 0x80 may be
// a control there, whatever it is in UTF-8: 0x9B is CSI in Latin-1.
TEST(MessageText, ForAReaderOfAnotherCharsetEveryByteFrom0x80IsEscaped)
{
    struct quote_case {
        const char* why;
        std::string path;
        std::string written;
    };
    const quote_case cases[] = {
        {"printable ASCII", "dumps/it's a game.sg", "dumps/it's a game.sg"},
        {"empty", "", ""},
        {"a letter of two bytes", "Caf\xC3\xA9.sg", "'Caf'$'\\xC3\\xA9''.sg'"},
        {"a CSI within a letter", "x\xC3\x9B" "31mred.sg", "'x'$'\\xC3\\x9B''31mred.sg'"},
        {"three and four bytes", "\xE3\x83\x89\xF0\x9F\x8E\xAE", "$'\\xE3\\x83\\x89\\xF0\\x9F\\x8E\\xAE'"},
        {"an override", "x\xE2\x80\xAE.sg", "'x'$'\\xE2\\x80\\xAE''.sg'"},
        {"a Latin-1 byte", "caf\xE9.sg", "'caf'$'\\xE9''.sg'"},
        {"controls beside", "\n\xC2\xA0\x1B", "$'\\n\\xC2\\xA0\\e'"},
        {"a quote beside", "it's \xC3\xA9", "'it'\\''s '$'\\xC3\\xA9'"},
    };
    for (const quote_case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string written = path_for_message(c.path, other_charset);
        EXPECT_EQ(written, c.written);
        EXPECT_FALSE(holds_ascii_control(written));
        EXPECT_FALSE(holds_byte_from_0x80(written));
        EXPECT_EQ(path_for_message(written, other_charset), written);
    }
    // Every byte from 0x80 alone, and the last plain one.
    const char digits[] = "0123456789ABCDEF";
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
        const std::string escape = std::string("$'\\x") + digits[byte >> 4] + digits[byte & 0xF] + "'";
        EXPECT_EQ(path_for_message(std::string(1, static_cast<char>(byte)), other_charset), escape);
    }
    EXPECT_EQ(path_for_message("~", other_charset), "~");
}

}  // namespace
