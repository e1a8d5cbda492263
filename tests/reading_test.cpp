// What is read: every byte of a file of any size, files that cannot be
// read, and files changed during their read, at exact moments of the run:
// what was read is not what the file holds, and no rename is made for it.
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

namespace {

// --- Every byte -------------------------------------------------------------

// Files of each size that matters, each a known dump as a whole, and one
// whose first 64 KiB alone are one, written by `write` into dumps/; gives
// the renames.
std::vector<std::pair<std::string, std::string>> lay_out_sizes(
    const std::function<void(const std::string&, const std::string&)>& write)
{
    struct size_case {
        std::size_t size;
        std::uint32_t crc;
        const char* new_name;
    };
    const size_case cases[] = {
        {4, first_dump, "1.SG1"},
        {65535, lode_runner, "43.SG1"},
        {65536, flicky, "31.SG1"},
        {65537, last_dump, "83.SG1"},
        {3 * 65536, 0xD8A87095, "3.SG1"},  // the read that finds the end finds nothing
        {1000000, galaga, "62.SG1"},
    };
    std::vector<std::pair<std::string, std::string>> renames;
    for (const size_case& c : cases) {
        const std::string name = std::to_string(c.size) + " bytes.sg";
        write("dumps/" + name, forged(c.crc, c.size, static_cast<unsigned>(c.size)));
        renames.push_back({name, c.new_name});
    }
    std::string head_only = forged(0x5970A12B, 65536, 9);
    head_only += noise(1000, 10);
    EXPECT_NE(crc_of(head_only), 0x5970A12Bu);
    write("dumps/head only.sg", head_only);
    return renames;
}

class Reading : public ProgramTest {};

TEST_F(Reading, ChecksumsTheWholeFileWhateverItsSize)
{
    make_folder("dumps");
    const auto renames =
        lay_out_sizes([this](const std::string& path, const std::string& bytes) { write(path, bytes); });
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(static_cast<int>(renames.size())));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
}

class FilesOfNoSize : public ShimTest {};

// A file that reports no size (as those in /proc do, whatever they hold)
// is read to its end, however long.
TEST_F(FilesOfNoSize, AFileThatReportsNoSizeIsChecksummedWhole)
{
    for (const std::string& with : {test_program(), window0_program()}) {
        SCOPED_TRACE(with);
        remove_tree(at("dumps"));
        make_folder("dumps");
        const auto renames =
            lay_out_sizes([this](const std::string& path, const std::string& bytes) { write(path, bytes); });
        const folder_listing before = list_folder(at("dumps"));
        environment = {"KELVAST_SIZE_UNKNOWN=1"};
        preload_shim_only();
        program = with;

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(static_cast<int>(renames.size())));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
    }
}

class ReadingOnWindows : public WindowsProgramTest {};

// A dump of more than 4 GiB, most of it a hole that costs no space, is
// checksummed whole: its size is taken in full, not in its low 32 bits.
TEST_F(ReadingOnWindows, ADumpOfMoreThan4GiBIsChecksummedWhole)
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
    // 4 GiB through an emulator on a loaded machine can take more than a
    // minute.
    run_limit_seconds = 600;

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

// --- Files that cannot be read ----------------------------------------------

class ReadingOnLinux : public PosixProgramTest {};

TEST_F(ReadingOnLinux, ReportsEachFileThatCannotBeReadAndGoesOn)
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

// --- Changes during the read ------------------------------------------------

const char changed_line[] = "kelvast: dumps/x.sg: changed while it was read; not renamed\n";

// The shim runs a shell command at the moment a case names. The command
// finds its paths in the environment, never in its text: $X is the file,
// $NEW other bytes of the same size, $MORE bytes to append, $SPARE a name
// beside the folder.
class ChangesDuringRead : public FolderChangeTest {
protected:
    void SetUp() override
    {
        FolderChangeTest::SetUp();
        if (IsSkipped())
            return;
        folder = root;
    }

    std::string in_folder(const std::string& relative) const { return folder + "/" + relative; }

    // dumps/x.sg, alone in its folder, holding `bytes`; its modification
    // time set to `modified` (nanoseconds since the epoch), if given; $NEW
    // holding `other`, else dump 1.
    void lay_out(const std::string& bytes, long long modified = -1, const std::string& other = "")
    {
        remove_tree(in_folder("dumps"));
        remove_tree(in_folder("spare"));
        ASSERT_EQ(mkdir(in_folder("dumps").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(in_folder("spare").c_str(), 0755), 0);
        write_file(in_folder("dumps/x.sg"), bytes);
        write_file(in_folder("spare/new"), other.empty() ? forged(first_dump, bytes.size(), 300) : other);
        write_file(in_folder("spare/more"), noise(3000, 301));
        if (modified >= 0)
            set_modified(in_folder("dumps/x.sg"), modified);
    }

    static void write_file(const std::string& path, const std::string& bytes)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    static void set_modified(const std::string& path, long long modified)
    {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(modified / 1000000000), modified % 1000000000}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    // Runs `with` on dumps/ with the shim and `settings` in its environment.
    run_result run_changed(const std::string& with, const std::vector<std::string>& settings)
    {
        environment = settings;
        environment.insert(environment.end(),
                           {"X=" + in_folder("dumps/x.sg"), "NEW=" + in_folder("spare/new"),
                            "MORE=" + in_folder("spare/more"), "SPARE=" + in_folder("spare/x")});
        preload_shim_only();
        program = with;
        const run_result result = run({folder == root ? "dumps" : in_folder("dumps")});
        program.clear();
        return result;
    }

    // The run refused the file, which now holds `bytes`.
    void expect_refused(const run_result& result, const std::string& bytes)
    {
        EXPECT_EQ(result.out, summary(0));
        const std::string path = folder == root ? "dumps/x.sg" : in_folder("dumps/x.sg");
        EXPECT_EQ(result.err, "kelvast: " + path + ": changed while it was read; not renamed\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(in_folder("dumps")), (folder_listing{{"x.sg", "file:" + bytes}}));
    }


    // What changes a file's metadata alone while it is read leaves the
    // bytes, and so the checksum, its own: the file is renamed.
    void expect_renamed_after(const std::string& change_of_x, const std::string& arrange_of_x = "")
    {
        const auto arrange = [&](std::string& change) {
            ASSERT_GE(order.size(), 2u);
            // The first file is opened at its turn and changed during its read.
            write("dumps/" + order[0], forged(flicky, 4096, 70));
            const std::string x = "dumps/" + order[0];
            if (!arrange_of_x.empty()) {
                ASSERT_EQ(run_program({"sh", "-c", "cd \"$1\" && X=$2 && " + arrange_of_x, "sh",
                                       root, x}),
                          0);
            }
            change += "; X='" + x + "'; " + change_of_x;
        };
        const outcome windowed = run_with_change(test_program(), 4, arrange);

        EXPECT_EQ(windowed.result.out, summary(1));
        EXPECT_EQ(windowed.result.err, "");
        EXPECT_EQ(windowed.result.status, 0);
        EXPECT_EQ(windowed.dumps.count("31.SG1"), 1u);

        expect_as_without_the_window(windowed, 4, arrange);
    }

    std::string folder;  // where dumps/ and spare/ are
};

const long long long_ago = 1000000000LL * 1000000000 + 500000000;  // 2001, and half a second

TEST_F(ChangesDuringRead, AFileThatGrowsOrIsWrittenDuringItsReadIsToldKnownOrNot)
{
    // The change comes once the file is open, before its first byte is read:
    // what the read takes in is a checksum of nothing the file ever held
    // whole, known or not.
    const struct {
        const char* what;
        std::string bytes;
        const char* change;
        std::string other;  // $NEW
        std::string after;
    } cases[] = {
        {"grows, its first part a known dump", forged(flicky, 4096, 310), "cat \"$MORE\" >> \"$X\"", "",
         forged(flicky, 4096, 310) + noise(3000, 301)},
        {"grows, its first part no dump", forged(unknown, 4096, 311), "cat \"$MORE\" >> \"$X\"", "",
         forged(unknown, 4096, 311) + noise(3000, 301)},
        // As where times are coarse or not kept: only the size tells.
        {"grows, its modification time put back, no dump", forged(unknown, 4096, 314),
         "cat \"$MORE\" >> \"$X\" && touch -m -d @1000000000.5 \"$X\"", "",
         forged(unknown, 4096, 314) + noise(3000, 301)},
        {"written in place, no dump before or after", forged(unknown, 4096, 312),
         "cat \"$NEW\" 1<> \"$X\"", forged(unknown, 4096, 313), forged(unknown, 4096, 313)},
        // The read ends before the size taken at the open is reached.
        {"cut short, a known dump", forged(flicky, 4096, 315), "truncate -s 1000 \"$X\"", "",
         forged(flicky, 4096, 315).substr(0, 1000)},
    };
    for (const auto& c : cases) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(std::string(c.what) + ", " + with);
            lay_out(c.bytes, long_ago, c.other);

            const std::string script = output + "/change.sh";
            std::ofstream(script) << c.change << "\n";

            const run_result result = run_changed(with, {"KELVAST_ON_FIRST_READ=" + script});

            expect_refused(result, c.after);
        }
    }
}

TEST_F(ChangesDuringRead, AWriteInPlaceDuringTheReadIsNotRenamedFor)
{
    // Same size, new bytes: on a file system with fine times only the
    // modification time tells. The file is given an old one first, so that
    // the write's time differs however coarse the clock.
    const std::string before = forged(flicky, 4096, 80);
    const std::string after = forged(first_dump, 4096, 81);
    const auto arrange = [&](std::string& change) {
        ASSERT_GE(order.size(), 2u);
        write("dumps/" + order[0], before);
        write("spare/new", after);
        ASSERT_EQ(run_program({"touch", "-d", "@1000000000", "--", at("dumps/" + order[0])}), 0);
        change += "; cat spare/new 1<> 'dumps/" + order[0] + "'";
    };

    const outcome windowed = run_with_change(test_program(), 4, arrange);

    EXPECT_EQ(windowed.result.out, summary(0));
    EXPECT_EQ(windowed.result.err,
              "kelvast: dumps/" + order[0] + ": changed while it was read; not renamed\n");
    EXPECT_EQ(windowed.result.status, 1);
    EXPECT_EQ(windowed.dumps.at(order[0]), "file:" + after);

    expect_as_without_the_window(windowed, 4, arrange);
}

// A rewrite that keeps the size and puts the old modification time back
// (as rsync --inplace --times does), once the first read is done: only the
// change time tells, and a second read finds the new bytes.
TEST_F(ChangesDuringRead, ARewriteThatPutsBackTheModificationTimeIsRefused)
{
    // Dump 1, the table's first row, as well as another.
    const struct {
        std::uint32_t before, after;
    } dumps[] = {{flicky, first_dump}, {first_dump, flicky}};
    for (const auto& dump : dumps) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(with + ", dump with checksum " + std::to_string(dump.before));
            const std::string rewritten = forged(dump.after, 4096, 300);
            lay_out(forged(dump.before, 4096, 320), long_ago, rewritten);
            // Untouched for longer than the granularity kelvast allows for, so
            // that it would read the file once only, were it not for the change.
            std::this_thread::sleep_for(std::chrono::milliseconds(2200));

            const run_result result = run_changed(
                with, {"KELVAST_AFTER_READ=cat \"$NEW\" 1<> \"$X\" && touch -m -d @1000000000.5 \"$X\""});

            expect_refused(result, rewritten);
        }
    }
}

TEST_F(ChangesDuringRead, AChangeBetweenTheReadAndTheLastLookIsRefused)
{
    // After the read and its checks, just before the last look at the name:
    // each change alters one thing only of what the look compares.
    const struct {
        const char* what;
        const char* change;
        const char* left;  // what dumps/x.sg is afterwards
    } cases[] = {
        {"grown, its modification time put back",
         "cat \"$MORE\" >> \"$X\" && touch -m -d @1000000000.5 \"$X\"", nullptr},
        {"replaced by another file of the same size and modification time",
         "cp \"$NEW\" \"$SPARE\" && touch -m -d @1000000000.5 \"$SPARE\" && mv \"$SPARE\" \"$X\"",
         nullptr},
        // Only which file the name holds tells: its bytes, size and times
        // are those read, so a read of it would find nothing amiss.
        {"replaced by a copy of itself, its times kept", "cp -p \"$X\" \"$SPARE\" && mv \"$SPARE\" \"$X\"",
         nullptr},
        {"written in place, its modification time moved by less than a second",
         "cat \"$NEW\" 1<> \"$X\" && touch -m -d @1000000000.7 \"$X\"", nullptr},
        {"its modification time moved alone", "touch -m -d @1000000000.7 \"$X\"", nullptr},
        {"replaced by a copy of itself",
         "cp \"$X\" \"$SPARE\" && touch -m -d @1000000000.5 \"$SPARE\" && mv \"$SPARE\" \"$X\"",
         nullptr},
        {"replaced by a folder", "rm \"$X\" && mkdir \"$X\"", "folder"},
        {"replaced by a FIFO", "rm \"$X\" && mkfifo \"$X\"", "special"},
    };
    for (const auto& c : cases) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(std::string(c.what) + ", " + with);
            lay_out(forged(flicky, 4096, 330), long_ago);

            const run_result result = run_changed(with, {std::string("KELVAST_AT_LAST_LOOK=") + c.change});

            EXPECT_EQ(result.out, summary(0));
            EXPECT_EQ(result.err, changed_line);
            EXPECT_EQ(result.status, 1);
            const folder_listing after = list_folder(at("dumps"));
            EXPECT_EQ(after.size(), 1u);
            if (c.left != nullptr) {
                EXPECT_EQ(after.at("x.sg"), c.left);
            }
        }
    }
}

// Once a file has been read, until its last look: a rewrite that puts its
// modification time back moves only its change time, and so does a chmod.
// The one changed its bytes and is refused; the other did not, and the
// file is renamed.
TEST_F(ChangesDuringRead, AChangeTimeThatMovedAfterTheReadCallsForAnotherRead)
{
    const char* const moments[] = {"KELVAST_AFTER_READ_STAT", "KELVAST_AT_CLOSE",
                                   "KELVAST_AT_LAST_LOOK"};
    const std::string dump = forged(flicky, 4096, 380);
    const std::string rewritten = forged(first_dump, 4096, 381);
    struct trial {
        std::string moment;
        bool rewrite;
        std::string with;
        std::string folder;
    };
    std::vector<trial> trials;
    for (const char* moment : moments)
        for (const bool rewrite : {true, false})
            for (const std::string& with : {test_program(), window0_program()}) {
                folder = root + "/case " + std::to_string(trials.size());
                ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                lay_out(dump, long_ago, rewritten);
                trials.push_back({moment, rewrite, with, folder});
            }
    // Older than the granularity kelvast allows for, so that only the
    // change tells.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (const trial& t : trials) {
        SCOPED_TRACE(t.moment + (t.rewrite ? ", rewritten" : ", chmod") + ", " + t.with);
        folder = t.folder;
        const std::string change =
            t.rewrite ? "cat \"$NEW\" 1<> \"$X\" && touch -m -d @1000000000.5 \"$X\""
                      : "chmod \"$(stat -c %a \"$X\")\" \"$X\"";

        const run_result result = run_changed(t.with, {t.moment + "=" + change});

        if (t.rewrite) {
            expect_refused(result, rewritten);
        } else {
            EXPECT_EQ(result.out, summary(1));
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(list_folder(in_folder("dumps")), (folder_listing{{"31.SG1", "file:" + dump}}));
        }
    }
}

TEST_F(ChangesDuringRead, ModeOwnerAndNamesLeaveTheFileRenamed)
{
    const struct {
        const char* what;
        const char* arrange;
        const char* change;
    } cases[] = {
        {"chmod to the same mode", "", "chmod \"$(stat -c %a \"$X\")\" \"$X\""},
        {"chown to its own owner", "", "chown \"$(stat -c %u:%g \"$X\")\" \"$X\""},
        {"a second name made elsewhere", "", "ln \"$X\" spare/second"},
        {"another name of it renamed", "ln \"$X\" spare/second", "mv spare/second spare/third"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_renamed_after(c.change, c.arrange);
    }
}

TEST_F(ChangesDuringRead, AnExtendedAttributeLeavesTheFileRenamed)
{
    KELVAST_NEEDS(has_command("setfattr"), "setfattr (Debian's attr), to set an extended attribute");
    expect_renamed_after("setfattr -n user.kelvast -v seen \"$X\"");
}

TEST_F(ChangesDuringRead, AFileThatCannotBeReadAgainBeforeItsRenameIsTold)
{
    // A known dump read a second time before its rename, and that read
    // fails: the file keeps its name, and what failed is told.
    const struct {
        const char* what;
        bool untouched_for_seconds;
        std::vector<std::string> settings;
    } cases[] = {
        // On a file system whose times may hide a write (FUSE, as the shim
        // plays it: a write just before the run could be missed by a slow
        // start), read again whatever its times.
        {"on a file system whose times may hide a write", false,
         {"KELVAST_FS_TYPE=0x65735546", "KELVAST_READS_FAIL_AFTER=1"}},
        // Its mode set to the same one after the read: the change time
        // moved, and the last look opens and reads it again.
        {"its change time moved after the read", true,
         {"KELVAST_AT_LAST_LOOK=chmod 644 \"$X\"", "KELVAST_READS_FAIL_AFTER=1"}},
    };
    for (const auto& c : cases) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(std::string(c.what) + ", " + with);
            const std::string bytes = forged(flicky, 4096, 335);
            lay_out(bytes, long_ago);
            if (c.untouched_for_seconds)
                std::this_thread::sleep_for(std::chrono::milliseconds(2200));

            const run_result result = run_changed(with, c.settings);

            EXPECT_EQ(result.out, summary(0));
            EXPECT_EQ(result.err, "kelvast: dumps/x.sg: " + std::string(std::strerror(EIO)) + "\n");
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(list_folder(in_folder("dumps")), (folder_listing{{"x.sg", "file:" + bytes}}));
        }
    }
}

// Where the file system moves no time on a write, or keeps the change time
// equal to the modification time (FUSE file systems can do either; FAT and
// exFAT keep no change time of their own), a write that keeps the size
// shows in nothing but the bytes: every known dump there is read again just
// before its rename. So it is where the file system cannot be asked.
TEST_F(ChangesDuringRead, ASameSizeWriteIsRefusedOnAFileSystemWhoseTimesStayStill)
{
    const struct {
        const char* what;
        const char* type;
    } file_systems[] = {{"FUSE", "0x65735546"}, {"FAT", "0x4d44"}, {"exFAT", "0x2011BAB0"},
                        {"a file system that cannot be asked", "fails"}};
    for (const auto& fs : file_systems) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(std::string(fs.what) + ", " + with);
            lay_out(forged(flicky, 4096, 390), long_ago);

            const run_result result =
                run_changed(with, {"KELVAST_TIMES_STILL=1", std::string("KELVAST_FS_TYPE=") + fs.type,
                                   "KELVAST_AT_CLOSE=cat \"$NEW\" 1<> \"$X\""});

            expect_refused(result, forged(first_dump, 4096, 300));
        }
    }
}

TEST_F(ChangesDuringRead, WhatTheNameHoldsAtTheReadBeforeTheRenameIsToldAsItIs)
{
    // A dump on a file system whose times may hide a write (FUSE, as the
    // shim plays it, so that this holds however slowly the program starts)
    // is read again just before its rename. What another program does to
    // its name just after the last look, or to the file during that read,
    // is found there.
    const struct {
        const char* what;
        std::vector<std::string> settings;
        std::string err;
        const char* left;  // what dumps/x.sg is afterwards, or null
    } cases[] = {
        {"removed", {"KELVAST_AFTER_LAST_LOOK=rm \"$X\""}, "No such file or directory", nullptr},
        {"replaced by a broken link", {"KELVAST_AFTER_LAST_LOOK=rm \"$X\" && ln -s nowhere \"$X\""},
         "No such file or directory", "link:nowhere"},
        {"replaced by a FIFO", {"KELVAST_AFTER_LAST_LOOK=rm \"$X\" && mkfifo \"$X\""},
         "changed while it was read; not renamed", "special"},
        {"grown during that read", {"KELVAST_AFTER_READ_COUNT=2", "KELVAST_AFTER_READ=cat \"$MORE\" >> \"$X\""},
         "changed while it was read; not renamed", "grown"},
    };
    for (const auto& c : cases) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(std::string(c.what) + ", " + with);
            const std::string dump = forged(flicky, 4096, 396);
            lay_out(dump, long_ago);
            std::vector<std::string> settings = c.settings;
            settings.push_back("KELVAST_FS_TYPE=0x65735546");

            const run_result result = run_changed(with, settings);

            EXPECT_EQ(result.out, summary(0));
            EXPECT_EQ(result.err, "kelvast: dumps/x.sg: " + c.err + "\n");
            EXPECT_EQ(result.status, 1);
            const folder_listing after = list_folder(in_folder("dumps"));
            if (c.left == nullptr) {
                EXPECT_EQ(after, folder_listing{});
            } else if (std::string(c.left) == "grown") {
                EXPECT_EQ(after, (folder_listing{{"x.sg", "file:" + dump + noise(3000, 301)}}));
            } else {
                EXPECT_EQ(after, (folder_listing{{"x.sg", c.left}}));
            }
        }
    }
}

TEST_F(ChangesDuringRead, ANewNameOnAnotherDeviceIsNotTheFileRead)
{
    // Which file the new name holds is its device and its index together.
    lay_out(forged(flicky, 4096, 397), long_ago);

    const run_result result = run_changed(test_program(), {"KELVAST_OTHER_DEVICE=31.SG1"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "kelvast: dumps/x.sg: renamed to dumps/31.SG1, which is not the file that was read\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(in_folder("dumps")), (folder_listing{{"31.SG1", "file:" + forged(flicky, 4096, 397)}}));
}

TEST_F(ChangesDuringRead, ANewNameThatCannotBeLookedAtAfterTheRenameIsToldAndNotCounted)
{
    // Another program takes the new name away as soon as it is made: what
    // was renamed cannot be told.
    for (const std::string& with : {test_program(), window0_program()}) {
        SCOPED_TRACE(with);
        lay_out(forged(flicky, 4096, 395), long_ago);

        const run_result result = run_changed(
            with, {"KELVAST_AFTER_RENAME=mv \"$(dirname \"$X\")/31.SG1\" \"$SPARE\""});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: dumps/x.sg: renamed to dumps/31.SG1, which cannot be looked at: "
                              "No such file or directory\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(in_folder("dumps")), folder_listing{});
        EXPECT_EQ(read_whole(in_folder("spare/x")), forged(flicky, 4096, 395));
    }
}

TEST_F(ChangesDuringRead, ASameSizeWriteInTheTwoSecondsOfTheLastIsRefusedWhereTimesAreKeptSo)
{
    // As on FAT, which keeps modification times to two seconds and no
    // change time: written early in an even second, opened more than one
    // second later, and given other bytes of the same size after the first
    // read, in the same two seconds, its times stay as they were.
    for (const std::string& with : {test_program(), window0_program()}) {
        SCOPED_TRACE(with);
        for (int attempt = 0;; ++attempt) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            const long long to_even = (now.tv_sec % 2 == 0 ? 2000000000LL : 1000000000LL) - now.tv_nsec;
            std::this_thread::sleep_for(std::chrono::nanoseconds(to_even + 50000000));
            clock_gettime(CLOCK_REALTIME, &now);
            const time_t even = now.tv_sec;
            lay_out(forged(flicky, 4096, 360));
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));

            const run_result result = run_changed(
                with, {"KELVAST_FAT_TIMES=1", "KELVAST_AFTER_READ=cat \"$NEW\" 1<> \"$X\""});

            struct stat info;
            ASSERT_EQ(stat(in_folder("dumps/x.sg").c_str(), &info), 0);
            if (info.st_mtim.tv_sec - info.st_mtim.tv_sec % 2 != even && attempt < 3)
                continue;  // the two seconds ended before the write
            expect_refused(result, forged(first_dump, 4096, 300));
            break;
        }
    }
}

TEST_F(ChangesDuringRead, ASameSizeWriteToAFileWhoseTimeWasStampedLateIsRefused)
{
    // Written a moment before its open, its modification time older than
    // that: the clock that stamps file times lags by a tick, and FAT then
    // keeps the time to the even second below. Seen 2.01 s old at its first
    // look (which leaves 90 ms to a slow emulator before the open), with no
    // change time, and the same time after a write of the same size, it is
    // still recent, and read a second time.
    for (const std::string& with : {test_program(), window0_program()}) {
        SCOPED_TRACE(with);
        // On a busy machine an emulator may come to the open later than
        // that, when the file is no longer recent, and rename it: such a run
        // is tried again, twice at most. A run that does not take the file
        // for recent renames it every time.
        run_result result;
        for (int attempt = 0; attempt < 3 && result.status != 1; ++attempt) {
            lay_out(forged(flicky, 4096, 370));
            result = run_changed(
                with, {"KELVAST_NO_CHANGE_TIME=1", "KELVAST_MODIFIED_AGO=2010000000",
                       "KELVAST_AFTER_READ=cat \"$NEW\" 1<> \"$X\""});
        }

        expect_refused(result, forged(first_dump, 4096, 300));
    }
}

// An ext2 file system on a loop device, made with 128-byte inodes: its
// times are kept to the second, so a write in the same second as the open
// leaves them as they were.
class ChangesDuringReadOnCoarseTimes : public ChangesDuringRead {
protected:
    ChangesDuringReadOnCoarseTimes() { needs(need::root, "to mount a loop device"); }

    void SetUp() override
    {
        ChangesDuringRead::SetUp();
        if (IsSkipped())
            return;
        const std::string lacking = mount_scratch(file_system::ext2, "ext2");
        KELVAST_NEEDS(lacking.empty(), lacking);
        folder = at("ext2");
    }

    // Waits until a second has just begun, so that what follows falls within
    // it; file times come from a clock that may lag by a tick.
    static void start_of_a_second()
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec + 50000000));
    }

    static long long modified_of(const std::string& path)
    {
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
            return -1;
        return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    }
};

TEST_F(ChangesDuringReadOnCoarseTimes, ASameSizeWriteJustAfterTheFirstReadIsRefused)
{
    // Written just before the run, then given other bytes of the same size
    // once its first read is done: within one second, its times stay. Also
    // as where no change time is kept (the shim reports none), when only
    // the modification time tells that the file is recent.
    for (const bool change_time : {true, false}) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(with + (change_time ? "" : ", no change time"));
            std::vector<std::string> settings = {"KELVAST_AFTER_READ=cat \"$NEW\" 1<> \"$X\""};
            if (!change_time)
                settings.push_back("KELVAST_NO_CHANGE_TIME=1");
            // Whether the times stayed as they were is the point; a second may
            // yet end in between, and the case is then tried again.
            for (int attempt = 0;; ++attempt) {
                start_of_a_second();
                lay_out(forged(flicky, 4096, 340));
                const long long written = modified_of(in_folder("dumps/x.sg"));

                const run_result result = run_changed(with, settings);

                if (modified_of(in_folder("dumps/x.sg")) != written && attempt < 9)
                    continue;
                EXPECT_EQ(modified_of(in_folder("dumps/x.sg")), written) << "the times told";
                expect_refused(result, forged(first_dump, 4096, 300));
                break;
            }
        }
    }
}

TEST_F(ChangesDuringReadOnCoarseTimes, ARewriteThatPutsBackTheModificationTimeIsRefused)
{
    // Its modification time long ago, its change time this second: the
    // rewrite leaves both as they were, and only that the change time is
    // recent calls for a second read.
    for (const std::string& with : {test_program(), window0_program()}) {
        SCOPED_TRACE(with);
        start_of_a_second();
        lay_out(forged(flicky, 4096, 350), 1000000000LL * 1000000000);

        const run_result result = run_changed(
            with, {"KELVAST_AFTER_READ=cat \"$NEW\" 1<> \"$X\" && touch -m -d @1000000000 \"$X\""});

        expect_refused(result, forged(first_dump, 4096, 300));
    }
}

TEST_F(ChangesDuringReadOnCoarseTimes, ASameSizeWriteAfterTheFirstReadWithinTheSameSecondIsRefused)
{
    // Where times are kept to the second, a write within the second of a
    // read leaves them as they were, whatever look follows: a file written
    // this second is read again as the last thing before its rename.
    const char* const moments[] = {"KELVAST_AT_CLOSE", "KELVAST_AT_LAST_LOOK"};
    for (const char* moment : moments) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(std::string(moment) + ", " + with);
            start_of_a_second();
            lay_out(forged(flicky, 4096, 360));

            const run_result result =
                run_changed(with, {std::string(moment) + "=cat \"$NEW\" 1<> \"$X\""});

            expect_refused(result, forged(first_dump, 4096, 300));
        }
    }
}

// On exFAT, whose times cannot show such a write.
class ChangesDuringReadOnExfat : public OnExfat<ShimTest> {};

TEST_F(ChangesDuringReadOnExfat, ASameSizeWriteJustAfterTheReadOfAnOldDumpIsRefused)
{
    // FUSE exFAT keeps the change time equal to the modification time: a
    // rewrite that keeps the size and puts the modification time back,
    // made just after the read of a dump last written long ago, shows in
    // the bytes alone, which a second read finds. A plain write shows in
    // the times too.
    for (const bool times_put_back : {true, false}) {
        SCOPED_TRACE(times_put_back ? "times put back" : "a plain write");
        const std::string dump = forged(flicky, 4096, 400);
        const std::string other = forged(first_dump, 4096, 401);
        write("exfat/dumps/x.sg", dump);
        write("spare", other);
        ASSERT_EQ(run_program({"touch", "-d", "@1000000000", "--", at("exfat/dumps/x.sg")}), 0);
        std::string change = "cat \"$NEW\" 1<> \"$X\"";
        if (times_put_back)
            change += " && touch -d @1000000000 \"$X\"";
        environment = {"KELVAST_AFTER_READ=" + change, "X=" + at("exfat/dumps/x.sg"),
                       "NEW=" + at("spare")};
        preload_shim_only();

        const run_result result = run({"exfat/dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: exfat/dumps/x.sg: changed while it was read; not renamed\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(at("exfat/dumps")), (folder_listing{{"x.sg", "file:" + other}}));
    }
}

TEST_F(ChangesDuringReadOnExfat, ARewriteWithItsTimesPutBackAfterTheSecondReadIsRefused)
{
    // Its times say nothing there, and the second read is over: the
    // rewrite, made before the last look, is what is renamed unless
    // something after it reads the bytes again.
    const char* const moments[] = {"KELVAST_AT_CLOSE", "KELVAST_AT_LAST_LOOK"};
    for (const char* moment : moments) {
        SCOPED_TRACE(moment);
        const std::string dumps = std::string("exfat/") + (moment == moments[0] ? "close" : "look");
        const std::string dump = forged(flicky, 4096, 402);
        const std::string other = forged(first_dump, 4096, 403);
        make_folder(dumps);
        write(dumps + "/x.sg", dump);
        write("spare", other);
        ASSERT_EQ(run_program({"touch", "-d", "@1000000000", "--", at(dumps + "/x.sg")}), 0);
        environment = {std::string(moment) + "=cat \"$NEW\" 1<> \"$X\" && touch -d @1000000000 \"$X\"",
                       "X=" + at(dumps + "/x.sg"), "NEW=" + at("spare")};
        preload_shim_only();

        const run_result result = run({dumps});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: " + dumps + "/x.sg: changed while it was read; not renamed\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(at(dumps)), (folder_listing{{"x.sg", "file:" + other}}));
    }
}

// kelvast.exe, with each read of the file held (fanotify) until the file
// is written: so the write always comes between the open and the last
// look, however coarse the clock.
class ChangesDuringReadOnWindows : public WindowsProgramTest {
protected:
    ChangesDuringReadOnWindows() { needs(need::root, "to hold reads with fanotify"); }
};

TEST_F(ChangesDuringReadOnWindows, AFileWrittenToDuringItsReadIsNotRenamed)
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
    // Wine reads a few bytes of a file as it opens it, before the stamp is
    // taken: the second read is the first one after.
    held_reads writer(path, 2, [&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && pwrite(fd, bytes.data(), 4096, 0) == 4096;
        if (fd >= 0)
            close(fd);
        return written;
    });
    KELVAST_NEEDS(writer.holding(), "root and fanotify, to hold a read until the file is written");
    environment = {"LC_ALL=C.UTF-8"};

    const run_result result = run({"dumps"});
    const bool written = writer.finish();

    ASSERT_TRUE(written) << "the file was never read";
    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "kelvast: dumps\\game.sg: changed while it was read; not renamed\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

// Other bytes of the same size written over what was read already, while
// a later read is held, in a way that leaves the time of the last write as
// it was: a second read, before the rename, finds the new bytes.
TEST_F(ChangesDuringReadOnWindows, ASameSizeWriteThatLeavesTheWriteTimeIsRefused)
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = "dumps";
        if (c.coarse) {
            const std::string lacking = mount_scratch(file_system::ext2, "ext2");
            KELVAST_NEEDS(lacking.empty(), lacking);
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
            // Wine reads a few bytes as it opens a file, then come kelvast's
            // pieces of 64 KiB: a read well past the first piece is held
            // until the start is rewritten.
            held_reads writer(path, 6, [&] {
                const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                const bool written = fd >= 0 && pwrite(fd, other.data(), 4096, 0) == 4096 &&
                                     (c.coarse || futimens(fd, old_times) == 0);
                if (fd >= 0)
                    close(fd);
                return written;
            });
            KELVAST_NEEDS(writer.holding(), "root and fanotify, to hold a read until the file is written");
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

}  // namespace
