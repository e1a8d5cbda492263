// The Windows build: names in any language, paths, the console.
#include "harness.h"

#include "known_dumps.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

namespace {

// --- Windows names ----------------------------------------------------------

// The ANSI code pages the names are tried under: Wine takes Windows' from
// the locale, Western (1252) from C.UTF-8 and Japanese (932) from ja_JP.
const char* const windows_locales[] = {"LC_ALL=C.UTF-8", "LC_ALL=ja_JP.UTF-8"};

TEST_F(WindowsOnly, NamesInAnyLanguageAreExamined)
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

TEST_F(WindowsOnly, FoldersInAnyLanguageAreWorkedOn)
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

TEST_F(WindowsOnly, AMissingFolderIsNamedInUtf8)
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

// A folder whose only matches are links that lead nowhere: Wine lists none
// of them, and ends the search with "no more files" rather than "not found".
// That is an empty folder, not a folder that cannot be searched.
TEST_F(WindowsOnly, AFolderWhoseOnlyMatchIsABrokenLinkIsAnEmptyFolder)
{
    make_folder("dumps");
    link_to("dumps/broken.sg", "nowhere");

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// On a console, the line goes to the console as UTF-16: under a Japanese
// code page too, the name shows as it is. tmux gives the console a
// terminal whose screen can be read back.
TEST_F(WindowsOnly, ErrorsOnAConsoleShowNamesWhateverItsCodePage)
{
    KELVAST_NEEDS(has_command("tmux"), "tmux, to read a console");
    // Its socket goes where the system's temporary files go, as the rest does.
    const char* tmpdir = std::getenv("TMPDIR");
    setenv("TMUX_TMPDIR", tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", 0);
    const std::string server = "kelvast-test-" + std::to_string(getpid());
    // A server of its own, so that it has this test's environment. A
    // command of several words is run as they are, with no shell between:
    // the runner and the program are the script's arguments.
    std::vector<std::string> tmux = {
        "tmux", "-L", server, "-u", "new-session", "-d", "-x", "200", "-y", "20", "-c", root,
        "sh", "-c", "LC_ALL=ja_JP.UTF-8 \"$@\" 存在しない; echo status=$?; sleep 60", "sh"};
    if (!test_runner().empty())
        tmux.push_back(test_runner());
    tmux.push_back(test_program());
    ASSERT_EQ(run_program(tmux), 0);
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (screen.find("status=") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        screen = output_of({"tmux", "-L", server, "capture-pane", "-p"});
    }
    run_program({"tmux", "-L", server, "kill-server"});

    std::vector<std::string> lines;
    for (std::string line : lines_of(screen)) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u) << screen;
    EXPECT_EQ(lines[0], "Quenvale Renaming tool v1.1");
    EXPECT_EQ(lines[1], "Searching for *.sg files");
    EXPECT_EQ(lines[2].rfind("kelvast: 存在しない: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "0 files renamed");
    EXPECT_EQ(lines[4], "status=1");
}

TEST_F(WindowsOnly, PathsLongerThanTheClassicLimitWork)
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

TEST_F(WindowsOnly, ATargetThatDiffersOnlyInLetterCaseIsNotReplaced)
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

// --- Paths as Windows reads them --------------------------------------------

// The Windows form of a path of this machine: Wine maps / to drive Z:.
std::string windows_path(const std::string& path)
{
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// Runs `lines` as a batch file under cmd, as a user at a command prompt.
// Paths are never written into the batch: it names them by variables of
// its environment, %KELVAST_EXE% for the program, as cmd reads a batch file in
// the code page of the console and would garble a path's other letters.
class WindowsCommandLine : public WindowsOnly {
protected:
    run_result run_batch(const std::vector<std::string>& lines,
                         const std::vector<std::string>& paths = {})
    {
        std::string batch = "@echo off\r\n";
        for (const std::string& line : lines)
            batch += line + "\r\n";
        std::ofstream(output + "/run.bat", std::ios::binary) << batch;
        const std::vector<std::string> settings = environment;
        environment.push_back("KELVAST_EXE=" + windows_path(test_program()));
        environment.insert(environment.end(), paths.begin(), paths.end());
        program = "cmd";
        const run_result result = run({"/c", windows_path(output + "/run.bat")});
        program.clear();
        environment = settings;
        return result;
    }

    // Maps a free drive letter to the test's root in Wine's prefix.
    std::string map_drive()
    {
        const char* prefix = std::getenv("WINEPREFIX");
        const char* home = std::getenv("HOME");
        const std::string devices = (prefix ? std::string(prefix) : std::string(home ? home : "") + "/.wine") +
                                    "/dosdevices/";
        for (char letter = 'k'; letter <= 'y'; ++letter) {
            const std::string device = devices + letter + ":";
            if (symlink(root.c_str(), device.c_str()) == 0) {
                mapped = device;
                return std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":";
            }
        }
        ADD_FAILURE() << "no free drive letter in " << devices;
        return "";
    }

    void TearDown() override
    {
        if (!mapped.empty())
            unlink(mapped.c_str());
        WindowsOnly::TearDown();
    }

    std::string mapped;
};

TEST_F(WindowsOnly, FilesNamedLikeDevicesAreFilesLikeAnyOther)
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

TEST_F(WindowsCommandLine, ABackslashIsTheRootAndADriveLetterItsCurrentFolder)
{
    const std::string drive = map_drive();
    ASSERT_FALSE(drive.empty());
    const std::string kelvast = "\"%KELVAST_EXE%\"";
    for (const char* locale : windows_locales) {
        SCOPED_TRACE(locale);
        environment = {locale};
        remove_tree(at("sub"));
        unlink(at("31.SG1").c_str());
        make_folder("sub");
        write("root.sg", forged(flicky));
        write("sub/game.sg", forged(first_dump));
        const folder_listing root_before = list_folder(root);
        const folder_listing sub_before = list_folder(at("sub"));

        // The root of the current drive, not the current folder.
        const run_result at_root = run_batch({"cd /d " + drive + "\\sub", kelvast + " \\"});

        EXPECT_EQ(at_root.out, summary(1));
        EXPECT_EQ(at_root.err, "");
        EXPECT_EQ(at_root.status, 0);
        EXPECT_EQ(list_folder(root), with_renames(root_before, {{"root.sg", "31.SG1"}}));
        EXPECT_EQ(list_folder(at("sub")), sub_before);

        // The current folder of that drive, not its root.
        const run_result at_drive =
            run_batch({"cd /d " + drive + "\\sub", "cd /d Z:\\", kelvast + " " + drive});

        EXPECT_EQ(at_drive.out, summary(1));
        EXPECT_EQ(at_drive.err, "");
        EXPECT_EQ(at_drive.status, 0);
        EXPECT_EQ(list_folder(at("sub")), with_renames(sub_before, {{"game.sg", "1.SG1"}}));
    }
}

TEST_F(WindowsCommandLine, AQuotedFolderWithATrailingBackslashIsThatFolder)
{
    for (const char* locale : windows_locales) {
        SCOPED_TRACE(locale);
        environment = {locale};
        remove_tree(at("My Dumps"));
        make_folder("My Dumps");
        write("My Dumps/game.sg", forged(flicky));
        const folder_listing before = list_folder(at("My Dumps"));

        // The C runtime hands this over as ...\My Dumps" .
        const run_result result = run_batch({"\"%KELVAST_EXE%\" \"%DUMPS%\\\""},
                                            {"DUMPS=" + windows_path(at("My Dumps"))});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("My Dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
    }
}

TEST_F(WindowsOnly, AFolderInTheExtendedOrDeviceFormIsThatFolder)
{
    // The device form of a drive path is turned into the extended one.
    const struct {
        std::string extended;
        std::string missing;
    } forms[] = {
        {"\\\\?\\" + windows_path(at("dumps")) + "\\", "\\\\?\\" + windows_path(at("missing")) + "\\"},
        {"\\\\.\\" + windows_path(at("dumps")), "\\\\.\\" + windows_path(at("missing"))},
        // An extended path is taken literally: a doubled closing backslash
        // is still that folder's one.
        {"\\\\?\\" + windows_path(at("dumps")) + "\\\\",
         "\\\\?\\" + windows_path(at("missing")) + "\\\\"},
    };
    for (const char* locale : windows_locales)
    for (const auto& form : forms) {
        const std::string& extended = form.extended;
        const std::string& missing = form.missing;
        SCOPED_TRACE(std::string(locale) + " " + extended);
        environment = {locale};
        remove_tree(at("dumps"));
        make_folder("dumps");
        write("dumps/game.sg", forged(flicky));
        const folder_listing before = list_folder(at("dumps"));

        const run_result result = run({extended});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));

        // A folder that is not there is an error, never an empty folder.
        const run_result failed = run({missing});

        EXPECT_EQ(failed.out, summary(0));
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err.rfind("kelvast: " + missing + ": ", 0), 0u) << failed.err;
        EXPECT_EQ(lines_of(failed.err).size(), 1u) << failed.err;
    }
}

TEST_F(WindowsOnly, AListedNameThatIsAPathIsNeverJoinedOntoTheFolder)
{
    // Only a file system driver lists such a name on Windows; Wine lists a
    // Linux name with a backslash in it as it is. Joined on, it would reach
    // s\t.sg in the folder s and move it up.
    make_folder("dumps");
    make_folder("dumps/s");
    write("dumps/s\\t.sg", forged(flicky));
    write("dumps/s/t.sg", forged(first_dump));
    write("dumps/game.sg", forged(last_dump));
    const folder_listing before = list_folder(at("dumps"));
    const folder_listing inner = list_folder(at("dumps/s"));
    // A closing separator of either kind gets no second one in the line.
    const std::string typed_folders[] = {"dumps", "dumps/", "dumps\\",
                                         "Z:" + at("dumps") + "/"};
    for (const char* locale : windows_locales)
    for (const std::string& folder : typed_folders) {
        SCOPED_TRACE(std::string(locale) + " " + folder);
        environment = {locale};
        unlink(at("dumps/83.SG1").c_str());
        write("dumps/game.sg", forged(last_dump));

        const run_result result = run({folder});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.status, 1);
        const std::string prefix = folder.back() == '/' || folder.back() == '\\' ? folder : folder + "\\";
        const std::string start = "kelvast: " + prefix + "s\\t.sg: ";
        const std::vector<std::string> lines = lines_of(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
        EXPECT_GT(lines[0].size(), start.size()) << lines[0];
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "83.SG1"}}));
        EXPECT_EQ(list_folder(at("dumps/s")), inner);
    }
}

TEST_F(WindowsOnly, AFileGivenAsTheFolderIsNoFolder)
{
    write("file.sg", forged(flicky));
    // Wine's texts for ERROR_DIRECTORY, which a missing path does not give.
    const struct {
        const char* locale;
        const char* reason;
    } cases[] = {{"LC_ALL=C.UTF-8", "Directory name invalid"},
                 {"LC_ALL=ja_JP.UTF-8", "ディレクトリ名が正しくありません"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        environment = {c.locale};

        const run_result result = run({"file.sg"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, std::string("kelvast: file.sg: ") + c.reason + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_whole(at("file.sg")), forged(flicky));
    }
}

TEST_F(WindowsOnly, AnOutputThatCannotBeWrittenIsReportedInTheSystemsWords)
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

// --- Names, folders and messages at the edges ---------------------------------

// Each boundary of UTF-8 and UTF-16 in a name: the last and first code
// points of each length, and one that takes a surrogate pair. A name
// converted wrongly one way or the other reaches no file, or another one.
// Each name, and how a failure line names it in the folder dumps\s\:
// U+007F and U+0080 are controls, which are quoted; the rest stand as they are.
const struct {
    const char* name;
    const char* written;  // null: as it is
} boundary_names[] = {
    {"\x7F.sg", "'dumps\\s\\'$'\\x7F''.sg'"},              // U+007F, the last of one byte
    {"\xC2\x80.sg", "'dumps\\s\\'$'\\xC2\\x80''.sg'"},  // U+0080, the first of two
    {"\xDF\xBF.sg", nullptr},          // U+07FF, the last of two
    {"\xE0\xA0\x80.sg", nullptr},      // U+0800, the first of three
    {"\xEF\xBF\xBD.sg", nullptr},      // U+FFFD
    {"\xEF\xBF\xBF.sg", nullptr},      // U+FFFF, the last of three and of one UTF-16 unit
    {"\xF0\x90\x80\x80.sg", nullptr},  // U+10000, the first of four, a surrogate pair
    {"\xF1\x80\x80\x80.sg", nullptr},  // U+40000, the first of plane 4
    {"\xF3\xA0\x80\x81.sg", nullptr},  // U+E0001, a tag
    {"\xF3\xB0\x80\x80.sg", nullptr},  // U+F0000, private use
    {"\xF3\xBF\xBF\xBF.sg", nullptr},  // U+FFFFF, the last of plane 15
    {"\xF4\x8F\xBF\xBF.sg", nullptr},  // U+10FFFF, the last of all
};

TEST_F(WindowsOnly, NamesAtEachBoundaryOfTheEncodingsAreRenamed)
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

TEST_F(WindowsOnly, NamesAtEachBoundaryOfTheEncodingsAreToldAsTheyAre)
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

TEST_F(WindowsOnly, AFileOfADriveLettersCurrentFolderIsNamedAsTyped)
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

TEST_F(WindowsOnly, AFolderNamedWithoutAnythingButSpacesIsAnInvalidName)
{
    // The system makes nothing of it, and gives no reason of its own.
    const struct {
        const char* locale;
        const char* reason;
    } cases[] = {{"LC_ALL=C.UTF-8", "Invalid name"},
                 {"LC_ALL=ja_JP.UTF-8", "名前は正しくありません"}};
    for (const auto& c : cases)
    for (const char* folder : {" ", "   "}) {
        SCOPED_TRACE(std::string(c.locale) + " '" + folder + "'");
        environment = {c.locale};

        const run_result result = run({folder});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, std::string("kelvast: ") + folder + ": " + c.reason + "\n");
        EXPECT_EQ(result.status, 1);
    }
}

TEST_F(WindowsCommandLine, AVolumeAloneIsNoFolderAndItsRootIsOne)
{
    const std::string drive = map_drive();
    ASSERT_FALSE(drive.empty());
    write("game.sg", forged(flicky));
    const folder_listing before = list_folder(root);
    environment = {"LC_ALL=C.UTF-8"};
    // \\.\K: and \\?\K: name the volume itself, a device.
    for (const std::string& volume : {"\\\\.\\" + drive, "\\\\?\\" + drive}) {
        SCOPED_TRACE(volume);

        const run_result result = run({volume});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: " + volume + ": Directory name invalid\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(root), before);
    }
    // With the closing backslash, they are its root folder.
    for (const std::string& root_folder : {"\\\\.\\" + drive + "\\", "\\\\?\\" + drive + "\\"}) {
        SCOPED_TRACE(root_folder);
        unlink(at("31.SG1").c_str());
        write("game.sg", forged(flicky));

        const run_result result = run({root_folder});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(root), with_renames(before, {{"game.sg", "31.SG1"}}));
    }
}

// --- Sizes --------------------------------------------------------------------

// A dump of more than 4 GiB, most of it a hole that costs no space, is
// checksummed whole: its size is taken in full, not in its low 32 bits.
TEST_F(WindowsOnly, ADumpOfMoreThan4GiBIsChecksummedWhole)
{
    const std::string head = noise(1000, 11);
    const long long hole = 1LL << 32;
    const std::string zeros(1 << 20, '\0');
    const uLong zeros_crc = crc_of(zeros);
    uLong crc = crc_of(head);
    for (long long done = 0; done < hole; done += zeros.size())
        crc = crc32_combine64(crc, zeros_crc, static_cast<z_off64_t>(zeros.size()));
    const std::string tail = forcing_bytes_after(static_cast<std::uint32_t>(crc), flicky);
    make_folder("dumps");
    const int fd = open(at("dumps/big.sg").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    const long long size = static_cast<long long>(head.size() + hole + tail.size());
    environment = {"LC_ALL=C.UTF-8"};

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // Its names alone: the bytes are not read back.
    struct stat info;
    EXPECT_NE(stat(at("dumps/big.sg").c_str(), &info), 0);
    ASSERT_EQ(stat(at("dumps/31.SG1").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, size);
}

// --- Renames against other processes -------------------------------------------

TEST_F(WindowsOnly, ANameThatIsAlreadyAnotherLinkOfTheFileIsTaken)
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

// Lets go, one by one, the reads that `notify` (a fanotify group marked
// for a file's reads, whose descriptor it takes) holds, and just before it
// lets the `nth` go calls `write`: so the write always comes after the
// program opened the file and before that read ends, however coarse the
// clock. finish() lets every read go and tells whether `write` succeeded.
class held_reads {
public:
    held_reads(int notify, int nth, std::function<bool()> write)
        : notify_(notify), thread_([this, nth, write] { serve(nth, write); })
    {
    }
    ~held_reads() { finish(); }
    held_reads(const held_reads&) = delete;
    held_reads& operator=(const held_reads&) = delete;

    bool finish()
    {
        if (thread_.joinable()) {
            finished_ = true;
            thread_.join();
            close(notify_);
        }
        return written_;
    }

private:
    void serve(int nth, const std::function<bool()>& write)
    {
        int reads = 0;
        pollfd ready = {notify_, POLLIN, 0};
        while (!finished_) {
            if (poll(&ready, 1, 50) <= 0)
                continue;
            fanotify_event_metadata events[16];
            ssize_t length = read(notify_, events, sizeof events);
            for (fanotify_event_metadata* event = events; length > 0 && FAN_EVENT_OK(event, length);
                 event = FAN_EVENT_NEXT(event, length)) {
                if (++reads == nth)
                    written_ = write();
                const fanotify_response allow = {event->fd, FAN_ALLOW};
                if (::write(notify_, &allow, sizeof allow) != sizeof allow)
                    ADD_FAILURE() << "fanotify: " << std::strerror(errno);
                close(event->fd);
            }
        }
    }

    const int notify_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> written_{false};
    std::thread thread_;
};

TEST_F(WindowsOnly, AFileWrittenToDuringItsReadIsNotRenamed)
{
    // Its own bytes written back over its start while a read is held:
    // only the time of the last write tells (Windows keeps the creation
    // time; Wine gives the last write's time for both, so here a stamp of
    // the wrong one passes unseen). An old time makes the write's differ
    // however coarse the clock. fanotify holds the read until the write is
    // done, so the write always comes between the open and the last look.
    const std::string bytes = forged(flicky, 1 << 20, 7);
    make_folder("dumps");
    write("dumps/game.sg", bytes);
    const std::string path = at("dumps/game.sg");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    const folder_listing before = list_folder(at("dumps"));
    const int notify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    KELVAST_NEEDS(notify >= 0, "root and fanotify, to hold a read until the file is written");
    ASSERT_EQ(fanotify_mark(notify, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()), 0)
        << std::strerror(errno);
    // Wine reads a few bytes of a file as it opens it, before the stamp is
    // taken: the second read is the first one after.
    held_reads writer(notify, 2, [&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && pwrite(fd, bytes.data(), 4096, 0) == 4096;
        if (fd >= 0)
            close(fd);
        return written;
    });
    environment = {"LC_ALL=C.UTF-8"};

    const run_result result = run({"dumps"});
    const bool written = writer.finish();

    ASSERT_TRUE(written) << "the file was never read";
    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "kelvast: dumps\\game.sg: changed while it was read; not renamed\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

// Under Wine a Linux FIFO or device in the folder is what a handle that is
// no file on disk looks like: passed over without a word, as on Linux.
TEST_F(WindowsOnly, AFifoOrADeviceInTheFolderIsPassedOver)
{
    make_folder("dumps");
    ASSERT_EQ(mkfifo(at("dumps/fifo.sg").c_str(), 0644), 0);
    link_to("dumps/zero.sg", "/dev/zero");
    link_to("dumps/null.sg", "/dev/null");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));
    environment = {"LC_ALL=C.UTF-8"};

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
}

// Other bytes of the same size written over what was read already, while
// a later read is held, in a way that leaves the time of the last write as
// it was: a second read, before the rename, finds the new bytes.
TEST_F(WindowsOnly, ASameSizeWriteThatLeavesTheWriteTimeIsRefused)
{
    const struct {
        const char* what;
        bool coarse;  // on ext2 with 128-byte inodes, whose times are kept to the second
    } cases[] = {
        // Only the change time tells.
        {"its old last write time put back, as rsync --inplace --times does", false},
        // Only that the file was written just before its open tells.
        {"in the second of its last write, where times are kept to the second", true},
    };
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Unmounted however the case ends.
    struct mount_point {
        std::string path;
        ~mount_point()
        {
            if (!path.empty() && run_program({"umount", path}) != 0)
                run_program({"umount", "-l", path});
        }
    } ext2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = "dumps";
        if (c.coarse) {
            KELVAST_NEEDS(geteuid() == 0, "root, to mount a loop device");
            KELVAST_NEEDS(has_command("mkfs.ext2"), "mkfs.ext2 (Debian's e2fsprogs)");
            const std::string image = output + "/ext2.img";
            ASSERT_EQ(run_program({"truncate", "-s", "8M", image}), 0);
            ASSERT_EQ(run_program({"mkfs.ext2", "-q", "-F", "-I", "128", image}), 0);
            make_folder("ext2");
            KELVAST_NEEDS(run_program({"mount", "-t", "ext2", "-o", "loop", image, at("ext2")}) == 0,
                          "a free loop device, to mount an ext2 image");
            ext2.path = at("ext2");
            folder = "ext2/dumps";
        }
        const std::string path = at(folder + "/game.sg");
        const std::string bytes = forged(flicky, 1 << 20, 8);
        std::string other = bytes;
        other.replace(0, 4096, forged(unknown, 4096, 8));
        // Whether the times stayed as they were is the point; a second may
        // yet end in between on ext2, and the case is then tried again.
        for (int attempt = 0;; ++attempt) {
            if (c.coarse) {
                timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec + 20000000));
            }
            remove_tree(at(folder));
            make_folder(folder);
            write(folder + "/game.sg", bytes);
            if (!c.coarse) {
                ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
            }
            struct stat written_at;
            ASSERT_EQ(stat(path.c_str(), &written_at), 0);
            const int notify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
            KELVAST_NEEDS(notify >= 0, "root and fanotify, to hold a read until the file is written");
            ASSERT_EQ(fanotify_mark(notify, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()), 0)
                << std::strerror(errno);
            // Wine reads a few bytes as it opens a file, then come kelvast's
            // pieces of 64 KiB: a read well past the first piece is held
            // until the start is rewritten.
            held_reads writer(notify, 6, [&] {
                const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                const bool written = fd >= 0 && pwrite(fd, other.data(), 4096, 0) == 4096 &&
                                     (c.coarse || futimens(fd, old_times) == 0);
                if (fd >= 0)
                    close(fd);
                return written;
            });
            environment = {"LC_ALL=C.UTF-8"};

            const run_result result = run({folder});
            const bool written = writer.finish();

            struct stat now_at;
            ASSERT_EQ(stat(path.c_str(), &now_at), 0) << "dumps/game.sg lost its name";
            const bool times_stayed = now_at.st_mtim.tv_sec == written_at.st_mtim.tv_sec &&
                                      now_at.st_mtim.tv_nsec == written_at.st_mtim.tv_nsec;
            if (!times_stayed && c.coarse && attempt < 3)
                continue;
            ASSERT_TRUE(written) << "the file was never read past its first piece";
            EXPECT_TRUE(times_stayed) << "the time of the last write told";
            EXPECT_EQ(result.out, summary(0));
            EXPECT_EQ(result.err, "kelvast: " + folder + "\\game.sg: changed while it was read; not renamed\n");
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(read_whole(path) == other) << "dumps/game.sg does not hold the new bytes";
            break;
        }
    }
}

// Starts `argv` in `folder`, its output and errors to files, the way run()
// does, without waiting for it.
pid_t start_program(std::vector<std::string> argv, const std::vector<std::string>& environment,
                    const std::string& folder, const std::string& out, const std::string& err)
{
    std::vector<char*> pointers;
    for (std::string& word : argv)
        pointers.push_back(&word[0]);
    pointers.push_back(nullptr);
    std::vector<std::string> settings = environment;
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out_fd < 0 || err_fd < 0 || chdir(folder.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        close_range(3, ~0u, 0);
        for (std::string& setting : settings)
            putenv(&setting[0]);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    return child;
}

// Two runs at once on one folder (a double click, a script run twice): each
// file is renamed once, by one of them, and neither says what is not so.
TEST_F(WindowsOnly, TwoRunsAtOnceRenameEachFileOnceAndSayOnlyWhatIsTrue)
{
    std::vector<std::pair<std::string, std::string>> renames;
    std::map<std::string, std::string> files;
    for (std::size_t row = 0; row < 83; ++row) {
        if (row == 62)  // the same checksum as row 61
            continue;
        const std::string name = "dump " + std::to_string(row) + ".sg";
        files[name] = forged(known_dumps[row].crc, 8192, static_cast<unsigned>(row));
        renames.push_back({name, std::to_string(row + 1) + ".SG1"});
    }
    while (files.size() < 2000)
        files["other " + std::to_string(files.size()) + ".sg"] =
            forged(unknown, 8192, 1000 + static_cast<unsigned>(files.size()));
    std::vector<std::string> command;
    if (!test_runner().empty())
        command.push_back(test_runner());
    command.push_back(test_program());
    command.push_back("dumps");
    const std::string not_found = ": File not found";

    bool retried = false;
    for (int trial = 0; trial < 4; ++trial) {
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
            int status = 0;
            while (waitpid(runs[i], &status, 0) < 0 && errno == EINTR) {
            }
            statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
            // The only thing that can befall a run is a file renamed by the
            // other before this one got to it: that file is named, as missing.
            for (const std::string& line : lines_of(errs[i])) {
                const std::string start = "kelvast: dumps\\";
                ASSERT_TRUE(line.rfind(start, 0) == 0 &&
                            line.size() > start.size() + not_found.size() &&
                            line.compare(line.size() - not_found.size(), not_found.size(),
                                         not_found) == 0)
                    << line;
                const std::string name =
                    line.substr(start.size(), line.size() - start.size() - not_found.size());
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

// --- Names in messages ------------------------------------------------------

// Whether each line begins with one of `starts` and goes on with a reason,
// each start taken by exactly one line.
void expect_one_line_each(const std::vector<std::string>& lines,
                          const std::vector<std::string>& starts)
{
    EXPECT_EQ(lines.size(), starts.size());
    for (const std::string& start : starts) {
        const auto begins = [&](const std::string& line) {
            return line.rfind(start, 0) == 0 && line.size() > start.size();
        };
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), begins), 1) << start;
    }
}

// Wine lists a Linux name as it is, control characters and all, and
// refuses to open one that holds a C0 control, as Windows does; DEL, C1,
// the bidirectional controls and the line separator are allowed in names,
// and reach a line when the rename fails. Bytes that are not UTF-8 reach
// the program as U+FFFD, a character like any other, so no lone surrogate
// can be made from here: message_text_test has those.
TEST_F(WindowsOnly, ANameOrFolderWithControlCharactersIsQuotedOnOneLine)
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

// On a console, where the line goes as UTF-16, the quoted names too stay
// on one line each, no escape sequence acts on the screen, and no
// character turns the line around. A name holding a backslash is reported.
TEST_F(WindowsOnly, NamesOnAConsoleAreQuotedOnOneLine)
{
    KELVAST_NEEDS(has_command("tmux"), "tmux, to read a console");
    make_folder("dumps");
    write("dumps/nm\nx.sg", forged(flicky));
    write("dumps/\x1B[2J\x1B[31mred.sg", forged(first_dump));
    write("dumps/s\\x\xE2\x80\xAEgs.emag.sg", forged(lode_runner));  // U+202E
    write("dumps/s\\a\xE2\x80\xA8" "b.sg", forged(last_dump));        // U+2028
    const char* tmpdir = std::getenv("TMPDIR");
    setenv("TMUX_TMPDIR", tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", 0);
    const std::string server = "kelvast-test-quoted-" + std::to_string(getpid());
    // A server of its own, with this test's environment; the paths go to
    // the shell as arguments.
    std::vector<std::string> command = {"tmux", "-L", server, "-u", "new-session", "-d",
                                        "-x", "200", "-y", "20", "-c", root,
                                        "sh", "-c", "\"$@\"; echo status=$?; sleep 60", "sh"};
    if (!test_runner().empty())
        command.push_back(test_runner());
    command.push_back(test_program());
    command.push_back("dumps");
    ASSERT_EQ(run_program(command, {"LC_ALL=ja_JP.UTF-8"}), 0);
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (screen.find("status=") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        screen = output_of({"tmux", "-L", server, "capture-pane", "-p"});
    }
    run_program({"tmux", "-L", server, "kill-server"});

    std::vector<std::string> lines;
    for (std::string line : lines_of(screen)) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 8u) << screen;
    EXPECT_EQ(lines[0], "Quenvale Renaming tool v1.1");
    EXPECT_EQ(lines[1], "Searching for *.sg files");
    expect_one_line_each({lines[2], lines[3], lines[4], lines[5]},
                         {"kelvast: 'dumps\\nm'$'\\n''x.sg': ",
                          "kelvast: 'dumps\\'$'\\e''[2J'$'\\e''[31mred.sg': ",
                          "kelvast: 'dumps\\s\\x'$'\\xE2\\x80\\xAE''gs.emag.sg': ",
                          "kelvast: 'dumps\\s\\a'$'\\xE2\\x80\\xA8''b.sg': "});
    EXPECT_EQ(lines[6], "0 files renamed");
    EXPECT_EQ(lines[7], "status=1");
}

}  // namespace
