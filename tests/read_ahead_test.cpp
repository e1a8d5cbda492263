// The window of files opened ahead: reading ahead changes nothing that is
// done or said, also while another program changes the folder; what it
// announces, when it rests, and the bounds it keeps to.
#include "harness.h"
#include "run_test_config.h"

#include "known_dumps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- Reading ahead ----------------------------------------------------------

class ReadingAhead : public ShimTest {};

TEST_F(ReadingAhead, ReadingAheadChangesNothingThatIsDoneOrSaid)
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
    const std::vector<std::string> order = listing_order(at("dumps"));
    ASSERT_FALSE(order.empty());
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
    environment.push_back("KELVAST_NOT_IN_MEMORY=1");  // the window open all along
    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(4));
    EXPECT_EQ(result.err, expected_err);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_folder(at("dumps")), expected);
    // The window was used, and never held more than it may: the current
    // file and the window, with the folder's own descriptor, /proc/self/fd
    // kept open as a folder and, for the moment of an open, the descriptor
    // it passes through besides.
    const std::vector<std::string> log = lines_of(read_whole(output + "/calls"));
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back().rfind("most open ", 0), 0u) << log.back();
    const int most_open = std::stoi(log.back().substr(10));
    EXPECT_LE(most_open, static_cast<int>(window) + 4);
    EXPECT_GE(most_open, window > 0 ? 4 : 3);
}

// --- Changes while the run goes on -----------------------------------------

class ChangesWhileRunning : public FolderChangeTest {};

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

    const outcome windowed = run_with_change(test_program(), 12, arrange);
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
    // Permissions do not stop root: the program runs as a plain user, and
    // so does the script the shim starts, which changes only that user's
    // files with its own copy of chmod.
    KELVAST_NEEDS(use_plain_user(),
                  "a scratch folder that the plain user (nobody) can reach: TMPDIR, /tmp or /var/tmp");
    script_commands = {"chmod"};
    const auto arrange = [&](std::string& change) {
        ASSERT_GE(order.size(), 4u);
        write("dumps/" + order[1], forged(flicky, 4096, 40));
        change += "; chmod 000 dumps/" + order[1];
        write("dumps/" + order[2], forged(first_dump, 4096, 41));
        ASSERT_EQ(chmod(at("dumps/" + order[2]).c_str(), 0), 0);
        change += "; chmod 644 dumps/" + order[2];
        // No known dump: nothing reads it again at its rename.
        write("dumps/" + order[3], forged(unknown, 4096, 42));
        change += "; chmod 000 dumps/" + order[3];
    };
    // Where /proc is missing, each name is looked at and then opened by
    // name: an open that fails there is told just the same.
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(proc ? "with /proc" : "without /proc");
        settings.clear();
        if (!proc)
            settings.push_back("KELVAST_NO_PROC=1");

        const outcome windowed = run_with_change(test_program(), 4, arrange);
        const std::vector<std::string> seen = order;

        EXPECT_EQ(windowed.result.out, summary(1));
        EXPECT_EQ(windowed.result.err,
                  "kelvast: dumps/" + seen[1] + ": " + std::strerror(EACCES) + "\n" +
                  "kelvast: dumps/" + seen[3] + ": " + std::strerror(EACCES) + "\n");
        EXPECT_EQ(windowed.result.status, 1);
        EXPECT_EQ(windowed.dumps.count(seen[1]), 1u);
        EXPECT_EQ(windowed.dumps.count("1.SG1"), 1u);

        expect_as_without_the_window(windowed, 4, arrange);
    }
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

        const outcome result = run_with_change(with, 8, arrange);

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

TEST_F(ChangesWhileRunning, ANameThatIsNoLongerAFileWhenTheWindowReachesItIsNeverOpened)
{
    // The listing gives regular files; by the time the window reaches the
    // last ones, one is a FIFO with a writer waiting on it and one a link to
    // a device. Neither may see an open, ahead or at its turn.
    const std::size_t window = KELVAST_READ_AHEAD_FILES;
    const std::size_t count = window + 8;
    std::unique_ptr<fifo_writer> writer;
    std::string fifo_name, device_name;
    const auto arrange = [&](std::string& change) {
        ASSERT_EQ(order.size(), count);
        // Past the first file's window, so that they are opened ahead only
        // after the change.
        fifo_name = order[window + 3];
        device_name = order[window + 4];
        write("dumps/" + order[window + 5], forged(flicky, 4096, 60));
        ASSERT_EQ(mkfifo(at("spare/fifo").c_str(), 0644), 0);
        // The writer opens it by a second name, which the change leaves in
        // place: on a busy machine it may come to its open only after the
        // move.
        ASSERT_EQ(link(at("spare/fifo").c_str(), at("spare/writer's").c_str()), 0);
        writer.reset(new fifo_writer(at("spare/writer's")));
        change += "; mv spare/fifo dumps/" + fifo_name;
        change += "; ln -s /dev/zero spare/zero; mv spare/zero dumps/" + device_name;
    };

    const outcome windowed = run_with_change(test_program(), count, arrange);
    const std::string opens = read_whole(output + "/opens");

    EXPECT_EQ(windowed.result.out, summary(1));
    EXPECT_EQ(windowed.result.err, "");
    EXPECT_EQ(windowed.result.status, 0);
    EXPECT_TRUE(writer->still_waiting()) << "the FIFO was opened";
    for (const std::string& name : lines_of(opens))
        EXPECT_TRUE(name.rfind(fifo_name + " ", 0) != 0 && name.rfind(device_name + " ", 0) != 0)
            << name;
    EXPECT_EQ(windowed.dumps.at(fifo_name), "special");
    EXPECT_EQ(windowed.dumps.at(device_name), "link:/dev/zero");
    EXPECT_EQ(windowed.dumps.count("31.SG1"), 1u);
    writer.reset();

    expect_as_without_the_window(windowed, count, arrange);
    EXPECT_TRUE(writer->still_waiting()) << "the FIFO was opened without the window";
}

// --- What the window gains --------------------------------------------------

// One call of the files' reading, as the shim saw it (KELVAST_READ_LOG).
struct reading_event {
    std::string what;  // open, close, announce, ask or read
    long number = 0;   // the descriptor of an open or close, the length announced
    std::string name;
};

// A folder of plain files, read with the shim watching each file's opens,
// announcements, asks and reads: what the window is for.
class TheWindow : public ShimTest {
protected:
    void SetUp() override
    {
        ShimTest::SetUp();
        if (!IsSkipped() && KELVAST_READ_AHEAD_FILES == 0)
            GTEST_SKIP() << "the program is built to read nothing ahead";
    }

    // Runs kelvast on `count` files of no known dump, the one in the middle
    // of `middle_size` bytes, the others of 2048, with `settings` for the
    // shim, and takes in what it saw. With `others`, one name in 37 is
    // instead no file (a FIFO, a link to a device or folder, a link that
    // leads nowhere or to itself), which the window passes over.
    void run_watched(std::size_t count, const std::vector<std::string>& settings,
                     std::size_t middle_size = 2048, bool others = false)
    {
        remove_tree(at("dumps"));
        remove_tree(at("elsewhere"));
        make_folder("dumps");
        make_folder("elsewhere");
        std::map<std::string, std::string> failing;  // name: the reason told
        std::size_t others_made = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(1000 + i) + ".sg";
            if (others && i % 37 == 5 && i != count / 2) {
                ++others_made;
                switch (i / 37 % 5) {
                case 0:
                    ASSERT_EQ(mkfifo(at("dumps/" + name).c_str(), 0644), 0);
                    break;
                case 1:
                    link_to("dumps/" + name, "nowhere");
                    failing[name] = std::strerror(ENOENT);
                    break;
                case 2:
                    link_to("dumps/" + name, "/dev/null");
                    break;
                case 3:
                    link_to("dumps/" + name, name);
                    failing[name] = std::strerror(ELOOP);
                    break;
                case 4:
                    link_to("dumps/" + name, "../elsewhere");
                    break;
                }
                continue;
            }
            write("dumps/" + name,
                  forged(0x40000000u + static_cast<std::uint32_t>(i), i == count / 2 ? middle_size : 2048,
                         static_cast<unsigned>(i)));
        }
        middle = "f" + std::to_string(1000 + count / 2) + ".sg";
        std::string expected_err;
        order.clear();
        for (const std::string& name : listing_order(at("dumps"))) {
            if (failing.count(name))
                expected_err += "kelvast: dumps/" + name + ": " + failing.at(name) + "\n";
            struct stat info;
            if (stat(at("dumps/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
                order.push_back(name);
        }
        ASSERT_EQ(order.size() + others_made, count);
        const folder_listing before = list_folder(at("dumps"));
        const std::string log = output + "/reading";
        unlink(log.c_str());
        unlink((output + "/calls").c_str());
        environment = settings;
        environment.push_back("KELVAST_READ_LOG=" + log);
        preload_shim();

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(0));
        EXPECT_EQ(result.err, expected_err);
        EXPECT_EQ(result.status, expected_err.empty() ? 0 : 1);
        EXPECT_EQ(list_folder(at("dumps")), before);
        events.clear();
        for (const std::string& line : lines_of(read_whole(log))) {
            reading_event event;
            const std::size_t space = line.find(' ');
            event.what = line.substr(0, space);
            std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            if (event.what != "ask" && event.what != "read") {
                const std::size_t end = rest.find(' ');
                event.number = std::stol(rest.substr(0, end));
                rest = end == std::string::npos ? "" : rest.substr(end + 1);
            }
            event.name = rest;
            events.push_back(event);
        }
    }

    // Where the first `what` of `name` comes among the events; the end if none.
    std::size_t first(const std::string& what, const std::string& name) const
    {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].what == what && events[i].name == name)
                return i;
        return events.size();
    }

    // Every listed file was opened for reading exactly once.
    void expect_each_opened_once() const
    {
        std::map<std::string, int> opens;
        for (const reading_event& event : events)
            if (event.what == "open")
                ++opens[event.name];
        for (const std::string& name : order)
            EXPECT_EQ(opens[name], 1) << name;
        EXPECT_EQ(opens.size(), order.size());
    }

    // The most files that were open for reading at one time.
    int most_open() const
    {
        std::set<long> open;
        std::size_t most = 0;
        for (const reading_event& event : events) {
            if (event.what == "open")
                open.insert(event.number);
            else if (event.what == "close")
                open.erase(event.number);
            most = std::max(most, open.size());
        }
        return static_cast<int>(most);
    }

    // The files after the first that were not announced before the file
    // ahead of them was read: those that the window did not serve.
    std::vector<std::string> read_unannounced() const
    {
        std::vector<std::string> late;
        for (std::size_t k = 1; k < order.size(); ++k)
            if (first("announce", order[k]) > first("read", order[k - 1]))
                late.push_back(order[k]);
        return late;
    }

    // A file once announced tells nothing of the folder, being in memory
    // because it was announced: a file is asked about before its
    // announcement or not at all, and every file read is one or the other.
    void expect_announced_or_asked() const
    {
        for (const std::string& name : order) {
            const std::size_t announce = first("announce", name);
            const std::size_t ask = first("ask", name);
            const bool announced = announce < first("read", name);
            const bool asked = ask < events.size();
            EXPECT_TRUE(announced || asked) << name << " was neither announced nor asked";
            if (announced && asked) {
                EXPECT_LT(ask, announce) << name << " was asked about after its announcement";
            }
        }
    }

    // Every file after the first was announced before the file read ahead
    // of it was read, and so fetched meanwhile, unless it was left out of
    // the window to ask: one in 256.
    void expect_announced_ahead_all_the_way() const
    {
        expect_announced_or_asked();
        std::size_t left_out = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (first("announce", order[k]) == events.size()) {
                ++left_out;
                continue;
            }
            if (k > 0) {
                EXPECT_LT(first("announce", order[k]), first("read", order[k - 1]))
                    << order[k] << " was announced only after " << order[k - 1] << " was read";
            }
        }
        EXPECT_LE(left_out, 1 + order.size() / 256) << left_out << " files were read unannounced";
        EXPECT_EQ(first("announce", order[0]), events.size()) << "the first file, read at once, was announced";
    }

    std::string middle;
    std::vector<std::string> order;
    std::vector<reading_event> events;
};

TEST_F(TheWindow, AFolderNotInMemoryIsAnnouncedAheadAllTheWayThrough)
{
    // Several windows' worth; one file is large, and among the files are
    // names that are no file. The folder is on a slow device that has
    // nothing in memory, or only what it was told to fetch: an ask of a file
    // already announced would find it there.
    const std::size_t large = 5 << 20;
    for (const char* device : {"KELVAST_NOT_IN_MEMORY=1", "KELVAST_ANNOUNCED_IN_MEMORY=1"}) {
        SCOPED_TRACE(device);
        run_watched(600, {device}, large, true);

        expect_each_opened_once();
        // Every file was announced while the one ahead of it was read, and
        // the first before anything was opened ahead; now and then one was
        // first asked about, the first among them, and announced when not
        // found in memory.
        EXPECT_EQ(read_unannounced(), std::vector<std::string>{});
        EXPECT_LT(first("ask", order[0]), first("announce", order[0]));
        EXPECT_LT(first("announce", order[0]), first("open", order[1]));
        EXPECT_LT(first("announce", order[0]), first("read", order[0]));
        std::size_t asked = 0;
        for (const reading_event& event : events) {
            if (event.what != "ask")
                continue;
            ++asked;
            EXPECT_LT(first("announce", event.name), events.size()) << event.name;
        }
        EXPECT_GE(asked, 3u);
        EXPECT_LE(asked, 8u);
        EXPECT_LT(first("announce", order.back()), events.size());
        // No more than the window and the file at its turn.
        EXPECT_LE(most_open(), static_cast<int>(KELVAST_READ_AHEAD_FILES) + 1);
        // A small file is announced whole; of a large one, only a few MiB, so
        // that a few large files cannot flood the cache.
        for (const reading_event& event : events) {
            if (event.what == "announce" && event.name != middle) {
                EXPECT_EQ(event.number, 2048) << event.name;
            } else if (event.what == "announce") {
                EXPECT_GT(event.number, 0) << event.name;
                EXPECT_LE(event.number, 4 << 20) << event.name;
            }
        }
    }
}

TEST_F(TheWindow, RestsOnceTheFolderIsFoundInMemory)
{
    const struct {
        const char* what;
        int resting_ask;  // the ask that first finds the folder in memory
    } cases[] = {
        {"in memory from the start", 1},
        {"read into memory meanwhile", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_watched(600, {"KELVAST_IN_MEMORY_FROM=" + std::to_string(c.resting_ask)});

        expect_each_opened_once();
        // Nothing is announced after the ask that found the folder in
        // memory, and every file read after that asks again.
        std::size_t asked = 0;
        std::size_t resting = events.size();
        for (std::size_t i = 0; i < events.size() && resting == events.size(); ++i)
            if (events[i].what == "ask" && ++asked == static_cast<std::size_t>(c.resting_ask))
                resting = i;
        ASSERT_LT(resting, events.size()) << "the folder was asked about fewer times";
        for (std::size_t i = resting; i < events.size(); ++i)
            EXPECT_NE(events[i].what, "announce") << events[i].name << " was announced after the window rested";
        expect_announced_or_asked();
        const std::size_t announced = static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(),
                          [](const reading_event& event) { return event.what == "announce"; }));
        EXPECT_LE(announced, c.resting_ask * std::size_t{256} + KELVAST_READ_AHEAD_FILES);
    }
}

TEST_F(TheWindow, ADumpLargerThanOneReadIsReadWholeWhereverTheWindowStands)
{
    // Dumps of more than one read buffer among many other files, so that
    // some are read from the window, some while it rests, asking at each
    // piece whether it is in memory, and some after the one that asks.
    const struct {
        const char* what;
        std::vector<std::string> settings;
    } folders[] = {
        {"not in memory", {"KELVAST_NOT_IN_MEMORY=1"}},
        {"in memory from the start", {"KELVAST_IN_MEMORY_FROM=1"}},
        {"read into memory meanwhile", {"KELVAST_IN_MEMORY_FROM=2"}},
        {"on a device that fetched what it was told to", {"KELVAST_ANNOUNCED_IN_MEMORY=1"}},
    };
    const std::size_t sizes[] = {65537, 3 * 65536, 200000, 1000000};
    for (const auto& folder : folders) {
        for (const std::string& with : {test_program(), window0_program()}) {
            SCOPED_TRACE(std::string(folder.what) + ", " + with);
            remove_tree(at("dumps"));
            make_folder("dumps");
            std::vector<std::pair<std::string, std::string>> renames;
            for (std::size_t i = 0; i < 150; ++i) {
                const std::string name = "f" + std::to_string(1000 + i) + ".sg";
                const std::size_t row = i / 15;
                if (i % 15 == 7) {
                    write("dumps/" + name, forged(known_dumps[row].crc, sizes[row % 4], static_cast<unsigned>(i)));
                    renames.push_back({name, std::to_string(row + 1) + ".SG1"});
                } else {
                    write("dumps/" + name, forged(0x50000000u + static_cast<std::uint32_t>(i), 2048,
                                                  static_cast<unsigned>(i)));
                }
            }
            const folder_listing before = list_folder(at("dumps"));
            environment = folder.settings;
            preload_shim_only();
            program = with;

            const run_result result = run({"dumps"});

            EXPECT_EQ(result.out, summary(static_cast<int>(renames.size())));
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(list_folder(at("dumps")), with_renames(before, renames));
        }
    }
}

TEST_F(TheWindow, RestsAgainSoonAfterAFileNotInMemory)
{
    // A folder read into memory once the run has begun (its first three
    // asks find nothing there, each further apart), but for one file
    // half-way through the listing (the same from run to run), which the
    // window wakes for: it asks again within a few files, and rests.
    run_watched(600, {"KELVAST_IN_MEMORY_FROM=1"});
    const std::string cold = order[300];
    run_watched(600, {"KELVAST_IN_MEMORY_FROM=4", "KELVAST_COLD_FILE=" + cold});
    ASSERT_EQ(order[300], cold);

    expect_each_opened_once();
    const std::size_t woken = first("read", cold);
    ASSERT_LT(woken, events.size());
    std::size_t announced = 0;
    for (std::size_t i = woken; i < events.size(); ++i)
        if (events[i].what == "announce")
            ++announced;
    EXPECT_GT(announced, 0u);
    EXPECT_LE(announced, 8u);
}

// Under an open-files limit, and with descriptors inherited.
class TheWindowUnderALimit : public RunsItself<TheWindow> {};

TEST_F(TheWindowUnderALimit, KeepsToAQuarterOfTheOpenFilesLimitAndToTheFreeDescriptors)
{
    const struct {
        const char* what;
        unsigned limit;
        int inherited;  // descriptors open before the program starts
        int most;       // files open for reading at one time, at most
    } cases[] = {
        // A quarter of 40, and the file at its turn.
        {"a small limit", 40, 0, 40 / 4 + 1},
        // A quarter of 64, /proc/self/fd kept open among it, and the file
        // at its turn.
        {"a limit that keeps /proc/self/fd open", 64, 0, 64 / 4 - 1 + 1},
        // 400 less standard input, output and error, 380 inherited (the
        // shim's log among them) and the folder: 16 free, of which
        // /proc/self/fd takes one.
        {"most descriptors inherited", 400, 379, 16 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_files_limit = c.limit;
        run_watched(100, {"KELVAST_NOT_IN_MEMORY=1",
                          "KELVAST_HOLD_DESCRIPTORS=" + std::to_string(c.inherited)});

        expect_each_opened_once();
        EXPECT_LE(most_open(), c.most);
        // Still reading ahead, within its bounds.
        EXPECT_EQ(read_unannounced(), std::vector<std::string>{});
        EXPECT_GE(most_open(), c.most - 2);
        const std::vector<std::string> log = lines_of(read_whole(output + "/calls"));
        EXPECT_NE(std::find(log.begin(), log.end(), "opens refused for want of a descriptor 0"),
                  log.end())
            << read_whole(output + "/calls");
    }
}

}  // namespace
