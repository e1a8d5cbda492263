// The window's decisions at the exact call, on the scripted fake: which
// files it opens ahead and keeps, which it opens anew at their turn, which
// it announces and which it first asks about, and when it rests and wakes.
// The end-to-end suites show the same through the fault shim's logs.
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> lines;

// "f001.sg" and on, so that the listing gives them in their order.
std::string nth_name(int number)
{
    std::string digits = std::to_string(number);
    return "f" + std::string(3 - digits.size(), '0') + digits + ".sg";
}

class OnTheFakeWithAWindow : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(system.open_names(), lines{}) << "left open"; }

    // `count` files that are no known dump, none of them in memory.
    void add_files(int count)
    {
        for (int number = 1; number <= count; ++number)
            system.add_file(nth_name(number), other_bytes(100, static_cast<unsigned>(number)));
    }
    void put_in_memory(int first, int last)
    {
        for (int number = first; number <= last; ++number)
            system.file(nth_name(number)).in_memory = true;
    }
    // The files named in the log's lines of one kind, by number.
    std::vector<int> numbers_in(call kind) const
    {
        std::vector<int> numbers;
        for (const std::string& line : system.calls(kind))
            numbers.push_back(std::stoi(line.substr(line.find(" f") + 2, 3)));
        return numbers;
    }
    std::vector<int> numbers_from(int first, int last) const
    {
        std::vector<int> numbers;
        for (int number = first; number <= last; ++number)
            numbers.push_back(number);
        return numbers;
    }
    std::size_t count_of(const std::string& line) const
    {
        return static_cast<std::size_t>(std::count(system.log.begin(), system.log.end(), line));
    }

    fake_platform system;
};

// --- What it keeps, and what it opens anew --------------------------------

class WindowKeepsAndReopens : public OnTheFakeWithAWindow {};

TEST_F(WindowKeepsAndReopens, OpensTheFilesAfterTheCurrentOneAheadAndEachOnceWhileUnchanged)
{
    system.window = 4;
    add_files(10);
    EXPECT_EQ(run_kelvast(system), 0);
    // The first file at its turn, announced before the window fills; then
    // at each turn the file opened ahead is looked at (it is used only
    // while its name holds it unchanged) and the window is filled again.
    const lines start = {"list",          "open f001.sg", "ask f001.sg",      "announce f001.sg",
                         "open f002.sg",  "announce f002.sg", "open f003.sg", "announce f003.sg",
                         "open f004.sg",  "announce f004.sg", "open f005.sg", "announce f005.sg",
                         "read f001.sg",  "stamp f001.sg", "close f001.sg", "look f002.sg",
                         "open f006.sg",  "announce f006.sg", "read f002.sg"};
    ASSERT_GE(system.log.size(), start.size());
    EXPECT_EQ(lines(system.log.begin(), system.log.begin() + start.size()), start);
    EXPECT_EQ(numbers_in(call::open), numbers_from(1, 10));
    EXPECT_EQ(numbers_in(call::look), numbers_from(2, 10));
    EXPECT_EQ(numbers_in(call::read), numbers_from(1, 10));
    EXPECT_EQ(system.most_open, 5u);
}

TEST_F(WindowKeepsAndReopens, KeepsNoMoreThanTheWindowGivenOrItsOwnMost)
{
    for (const std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        fake_platform fake;
        fake.window = window;
        for (int number = 1; number <= 100; ++number)
            fake.add_file(nth_name(number), other_bytes(100, static_cast<unsigned>(number)));
        EXPECT_EQ(run_kelvast(fake), 0);
        EXPECT_EQ(fake.most_open, std::min<std::size_t>(window, 32) + 1) << window;
        EXPECT_EQ(fake.calls(call::open).size(), 100u) << window;
    }
}

// A file opened ahead is used at its turn only while its name holds that
// very file, untouched; otherwise what is done and said is what would have
// been without the window.
TEST_F(WindowKeepsAndReopens, AFileChangedSinceItWasOpenedAheadIsOpenedAnewAtItsTurn)
{
    struct change_case {
        const char* what;
        std::function<void(fake_platform&)> change;
        std::size_t opens;  // of b.sg, the one opened ahead among them
        lines told;
        lines names_after;
    };
    const std::vector<change_case> cases = {
        {"its mode changed", [](fake_platform& fake) { fake.touch("b.sg"); }, 2, {},
         {"1.SG1", "31.SG1"}},
        {"written", [](fake_platform& fake) { fake.write("b.sg", 0, "other bytes"); }, 2, {},
         {"1.SG1", "b.sg"}},
        {"replaced by another dump",
         [](fake_platform& fake) { fake.replace_with_file("b.sg", dump_bytes(43)); }, 2, {},
         {"1.SG1", "43.SG1"}},
        {"removed", [](fake_platform& fake) { fake.remove("b.sg"); }, 1,
         {"kelvast: dumps/b.sg: No such file or directory"}, {"1.SG1"}},
        {"a FIFO now", [](fake_platform& fake) { fake.replace_with_fifo("b.sg"); }, 1, {},
         {"1.SG1", "b.sg"}},
    };
    for (const change_case& given : cases) {
        fake_platform fake;
        fake.window = 4;
        fake.add_file("a.sg", dump_bytes(1));
        fake.add_file("b.sg", dump_bytes(31));
        fake.after(call::read, "a.sg", 1, [&] {
            given.change(fake);
            // Long enough before b.sg's turn that its times can be trusted.
            fake.now += 10 * fake_platform::per_second;
        });
        EXPECT_EQ(run_kelvast(fake), given.told.empty() ? 0 : 1) << given.what;
        EXPECT_EQ(fake.errors, given.told) << given.what;
        EXPECT_EQ(fake.calls(call::open).size() - 1, given.opens) << given.what;
        lines names_after;
        for (const auto& entry : fake.listing())
            names_after.push_back(entry.first);
        EXPECT_EQ(names_after, given.names_after) << given.what;
        EXPECT_EQ(fake.open_names(), lines{}) << given.what;
    }
}

TEST_F(WindowKeepsAndReopens, ADescriptorOpenedAheadIsGivenUpAtItsTurnOnceTheFileWasTouched)
{
    // A change of mode alone: the descriptor opened ahead would still read
    // the same bytes, but an open at the file's turn might not be allowed.
    system.window = 4;
    system.add_file("a.sg", other_bytes());
    system.add_file("b.sg", other_bytes(100, 2));
    system.after(call::read, "a.sg", 1, [this] {
        system.touch("b.sg");
        system.fail(call::open, "b.sg", 2, "Permission denied");
    });
    EXPECT_EQ(run_kelvast(system), 1);
    EXPECT_EQ(system.errors, lines{"kelvast: dumps/b.sg: Permission denied"});
    EXPECT_EQ(system.calls_on("b.sg"),
              (lines{"open b.sg", "announce b.sg", "look b.sg", "close b.sg", "open b.sg"}));
}

TEST_F(WindowKeepsAndReopens, AFileThatFailsOrIsNoFileAheadMeetsThatAgainAtItsTurn)
{
    // What is told is what holds at the file's turn.
    system.window = 4;
    system.listing_tells_types = false;
    system.add_file("a.sg", dump_bytes(1));
    system.add_file("b.sg", dump_bytes(2));
    system.fail(call::open, "b.sg", 1, "Permission denied");  // ahead only
    system.add_file("c.sg", dump_bytes(3));
    system.fail(call::open, "c.sg", 1, "Permission denied");
    system.fail(call::open, "c.sg", 2, "Permission denied");
    system.add_fifo("d.sg");
    system.add_file("e.sg", dump_bytes(5));
    EXPECT_EQ(run_kelvast(system), 1);
    EXPECT_EQ(system.errors, lines{"kelvast: dumps/c.sg: Permission denied"});
    EXPECT_EQ(system.calls(call::open),
              (lines{"open a.sg", "open b.sg", "open c.sg", "open d.sg", "open e.sg", "open b.sg",
                     "open c.sg", "open d.sg"}));
    EXPECT_EQ(system.out.substr(system.out.rfind('\n', system.out.size() - 2) + 1),
              "3 files renamed\n");
}

// --- What it announces and asks about ---------------------------------------

class WindowAnnouncesAndAsks : public OnTheFakeWithAWindow {};

TEST_F(WindowAnnouncesAndAsks, InAFolderNotInMemoryEveryFileIsAnnouncedAndAskedAboutEverFurtherApart)
{
    system.window = 32;
    add_files(600);
    EXPECT_EQ(run_kelvast(system), 0);
    // The first, the 8th after it, and twice as far each time, up to 256.
    EXPECT_EQ(numbers_in(call::ask), (std::vector<int>{1, 9, 25, 57, 121, 249, 505}));
    EXPECT_EQ(numbers_in(call::announce), numbers_from(1, 600));
    // An announced file is in memory because it was announced: its read
    // does not ask.
    EXPECT_EQ(count_of("read f300.sg asking"), 0u);
    EXPECT_EQ(count_of("read f300.sg"), 1u);
    // Each is asked about before it would be announced.
    const auto at = [this](const std::string& line) {
        return std::find(system.log.begin(), system.log.end(), line);
    };
    EXPECT_LT(at("ask f025.sg"), at("announce f025.sg"));
}

TEST_F(WindowAnnouncesAndAsks, InAFolderInMemoryTheFirstFileIsAskedAboutAndTheWindowRests)
{
    system.window = 32;
    add_files(50);
    put_in_memory(1, 50);
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(numbers_in(call::ask), std::vector<int>{1});
    EXPECT_EQ(numbers_in(call::announce), std::vector<int>{});
    // While it rests nothing is opened ahead, and each file asks at its read.
    EXPECT_EQ(system.most_open, 1u);
    EXPECT_EQ(numbers_in(call::look), std::vector<int>{});
    EXPECT_EQ(count_of("read f001.sg asking"), 1u);
    EXPECT_EQ(count_of("read f050.sg asking"), 1u);
}

TEST_F(WindowAnnouncesAndAsks, AFileNotInMemoryWakesItAndItRestsAgainSoon)
{
    system.window = 4;
    add_files(100);
    put_in_memory(1, 19);
    put_in_memory(41, 100);
    EXPECT_EQ(run_kelvast(system), 0);
    // The 20th wakes it at its read; the asks then start again 8 files
    // apart, and once one finds its file in memory the window rests.
    EXPECT_EQ(numbers_in(call::ask), (std::vector<int>{1, 28, 44}));
    EXPECT_EQ(numbers_in(call::announce), numbers_from(21, 43));
    EXPECT_EQ(count_of("read f020.sg asking"), 1u);
    EXPECT_EQ(count_of("read f021.sg"), 1u);
    EXPECT_EQ(count_of("read f045.sg asking"), 1u);
}

TEST_F(WindowAnnouncesAndAsks, FilesAnnouncedBeforeItRestsDoNotWakeIt)
{
    // The 9th file is asked about and found in memory: the window rests
    // with the 2nd to the 9th in it; those that were announced are in
    // memory for that reason alone and tell nothing of the folder.
    system.window = 32;
    add_files(60);
    put_in_memory(9, 60);
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(numbers_in(call::ask), (std::vector<int>{1, 9}));
    EXPECT_EQ(numbers_in(call::announce), numbers_from(1, 8));
    EXPECT_EQ(system.calls(call::open).size(), 60u);
    EXPECT_EQ(count_of("read f009.sg asking"), 1u);
}

TEST_F(WindowAnnouncesAndAsks, AnEmptyFileTellsNothingAndLeavesItResting)
{
    // Its read asks and waits for no device, whatever is in memory.
    system.window = 4;
    add_files(50);
    put_in_memory(1, 50);
    system.add_file(nth_name(20), "");
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(count_of("read f020.sg asking"), 1u);
    EXPECT_EQ(numbers_in(call::ask), std::vector<int>{1});
    EXPECT_EQ(numbers_in(call::announce), std::vector<int>{});
    EXPECT_EQ(system.most_open, 1u);
}

TEST_F(WindowAnnouncesAndAsks, AFileThatGivesNoSizeIsNotFoundInMemory)
{
    // Made up as it is read, like those in /proc: the ask tells nothing,
    // and the window goes on announcing.
    system.window = 4;
    add_files(10);
    put_in_memory(1, 10);
    system.file(nth_name(1)).reported_size = 0;
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(numbers_in(call::ask), (std::vector<int>{1, 9}));
    EXPECT_EQ(numbers_in(call::announce), numbers_from(1, 8));
}

TEST_F(WindowAnnouncesAndAsks, WithoutAWindowNothingIsAnnouncedOrAsked)
{
    add_files(20);
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(system.calls(call::ask), lines{});
    EXPECT_EQ(system.calls(call::announce), lines{});
    EXPECT_EQ(count_of("read f001.sg"), 1u);
    EXPECT_EQ(system.most_open, 1u);
}

// --- Under the open-files limit ---------------------------------------------

class WindowUnderALimit : public OnTheFakeWithAWindow {};

TEST_F(WindowUnderALimit, ALimitMetWhileItFillsEndsTheReadingAheadAndEveryFileIsExamined)
{
    // The limit lowered since the window was sized: the open that takes the
    // last handle free is given back and opened again at its turn.
    system.window = 32;
    system.handle_limit = 4;
    for (int number = 1; number <= 20; ++number)
        system.add_file(nth_name(number), dump_bytes(number));
    EXPECT_EQ(run_kelvast(system), 0);
    EXPECT_EQ(system.errors, lines{});
    EXPECT_EQ(system.out.substr(system.out.rfind('\n', system.out.size() - 2) + 1),
              "20 files renamed\n");
    EXPECT_EQ(numbers_in(call::open),
              (std::vector<int>{1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                20}));
    EXPECT_EQ(system.most_open, 4u);
}

}  // namespace
