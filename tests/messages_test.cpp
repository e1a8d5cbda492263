// What is said: standard output that cannot be written, how a failure
// line names its file (as the folder was typed), and names quoted so that
// each line reads as one, whatever they hold and whatever the locale.
// (Lines on a Windows console are with the Windows cases of the console.)
#include "harness.h"

#include "known_dumps.h"
#include "text_checks.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- Standard output that cannot be written ---------------------------------

class StandardOutput : public ProgramTest {};

// A pipe whose reader has gone, as in `kelvast dumps | nosuchcommand`: the
// run goes on to the end, and the failed write is told once, last.
TEST_F(StandardOutput, AReaderThatHasGoneStopsNothing)
{
    make_folder("dumps");
    std::vector<std::pair<std::string, std::string>> renames;
    for (int row = 0; row < 12; ++row) {
        const std::string name = "game" + std::to_string(row) + ".sg";
        write("dumps/" + name, forged(known_dumps[row].crc, 8192, row + 1));
        renames.push_back({name, std::to_string(row + 1) + ".SG1"});
    }
    // A name that cannot be opened makes the run write out its output
    // before the line, midway: the first write fails there.
    std::string failing_line;
    if (testing_windows_build()) {
        write("dumps/nm\nx.sg", forged(unknown));  // Windows refuses a name with a newline
        failing_line = "kelvast: 'dumps\\nm'$'\\n''x.sg': ";
    } else {
        link_to("dumps/broken.sg", "nowhere");
        failing_line = "kelvast: dumps/broken.sg: " + std::string(std::strerror(ENOENT));
    }
    const folder_listing before = list_folder(at("dumps"));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    stdout_descriptor = ends[1];

    const run_result result = run({"dumps"});
    close(ends[1]);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    const std::string output_line = "kelvast: standard output: ";
    if (testing_windows_build()) {
        EXPECT_EQ(lines[0].rfind(failing_line, 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind(output_line, 0), 0u) << lines[1];
        EXPECT_GT(lines[1].size(), output_line.size()) << lines[1];
    } else {
        EXPECT_EQ(lines[0], failing_line);
        EXPECT_EQ(lines[1], output_line + std::strerror(EPIPE));
    }
}

class StandardOutputOnLinux : public PosixProgramTest {};

TEST_F(StandardOutputOnLinux, ReportsASummaryThatCannotBeWritten)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));

    const run_result result = run({"dumps"}, "", "/dev/full");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "kelvast: standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
}

// Standard output that failed once and took a later write: the line gives
// the reason of the failure, not whatever a later call left behind.
TEST_F(StandardOutputOnLinux, AnOutputFailureIsToldWithItsOwnReason)
{
    make_folder("dumps");
    link_to("dumps/broken.sg", "nowhere");
    link_to("dumps/broken2.sg", "nowhere");
    // A pipe that cannot wait, with room for the summary but not for the
    // banner: the banner's write, before the first line, fails with EAGAIN;
    // the summary's, at the end, goes through.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    const int size = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_EQ(size, 4096);
    const std::string filler(static_cast<std::size_t>(size) - 46, 'f');
    ASSERT_EQ(::write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    stdout_descriptor = ends[1];

    const run_result result = run({"dumps"});
    close(ends[1]);
    std::string written;
    char buffer[8192];
    for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) > 0;)
        written.append(buffer, static_cast<std::size_t>(count));
    close(ends[0]);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(written, filler + "\n0 files renamed\n");
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[2], "kelvast: standard output: " + std::string(std::strerror(EAGAIN)));
}

class StandardOutputOnWindows : public WindowsProgramTest {};

TEST_F(StandardOutputOnWindows, AnOutputThatCannotBeWrittenIsReportedInTheSystemsWords)
{
    make_folder("dumps");
    // Wine's texts for ERROR_DISK_FULL, which a write to /dev/full gives.
    const struct {
        const char* locale;
        const char* reason;
    } cases[] = {{"LC_ALL=C.UTF-8", "Disk full"}, {"LC_ALL=ja_JP.UTF-8", "ディスクがいっぱいです"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        environment = {c.locale};

        const run_result result = run({"dumps"}, "", "/dev/full");

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, std::string("kelvast: standard output: ") + c.reason + "\n");
    }
}

// --- The file as the folder was typed ----------------------------------------

class NamedAsTypedOnLinux : public PosixProgramTest {};

// A line names the file as the folder was typed, with one separator
// between the two, or none for the current folder.
TEST_F(NamedAsTypedOnLinux, AFailureNamesTheFileAsTheFolderWasTyped)
{
    const struct {
        std::vector<std::string> args;
        std::string cwd;
        std::string named;
    } cases[] = {
        {{"dumps"}, "", "dumps/broken.sg"},
        {{"dumps/"}, "", "dumps/broken.sg"},
        {{"./dumps"}, "", "./dumps/broken.sg"},
        {{"dumps//"}, "", "dumps//broken.sg"},
        {{}, "dumps", "broken.sg"},
        {{""}, "dumps", "broken.sg"},
    };
    make_folder("dumps");
    link_to("dumps/broken.sg", "nowhere");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : "'" + c.args[0] + "'");

        const run_result result = run(c.args, c.cwd);

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: " + c.named + ": " + std::strerror(ENOENT) + "\n");
        EXPECT_EQ(result.status, 1);
    }
}

TEST_F(NamedAsTypedOnLinux, AFolderThatCannotBeReadIsNamedAsTyped)
{
    // Permissions do not stop root: the program runs as a plain user.
    KELVAST_NEEDS(use_plain_user(),
                  "a scratch folder that the plain user (nobody) can reach: TMPDIR, /tmp or /var/tmp");
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));
    ASSERT_TRUE(hand_to_plain_user());
    // It can be entered, not read.
    ASSERT_EQ(chmod(at("dumps").c_str(), 0300), 0);
    const struct {
        std::vector<std::string> args;
        std::string cwd;
        std::string named;
    } cases[] = {
        {{}, "dumps", "."},
        {{""}, "dumps", "."},
        {{"dumps"}, "", "dumps"},
        {{"dumps/"}, "", "dumps/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : "'" + c.args[0] + "'");

        const run_result result = run(c.args, c.cwd);

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: " + c.named + ": " + std::strerror(EACCES) + "\n");
        EXPECT_EQ(result.status, 1);
    }
    ASSERT_EQ(chmod(at("dumps").c_str(), 0755), 0);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

class NamedAsTypedOnWindows : public WindowsProgramTest {};

TEST_F(NamedAsTypedOnWindows, AFileOfADriveLettersCurrentFolderIsNamedAsTyped)
{
    // Wine's current folder is the one the run starts in, on drive Z:.
    write("s\\t.sg", forged(flicky));
    write("game.sg", forged(first_dump));
    const folder_listing before = list_folder(root);
    environment = {"LC_ALL=C.UTF-8"};

    const run_result result = run({"Z:"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "kelvast: Z:s\\t.sg: Invalid name\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(root), with_renames(before, {{"game.sg", "1.SG1"}}));
}

TEST_F(NamedAsTypedOnWindows, AMissingFolderIsNamedInUtf8)
{
    for (const char* locale : windows_locales) {
        SCOPED_TRACE(locale);
        environment = {locale};

        const run_result result = run({"存在しない"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.status, 1);
        const std::vector<std::string> lines = lines_of(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        const std::string start = "kelvast: 存在しない: ";
        ASSERT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
        // The system's reason, without its full stop, Western or Japanese.
        const std::string reason = lines[0].substr(start.size());
        EXPECT_FALSE(reason.empty());
        EXPECT_NE(reason.back(), '.') << reason;
        EXPECT_FALSE(reason.size() >= 3 && reason.compare(reason.size() - 3, 3, "。") == 0)
            << reason;
    }
}

// --- Names quoted -------------------------------------------------------------

// The locales in which bash reads the words back: the C locale and a UTF-8
// one.
const char* const bash_locales[] = {"LC_ALL=C", "LC_ALL=C.UTF-8"};

// What bash makes of a word from a message, in `locale`: the path a user
// gets who copies it into a shell.
std::string as_bash_reads(const std::string& word, const char* locale)
{
    std::string text =
        output_of({"bash", "-c", "eval \"printf %s $1\" && printf .", "bash", word}, {locale});
    if (text.empty() || text.back() != '.')
        return "(bash failed on " + word + ")";
    text.pop_back();
    return text;
}

class QuotingOnLinux : public PosixProgramTest {};

TEST_F(QuotingOnLinux, ANameThatCouldBreakTurnOrHideTheLineIsQuotedOnOneLine)
{
    KELVAST_NEEDS(has_command("bash"), "bash, to read the quoted names back");
    struct name_case {
        std::string name;
        std::string written;  // the path as the line has it
    };
    const name_case cases[] = {
        {"nm\nnewline.sg", "'dumps/nm'$'\\n''newline.sg'"},
        {"\x1B[31mred.sg", "'dumps/'$'\\e''[31mred.sg'"},
        {"caf\xE9.sg", "'dumps/caf'$'\\xE9''.sg'"},                // Latin-1
        {"\xC0\xAF.sg", "'dumps/'$'\\xC0\\xAF''.sg'"},           // an overlong slash
        {"\xC2\x9B" "2J.sg", "'dumps/'$'\\xC2\\x9B''2J.sg'"},      // C1 CSI, in UTF-8
        {"it's\x7F.sg", "'dumps/it'\\''s'$'\\x7F''.sg'"},
        // U+202E, which would show the rest of the line reversed, the
        // reason too, as if the name were game.sg.
        {"x\xE2\x80\xAEgs.emag.sg", "'dumps/x'$'\\xE2\\x80\\xAE''gs.emag.sg'"},
        // U+2028, a line separator.
        {"a\xE2\x80\xA8" "b.sg", "'dumps/a'$'\\xE2\\x80\\xA8''b.sg'"},
        {"it's\xEF\xBB\xBF.sg", "'dumps/it'\\''s'$'\\xEF\\xBB\\xBF''.sg'"},  // U+FEFF
        // Invisible: U+00AD, a soft hyphen, of two bytes, and U+E0041, a tag,
        // of four.
        {"\xC2\xAD" "game.sg", "'dumps/'$'\\xC2\\xAD''game.sg'"},
        {"game\xF3\xA0\x81\x81.sg", "'dumps/game'$'\\xF3\\xA0\\x81\\x81''.sg'"},
        // Nothing else is quoted.
        {"it's plain.sg", "dumps/it's plain.sg"},
        {"Caf\xC3\xA9 \xE3\x83\x89.sg", "dumps/Caf\xC3\xA9 \xE3\x83\x89.sg"},
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.sg", "dumps/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.sg"},  // Hebrew
    };
    make_folder("dumps");
    std::set<std::string> expected;
    for (const name_case& c : cases) {
        link_to("dumps/" + c.name, "nowhere");
        expected.insert("kelvast: " + c.written + ": " + std::strerror(ENOENT));
    }
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = lines_of(result.err);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    EXPECT_EQ(lines.size(), expected.size()) << result.err;
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
    for (const name_case& c : cases) {
        if (c.written != "dumps/" + c.name) {
            for (const char* locale : bash_locales)
                EXPECT_EQ(as_bash_reads(c.written, locale), "dumps/" + c.name) << c.written << ", " << locale;
        }
    }
}

TEST_F(QuotingOnLinux, AFolderWithControlCharactersIsQuotedWhereverItIsNamed)
{
    // An escape sequence that sets a terminal's title, and a bell.
    const std::string folder = "d\x1B]0;owned\aumps";
    const std::string quoted = "'d'$'\\e'']0;owned'$'\\a''umps";
    make_folder(folder);
    write(folder + "/game.sg", forged(flicky));
    const folder_listing before = list_folder(at(folder));
    if (!make_unwritable(folder))
        GTEST_SKIP() << "cannot make a folder refuse renames here";

    const run_result result = run({folder});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.status, 1);
    const std::string reason = std::strerror(geteuid() == 0 ? EPERM : EACCES);
    EXPECT_EQ(result.err, "kelvast: " + quoted + "/game.sg': cannot rename to " + quoted +
                              "/31.SG1': " + reason + "\n");
    EXPECT_EQ(list_folder(at(folder)), before);

    const run_result missing = run({folder + "/no\nsuch"});

    EXPECT_EQ(missing.out, summary(0));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "kelvast: " + quoted + "/no'$'\\n''such': " + std::strerror(ENOENT) + "\n");
}

// Whether the C library here has the locale `name`.
bool locale_installed(const char* name)
{
    const locale_t locale = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return false;
    freelocale(locale);
    return true;
}

// The locale the user runs kelvast in tells how the terminal reads bytes:
// where its character set is not UTF-8, a byte from 0x80 may be a control
// there (0x9B is CSI), so each is escaped; in a UTF-8 locale text in any
// language stays as it is. Nothing else changes with the locale: the
// reasons are the C library's own texts, untranslated.
TEST_F(QuotingOnLinux, WhereTheLocaleIsNotUtf8EveryByteFrom0x80IsQuoted)
{
    KELVAST_NEEDS(has_command("bash"), "bash, to read the quoted names back");
    KELVAST_NEEDS(locale_installed("C.UTF-8") && locale_installed("ja_JP.UTF-8"),
                  "the C.UTF-8 and ja_JP.UTF-8 locales (localedef -i ja_JP -f UTF-8 ja_JP.UTF-8)");
    // A Latin-1 locale of the test's own, found through LOCPATH.
    const std::string locales = output + "/locales";
    ASSERT_EQ(mkdir(locales.c_str(), 0755), 0);
    KELVAST_NEEDS(has_command("localedef") &&
                      run_program({"localedef", "-i", "fr_FR", "-f", "ISO-8859-1",
                                   locales + "/fr_FR.ISO-8859-1"}) == 0,
                  "localedef and the locale sources of Debian's locales, to make a Latin-1 locale");

    struct locale_case {
        std::vector<std::string> settings;
        bool utf8;
    };
    const locale_case cases[] = {
        {{"LC_ALL=C"}, false},
        {{"LC_ALL=POSIX"}, false},
        {{"LC_ALL=", "LOCPATH=" + locales, "LANG=fr_FR.ISO-8859-1"}, false},
        {{"LC_ALL=", "LC_CTYPE=C", "LANG=C.UTF-8"}, false},
        {{"LC_ALL=", "LC_CTYPE=", "LANG="}, false},
        {{"LC_ALL=xx_NOWHERE.UTF-8"}, false},  // not installed: the C locale, as for ls
        {{"LC_ALL=C.UTF-8"}, true},
        {{"LC_ALL=", "LC_CTYPE=C.UTF-8", "LANG=C"}, true},
        {{"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}, true},
        // The C library has Japanese texts for its reasons; they stay C's.
        {{"LC_ALL=ja_JP.UTF-8", "LANGUAGE=ja"}, true},
        {{"LC_ALL=", "LC_CTYPE=C", "LC_MESSAGES=ja_JP.UTF-8", "LANGUAGE=ja"}, false},
    };
    struct name_case {
        std::string name;
        std::string in_utf8;  // the path as the line has it, in a UTF-8 locale
        std::string in_other; // and in any other
    };
    const name_case names[] = {
        // Û: its second byte is CSI in Latin-1.
        {"x\xC3\x9B" "31mred.sg", "dumps/x\xC3\x9B" "31mred.sg", "'dumps/x'$'\\xC3\\x9B''31mred.sg'"},
        {"Caf\xC3\xA9 \xE3\x83\x89.sg", "dumps/Caf\xC3\xA9 \xE3\x83\x89.sg",
         "'dumps/Caf'$'\\xC3\\xA9'' '$'\\xE3\\x83\\x89''.sg'"},
        {"x\xE2\x80\xAE.sg", "'dumps/x'$'\\xE2\\x80\\xAE''.sg'", "'dumps/x'$'\\xE2\\x80\\xAE''.sg'"},
        {"caf\xE9.sg", "'dumps/caf'$'\\xE9''.sg'", "'dumps/caf'$'\\xE9''.sg'"},
        {"it's plain.sg", "dumps/it's plain.sg", "dumps/it's plain.sg"},
    };
    const std::string missing_folder = "n\xC3\xB6";
    const std::string reason = std::strerror(ENOENT);

    for (const locale_case& c : cases) {
        std::string trace;
        for (const std::string& setting : c.settings)
            trace += setting + " ";
        SCOPED_TRACE(trace);
        remove_tree(at("dumps"));
        make_folder("dumps");
        for (const name_case& n : names)
            link_to("dumps/" + n.name, "nowhere");
        write("dumps/\xC3\x9Bgame.sg", forged(flicky));
        const folder_listing before = list_folder(at("dumps"));
        environment = c.settings;

        const run_result result = run({"dumps"});
        const run_result missing = run({missing_folder});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.status, 1);
        std::set<std::string> expected;
        for (const name_case& n : names)
            expected.insert("kelvast: " + (c.utf8 ? n.in_utf8 : n.in_other) + ": " + reason);
        const std::vector<std::string> lines = lines_of(result.err);
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
        EXPECT_EQ(lines.size(), expected.size()) << result.err;
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"\xC3\x9Bgame.sg", "31.SG1"}}));

        EXPECT_EQ(missing.out, summary(0));
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err, "kelvast: " + (c.utf8 ? missing_folder : "'n'$'\\xC3\\xB6'") + ": " +
                                   reason + "\n");
        if (!c.utf8) {
            EXPECT_FALSE(holds_byte_from_0x80(result.err + missing.err)) << result.err << missing.err;
        }
    }
    for (const name_case& n : names) {
        for (const std::string& written : {n.in_utf8, n.in_other}) {
            if (written != "dumps/" + n.name) {
                for (const char* locale : bash_locales)
                    EXPECT_EQ(as_bash_reads(written, locale), "dumps/" + n.name) << written << ", " << locale;
            }
        }
    }
}

// Whether `word` is made only of the pieces that a quoted path is made of:
// text in single quotes, \', and $'...' holding C escapes alone. Nothing in
// such a word is run when bash is given it.
bool is_quoted_word(const std::string& word)
{
    if (word.empty())
        return false;
    std::size_t at = 0;
    while (at < word.size()) {
        if (word.compare(at, 2, "\\'") == 0) {
            at += 2;
        } else if (word[at] == '\'') {
            const std::size_t end = word.find('\'', at + 1);
            if (end == std::string::npos)
                return false;
            at = end + 1;
        } else if (word.compare(at, 2, "$'") == 0) {
            at += 2;
            std::size_t escapes = 0;
            for (;; ++escapes) {
                if (at + 1 < word.size() && word[at] == '\\' &&
                    std::strchr("abtnvfre", word[at + 1]) != nullptr && word[at + 1] != '\0') {
                    at += 2;
                } else if (at + 3 < word.size() && word.compare(at, 2, "\\x") == 0 &&
                           std::isxdigit(static_cast<unsigned char>(word[at + 2])) &&
                           std::isxdigit(static_cast<unsigned char>(word[at + 3]))) {
                    at += 4;
                } else {
                    break;
                }
            }
            if (escapes == 0 || at >= word.size() || word[at] != '\'')
                return false;
            ++at;
        } else {
            return false;
        }
    }
    return true;
}

// Names of random bytes, and of the characters that break, turn or hide a
// line, each a dangling link, so that each has a line: every line names its
// file as one word that bash reads back byte for byte, and holds as it is
// nothing that could break, turn or hide it, nor, where the locale is not
// UTF-8, a byte from 0x80.
TEST_F(QuotingOnLinux, EveryNameReadsBackInBashFromItsLine)
{
    KELVAST_NEEDS(has_command("bash"), "bash, to read the quoted names back");
    const char* const pieces[] = {
        "'", "\\", "$", "!", "`", "\"", " ", "\n", "\t", "\x1B", "\x7F", ";", "*", "~",
        "\xC2\x80", "\xC2\x85", "\xC2\x9B", "\xC2\x9F", "\xC2\xA0", "\xC3\xA9", "\xE3\x83\x89",
        "\xF0\x9F\x8E\xAE", "\xED\xA0\x80", "\x80", "\xFF", "\xC3",
        "\xE2\x80\x8A", "\xE2\x80\x8B", "\xE2\x80\x8F", "\xE2\x80\x90", "\xE2\x80\xA7",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x80\xAE", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE2\x81\xA0", "\xE2\x81\xA1", "\xE2\x81\xA5", "\xE2\x81\xA6",
        "\xE2\x81\xA9", "\xE2\x81\xAA", "\xEF\xBB\xBE", "\xEF\xBB\xBF", "\xEF\xBC\x80",
        "\xC2\xAC", "\xC2\xAD", "\xD8\x80", "\xE2\x81\xA4", "\xE2\x81\xAF", "\xE2\x81\xB0",
        "\xEF\xBF\xBB", "\xF3\xA0\x80\x81", "\xF3\xA0\x81\xBF", "\xF3\xA0\x84\x80",
    };
    std::mt19937 random(20211101);
    std::set<std::string> names;
    while (names.size() < 2000) {
        std::string name;
        const unsigned count = 1 + random() % 24;
        for (unsigned i = 0; i < count; ++i) {
            switch (random() % 3) {
            case 0:  // any byte that a name may hold
                name += static_cast<char>(1 + random() % 255);
                if (name.back() == '/')
                    name.back() = '_';
                break;
            case 1:
                name += static_cast<char>(0x20 + random() % 0x5F);
                if (name.back() == '/')
                    name.back() = '-';
                break;
            default:
                name += pieces[random() % (sizeof pieces / sizeof pieces[0])];
            }
        }
        names.insert(name + ".sg");
    }
    make_folder("dumps");
    for (const std::string& name : names)
        link_to("dumps/" + name, "nowhere");
    const folder_listing before = list_folder(at("dumps"));
    const std::string start = "kelvast: ";
    const std::string end = std::string(": ") + std::strerror(ENOENT);

    for (const char* locale : bash_locales) {
        SCOPED_TRACE(locale);
        const bool utf8 = std::string(locale) != "LC_ALL=C";
        environment = {locale};

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(at("dumps")), before);
        EXPECT_FALSE(turns_or_hides_text(result.err));
        if (!utf8) {
            EXPECT_FALSE(holds_byte_from_0x80(result.err));
        }
        // Each line's word: as it is, or quoted so that bash runs nothing
        // in it, and then read back by one bash for all.
        std::set<std::string> found;
        std::string quoted_words;
        std::size_t quoted_count = 0;
        const std::vector<std::string> lines = lines_of(result.err);
        EXPECT_EQ(lines.size(), names.size());
        for (const std::string& line : lines) {
            ASSERT_TRUE(line.size() > start.size() + end.size() && line.rfind(start, 0) == 0 &&
                        line.compare(line.size() - end.size(), end.size(), end) == 0)
                << line;
            const std::string word = line.substr(start.size(), line.size() - start.size() - end.size());
            EXPECT_FALSE(holds_ascii_control(word)) << word;
            if (word.compare(0, 6, "dumps/") == 0 && names.count(word.substr(6)) != 0) {
                found.insert(word.substr(6));
            } else {
                ASSERT_TRUE(is_quoted_word(word)) << word;
                quoted_words += word + "\n";
                ++quoted_count;
            }
        }
        const std::string words_file = output + "/words";
        {
            std::ofstream file(words_file, std::ios::binary);
            file << quoted_words;
        }
        const std::string read_back = output_of(
            {"bash", "-c",
             "while IFS= read -r word; do eval \"printf '%s\\\\0' $word\" || exit 1; done < \"$1\"; printf .",
             "bash", words_file},
            {locale});
        ASSERT_FALSE(read_back.empty());
        ASSERT_EQ(read_back.back(), '.');
        std::size_t read_count = 0;
        for (std::size_t at = 0, nul; (nul = read_back.find('\0', at)) != std::string::npos; at = nul + 1) {
            const std::string path = read_back.substr(at, nul - at);
            EXPECT_EQ(path.compare(0, 6, "dumps/"), 0) << path;
            found.insert(path.substr(6));
            ++read_count;
        }
        EXPECT_EQ(read_count, quoted_count);
        EXPECT_EQ(found, names);
    }
}

class QuotingOnWindows : public WindowsProgramTest {};

// Wine lists a Linux name as it is, control characters and all, and
// refuses to open one that holds a C0 control, as Windows does; DEL, C1,
// the bidirectional controls and the line separator are allowed in names,
// and reach a line when the rename fails. Bytes that are not UTF-8 reach
// the program as U+FFFD, a character like any other, so no lone surrogate
// can be made from here: message_text_test has those.
TEST_F(QuotingOnWindows, ANameOrFolderWithControlCharactersIsQuotedOnOneLine)
{
    make_folder("dumps");
    write("dumps/nm\nnewline.sg", forged(unknown, 8192, 1));
    write("dumps/\x1B[31mred.sg", forged(unknown, 8192, 2));
    write("dumps/del\x7F.sg", forged(flicky));
    write("dumps/c1\xC2\x9B.sg", forged(first_dump));
    write("dumps/x\xE2\x80\xAEgs.emag.sg", forged(lode_runner));  // U+202E
    write("dumps/a\xE2\x80\xA8" "b.sg", forged(last_dump));        // U+2028
    const folder_listing before = list_folder(at("dumps"));
    if (!make_unwritable("dumps"))
        GTEST_SKIP() << "cannot make a folder refuse renames here";
    for (const char* locale : windows_locales) {
        SCOPED_TRACE(locale);
        environment = {locale};

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.status, 1);
        expect_one_line_each(lines_of(result.err),
                             {"kelvast: 'dumps\\nm'$'\\n''newline.sg': ",
                              "kelvast: 'dumps\\'$'\\e''[31mred.sg': ",
                              "kelvast: 'dumps\\del'$'\\x7F''.sg': cannot rename to dumps\\31.SG1: ",
                              "kelvast: 'dumps\\c1'$'\\xC2\\x9B''.sg': cannot rename to dumps\\1.SG1: ",
                              "kelvast: 'dumps\\x'$'\\xE2\\x80\\xAE''gs.emag.sg': cannot rename to dumps\\43.SG1: ",
                              "kelvast: 'dumps\\a'$'\\xE2\\x80\\xA8''b.sg': cannot rename to dumps\\83.SG1: "});
        EXPECT_EQ(list_folder(at("dumps")), before);

        const run_result missing = run({"no\nsuch\x1B[2J"});

        EXPECT_EQ(missing.out, summary(0));
        EXPECT_EQ(missing.status, 1);
        expect_one_line_each(lines_of(missing.err), {"kelvast: 'no'$'\\n''such'$'\\e''[2J': "});
    }
}

TEST_F(QuotingOnWindows, NamesAtEachBoundaryOfTheEncodingsAreToldAsTheyAre)
{
    // A name holding a backslash, which Wine lists as it is, is reported:
    // the line names it byte for byte, whatever it holds.
    make_folder("dumps");
    std::string expected;
    for (const auto& boundary : boundary_names) {
        const std::string name = std::string("s\\") + boundary.name;
        write("dumps/" + name, forged(flicky));
        expected += "kelvast: " +
                    (boundary.written ? std::string(boundary.written) : "dumps\\" + name) +
                    ": Invalid name\n";
    }
    const folder_listing before = list_folder(at("dumps"));
    environment = {"LC_ALL=C.UTF-8"};

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    std::vector<std::string> lines = lines_of(result.err);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> wanted = lines_of(expected);
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(lines, wanted);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

}  // namespace
