// Entries that are not plain files, and failures.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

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
    KELVAST_NEEDS(make_unwritable("dumps"),
                  "a folder made to refuse renames: by the immutable flag as root, which the "
                  "file system must take, else by its permissions");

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

}  // namespace
