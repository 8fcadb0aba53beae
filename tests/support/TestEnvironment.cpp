// Linked into every test: before anything else runs, the test gets a fresh temporary folder of its own for
// its settings file, its registry hives and everything that would go under the home folder, whoever starts it
// (ctest or a person at a shell), so that no test reads or overwrites the settings, hives or caches of that
// person. A test program that a test starts again as a helper process works in the folder of the test that
// started it, so that a helper which is killed (as some tests do on purpose) leaves nothing behind: the
// folder is removed by the test, which outlives its helpers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plain storage: the folder is removed after the static objects of the test are gone.
char folder[4096];
pid_t creator = 0;

// Names the folder of the test for the test programs it starts.
constexpr const char* FolderVariable = "KV_TEST_FOLDER";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "test environment: %s: %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

bool inside(const std::string& path, const std::string& parent) {
    if (parent.empty())
        return false;
    std::error_code error;
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    const std::filesystem::path base = std::filesystem::weakly_canonical(parent, error);
    if (error)
        return false;
    const std::string f = file.string();
    const std::string b = base.string();
    return f.size() > b.size() && f.compare(0, b.size(), b) == 0 && f[b.size()] == '/';
}

std::string temporaryBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        fail(path.c_str());
}

void writeFile(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(path.c_str());
    for (size_t done = 0; done < content.size();) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            fail(path.c_str());
        done += size_t(wrote);
    }
    if (::close(fd) != 0)
        fail(path.c_str());
}

// A settings file that a person (or a test starting another test) chose inside a temporary or build folder is
// kept; one anywhere else, or none, is replaced by a fresh one, which also keeps the hives and the SQL Server
// browser search on this machine.
void chooseSettings() {
    const char* given = std::getenv("KORVELLAN_SETTINGS");
    if (given && *given && (inside(given, temporaryBase()) || inside(given, KV_BUILD_DIR)))
        return;
    const std::string base = folder;
    std::string file = base + "/settings.ini";
    struct stat st {};
    // A helper whose test took the setting away from it gets a fresh file of its own beside the test's.
    if (::lstat(file.c_str(), &st) == 0)
        file = base + "/settings-" + std::to_string(::getpid()) + ".ini";
    writeFile(file, "[Registry]\n"
                    "CurrentUserFolder=" +
                        base + "/registry/current-user\n" + "LocalMachineFolder=" + base +
                        "/registry/local-machine\n" +
                        "\n"
                        "[Browser]\n"
                        "Address=127.0.0.1\n");
    ::setenv("KORVELLAN_SETTINGS", file.c_str(), 1);
}

// Only the process that made the folder removes it: a child that ends after a fork must not take it away.
void tidy() {
    if (::getpid() != creator)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The folder of the test that started this one, when this one is its helper: a folder of this user's own in
// the temporary folder that this process uses, as a test makes it. A person's shell, or a test that gives its
// helper a temporary folder of its own to watch, does not lead here.
bool startedByTest(std::string& found) {
    const char* given = std::getenv(FolderVariable);
    if (!given || !*given || std::strlen(given) >= sizeof folder || !inside(given, temporaryBase()))
        return false;
    struct stat st {};
    if (::lstat(given, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    found = given;
    return true;
}

// Runs before the static objects of the test and of the libraries it links, so that none of them sees the
// person's own environment.
__attribute__((constructor(101))) void isolate() {
    std::string pattern;
    if (!startedByTest(pattern)) {
        pattern = temporaryBase() + "/kvtest-XXXXXX";
        if (pattern.size() >= sizeof folder || !::mkdtemp(pattern.data()))
            fail("cannot create a temporary folder");
        creator = ::getpid();
        // Registered before any static object of the test, so it runs after all of them are destroyed.
        std::atexit(tidy);
        ::setenv(FolderVariable, pattern.c_str(), 1);
    }
    std::memcpy(folder, pattern.c_str(), pattern.size() + 1);

    for (const char* sub : {"/home", "/config", "/cache", "/data", "/state", "/runtime", "/registry"})
        makeFolder(pattern + sub);
    ::setenv("HOME", (pattern + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (pattern + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (pattern + "/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (pattern + "/runtime").c_str(), 1);
    chooseSettings();

    // As ctest runs them, unless the person asked for something else.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("LC_ALL", "C.UTF-8", 0);
}

} // namespace
