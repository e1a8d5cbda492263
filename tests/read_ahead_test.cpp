// Reading ahead changes nothing that is done or said.
#include "harness.h"
#include "run_test_config.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

}  // namespace
