// File systems that lack the atomic rename or hard links, real and played.
#include "harness.h"

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// --- File systems that lack the atomic rename --------------------------------

TEST_F(WithShim, RenamesWithoutReplacingWhateverTheFileSystemLacks)
{
    struct fault_case {
        const char* fault;
        // The calls the shim sees for game.sg (known, its new name free) and
        // for taken.sg (known, its new name 1.SG1 taken), in order.
        std::vector<std::string> game_calls;
        std::vector<std::string> taken_calls;
    };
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
            if (call.find(" game.sg ") != std::string::npos)
                game_calls.push_back(call);
            else if (call.find(" taken.sg ") != std::string::npos)
                taken_calls.push_back(call);
        }
        EXPECT_EQ(game_calls, c.game_calls);
        EXPECT_EQ(taken_calls, c.taken_calls);
    }
}

TEST_F(WithShim, AnUndoThatCannotBeCheckedNeverRemovesTheLastName)
{
    enum names_left { old_name, new_name, both_names };
    struct fault_case {
        const char* fault;
        std::string reason;
        names_left left;  // what the folder holds afterwards
    };
    const std::string eio = std::strerror(EIO);
    const fault_case cases[] = {
        // The old name stays and is the new name's file: the new name goes.
        {"unlink-fails", eio, old_name},
        // The undo acts but says it failed: a look shows the old name alone.
        {"unlink-fails-undo-eio-after", eio, old_name},
        // The new name cannot go either: both stay, and the line says so.
        {"unlink-always-fails", eio + "; the file is now under both names", both_names},
        // Which names hold the file cannot be told: the line says only what
        // may be so, and no name is removed.
        {"unlink-fails-then-stat-eio", eio + "; the file may be under both names", both_names},
        {"unlink-eio-after-then-stat-eio", eio + "; the file may be under both names", new_name},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.fault);
        environment.clear();
        play_fault(c.fault);
        remove_tree(at("dumps"));
        make_folder("dumps");
        write("dumps/game.sg", forged(flicky));
        folder_listing expected = list_folder(at("dumps"));
        if (c.left != old_name)
            expected["31.SG1"] = expected["game.sg"];
        if (c.left == new_name)
            expected.erase("game.sg");

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, "kelvast: dumps/game.sg: cannot rename to dumps/31.SG1: " + c.reason + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_folder(at("dumps")), expected);
    }
}

// A real exFAT file system through FUSE, on a loop device: no no-replace
// rename, no hard links, and names that differ only in letter case are one.
template <class Base>
class OnExfatOf : public Base {
protected:
    using Base::at;
    using Base::make_folder;
    using Base::output;

    void SetUp() override
    {
        Base::SetUp();
        if (this->IsSkipped())
            return;
        KELVAST_NEEDS(geteuid() == 0, "root, to mount a loop device");
        KELVAST_NEEDS(has_command("mkfs.exfat"), "mkfs.exfat (Debian's exfatprogs)");
        KELVAST_NEEDS(has_command("mount.exfat-fuse"), "mount.exfat-fuse (Debian's exfat-fuse)");
        KELVAST_NEEDS(access("/dev/fuse", R_OK | W_OK) == 0, "FUSE (/dev/fuse)");
        const std::string image = output + "/exfat.img";
        ASSERT_EQ(run_program({"truncate", "-s", "8M", "--", image}), 0);
        ASSERT_EQ(run_program({"mkfs.exfat", image}), 0);
        device = output_of({"losetup", "--find", "--show", "--", image});
        KELVAST_NEEDS(!device.empty(), "a free loop device");
        make_folder("exfat");
        ASSERT_EQ(run_program({"mount.exfat-fuse", device, at("exfat")}), 0);
        mounted = true;
        make_folder("exfat/dumps");
    }

    void TearDown() override
    {
        // Unmount and detach whatever the test did, before the folders go.
        if (mounted && run_program({"umount", "--", at("exfat")}) != 0)
            run_program({"umount", "-l", "--", at("exfat")});
        // The file system's daemon lets the device go a moment after the
        // unmount; till then the device cannot be detached. -d takes the
        // device as its own argument (a "--" there would be the device),
        // and losetup names it /dev/loopN, which starts with no dash.
        bool detached = device.empty();
        for (int attempt = 0; !detached && attempt < 100; ++attempt) {
            detached = run_program({"losetup", "-d", device}) == 0;
            if (!detached)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(detached) << "the loop device " << device << " is left attached";
        Base::TearDown();
    }

    std::string device;
    bool mounted = false;
};

using OnExfat = OnExfatOf<PosixOnly>;
using OnExfatWithShim = OnExfatOf<WithShim>;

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

    EXPECT_EQ(result.out, summary(2));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const folder_listing after = list_folder(at("exfat/dumps"));
    const std::string copy = after.count("copy a.sg") ? "copy b.sg" : "copy a.sg";
    EXPECT_EQ(after, with_renames(before, {{"game.sg", "31.SG1"}, {copy, "43.SG1"}}));
}

TEST_F(OnExfatWithShim, ASameSizeWriteJustAfterTheReadOfAnOldDumpIsRefused)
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

TEST_F(OnExfatWithShim, ARewriteWithItsTimesPutBackAfterTheSecondReadIsRefused)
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

}  // namespace
