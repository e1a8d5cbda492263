// The end-to-end suite's harness: running the built program and the tools
// beside it, what a case needs, and listing what a folder holds.
#include "harness.h"
#include "run_test_config.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The configuration compiled in, or what the environment names instead, so
// that one build of the suite tests any build of the program.
static std::string setting(const char* name, const char* built_in)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : built_in;
}

const std::string& test_program()
{
    static const std::string program = setting("KELVAST_TEST_PROGRAM", KELVAST_PROGRAM);
    return program;
}

const std::string& test_runner()
{
    static const std::string runner = setting("KELVAST_TEST_RUNNER", KELVAST_RUNNER);
    return runner;
}

const std::string& fault_shim()
{
    static const std::string shim = setting("KELVAST_TEST_SHIM", KELVAST_FAULT_SHIM);
    return shim;
}

const std::string& window0_program()
{
    static const std::string program = setting("KELVAST_TEST_WINDOW0", KELVAST_WINDOW0_PROGRAM);
    return program;
}

bool testing_static_program()
{
    return setting("KELVAST_TEST_STATIC", "") == "1";
}

bool testing_windows_build()
{
    return setting("KELVAST_TEST_TARGET", KELVAST_TARGET) == "windows";
}

std::string summary(int count)
{
    return std::string(banner) + "\n" + std::to_string(count) + " files renamed\n";
}

// --- Running the program ----------------------------------------------------

std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A Windows console program ends its lines in CR LF; the expectations are
// written with LF alone.
std::string plain_line_ends(const std::string& text)
{
    if (!testing_windows_build())
        return text;
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF in " << text;
        }
        if (text[i] != '\r')
            plain += text[i];
    }
    return plain;
}

// Removes the entry `name` of the folder `dir`, and all it holds. Relative
// to each folder's descriptor, so that a tree deeper than the system's path
// limit goes too.
static void remove_entry_at(int dir, const char* name)
{
    struct stat info;
    if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        unlinkat(dir, name, 0);
        return;
    }
    fchmodat(dir, name, 0700, 0);  // a folder the test made unreadable
    const int inner = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner >= 0) {
        std::vector<std::string> names;
        if (DIR* listing = fdopendir(dup(inner))) {
            while (const dirent* entry = readdir(listing))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            closedir(listing);
        }
        for (const std::string& entry : names)
            remove_entry_at(inner, entry.c_str());
        close(inner);
    }
    unlinkat(dir, name, AT_REMOVEDIR);
}

void remove_tree(const std::string& path)
{
    remove_entry_at(AT_FDCWD, path.c_str());
}

// Relative to the folder's descriptor, so that a folder and name longer
// than the system's path limit are listed too.
static std::string read_whole_at(int dir, const char* name)
{
    std::string bytes;
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[65536];
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(count));
    close(fd);
    return bytes;
}

folder_listing list_folder(const std::string& folder)
{
    folder_listing listing;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return listing;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info;
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            listing[name] = "file:" + read_whole_at(dirfd(dir), entry->d_name);
        } else if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
            listing[name] = "link:" + std::string(target, length > 0 ? length : 0);
        } else if (S_ISDIR(info.st_mode)) {
            listing[name] = "folder";
        } else {
            listing[name] = "special";
        }
    }
    closedir(dir);
    return listing;
}

folder_listing with_renames(folder_listing listing,
                            const std::vector<std::pair<std::string, std::string>>& renames)
{
    for (const auto& rename : renames) {
        auto entry = listing.find(rename.first);
        EXPECT_NE(entry, listing.end()) << rename.first;
        if (entry == listing.end())
            continue;
        EXPECT_EQ(listing.count(rename.second), 0u) << rename.second;
        listing[rename.second] = entry->second;
        listing.erase(rename.first);
    }
    return listing;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The suite's own settings (KELVAST_TEST_*, and test-everything's) are not
// for what it runs: the fault shim takes every KELVAST_ variable for one of
// its settings, and refuses one it does not know.
static void drop_suite_settings()
{
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "KELVAST_", 8) == 0)
            names.push_back(std::string(*entry, std::strcspn(*entry, "=")));
    for (const std::string& name : names)
        unsetenv(name.c_str());
}

pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const launch& how)
{
    if (argv.empty())
        return -1;
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(&word[0]);
    pointers.push_back(nullptr);
    std::vector<std::string> settings = environment;
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int null = open("/dev/null", O_WRONLY);
        if (in < 0 || null < 0 || (!how.folder.empty() && chdir(how.folder.c_str()) != 0))
            _exit(126);
        dup2(in, 0);
        dup2(how.out >= 0 ? how.out : null, 1);
        dup2(how.err >= 0 ? how.err : null, 2);
        // The program starts with standard input, output and error alone,
        // as from a shell, and with SIGPIPE at its default whatever the
        // suite's own: a write to a pipe that lost its reader ends it
        // unless it ignores the signal itself.
        close_range(3, ~0u, 0);
        signal(SIGPIPE, SIG_DFL);
        drop_suite_settings();
        for (std::string& setting : settings)
            putenv(&setting[0]);
        if (how.prepare != nullptr && !how.prepare(how.context))
            _exit(126);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    return child;
}

pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& folder, const std::string& out, const std::string& err)
{
    launch how;
    how.folder = folder;
    how.out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    how.err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = how.out >= 0 && how.err >= 0 ? start_program(argv, environment, how) : -1;
    if (how.out >= 0)
        close(how.out);
    if (how.err >= 0)
        close(how.err);
    return child;
}

int wait_for(pid_t child)
{
    if (child < 0)
        return 127;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `argv` with standard output to `out` (or /dev/null when it is -1)
// and standard error dropped; gives its status.
static int spawn_and_wait(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment, int out)
{
    launch how;
    how.out = out;
    return wait_for(start_program(argv, environment, how));
}

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    return spawn_and_wait(argv, environment, -1);
}

std::string output_of(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment)
{
    FILE* captured = std::tmpfile();
    if (captured == nullptr)
        return "";
    spawn_and_wait(argv, environment, fileno(captured));
    std::string text;
    std::rewind(captured);
    char buffer[256];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, captured)) > 0;)
        text.append(buffer, count);
    std::fclose(captured);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string command_path(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

bool has_command(const std::string& name)
{
    return !command_path(name).empty();
}

bool running_in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// LD_PRELOAD splits at spaces and colons, so the shim, which may lie in a
// folder named with them, is preloaded through a descriptor that the
// program is started with and that the shim closes at once.
static const int shim_descriptor = 3;
static const std::string shim_preload = "LD_PRELOAD=/proc/self/fd/" + std::to_string(shim_descriptor);
static const std::string open_at_exit_setting = "KELVAST_OPEN_AT_EXIT=";
// The status of a run that the shim stopped, which kelvast never exits with.
static const int shim_refuses = 125;

// Wine itself can fail under load before the program runs, with "wine
// client error:0: recvmsg: Connection reset by peer": such a run says
// nothing of kelvast, and is made once more, saying so.
run_result ProgramTest::run(const std::vector<std::string>& args, const std::string& cwd,
                        const char* stdout_path)
{
    const run_result result = run_once(args, cwd, stdout_path);
    if (test_runner().empty() || result.err.find("wine client error") == std::string::npos)
        return result;
    std::cout << "Wine itself failed, not kelvast; the run is made once more:\n" << result.err;
    RecordProperty("wine_retried", result.err);
    return run_once(args, cwd, stdout_path);
}

// What run_once() does in the child, just before the program starts.
struct run_preparation {
    bool as_plain_user;
    unsigned plain_user;
    unsigned open_files_limit;
    bool preloads;
    const char* shim;
};

static bool prepare_run(void* context)
{
    const run_preparation& how = *static_cast<const run_preparation*>(context);
    if (how.as_plain_user && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(how.plain_user) != 0 ||
         setuid(how.plain_user) != 0))
        return false;
    if (how.open_files_limit != 0) {
        const rlimit limit = {how.open_files_limit, how.open_files_limit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
    }
    // The shim is preloaded through a descriptor, since LD_PRELOAD splits
    // its paths at spaces and colons; the shim closes it.
    if (how.preloads) {
        const int fd = open(how.shim, O_RDONLY);
        if (fd != shim_descriptor && (fd < 0 || dup2(fd, shim_descriptor) < 0 || close(fd) != 0))
            return false;
    }
    return true;
}

run_result ProgramTest::run_once(const std::vector<std::string>& args, const std::string& cwd,
                                 const char* stdout_path)
{
    run_result result;
    std::vector<std::string> command;
    if (!test_runner().empty() && use_runner)
        command.push_back(as_plain_user ? reachable(runner_path()) : test_runner());
    command.push_back(reachable(program.empty() ? test_program() : program));
    command.insert(command.end(), args.begin(), args.end());

    const std::string out_path = stdout_path ? stdout_path : output + "/stdout";
    const std::string err_path = output + "/stderr";
    const bool preloads = std::find(environment.begin(), environment.end(), shim_preload) !=
                          environment.end();
    // Only the shim reads the KELVAST_ settings: in a run of a POSIX
    // program without it, one would play nothing, and the case would pass
    // for what it never tried. (The Windows cases' batch files take
    // variables of their own.)
    if (!preloads && !testing_windows_build())
        for (const std::string& setting : environment)
            if (setting.rfind("KELVAST_", 0) == 0)
                ADD_FAILURE() << setting << " is given to a run that does not preload the fault shim";
    // Where the shim tells which descriptors the run left open.
    std::string open_at_exit;
    for (const std::string& setting : environment)
        if (setting.rfind(open_at_exit_setting, 0) == 0)
            open_at_exit = setting.substr(open_at_exit_setting.size());
    if (!open_at_exit.empty())
        unlink(open_at_exit.c_str());
    const std::string shim = reachable(fault_shim());
    // The locale decides how a POSIX program quotes names: a UTF-8 one
    // unless the test names another, whatever the suite runs in.
    std::vector<std::string> settings;
    if (!testing_windows_build())
        settings.push_back("LC_ALL=C.UTF-8");
    settings.insert(settings.end(), environment.begin(), environment.end());
    if (!plain_user_path.empty() && as_plain_user)
        settings.push_back("PATH=" + plain_user_path);
    run_preparation preparation = {as_plain_user, plain_user, open_files_limit, preloads, shim.c_str()};
    launch how;
    how.folder = cwd.empty() ? root : at(cwd);
    how.out = stdout_descriptor >= 0
                  ? stdout_descriptor
                  : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    how.err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    how.prepare = prepare_run;
    how.context = &preparation;
    const pid_t child = how.out >= 0 && how.err >= 0 ? start_program(command, settings, how) : -1;
    if (how.out >= 0 && how.out != stdout_descriptor)
        close(how.out);
    if (how.err >= 0)
        close(how.err);
    if (child < 0) {
        ADD_FAILURE() << "cannot start " << command[0] << ": " << std::strerror(errno);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run_limit_seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "kelvast did not finish within " << run_limit_seconds << " s";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Every file the run opened, it closed again, whatever befell it: one
    // left open for each file of some kind would use up the open-files
    // limit in a folder of many such files.
    if (!open_at_exit.empty() && (result.status == 0 || result.status == 1)) {
        struct stat written;
        EXPECT_EQ(stat(open_at_exit.c_str(), &written), 0) << "the shim did not tell what was open at exit";
        EXPECT_EQ(read_whole(open_at_exit), "") << "descriptors left open";
    }
    result.err = read_whole(err_path);
    if (!test_runner().empty() && result.err.find("wine client error") != std::string::npos)
        return result;  // Wine's own line, for run() to tell
    if (stdout_path == nullptr && stdout_descriptor < 0)
        result.out = plain_line_ends(read_whole(out_path));
    result.err = plain_line_ends(read_whole(err_path));
    // The shim stops a run with a setting it does not know: the case's own
    // mistake, which must not pass for anything the program did.
    if (preloads && !shim_may_refuse && result.status == shim_refuses &&
        result.err.rfind("fault shim: ", 0) == 0)
        ADD_FAILURE() << "the fault shim refused this case's settings: " << result.err;
    return result;
}

// A new folder in `base`; by default where the system's temporary files
// go: TMPDIR, else /tmp.
static std::string temporary_folder(const std::string& what, std::string base = "")
{
    const char* tmpdir = std::getenv("TMPDIR");
    if (base.empty())
        base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string path = base + "/kelvast-" + what + "-XXXXXX";
    if (mkdtemp(&path[0]) == nullptr) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return "";
    }
    return path;
}

// --- What a case needs, and its labels -------------------------------------

// Where the build asks for each case's labels, and whether the case now
// running has written its own.
static std::ofstream labels_out;
static bool case_labelled = false;

static const char* label_of(need what)
{
    switch (what) {
    case need::posix:
        return "posix";
    case need::windows:
        return "windows";
    case need::shim:
        return "shim";
    case need::static_program:
        return "static";
    case need::runs_itself:
        return "runs-itself";
    case need::root:
        return "root";
    }
    return "?";
}

static std::string current_case_name()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// A case that runs no program is a unit test of the harness or of code
// built here: its label says so, and no job of another program runs it.
class labels_listener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { case_labelled = false; }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        if (!case_labelled)
            labels_out << current_case_name() << " unit\n";
    }
};

// What the program under test lacks for a need, or "" when it has it.
static std::string program_lacks(need what)
{
    switch (what) {
    case need::posix:
        return testing_windows_build() ? "a POSIX program under test: links, FIFOs and file modes are POSIX only"
                                       : "";
    case need::windows:
        return testing_windows_build() ? ""
                                       : "kelvast.exe under test (KELVAST_TEST_PROGRAM=.../kelvast.exe "
                                         "KELVAST_TEST_TARGET=windows)";
    case need::shim:
        return testing_static_program()
                   ? "a dynamically linked program under test, to preload the fault shim into"
                   : "";
    case need::static_program:
        return testing_static_program() ? ""
                                        : "a statically linked program under test (KELVAST_TEST_STATIC=1)";
    case need::runs_itself:
        return test_runner().empty() ? ""
                                     : "a program that runs itself: an emulator's own descriptors share the limit";
    case need::root:
        return "";
    }
    return "";
}

void ProgramTest::needs(need what, const std::string& why)
{
    needs_.push_back({what, why});
}

void ProgramTest::SetUp()
{
    if (labels_out.is_open()) {
        labels_out << current_case_name() << " program";
        for (const auto& what : needs_)
            labels_out << ";" << label_of(what.first);
        labels_out << "\n";
        case_labelled = true;
        GTEST_SKIP() << "labels only";
    }
    // What the program is, first: a case for another kind of program is
    // skipped, under CI too, whatever this machine has.
    for (const auto& what : needs_) {
        const std::string lacking = program_lacks(what.first);
        if (!lacking.empty())
            GTEST_SKIP() << "needs " << lacking;
    }
    for (const auto& what : needs_)
        if (what.first == need::root)
            KELVAST_NEEDS(geteuid() == 0, "root, " + what.second);
    root = temporary_folder("test");
    ASSERT_FALSE(root.empty());
    output = temporary_folder("output");
    ASSERT_FALSE(output.empty());
}

void ProgramTest::TearDown()
{
    // Unmount and detach whatever the case mounted, before the folders go.
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
        if (run_program({"umount", "--", mount->path}) != 0)
            run_program({"umount", "-l", "--", mount->path});
        // A FUSE file system's daemon lets the device go a moment after the
        // unmount; till then the device cannot be detached. -d takes the
        // device as its own argument (a "--" there would be the device), and
        // losetup names it /dev/loopN, which starts with no dash.
        bool detached = mount->device.empty();
        for (int attempt = 0; !detached && attempt < 100; ++attempt) {
            detached = run_program({"losetup", "-d", mount->device}) == 0;
            if (!detached)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(detached) << "the loop device " << mount->device << " is left attached";
    }
    mounts_.clear();
    for (const std::string& path : immutable)
        set_immutable(path, false);
    if (!root.empty())
        remove_tree(root);
    if (!output.empty())
        remove_tree(output);
}

std::string ProgramTest::mount_scratch(file_system kind, const std::string& relative)
{
    const bool ext2 = kind == file_system::ext2;
    if (geteuid() != 0)
        return "root, to mount a loop device";
    if (ext2 && !has_command("mkfs.ext2"))
        return "mkfs.ext2 (Debian's e2fsprogs)";
    if (!ext2) {
        if (!has_command("mkfs.exfat"))
            return "mkfs.exfat (Debian's exfatprogs)";
        if (!has_command("mount.exfat-fuse"))
            return "mount.exfat-fuse (Debian's exfat-fuse)";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            return "FUSE (/dev/fuse)";
    }
    const std::string image = output + "/scratch-" + std::to_string(mounts_.size()) + ".img";
    const std::string path = at(relative);
    // A failure past this point is this case's own: it fails, and stops.
    const char* const made_by = ext2 ? "mkfs.ext2" : "mkfs.exfat";
    if (run_program({"truncate", "-s", "8M", "--", image}) != 0 ||
        run_program(ext2 ? std::vector<std::string>{"mkfs.ext2", "-q", "-F", "-I", "128", image}
                         : std::vector<std::string>{"mkfs.exfat", image}) != 0 ||
        mkdir(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot make " << image << " with " << made_by << ", or " << path;
        return std::string("an image made by ") + made_by;
    }
    if (ext2) {
        if (run_program({"mount", "-t", "ext2", "-o", "loop", image, path}) != 0)
            return "a free loop device, to mount an ext2 image";
        mounts_.push_back({path, ""});
        return "";
    }
    const std::string device = output_of({"losetup", "--find", "--show", "--", image});
    if (device.empty())
        return "a free loop device";
    // Let go when the case ends, mounted or not.
    mounts_.push_back({path, device});
    if (run_program({"mount.exfat-fuse", device, path}) != 0) {
        ADD_FAILURE() << "mount.exfat-fuse " << device << " " << path << " failed";
        return "exFAT mounted through FUSE";
    }
    return "";
}

void ProgramTest::make_folder(const std::string& relative)
{
    ASSERT_EQ(mkdir(at(relative).c_str(), 0755), 0) << relative;
}

void ProgramTest::write(const std::string& relative, const std::string& bytes)
{
    std::ofstream out(at(relative), std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << relative;
}

void ProgramTest::link_to(const std::string& relative, const std::string& target)
{
    ASSERT_EQ(symlink(target.c_str(), at(relative).c_str()), 0) << relative;
}

bool ProgramTest::set_immutable(const std::string& path, bool on)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    if (done && on)
        immutable.push_back(path);
    return done;
}

bool ProgramTest::make_unwritable(const std::string& relative)
{
    if (geteuid() != 0)
        return chmod(at(relative).c_str(), 0555) == 0;
    return set_immutable(at(relative), true);
}

// Whether the plain user may pass through `folder` and every folder
// above it: asked of the system as that user, so that ACLs count too.
static bool plain_user_reaches(const std::string& folder, unsigned user)
{
    const pid_t child = fork();
    if (child == 0) {
        const bool reaches = setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0 &&
                             access(folder.c_str(), X_OK) == 0;
        _exit(reaches ? 0 : 1);
    }
    int status = 1;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool ProgramTest::use_plain_user()
{
    as_plain_user = true;
    if (geteuid() != 0)
        return true;
    if (plain_user_reaches(parent_of(root), plain_user) &&
        plain_user_reaches(parent_of(output), plain_user))
        return true;
    // TMPDIR lies where only root may go (under /root, or in a folder made
    // by mkdtemp): the folders, still empty, move to the first of the
    // system's own temporary folders that everyone may enter. They are new
    // folders of this test's own there, made by mkdtemp and open to no one
    // else, so whatever else /tmp holds does not matter.
    for (const char* base : {"/tmp", "/var/tmp"}) {
        if (!plain_user_reaches(base, plain_user))
            continue;
        const std::string new_root = temporary_folder("test", base);
        const std::string new_output = temporary_folder("output", base);
        if (new_root.empty() || new_output.empty())
            return false;
        const std::string moved = "the plain user (nobody) cannot reach " + parent_of(root) +
                                  ", so this test's folders are " + new_root + " and " +
                                  new_output + " instead";
        std::cout << moved << "\n";
        RecordProperty("plain_user_folders", moved);
        remove_tree(root);
        remove_tree(output);
        root = new_root;
        output = new_output;
        return true;
    }
    return false;
}

bool ProgramTest::hand_to_plain_user()
{
    as_plain_user = true;
    if (geteuid() != 0)
        return true;
    // The programs, the shim and the runner may lie where that user cannot
    // reach them: copies go with the folders.
    std::vector<std::string> originals = {test_program(), window0_program(), fault_shim()};
    if (!test_runner().empty())
        originals.push_back(runner_path());
    for (const std::string& original : originals) {
        if (plain_copies.count(original) != 0)
            continue;
        const std::string copy = output + "/plain-user-" + std::to_string(plain_copies.size());
        if (run_program({"cp", "--", original, copy}) != 0 || chmod(copy.c_str(), 0755) != 0)
            return false;
        plain_copies[original] = copy;
    }
    // So do the commands the scripts run, which the shim starts as that
    // user: its PATH holds them alone.
    plain_user_path = output + "/plain-user-commands";
    if (mkdir(plain_user_path.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    for (const std::string& name : script_commands) {
        const std::string found = command_path(name);
        if (found.empty()) {
            ADD_FAILURE() << name << ", which a script of this test runs, is not on PATH";
            return false;
        }
        const std::string copy = plain_user_path + "/" + name;
        if (access(copy.c_str(), X_OK) != 0 &&
            (run_program({"cp", "--", found, copy}) != 0 || chmod(copy.c_str(), 0755) != 0))
            return false;
    }
    const std::string owner = std::to_string(plain_user) + ":" + std::to_string(plain_user);
    return run_program({"chown", "-R", "--", owner, root, output}) == 0;
}

// The runner as PATH finds it, for a copy that the plain user reaches.
std::string ProgramTest::runner_path()
{
    const std::string found = command_path(test_runner());
    return found.empty() ? test_runner() : found;
}

// A program or library as the plain user reaches it.
std::string ProgramTest::reachable(const std::string& path) const
{
    const auto copy = plain_copies.find(path);
    return as_plain_user && copy != plain_copies.end() ? copy->second : path;
}

void ProgramTest::play_fault(const std::string& fault)
{
    preload_shim();
    environment.push_back("KELVAST_FAULT=" + fault);
}

void ProgramTest::preload_shim()
{
    preload_shim_only();
    environment.push_back("KELVAST_FAULT_LOG=" + output + "/calls");
}

void ProgramTest::preload_shim_only()
{
    environment.push_back(shim_preload);
    environment.push_back(open_at_exit_setting + output + "/open-at-exit");
    // A sanitized build wants its runtime first; the shim comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
}

// --- Shared by the cases ------------------------------------------------------

std::vector<std::string> listing_order(const std::string& folder)
{
    std::vector<std::string> order;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                order.push_back(entry->d_name);
        closedir(dir);
    }
    return order;
}

void expect_one_line_each(const std::vector<std::string>& lines,
                          const std::vector<std::string>& starts)
{
    EXPECT_EQ(lines.size(), starts.size());
    for (const std::string& start : starts) {
        const auto begins = [&](const std::string& line) {
            return line.rfind(start, 0) == 0 && line.size() > start.size();
        };
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), begins), 1) << start;
    }
}

fifo_writer::fifo_writer(const std::string& fifo) : pid_(-1)
{
    int found[2];
    if (pipe(found) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        close(found[0]);
        const int path_fd = open(fifo.c_str(), O_PATH | O_CLOEXEC);
        const char ready = path_fd >= 0 ? 'y' : 'n';
        if (::write(found[1], &ready, 1) != 1 || path_fd < 0)
            _exit(1);
        const int fd = open(("/proc/self/fd/" + std::to_string(path_fd)).c_str(), O_WRONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    close(found[1]);
    char ready = 'n';
    const bool told = pid_ > 0 && read(found[0], &ready, 1) == 1 && ready == 'y';
    close(found[0]);
    EXPECT_TRUE(told) << "the writer did not find " << fifo;
}

fifo_writer::~fifo_writer()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool fifo_writer::still_waiting() const
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // one let go needs a moment
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

held_reads::held_reads(const std::string& path, int nth, std::function<bool()> write)
    : notify_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY))
{
    if (notify_ < 0)
        return;
    if (fanotify_mark(notify_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
        ADD_FAILURE() << "fanotify_mark " << path << ": " << std::strerror(errno);
        close(notify_);
        notify_ = -1;
        return;
    }
    thread_ = std::thread([this, nth, write] { serve(nth, write); });
}

bool held_reads::finish()
{
    if (thread_.joinable()) {
        finished_ = true;
        thread_.join();
        close(notify_);
    }
    return written_;
}

void held_reads::serve(int nth, const std::function<bool()>& write)
{
    int reads = 0;
    pollfd ready = {notify_, POLLIN, 0};
    while (!finished_) {
        if (poll(&ready, 1, 50) <= 0)
            continue;
        fanotify_event_metadata events[16];
        ssize_t length = read(notify_, events, sizeof events);
        for (fanotify_event_metadata* event = events; length > 0 && FAN_EVENT_OK(event, length);
             event = FAN_EVENT_NEXT(event, length)) {
            if (++reads == nth)
                written_ = write();
            const fanotify_response allow = {event->fd, FAN_ALLOW};
            if (::write(notify_, &allow, sizeof allow) != sizeof allow)
                ADD_FAILURE() << "fanotify: " << std::strerror(errno);
            close(event->fd);
        }
    }
}

const char* const windows_locales[2] = {"LC_ALL=C.UTF-8", "LC_ALL=ja_JP.UTF-8"};

const boundary_name boundary_names[12] = {
    {"\x7F.sg", "'dumps\\s\\'$'\\x7F''.sg'"},              // U+007F, the last of one byte
    {"\xC2\x80.sg", "'dumps\\s\\'$'\\xC2\\x80''.sg'"},  // U+0080, the first of two
    {"\xDF\xBF.sg", nullptr},          // U+07FF, the last of two
    {"\xE0\xA0\x80.sg", nullptr},      // U+0800, the first of three
    {"\xEF\xBF\xBD.sg", nullptr},      // U+FFFD
    {"\xEF\xBF\xBF.sg", nullptr},      // U+FFFF, the last of three and of one UTF-16 unit
    {"\xF0\x90\x80\x80.sg", nullptr},  // U+10000, the first of four, a surrogate pair
    {"\xF1\x80\x80\x80.sg", nullptr},  // U+40000, the first of plane 4
    {"\xF3\xA0\x80\x81.sg", "'dumps\\s\\'$'\\xF3\\xA0\\x80\\x81''.sg'"},  // U+E0001, a tag
    {"\xF3\xB0\x80\x80.sg", nullptr},  // U+F0000, private use
    {"\xF3\xBF\xBF\xBF.sg", nullptr},  // U+FFFFF, the last of plane 15
    {"\xF4\x8F\xBF\xBF.sg", nullptr},  // U+10FFFF, the last of all
};

FolderChangeTest::outcome FolderChangeTest::run_change(const std::string& with, const std::string& change)
{
    if (as_plain_user && !hand_to_plain_user())
        ADD_FAILURE() << "cannot hand the folders to a plain user";
    std::ofstream(output + "/change.sh") << change << "\n";
    unlink((output + "/opens").c_str());
    // The folder plays one not yet in memory, where the window is kept
    // open all along.
    environment = {"KELVAST_ON_FIRST_READ=" + output + "/change.sh",
                   "KELVAST_OPEN_LOG=" + output + "/opens", "KELVAST_NOT_IN_MEMORY=1"};
    environment.insert(environment.end(), settings.begin(), settings.end());
    preload_shim_only();
    program = with;
    outcome result{run({"dumps"}), list_folder(at("dumps"))};
    program.clear();
    return result;
}

// --- The suite's own main -----------------------------------------------------

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Asked by the build for the labels alone: each case writes its own
    // and runs nothing, and nothing is printed.
    if (const char* labels = std::getenv("KELVAST_TEST_LABELS")) {
        labels_out.open(labels, std::ios::trunc);
        if (!labels_out) {
            std::cerr << labels << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new labels_listener);
        const int status = RUN_ALL_TESTS();
        labels_out.close();
        return labels_out ? status : 1;
    }
    return RUN_ALL_TESTS();
}
