// kelvast.exe's own ways: the folder as Windows reads its argument (the
// extended and device forms, drive letters, a quoted trailing backslash, a
// volume), from a command prompt too, and lines on a console, whatever its
// code page.
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// --- The folder as Windows reads it -------------------------------------------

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
class WindowsCommandLine : public WindowsProgramTest {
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
        WindowsProgramTest::TearDown();
    }

    std::string mapped;
};

class WindowsArguments : public WindowsProgramTest {};

TEST_F(WindowsArguments, AFolderInTheExtendedOrDeviceFormIsThatFolder)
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

TEST_F(WindowsArguments, AListedNameThatIsAPathIsNeverJoinedOntoTheFolder)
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

TEST_F(WindowsArguments, AFileGivenAsTheFolderIsNoFolder)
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

TEST_F(WindowsArguments, AFolderNamedWithoutAnythingButSpacesIsAnInvalidName)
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

// --- A console ------------------------------------------------------------------

// On a console the line goes as UTF-16. tmux gives the console a terminal
// whose screen can be read back.
class WindowsConsole : public WindowsProgramTest {
protected:
    // What the screen shows once the program, run in the root with `args`
    // under a Japanese code page, has ended, with its status after it.
    std::string console_screen(const std::vector<std::string>& args)
    {
        // Its socket goes where the system's temporary files go, as the
        // rest does.
        const char* tmpdir = std::getenv("TMPDIR");
        setenv("TMUX_TMPDIR", tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", 0);
        static int servers = 0;
        const std::string server = "kelvast-test-" + std::to_string(getpid()) + "-" + std::to_string(++servers);
        // A server of its own, so that it has this test's environment. A
        // command of several words is run as they are, with no shell
        // between: the runner, the program and its arguments are the
        // script's arguments.
        std::vector<std::string> command = {"tmux", "-L", server, "-u", "new-session", "-d",
                                            "-x", "200", "-y", "20", "-c", root,
                                            "sh", "-c", "\"$@\"; echo status=$?; sleep 60", "sh"};
        if (!test_runner().empty())
            command.push_back(test_runner());
        command.push_back(test_program());
        command.insert(command.end(), args.begin(), args.end());
        EXPECT_EQ(run_program(command, {"LC_ALL=ja_JP.UTF-8"}), 0);
        std::string screen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (screen.find("status=") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            screen = output_of({"tmux", "-L", server, "capture-pane", "-p"});
        }
        run_program({"tmux", "-L", server, "kill-server"});
        return screen;
    }

    // The screen's lines that hold anything, without their closing spaces.
    static std::vector<std::string> lines_shown(const std::string& screen)
    {
        std::vector<std::string> lines;
        for (std::string line : lines_of(screen)) {
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }
};

// Under a Japanese code page too, the name shows as it is.
TEST_F(WindowsConsole, ErrorsOnAConsoleShowNamesWhateverItsCodePage)
{
    KELVAST_NEEDS(has_command("tmux"), "tmux, to read a console");
    const std::string screen = console_screen({"存在しない"});

    const std::vector<std::string> lines = lines_shown(screen);
    ASSERT_EQ(lines.size(), 5u) << screen;
    EXPECT_EQ(lines[0], "Quenvale Renaming tool v1.1");
    EXPECT_EQ(lines[1], "Searching for *.sg files");
    EXPECT_EQ(lines[2].rfind("kelvast: 存在しない: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "0 files renamed");
    EXPECT_EQ(lines[4], "status=1");
}

// On a console, where the line goes as UTF-16, the quoted names too stay
// on one line each, no escape sequence acts on the screen, and no
// character turns the line around. A name holding a backslash is reported.
TEST_F(WindowsConsole, NamesOnAConsoleAreQuotedOnOneLine)
{
    KELVAST_NEEDS(has_command("tmux"), "tmux, to read a console");
    make_folder("dumps");
    write("dumps/nm\nx.sg", forged(flicky));
    write("dumps/\x1B[2J\x1B[31mred.sg", forged(first_dump));
    write("dumps/s\\x\xE2\x80\xAEgs.emag.sg", forged(lode_runner));  // U+202E
    write("dumps/s\\a\xE2\x80\xA8" "b.sg", forged(last_dump));        // U+2028

    const std::string screen = console_screen({"dumps"});

    const std::vector<std::string> lines = lines_shown(screen);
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
