// The end-to-end suite's harness. The tests run the built kelvast on real
// temporary folders and check its exact output and exit status, the names
// it leaves and that every file's bytes survive.
//
// The program comes from the test configuration (KELVAST_PROGRAM, run
// through KELVAST_RUNNER when that is set), or from the environment's
// KELVAST_TEST_PROGRAM, KELVAST_TEST_RUNNER and KELVAST_TEST_TARGET, so one
// build of the suite checks any build, a Windows one under Wine among them.
#ifndef KELVAST_TESTS_HARNESS_H
#define KELVAST_TESTS_HARNESS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

const char banner[] = "Quenvale Renaming tool v1.1\nSearching for *.sg files\n";
const char usage_line[] = "usage : kelvast.exe [roms path]\n";

const std::uint32_t flicky = 0xBD24D27B;       // dump 31
const std::uint32_t first_dump = 0x49D3DB2C;   // dump 1
const std::uint32_t last_dump = 0x093830D8;    // dump 83
const std::uint32_t lode_runner = 0x00ED3970;  // dump 43
const std::uint32_t galaga = 0x981E36C1;       // dumps 62 and 63
const std::uint32_t unknown = 0x12345678;      // in no row

const std::string& test_program();
const std::string& test_runner();  // empty: the program runs itself
bool testing_windows_build();
// The shim that the fault and race cases preload, built for the program's
// system, and the same program reading nothing ahead.
const std::string& fault_shim();
const std::string& window0_program();
// A statically linked program takes no preloaded library.
bool testing_static_program();

// The whole standard output of a run that renamed `count` files.
std::string summary(int count);

// --- Fixtures with a chosen CRC-32 ------------------------------------------

// Four bytes which, appended to `data`, make its CRC-32 `wanted`.
std::string forcing_bytes(const std::string& data, std::uint32_t wanted);
// The same, for bytes whose CRC-32 is `crc`.
std::string forcing_bytes_after(std::uint32_t crc, std::uint32_t wanted);
std::uint32_t crc_of(const std::string& data);
std::string noise(std::size_t size, unsigned seed);
// `size` bytes (at least 4) whose CRC-32 is `crc`; `seed` varies the bytes.
std::string forged(std::uint32_t crc, std::size_t size = 8192, unsigned seed = 1);

// --- Files and folders ------------------------------------------------------

std::string read_whole(const std::string& path);
// A Windows console program ends its lines in CR LF; the expectations are
// written with LF alone.
std::string plain_line_ends(const std::string& text);
void remove_tree(const std::string& path);

// What a folder holds, entry by entry: a file's bytes, a link's target, or
// the kind of entry.
typedef std::map<std::string, std::string> folder_listing;
folder_listing list_folder(const std::string& folder);
// The listing after renaming `from` to `to` in it.
folder_listing with_renames(folder_listing listing,
                            const std::vector<std::pair<std::string, std::string>>& renames);
std::vector<std::string> lines_of(const std::string& text);

// --- Other programs ---------------------------------------------------------

// Runs a program (looked up on PATH) with exactly these arguments, no shell
// in between, standard input empty and its output dropped; gives its exit
// status, 128 + the signal if one ended it, 127 if it could not be started.
// Paths are data: pass them as arguments, never inside a command line.
int run_program(const std::vector<std::string>& argv,
                const std::vector<std::string>& environment = {});
// The same, giving the program's standard output without its closing line
// ends.
std::string output_of(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {});

// Where PATH finds a program, or empty.
std::string command_path(const std::string& name);
bool has_command(const std::string& name);

// Under CI a test that lacks what it needs fails instead of skipping.
bool running_in_ci();

// What a test needs of the machine: where it is missing the test is
// skipped, with one line that says what it lacks, and under CI it fails.
// The fixtures below skip a case that is not for the program under test
// (a Windows case for a Linux program, say), under CI too: each job of
// test-everything runs the suite against one program, and the cases for
// another run in that program's job.
#define KELVAST_NEEDS(present, what)                                   \
    do {                                                               \
        if (!(present)) {                                              \
            if (!running_in_ci())                                      \
                GTEST_SKIP() << "needs " << what;                      \
            FAIL() << "needs " << what << ", which this machine lacks"; \
        }                                                              \
    } while (0)

// --- Running the program ----------------------------------------------------

struct run_result {
    std::string out;
    std::string err;
    int status = -1;
};

class RunTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string at(const std::string& relative) const { return root + "/" + relative; }

    void make_folder(const std::string& relative);
    void write(const std::string& relative, const std::string& bytes);
    void link_to(const std::string& relative, const std::string& target);
    bool set_immutable(const std::string& path, bool on);
    // Makes the folder refuse new names: by permissions for a plain user,
    // by the immutable flag for root, whom permissions do not stop.
    bool make_unwritable(const std::string& relative);

    // Runs kelvast with `args` in the folder `cwd` (relative to the root),
    // standard input empty; gives up after a minute, so a hang fails the test.
    run_result run(const std::vector<std::string>& args, const std::string& cwd = "",
                   const char* stdout_path = nullptr);
    run_result run_once(const std::vector<std::string>& args, const std::string& cwd,
                        const char* stdout_path);

    // Makes every later run that of a plain user, with whom permissions
    // count: as root, the folders go to `nobody` and the program runs as it,
    // with copies of the programs, the shim and `script_commands` in them.
    bool hand_to_plain_user();
    // Makes every later run that of a plain user, in scratch folders that
    // it can reach; false if there are none. Called before the folders
    // fill.
    bool use_plain_user();
    std::string reachable(const std::string& path) const;
    static std::string runner_path();

    // Preloads the fault shim into every later run, playing `fault`.
    void play_fault(const std::string& fault);
    // Preloads the shim, which logs to output/calls; plays no fault.
    void preload_shim();
    // Preloads the shim and nothing else. Every run that preloads it checks
    // that the program closed every file it opened.
    void preload_shim_only();

    std::string root;
    std::string output;
    std::vector<std::string> immutable;
    std::vector<std::string> environment;  // NAME=VALUE for the program's runs
    std::string program;                    // empty: the program under test
    bool use_runner = true;                 // through the test runner, if any
    bool as_plain_user = false;
    unsigned open_files_limit = 0;          // 0: as the suite's own
    int stdout_descriptor = -1;             // else every run's standard output (a pipe, say),
                                            // and run() gives no `out`
    std::map<std::string, std::string> plain_copies;  // original: copy a plain user reaches
    // The commands that the scripts of a plain user's runs use. The suite's
    // PATH may lie where that user cannot go (a packager's private TMPDIR):
    // copies of these, found on it, are then all that those scripts find on
    // theirs, so that they run only what the plain user owns.
    std::vector<std::string> script_commands;
    std::string plain_user_path;  // empty: the runs keep the suite's PATH
    static const unsigned plain_user = 65534;  // nobody
};

class PosixOnly : public RunTest {
protected:
    void SetUp() override
    {
        if (testing_windows_build())
            GTEST_SKIP() << "needs a POSIX program under test: links, FIFOs and file modes are POSIX only";
        RunTest::SetUp();
    }
};

// The cases that play faults or races through the preloaded shim.
class WithShim : public PosixOnly {
protected:
    void SetUp() override
    {
        if (testing_static_program())
            GTEST_SKIP() << "needs a dynamically linked program under test, to preload the fault shim into";
        PosixOnly::SetUp();
    }
};

class WindowsOnly : public RunTest {
protected:
    void SetUp() override
    {
        if (!testing_windows_build())
            GTEST_SKIP() << "needs kelvast.exe under test (KELVAST_TEST_PROGRAM=.../kelvast.exe "
                            "KELVAST_TEST_TARGET=windows)";
        RunTest::SetUp();
    }
};

#endif
