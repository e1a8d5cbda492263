// The fault shim itself: a setting or a fault it does not know stops the
// run before the program starts, so that a case with a misspelled one
// cannot pass for what it meant to play.
#include "harness.h"

#include <gtest/gtest-spi.h>

#include <string>
#include <vector>

namespace {

// Runs the program on a one-dump folder under different shim settings, and tells a refusal by the
// shim from a start of the program by status, output and folder contents. Refused settings must
// leave the folder as it was, while accepted ones need only let the program print its banner and
// end with status 0 or 1. Between the two, a case without the shim checks that the harness itself
// reports a setting nobody would read.
class FaultShim : public ShimTest {
protected:
    // Runs the program on dumps/ with the shim and `settings`.
    run_result run_with(const std::vector<std::string>& settings)
    {
        // Assigned, not appended, so that nothing from the previous run in a loop stays; the
        // preload entries are appended after it, since an assignment made later would wipe them
        // out.
        environment = settings;
        preload_shim_only();
        return run({"dumps"});
    }
};

TEST_F(FaultShim, StopsTheRunOnASettingOrFaultItDoesNotKnow)
{
    // A wrong value is told back as NAME=value, an unknown name as the name alone. Near misses
    // count too: a trailing or leading space, an empty value, "unseen" given for the old name
    // though only the new one takes it, and 0x10000000000000000, which is 2^64 and one past what
    // 64 bits hold.
    const struct {
        std::vector<std::string> settings;
        const char* told;
    } cases[] = {
        {{"KELVAST_FAULT=unlink-fial"}, "KELVAST_FAULT=unlink-fial: no such fault"},
        {{"KELVAST_FAULT="}, "KELVAST_FAULT=: no such fault"},
        {{"KELVAST_FAULT=no-links "}, "KELVAST_FAULT=no-links : no such fault"},
        {{"KELVAST_FAULT=after-link:kept:gone"}, "KELVAST_FAULT=after-link:kept:gone: no such fault"},
        {{"KELVAST_FAULT=after-link:kept"}, "KELVAST_FAULT=after-link:kept: no such fault"},
        {{"KELVAST_FAULT=after-link:unseen:kept"}, "KELVAST_FAULT=after-link:unseen:kept: no such fault"},
        {{"KELVAST_FAUTL=no-links"}, "KELVAST_FAUTL: no such setting"},
        {{"KELVAST_FAULT=no-links", "KELVAST_NOT_IN_MEMROY=1"}, "KELVAST_NOT_IN_MEMROY: no such setting"},
        {{"KELVAST_UNDO_FAILS=kep"}, "KELVAST_UNDO_FAILS=kep: not a value this setting takes"},
        {{"KELVAST_GONE_AT=unlink"}, "KELVAST_GONE_AT=unlink: not a value this setting takes"},
        {{"KELVAST_HOLD_DESCRIPTORS=ten"}, "KELVAST_HOLD_DESCRIPTORS=ten: not a value this setting takes"},
        {{"KELVAST_FS_TYPE=fat"}, "KELVAST_FS_TYPE=fat: not a value this setting takes"},
        {{"KELVAST_AT_CLOSE="}, "KELVAST_AT_CLOSE=: not a value this setting takes"},
        {{"KELVAST_AFTER_READ_COUNT=0"}, "KELVAST_AFTER_READ_COUNT=0: not a value this setting takes"},
        {{"KELVAST_IN_MEMORY_FROM=00"}, "KELVAST_IN_MEMORY_FROM=00: not a value this setting takes"},
        {{"KELVAST_FS_TYPE= 0x4d44"}, "KELVAST_FS_TYPE= 0x4d44: not a value this setting takes"},
        {{"KELVAST_FS_TYPE=0x10000000000000000"},
         "KELVAST_FS_TYPE=0x10000000000000000: not a value this setting takes"},
    };
    // Without this, run_once() would itself fail the case on status 125 with a "fault shim: "
    // line.
    shim_may_refuse = true;
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    // One listing serves all the runs, since a refused run must change nothing.
    const folder_listing before = list_folder(at("dumps"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);

        const run_result result = run_with(c.settings);

        // Stopped before the program began: not a word of its own.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string("fault shim: ") + c.told + "\n");
        EXPECT_EQ(result.status, 125);
        EXPECT_EQ(list_folder(at("dumps")), before);
    }
}

TEST_F(FaultShim, ASettingGivenToARunWithoutItFailsTheCase)
{
    // Nothing else reads them: such a run would play none of them.
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    environment = {"KELVAST_FAULT=no-links"};
    // The harness adds one nonfatal failure per stray setting, and this macro wants exactly one,
    // so a single setting is given.
    EXPECT_NONFATAL_FAILURE(run({"dumps"}),
                            "KELVAST_FAULT=no-links is given to a run that does not preload the "
                            "fault shim");
}

TEST_F(FaultShim, TakesEveryFaultAndSettingItNames)
{
    std::vector<std::vector<std::string>> settings = {
        {"KELVAST_FAULT=no-noreplace"},
        {"KELVAST_FAULT=no-links"},
        {"KELVAST_FAULT=unlink-eio-after"},
        {"KELVAST_FAULT=unlink-eio-after-then-stat-eio"},
        {"KELVAST_FAULT=unlink-fails"},
        {"KELVAST_FAULT=unlink-fails-then-stat-eio"},
        {"KELVAST_FAULT=unlink-fails-undo-eio-after"},
        {"KELVAST_FAULT=unlink-always-fails"},
        {"KELVAST_GONE_AT=link", "KELVAST_FS_TYPE=0x65735546", "KELVAST_HOLD_DESCRIPTORS=0"},
        {"KELVAST_FS_TYPE=fails", "KELVAST_UNDO_FAILS=done-old-removed", "KELVAST_UNKNOWN_TYPES="},
        {"KELVAST_FS_TYPE=-1", "KELVAST_AFTER_READ_COUNT=10", "KELVAST_IN_MEMORY_FROM=1"},
    };
    // Five old-name states by four new-name states give 20 runs, on top of the 11 listed above.
    for (const char* old_name : {"kept", "removed", "replaced", "kept-unseen", "removed-unseen"})
        for (const char* new_name : {"kept", "removed", "replaced", "unseen"})
            settings.push_back({std::string("KELVAST_FAULT=after-link:") + old_name + ":" + new_name});
    for (const auto& these : settings) {
        SCOPED_TRACE(these[0]);
        // An accepted run may rename the dump, and make_folder() fails on a folder that exists, so
        // each run starts afresh.
        remove_tree(at("dumps"));
        make_folder("dumps");
        write("dumps/game.sg", forged(flicky));

        const run_result result = run_with(these);

        EXPECT_EQ(result.out.rfind(banner, 0), 0u) << result.out;
        EXPECT_EQ(result.err.rfind("fault shim: ", 0), std::string::npos) << result.err;
        // Either status will do, as some faults make the rename fail; 125 or a death by signal
        // (128 and up) will not.
        EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status;
    }
}

}  // namespace
