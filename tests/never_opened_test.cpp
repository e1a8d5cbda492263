// What is never opened: folders, FIFOs, sockets and devices named like
// dumps, or reached through links, and what another program swaps in under
// a name between the look at it and its open.
#include "harness.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// --- Entries that are not plain files ---------------------------------------

class NonFiles : public ProgramTest {};

TEST_F(NonFiles, PassesOverFoldersNamedLikeDumps)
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

class NonFilesOnLinux : public PosixProgramTest {};

TEST_F(NonFilesOnLinux, PassesOverFifosAndLinksToFoldersWithoutBlocking)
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

class NonFilesOnWindows : public WindowsProgramTest {};

// Under Wine a Linux FIFO or device in the folder is what a handle that is
// no file on disk looks like: passed over without a word, as on Linux.
TEST_F(NonFilesOnWindows, AFifoOrADeviceInTheFolderIsPassedOver)
{
    make_folder("dumps");
    ASSERT_EQ(mkfifo(at("dumps/fifo.sg").c_str(), 0644), 0);
    link_to("dumps/zero.sg", "/dev/zero");
    link_to("dumps/null.sg", "/dev/null");
    write("dumps/game.sg", forged(flicky));
    const folder_listing before = list_folder(at("dumps"));
    environment = {"LC_ALL=C.UTF-8"};

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
}

// --- The reopen, seen by the shim ---------------------------------------------

class TheReopen : public ShimTest {};

// A FIFO, socket or device is never opened, named directly or through a
// link, also when the listing gives no entry types: a writer that waits for
// a FIFO's reader is still waiting after the run, and the shim sees no open
// of any of them.
TEST_F(TheReopen, NeverOpensAFifoSocketOrDevice)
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
    std::vector<std::unique_ptr<fifo_writer>> writers;
    for (const std::string& fifo : {at("dumps/fifo.sg"), at("elsewhere/fifo")})
        writers.emplace_back(new fifo_writer(fifo));
    const folder_listing before = list_folder(at("dumps"));

    // Also where /proc is missing, when each name is looked at before its open.
    for (const bool typeless : {false, true})
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(std::string(typeless ? "the listing gives no types" : "the listing gives types") +
                     (proc ? "" : ", no /proc"));
        // Written long ago as far as the run can tell, so that the dump is
        // opened once only, however slowly the program starts.
        environment = {"KELVAST_OPEN_LOG=" + output + "/opens", "KELVAST_NO_CHANGE_TIME=1"};
        preload_shim_only();
        if (typeless)
            environment.push_back("KELVAST_UNKNOWN_TYPES=1");
        if (!proc)
            environment.push_back("KELVAST_NO_PROC=1");
        unlink((output + "/opens").c_str());
        unlink(at("dumps/31.SG1").c_str());
        write("dumps/game.sg", forged(flicky));
        ASSERT_EQ(run_program({"touch", "-d", "@1000000000", "--", at("dumps/game.sg")}), 0);

        const run_result result = run({"dumps"});

        EXPECT_EQ(result.out, summary(1));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
        EXPECT_EQ(read_whole(output + "/opens"), "game.sg ok\n");
        for (const auto& writer : writers)
            EXPECT_TRUE(writer->still_waiting()) << "a FIFO was opened for reading";
    }
    close(socket_fd);
}

// /proc/self/fd is kept open, and files reopened in it, only where
// reopening the folder through it finds the folder itself: here something
// else stands in its place, a folder named like the folder's descriptor and
// links, named like the descriptors to come, to a file that holds another
// dump. Each file is then reopened by its whole /proc path.
TEST_F(TheReopen, ProcSelfFdIsKeptOnlyWhereItReopensTheFolderItself)
{
    make_folder("dumps");
    make_folder("elsewhere");
    make_folder("elsewhere/fd");
    make_folder("elsewhere/fd/3");
    write("elsewhere/decoy", forged(lode_runner));
    for (int fd = 4; fd < 100; ++fd)
        link_to("elsewhere/fd/" + std::to_string(fd), "../decoy");
    write("dumps/game.sg", forged(flicky));
    for (int i = 0; i < 40; ++i)
        write("dumps/other " + std::to_string(i) + ".sg", forged(unknown, 2048, 700 + i));
    const folder_listing before = list_folder(at("dumps"));
    preload_shim();
    environment.push_back("KELVAST_FD_FOLDER_IS=" + at("elsewhere/fd"));
    environment.push_back("KELVAST_NOT_IN_MEMORY=1");  // the window open all along

    const run_result result = run({"dumps"});

    EXPECT_EQ(result.out, summary(1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(list_folder(at("dumps")), with_renames(before, {{"game.sg", "31.SG1"}}));
    const std::string log = read_whole(output + "/calls");
    EXPECT_NE(log.find("\nreopens through the folder /proc/self/fd 0\n"), std::string::npos) << log;
    const std::string by_path = "\nreopens through /proc/self/fd paths ";
    ASSERT_NE(log.find(by_path), std::string::npos) << log;
    EXPECT_GE(std::atoi(log.c_str() + log.find(by_path) + by_path.size()), 41) << log;
}

// --- A name that changes kind just as it is looked up -------------------------

// The shim trades a dump's name with a FIFO or a link to /dev/zero just
// after the program's first call that looks the name up, the moment between
// a look and an open: at its turn (the first file), and while the window
// opens it ahead (a later one).
class SwappedAtItsLookUp : public ShimTest {
protected:
    enum partner_kind { a_fifo, a_link_to_a_device, another_file };

    // Lays out dumps/, a dump at `position` in the listing, and elsewhere/
    // with the partner, a FIFO, a link to /dev/zero or another file; gives
    // the dump's name.
    std::string lay_out(bool fifo, int position, const std::string& partner)
    {
        return lay_out(fifo ? a_fifo : a_link_to_a_device, position, partner);
    }

    std::string lay_out(partner_kind kind, int position, const std::string& partner)
    {
        remove_tree(at("dumps"));
        remove_tree(at("elsewhere"));
        make_folder("dumps");
        make_folder("elsewhere");
        for (int i = 0; i < 6; ++i)
            write("dumps/f" + std::to_string(i) + ".sg", forged(unknown, 4096, 200 + i));
        const std::string name = listing_order(at("dumps"))[position];
        write("dumps/" + name, forged(flicky, 4096, 210));
        if (kind == a_fifo)
            EXPECT_EQ(mkfifo(at(partner).c_str(), 0644), 0);
        else if (kind == a_link_to_a_device)
            link_to(partner, "/dev/zero");
        else
            write(partner, "another file");
        return name;
    }

    run_result run_swapped(const std::string& with, const std::string& name,
                           const std::string& partner, const std::vector<std::string>& settings)
    {
        unlink((output + "/opens").c_str());
        unlink((output + "/calls").c_str());
        environment = settings;
        // The window at work, as in a folder not yet in memory, so that a
        // later dump is opened ahead.
        environment.insert(environment.end(), {"KELVAST_EXCHANGE_NAME=" + name,
                                               "KELVAST_EXCHANGE_WITH=" + at(partner),
                                               "KELVAST_OPEN_LOG=" + output + "/opens",
                                               "KELVAST_FAULT_LOG=" + output + "/calls",
                                               "KELVAST_NOT_IN_MEMORY=1"});
        preload_shim_only();
        program = with;
        const run_result result = run({"dumps"});
        program.clear();
        return result;
    }

    // How many files the run reopened through /proc in the way `way` of the
    // shim's log ("the folder /proc/self/fd" or "/proc/self/fd paths").
    int reopens(const std::string& way)
    {
        const std::string start = "reopens through " + way + " ";
        for (const std::string& line : lines_of(read_whole(output + "/calls")))
            if (line.rfind(start, 0) == 0)
                return std::stoi(line.substr(start.size()));
        ADD_FAILURE() << "the shim's log has no line for " << way;
        return -1;
    }

    // Where /proc is there, the name is resolved once and only what it held
    // then is opened: the dump, reopened in the way `way`. Its last look
    // finds the FIFO or the link, and says so; a dump opened ahead finds it
    // at its turn and is passed over, as a FIFO.
    void expect_neither_opened(const std::string& way)
    {
        for (const std::string& with : {test_program(), window0_program()}) {
            for (const bool fifo : {true, false}) {
                for (const int position : {0, 3}) {
                    const bool ahead = with == test_program() && position > 0;
                    SCOPED_TRACE(with + (fifo ? ", a FIFO" : ", a link to /dev/zero") +
                                 " at position " + std::to_string(position));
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
                    // What was opened: the other files, and the dump, where
                    // the exchange took it; never what took its name.
                    const std::string moved = partner.substr(partner.find('/') + 1) + " ok";
                    const std::vector<std::string> opens = lines_of(read_whole(output + "/opens"));
                    EXPECT_EQ(std::count(opens.begin(), opens.end(), moved), 1);
                    for (const std::string& line : opens) {
                        EXPECT_NE(line.rfind(name + " ", 0), 0u) << line;
                        EXPECT_TRUE(line == moved || (line.rfind("f", 0) == 0 && line.size() == 8))
                            << line;
                    }
                    EXPECT_EQ(opens.size(), 6u);
                    EXPECT_EQ(reopens(way), static_cast<int>(opens.size()));
                    const folder_listing after = list_folder(at("dumps"));
                    EXPECT_EQ(after.at(name), fifo ? "special" : "link:/dev/zero");
                    EXPECT_EQ(after.count("31.SG1"), 0u);
                    EXPECT_EQ(read_whole(at(partner)), forged(flicky, 4096, 210));
                }
            }
        }
    }

    // Without /proc, or with one descriptor free where a reopen would want
    // two, the look comes first, then the open: what is put there in
    // between is opened, but without blocking (no writer waits on this
    // FIFO, so an open that blocks would wait for ever), and found to be no
    // file, as /dev/zero is, which would otherwise be read for ever.
    void expect_not_stopped(const std::vector<std::string>& settings)
    {
        for (const std::string& with : {test_program(), window0_program()}) {
            for (const bool fifo : {true, false}) {
                for (const int position : {0, 3}) {
                    SCOPED_TRACE(with + (fifo ? ", a FIFO" : ", a link to /dev/zero") +
                                 " at position " + std::to_string(position));
                    const std::string partner = fifo ? "elsewhere/pipe" : "elsewhere/zero link";
                    const std::string name = lay_out(fifo, position, partner);

                    const run_result result = run_swapped(with, name, partner, settings);

                    EXPECT_EQ(result.out, summary(0));
                    EXPECT_EQ(result.err, "");
                    EXPECT_EQ(result.status, 0);
                    // Opened by its name, nothing through /proc.
                    const std::vector<std::string> opens = lines_of(read_whole(output + "/opens"));
                    EXPECT_NE(std::find(opens.begin(), opens.end(), name + " ok"), opens.end());
                    EXPECT_EQ(reopens("the folder /proc/self/fd"), 0);
                    EXPECT_EQ(reopens("/proc/self/fd paths"), 0);
                    EXPECT_EQ(read_whole(at(partner)), forged(flicky, 4096, 210));
                }
            }
        }
    }
};


TEST_F(SwappedAtItsLookUp, NeitherAFifoNorADeviceIsOpened)
{
    // Descriptors are plentiful: /proc/self/fd is kept open as a folder.
    expect_neither_opened("the folder /proc/self/fd");
}

TEST_F(SwappedAtItsLookUp, AnEntrySwappedInAtTheRenameIsToldAndNotCounted)
{
    // After the last look, at the rename itself: a rename by name moves
    // whatever the name holds then. A look at the new name finds that it is
    // not the file that was read, in each of the ways a rename is made.
    const struct {
        partner_kind kind;
        const char* partner;
        const char* left;  // what the new name holds afterwards
    } partners[] = {{a_fifo, "elsewhere/pipe", "special"},
                    {a_link_to_a_device, "elsewhere/zero link", "link:/dev/zero"},
                    {another_file, "elsewhere/other", "file:another file"}};
    for (const char* fault : {"", "no-noreplace", "no-links"}) {
        for (const auto& p : partners) {
            SCOPED_TRACE(std::string(fault) + ", " + p.partner);
            const std::string name = lay_out(p.kind, 0, p.partner);
            std::unique_ptr<fifo_writer> writer;
            if (p.kind == a_fifo)
                writer.reset(new fifo_writer(at(p.partner)));
            std::vector<std::string> settings = {"KELVAST_EXCHANGE_AT_RENAME=1"};
            if (*fault != '\0')
                settings.push_back(std::string("KELVAST_FAULT=") + fault);

            const run_result result = run_swapped(test_program(), name, p.partner, settings);

            EXPECT_EQ(result.out, summary(0));
            EXPECT_EQ(result.err, "kelvast: dumps/" + name +
                                      ": renamed to dumps/31.SG1, which is not the file that was read\n");
            EXPECT_EQ(result.status, 1);
            if (writer) {
                EXPECT_TRUE(writer->still_waiting()) << "the FIFO was opened";
            }
            const folder_listing after = list_folder(at("dumps"));
            EXPECT_EQ(after.count(name), 0u);
            EXPECT_EQ(after.at("31.SG1"), p.left);
            EXPECT_EQ(read_whole(at(p.partner)), forged(flicky, 4096, 210));
        }
    }
}

TEST_F(SwappedAtItsLookUp, WithoutProcNeitherAFifoNorADeviceStopsTheRun)
{
    expect_not_stopped({"KELVAST_NO_PROC=1"});
}

// The same, where descriptors are few.
class SwappedAtItsLookUpUnderALimit : public RunsItself<SwappedAtItsLookUp> {};

TEST_F(SwappedAtItsLookUpUnderALimit, NeitherAFifoNorADeviceIsOpenedWhereDescriptorsAreTooFewToKeepProc)
{
    // Four of eight free: each file is reopened by its whole /proc path.
    open_files_limit = 8;
    expect_neither_opened("/proc/self/fd paths");
}

TEST_F(SwappedAtItsLookUpUnderALimit, WithOneDescriptorFreeNeitherAFifoNorADeviceStopsTheRun)
{
    // Standard input, output and error and the folder take four of five.
    open_files_limit = 5;
    expect_not_stopped({});
}

}  // namespace
