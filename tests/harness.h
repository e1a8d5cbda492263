// The end-to-end suite's harness. The tests run the built kelvast on real
// temporary folders and check its exact output and exit status, the names
// it leaves and that every file's bytes survive.
//
// The program comes from the test configuration (KELVAST_PROGRAM, run
// through KELVAST_RUNNER when that is set), or from the environment, so one
// build of the suite checks any build, a Windows one under Wine among them:
//   KELVAST_TEST_PROGRAM   the program under test
//   KELVAST_TEST_RUNNER    a command to run it through (wine, qemu-aarch64-static)
//   KELVAST_TEST_TARGET    "windows" for kelvast.exe
//   KELVAST_TEST_SHIM      the fault shim, built for the program's system
//   KELVAST_TEST_WINDOW0   the same program, built to read nothing ahead
//   KELVAST_TEST_STATIC    "1" for a statically linked program, into which
//                          no shim can be preloaded
//   KELVAST_TEST_LABELS    a file to which the build has the suite write each
//                          case's ctest labels (what it needs) instead of
//                          running it
// The program under test is started without any of these: the only KELVAST_
// variables it sees are the fault shim's settings that a case gives it.
#ifndef KELVAST_TESTS_HARNESS_H
#define KELVAST_TESTS_HARNESS_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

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

// Fixtures with a chosen CRC-32: forged(), forcing_bytes() and the like.
#include "forged_bytes.h"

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

// The names of a folder's entries but "." and "..", in the order its
// listing gives them, which is the order kelvast works in.
std::vector<std::string> listing_order(const std::string& folder);

// Whether each line begins with one of `starts` and goes on with a reason,
// each start taken by exactly one line.
void expect_one_line_each(const std::vector<std::string>& lines,
                          const std::vector<std::string>& starts);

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

// How start_program starts a program.
struct launch {
    std::string folder;   // its current folder; empty: the suite's own
    int out = -1;         // its standard output and error; -1: /dev/null
    int err = -1;
    // Run in the child just before the program, its descriptors set up;
    // false ends the child with status 126.
    bool (*prepare)(void* context) = nullptr;
    void* context = nullptr;
};

// Starts `argv` (looked up on PATH) with standard input from /dev/null and
// no other descriptor than the three, SIGPIPE at its default, without the
// suite's own KELVAST_ variables and with `environment` (NAME=VALUE) added;
// does not wait for it. Every program the suite runs is started here.
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const launch& how);
// The same, its output and errors to the files `out` and `err`, in `folder`.
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& folder, const std::string& out, const std::string& err);
// Waits for a program that start_program started: its status as run_program
// gives it.
int wait_for(pid_t child);

// Where PATH finds a program, or empty.
std::string command_path(const std::string& name);
bool has_command(const std::string& name);

// Under CI a test that lacks what it needs fails instead of skipping.
bool running_in_ci();

// What a test needs of the machine besides what its fixture declares (a
// tool, a locale): where it is missing the test is skipped, with one line
// that says what it lacks, and under CI it fails.
#define KELVAST_NEEDS(present, what)                                   \
    do {                                                               \
        if (!(present)) {                                              \
            if (!running_in_ci())                                      \
                GTEST_SKIP() << "needs " << what;                      \
            FAIL() << "needs " << what << ", which this machine lacks"; \
        }                                                              \
    } while (0)

// A writer waiting in open() for a FIFO's reader; killed when it goes.
// The FIFO is found by its name before the constructor returns, and then
// opened through that descriptor: a swap of the name afterwards cannot
// hand the writer the file put there instead.
class fifo_writer {
public:
    explicit fifo_writer(const std::string& fifo);
    ~fifo_writer();
    // Whether it still waits, that is, whether no one opened the FIFO.
    bool still_waiting() const;
    fifo_writer(const fifo_writer&) = delete;
    fifo_writer& operator=(const fifo_writer&) = delete;

private:
    pid_t pid_;
};

// Holds each read of one file (by fanotify, which needs root) and lets the
// reads go one by one, calling `write` just before it lets the `nth` go: so
// the write always comes after the program opened the file and before that
// read ends, however coarse the clock. finish() lets every read go and
// tells whether `write` succeeded.
class held_reads {
public:
    held_reads(const std::string& path, int nth, std::function<bool()> write);
    ~held_reads() { finish(); }
    // Whether reads are held: false where fanotify cannot be had.
    bool holding() const { return notify_ >= 0; }
    bool finish();
    held_reads(const held_reads&) = delete;
    held_reads& operator=(const held_reads&) = delete;

private:
    void serve(int nth, const std::function<bool()>& write);

    int notify_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> written_{false};
    std::thread thread_;
};

// --- The Windows cases ------------------------------------------------------

// The ANSI code pages the names are tried under: Wine takes Windows' from
// the locale, Western (1252) from C.UTF-8 and Japanese (932) from ja_JP.
extern const char* const windows_locales[2];

// Each boundary of UTF-8 and UTF-16 in a name: the last and first code
// points of each length, and one that takes a surrogate pair. A name
// converted wrongly one way or the other reaches no file, or another one.
// Each name, and how a failure line names it in the folder dumps\s\:
// U+007F and U+0080 are controls and U+E0001 a tag, which are quoted; the
// rest stand as they are.
struct boundary_name {
    const char* name;
    const char* written;  // null: as it is
};
extern const boundary_name boundary_names[12];

// --- Running the program ----------------------------------------------------

struct run_result {
    std::string out;
    std::string err;
    int status = -1;
};

// What a case needs of the program under test, or of the machine. Each is
// also a ctest label of the case (besides "program", which every case that
// runs the program has), by which test-everything picks each job's cases.
enum class need {
    posix,           // a POSIX program: links, FIFOs and file modes
    windows,         // kelvast.exe
    shim,            // a dynamically linked program, to preload the fault shim into
    static_program,  // a statically linked one
    runs_itself,     // a program not run through an emulator, whose descriptors it shares
    root,            // root, to mount, chroot or hold reads
};

// The base of every fixture that runs the program. A fixture declares what
// its cases need in its constructor (needs()); SetUp() then skips a case
// that is for another kind of program, under CI too (each job of
// test-everything runs the suite against one program, and the cases for
// another run in that program's job), and a case that lacks what it needs
// of the machine, failing it under CI. Where the build asks for the labels
// (KELVAST_TEST_LABELS), SetUp() writes them and runs nothing.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // In a fixture's constructor: what its cases need, and, for what the
    // machine may lack, why.
    void needs(need what, const std::string& why = "");

    std::string at(const std::string& relative) const { return root + "/" + relative; }

    void make_folder(const std::string& relative);
    void write(const std::string& relative, const std::string& bytes);
    void link_to(const std::string& relative, const std::string& target);
    bool set_immutable(const std::string& path, bool on);
    // Makes the folder refuse new names: by permissions for a plain user,
    // by the immutable flag for root, whom permissions do not stop.
    bool make_unwritable(const std::string& relative);

    // Mounts a new, empty file system on a loop device at `relative`, which
    // it makes: ext2 with 128-byte inodes, whose times are kept to the
    // second, or exFAT through FUSE, which has no no-replace rename, no hard
    // links and no change time, and takes names that differ only in letter
    // case for one. Unmounted, and its device let go, when the case ends.
    // Gives what this machine lacks for it, or "" once it is mounted.
    enum class file_system { ext2, exfat };
    std::string mount_scratch(file_system kind, const std::string& relative);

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
    int run_limit_seconds = 60;             // a run still going then is killed and fails
    int stdout_descriptor = -1;             // else every run's standard output (a pipe, say),
                                            // and run() gives no `out`
    bool shim_may_refuse = false;           // a run the shim stops is not this case's mistake
    std::map<std::string, std::string> plain_copies;  // original: copy a plain user reaches
    // The commands that the scripts of a plain user's runs use. The suite's
    // PATH may lie where that user cannot go (a packager's private TMPDIR):
    // copies of these, found on it, are then all that those scripts find on
    // theirs, so that they run only what the plain user owns.
    std::vector<std::string> script_commands;
    std::string plain_user_path;  // empty: the runs keep the suite's PATH
    static const unsigned plain_user = 65534;  // nobody

private:
    struct scratch_mount {
        std::string path;
        std::string device;  // a loop device attached by hand, or empty
    };
    std::vector<std::pair<need, std::string>> needs_;
    std::vector<scratch_mount> mounts_;
};

// The fixtures for what a case needs, to derive the cases' own from.
class PosixProgramTest : public ProgramTest {
protected:
    PosixProgramTest() { needs(need::posix); }
};

class ShimTest : public PosixProgramTest {
protected:
    ShimTest() { needs(need::shim); }
};

class StaticProgramTest : public PosixProgramTest {
protected:
    StaticProgramTest() { needs(need::static_program); }
};

class WindowsProgramTest : public ProgramTest {
protected:
    WindowsProgramTest() { needs(need::windows); }
};

template <class Base>
class RunsItself : public Base {
protected:
    RunsItself() { this->needs(need::runs_itself); }
};

// The cases' folders on a real exFAT file system, through FUSE, on a loop
// device: no no-replace rename, no hard links, no change time, and names
// that differ only in letter case are one. It is mounted at exfat/, which
// holds an empty exfat/dumps/.
template <class Base>
class OnExfat : public Base {
protected:
    OnExfat() { this->needs(need::root, "to mount a loop device"); }

    void SetUp() override
    {
        Base::SetUp();
        if (this->IsSkipped())
            return;
        const std::string lacking = this->mount_scratch(ProgramTest::file_system::exfat, "exfat");
        KELVAST_NEEDS(lacking.empty(), lacking);
        this->make_folder("exfat/dumps");
    }
};

// A folder changed by another program while kelvast runs: after the listing
// and the first file's open, while the next files are open ahead. Whatever
// kelvast does must be what the same program does when it reads nothing
// ahead, and what the folder holds at each file's turn.
class FolderChangeTest : public ShimTest {
protected:
    struct outcome {
        run_result result;
        folder_listing dumps;
    };

    // Lays out dumps/ with `count` files of no known dump and spare/, lets
    // `arrange` give the files their parts by listing position (in `order`)
    // and write the change, then runs `with` with the change run at its
    // first read.
    template <typename Arrange>
    outcome run_with_change(const std::string& with, std::size_t count, Arrange arrange)
    {
        remove_tree(at("dumps"));
        remove_tree(at("spare"));
        make_folder("dumps");
        make_folder("spare");
        for (std::size_t i = 0; i < count; ++i)
            write("dumps/f" + std::to_string(10 + i) + ".sg",
                  forged(0x30000000u + static_cast<std::uint32_t>(i), 2048, static_cast<unsigned>(i)));
        order = listing_order(at("dumps"));
        // The shim runs it in the program's current folder, the root.
        std::string change = "set -e";
        arrange(change);
        return run_change(with, change);
    }

    // The same change, made for the build that reads nothing ahead, gives
    // exactly what `windowed` gave.
    template <typename Arrange>
    void expect_as_without_the_window(const outcome& windowed, std::size_t count, Arrange arrange)
    {
        const std::vector<std::string> seen = order;
        const outcome plain = run_with_change(window0_program(), count, arrange);
        ASSERT_EQ(order, seen);
        EXPECT_EQ(plain.result.out, windowed.result.out);
        EXPECT_EQ(plain.result.err, windowed.result.err);
        EXPECT_EQ(plain.result.status, windowed.result.status);
        EXPECT_EQ(plain.dumps, windowed.dumps);
    }

    std::vector<std::string> order;
    std::vector<std::string> settings;  // for the shim, besides the change

private:
    outcome run_change(const std::string& with, const std::string& change);
};

#endif
