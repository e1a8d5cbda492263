// Entries that are not plain files, and failures.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// --- Entries that are not plain files ---------------------------------------

TEST_F(RunTest, PassesOverFoldersNamedLikeDumps)
{
    make_folder("dumps");
    make_folder("dumps/x.sg");
    write("dumps/x.sg/inner.sg", forged(first_dump));
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
    EXPECT_EQ(read_whole(at("dumps/x.sg/inner.sg")), forged(first_dump));
}

TEST_F(PosixOnly, PassesOverFifosAndLinksToFoldersWithoutBlocking)
{
    make_folder("dumps");
    make_folder("elsewhere");
    ASSERT_EQ(mkfifo(at("dumps/pipe.sg").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(at("elsewhere/pipe").c_str(), 0644), 0);
    link_to("dumps/pipe link.sg", "../elsewhere/pipe");  // seen as a link until opened
    link_to("dumps/folder link.sg", "../elsewhere");
    link_to("dumps/null.sg", "/dev/null");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
}

TEST_F(PosixOnly, ReadsThroughALinkAndRenamesTheLinkItself)
{
    make_folder("dumps");
    make_folder("elsewhere");
    write("elsewhere/data", forged(flicky));
    link_to("dumps/link.sg", "../elsewhere/data");
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"link.sg", "31.SG1"}}));
    EXPECT_EQ(read_whole(at("elsewhere/data")), forged(flicky));
}

TEST_F(PosixOnly, AHardLinkToTheSameFileStillTakesTheName)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    ASSERT_EQ(link(at("dumps/game.sg").c_str(), at("dumps/31.SG1").c_str()), 0);
    const folder_listing before = list_folder(at("dumps"));

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), before);
}

// A FIFO, socket or device is never opened, named directly or through a
// link, also when the listing gives no entry types: a writer that waits for
// a FIFO's reader is still waiting after the run, and the shim sees no open
// of any of them.
TEST_F(WithShim, NeverOpensAFifoSocketOrDevice)
{
    make_folder("dumps");
    make_folder("elsewhere");
    ASSERT_EQ(mkfifo(at("dumps/fifo.sg").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(at("elsewhere/fifo").c_str(), 0644), 0);
    link_to("dumps/fifo link.sg", "../elsewhere/fifo");
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = at("elsewhere/socket");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(socket_fd, 1), 0);
    link_to("dumps/socket link.sg", "../elsewhere/socket");
    ASSERT_EQ(link(socket_path.c_str(), at("dumps/socket.sg").c_str()), 0);
    link_to("dumps/zero.sg", "/dev/zero");
    link_to("dumps/null.sg", "/dev/null");
    link_to("dumps/full.sg", "/dev/full");
    write("dumps/game.sg", forged(flicky));

    // A writer for each FIFO, waiting in open() until a reader comes.
    std::vector<pid_t> writers;
    for (const std::string& fifo : {at("dumps/fifo.sg"), at("elsewhere/fifo")}) {
        const pid_t writer = fork();
        if (writer == 0) {
            const int fd = open(fifo.c_str(), O_WRONLY);
            _exit(fd >= 0 ? 0 : 1);
        }
        ASSERT_GT(writer, 0);
        writers.push_back(writer);
    }
    const folder_listing before = list_folder(at("dumps"));

    for (const bool typeless : {false, true}) {
        SCOPED_TRACE(typeless ? "the listing gives no types" : "the listing gives types");
        environment = {"KELVAST_OPEN_LOG=" + output + "/opens"};
        preload_shim_only();
        if (typeless)
            environment.push_back("KELVAST_UNKNOWN_TYPES=1");
        unlink((output + "/opens").c_str());
        unlink(at("dumps/31.SG1").c_str());
        write("dumps/game.sg", forged(flicky));

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
        EXPECT_EQ(read_whole(output + "/opens"), "game.sg ok\n");
        for (const pid_t writer : writers)
            EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "a FIFO was opened for reading";
    }

    // Let the writers go.
    for (const std::string& fifo : {at("dumps/fifo.sg"), at("elsewhere/fifo")}) {
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        for (const pid_t writer : writers)
            waitpid(writer, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(reader);
    }
    for (const pid_t writer : writers) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    close(socket_fd);
}

// --- Failures ---------------------------------------------------------------

TEST_F(PosixOnly, ReportsEachFileThatCannotBeReadAndGoesOn)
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

TEST_F(PosixOnly, ReportsARenameThatFailsForAnotherReason)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));
    write("dumps/other.sg", forged(unknown));
    const folder_listing before = list_folder(at("dumps"));
    if (!make_unwritable("dumps"))
        GTEST_SKIP() << "cannot make a folder refuse renames here";

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(0));
    EXPECT_EQ(result.status, 1);
    const std::string reason = std::strerror(geteuid() == 0 ? EPERM : EACCES);
    EXPECT_EQ(result.err,
              "kelvast: dumps/game.sg: cannot rename to dumps/31.SG1: " + reason + "\n");
    EXPECT_EQ(list_folder(at("dumps")), before);
}

TEST_F(PosixOnly, ReportsASummaryThatCannotBeWritten)
{
    make_folder("dumps");
    write("dumps/game.sg", forged(flicky));

    const run_result result = run({"dumps"}, "", "/dev/full");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "kelvast: standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
}


// --- A name that changes kind just as it is looked up -------------------------

// A writer waiting in open() for a FIFO's reader; killed when it goes.
class fifo_writer {
public:
    explicit fifo_writer(const std::string& fifo) : pid_(fork())
    {
        if (pid_ == 0) {
            const int fd = open(fifo.c_str(), O_WRONLY);
            _exit(fd >= 0 ? 0 : 1);
        }
    }
    ~fifo_writer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool still_waiting() const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // one let go needs a moment
        return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
    }
    fifo_writer(const fifo_writer&) = delete;
    fifo_writer& operator=(const fifo_writer&) = delete;

private:
    pid_t pid_;
};

// The names of a folder's entries, in the order the listing gives them.
std::vector<std::string> listing_order_of(const std::string& folder)
{
    std::vector<std::string> order;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                order.push_back(entry->d_name);
        closedir(dir);
    }
    return order;
}

// The shim trades a dump's name with a FIFO or a link to /dev/zero just
// after the program's first call that looks the name up, the moment between
// a look and an open: at its turn (the first file), and while the window
// opens it ahead (a later one).
class SwappedAtItsLookUp : public WithShim {
protected:
    // Lays out dumps/, a dump at `position` in the listing, and elsewhere/
    // with the partner, a FIFO or a link to /dev/zero; gives the dump's name.
    std::string lay_out(bool fifo, int position, const std::string& partner)
    {
        remove_tree(at("dumps"));
        remove_tree(at("elsewhere"));
        make_folder("dumps");
        make_folder("elsewhere");
        for (int i = 0; i < 6; ++i)
            write("dumps/f" + std::to_string(i) + ".sg", forged(unknown, 4096, 200 + i));
        const std::string name = listing_order_of(at("dumps"))[position];
        write("dumps/" + name, forged(flicky, 4096, 210));
        if (fifo)
            EXPECT_EQ(mkfifo(at(partner).c_str(), 0644), 0);
        else
            link_to(partner, "/dev/zero");
        return name;
    }

    run_result run_swapped(const std::string& with, const std::string& name,
                           const std::string& partner, const std::vector<std::string>& settings)
    {
        unlink((output + "/opens").c_str());
        environment = settings;
        environment.insert(environment.end(), {"KELVAST_EXCHANGE_NAME=" + name,
                                               "KELVAST_EXCHANGE_WITH=" + at(partner),
                                               "KELVAST_OPEN_LOG=" + output + "/opens"});
        preload_shim_only();
        program = with;
        const run_result result = run({"dumps"});
        program.clear();
        return result;
    }
};

TEST_F(SwappedAtItsLookUp, NeitherAFifoNorADeviceIsOpened)
{
    // Where /proc is there, the name is resolved once and only what it held
    // then is opened: the dump. Its last look finds the FIFO or the link,
    // and says so; a dump opened ahead finds it at its turn and is passed
    // over, as a FIFO.
    for (const std::string& with : {test_program(), window0_program()}) {
        for (const bool fifo : {true, false}) {
            for (const int position : {0, 3}) {
                const bool ahead = with == test_program() && position > 0;
                SCOPED_TRACE(with + (fifo ? ", a FIFO" : ", a link to /dev/zero") + " at position " +
                             std::to_string(position));
                const std::string partner = fifo ? "elsewhere/pipe" : "elsewhere/zero link";
                const std::string name = lay_out(fifo, position, partner);
                const std::string dump = forged(flicky, 4096, 210);
                std::unique_ptr<fifo_writer> writer;
                if (fifo)
                    writer.reset(new fifo_writer(at(partner)));

                const run_result result = run_swapped(with, name, partner, {});

                EXPECT_EQ(result.out, summary(0));
                EXPECT_EQ(result.err, ahead ? "" : "kelvast: dumps/" + name +
                                                       ": changed while it was read; not renamed\n");
                EXPECT_EQ(result.status, ahead ? 0 : 1);
                if (fifo) {
                    EXPECT_TRUE(writer->still_waiting()) << "the FIFO was opened";
                }
                for (const std::string& line : lines_of(read_whole(output + "/opens"))) {
                    EXPECT_NE(line.rfind(name + " ", 0), 0u) << line;
                    EXPECT_NE(line, "zero ok");
                }
                const folder_listing after = list_folder(at("dumps"));
                EXPECT_EQ(after.at(name), fifo ? "special" : "link:/dev/zero");
                EXPECT_EQ(after.count("31.SG1"), 0u);
                EXPECT_EQ(read_whole(at(partner)), dump);
            }
        }
    }
}

TEST_F(SwappedAtItsLookUp, WithoutProcNeitherAFifoNorADeviceStopsTheRun)
{
    // Without /proc the look comes first, then the open: what is put there
    // in between is opened, but without blocking (no writer waits on this
    // FIFO, so an open that blocks would wait for ever), and found to be no
    // file, as /dev/zero is, which would otherwise be read for ever.
    for (const std::string& with : {test_program(), window0_program()}) {
        for (const bool fifo : {true, false}) {
            for (const int position : {0, 3}) {
                SCOPED_TRACE(with + (fifo ? ", a FIFO" : ", a link to /dev/zero") + " at position " +
                             std::to_string(position));
                const std::string partner = fifo ? "elsewhere/pipe" : "elsewhere/zero link";
                const std::string name = lay_out(fifo, position, partner);

                const run_result result =
                    run_swapped(with, name, partner, {"KELVAST_NO_PROC=1"});

                EXPECT_EQ(result.out, summary(0));
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(result.status, 0);
                // Opened by its name, as without /proc.
                const std::vector<std::string> opens = lines_of(read_whole(output + "/opens"));
                EXPECT_NE(std::find(opens.begin(), opens.end(), name + " ok"), opens.end());
                EXPECT_EQ(read_whole(at(partner)), forged(flicky, 4096, 210));
            }
        }
    }
}

}  // namespace
