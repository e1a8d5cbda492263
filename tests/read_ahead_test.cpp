// Reading ahead changes nothing that is done or said.
#include "harness.h"
#include "run_test_config.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- Reading ahead ----------------------------------------------------------

TEST_F(WithShim, ReadingAheadChangesNothingThatIsDoneOrSaid)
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
        const bool file_first = comes_before(file, alias);
        renames.push_back({file_first ? file : alias, dump.first + ".SG1"});
        if (file_first)
            failing.insert(alias);
    }
    std::string expected_err;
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
    // The window was used, and never held more than it may: the current
    // file and the window, with the folder's own descriptor besides.
    const std::vector<std::string> log = lines_of(read_whole(output + "/calls"));
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back().rfind("most open ", 0), 0u) << log.back();
    const int most_open = std::stoi(log.back().substr(10));
    EXPECT_LE(most_open, static_cast<int>(window) + 2);
    EXPECT_GE(most_open, window > 0 ? 3 : 2);
}

// --- Changes while the run goes on -----------------------------------------

// The names of the folder's dump files, in the order the listing gives them.
std::vector<std::string> listing_order(const std::string& folder)
{
    std::vector<std::string> order;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".sg") == 0)
                order.push_back(name);
        }
        closedir(dir);
    }
    return order;
}

// A folder changed by another program while kelvast runs: after the listing
// and the first file's open, while the next files are open ahead. Whatever
// kelvast does must be what the same program does when it reads nothing
// ahead, and what the folder holds at each file's turn.
class ChangesWhileRunning : public WithShim {
protected:
    struct outcome {
        run_result result;
        folder_listing dumps;
    };

    // Lays out dumps/ with `count` files of no known dump and spare/, lets
    // `arrange` give the files their parts by listing position, then runs
    // `with` with `change` run at its first read.
    template <typename Arrange>
    outcome run_changed(const std::string& with, std::size_t count, Arrange arrange)
    {
        remove_tree(at("dumps"));
        remove_tree(at("spare"));
        make_folder("dumps");
        make_folder("spare");
        for (std::size_t i = 0; i < count; ++i)
            write("dumps/f" + std::to_string(10 + i) + ".sg",
                  forged(0x30000000u + static_cast<std::uint32_t>(i), 2048, static_cast<unsigned>(i)));
        order = listing_order(at("dumps"));
        std::string change = "set -e; cd '" + root + "'";
        arrange(change);
        if (as_plain_user && !hand_to_plain_user())
            ADD_FAILURE() << "cannot hand the folders to a plain user";
        std::ofstream(output + "/change.sh") << change << "\n";
        environment = {"KELVAST_ON_FIRST_READ=sh " + output + "/change.sh"};
        preload_shim_only();
        program = with;
        outcome result{run({"dumps"}), list_folder(at("dumps"))};
        program.clear();
        return result;
    }

    // The same change, made for the build that reads nothing ahead, gives
    // exactly what `windowed` gave.
    template <typename Arrange>
    void expect_as_without_the_window(const outcome& windowed, std::size_t count, Arrange arrange)
    {
        const std::vector<std::string> seen = order;
        const outcome plain = run_changed(window0_program(), count, arrange);
        ASSERT_EQ(order, seen);
        EXPECT_EQ(plain.result.out, windowed.result.out);
        EXPECT_EQ(plain.result.err, windowed.result.err);
        EXPECT_EQ(plain.result.status, windowed.result.status);
        EXPECT_EQ(plain.dumps, windowed.dumps);
    }

    std::vector<std::string> order;
};

TEST_F(ChangesWhileRunning, AFileOpenedAheadCountsAsWhatItIsAtItsTurn)
{
    const std::string whole_dump = forged(0xD8A87095, 65536, 20);    // dump 3
    const std::string grown_dump = forged(0x26ECD094, 65536, 21);    // dump 4
    std::map<std::string, std::string> part;  // listing position 1 to 8
    const auto arrange = [&](std::string& change) {
        ASSERT_GE(order.size(), 12u);
        // Position 0 is read first; the changes come after its open.
        const auto victim = [&](int position) { return "dumps/" + order[position]; };
        write(victim(1), forged(flicky, 4096, 30));              // replaced by another dump
        write("spare/other", forged(first_dump, 4096, 31));
        change += "; mv spare/other " + victim(1);
        write(victim(2), forged(lode_runner, 4096, 32));         // replaced by no dump
        write("spare/none", forged(unknown, 4096, 33));
        change += "; mv spare/none " + victim(2);
        write(victim(3), forged(last_dump, 4096, 34));           // replaced by a FIFO
        change += "; mkfifo spare/fifo; mv spare/fifo " + victim(3);
        write(victim(4), forged(galaga, 4096, 35));              // replaced by a folder
        change += "; rm " + victim(4) + "; mkdir " + victim(4);
        write(victim(5), forged(0x5970A12B, 4096, 36));          // replaced by a link to dump 11
        write("spare/linked", forged(0x62B21E31, 4096, 37));
        change += "; ln -s ../spare/linked spare/link; mv spare/link " + victim(5);
        write(victim(6), whole_dump.substr(0, 1000));            // grows into dump 3
        write("spare/rest", whole_dump.substr(1000));
        change += "; cat spare/rest >> " + victim(6);
        write(victim(7), grown_dump);                            // dump 4 grows past it
        write("spare/more", noise(7000, 38));
        change += "; cat spare/more >> " + victim(7);
        write(victim(8), forged(0xEA0F2691, 4096, 39));          // removed
        change += "; rm " + victim(8);
    };

    const outcome windowed = run_changed(test_program(), 12, arrange);
    folder_listing expected = list_folder(at("dumps"));  // the fillers, as they are
    const std::vector<std::string> seen = order;
    const std::string removed = seen[8];

    EXPECT_EQ(windowed.result.out, summary(3));
    EXPECT_EQ(windowed.result.err, "kelvast: dumps/" + removed + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(windowed.result.status, 1);
    for (int position : {1, 5, 6, 8})
        expected.erase(seen[position]);
    expected["1.SG1"] = "file:" + forged(first_dump, 4096, 31);
    expected[seen[2]] = "file:" + forged(unknown, 4096, 33);
    expected[seen[3]] = "special";
    expected[seen[4]] = "folder";
    expected["11.SG1"] = "link:../spare/linked";
    expected["3.SG1"] = "file:" + whole_dump;
    expected[seen[7]] = "file:" + grown_dump + noise(7000, 38);
    EXPECT_EQ(windowed.dumps, expected);

    expect_as_without_the_window(windowed, 12, arrange);
}

TEST_F(ChangesWhileRunning, AFileMadeUnreadableAfterItWasOpenedAheadIsReported)
{
    // Permissions do not stop root: the program runs as a plain user.
    as_plain_user = true;
    const auto arrange = [&](std::string& change) {
        ASSERT_GE(order.size(), 4u);
        write("dumps/" + order[1], forged(flicky, 4096, 40));
        change += "; chmod 000 dumps/" + order[1];
        write("dumps/" + order[2], forged(first_dump, 4096, 41));
        ASSERT_EQ(chmod(at("dumps/" + order[2]).c_str(), 0), 0);
        change += "; chmod 644 dumps/" + order[2];
    };

    const outcome windowed = run_changed(test_program(), 4, arrange);
    const std::vector<std::string> seen = order;

    EXPECT_EQ(windowed.result.out, summary(1));
    EXPECT_EQ(windowed.result.err,
              "kelvast: dumps/" + seen[1] + ": " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(windowed.result.status, 1);
    EXPECT_EQ(windowed.dumps.count(seen[1]), 1u);
    EXPECT_EQ(windowed.dumps.count("1.SG1"), 1u);

    expect_as_without_the_window(windowed, 4, arrange);
}

TEST_F(ChangesWhileRunning, StaysInItsFolderWhenTheFolderIsMoved)
{
    const std::uint32_t dumps[] = {flicky, first_dump, last_dump, lode_runner};
    for (const std::string& with : {test_program(), window0_program()}) {
        SCOPED_TRACE(with);
        remove_tree(at("moved"));
        const auto arrange = [&](std::string& change) {
            for (int i = 0; i < 4; ++i)
                write("dumps/" + order[i + 1], forged(dumps[i], 4096, 50 + i));
            change += "; mv dumps moved";
        };

        const outcome result = run_changed(with, 8, arrange);

        EXPECT_EQ(result.result.out, summary(4));
        EXPECT_EQ(result.result.err, "");
        EXPECT_EQ(result.result.status, 0);
        EXPECT_TRUE(result.dumps.empty());
        const folder_listing moved = list_folder(at("moved"));
        EXPECT_EQ(moved.size(), 8u);
        for (const char* name : {"31.SG1", "1.SG1", "83.SG1", "43.SG1"})
            EXPECT_EQ(moved.count(name), 1u) << name;
    }
}

}  // namespace
