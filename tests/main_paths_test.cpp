// The main paths and the arguments: what is renamed and what is said, which
// folder is worked on, and the static program where there is nothing else.
#include "harness.h"
#include "run_test_config.h"

#include "known_dumps.h"

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The other tests build their dumps with forged(), so their results mean something only if it
// really hits the requested checksum. Four bytes is the smallest size that can reach any 32-bit
// value, and 0 and 0xFFFFFFFF are the ends of the range.
TEST(Fixtures, ForgedBytesHaveTheChosenChecksum)
{
    for (std::uint32_t crc : {flicky, lode_runner, unknown, 0u, 0xFFFFFFFFu})
        for (std::size_t size : {4u, 5u, 1000u})
            EXPECT_EQ(crc_of(forged(crc, size, static_cast<unsigned>(size))), crc);
}

// --- The main paths ---------------------------------------------------------

class MainPaths : public ProgramTest {};

// Of the eight files, five are .sg files with a checksum from the table, and each takes its dump
// number as its name: flicky is at index 30, so game.sg becomes 31.SG1. The unknown, the empty and
// the .txt file must keep their names without a message.
TEST_F(MainPaths, RenamesKnownDumpsAndLeavesEverythingElseAlone)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    write("dumps/first.sg", forged(first_dump, 16384, 2));
    write("dumps/last.sg", forged(last_dump, 32768, 3));
    write("dumps/lode.sg", forged(lode_runner, 4096, 4));
    write("dumps/galaga.sg", forged(galaga, 8192, 5));
    write("dumps/homebrew.sg", forged(unknown));
    write("dumps/empty.sg", "");
    // This one has a known checksum, so only its extension keeps it from being renamed.
    write("dumps/flicky.txt", forged(flicky, 8192, 6));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(5));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"},
                                                              {"first.sg", "1.SG1"},
                                                              {"last.sg", "83.SG1"},
                                                              {"lode.sg", "43.SG1"},
                                                              {"galaga.sg", "62.SG1"}}));
}

// After the first run the file is called 31.SG1 and still has a known checksum, so the second run
// must neither rename it nor count it.
TEST_F(MainPaths, SecondRunFindsNothingMoreToDo)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    // An assertion, because a failed first run would make the listing taken next worthless as a
    // reference.
    ASSERT_EQ(run({"dumps"}).out, summary(1));
    const folder_listing after_first = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), after_first);
}

// Finding nothing to rename still gives status 0; status 1 is expected where the folder itself
// cannot be searched.
TEST_F(MainPaths, FolderWithoutDumpFilesIsASuccess)
{
    make_folder("dumps");
    write("dumps/readme.txt", "not a dump");
    const run_result result = run({"dumps"});
    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(MainPaths, EveryKnownDumpGetsItsNumberAmongManyOtherFiles)
{
    make_folder("dumps");
    for (int row = 0; row < 83; ++row)
        write("dumps/dump " + std::to_string(row + 1) + ".sg",
              forged(known_dumps[row].crc, 1024, static_cast<unsigned>(row)));
    // These checksums run from 0x10000000 to 0x1000018F, a span with no table entry in it; the
    // nearest above is 0x10CDEBCE.
    for (int other = 0; other < 400; ++other)
        write("dumps/other " + std::to_string(other) + ".sg",
              forged(0x10000000u + static_cast<std::uint32_t>(other), 256,
                     static_cast<unsigned>(other + 100)));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    // Dumps 62 and 63 share a checksum: one of the two files becomes 62,
    // and 63 is never given.
    EXPECT_EQ(result.out, summary(82));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const folder_listing after = list_folder(at("dumps"));
    std::vector<std::pair<std::string, std::string>> renames;
    // This gives 81 renames; the pair sharing a checksum adds one more below, which makes the 82
    // in the summary.
    for (int number = 1; number <= 83; ++number)
        if (number != 62 && number != 63)
            renames.push_back({"dump " + std::to_string(number) + ".sg",
                               std::to_string(number) + ".SG1"});
    // Which file of the pair is handled first is left open, so the listing decides: if "dump
    // 62.sg" is still there, it was "dump 63.sg" that became 62.SG1.
    renames.push_back({after.count("dump 62.sg") ? "dump 63.sg" : "dump 62.sg", "62.SG1"});
    EXPECT_EQ(after, with_renames(before, renames));
}

// --- The arguments ----------------------------------------------------------

class Arguments : public ProgramTest {};

TEST_F(Arguments, WorksOnTheFolderHoweverItIsNamed)
{
    struct folder_case {
        std::vector<std::string> args;
        // The folder the program is started in. With "" the relative names in args are resolved
        // where the test's own files lie.
        std::string cwd;
        bool windows_only;
    };
    const folder_case cases[] = {
        {{}, "dumps", false},           // no argument: the current folder
        {{""}, "dumps", false},         // an empty argument: the same
        {{"dumps"}, "", false},
        {{"dumps/"}, "", false},        // a trailing slash
        {{"./dumps"}, "", false},
        {{"dumps\\"}, "", true},        // a trailing backslash
        // A folder reached through a link is that folder.
        {{"dumps link"}, "", false},
        {{"link to the link"}, "", false},
        {{"dumps link/"}, "", false},
        {{}, "dumps link", false},
    };
    make_folder("dumps");
    link_to("dumps link", "dumps");
    link_to("link to the link", "dumps link");
    for (const folder_case& c : cases) {
        // Elsewhere a backslash is an ordinary character in a file name, so "dumps\" would name a
        // different folder.
        if (c.windows_only && !testing_windows_build())
            continue;
        // With no arguments there is no args[0] to read, so that case needs a label of its own.
        const std::string what = c.args.empty() ? "(none)" : "'" + c.args[0] + "'";
        SCOPED_TRACE("argument " + what);
        write("dumps/game.sg", forged(flicky));
        const folder_listing before = list_folder(at("dumps"));

        const run_result result = run(c.args, c.cwd);

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
        // Each case writes game.sg afresh and expects it to become 31.SG1, so the name has to be
        // free again before the next one.
        unlink(at("dumps/31.SG1").c_str());
    }
}

// The number of arguments alone decides: the first set names a folder that exists, the second none
// that do, and both get the same usage line with status 0.
TEST_F(Arguments, MoreThanOneArgumentPrintsTheUsageAndTouchesNothing)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dumps", "dumps"}, std::vector<std::string>{"a", "b", "c"}}) {
        const run_result result = run(args);
        EXPECT_EQ(result.out, std::string(banner) + usage_line);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(list_folder(at("dumps")), before);
}

TEST_F(Arguments, HelpAndVersionAreAnsweredAndNothingIsTouched)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));
    std::vector<std::string> help = {"--help", "-h"};
    if (testing_windows_build())
        help.insert(help.end(), {"/?", "-?"});
    // A folder that is itself called --help can only be given with a path in front, and the help
    // text has to show that form.
    const std::string folder_hint = testing_windows_build() ? ".\\--help" : "./--help";
    for (const std::string& option : help) {
        SCOPED_TRACE(option);
        // Started inside dumps, where a search begun by mistake would rename game.sg and show up
        // in the final listing.
        const run_result result = run({option}, "dumps");
        // The title alone: nothing is searched.
        EXPECT_EQ(result.out.rfind("Quenvale Renaming tool v1.1\n" + std::string(usage_line) + "\n", 0),
                  0u)
            << result.out;
        EXPECT_EQ(result.out.find("Searching"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("--version"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(folder_hint), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Exit status"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    const run_result version = run({"--version"}, "dumps");
    EXPECT_EQ(version.out, "kelvast " KELVAST_FULL_VERSION "\n"
                           "Copyright (c) 2026 The kelvast developers, under the MIT license.\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
    // Only as the one argument: with another, the usage line as ever.
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const run_result two = run({option, "dumps"});
        EXPECT_EQ(two.out, std::string(banner) + usage_line);
        EXPECT_EQ(two.status, 0);
    }
    EXPECT_EQ(list_folder(at("dumps")), before);
}

// Covers a missing name, a plain file, a name of 5000 characters and two patterns that would match
// "dumps" if they were expanded. Each run still prints a summary of zero renames, but ends with
// status 1 and one error line.
TEST_F(Arguments, FolderThatCannotBeSearchedIsReported)
{
    write("file.txt", forged(flicky));
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));
    // A folder argument is a name, never a pattern that could reach "dumps".
    for (const std::string& folder : {std::string("missing"), std::string("file.txt"),
                                      std::string(5000, 'a'), std::string("dump*"),
                                      std::string("dump?")}) {
        // Cut to 20 characters so that the long name does not flood the output.
        SCOPED_TRACE(folder.substr(0, 20));
        const run_result result = run({folder});
        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.status, 1);
        const std::vector<std::string> lines = lines_of(result.err);
        // An assertion, since lines[0] is read right after it.
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_EQ(lines[0].rfind("kelvast: " + folder + ": ", 0), 0u) << lines[0].substr(0, 80);
        // Some reason must follow the folder name, but its wording is not checked.
        EXPECT_GT(lines[0].size(), ("kelvast: " + folder + ": ").size());
    }
    EXPECT_EQ(read_whole(at("file.txt")), forged(flicky));
    EXPECT_EQ(list_folder(at("dumps")), before);
}

// --- Where there is nothing but the program ---------------------------------

// The statically linked programs are for systems that may hold nothing of
// Debian's: they must run where there is nothing but themselves.
class StaticProgram : public StaticProgramTest {
protected:
    // Changing the root directory is a privileged operation.
    StaticProgram() { needs(need::root, "for chroot"); }
};

TEST_F(StaticProgram, RunsInAnEmptyRoot)
{
    // The root holds the program and the dumps, and for another processor
    // the emulator, itself a static program; no library, no /dev, no /proc.
    make_folder("empty");
    make_folder("empty/dumps");
    write("empty/dumps/game.sg", forged(flicky));
    ASSERT_EQ(run_program({"cp", "--", test_program(), at("empty/kelvast")}), 0);
    // The finished command is chroot, the new root, the emulator if there is one, /kelvast and
    // /dumps. Everything after the first argument is looked up inside the new root, hence the
    // paths without "empty".
    std::vector<std::string> args = {at("empty")};
    if (!test_runner().empty()) {
        // The runner may be given as a bare command name, but cp needs the path of the file
        // itself.
        const std::string emulator = command_path(test_runner());
        ASSERT_FALSE(emulator.empty()) << test_runner() << " is not on PATH";
        ASSERT_EQ(run_program({"cp", "--", emulator, at("empty/emulator")}), 0);
        args.push_back("/emulator");
    }
    args.insert(args.end(), {"/kelvast", "/dumps"});
    const folder_listing before = list_folder(at("empty/dumps"));

    // run() now starts chroot in place of the tested program. chroot belongs to the host, so the
    // runner must not be put in front of it; the emulator is already among the arguments, to be
    // started inside the new root.
    program = "chroot";
    use_runner = false;
    const run_result result = run(args);

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("empty/dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
}

}  // namespace
