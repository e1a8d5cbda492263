// Entries that are not plain files, and failures.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <set>

#include <sys/stat.h>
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

TEST_F(PosixOnly, ReportsARenameThatFailsForAnotherReason)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    write("dumps/other.sg", forged(unknown));
    const folder_listing before = list_folder(at("dumps"));
    if (!make_unwritable("dumps"))
        GTEST_SKIP() << "cannot make a folder refuse renames here";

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

}  // namespace
