// The rename: it never replaces a file, also on file systems without the
// no-replace rename or hard links, real (exFAT) and played (the shim), when
// a call fails after acting, and when two runs work on one folder at once.
#include "harness.h"

#include "known_dumps.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace {

// --- Names that are taken ---------------------------------------------------

class Rename : public ProgramTest {};

TEST_F(Rename, NeverReplacesAFileThatHasTheNewName)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    write("dumps/31.SG1", "an earlier file");
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

TEST_F(Rename, OfTwoCopiesOfADumpOnlyOneIsRenamed)
{
    make_folder("dumps");
    write("dumps/a.sg", forged(flicky, 8192, 1));
    write("dumps/b.sg", forged(flicky, 8192, 2));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const folder_listing after = list_folder(at("dumps"));
    const std::string moved = after.count("a.sg") ? "b.sg" : "a.sg";
    EXPECT_EQ(after, with_renames(before, {{moved, "31.SG1"}}));
}

// Two runs at once on one folder (a double click, a script run twice): each
// file is renamed once, by one of them, and neither says what is not so.
TEST_F(Rename, TwoRunsAtOnceRenameEachFileOnceAndSayOnlyWhatIsTrue)
{
    // Under Wine the two runs start slowly, each at its own pace: more files
    // keep them at work together.
    const bool windows = testing_windows_build();
    const std::size_t others = windows ? 2000 - 82 : 300;
    const int trials = windows ? 4 : 10;
    const std::string start_of_a_name = windows ? "kelvast: dumps\\" : "kelvast: dumps/";
    const std::string not_found = windows ? ": File not found" : ": " + std::string(std::strerror(ENOENT));
    std::vector<std::pair<std::string, std::string>> renames;
    std::map<std::string, std::string> files;
    for (std::size_t row = 0; row < 83; ++row) {
        if (row == 62)  // the same checksum as row 61
            continue;
        const std::string name = "dump " + std::to_string(row) + ".sg";
        files[name] = forged(known_dumps[row].crc, 8192, static_cast<unsigned>(row));
        renames.push_back({name, std::to_string(row + 1) + ".SG1"});
    }
    for (std::size_t i = 0; i < others; ++i)
        files["other " + std::to_string(i) + ".sg"] = forged(unknown, 8192, 1000 + static_cast<unsigned>(i));
    std::vector<std::string> command;
    if (!test_runner().empty())
        command.push_back(test_runner());
    command.push_back(test_program());
    command.push_back("dumps");

    bool retried = false;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        remove_tree(at("dumps"));
        make_folder("dumps");
        for (const auto& file : files)
            write("dumps/" + file.first, file.second);
        const folder_listing expected = with_renames(list_folder(at("dumps")), renames);
        pid_t runs[2];
        for (int i = 0; i < 2; ++i)
            runs[i] = start_program(command, {"LC_ALL=C.UTF-8"}, root,
                                    output + "/out-" + std::to_string(i),
                                    output + "/err-" + std::to_string(i));
        int statuses[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_GT(runs[i], 0);
            statuses[i] = wait_for(runs[i]);
        }
        std::string outs[2];
        std::string errs[2];
        for (int i = 0; i < 2; ++i) {
            outs[i] = plain_line_ends(read_whole(output + "/out-" + std::to_string(i)));
            errs[i] = plain_line_ends(read_whole(output + "/err-" + std::to_string(i)));
        }
        if (!retried && (errs[0].find("wine client error") != std::string::npos ||
                         errs[1].find("wine client error") != std::string::npos)) {
            std::cout << "Wine itself failed, not kelvast; trial " << trial << " once more:\n"
                      << errs[0] << errs[1];
            retried = true;
            --trial;
            continue;
        }

        EXPECT_EQ(list_folder(at("dumps")), expected);
        int counted = 0;
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            // The only thing that can befall a run is a file moved by the
            // other between its last look and its rename: that file is named,
            // as missing.
            for (const std::string& line : lines_of(errs[i])) {
                ASSERT_TRUE(line.rfind(start_of_a_name, 0) == 0 &&
                            line.size() > start_of_a_name.size() + not_found.size() &&
                            line.compare(line.size() - not_found.size(), not_found.size(),
                                         not_found) == 0)
                    << line;
                const std::string name = line.substr(
                    start_of_a_name.size(), line.size() - start_of_a_name.size() - not_found.size());
                EXPECT_EQ(expected.count(name), 0u) << name << " is there still";
                EXPECT_TRUE(std::any_of(renames.begin(), renames.end(),
                                        [&](const auto& r) { return r.first == name; }))
                    << name << " is no dump";
            }
            EXPECT_EQ(statuses[i], errs[i].empty() ? 0 : 1);
            const std::string start = std::string(banner) + "\n";
            ASSERT_EQ(outs[i].rfind(start, 0), 0u) << outs[i];
            const int count = std::atoi(outs[i].c_str() + start.size());
            counted += count;
            EXPECT_EQ(outs[i], summary(count));
        }
        EXPECT_EQ(counted, static_cast<int>(renames.size()));
    }
}

class RenameOnLinux : public PosixProgramTest {};

TEST_F(RenameOnLinux, ReadsThroughALinkAndRenamesTheLinkItself)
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

TEST_F(RenameOnLinux, AHardLinkToTheSameFileStillTakesTheName)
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

TEST_F(RenameOnLinux, ReportsARenameThatFailsForAnotherReason)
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

class RenameOnWindows : public WindowsProgramTest {};

TEST_F(RenameOnWindows, ATargetThatDiffersOnlyInLetterCaseIsNotReplaced)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    write("dumps/31.sg1", "an earlier file");
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

TEST_F(RenameOnWindows, ANameThatIsAlreadyAnotherLinkOfTheFileIsTaken)
{
    // Some file systems report a rename onto another name of the same file
    // done, and change nothing: it is no rename.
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

// --- File systems that lack the no-replace rename, and failures ---------------

// Played by the shim, at the exact call.
class RenameUnderFaults : public ShimTest {};

TEST_F(RenameUnderFaults, RenamesWithoutReplacingWhateverTheFileSystemLacks)
{
    struct fault_case {
        const char* fault;
        // The calls the shim sees for game.sg (known, its new name free) and
        // for taken.sg (known, its new name 1.SG1 taken), in order.
        std::vector<std::string> game_calls;
        std::vector<std::string> taken_calls;
    };
    const fault_case cases[] = {
        {"no-noreplace",
         {"renameat2 game.sg EINVAL", "link game.sg ok", "unlink game.sg ok"},
         {"renameat2 taken.sg EINVAL", "link taken.sg EEXIST"}},
        // The plain rename only after a look has found the name free.
        {"no-links",
         {"renameat2 game.sg EINVAL", "link game.sg EPERM", "rename game.sg ok"},
         {"renameat2 taken.sg EINVAL", "link taken.sg EPERM"}},
        // The old name went although unlink said otherwise: renamed.
        {"unlink-eio-after",
         {"renameat2 game.sg EINVAL", "link game.sg ok", "unlink game.sg EIO"},
         {"renameat2 taken.sg EINVAL", "link taken.sg EEXIST"}},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.fault);
        environment.clear();
        play_fault(c.fault);
        remove_tree(at("dumps"));
        unlink((output + "/calls").c_str());
        make_folder("dumps");
        write("dumps/game.sg", forged(flicky));
        write("dumps/taken.sg", forged(first_dump));
        write("dumps/1.SG1", "an earlier file");
        write("dumps/other.sg", forged(unknown));
        const folder_listing before = list_folder(at("dumps"));

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
        std::vector<std::string> game_calls, taken_calls;
        for (const std::string& call : lines_of(read_whole(output + "/calls"))) {
            if (call.find(" game.sg ") != std::string::npos)
                game_calls.push_back(call);
            else if (call.find(" taken.sg ") != std::string::npos)
                taken_calls.push_back(call);
        }
        EXPECT_EQ(game_calls, c.game_calls);
        EXPECT_EQ(taken_calls, c.taken_calls);
    }
}

TEST_F(RenameUnderFaults, AnUndoThatCannotBeCheckedNeverRemovesTheLastName)
{
    enum names_left { old_name, new_name, both_names };
    struct fault_case {
        const char* fault;
        std::string reason;
        names_left left;  // what the folder holds afterwards
    };
    const std::string eio = std::strerror(EIO);
    const fault_case cases[] = {
        // The old name stays and is the new name's file: the new name goes.
        {"unlink-fails", eio, old_name},
        // The undo acts but says it failed: a look shows the old name alone.
        {"unlink-fails-undo-eio-after", eio, old_name},
        // The new name cannot go either: both stay, and the line says so.
        {"unlink-always-fails", eio + "; the file is now under both names", both_names},
        // Which names hold the file cannot be told: the line says only what
        // may be so, and no name is removed.
        {"unlink-fails-then-stat-eio", eio + "; the file may be under both names", both_names},
        {"unlink-eio-after-then-stat-eio", eio + "; the file may be under both names", new_name},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.fault);
        environment.clear();
        play_fault(c.fault);
        remove_tree(at("dumps"));
        make_folder("dumps");
        write("dumps/game.sg", forged(flicky));
        folder_listing expected = list_folder(at("dumps"));
        if (c.left != old_name)
            expected["31.SG1"] = expected["game.sg"];
        if (c.left == new_name)
            expected.erase("game.sg");

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: dumps/game.sg: cannot rename to dumps/31.SG1: " + c.reason + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(at("dumps")), expected);
    }
}

// The second name was made, and the unlink of the first reported a
// failure: the line says where the file is, as far as a look tells, and a
// name is removed only while the other is seen to hold the same file.
TEST_F(RenameUnderFaults, AFailedUnlinkIsToldAsTheNamesStand)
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
TEST_F(RenameUnderFaults, ARenameThatCannotBeMadeSureOfIsNotMade)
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

// The file's own name gone when it is renamed, as when another run moved it
// meanwhile: told, on each way of renaming.
TEST_F(RenameUnderFaults, AFileGoneAtItsRenameIsReported)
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
TEST_F(RenameUnderFaults, ADanglingLinkAtTheNewNameIsATakenName)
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

class RenameOnExfat : public OnExfat<PosixProgramTest> {};

TEST_F(RenameOnExfat, RenamesWithoutEverReplacing)
{
    write("exfat/dumps/game.sg", forged(flicky));           // a free name
    write("exfat/dumps/taken.sg", forged(first_dump));      // 1.SG1 is taken
    write("exfat/dumps/1.SG1", "an earlier file");
    write("exfat/dumps/case.sg", forged(last_dump));        // 83.SG1 is taken as 83.sg1
    write("exfat/dumps/83.sg1", "an earlier file, in other letters");
    write("exfat/dumps/copy a.sg", forged(lode_runner, 8192, 1));  // two copies of dump 43
    write("exfat/dumps/copy b.sg", forged(lode_runner, 8192, 2));
    const folder_listing before = list_folder(at("exfat/dumps"));

    const run_result result = run({"exfat/dumps"});

    EXPECT_EQ(result.out, summary(2));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const folder_listing after = list_folder(at("exfat/dumps"));
    const std::string copy = after.count("copy a.sg") ? "copy b.sg" : "copy a.sg";
    EXPECT_EQ(after, with_renames(before, {{"game.sg", "31.SG1"}, {copy, "43.SG1"}}));
}

}  // namespace
