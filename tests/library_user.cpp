// A program that uses the engine as a library, in the situations that
// library_user_test.cpp puts it in:
//   plain     lists and sums on every accelerator, one thread alone
//   threaded  the same while a second thread runs, from before the listing
//   at-exit   an exit handler, registered before the first use, sums again
//   forked    a child forked after the first use tries every accelerator
// It writes each discovery problem as "warning: ...", one line per
// accelerator tried, and "PASSED" when every sum agreed with the host's (or
// every use in the forked child was refused), else "FAILED".
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>

namespace {

constexpr int kCount = 100'003;  // more than one tile, no multiple of one

// The sum on `on`, as a user makes it: the values into an array there, a
// Reducer, one reduce.
std::uint32_t sum_on(const pelkar::accelerator& on, std::uint32_t& host_sum) {
    std::vector<std::uint32_t> values(kCount);
    host_sum = 0;
    for (std::uint32_t i = 0; auto& v : values) {
        v = 4'000'000'000u + 7u * i++;
        host_sum += v;
    }
    pelkar::array on_device(kCount, values, on.get_default_view());
    pelkar::Reducer reducer(on.get_default_view());
    return reducer.reduce(pelkar::array_view<std::uint32_t>(on_device));
}

// One line for each accelerator; true when every sum agreed.
bool sum_on_every_accelerator(std::string_view when) {
    bool agreed = true;
    for (const auto& on : pelkar::accelerator::get_all()) {
        std::cout << when << " " << on.get_device_path() << ": ";
        try {
            std::uint32_t host_sum = 0;
            const std::uint32_t sum = sum_on(on, host_sum);
            std::cout << (sum == host_sum ? "agreed"
                                          : "WRONG, " + std::to_string(sum) + " for " + std::to_string(host_sum))
                      << "\n";
            agreed = agreed && sum == host_sum;
        } catch (const pelkar::runtime_exception& e) {
            std::cout << "refused: " << e.what() << "\n";
            agreed = false;
        }
    }
    return agreed;
}

void write_warnings() {
    for (const auto& problem : pelkar::accelerator::get_discovery_problems())
        std::cout << "warning: " << problem << "\n";
}

int plain() {
    write_warnings();
    const bool agreed = sum_on_every_accelerator("sum on");
    std::cout << (agreed ? "PASSED" : "FAILED") << std::endl;
    return agreed ? 0 : 1;
}

int threaded() {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, done = false;
    std::thread other([&] {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    write_warnings();
    const bool agreed = sum_on_every_accelerator("sum on");
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    other.join();
    std::cout << (agreed ? "PASSED" : "FAILED") << std::endl;
    return agreed ? 0 : 1;
}

// The host emulation sums at exit too; a device whose driver may already be
// gone (its statics destroyed) may instead refuse, saying the program is
// ending, but never sum wrong or fail otherwise.
void sum_at_exit() {
    bool passed = true;
    for (const auto& on : pelkar::accelerator::get_all()) {
        std::cout << "at exit on " << on.get_device_path() << ": ";
        try {
            std::uint32_t host_sum = 0;
            const std::uint32_t sum = sum_on(on, host_sum);
            std::cout << (sum == host_sum ? "agreed" : "WRONG") << "\n";
            passed = passed && sum == host_sum;
        } catch (const pelkar::runtime_exception& e) {
            const bool ending = std::string_view(e.what()).find("the program is ending") != std::string_view::npos;
            std::cout << "refused: " << e.what() << "\n";
            passed = passed && ending && on.get_kind() != pelkar::device_kind::host_emulation;
        }
    }
    std::cout << (passed ? "PASSED" : "FAILED") << std::endl;
    std::_Exit(passed ? 0 : 1);
}

int at_exit() {
    std::atexit(sum_at_exit);
    write_warnings();
    return sum_on_every_accelerator("sum on") ? 0 : 1;
}

// Every use in the child must be refused, as a forked child's, and none may hang.
int forked() {
    write_warnings();
    const auto all = pelkar::accelerator::get_all();
    if (!sum_on_every_accelerator("sum on")) return 1;
    std::cout << std::flush;
    const pid_t child = fork();
    if (child == 0) {
        int refused = 0, tries = 0;
        const auto refuse = [&](std::string_view what, auto&& use) {
            ++tries;
            try {
                use();
                std::cout << "in the child, " << what << ": not refused\n";
            } catch (const pelkar::runtime_exception& e) {
                const bool says_why = std::string_view(e.what()).find("forked") != std::string_view::npos;
                refused += says_why ? 1 : 0;
                std::cout << "in the child, " << what << ": refused: " << e.what() << "\n";
            }
        };
        refuse("listing", [] { pelkar::accelerator::get_all(); });
        for (const auto& on : all) {
            const std::string path(on.get_device_path());
            refuse(path + " by its path", [&] { pelkar::accelerator again(path); });
            refuse(path + " summed", [&] {
                std::uint32_t host_sum = 0;
                sum_on(on, host_sum);
            });
        }
        std::cout << (refused == tries ? "PASSED" : "FAILED") << std::endl;
        std::_Exit(refused == tries ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 2 ? argv[1] : "";
    if (mode == "plain") return plain();
    if (mode == "threaded") return threaded();
    if (mode == "at-exit") return at_exit();
    if (mode == "forked") return forked();
    std::cerr << "usage: library_user plain|threaded|at-exit|forked\n";
    return 2;
}
