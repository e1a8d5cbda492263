// Names that are taken, and what the checksum covers.
#include "harness.h"

#include "known_dumps.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// --- Names that are taken ---------------------------------------------------

TEST_F(RunTest, NeverReplacesAFileThatHasTheNewName)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    // This is the name the forged dump would be given, so the rename has nowhere to go. The text
    // differs from the dump's bytes, so a replacement would show in the listing.
    write("dumps/31.SG1", "an earlier file");
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    // A taken name is not an error: the file is left uncounted, with no message and status 0.
    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

// Both files carry the same checksum, so both lay claim to 31.SG1, and whichever is handled second
// finds the name taken.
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
    // Which copy comes first is left open. If a.sg is still there, b.sg must have moved, and the
    // reverse; the full comparison then fails if both or neither did.
    const std::string moved = after.count("a.sg") ? "b.sg" : "a.sg";
    EXPECT_EQ(after, with_renames(before, {{moved, "31.SG1"}}));
}

TEST_F(RunTest, EveryKnownDumpGetsItsNumberAmongManyOtherFiles)
{
    make_folder("dumps");
    // Rows count from 0 and dump numbers from 1: row 30 is written as "dump 31.sg" and should
    // become 31.SG1.
    for (int row = 0; row < 83; ++row)
        write("dumps/dump " + std::to_string(row + 1) + ".sg",
              forged(known_dumps[row].crc, 1024, static_cast<unsigned>(row)));
    // These checksums run from 0x10000000 to 0x1000018F. The expected count holds only while none
    // of them is in the table of known dumps.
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
    // This gives 81 renames; the one added after the loop makes the 82 of the summary.
    for (int number = 1; number <= 83; ++number)
        if (number != 62 && number != 63)
            renames.push_back({"dump " + std::to_string(number) + ".sg",
                               std::to_string(number) + ".SG1"});
    // If "dump 62.sg" kept its name, its twin "dump 63.sg" took 62.SG1.
    renames.push_back({after.count("dump 62.sg") ? "dump 63.sg" : "dump 62.sg", "62.SG1"});
    EXPECT_EQ(after, with_renames(before, renames));
}

// --- Contents ---------------------------------------------------------------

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
    // The sizes sit just below, at and just above 65536, with a whole multiple and a longer uneven
    // one. Four bytes is as short as a file can be and still be forged to any CRC-32.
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
    // 66536 bytes in all. A checksum that stopped after the first 65536 would take this file for a
    // known dump and rename it.
    std::string head_only = forged(0x5970A12B, 65536, 9);
    head_only += noise(1000, 10);
    // Guards the case itself: if the added bytes happened to give the same checksum again, a
    // rename would be right.
    EXPECT_NE(crc_of(head_only), 0x5970A12Bu);
    write("dumps/head only.sg", head_only);
    // "head only.sg" is left out, so callers expect six renames and that file under its old name.
    return renames;
}

TEST_F(RunTest, ChecksumsTheWholeFileWhateverItsSize)
{
    make_folder("dumps");
    // The layout helper is a free function, so the fixture's own write is handed to it in a
    // lambda.
    const auto renames =
        lay_out_sizes([this](const std::string& path, const std::string& bytes) { write(path, bytes); });
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(static_cast<int>(renames.size())));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
}

// A file that reports no size (as those in /proc do, whatever they hold)
// is read to its end, however long.
TEST_F(WithShim, AFileThatReportsNoSizeIsChecksummedWhole)
{
    for (const std::string& with : {test_program(), window0_program()}) {
        SCOPED_TRACE(with);
        // The run before has renamed the dumps, so each program starts from a fresh folder.
        remove_tree(at("dumps"));
        make_folder("dumps");
        const auto renames =
            lay_out_sizes([this](const std::string& path, const std::string& bytes) { write(path, bytes); });
        const folder_listing before = list_folder(at("dumps"));
        // Assigning drops the settings of the pass before, and comes ahead of the preload call so
        // as not to wipe out what that may add.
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

TEST_F(RunTest, TakesNamesAndFoldersLiterally)
{
    struct name_case {
        std::string folder;
        std::string file;
        std::string argument;  // how the folder is named to kelvast
    };
    // A name used as a printf format would break on "%s%n%d", and one taken for an option on "-r"
    // or "-x". Both of those are passed bare and must still work as folders.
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
    // Every case has a folder of its own, so nothing needs clearing between passes.
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.folder + " / " + c.file);
        make_folder(c.folder);
        write(c.folder + "/" + c.file, forged(flicky));
        // Listed by its plain name, while the run gets the argument; for the last three cases the
        // two differ but lead to the same folder.
        const folder_listing before = list_folder(at(c.folder));

        const run_result result = run({c.argument});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at(c.folder)), with_renames(before, {{c.file, "31.SG1"}}));
    }
}

}  // namespace
