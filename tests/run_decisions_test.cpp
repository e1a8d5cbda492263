// The run's decisions at the exact call, on the scripted fake: when a known
// dump is read a second time and what that read decides, what the look
// just before the rename and the look after it decide, and what each is
// told as. The end-to-end suites show the same on real file systems.
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string banner = "Quenvale Renaming tool v1.1\nSearching for *.sg files\n";
// What a file is told as when its bytes cannot be vouched for, wherever that shows: at the stamp
// after a read, at the last look or by the checksum of a second read. The scripts call the file
// x.sg; the messages put the folder before it.
const char changed_line[] = "kelvast: dumps/x.sg: changed while it was read; not renamed";

// The whole of the expected standard output, compared exactly. summary(1) is the two banner lines,
// an empty line and "1 files renamed": the plural stays for one file.
std::string summary(int renamed)
{
    return banner + "\n" + std::to_string(renamed) + " files renamed\n";
}

// Where lines{...} holds more than one string inside EXPECT_EQ it needs parentheses around it, as
// the preprocessor would take the commas between the braces for macro arguments.
typedef std::vector<std::string> lines;

// Gives each test a fake of its own and checks after the body that no file was left open. Tests
// that run through a table make a new fake for each case, so that calls, errors and files of one
// case cannot reach the next. TearDown() does not see those, and open_names() has to be asked in
// the loop.
class OnTheFake : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(system.open_names(), lines{}) << "left open"; }

    // How many times `name` was opened for reading.
    std::size_t opens_of(const std::string& name) const
    {
        // calls_on() also gives the reads, stamps and looks, so the lines that are no open are
        // taken off. For open, read, stamp, close, look, open, read, stamp, close, rename on x.sg
        // that is 10 less 8, which gives 2.
        return system.calls_on(name).size() - count_other_calls(name);
    }
    std::size_t count_other_calls(const std::string& name) const
    {
        std::size_t others = 0;
        for (const std::string& line : system.calls_on(name))
            others += line != "open " + name;
        return others;
    }

    fake_platform system;
};

// --- Read once, or twice --------------------------------------------------

class ReadingAgain : public OnTheFake {};

TEST_F(ReadingAgain, AnOldDumpWhoseTimesShowWritesIsReadOnceAndLookedAtBeforeAndAfterItsRename)
{
    system.add_file("x.sg", dump_bytes(31));
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(system.out, summary(1));
    EXPECT_EQ(system.errors, lines{});
    // The log is compared whole, so a call too many, too few or out of place fails. The stamp has
    // to follow the read to show a write during it, and the look has to come last before the
    // rename to leave the smallest gap.
    EXPECT_EQ(system.log, (lines{"list", "open x.sg", "read x.sg", "stamp x.sg", "times x.sg",
                                 "close x.sg", "look x.sg", "rename x.sg 31.SG1", "look 31.SG1"}));
    EXPECT_EQ(system.listing(), (std::map<std::string, std::string>{{"31.SG1", dump_bytes(31)}}));
}

TEST_F(ReadingAgain, AFileThatIsNoKnownDumpIsReadOnceAndNeitherLookedAtNorRenamed)
{
    // Recent, on a file system whose times show nothing: no second read is
    // of any use where nothing is renamed.
    system.add_file("x.sg", other_bytes(), system.now).times_show_writes = false;
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(system.out, summary(0));
    EXPECT_EQ(system.log, (lines{"list", "open x.sg", "read x.sg", "stamp x.sg", "close x.sg"}));
}

const long long old = 100000;  // 100 s, in the fake's milliseconds

// A known dump whose times may hide a write is read a second time, as the
// last thing before its rename, after its last look; any other is read once.
TEST_F(ReadingAgain, AKnownDumpWhoseTimesMayHideAWriteIsReadAgainJustBeforeItsRename)
{
    struct times_case {
        const char* what;
        long long modified_ago;  // before the open
        long long changed_ago;
        bool change_time_moves_during_read;
        bool times_show_writes;
        bool read_again;
        // Whether the file system is asked whether its times show writes:
        // not where the times already tell that they may hide one.
        bool file_system_asked;
    };
    // 2099 and 2100 hold the limit from both sides: a time less than 2100 ms before the open may
    // hide a write, one exactly 2100 ms before may not. Each of the two times is tried with the
    // other left at 100 s, so that a run which goes by one of them alone fails here.
    const std::vector<times_case> cases = {
        {"old", old, old, false, true, false, true},
        {"modified 2.099 s before its open", 2099, old, false, true, true, false},
        {"modified 2.1 s before its open", 2100, old, false, true, false, true},
        {"changed 2.099 s before its open", old, 2099, false, true, true, false},
        {"changed 2.1 s before its open", old, 2100, false, true, false, true},
        {"modified after its open, by a clock ahead", -500, -500, false, true, true, false},
        {"change time moved during the read", old, old, true, true, true, false},
        {"on a file system whose times do not show writes", old, old, false, false, true, true},
    };
    for (const times_case& given : cases) {
        fake_platform fake;
        fake_file& x = fake.add_file("x.sg", dump_bytes(31));
        x.modified = fake.now - given.modified_ago;
        x.changed = fake.now - given.changed_ago;
        x.times_show_writes = given.times_show_writes;
        // The touch falls after the read and before its stamp, so the two views of the file differ
        // in the change time alone. That is no proof of a write, and the dump is read again
        // instead of being told as changed.
        if (given.change_time_moves_during_read)
            fake.after(call::read, "x.sg", 1, [&fake] { fake.touch("x.sg"); });
        EXPECT_EQ(run_kelvast(fake), 0) << given.what;
        EXPECT_EQ(fake.out, summary(1)) << given.what;
        lines expected = {"open x.sg", "read x.sg", "stamp x.sg"};
        if (given.file_system_asked)
            expected.push_back("times x.sg");
        expected.insert(expected.end(), {"close x.sg", "look x.sg"});
        if (given.read_again)
            expected.insert(expected.end(), {"open x.sg", "read x.sg", "stamp x.sg", "close x.sg"});
        expected.push_back("rename x.sg 31.SG1");
        EXPECT_EQ(fake.calls_on("x.sg"), expected) << given.what;
    }
}

// A write that the times do not show is found by the second read, which
// must give the same checksum.
TEST_F(ReadingAgain, AWriteTheTimesHideIsFoundByTheSecondRead)
{
    struct hidden_write_case {
        const char* what;
        bool recent;
        bool times_show_writes;
        bool during_the_read;  // else between the read and the last look
    };
    // Three ways to hide a write, each tried at two moments. A write during the read comes before
    // the stamp; a later one comes when the first pass has already found the file unchanged. In
    // none of the six does the size or the modification time tell.
    const std::vector<hidden_write_case> cases = {
        {"recent, during the read", true, true, true},
        {"recent, before the last look", true, true, false},
        {"times that hide writes, during the read", false, false, true},
        {"times that hide writes, before the last look", false, false, false},
        {"modification time put back, during the read", false, true, true},
        {"modification time put back, before the last look", false, true, false},
    };
    for (const hidden_write_case& given : cases) {
        fake_platform fake;
        fake_file& x = fake.add_file("x.sg", dump_bytes(31), given.recent ? fake.now : fake.now - old);
        x.times_show_writes = given.times_show_writes;
        const long long modified = x.modified;
        const long long changed = x.changed;
        // The same size, other bytes. Where the times show writes, either the
        // write falls in the tick of the open and moves neither time, or the
        // modification time is put back and only the change time moves.
        const auto rewrite = [&fake, given, modified, changed] {
            fake.write("x.sg", 10, "rewritten", true);
            // The third way is left out here: with old times that do show writes, the change time
            // stays moved, and that alone has to bring about the second read.
            if (given.recent || !given.times_show_writes)
                fake.file("x.sg").changed = changed;
            fake.file("x.sg").modified = modified;
        };
        if (given.during_the_read)
            fake.after(call::read, "x.sg", 1, rewrite);
        else
            fake.before(call::look, "x.sg", 1, rewrite);
        EXPECT_EQ(run_kelvast(fake), 1) << given.what;
        EXPECT_EQ(fake.errors, lines{changed_line}) << given.what;
        EXPECT_EQ(fake.out, summary(0)) << given.what;
        EXPECT_TRUE(fake.has("x.sg")) << given.what;
        EXPECT_EQ(fake.calls(call::rename), lines{}) << given.what;
        EXPECT_EQ(fake.open_names(), lines{}) << given.what;
    }
}

TEST_F(ReadingAgain, AChangeOfModeAfterTheReadLeavesTheDumpRenamedAfterASecondRead)
{
    system.add_file("x.sg", dump_bytes(31));
    // touch() stands for a change of mode: the change time moves and the bytes stay. At the last
    // look that leads to a second read; a moved modification time is told at once, without one, as
    // TheLastLook checks.
    system.before(call::look, "x.sg", 1, [this] { system.touch("x.sg"); });
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(system.out, summary(1));
    EXPECT_EQ(opens_of("x.sg"), 2u);
    EXPECT_TRUE(system.has("31.SG1"));
}

TEST_F(ReadingAgain, WhatTheSecondOpenOrReadMeetsIsTold)
{
    struct meets_case {
        const char* what;
        std::function<void(fake_platform&)> script;
        std::string told;
    };
    // The 2 picks the second open or read of x.sg. The first pass makes one of each, so it goes
    // through undisturbed, and the last look still finds the file as it was.
    const std::vector<meets_case> cases = {
        {"the open fails",
         [](fake_platform& fake) { fake.fail(call::open, "x.sg", 2, "Permission denied"); },
         "kelvast: dumps/x.sg: Permission denied"},
        {"the read fails",
         [](fake_platform& fake) { fake.fail(call::read, "x.sg", 2, "Input/output error"); },
         "kelvast: dumps/x.sg: Input/output error"},
        {"a FIFO is opened",
         [](fake_platform& fake) {
             // The inner lambda runs long after the outer one has returned. It may, since its
             // reference is to the loop's fake, which lives until the end of the case, and not to
             // the parameter.
             fake.before(call::open, "x.sg", 2, [&fake] { fake.replace_with_fifo("x.sg"); });
         },
         changed_line},
        {"the file grows during it",
         [](fake_platform& fake) {
             fake.after(call::read, "x.sg", 2, [&fake] { fake.write("x.sg", 100, "more"); });
         },
         changed_line},
    };
    for (const meets_case& given : cases) {
        fake_platform fake;
        fake.add_file("x.sg", dump_bytes(31), fake.now);  // recent: read again
        given.script(fake);
        EXPECT_EQ(run_kelvast(fake), 1) << given.what;
        EXPECT_EQ(fake.errors, lines{given.told}) << given.what;
        EXPECT_EQ(fake.out, summary(0)) << given.what;
        EXPECT_EQ(fake.calls(call::rename), lines{}) << given.what;
        EXPECT_EQ(fake.open_names(), lines{}) << given.what;
    }
}

// --- The first read ---------------------------------------------------------

class TheFirstRead : public OnTheFake {};

TEST_F(TheFirstRead, AFileThatChangesDuringItsReadIsToldKnownOrNot)
{
    struct change_case {
        const char* what;
        std::function<void(fake_platform&)> change;
    };
    // Each change comes between the first read and its stamp. The checksum may then be of bytes
    // that were never together in the file, so even one that is in no row is not taken as an
    // answer.
    const std::vector<change_case> cases = {
        {"grows", [](fake_platform& fake) { fake.write("x.sg", 100, "more"); }},
        {"shrinks", [](fake_platform& fake) { fake.file("x.sg").bytes.resize(50); }},
        {"is written in place",
         [](fake_platform& fake) {
             fake.now += 5;
             fake.write("x.sg", 0, "new");
         }},
    };
    for (const change_case& given : cases)
        for (const bool known : {true, false}) {
            fake_platform fake;
            fake.add_file("x.sg", known ? dump_bytes(31) : other_bytes());
            fake.after(call::read, "x.sg", 1, [&] { given.change(fake); });
            EXPECT_EQ(run_kelvast(fake), 1) << given.what << known;
            EXPECT_EQ(fake.errors, lines{changed_line}) << given.what << known;
            EXPECT_EQ(fake.calls(call::rename), lines{}) << given.what << known;
            EXPECT_EQ(fake.open_names(), lines{}) << given.what;
        }
}

TEST_F(TheFirstRead, IsTakenToTheSizeAtTheOpenOrToTheEndWhereThereIsNone)
{
    // Bytes added after the open are not taken in: the checksum is that of
    // what was there, and the stamp after the read tells of the growth.
    system.add_file("x.sg", dump_bytes(31, 70000));
    // A size of 0 cannot serve as a limit, so this file is read until a read gives nothing: the
    // first takes its 300 bytes, the second finds the end.
    system.add_file("y.sg", dump_bytes(43, 300)).reported_size = 0;  // made up as it is read
    system.before(call::read, "x.sg", 2, [this] { system.file("x.sg").bytes += "grown"; });
    EXPECT_EQ(run_kelvast(system), 1);
    EXPECT_EQ(system.errors, lines{changed_line});
    // Two reads of x.sg, with no third to look for the end: reading stops at the 70000 bytes of
    // the open. The growth is told, and y.sg is still renamed after it.
    EXPECT_EQ(system.calls(call::read),
              (lines{"read x.sg", "read x.sg", "read y.sg", "read y.sg"}));
    EXPECT_TRUE(system.has("43.SG1"));
}

// --- The last look ----------------------------------------------------------

class TheLastLook : public OnTheFake {};

TEST_F(TheLastLook, ADumpWhoseNameNoLongerHoldsItAsReadIsNotRenamed)
{
    struct look_case {
        const char* what;
        std::function<void(fake_platform&)> change;
        std::string told;
    };
    // In each case the first pass has ended well, and it falls to the last look to notice. Kind of
    // entry, identity, size and modification time are tried in turn; where the look itself fails,
    // its own reason is told instead of the changed line.
    const std::vector<look_case> cases = {
        {"a FIFO", [](fake_platform& fake) { fake.replace_with_fifo("x.sg"); }, changed_line},
        {"a folder", [](fake_platform& fake) { fake.add_folder("x.sg"); }, changed_line},
        {"another file with the same bytes",
         [](fake_platform& fake) {
             // A copy by value, as the entry is about to be replaced. Bytes, size and both times
             // are then made equal, so the file's identity is all that is left to tell the two
             // apart.
             const fake_file old = fake.file("x.sg");
             fake_file& copy = fake.replace_with_file("x.sg", old.bytes);
             copy.modified = old.modified;
             copy.changed = old.changed;
         },
         changed_line},
        {"the file grown", [](fake_platform& fake) { fake.write("x.sg", 100, "more"); }, changed_line},
        {"a new modification time",
         [](fake_platform& fake) { fake.file("x.sg").modified += 1; },
         changed_line},
        {"nothing", [](fake_platform& fake) { fake.remove("x.sg"); },
         "kelvast: dumps/x.sg: No such file or directory"},
        {"what cannot be looked at",
         [](fake_platform& fake) { fake.fail(call::look, "x.sg", 1, "Input/output error"); },
         "kelvast: dumps/x.sg: Input/output error"},
    };
    for (const look_case& given : cases) {
        fake_platform fake;
        fake.add_file("x.sg", dump_bytes(31));
        fake.after(call::close, "x.sg", 1, [&] { given.change(fake); });
        EXPECT_EQ(run_kelvast(fake), 1) << given.what;
        EXPECT_EQ(fake.errors, lines{given.told}) << given.what;
        EXPECT_EQ(fake.out, summary(0)) << given.what;
        EXPECT_EQ(fake.calls(call::rename), lines{}) << given.what;
        // Nothing is opened once the look has told.
        EXPECT_EQ(fake.calls(call::open), lines{"open x.sg"}) << given.what;
    }
}

// --- The rename and the look after it -------------------------------------

class TheRename : public OnTheFake {};

TEST_F(TheRename, WhatTheRenameMeetsIsToldOrPassedOver)
{
    // renamed is what the summary counts, and it is 0 in each case: a file that went to the new
    // name but is not the one that was read, or cannot be checked, is not counted either.
    struct rename_case {
        const char* what;
        std::function<void(fake_platform&)> script;
        int status;
        lines told;
        int renamed;
    };
    const std::vector<rename_case> cases = {
        {"the new name taken", [](fake_platform& fake) { fake.add_file("31.SG1", "mine"); }, 0, {}, 0},
        {"the file moved away",
         [](fake_platform& fake) {
             fake.before(call::rename, "x.sg", 1, [&fake] { fake.remove("x.sg"); });
         },
         1, {"kelvast: dumps/x.sg: No such file or directory"}, 0},
        {"a failure",
         [](fake_platform& fake) { fake.fail(call::rename, "x.sg", 1, "Permission denied"); },
         1, {"kelvast: dumps/x.sg: cannot rename to dumps/31.SG1: Permission denied"}, 0},
        {"a FIFO put under the old name",
         [](fake_platform& fake) {
             fake.before(call::rename, "x.sg", 1, [&fake] { fake.replace_with_fifo("x.sg"); });
         },
         1, {"kelvast: dumps/x.sg: renamed to dumps/31.SG1, which is not the file that was read"}, 0},
        {"another file with the same bytes put under the old name",
         [](fake_platform& fake) {
             // The bytes, and so the checksum, are the same; the look at 31.SG1 after the rename
             // has to compare which file it is.
             fake.before(call::rename, "x.sg", 1,
                         [&fake] { fake.replace_with_file("x.sg", dump_bytes(31)); });
         },
         1, {"kelvast: dumps/x.sg: renamed to dumps/31.SG1, which is not the file that was read"}, 0},
        {"a new name that cannot be looked at",
         [](fake_platform& fake) { fake.fail(call::look, "31.SG1", 1, "Input/output error"); },
         1,
         {"kelvast: dumps/x.sg: renamed to dumps/31.SG1, which cannot be looked at: Input/output error"},
         0},
    };
    for (const rename_case& given : cases) {
        fake_platform fake;
        fake.add_file("x.sg", dump_bytes(31));
        given.script(fake);
        EXPECT_EQ(run_kelvast(fake), given.status) << given.what;
        EXPECT_EQ(fake.errors, given.told) << given.what;
        EXPECT_EQ(fake.out, summary(given.renamed)) << given.what;
        EXPECT_EQ(fake.open_names(), lines{}) << given.what;
    }
}

TEST_F(TheRename, AFileOnAnotherVolumeWithTheSameIndexIsNotTheFileRead)
{
    system.add_file("x.sg", dump_bytes(31));
    system.before(call::rename, "x.sg", 1, [this] {
        // Taken before the replacement, since x.sg names another file after it. With the index put
        // back, a comparison that left out the volume would count this as renamed.
        const std::uint64_t index = system.file("x.sg").index;
        fake_file& other = system.replace_with_file("x.sg", dump_bytes(31));
        other.index = index;
        other.volume = 2;
    });
    EXPECT_EQ(run_kelvast(system), 1);
    EXPECT_EQ(system.errors,
              lines{"kelvast: dumps/x.sg: renamed to dumps/31.SG1, which is not the file that was read"});
}

// --- The run as a whole -----------------------------------------------------

class ExaminedAndTold : public OnTheFake {};

TEST_F(ExaminedAndTold, OnlyNamesEndingInDotSgInAnyCaseAreExaminedAndOnlyFilesOpened)
{
    // The listing then gives names without their kinds, so pipe.sg and folder.sg cannot be passed
    // over on its word and have to be recognized later.
    system.listing_tells_types = false;
    system.add_file("a.sg", dump_bytes(1));
    system.add_file("B.SG", dump_bytes(2));
    system.add_file("c.Sg", dump_bytes(3));
    system.add_file("d.sg1", dump_bytes(4));
    system.add_file("e.sg.bak", dump_bytes(5));
    system.add_file("sg", dump_bytes(6));
    system.add_file(".sg", dump_bytes(7));
    system.add_fifo("pipe.sg");
    system.add_folder("folder.sg");
    system.add_link("link.sg", "target");
    system.add_file("target", dump_bytes(8));
    EXPECT_EQ(run_kelvast(system), 0);
    // The five are a.sg, B.SG, c.Sg, .sg and link.sg. The link is read through to the bytes of
    // target, dump 8, but it is the link that gets the name 8.SG1, while target keeps its own.
    EXPECT_EQ(system.out, summary(5));
    EXPECT_EQ(system.errors, lines{});
    EXPECT_EQ(system.listing(), (std::map<std::string, std::string>{
                                    {"1.SG1", dump_bytes(1)},
                                    {"2.SG1", dump_bytes(2)},
                                    {"3.SG1", dump_bytes(3)},
                                    {"7.SG1", dump_bytes(7)},
                                    {"8.SG1", "-> target"},
                                    {"d.sg1", dump_bytes(4)},
                                    {"e.sg.bak", dump_bytes(5)},
                                    {"folder.sg", "folder"},
                                    {"pipe.sg", "FIFO"},
                                    {"sg", dump_bytes(6)},
                                    {"target", dump_bytes(8)},
                                }));
}

TEST_F(ExaminedAndTold, FailuresAreToldOnePerLineAndMakeTheStatusOne)
{
    system.add_file("a.sg", dump_bytes(1));
    system.add_link("b.sg", "nowhere");
    system.add_file("c.sg", dump_bytes(3));
    system.fail(call::read, "c.sg", 1, "Input/output error");
    system.add_file("d.sg", dump_bytes(4));
    EXPECT_EQ(run_kelvast(system), 1);
    EXPECT_EQ(system.errors, (lines{"kelvast: dumps/b.sg: No such file or directory",
                                    "kelvast: dumps/c.sg: Input/output error"}));
    EXPECT_EQ(system.out, summary(2));
}

TEST_F(ExaminedAndTold, AListingThatFailsIsToldForTheFolder)
{
    system.add_file("a.sg", dump_bytes(1));
    system.fail(call::list, "", 1, "Permission denied");
    EXPECT_EQ(run_kelvast(system), 1);
    EXPECT_EQ(system.errors, lines{"kelvast: dumps: Permission denied"});
    EXPECT_EQ(system.out, summary(0));
}

TEST_F(ExaminedAndTold, OutputThatCannotBeWrittenIsNoSuccess)
{
    system.add_file("a.sg", dump_bytes(1));
    system.output_failure = "No space left on device";
    EXPECT_EQ(run_kelvast(system), 1);
    EXPECT_EQ(system.errors, lines{"kelvast: standard output: No space left on device"});
    // The rename came before the output failed and is not taken back; the status and the error
    // line say that the run was no success.
    EXPECT_TRUE(system.has("1.SG1"));
}

TEST_F(ExaminedAndTold, ANameThatCouldDriveTheTerminalIsQuoted)
{
    system.add_link("\x1b[2J.sg", "nowhere");
    EXPECT_EQ(run_kelvast(system), 1);
    // The message has the escape byte as text. The path is told in three pieces, 'dumps/', $'\e'
    // and '[2J.sg', which a shell that knows the $'...' form joins to the one name again.
    EXPECT_EQ(system.errors, lines{"kelvast: 'dumps/'$'\\e''[2J.sg': No such file or directory"});
}

}  // namespace
