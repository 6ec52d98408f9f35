#include <pelkar/back_end/separate_process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pelkar::detail {
namespace {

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

}  // namespace

SeparateRun run_separately(const std::function<std::string()>& work, std::chrono::seconds limit) noexcept {
    SeparateRun run;
    try {
        if (!single_threaded()) return run;
        int fds[2];
        // Close-on-exec: a program started meanwhile on another thread must
        // not hold the pipe open.
        if (pipe2(fds, O_CLOEXEC) != 0) return run;
        const pid_t child = fork();
        if (child < 0) {
            close(fds[0]);
            close(fds[1]);
            return run;
        }
        if (child == 0) {
            close(fds[0]);
            answer_and_leave(work, fds[1]);
        }
        run.started = true;
        close(fds[1]);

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
            pollfd fd{fds[0], POLLIN, 0};
            const int ready = poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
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
        close(fds[0]);
        int status = 0;
        pid_t reaped;
        do {
            reaped = waitpid(child, &status, 0);
        } while (reaped < 0 && errno == EINTR);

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
        else if (reaped == child)
            run.failure = how_it_ended(status);
        else  // reaped by someone else, as where SIGCHLD is ignored
            run.failure = "ended with no answer";
    } catch (...) {
        // Only after the child was reaped: an answer or a message that found
        // no memory. Short enough to need none.
        run.answered = false;
        run.failure = "out of memory";
    }
    return run;
}

}  // namespace pelkar::detail
