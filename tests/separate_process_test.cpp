// Work in a forked child: what comes back, how a child that dies is told,
// and that a process of several threads does not fork at all. Its own
// program, so that no other test's threads are alive when it forks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <pelkar/back_end/separate_process.hpp>

namespace {

using pelkar::detail::run_separately;
using namespace std::chrono_literals;

TEST(SeparateProcess, BringsBackTheWholeAnswer) {
    const std::string big(1 << 20, 'x');  // more than a pipe holds at once
    const auto run = run_separately([&] { return big + "end"; }, 10s);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.answered) << run.failure;
    EXPECT_EQ(run.answer, big + "end");
}

TEST(SeparateProcess, TellsHowAChildThatGaveNoAnswerEnded) {
    const struct {
        const char* name;
        std::string (*work)();
        std::chrono::seconds limit;
        const char* failure;
    } cases[] = {
        {"abort",
         [] {
             std::abort();
             return std::string();
         },
         10s, "was ended by signal 6"},
        {"exit",
         [] {
             std::_Exit(3);
             return std::string();
         },
         10s, "ended with exit status 3 and no answer"},
        {"throw", []() -> std::string { throw 1; }, 10s, "ended with exit status 1 and no answer"},
        {"hang",
         [] {
             std::this_thread::sleep_for(1h);
             return std::string();
         },
         1s, "did not finish within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_separately(c.work, c.limit);
        ASSERT_TRUE(run.started);
        EXPECT_FALSE(run.answered);
        EXPECT_NE(run.failure.find(c.failure), std::string::npos) << run.failure;
    }
}

TEST(SeparateProcess, DoesNotForkAProcessOfSeveralThreads) {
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
    const auto run = run_separately([] { return std::string("ran"); }, 10s);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    other.join();
    EXPECT_FALSE(run.started);
    EXPECT_FALSE(run.answered);
}

}  // namespace
