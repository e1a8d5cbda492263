// Which names are examined and which folder is worked on: any letter case
// of the extension, names and folders taken literally, in any language,
// named like devices, longer than the system's path limit; a listing that
// fails.
#include "harness.h"

#include "known_dumps.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// --- Names ------------------------------------------------------------------

class Names : public ProgramTest {};

TEST_F(Names, MatchesTheExtensionInAnyLetterCaseAndNothingElse)
{
    make_folder("dumps");
    write("dumps/GAME.SG", forged(flicky));
    write("dumps/Other.Sg", forged(first_dump));
    write("dumps/x.sG", forged(0xD8A87095));  // dump 3
    write("dumps/.sg", forged(0x26ECD094));   // dump 4: the name ends in ".sg"
    write("dumps/x.sg1", forged(last_dump));
    write("dumps/x.sgx", forged(lode_runner));
    write("dumps/x.sg.bak", forged(galaga));
    write("dumps/sg", forged(galaga, 8192, 2));
    write("dumps/notes.msg", forged(0xEA0F2691));    // dump 5
    write("dumps/Flicky.xsg", forged(0x0B4BCA74));   // dump 6
    write("dumps/x.s", forged(0xBE7ED0EB));          // dump 7
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(4));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")),
              with_renames(before, {{"GAME.SG", "31.SG1"}, {"Other.Sg", "1.SG1"},
                                    {"x.sG", "3.SG1"}, {".sg", "4.SG1"}}));
}

TEST_F(Names, TakesNamesAndFoldersLiterally)
{
    struct name_case {
        std::string folder;
        std::string file;
        std::string argument;  // how the folder is named to kelvast
    };
    const name_case cases[] = {
        {"my dumps", "my game.sg", "my dumps"},
        {"%s%n%d", "100%s%n.sg", "%s%n%d"},
        {"-r", "-rf.sg", "-r"},
        {"-x", "-.sg", "-x"},
        // Named like an option, a folder is reached through the current one.
        {"--help", "--.sg", "./--help"},
        {"--version", "--.sg", "./--version"},
        {"-h", "--.sg", "./-h"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.folder + " / " + c.file);
        make_folder(c.folder);
        write(c.folder + "/" + c.file, forged(flicky));
        const folder_listing before = list_folder(at(c.folder));

        const run_result result = run({c.argument});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at(c.folder)), with_renames(before, {{c.file, "31.SG1"}}));
    }
}

class NamesOnWindows : public WindowsProgramTest {};

TEST_F(NamesOnWindows, NamesInAnyLanguageAreExamined)
{
    for (const char* locale : windows_locales) {
        SCOPED_TRACE(locale);
        environment = {locale};
        remove_tree(at("dumps"));
        make_folder("dumps");
        write("dumps/ドラゴン.sg", forged(flicky));
        write("dumps/ザクソン.SG", forged(first_dump));
        write("dumps/한국어.sg", forged(last_dump));
        write("dumps/Café déjà vu.sg", forged(lode_runner));
        // A look-alike beside the name Windows' best fit would fold it to.
        write("dumps/Ōkami.sg", forged(galaga));
        write("dumps/Okami.sg", forged(unknown));
        write("dumps/ñandú.sg", forged(unknown, 8192, 2));
        const folder_listing before = list_folder(at("dumps"));

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(5));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"ドラゴン.sg", "31.SG1"},
                                                                  {"ザクソン.SG", "1.SG1"},
                                                                  {"한국어.sg", "83.SG1"},
                                                                  {"Café déjà vu.sg", "43.SG1"},
                                                                  {"Ōkami.sg", "62.SG1"}}));
    }
}

TEST_F(NamesOnWindows, FoldersInAnyLanguageAreWorkedOn)
{
    // 表 is 0x95 0x5C in code page 932: its second byte is a backslash's.
    const std::string folders[] = {"ダンプ", "ROM一覧表", "ソ"};
    for (const char* locale : windows_locales) {
        environment = {locale};
        for (const std::string& folder : folders) {
            SCOPED_TRACE(std::string(locale) + " " + folder);
            make_folder(folder);
            write(folder + "/game.sg", forged(flicky));
            const folder_listing before = list_folder(at(folder));

            const run_result result = run({folder});

            EXPECT_EQ(result.out, summary(1));
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(list_folder(at(folder)), with_renames(before, {{"game.sg", "31.SG1"}}));
            remove_tree(at(folder));
        }
    }
}

TEST_F(NamesOnWindows, FilesNamedLikeDevicesAreFilesLikeAnyOther)
{
    // Such names come onto sticks written by other systems.
    const std::string names[] = {"CON.sg",  "con.SG",  "NUL.sg",  "AUX.sg",    "PRN.sg",
                                 "COM1.sg", "COM9.sg", "LPT1.sg", "CONIN$.sg", "CONOUT$.sg"};
    for (const char* locale : windows_locales) {
        SCOPED_TRACE(locale);
        environment = {locale};
        remove_tree(at("dumps"));
        make_folder("dumps");
        std::vector<std::pair<std::string, std::string>> renames;
        for (int i = 0; i < 10; ++i) {
            write("dumps/" + names[i], forged(known_dumps[i].crc, 4096, static_cast<unsigned>(i)));
            renames.push_back({names[i], std::to_string(i + 1) + ".SG1"});
        }
        const folder_listing before = list_folder(at("dumps"));

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(10));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
    }
}

TEST_F(NamesOnWindows, NamesAtEachBoundaryOfTheEncodingsAreRenamed)
{
    make_folder("dumps");
    std::vector<std::pair<std::string, std::string>> renames;
    for (std::size_t i = 0; i < sizeof boundary_names / sizeof boundary_names[0]; ++i) {
        write(std::string("dumps/") + boundary_names[i].name,
              forged(known_dumps[i].crc, 4096, static_cast<unsigned>(i)));
        renames.push_back({boundary_names[i].name, std::to_string(i + 1) + ".SG1"});
    }
    const folder_listing before = list_folder(at("dumps"));
    for (const char* locale : windows_locales) {
        SCOPED_TRACE(locale);
        environment = {locale};
        remove_tree(at("dumps"));
        make_folder("dumps");
        for (const auto& entry : before)
            write("dumps/" + entry.first, entry.second.substr(5));

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(static_cast<int>(renames.size())));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
    }
}

// A folder whose only matches are links that lead nowhere: Wine lists none
// of them, and ends the search with "no more files" rather than "not found".
// That is an empty folder, not a folder that cannot be searched.
TEST_F(NamesOnWindows, AFolderWhoseOnlyMatchIsABrokenLinkIsAnEmptyFolder)
{
    make_folder("dumps");
    link_to("dumps/broken.sg", "nowhere");

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// --- Paths longer than the system's limit -----------------------------------

class LongPathsOnLinux : public PosixProgramTest {};

TEST_F(LongPathsOnLinux, AFolderAndNameLongerThanThePathLimitWork)
{
    // The folder's path fits the system's limit; with a name in it, it
    // does not: every file is reached relative to the opened folder. The
    // folder fills what the scratch folder's own path leaves, to the last
    // byte the limit allows, however long TMPDIR is.
    std::string folder;
    for (;;) {
        const std::size_t room = PATH_MAX - 1 - at(folder).size() - 1;  // less the NUL and a '/'
        if (room == 0 || room > PATH_MAX)
            break;
        folder += (folder.empty() ? "" : "/") + std::string(room < 250 ? room : 250, 'd');
        make_folder(folder);
    }
    const std::string name = std::string(240, 'n') + ".sg";
    ASSERT_GT(at(folder).size() + 1 + name.size(), static_cast<std::size_t>(PATH_MAX));
    const int dir = open(at(folder).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const std::string bytes = forged(flicky);
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    close(dir);
    const folder_listing before = list_folder(at(folder));
    ASSERT_EQ(before.size(), 1u);

    const run_result result = run({folder});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at(folder)), with_renames(before, {{name, "31.SG1"}}));
}

class LongPathsOnWindows : public WindowsProgramTest {};

TEST_F(LongPathsOnWindows, PathsLongerThanTheClassicLimitWork)
{
    struct long_case {
        std::vector<std::string> folders;  // nested, outermost first
        std::string name;
    };
    const long_case cases[] = {
        // Each name fits; the folder and the name together pass 260.
        {{std::string(200, 'd')}, std::string(70, 'n') + ".sg"},
        // A folder deeper than 260 characters, with a long name in it.
        {{std::string(60, 'a'), std::string(60, 'b'), std::string(60, 'c'), std::string(60, 'e'),
          std::string(60, 'f')},
         std::string(200, 'n') + ".sg"},
    };
    for (const long_case& c : cases) {
        std::string folder;
        for (const std::string& part : c.folders) {
            folder += (folder.empty() ? "" : "/") + part;
            make_folder(folder);
        }
        SCOPED_TRACE(folder.size());
        write(folder + "/" + c.name, forged(flicky));
        write(folder + "/game.sg", forged(first_dump));
        const folder_listing before = list_folder(at(folder));

        const run_result result = run({folder});

        EXPECT_EQ(result.out, summary(2));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at(folder)),
                  with_renames(before, {{c.name, "31.SG1"}, {"game.sg", "1.SG1"}}));
        remove_tree(at(c.folders[0]));
    }
}

// --- The listing ------------------------------------------------------------

class TheListing : public ShimTest {};

// A listing that fails is reported, and nothing of it is worked on.
TEST_F(TheListing, AListingThatFailsIsReportedAndNothingIsDone)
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

}  // namespace
