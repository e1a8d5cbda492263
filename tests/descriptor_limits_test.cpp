// Under any open-files limit from 5 up, small from the start or lowered
// while the program runs, every file is examined, and a failed read leaves
// nothing open behind it. (The window's own bound is with the window's
// cases, and names swapped in where descriptors are few with what is never
// opened.)
#include "harness.h"

#include "known_dumps.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Under an open-files limit, small from the start or lowered while the
// program runs: a folder of 30 known dumps and 120 other files.
class UnderALimit : public RunsItself<ShimTest> {
protected:
    void SetUp() override
    {
        RunsItself<ShimTest>::SetUp();
        if (IsSkipped())
            return;
        make_folder("dumps");
        for (std::size_t row = 0; row < 30; ++row) {
            const std::string name = "dump " + std::to_string(row) + ".sg";
            write("dumps/" + name, forged(known_dumps[row].crc, 2048, static_cast<unsigned>(row)));
            renames.push_back({name, std::to_string(row + 1) + ".SG1"});
        }
        for (int i = 0; i < 120; ++i)
            write("dumps/other " + std::to_string(i) + ".sg",
                  forged(0x50000000u + static_cast<std::uint32_t>(i), 2048, 500 + i));
        before = list_folder(at("dumps"));
    }

    // Runs `with` on the folder as it was, with `settings` for the shim;
    // every file is examined and every dump renamed, without a word.
    void expect_all_renamed(const std::string& with, const std::vector<std::string>& settings)
    {
        remove_tree(at("dumps"));
        make_folder("dumps");
        for (const auto& entry : before)
            write("dumps/" + entry.first, entry.second.substr(5));
        unlink((output + "/calls").c_str());
        environment = settings;
        preload_shim();
        program = with;

        const run_result result = run({"dumps"});

        program.clear();
        EXPECT_EQ(result.out, summary(30));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
    }

    // The figure of a line of the shim's log that starts with `start`.
    int logged(const std::string& start)
    {
        for (const std::string& line : lines_of(read_whole(output + "/calls")))
            if (line.rfind(start + " ", 0) == 0)
                return std::stoi(line.substr(start.size() + 1));
        ADD_FAILURE() << "no line \"" << start << " N\" in the shim's log";
        return -1;
    }

    folder_listing before;
    std::vector<std::pair<std::string, std::string>> renames;
};

TEST_F(UnderALimit, EveryFileIsExaminedFromALimitOfFiveUp)
{
    // Standard input, output and error and the folder take four. With one
    // free, each file is looked at, then opened; with two, reopened by its
    // whole /proc path, which the window leaves room for; /proc/self/fd is
    // kept open as a folder only where descriptors are plentiful.
    const struct {
        unsigned limit;
        int inherited;            // descriptors open before the program starts
        bool in_folder, by_path;  // whether files are reopened through /proc so
    } cases[] = {
        {5, 0, false, false}, {6, 0, false, true},  {7, 0, false, true},   {8, 0, false, true},
        {9, 0, false, true},  {63, 0, false, true}, {64, 0, true, false}, {1024, 0, true, false},
        // A limit that would keep it, but with fewer than 16 descriptors
        // free at the start: by path.
        {64, 50, false, true},
    };
    for (const auto& c : cases) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.inherited) +
                         " inherited, " + with);
            open_files_limit = c.limit;

            expect_all_renamed(with, {"KELVAST_HOLD_DESCRIPTORS=" + std::to_string(c.inherited)});

            EXPECT_EQ(logged("opens refused for want of a descriptor"), 0);
            EXPECT_EQ(logged("reopens through the folder /proc/self/fd") > 0, c.in_folder);
            EXPECT_EQ(logged("reopens through /proc/self/fd paths") > 0, c.by_path);
        }
    }
}

TEST_F(UnderALimit, EveryFileIsExaminedWhenTheLimitIsLoweredWhileItRuns)
{
    // After the first read, the limit leaves one descriptor free below it
    // (standard input, output and error, the folder and /proc/self/fd take
    // five of six): each later open finds one where the reopen through
    // /proc wants two, and the files opened ahead hold descriptors above it.
    for (const std::string& with : {test_program(), window0_program()}) {
        SCOPED_TRACE(with);
        open_files_limit = 1024;

        expect_all_renamed(with, {"KELVAST_LIMIT_AFTER_READ=6", "KELVAST_NOT_IN_MEMORY=1"});

        // Met, and then not tried again and again: no more is opened ahead,
        // and each file is refused at most its reopen, a known dump written
        // a moment ago also the one of its read just before its rename.
        const int refused = logged("opens refused for want of a descriptor");
        EXPECT_GT(refused, 0);
        EXPECT_LE(refused, 150 + 30 + 2);
    }
}

class FailedReadsUnderALimit : public RunsItself<PosixProgramTest> {};

// A file whose read fails leaves nothing open behind it: a folder of many
// such files fits an open-files limit of a few descriptors.
TEST_F(FailedReadsUnderALimit, ManyFilesThatCannotBeReadFitASmallOpenFilesLimit)
{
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

}  // namespace
