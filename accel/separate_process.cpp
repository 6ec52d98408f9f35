#include <pelkar/back_end/separate_process.hpp>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace pelkar::detail {
namespace {

// The descriptor on which the listing program answers: its standard output
// stays the program's, where a driver may write what it likes.
constexpr int kAnswerFd = 3;

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

[[noreturn]] void answer_and_leave(const std::function<std::string()>& work, int fd) noexcept {
    int status = 1;
    try {
        const std::string answer = work();
        // The size first, so that an answer cut short by the child's end is
        // never taken for a whole one.
        const std::uint64_t size = answer.size();
        if (write_all(fd, &size, sizeof size) && write_all(fd, answer.data(), answer.size())) status = 0;
    } catch (...) {
    }
    _exit(status);
}

// A child that its parent no longer waits for (killed, say) ends with it at
// once, rather than finish a listing that no one reads or hang in a driver
// for good. The second check covers a parent gone before the first.
bool end_with_parent(pid_t parent) noexcept { return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent; }

// Whether this process runs one thread alone, as far as Linux tells. A child
// forked from a process of several threads may call only async-signal-safe
// functions (POSIX): loading a driver and starting its threads there can
// hang on a lock that another thread held at the fork, and ThreadSanitizer
// ends such a child. Such a process does the work itself instead.
bool single_threaded() noexcept {
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    if (size <= 0) return false;
    text[size] = '\0';
    // The fields after the command's closing parenthesis: state is the 3rd
    // field of the line, num_threads the 20th.
    const char* field = std::strrchr(text, ')');
    for (int k = 2; field != nullptr && k < 20; ++k) field = std::strchr(field + 1, ' ');
    return field != nullptr && std::strtol(field + 1, nullptr, 10) == 1;
}

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        return "was ended by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "ended with exit status " + std::to_string(WEXITSTATUS(status)) + " and no answer";
    return "ended with no answer";
}

// Reads the answer of `child` from `fd` (closed here) within `limit`, kills
// the child past it, and reaps it. `status` is waitpid's, or -1 when someone
// else reaped the child.
SeparateRun collect(pid_t child, int fd, std::chrono::seconds limit, int& status) {
    SeparateRun run;
    run.started = true;
    std::string received;
    bool timed_out = false;
    bool out_of_memory = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd ready_fd{fd, POLLIN, 0};
        const int ready = poll(&ready_fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        try {
            received.append(buffer, static_cast<std::size_t>(got));
        } catch (...) {
            // The child is still reaped below, whatever happens here.
            out_of_memory = true;
            kill(child, SIGKILL);
            break;
        }
    }
    close(fd);
    status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(child, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != child) status = -1;

    std::uint64_t size = 0;
    if (!timed_out && !out_of_memory && received.size() >= sizeof size) {
        std::memcpy(&size, received.data(), sizeof size);
        if (size == received.size() - sizeof size) {
            run.answered = true;
            run.answer = received.substr(sizeof size);
            return run;
        }
    }
    if (out_of_memory)
        run.failure = "sent an answer that found no memory here";
    else if (timed_out)
        run.failure = "did not finish within " + std::to_string(limit.count()) + " s and was killed";
    else if (status != -1)
        run.failure = how_it_ended(status);
    else  // reaped by someone else, as where SIGCHLD is ignored
        run.failure = "ended with no answer";
    return run;
}

// A pipe whose write end is above kAnswerFd, so that the listing program's
// dup2 onto kAnswerFd always makes a new descriptor, one that exec keeps.
bool answer_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    if (fds[1] > kAnswerFd) return true;
    const int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, kAnswerFd + 1);
    close(fds[1]);
    if (moved < 0) {
        close(fds[0]);
        return false;
    }
    fds[1] = moved;
    return true;
}

std::string this_program() {
    char path[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

// Where the listing program may be, first found first: beside an installed
// program (bin/ and libexec/ of one prefix, wherever it was moved), in the
// build tree for a program built there, and where the engine's build
// installs it. Never looked for on PATH: the program must be this engine's.
std::vector<std::string> lister_candidates() {
    std::vector<std::string> candidates;
    const std::string program = this_program();
    if (const auto slash = program.rfind('/'); slash != std::string::npos)
        candidates.push_back(program.substr(0, slash + 1) + PELKAR_LISTER_FROM_PROGRAM);
    const std::string build_tree = PELKAR_BUILD_TREE "/";
    if (program.compare(0, build_tree.size(), build_tree) == 0) candidates.push_back(PELKAR_LISTER_IN_BUILD_TREE);
    candidates.push_back(PELKAR_LISTER_INSTALLED);
    return candidates;
}

// Starts the listing program at `path` for `back_end`; false when it could
// not start (nothing there, no memory, no process left).
bool spawn_lister(const std::string& path, std::string_view back_end, int said, pid_t& child, int& read_fd) {
    if (access(path.c_str(), X_OK) != 0) return false;
    int fds[2];
    if (!answer_pipe(fds)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kAnswerFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (said >= 0) posix_spawn_file_actions_adddup2(&actions, said, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Nothing else of this program's: a pipe of its own held open there
    // would keep its reader waiting for the listing's end.
    posix_spawn_file_actions_addclosefrom_np(&actions, kAnswerFd + 1);
#endif
    // The program's signal mask and ignored signals are its own, not the
    // listing's: a crash there must end it, a kill must reach it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string parent = std::to_string(getpid());
    const std::string name(back_end);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(PELKAR_LISTING_KEY),
                    const_cast<char*>(name.c_str()), const_cast<char*>(parent.c_str()), nullptr};
    const int failed = posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (failed != 0) {
        close(fds[0]);
        return false;
    }
    read_fd = fds[0];
    return true;
}

// Set in the listing program: the back end it lists, whose list_separately
// answers on kAnswerFd.
std::string listing_served;

}  // namespace

SeparateRun run_separately(const std::function<std::string()>& work, std::chrono::seconds limit) noexcept {
    try {
        if (!single_threaded()) return {};
        int fds[2];
        // Close-on-exec: a program started meanwhile on another thread must
        // not hold the pipe open.
        if (pipe2(fds, O_CLOEXEC) != 0) return {};
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) {
            close(fds[0]);
            close(fds[1]);
            return {};
        }
        if (child == 0) {
            close(fds[0]);
            if (!end_with_parent(parent)) _exit(1);
            answer_and_leave(work, fds[1]);
        }
        close(fds[1]);
        int status = 0;
        return collect(child, fds[0], limit, status);
    } catch (...) {
        // Only after the child was reaped: an answer or a message that found
        // no memory. Short enough to need none.
        SeparateRun run;
        run.started = true;
        run.failure = "out of memory";
        return run;
    }
}

SeparateRun list_separately(std::string_view back_end, const std::function<std::string()>& work,
                            std::chrono::seconds limit, int said) noexcept {
    if (!listing_served.empty()) {
        if (listing_served == back_end) answer_and_leave(work, kAnswerFd);
        return {};
    }
    try {
        for (const std::string& path : lister_candidates()) {
            pid_t child = -1;
            int read_fd = -1;
            if (!spawn_lister(path, back_end, said, child, read_fd)) continue;
            int status = 0;
            SeparateRun run = collect(child, read_fd, limit, status);
            // Another build's program lists nothing, and says so at once; a
            // program that could not be run here at all (status 127: an
            // emulated process, under qemu-user, spawns natively) is no
            // lister either, and the next way is tried.
            if (!run.answered && status != -1 && WIFEXITED(status) &&
                (WEXITSTATUS(status) == kListerOfAnotherBuild || WEXITSTATUS(status) == 127))
                continue;
            return run;
        }
    } catch (...) {
        // No memory to look for the program: the fork below needs none.
    }
    return run_separately(
        [&] {
            if (said >= 0) dup2(said, STDERR_FILENO);
            return work();
        },
        limit);
}

bool serve_listing(int argc, char** argv) noexcept {
    if (argc != 4 || std::strcmp(argv[1], PELKAR_LISTING_KEY) != 0) return false;
    char* end = nullptr;
    const long parent = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || !end_with_parent(static_cast<pid_t>(parent))) return false;
    try {
        listing_served = argv[2];
    } catch (...) {
        return false;
    }
    return !listing_served.empty();
}

}  // namespace pelkar::detail
