// How the bench picks a ceiling's way and holds a figure to it on a machine
// whose load drifts.
//
// The way: the fastest of three passes of each, way after way, was what the
// machine's load did in that way's turn as much as what the way can do (in
// quiet runs on lavapipe the fill plan's reduce came to 0.74-1.07 x that
// ceiling at 2^24). So every way runs once a round, in an order that starts
// one further each round, so that a slow spell falls on all ways alike
// rather than on one; each way's median over the rounds ranks it, and a way
// more than kDropAfterFirstRound slower than the best in the first timed
// round runs no more rounds (it cannot come close, and at 2^26 a round of
// every way on a CPU-run device takes seconds).
//
// The figure: a row times its subject (a reduce) and its ceiling alternately,
// pass by pass, and reports the ratio of their medians, so that a drift in
// the load over the row's seconds slows both alike and cancels in the ratio
// instead of landing on whichever of two rows ran in the slower moment. Its
// ceiling is the best median of the kCeilingWays best ways, each timed in
// every pair: under a heavy load (30 to 67 on 15 cores here) the choice of
// one way was itself noise, and the row then held the reduce against a way
// slower than the kernel's own (lavapipe's fill plan at 1.06-1.18 x it at
// 2^24 in three runs).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

inline constexpr int kChoiceRounds = 5;
inline constexpr double kDropAfterFirstRound = 1.5;
inline constexpr std::size_t kCeilingWays = 3;

inline double median_of(std::vector<double> times) {
    if (times.empty()) return 0;
    const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    if (times.size() % 2 == 1) return *middle;
    return (*middle + *std::max_element(times.begin(), middle)) / 2;
}

// Seconds that one call of `pass` takes.
template <typename Pass>
double seconds_of(Pass&& pass) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The indices of the `keep` ways with the least median times over `rounds`
// interleaved rounds, fastest first, after one untimed round that warms
// every way; pass(i) runs way i once. `count` must be at least 1.
template <typename Pass>
std::vector<std::size_t> fastest_ways(std::size_t count, Pass&& pass, std::size_t keep, int rounds = kChoiceRounds) {
    std::vector<std::vector<double>> times(count);
    std::vector<std::size_t> running(count);
    for (std::size_t i = 0; i < count; ++i) running[i] = i;
    for (std::size_t i = 0; i < count; ++i) pass(i);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < running.size(); ++k) {
            const std::size_t way = running[(k + static_cast<std::size_t>(round)) % running.size()];
            times[way].push_back(seconds_of([&] { pass(way); }));
        }
        if (round == 0) {
            double best = times[running[0]][0];
            for (const std::size_t way : running) best = std::min(best, times[way][0]);
            std::erase_if(running, [&](std::size_t way) { return times[way][0] > kDropAfterFirstRound * best; });
        }
    }
    std::vector<double> medians(count);
    for (const std::size_t way : running) medians[way] = median_of(times[way]);
    std::ranges::sort(running, {}, [&](std::size_t way) { return medians[way]; });
    running.resize(std::min(keep, running.size()));
    return running;
}

template <typename Pass>
std::size_t fastest_way(std::size_t count, Pass&& pass, int rounds = kChoiceRounds) {
    return fastest_ways(count, pass, 1, rounds)[0];
}

}  // namespace bench
