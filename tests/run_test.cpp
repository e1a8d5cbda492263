// End-to-end tests: the built kelvast on real temporary folders. They check
// its exact output and exit status, the names it leaves and that every
// file's bytes survive.
//
// The program comes from the test configuration (KELVAST_PROGRAM, run
// through KELVAST_RUNNER when that is set), so the same suite checks a
// Windows build under an emulator; KELVAST_TARGET says which system it is for.
#include "known_dumps.h"
#include "run_test_config.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char banner[] = "Quenvale Renaming tool v1.1\nSearching for *.sg files\n";
const char usage_line[] = "usage : kelvast.exe [roms path]\n";

// Checksums of known rows. forged() makes files that have them, so the tests need no real dump.
const std::uint32_t flicky = 0xBD24D27B;       // dump 31
const std::uint32_t first_dump = 0x49D3DB2C;   // dump 1
const std::uint32_t last_dump = 0x093830D8;    // dump 83
const std::uint32_t lode_runner = 0x00ED3970;  // dump 43
const std::uint32_t galaga = 0x981E36C1;       // dumps 62 and 63
const std::uint32_t unknown = 0x12345678;      // in no row

// Asked while the tests run, so tests for both systems are compiled together and those of the
// other system skip themselves.
bool testing_windows_build()
{
    return std::strcmp(KELVAST_TARGET, "windows") == 0;
}

std::string summary(int count)
{
    return std::string(banner) + "\n" + std::to_string(count) + " files renamed\n";
}

// --- Fixtures with a chosen CRC-32 ------------------------------------------

std::uint32_t crc_table_entry(std::uint32_t index)
{
    // One entry of the table for the reflected CRC-32, made by eight shifts. For index 128 seven
    // shifts bring the set bit down to bit 0, and the eighth drops it and puts the polynomial in:
    // the entry is 0xEDB88320.
    std::uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit)
        value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0u);
    return value;
}

// Four bytes which, appended to `data`, make its CRC-32 `wanted`. The CRC is
// linear: working back from the wanted register fixes one table index per
// appended byte, since the top bytes of the 256 table entries all differ.
std::string forcing_bytes(const std::string& data, std::uint32_t wanted)
{
    // The table turned round: from an entry's top byte back to its index, so that slot 0xED holds
    // 128. As the 256 top bytes all differ, no slot is left unset.
    std::uint32_t top_byte_owner[256];
    for (std::uint32_t i = 0; i < 256; ++i)
        top_byte_owner[crc_table_entry(i) >> 24] = i;

    std::uint32_t indices[4];
    // CRC-32 ends by inverting its register, which is undone first.
    std::uint32_t reg = ~wanted;
    // From the last byte back to the first. A step forward is reg = (reg >> 8) ^ entry, and the
    // shift leaves the top byte empty, so the top byte of the result names the entry used. Undoing
    // a step loses the lowest byte; after three of them the top byte is still known, which is why
    // four bytes can be worked out.
    for (int k = 3; k >= 0; --k) {
        indices[k] = top_byte_owner[reg >> 24];
        reg = (reg ^ crc_table_entry(indices[k])) << 8;
    }
    // The register after data itself, again without the final inversion.
    reg = ~static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string tail;
    for (std::uint32_t index : indices) {
        // The index of a step is the low byte of the register xor the data byte, so the byte
        // follows from the index wanted. The register must move on before the next one. With no
        // data and 0xFFFFFFFF wanted, the four indices are 0 and the register starts as
        // 0xFFFFFFFF, so the tail is FF FF FF FF.
        const std::uint32_t byte = (reg ^ index) & 0xFF;
        tail += static_cast<char>(byte);
        reg = (reg >> 8) ^ crc_table_entry(index);
    }
    return tail;
}

std::uint32_t crc_of(const std::string& data)
{
    // Takes the whole data, the forced tail included, through zlib, which makes the check in
    // Fixtures independent of the table arithmetic above.
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string noise(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // The same seed gives the same bytes in each run, so a failure can be repeated. The arithmetic
    // wraps at 32 bits, which is well defined for unsigned types.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after few steps.
        // With seed 0 the state goes from 1 to 0x3C88596C, and the first byte is 0x3C.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// `size` bytes (at least 4) whose CRC-32 is `crc`; `seed` varies the bytes.
std::string forged(std::uint32_t crc, std::size_t size = 8192, unsigned seed = 1)
{
    // The last 4 bytes are kept for the tail. A size below 4 would wrap round to a huge unsigned
    // number here; 4 itself gives no noise and a tail alone.
    std::string bytes = noise(size - 4, seed);
    bytes += forcing_bytes(bytes, crc);
    return bytes;
}

TEST(Fixtures, ForgedBytesHaveTheChosenChecksum)
{
    // Size 4 forces the checksum on empty data; 0 and 0xFFFFFFFF are the ends of its range. If
    // this test fails, the files of the other tests do not have the checksums they are given, and
    // their results mean little.
    for (std::uint32_t crc : {flicky, lode_runner, unknown, 0u, 0xFFFFFFFFu})
        for (std::size_t size : {4u, 5u, 1000u})
            EXPECT_EQ(crc_of(forged(crc, size, static_cast<unsigned>(size))), crc);
}

// --- Running the program ----------------------------------------------------

struct run_result {
    std::string out;
    std::string err;
    // Stays -1 if there was no child or it was killed at the time limit; else the exit status, or
    // 128 plus the signal's number.
    int status = -1;
};

std::string read_whole(const std::string& path)
{
    // Binary, so that CR LF arrives as it was written and plain_line_ends() can check it. A file
    // that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A Windows console program ends its lines in CR LF; the expectations are
// written with LF alone.
std::string plain_line_ends(const std::string& text)
{
    if (!testing_windows_build())
        return text;
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            // Dropping each CR would hide a line that ends in LF alone, so that is checked first:
            // a\r\nb becomes a\nb, while a\nb is a failure.
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF in " << text;
        }
        if (text[i] != '\r')
            plain += text[i];
    }
    return plain;
}

void remove_tree(const std::string& path)
{
    struct stat info;
    // lstat() does not follow links, so a link to a folder is removed as a link and what it leads
    // to is left alone. A path that does not exist is passed over, which lets loops call this
    // before their first round.
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        // A folder that make_unwritable() set to 0555 could not be emptied without this.
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            // The names are gathered first, as removing entries while readdir() walks the folder
            // may upset the walk.
            std::vector<std::string> names;
            while (const dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            closedir(dir);
            for (const std::string& name : names)
                remove_tree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// What a folder holds, entry by entry: a file's bytes, a link's target, or
// the kind of entry.
typedef std::map<std::string, std::string> folder_listing;

folder_listing list_folder(const std::string& folder)
{
    // One level only: a folder inside is noted as such and not entered, so a test that cares for
    // its contents reads them itself. A folder that cannot be opened gives an empty listing.
    folder_listing listing;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return listing;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            listing[name] = "file:" + read_whole(path);
        } else if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(path.c_str(), target, sizeof target);
            listing[name] = "link:" + std::string(target, length > 0 ? length : 0);
        } else if (S_ISDIR(info.st_mode)) {
            listing[name] = "folder";
        } else {
            // Not opened: reading a FIFO without a writer would block the test itself.
            listing[name] = "special";
        }
    }
    closedir(dir);
    return listing;
}

// The listing after renaming `from` to `to` in it.
folder_listing with_renames(folder_listing listing,
                            const std::vector<std::pair<std::string, std::string>>& renames)
{
    // listing is a copy, so the caller's stays as it was. The renames are made one after the
    // other, and a wrong expectation, such as a name that is not there or a new name already
    // taken, is a failure of its own.
    for (const auto& rename : renames) {
        auto entry = listing.find(rename.first);
        EXPECT_NE(entry, listing.end()) << rename.first;
        if (entry == listing.end())
            continue;
        EXPECT_EQ(listing.count(rename.second), 0u) << rename.second;
        listing[rename.second] = entry->second;
        listing.erase(rename.first);
    }
    return listing;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs a shell command with its output dropped; gives its status.
int shell(const std::string& command)
{
    // This is the wait status from system() and not the plain exit code, so callers compare it
    // with 0 alone.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A shell command's standard output, without its closing line ends.
std::string capture(const std::string& command)
{
    // A command that cannot be run gives an empty string, and its status is not looked at, so
    // callers have to judge by the text. Lines longer than the buffer come in pieces and are
    // joined.
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Under CI a test that lacks what it needs fails instead of skipping.
bool running_in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Gives each test two new folders. root holds what the program works on and is where it runs by
// default; output holds its streams and the shim's log, kept apart so that they do not show up in
// a listing. What a test puts into environment holds for its later runs until it is cleared.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char root_template[] = "/tmp/kelvast-test-XXXXXX";
        ASSERT_NE(mkdtemp(root_template), nullptr);
        root = root_template;
        char output_template[] = "/tmp/kelvast-output-XXXXXX";
        ASSERT_NE(mkdtemp(output_template), nullptr);
        output = output_template;
    }

    void TearDown() override
    {
        // First, since not even root can remove entries from an immutable folder. Turning the flag
        // off adds nothing to immutable, so the list does not grow under the loop.
        for (const std::string& path : immutable)
            set_immutable(path, false);
        // TearDown() also runs after a SetUp() that skipped or failed. root may then still be
        // empty; lstat() fails on it and nothing is removed.
        remove_tree(root);
        remove_tree(output);
    }

    std::string at(const std::string& relative) const { return root + "/" + relative; }

    void make_folder(const std::string& relative)
    {
        // A failed ASSERT leaves this helper and not the test that called it. One level is made at
        // a time, so the parent has to exist.
        ASSERT_EQ(mkdir(at(relative).c_str(), 0755), 0) << relative;
    }

    void write(const std::string& relative, const std::string& bytes)
    {
        std::ofstream out(at(relative), std::ios::binary);
        out << bytes;
        ASSERT_TRUE(out.good()) << relative;
    }

    void link_to(const std::string& relative, const std::string& target)
    {
        // The target is stored as text and resolved from the link's own folder, hence ../elsewhere
        // in links under dumps. It need not exist.
        ASSERT_EQ(symlink(target.c_str(), at(relative).c_str()), 0) << relative;
    }

    bool set_immutable(const std::string& path, bool on)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        int flags = 0;
        // The flags are read first and one bit is changed in them, so that the folder keeps its
        // others. This fails on a file system without such flags, or without the right to set
        // them.
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        if (done && on)
            immutable.push_back(path);
        return done;
    }

    // Makes the folder refuse new names: by permissions for a plain user,
    // by the immutable flag for root, whom permissions do not stop.
    bool make_unwritable(const std::string& relative)
    {
        if (geteuid() != 0)
            return chmod(at(relative).c_str(), 0555) == 0;
        return set_immutable(at(relative), true);
    }

    // Runs kelvast with `args` in the folder `cwd` (relative to the root),
    // standard input empty; gives up after a minute, so a hang fails the test.
    run_result run(const std::vector<std::string>& args, const std::string& cwd = "",
                   const char* stdout_path = nullptr)
    {
        run_result result;
        std::vector<std::string> command;
        if (KELVAST_RUNNER[0] != '\0')
            command.push_back(KELVAST_RUNNER);
        command.push_back(KELVAST_PROGRAM);
        command.insert(command.end(), args.begin(), args.end());
        // The pointers lead into the strings of command, so command must not grow or be changed
        // from here on. It is all done before fork(), which leaves the child little to do before
        // execvp().
        std::vector<char*> argv;
        for (std::string& word : command)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);

        const std::string out_path = stdout_path ? stdout_path : output + "/stdout";
        const std::string err_path = output + "/stderr";
        const std::string dir = cwd.empty() ? root : at(cwd);
        const pid_t child = fork();
        if (child == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit() and not exit(): the child has a copy of the test program's buffers and must
            // not write them out a second time.
            if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // Set in the child alone, so the tests' own environment, and the shell commands they
            // start, stay untouched. putenv() keeps the pointer, and the strings live until
            // execvp() replaces the process.
            for (std::string& setting : environment)
                putenv(&setting[0]);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (child < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return result;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        // waitpid() gives 0 as long as the child runs, so this asks again after 5 ms instead of
        // blocking, and the deadline can be seen.
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                // Waits for the killed child, so that no zombie stays. result.status is still -1.
                waitpid(child, &status, 0);
                ADD_FAILURE() << "kelvast did not finish within a minute";
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // As a shell tells it: a program ended by signal 11 gives 139 and cannot be taken for an
        // exit status of 0 or 1.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // With a stdout_path of its own, such as /dev/full, there is nothing to read back and out
        // stays empty.
        if (stdout_path == nullptr)
            result.out = plain_line_ends(read_whole(out_path));
        result.err = plain_line_ends(read_whole(err_path));
        return result;
    }

    // Preloads the fault shim into every later run, playing `fault`.
    void play_fault(const std::string& fault)
    {
        preload_shim();
        environment.push_back("KELVAST_FAULT=" + fault);
    }

    // Preloads the shim, which logs to output/calls; plays no fault.
    void preload_shim()
    {
        environment.push_back("LD_PRELOAD=" KELVAST_FAULT_SHIM);
        environment.push_back("KELVAST_FAULT_LOG=" + output + "/calls");
        // A sanitized build wants its runtime first; the shim comes before it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                              ":verify_asan_link_order=0");
    }

    std::string root;
    std::string output;
    std::vector<std::string> immutable;
    std::vector<std::string> environment;  // NAME=VALUE for the program's runs
};

class PosixOnly : public RunTest {
protected:
    void SetUp() override
    {
        // The skip returns before RunTest::SetUp(), so no folder is made, and the test body is not
        // run.
        if (testing_windows_build())
            GTEST_SKIP() << "links, FIFOs and file modes are POSIX only";
        RunTest::SetUp();
    }
};

class WindowsOnly : public RunTest {
protected:
    void SetUp() override
    {
        if (!testing_windows_build())
            GTEST_SKIP() << "Windows path and name rules";
        RunTest::SetUp();
    }
};

// --- The main paths ---------------------------------------------------------

TEST_F(RunTest, RenamesKnownDumpsAndLeavesEverythingElseAlone)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    write("dumps/first.sg", forged(first_dump, 16384, 2));
    write("dumps/last.sg", forged(last_dump, 32768, 3));
    write("dumps/lode.sg", forged(lode_runner, 4096, 4));
    write("dumps/galaga.sg", forged(galaga, 8192, 5));
    write("dumps/homebrew.sg", forged(unknown));
    write("dumps/empty.sg", "");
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

// 31.SG1 does not end in .sg, so the second run has nothing to examine.
TEST_F(RunTest, SecondRunFindsNothingMoreToDo)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    ASSERT_EQ(run({"dumps"}).out, summary(1));
    const folder_listing after_first = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), after_first);
}

TEST_F(RunTest, WorksOnTheFolderHoweverItIsNamed)
{
    struct folder_case {
        std::vector<std::string> args;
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
    };
    make_folder("dumps");
    for (const folder_case& c : cases) {
        if (c.windows_only && !testing_windows_build())
            continue;
        const std::string what = c.args.empty() ? "(none)" : "'" + c.args[0] + "'";
        SCOPED_TRACE("argument " + what);
        write("dumps/game.sg", forged(flicky));
        const folder_listing before = list_folder(at("dumps"));

        const run_result result = run(c.args, c.cwd);

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
        // The next case writes game.sg again and needs 31.SG1 to be free; if it stayed, that run
        // would rename nothing.
        unlink(at("dumps/31.SG1").c_str());
    }
}

TEST_F(RunTest, MoreThanOneArgumentPrintsTheUsageAndTouchesNothing)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dumps", "dumps"}, std::vector<std::string>{"a", "b", "c"}}) {
        const run_result result = run(args);
        // The usage takes the place of the summary, goes to standard output and is no failure.
        EXPECT_EQ(result.out, std::string(banner) + usage_line);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(list_folder(at("dumps")), before);
}

TEST_F(RunTest, FolderWithoutDumpFilesIsASuccess)
{
    make_folder("dumps");
    write("dumps/readme.txt", "not a dump");
    const run_result result = run({"dumps"});
    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(RunTest, FolderThatCannotBeSearchedIsReported)
{
    write("file.txt", forged(flicky));
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));
    // A folder argument is a name, never a pattern that could reach "dumps".
    for (const std::string& folder : {std::string("missing"), std::string("file.txt"),
                                      std::string(5000, 'a'), std::string("dump*"),
                                      std::string("dump?")}) {
        SCOPED_TRACE(folder.substr(0, 20));
        const run_result result = run({folder});
        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.status, 1);
        const std::vector<std::string> lines = lines_of(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        // rfind() with position 0 can match at the start alone, so this asks whether the line
        // begins so. The reason after it comes from the system and differs between targets; the
        // next check just wants some text there.
        EXPECT_EQ(lines[0].rfind("kelvast: " + folder + ": ", 0), 0u) << lines[0].substr(0, 80);
        EXPECT_GT(lines[0].size(), ("kelvast: " + folder + ": ").size());
    }
    EXPECT_EQ(read_whole(at("file.txt")), forged(flicky));
    EXPECT_EQ(list_folder(at("dumps")), before);
}

TEST_F(RunTest, MatchesTheExtensionInAnyLetterCaseAndNothingElse)
{
    make_folder("dumps");
    write("dumps/GAME.SG", forged(flicky));
    write("dumps/Other.Sg", forged(first_dump));
    // This file and the next three have known checksums, so it is their names alone that leave
    // them where they are.
    write("dumps/x.sg1", forged(last_dump));
    write("dumps/x.sgx", forged(lode_runner));
    write("dumps/x.sg.bak", forged(galaga));
    write("dumps/sg", forged(galaga, 8192, 2));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(2));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")),
              with_renames(before, {{"GAME.SG", "31.SG1"}, {"Other.Sg", "1.SG1"}}));
}

// --- Names that are taken ---------------------------------------------------

TEST_F(RunTest, NeverReplacesAFileThatHasTheNewName)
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

TEST_F(RunTest, OfTwoCopiesOfADumpOnlyOneIsRenamed)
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
    // The order of the listing is up to the file system, so the test takes the one that is gone.
    // If both had stayed, this would say b.sg and the comparison below would fail.
    const std::string moved = after.count("a.sg") ? "b.sg" : "a.sg";
    EXPECT_EQ(after, with_renames(before, {{moved, "31.SG1"}}));
}

TEST_F(RunTest, EveryKnownDumpGetsItsNumberAmongManyOtherFiles)
{
    make_folder("dumps");
    for (int row = 0; row < 83; ++row)
        write("dumps/dump " + std::to_string(row + 1) + ".sg",
              forged(known_dumps[row].crc, 1024, static_cast<unsigned>(row)));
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
    for (int number = 1; number <= 83; ++number)
        if (number != 62 && number != 63)
            renames.push_back({"dump " + std::to_string(number) + ".sg",
                               std::to_string(number) + ".SG1"});
    // The loop left out 62 and 63; whichever of the two files is gone must be the one now called
    // 62.SG1.
    renames.push_back({after.count("dump 62.sg") ? "dump 63.sg" : "dump 62.sg", "62.SG1"});
    EXPECT_EQ(after, with_renames(before, renames));
}

// --- Contents ---------------------------------------------------------------

TEST_F(RunTest, ChecksumsTheWholeFileWhateverItsSize)
{
    struct size_case {
        std::size_t size;
        std::uint32_t crc;
        const char* new_name;
    };
    // 65535, 65536 and 65537 lie just before, on and just after 64 KiB, where a loop that reads in
    // blocks of such a size may lose or repeat a byte. 4 is the least that forged() can make.
    const size_case cases[] = {
        {4, first_dump, "1.SG1"},
        {65535, lode_runner, "43.SG1"},
        {65536, flicky, "31.SG1"},
        {65537, last_dump, "83.SG1"},
        {1000000, galaga, "62.SG1"},
    };
    make_folder("dumps");
    std::vector<std::pair<std::string, std::string>> renames;
    for (const size_case& c : cases) {
        const std::string name = std::to_string(c.size) + " bytes.sg";
        write("dumps/" + name, forged(c.crc, c.size, static_cast<unsigned>(c.size)));
        renames.push_back({name, c.new_name});
    }
    // Its first 64 KiB are a known dump, the whole file is not.
    std::string head_only = forged(0x5970A12B, 65536, 9);
    head_only += noise(1000, 10);
    // Without this the file could have a known checksum after all, and the test would prove
    // nothing.
    ASSERT_NE(crc_of(head_only), 0x5970A12Bu);
    write("dumps/head only.sg", head_only);
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(5));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
}

TEST_F(RunTest, TakesNamesAndFoldersLiterally)
{
    struct name_case {
        std::string folder;
        std::string file;
    };
    // A space, printf conversions and leading dashes: each could go wrong if a name reached a
    // shell, a format string or a parser of options. Here -r and --help have to be taken as
    // folders.
    const name_case cases[] = {
        {"my dumps", "my game.sg"},
        {"%s%n%d", "100%s%n.sg"},
        {"-r", "-rf.sg"},
        {"--help", "--.sg"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.folder + " / " + c.file);
        make_folder(c.folder);
        write(c.folder + "/" + c.file, forged(flicky));
        const folder_listing before = list_folder(at(c.folder));

        const run_result result = run({c.folder});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at(c.folder)), with_renames(before, {{c.file, "31.SG1"}}));
    }
}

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
    // The listing does not go into x.sg, so the file inside is checked by itself: its known
    // checksum would have had it renamed if the run went down into folders.
    EXPECT_EQ(read_whole(at("dumps/x.sg/inner.sg")), forged(first_dump));
}

TEST_F(PosixOnly, PassesOverFifosAndLinksToFoldersWithoutBlocking)
{
    make_folder("dumps");
    make_folder("elsewhere");
    // Nothing writes to these pipes, so a plain open for reading would wait for ever; the time
    // limit in run() would then fail the test.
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
    // Both names are in dumps, so the link's relative target still leads to the data after the
    // rename.
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"link.sg", "31.SG1"}}));
    EXPECT_EQ(read_whole(at("elsewhere/data")), forged(flicky));
}

TEST_F(PosixOnly, AHardLinkToTheSameFileStillTakesTheName)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    // On POSIX, rename() does nothing and reports success when both names are the same file, so a
    // plain rename would be counted here though game.sg stays.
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
    // Reading starts at address 0, where nothing is mapped, and that gives EIO.
    link_to("dumps/memory.sg", "/proc/self/mem");  // opens as a file, fails to read
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = lines_of(result.err);
    // A set, since the order of the lines follows the listing. It would hide a line told twice, so
    // the number of lines is checked as well.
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
    // After the files are made and listed, as nothing can be added from here on.
    if (!make_unwritable("dumps"))
        GTEST_SKIP() << "cannot make a folder refuse renames here";

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.status, 1);
    // Root is stopped by the immutable flag, which gives EPERM; others by the permissions, which
    // give EACCES.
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

// --- Reading ahead ----------------------------------------------------------

TEST_F(PosixOnly, ReadingAheadChangesNothingThatIsDoneOrSaid)
{
    const std::size_t window = KELVAST_READ_AHEAD_FILES;
    make_folder("dumps");
    make_folder("elsewhere");
    for (std::size_t i = 0; i < 2 * window + 10; ++i)  // more files than the window
        write("dumps/other " + std::to_string(i) + ".sg",
              forged(0x20000000u + static_cast<std::uint32_t>(i), 2048, static_cast<unsigned>(i)));
    // Each dump has a link to it; whichever comes first in the listing is
    // renamed. A link met after its dump was renamed leads nowhere at its
    // turn, even if it was in the window before that rename.
    const std::map<std::string, std::uint32_t> dumps = {
        {"1", first_dump}, {"31", flicky}, {"43", lode_runner}, {"83", last_dump}};
    for (const auto& dump : dumps) {
        write("dumps/dump " + dump.first + ".sg", forged(dump.second, 4096, 7));
        link_to("dumps/alias " + dump.first + ".sg", "dump " + dump.first + ".sg");
    }
    link_to("dumps/broken.sg", "nowhere");
    link_to("dumps/loop.sg", "loop.sg");
    link_to("dumps/memory.sg", "/proc/self/mem");  // opens, then fails to read
    write("dumps/removed.sg", forged(unknown));    // gone once the folder is listed
    ASSERT_EQ(mkfifo(at("dumps/pipe.sg").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(at("elsewhere/pipe").c_str(), 0644), 0);
    link_to("dumps/pipe link.sg", "../elsewhere/pipe");
    const folder_listing before = list_folder(at("dumps"));

    // The listing order, as kelvast sees it, decides the expectations.
    std::vector<std::string> order;
    // Read once the last entry is made, so that nothing changes the order between this and the
    // run.
    DIR* dir = opendir(at("dumps").c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir))
        order.push_back(entry->d_name);
    closedir(dir);
    const auto comes_before = [&](const std::string& a, const std::string& b) {
        return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    };
    const std::map<std::string, std::string> failures = {
        {"broken.sg", std::strerror(ENOENT)},
        {"loop.sg", std::strerror(ELOOP)},
        {"memory.sg", std::strerror(EIO)},
        {"removed.sg", std::strerror(ENOENT)},
    };
    std::vector<std::pair<std::string, std::string>> renames;
    std::set<std::string> failing;
    for (const auto& dump : dumps) {
        const std::string file = "dump " + dump.first + ".sg";
        const std::string alias = "alias " + dump.first + ".sg";
        // If dump 31.sg comes first, it becomes 31.SG1 and alias 31.sg leads nowhere at its turn,
        // which is told. If the alias comes first, it takes 31.SG1, and dump 31.sg then meets a
        // taken name, which is passed over in silence.
        const bool file_first = comes_before(file, alias);
        renames.push_back({file_first ? file : alias, dump.first + ".SG1"});
        if (file_first)
            failing.insert(alias);
    }
    std::string expected_err;
    // Put together in listing order and compared as one text: reading ahead must not change the
    // order in which failures are told.
    for (const std::string& name : order) {
        if (failures.count(name))
            expected_err += "kelvast: dumps/" + name + ": " + failures.at(name) + "\n";
        else if (failing.count(name))
            expected_err += "kelvast: dumps/" + name + ": " + std::strerror(ENOENT) + "\n";
    }
    folder_listing expected = before;
    expected.erase("removed.sg");
    expected = with_renames(expected, renames);

    preload_shim();
    environment.push_back("KELVAST_REMOVE_AFTER_LISTING=" + at("dumps/removed.sg"));
    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(4));
    EXPECT_EQ(result.err, expected_err);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(at("dumps")), expected);
    // The window was used, and never held more than it may.
    const std::vector<std::string> log = lines_of(read_whole(output + "/calls"));
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back().rfind("most open ", 0), 0u) << log.back();
    // The 10 is the length of "most open " with its closing space, so "most open 12" gives 12.
    const int most_open = std::stoi(log.back().substr(10));
    // The files read ahead and one more. At least 2 shows that a window was in use at all; with a
    // window of 0 there is just the one file.
    EXPECT_LE(most_open, static_cast<int>(window) + 1);
    EXPECT_GE(most_open, window > 0 ? 2 : 1);
}

// --- File systems that lack the atomic rename --------------------------------

TEST_F(PosixOnly, RenamesWithoutReplacingWhateverTheFileSystemLacks)
{
    struct fault_case {
        const char* fault;
        // The calls the shim sees for game.sg (known, its new name free) and
        // for taken.sg (known, its new name 1.SG1 taken), in order.
        std::vector<std::string> game_calls;
        std::vector<std::string> taken_calls;
    };
    // Where renameat2() refuses the flag, link() is tried, which also refuses a name that exists;
    // where there are no links either, a look has to find the name free. For taken.sg none of the
    // rows gets as far as removing or moving the old name.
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
        // play_fault() adds to environment, so the settings of the row before have to go first.
        // The folder and the log are made new for the same reason.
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
            // The spaces on both sides match the whole name, and lines of the log about other
            // files or the count of open files are left out.
            if (call.find(" game.sg ") != std::string::npos)
                game_calls.push_back(call);
            else if (call.find(" taken.sg ") != std::string::npos)
                taken_calls.push_back(call);
        }
        EXPECT_EQ(game_calls, c.game_calls);
        EXPECT_EQ(taken_calls, c.taken_calls);
    }
}

TEST_F(PosixOnly, AnUndoThatCannotBeCheckedNeverRemovesTheLastName)
{
    struct fault_case {
        const char* fault;
        std::string reason;
        bool both_names;  // else back to the one old name
    };
    const std::string eio = std::strerror(EIO);
    // In both rows the link to 31.SG1 was made and game.sg could not be removed, so the rename
    // counts as failed; what differs is whether the new name can be taken back.
    const fault_case cases[] = {
        // The old name stays and is the new name's file: the new name goes.
        {"unlink-fails", eio, false},
        // The new name cannot go either: both stay, and the line says so.
        {"unlink-always-fails", eio + "; the file is now under both names", true},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.fault);
        environment.clear();
        play_fault(c.fault);
        remove_tree(at("dumps"));
        make_folder("dumps");
        write("dumps/game.sg", forged(flicky));
        folder_listing expected = list_folder(at("dumps"));
        if (c.both_names)
            expected["31.SG1"] = expected["game.sg"];

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: dumps/game.sg: cannot rename to dumps/31.SG1: " + c.reason + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(at("dumps")), expected);
    }
}

// A real exFAT file system through FUSE, on a loop device: no no-replace
// rename, no hard links, and names that differ only in letter case are one.
class OnExfat : public PosixOnly {
protected:
    void SetUp() override
    {
        PosixOnly::SetUp();
        // The skip in the base class returns from its SetUp() alone, so this one has to ask before
        // it goes on to mount.
        if (IsSkipped())
            return;
        // Under CI it goes on without root, and the steps below then fail the test instead of
        // skipping it.
        if (geteuid() != 0 && !running_in_ci())
            GTEST_SKIP() << "mounting a loop device needs root";
        const std::string image = output + "/exfat.img";
        ASSERT_EQ(shell("truncate -s 8M " + image + " && mkfs.exfat " + image), 0);
        device = capture("losetup --find --show " + image);
        ASSERT_FALSE(device.empty()) << "no loop device";
        make_folder("exfat");
        ASSERT_EQ(shell("mount.exfat-fuse " + device + " " + at("exfat")), 0);
        // Set straight after the mount, so that TearDown() unmounts even when a later step fails.
        mounted = true;
        make_folder("exfat/dumps");
    }

    void TearDown() override
    {
        // Unmount and detach whatever the test did, before the folders go.
        if (mounted && shell("umount " + at("exfat")) != 0)
            shell("umount -l " + at("exfat"));
        // The loop device can be let go after the unmount. The folders come last: while the image
        // is still mounted, remove_tree() could not remove the mount point.
        if (!device.empty())
            shell("losetup -d " + device);
        PosixOnly::TearDown();
    }

    std::string device;
    bool mounted = false;
};

TEST_F(OnExfat, RenamesWithoutEverReplacing)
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

    // game.sg and one copy. case.sg stays, because on this file system 83.SG1 and 83.sg1 are one
    // name.
    EXPECT_EQ(result.out, summary(2));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const folder_listing after = list_folder(at("exfat/dumps"));
    const std::string copy = after.count("copy a.sg") ? "copy b.sg" : "copy a.sg";
    EXPECT_EQ(after, with_renames(before, {{"game.sg", "31.SG1"}, {copy, "43.SG1"}}));
}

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
        // If Ōkami.sg were opened under this name, it would have this file's unknown checksum and
        // stay, and the count would be 4.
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
    // ソ, 0x83 0x5C in code page 932, has the same second byte. Both letters end their folder's
    // name, where a byte taken for a backslash would look like a trailing separator.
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
        // The Japanese full stop is one character but three bytes in UTF-8, hence the comparison
        // of the last three.
        EXPECT_FALSE(reason.size() >= 3 && reason.compare(reason.size() - 3, 3, "。") == 0)
            << reason;
    }
}

// On a console, the line goes to the console as UTF-16: under a Japanese
// code page too, the name shows as it is. tmux gives the console a
// terminal whose screen can be read back.
TEST_F(WindowsOnly, ErrorsOnAConsoleShowNamesWhateverItsCodePage)
{
    if (shell("command -v tmux") != 0) {
        if (!running_in_ci())
            GTEST_SKIP() << "tmux is needed to read a console";
        FAIL() << "tmux is not installed";
    }
    const std::string server = "kelvast-test-" + std::to_string(getpid());
    // The command is put between double quotes for the outer shell below, which would replace $?
    // at once; with the backslash it is left for the shell inside tmux, after kelvast has ended.
    // The sleep keeps the screen there to be read.
    const std::string command =
        "cd '" + root + "' && LC_ALL=ja_JP.UTF-8 " KELVAST_RUNNER " '" KELVAST_PROGRAM
        "' 存在しない; echo status=\\$?; sleep 60";
    // A server of its own, so that it has this test's environment.
    ASSERT_EQ(shell("tmux -L " + server + " -u new-session -d -x 200 -y 20 \"" + command + "\""), 0);
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // status= is printed after kelvast has ended, so its output is on the screen by then. If it
    // does not come within a minute, the checks below fail on what there is.
    while (screen.find("status=") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        screen = capture("tmux -L " + server + " capture-pane -p");
    }
    // Before the checks, since an ASSERT that fails would leave the server and its sleep behind.
    shell("tmux -L " + server + " kill-server");

    std::vector<std::string> lines;
    for (std::string line : lines_of(screen)) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    // The empty line before the count was dropped above with the unused rows of the screen. A
    // width of 200 keeps each message on one row, so five lines are left.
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
    // The first is 200 letters, a slash and 73, which makes 274; the folder of the second alone is
    // five times 60 and four slashes, 304. Each part stays below 255, the longest name a usual
    // file system takes.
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

// A file system below an emulator may tell the two names apart and would hold both, so the listing
// would show a rename that the Windows rules forbid.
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

}  // namespace
