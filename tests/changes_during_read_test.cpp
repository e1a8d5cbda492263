// A file changed while it is read, at exact moments of the run: what was
// read is not what the file holds, and no rename is made for it.
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char changed_line[] = "kelvast: dumps/x.sg: changed while it was read; not renamed\n";

// The shim runs a shell command at the moment a case names. The command
// finds its paths in the environment, never in its text: $X is the file,
// $NEW other bytes of the same size, $MORE bytes to append, $SPARE a name
// beside the folder.
class ChangesDuringRead : public WithShim {
protected:
    void SetUp() override
    {
        WithShim::SetUp();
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
        {"written in place, its modification time moved by less than a second",
         "cat \"$NEW\" 1<> \"$X\" && touch -m -d @1000000000.7 \"$X\"", nullptr},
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
        lay_out(forged(flicky, 4096, 370));

        const run_result result = run_changed(
            with, {"KELVAST_NO_CHANGE_TIME=1", "KELVAST_MODIFIED_AGO=2010000000",
                   "KELVAST_AFTER_READ=cat \"$NEW\" 1<> \"$X\""});

        expect_refused(result, forged(first_dump, 4096, 300));
    }
}

// An ext2 file system on a loop device, made with 128-byte inodes: its
// times are kept to the second, so a write in the same second as the open
// leaves them as they were.
class OnCoarseTimes : public ChangesDuringRead {
protected:
    void SetUp() override
    {
        ChangesDuringRead::SetUp();
        if (IsSkipped())
            return;
        KELVAST_NEEDS(geteuid() == 0, "root, to mount a loop device");
        KELVAST_NEEDS(has_command("mkfs.ext2"), "mkfs.ext2 (Debian's e2fsprogs)");
        const std::string image = output + "/ext2.img";
        const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        ASSERT_EQ(run_program({"mkfs.ext2", "-q", "-F", "-I", "128", image}), 0);
        mount_point = output + "/ext2";
        ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
        mounted = run_program({"mount", "-t", "ext2", "-o", "loop", image, mount_point}) == 0;
        KELVAST_NEEDS(mounted, "a free loop device, to mount an ext2 image");
        folder = mount_point;
    }

    void TearDown() override
    {
        if (mounted && run_program({"umount", mount_point}) != 0)
            run_program({"umount", "-l", mount_point});
        ChangesDuringRead::TearDown();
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

    std::string mount_point;
    bool mounted = false;
};

TEST_F(OnCoarseTimes, ASameSizeWriteJustAfterTheFirstReadIsRefused)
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

                if (modified_of(in_folder("dumps/x.sg")) != written && attempt < 3)
                    continue;
                EXPECT_EQ(modified_of(in_folder("dumps/x.sg")), written) << "the times told";
                expect_refused(result, forged(first_dump, 4096, 300));
                break;
            }
        }
    }
}

TEST_F(OnCoarseTimes, ARewriteThatPutsBackTheModificationTimeIsRefused)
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

TEST_F(OnCoarseTimes, ASameSizeWriteAfterTheFirstReadWithinTheSameSecondIsRefused)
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

}  // namespace
