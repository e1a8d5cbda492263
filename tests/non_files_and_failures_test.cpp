// Entries that are not plain files, and failures.
#include "harness.h"

#include "known_dumps.h"
#include "text_checks.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <chrono>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// --- Entries that are not plain files ---------------------------------------

TEST_F(RunTest, PassesOverFoldersNamedLikeDumps)
{
    make_folder("dumps");
    make_folder("dumps/x.sg");
    write("dumps/x.sg/inner.sg", forged(first_dump));
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
    EXPECT_EQ(read_whole(at("dumps/x.sg/inner.sg")), forged(first_dump));
}

TEST_F(PosixOnly, PassesOverFifosAndLinksToFoldersWithoutBlocking)
{
    make_folder("dumps");
    make_folder("elsewhere");
    ASSERT_EQ(mkfifo(at("dumps/pipe.sg").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(at("elsewhere/pipe").c_str(), 0644), 0);
    link_to("dumps/pipe link.sg", "../elsewhere/pipe");  // seen as a link until opened
    link_to("dumps/folder link.sg", "../elsewhere");
    link_to("dumps/null.sg", "/dev/null");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
}

TEST_F(PosixOnly, ReadsThroughALinkAndRenamesTheLinkItself)
{
    make_folder("dumps");
    make_folder("elsewhere");
    write("elsewhere/data", forged(flicky));
    link_to("dumps/link.sg", "../elsewhere/data");
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"link.sg", "31.SG1"}}));
    EXPECT_EQ(read_whole(at("elsewhere/data")), forged(flicky));
}

TEST_F(PosixOnly, AHardLinkToTheSameFileStillTakesTheName)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    ASSERT_EQ(link(at("dumps/game.sg").c_str(), at("dumps/31.SG1").c_str()), 0);
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

// A FIFO, socket or device is never opened, named directly or through a
// link, also when the listing gives no entry types: a writer that waits for
// a FIFO's reader is still waiting after the run, and the shim sees no open
// of any of them.
TEST_F(WithShim, NeverOpensAFifoSocketOrDevice)
{
    make_folder("dumps");
    make_folder("elsewhere");
    ASSERT_EQ(mkfifo(at("dumps/fifo.sg").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(at("elsewhere/fifo").c_str(), 0644), 0);
    link_to("dumps/fifo link.sg", "../elsewhere/fifo");
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = at("elsewhere/socket");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(socket_fd, 1), 0);
    link_to("dumps/socket link.sg", "../elsewhere/socket");
    ASSERT_EQ(link(socket_path.c_str(), at("dumps/socket.sg").c_str()), 0);
    link_to("dumps/zero.sg", "/dev/zero");
    link_to("dumps/null.sg", "/dev/null");
    link_to("dumps/full.sg", "/dev/full");
    write("dumps/game.sg", forged(flicky));

    // A writer for each FIFO, waiting in open() until a reader comes.
    std::vector<pid_t> writers;
    for (const std::string& fifo : {at("dumps/fifo.sg"), at("elsewhere/fifo")}) {
        const pid_t writer = fork();
        if (writer == 0) {
            const int fd = open(fifo.c_str(), O_WRONLY);
            _exit(fd >= 0 ? 0 : 1);
        }
        ASSERT_GT(writer, 0);
        writers.push_back(writer);
    }
    const folder_listing before = list_folder(at("dumps"));

    // Also where /proc is missing, when each name is looked at before its open.
    for (const bool typeless : {false, true})
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(std::string(typeless ? "the listing gives no types" : "the listing gives types") +
                     (proc ? "" : ", no /proc"));
        // Written long ago as far as the run can tell, so that the dump is
        // opened once only, however slowly the program starts.
        environment = {"KELVAST_OPEN_LOG=" + output + "/opens", "KELVAST_NO_CHANGE_TIME=1"};
        preload_shim_only();
        if (typeless)
            environment.push_back("KELVAST_UNKNOWN_TYPES=1");
        if (!proc)
            environment.push_back("KELVAST_NO_PROC=1");
        unlink((output + "/opens").c_str());
        unlink(at("dumps/31.SG1").c_str());
        write("dumps/game.sg", forged(flicky));
        ASSERT_EQ(run_program({"touch", "-d", "@1000000000", "--", at("dumps/game.sg")}), 0);

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
        EXPECT_EQ(read_whole(output + "/opens"), "game.sg ok\n");
        for (const pid_t writer : writers)
            EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "a FIFO was opened for reading";
    }

    // Let the writers go.
    for (const std::string& fifo : {at("dumps/fifo.sg"), at("elsewhere/fifo")}) {
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        for (const pid_t writer : writers)
            waitpid(writer, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(reader);
    }
    for (const pid_t writer : writers) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    close(socket_fd);
}

// /proc/self/fd is kept open, and files reopened in it, only where
// reopening the folder through it finds the folder itself: here something
// else stands in its place, a folder named like the folder's descriptor and
// links, named like the descriptors to come, to a file that holds another
// dump. Each file is then reopened by its whole /proc path.
TEST_F(WithShim, ProcSelfFdIsKeptOnlyWhereItReopensTheFolderItself)
{
    make_folder("dumps");
    make_folder("elsewhere");
    make_folder("elsewhere/fd");
    make_folder("elsewhere/fd/3");
    write("elsewhere/decoy", forged(lode_runner));
    for (int fd = 4; fd < 100; ++fd)
        link_to("elsewhere/fd/" + std::to_string(fd), "../decoy");
    write("dumps/game.sg", forged(flicky));
    for (int i = 0; i < 40; ++i)
        write("dumps/other " + std::to_string(i) + ".sg", forged(unknown, 2048, 700 + i));
    const folder_listing before = list_folder(at("dumps"));
    preload_shim();
    environment.push_back("KELVAST_FD_FOLDER_IS=" + at("elsewhere/fd"));
    environment.push_back("KELVAST_NOT_IN_MEMORY=1");  // the window open all along

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
    const std::string log = read_whole(output + "/calls");
    EXPECT_NE(log.find("\nreopens through the folder /proc/self/fd 0\n"), std::string::npos) << log;
    const std::string by_path = "\nreopens through /proc/self/fd paths ";
    ASSERT_NE(log.find(by_path), std::string::npos) << log;
    EXPECT_GE(std::atoi(log.c_str() + log.find(by_path) + by_path.size()), 41) << log;
}

// --- Failures ---------------------------------------------------------------

TEST_F(PosixOnly, ReportsEachFileThatCannotBeReadAndGoesOn)
{
    make_folder("dumps");
    link_to("dumps/broken.sg", "nowhere");
    link_to("dumps/loop.sg", "loop.sg");
    link_to("dumps/memory.sg", "/proc/self/mem");  // opens as a file, fails to read
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = lines_of(result.err);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{
                  "kelvast: dumps/broken.sg: " + std::string(std::strerror(ENOENT)),
                  "kelvast: dumps/loop.sg: " + std::string(std::strerror(ELOOP)),
                  "kelvast: dumps/memory.sg: " + std::string(std::strerror(EIO)),
              }));
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
}

// A file whose read fails leaves nothing open behind it: a folder of many
// such files fits an open-files limit of a few descriptors.
TEST_F(PosixOnly, ManyFilesThatCannotBeReadFitASmallOpenFilesLimit)
{
    if (!test_runner().empty())
        GTEST_SKIP() << "needs a program that runs itself: an emulator's own descriptors share the limit";
    make_folder("dumps");
    std::set<std::string> expected;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "memory " + std::to_string(i) + ".sg";
        link_to("dumps/" + name, "/proc/self/mem");  // opens as a file, fails to read
        expected.insert("kelvast: dumps/" + name + ": " + std::strerror(EIO));
    }
    write("dumps/game.sg", forged(flicky));
    write("dumps/first.sg", forged(first_dump));
    const folder_listing before = list_folder(at("dumps"));
    open_files_limit = 16;

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(2));
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = lines_of(result.err);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_EQ(list_folder(at("dumps")),
              with_renames(before, {{"game.sg", "31.SG1"}, {"first.sg", "1.SG1"}}));
}

TEST_F(PosixOnly, ReportsARenameThatFailsForAnotherReason)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    write("dumps/other.sg", forged(unknown));
    const folder_listing before = list_folder(at("dumps"));
    KELVAST_NEEDS(make_unwritable("dumps"),
                  "a folder made to refuse renames: by the immutable flag as root, which the "
                  "file system must take, else by its permissions");

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.status, 1);
    const std::string reason = std::strerror(geteuid() == 0 ? EPERM : EACCES);
    EXPECT_EQ(result.err,
              "kelvast: dumps/game.sg: cannot rename to dumps/31.SG1: " + reason + "\n");
    EXPECT_EQ(list_folder(at("dumps")), before);
}

TEST_F(PosixOnly, ReportsASummaryThatCannotBeWritten)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));

    const run_result result = run({"dumps"}, "", "/dev/full");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "kelvast: standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
}

// --- Names in messages ------------------------------------------------------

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

TEST_F(PosixOnly, ANameThatCouldBreakTurnOrHideTheLineIsQuotedOnOneLine)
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

TEST_F(PosixOnly, AFolderWithControlCharactersIsQuotedWhereverItIsNamed)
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
TEST_F(PosixOnly, WhereTheLocaleIsNotUtf8EveryByteFrom0x80IsQuoted)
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
TEST_F(PosixOnly, EveryNameReadsBackInBashFromItsLine)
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

// --- Standard output that cannot be written ---------------------------------

// A pipe whose reader has gone, as in `kelvast dumps | nosuchcommand`: the
// run goes on to the end, and the failed write is told once, last.
TEST_F(RunTest, AReaderThatHasGoneStopsNothing)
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

// Standard output that failed once and took a later write: the line gives
// the reason of the failure, not whatever a later call left behind.
TEST_F(PosixOnly, AnOutputFailureIsToldWithItsOwnReason)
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

// The file's own name gone when it is renamed, as when another run moved it
// meanwhile: told, on each way of renaming.
TEST_F(WithShim, AFileGoneAtItsRenameIsReported)
{
    const struct {
        const char* way;
        const char* fault;    // none: the atomic rename
        const char* gone_at;  // the call at which the name is moved away
        std::vector<std::string> calls;
    } cases[] = {
        {"the atomic rename", "", "renameat2", {"renameat2 x.sg ENOENT"}},
        {"a second name, gone before the look at its entry", "no-noreplace", "renameat2",
         {"renameat2 x.sg EINVAL"}},
        {"a second name", "no-noreplace", "link", {"renameat2 x.sg EINVAL", "link x.sg ENOENT"}},
        {"a look, then the rename", "no-links", "rename",
         {"renameat2 x.sg EINVAL", "link x.sg EPERM", "rename x.sg ENOENT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        remove_tree(at("dumps"));
        unlink((output + "/calls").c_str());
        make_folder("dumps");
        write("dumps/x.sg", forged(flicky));
        write("dumps/other.sg", forged(unknown));
        const folder_listing before = list_folder(at("dumps"));
        environment.clear();
        if (*c.fault != '\0')
            play_fault(c.fault);
        else
            preload_shim();
        environment.push_back(std::string("KELVAST_GONE_AT=") + c.gone_at);

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: dumps/x.sg: " + std::string(std::strerror(ENOENT)) + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"x.sg", "x.sg.gone"}}));
        std::vector<std::string> calls;
        for (const std::string& call : lines_of(read_whole(output + "/calls")))
            if (call.find(" x.sg ") != std::string::npos)
                calls.push_back(call);
        EXPECT_EQ(calls, c.calls);
    }
}

// A link at the new name is a name taken, even one that leads nowhere: on
// every way of renaming, it is left as it is.
TEST_F(WithShim, ADanglingLinkAtTheNewNameIsATakenName)
{
    for (const char* fault : {"", "no-noreplace", "no-links"}) {
        SCOPED_TRACE(*fault ? fault : "the atomic rename");
        remove_tree(at("dumps"));
        make_folder("dumps");
        write("dumps/game.sg", forged(flicky));
        link_to("dumps/31.SG1", "nowhere");
        const folder_listing before = list_folder(at("dumps"));
        environment.clear();
        if (*fault != '\0')
            play_fault(fault);
        else
            preload_shim();

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), before);
    }
}

// A line names the file as the folder was typed, with one separator
// between the two, or none for the current folder.
TEST_F(PosixOnly, AFailureNamesTheFileAsTheFolderWasTyped)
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

TEST_F(PosixOnly, AFolderThatCannotBeReadIsNamedAsTyped)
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

// The second name was made, and the unlink of the first reported a
// failure: the line says where the file is, as far as a look tells, and a
// name is removed only while the other is seen to hold the same file.
TEST_F(WithShim, AFailedUnlinkIsToldAsTheNamesStand)
{
    enum names_left { old_name, new_name, both_names, neither_name };
    const std::string eio = std::strerror(EIO);
    const std::string may_be = eio + "; the file may be under both names";
    const struct {
        const char* fault;
        std::string reason;  // empty: renamed
        names_left left;
        const char* undo;  // how the undo of the new name fails, if it does
    } cases[] = {
        // Both names hold it: the new one goes.
        {"after-link:kept:kept", eio, old_name, nullptr},
        // ... and that fails too: both stay, and the line says so only where
        // a look after the failure still finds the file under both.
        {"after-link:kept:kept", eio + "; the file is now under both names", both_names, "kept"},
        {"after-link:kept:kept", eio, old_name, "done"},
        {"after-link:kept:kept", may_be, new_name, "old-removed"},
        {"after-link:kept:kept", may_be, neither_name, "done-old-removed"},
        {"after-link:kept:kept", may_be, both_names, "old-unseen"},
        {"after-link:kept:kept", may_be, both_names, "new-unseen"},
        // The new name went meanwhile: the file is under its old one alone.
        {"after-link:kept:removed", eio, old_name, nullptr},
        // Another file took the new name meanwhile: it stays, and so does
        // the old name.
        {"after-link:kept:replaced", eio, both_names, nullptr},
        // The old name went after all: renamed.
        {"after-link:removed:kept", "", new_name, nullptr},
        // ... and another file took it: the new name is the file's last.
        {"after-link:replaced:kept", "", both_names, nullptr},
        // A name that cannot be looked at may hold the file: neither goes.
        {"after-link:kept:unseen", may_be, both_names, nullptr},
        {"after-link:removed:unseen", may_be, new_name, nullptr},
        {"after-link:kept-unseen:kept", may_be, both_names, nullptr},
        {"after-link:removed-unseen:kept", may_be, new_name, nullptr},
        {"after-link:kept-unseen:removed", may_be, old_name, nullptr},
    };
    for (const bool through_a_link : {false, true}) {
        // A link is renamed as itself, and its names are those of the link.
        const std::string data = forged(flicky);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.fault) + (c.undo ? std::string(", undo ") + c.undo : "") +
                         (through_a_link ? ", a link" : ""));
            remove_tree(at("dumps"));
            remove_tree(at("elsewhere"));
            make_folder("dumps");
            make_folder("elsewhere");
            if (through_a_link) {
                write("elsewhere/data", data);
                link_to("dumps/game.sg", "../elsewhere/data");
            } else {
                write("dumps/game.sg", data);
            }
            write("dumps/other.sg", forged(unknown));
            folder_listing expected = list_folder(at("dumps"));
            if (c.left == new_name || c.left == both_names)
                expected["31.SG1"] = expected["game.sg"];
            if (c.left == new_name || c.left == neither_name)
                expected.erase("game.sg");
            const std::string fault = c.fault;
            const std::string replaced = ":replaced";
            if (fault.compare(fault.size() - replaced.size(), replaced.size(), replaced) == 0)
                expected["31.SG1"] = "file:another file";
            if (fault.find(replaced + ":") != std::string::npos)
                expected["game.sg"] = "file:another file";
            environment.clear();
            play_fault(c.fault);
            if (c.undo)
                environment.push_back(std::string("KELVAST_UNDO_FAILS=") + c.undo);

            const run_result result = run({"dumps"});

            EXPECT_EQ(result.out, summary(c.reason.empty() ? 1 : 0));
            EXPECT_EQ(result.err, c.reason.empty() ? ""
                                                   : "kelvast: dumps/game.sg: cannot rename to "
                                                     "dumps/31.SG1: " + c.reason + "\n");
            EXPECT_EQ(result.status, c.reason.empty() ? 0 : 1);
            EXPECT_EQ(list_folder(at("dumps")), expected);
            EXPECT_EQ(read_whole(at("elsewhere/data")), through_a_link ? data : "");
        }
    }
}

// A rename whose way cannot be made sure of is not made: the atomic rename
// failing for a reason of its own, or a look that the other ways rely on.
TEST_F(WithShim, ARenameThatCannotBeMadeSureOfIsNotMade)
{
    const struct {
        const char* what;
        const char* fault;
        std::string setting;
        std::vector<std::string> calls;
    } cases[] = {
        {"the atomic rename fails", "", "KELVAST_RENAMEAT2_FAILS=1", {"renameat2 x.sg EIO"}},
        {"the look at the file's own entry fails", "no-noreplace", "KELVAST_LOOK_FAILS=x.sg",
         {"renameat2 x.sg EINVAL"}},
        {"the look at the new name fails", "no-links", "KELVAST_LOOK_FAILS=31.SG1",
         {"renameat2 x.sg EINVAL", "link x.sg EPERM"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree(at("dumps"));
        unlink((output + "/calls").c_str());
        make_folder("dumps");
        write("dumps/x.sg", forged(flicky));
        write("dumps/31.SG1", "an earlier file");
        const folder_listing before = list_folder(at("dumps"));
        environment.clear();
        if (*c.fault != '\0')
            play_fault(c.fault);
        else
            preload_shim();
        environment.push_back(c.setting);

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: dumps/x.sg: cannot rename to dumps/31.SG1: " +
                                  std::string(std::strerror(EIO)) + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(at("dumps")), before);
        std::vector<std::string> calls;
        for (const std::string& call : lines_of(read_whole(output + "/calls")))
            if (call.find(" x.sg ") != std::string::npos)
                calls.push_back(call);
        EXPECT_EQ(calls, c.calls);
    }
}

// A listing that fails is reported, and nothing of it is worked on.
TEST_F(WithShim, AListingThatFailsIsReportedAndNothingIsDone)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    write("dumps/other.sg", forged(first_dump));
    const folder_listing before = list_folder(at("dumps"));
    preload_shim();
    environment.push_back("KELVAST_LISTING_FAILS=1");

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "kelvast: dumps: " + std::string(std::strerror(EIO)) + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(at("dumps")), before);
}


// --- A name that changes kind just as it is looked up -------------------------

// A writer waiting in open() for a FIFO's reader; killed when it goes.
// The FIFO is found by its name before the constructor returns, and then
// opened through that descriptor: a swap of the name afterwards cannot
// hand the writer the file put there instead.
class fifo_writer {
public:
    explicit fifo_writer(const std::string& fifo) : pid_(-1)
    {
        int found[2];
        if (pipe(found) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(found[0]);
            const int path_fd = open(fifo.c_str(), O_PATH | O_CLOEXEC);
            const char ready = path_fd >= 0 ? 'y' : 'n';
            if (::write(found[1], &ready, 1) != 1 || path_fd < 0)
                _exit(1);
            const int fd = open(("/proc/self/fd/" + std::to_string(path_fd)).c_str(), O_WRONLY);
            _exit(fd >= 0 ? 0 : 1);
        }
        close(found[1]);
        char ready = 'n';
        const bool told = pid_ > 0 && read(found[0], &ready, 1) == 1 && ready == 'y';
        close(found[0]);
        EXPECT_TRUE(told) << "the writer did not find " << fifo;
    }
    ~fifo_writer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool still_waiting() const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // one let go needs a moment
        return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
    }
    fifo_writer(const fifo_writer&) = delete;
    fifo_writer& operator=(const fifo_writer&) = delete;

private:
    pid_t pid_;
};

// The names of a folder's entries, in the order the listing gives them.
std::vector<std::string> listing_order_of(const std::string& folder)
{
    std::vector<std::string> order;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                order.push_back(entry->d_name);
        closedir(dir);
    }
    return order;
}

// The shim trades a dump's name with a FIFO or a link to /dev/zero just
// after the program's first call that looks the name up, the moment between
// a look and an open: at its turn (the first file), and while the window
// opens it ahead (a later one).
class SwappedAtItsLookUp : public WithShim {
protected:
    enum partner_kind { a_fifo, a_link_to_a_device, another_file };

    // Lays out dumps/, a dump at `position` in the listing, and elsewhere/
    // with the partner, a FIFO, a link to /dev/zero or another file; gives
    // the dump's name.
    std::string lay_out(bool fifo, int position, const std::string& partner)
    {
        return lay_out(fifo ? a_fifo : a_link_to_a_device, position, partner);
    }

    std::string lay_out(partner_kind kind, int position, const std::string& partner)
    {
        remove_tree(at("dumps"));
        remove_tree(at("elsewhere"));
        make_folder("dumps");
        make_folder("elsewhere");
        for (int i = 0; i < 6; ++i)
            write("dumps/f" + std::to_string(i) + ".sg", forged(unknown, 4096, 200 + i));
        const std::string name = listing_order_of(at("dumps"))[position];
        write("dumps/" + name, forged(flicky, 4096, 210));
        if (kind == a_fifo)
            EXPECT_EQ(mkfifo(at(partner).c_str(), 0644), 0);
        else if (kind == a_link_to_a_device)
            link_to(partner, "/dev/zero");
        else
            write(partner, "another file");
        return name;
    }

    run_result run_swapped(const std::string& with, const std::string& name,
                           const std::string& partner, const std::vector<std::string>& settings)
    {
        unlink((output + "/opens").c_str());
        unlink((output + "/calls").c_str());
        environment = settings;
        // The window at work, as in a folder not yet in memory, so that a
        // later dump is opened ahead.
        environment.insert(environment.end(), {"KELVAST_EXCHANGE_NAME=" + name,
                                               "KELVAST_EXCHANGE_WITH=" + at(partner),
                                               "KELVAST_OPEN_LOG=" + output + "/opens",
                                               "KELVAST_FAULT_LOG=" + output + "/calls",
                                               "KELVAST_NOT_IN_MEMORY=1"});
        preload_shim_only();
        program = with;
        const run_result result = run({"dumps"});
        program.clear();
        return result;
    }

    // How many files the run reopened through /proc in the way `way` of the
    // shim's log ("the folder /proc/self/fd" or "/proc/self/fd paths").
    int reopens(const std::string& way)
    {
        const std::string start = "reopens through " + way + " ";
        for (const std::string& line : lines_of(read_whole(output + "/calls")))
            if (line.rfind(start, 0) == 0)
                return std::stoi(line.substr(start.size()));
        ADD_FAILURE() << "the shim's log has no line for " << way;
        return -1;
    }

    // Where /proc is there, the name is resolved once and only what it held
    // then is opened: the dump, reopened in the way `way`. Its last look
    // finds the FIFO or the link, and says so; a dump opened ahead finds it
    // at its turn and is passed over, as a FIFO.
    void expect_neither_opened(const std::string& way)
    {
        for (const std::string& with : {test_program(), window0_program()}) {
            for (const bool fifo : {true, false}) {
                for (const int position : {0, 3}) {
                    const bool ahead = with == test_program() && position > 0;
                    SCOPED_TRACE(with + (fifo ? ", a FIFO" : ", a link to /dev/zero") +
                                 " at position " + std::to_string(position));
                    const std::string partner = fifo ? "elsewhere/pipe" : "elsewhere/zero link";
                    const std::string name = lay_out(fifo, position, partner);
                    const std::string dump = forged(flicky, 4096, 210);
                    std::unique_ptr<fifo_writer> writer;
                    if (fifo)
                        writer.reset(new fifo_writer(at(partner)));

                    const run_result result = run_swapped(with, name, partner, {});

                    EXPECT_EQ(result.out, summary(0));
                    EXPECT_EQ(result.err, ahead ? "" : "kelvast: dumps/" + name +
                                                           ": changed while it was read; not renamed\n");
                    EXPECT_EQ(result.status, ahead ? 0 : 1);
                    if (fifo) {
                        EXPECT_TRUE(writer->still_waiting()) << "the FIFO was opened";
                    }
                    // What was opened: the other files, and the dump, where
                    // the exchange took it; never what took its name.
                    const std::string moved = partner.substr(partner.find('/') + 1) + " ok";
                    const std::vector<std::string> opens = lines_of(read_whole(output + "/opens"));
                    EXPECT_EQ(std::count(opens.begin(), opens.end(), moved), 1);
                    for (const std::string& line : opens) {
                        EXPECT_NE(line.rfind(name + " ", 0), 0u) << line;
                        EXPECT_TRUE(line == moved || (line.rfind("f", 0) == 0 && line.size() == 8))
                            << line;
                    }
                    EXPECT_EQ(opens.size(), 6u);
                    EXPECT_EQ(reopens(way), static_cast<int>(opens.size()));
                    const folder_listing after = list_folder(at("dumps"));
                    EXPECT_EQ(after.at(name), fifo ? "special" : "link:/dev/zero");
                    EXPECT_EQ(after.count("31.SG1"), 0u);
                    EXPECT_EQ(read_whole(at(partner)), forged(flicky, 4096, 210));
                }
            }
        }
    }

    // Without /proc, or with one descriptor free where a reopen would want
    // two, the look comes first, then the open: what is put there in
    // between is opened, but without blocking (no writer waits on this
    // FIFO, so an open that blocks would wait for ever), and found to be no
    // file, as /dev/zero is, which would otherwise be read for ever.
    void expect_not_stopped(const std::vector<std::string>& settings)
    {
        for (const std::string& with : {test_program(), window0_program()}) {
            for (const bool fifo : {true, false}) {
                for (const int position : {0, 3}) {
                    SCOPED_TRACE(with + (fifo ? ", a FIFO" : ", a link to /dev/zero") +
                                 " at position " + std::to_string(position));
                    const std::string partner = fifo ? "elsewhere/pipe" : "elsewhere/zero link";
                    const std::string name = lay_out(fifo, position, partner);

                    const run_result result = run_swapped(with, name, partner, settings);

                    EXPECT_EQ(result.out, summary(0));
                    EXPECT_EQ(result.err, "");
                    EXPECT_EQ(result.status, 0);
                    // Opened by its name, nothing through /proc.
                    const std::vector<std::string> opens = lines_of(read_whole(output + "/opens"));
                    EXPECT_NE(std::find(opens.begin(), opens.end(), name + " ok"), opens.end());
                    EXPECT_EQ(reopens("the folder /proc/self/fd"), 0);
                    EXPECT_EQ(reopens("/proc/self/fd paths"), 0);
                    EXPECT_EQ(read_whole(at(partner)), forged(flicky, 4096, 210));
                }
            }
        }
    }
};

TEST_F(SwappedAtItsLookUp, NeitherAFifoNorADeviceIsOpened)
{
    // Descriptors are plentiful: /proc/self/fd is kept open as a folder.
    expect_neither_opened("the folder /proc/self/fd");
}

TEST_F(SwappedAtItsLookUp, NeitherAFifoNorADeviceIsOpenedWhereDescriptorsAreTooFewToKeepProc)
{
    if (!test_runner().empty())
        GTEST_SKIP() << "needs a program that runs itself: an emulator's own descriptors share the limit";
    // Four of eight free: each file is reopened by its whole /proc path.
    open_files_limit = 8;
    expect_neither_opened("/proc/self/fd paths");
}

TEST_F(SwappedAtItsLookUp, AnEntrySwappedInAtTheRenameIsToldAndNotCounted)
{
    // After the last look, at the rename itself: a rename by name moves
    // whatever the name holds then. A look at the new name finds that it is
    // not the file that was read, in each of the ways a rename is made.
    const struct {
        partner_kind kind;
        const char* partner;
        const char* left;  // what the new name holds afterwards
    } partners[] = {{a_fifo, "elsewhere/pipe", "special"},
                    {a_link_to_a_device, "elsewhere/zero link", "link:/dev/zero"},
                    {another_file, "elsewhere/other", "file:another file"}};
    for (const char* fault : {"", "no-noreplace", "no-links"}) {
        for (const auto& p : partners) {
            SCOPED_TRACE(std::string(fault) + ", " + p.partner);
            const std::string name = lay_out(p.kind, 0, p.partner);
            std::unique_ptr<fifo_writer> writer;
            if (p.kind == a_fifo)
                writer.reset(new fifo_writer(at(p.partner)));
            std::vector<std::string> settings = {"KELVAST_EXCHANGE_AT_RENAME=1"};
            if (*fault != '\0')
                settings.push_back(std::string("KELVAST_FAULT=") + fault);

            const run_result result = run_swapped(test_program(), name, p.partner, settings);

            EXPECT_EQ(result.out, summary(0));
            EXPECT_EQ(result.err, "kelvast: dumps/" + name +
                                      ": renamed to dumps/31.SG1, which is not the file that was read\n");
            EXPECT_EQ(result.status, 1);
            if (writer) {
                EXPECT_TRUE(writer->still_waiting()) << "the FIFO was opened";
            }
            const folder_listing after = list_folder(at("dumps"));
            EXPECT_EQ(after.count(name), 0u);
            EXPECT_EQ(after.at("31.SG1"), p.left);
            EXPECT_EQ(read_whole(at(p.partner)), forged(flicky, 4096, 210));
        }
    }
}

TEST_F(SwappedAtItsLookUp, WithoutProcNeitherAFifoNorADeviceStopsTheRun)
{
    expect_not_stopped({"KELVAST_NO_PROC=1"});
}

TEST_F(SwappedAtItsLookUp, WithOneDescriptorFreeNeitherAFifoNorADeviceStopsTheRun)
{
    if (!test_runner().empty())
        GTEST_SKIP() << "needs a program that runs itself: an emulator's own descriptors share the limit";
    // Standard input, output and error and the folder take four of five.
    open_files_limit = 5;
    expect_not_stopped({});
}

}  // namespace
