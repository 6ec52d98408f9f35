// pelkar_bench: reduce() through one Reducer on every accelerator the runtime
// lists, with the data already on the device; the program's own timed loop
// as it runs it; the fixed cost of one reduce(); the driver's host pass; and
// the host references on the same values (the OpenMP peer, an empty OpenMP
// region, and the read strategies whose fastest is the read ceiling); and on
// each other accelerator reduce() by the fill-device plan too, with the
// device's read and copy ceilings from the bench's streaming kernels; and
// every element type under every operator, each beside its read ceiling
// (typed_reductions.hpp).
//
// The host emulation takes its team size from the calling thread's OpenMP
// setting, so omp_set_num_threads() before each run is what limits its team
// (and the references' teams) to 2 members or lets it use all cores. Names
// carry that size as "team:N". Any wrong sum, or results that cannot be
// written, make the run exit with 1.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include <pelkar/selftest.hpp>
#include "checked_output.hpp"
#include "device_streams.hpp"
#include "host_references.hpp"
#include "huge_page_words.hpp"
#include "typed_reductions.hpp"
#include "way_choice.hpp"

namespace {

constexpr std::uint32_t kSizes[] = {1u << 10, 1u << 16, 1u << 20, (1u << 24) - 1, 1u << 24, (1u << 24) + 1, 1u << 26};
constexpr std::uint32_t kLargestSize = 1u << 26;
constexpr std::uint32_t kPassSize = pelkar::selftest::kElementCount;  // what the program's timed loops sum

// Set by any wrong sum; main() then exits with 1.
bool wrong_sum_seen = false;

void report_wrong_sum(benchmark::State& state) {
    wrong_sum_seen = true;
    state.SkipWithError("wrong sum");
}

// The same pseudo-random values for every benchmark; each size takes a prefix.
std::span<const std::uint32_t> values() {
    static const bench::HugePageWords data(kLargestSize);
    static const bool filled = [] {
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto& e : data.words()) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            e = static_cast<std::uint32_t>(x >> 16);
        }
        return true;
    }();
    (void)filled;
    return data.words();
}

std::span<const std::uint32_t> prefix(std::uint32_t n) { return values().first(n); }

// Wraps modulo 2^32 like every sum here.
std::uint32_t expected_sum(std::uint32_t n) {
    std::uint32_t sum = 0;
    for (std::uint32_t v : prefix(n)) sum += v;
    return sum;
}

enum class Plan { standard, fill_device };

// One Reducer per accelerator and plan for the whole run.
pelkar::Reducer& reducer_on(const pelkar::accelerator& on, Plan plan = Plan::standard) {
    static std::map<std::pair<std::string, Plan>, std::unique_ptr<pelkar::Reducer>> reducers;
    const std::pair key{std::string(on.get_device_path()), plan};
    auto found = reducers.find(key);
    if (found == reducers.end())
        found = reducers
                    .emplace(key, plan == Plan::fill_device
                                      ? std::make_unique<pelkar::Reducer>(on.get_default_view(), pelkar::fill_device)
                                      : std::make_unique<pelkar::Reducer>(on.get_default_view()))
                    .first;
    return *found->second;
}

// The values of the latest (accelerator, n) on that accelerator, kept while
// consecutive runs use them. Only one such array lives at a time, so that the
// largest sizes fit beside each other's host memory.
struct DeviceValues {
    std::string path;
    std::uint32_t n = 0;
    std::uint32_t sum = 0;
    std::optional<pelkar::array> array;
};

// Throws runtime_exception when the accelerator refuses the array.
DeviceValues& device_values(const pelkar::accelerator& on, std::uint32_t n) {
    static DeviceValues cached;
    if (cached.array && cached.path == on.get_device_path() && cached.n == n) return cached;
    cached.array.reset();
    cached.array.emplace(static_cast<int>(n), prefix(n), on.get_default_view());
    cached.path = on.get_device_path();
    cached.n = n;
    cached.sum = expected_sum(n);
    // The first reduce() of a size may build what later ones reuse (Vulkan
    // pipelines): it stays out of the timing, and checks the sum once.
    const std::uint32_t first = reducer_on(on).reduce(pelkar::array_view<std::uint32_t>(*cached.array));
    if (first != cached.sum) {
        wrong_sum_seen = true;
        cached.array.reset();
        throw pelkar::runtime_exception("wrong sum " + std::to_string(first) + ", expected " +
                                            std::to_string(cached.sum),
                                        pelkar::kUnspecifiedFailure);
    }
    return cached;
}

void set_rates(benchmark::State& state, std::uint64_t n) {
    const auto passes = static_cast<double>(state.iterations());
    state.counters["bytes/s"] = benchmark::Counter(passes * static_cast<double>(n) * sizeof(std::uint32_t),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
    state.counters["additions/s"] = benchmark::Counter(passes * static_cast<double>(n), benchmark::Counter::kIsRate);
}

void use_team(benchmark::State& state, int team) {
    omp_set_num_threads(team);
    state.counters["team"] = team;
}

// Every pass's sum is checked, so a figure cannot come from skipped work.
void run_reduce(benchmark::State& state, const pelkar::accelerator& on, std::uint32_t n, int team, Plan plan) {
    if (team > 0) use_team(state, team);
    try {
        DeviceValues& data = device_values(on, n);
        pelkar::Reducer& reducer = reducer_on(on, plan);
        const pelkar::array_view<std::uint32_t> view(*data.array);
        for (auto _ : state) {
            const std::uint32_t sum = reducer.reduce(view);
            if (sum != data.sum) {
                report_wrong_sum(state);
                break;
            }
        }
    } catch (const pelkar::runtime_exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    set_rates(state, n);
}

// A device's read or copy ceiling at n: of every way of streaming that the
// bench has for it, the one with the least median over interleaved rounds
// (way_choice.hpp) is timed (its name is the row's label). Every read pass's sum is checked; the copy is checked
// once, after the timed passes.
void run_device_stream(benchmark::State& state, const pelkar::accelerator& on, std::uint32_t n, bench::Stream stream) {
    static std::optional<pelkar::array> destination;  // for copies; the last size's
    try {
        DeviceValues& data = device_values(on, n);
        const pelkar::array_view<std::uint32_t> input(*data.array);
        if (stream == bench::Stream::copy && (!destination || destination->get_extent() != static_cast<int>(n) ||
                                              destination->get_accelerator_view() != on.get_default_view())) {
            destination.reset();
            destination.emplace(static_cast<int>(n), std::span<const std::uint32_t>{}, on.get_default_view());
        }
        const pelkar::array_view<std::uint32_t> output =
            stream == bench::Stream::copy ? pelkar::array_view<std::uint32_t>(*destination) : input;
        const std::uint32_t expected = stream == bench::Stream::copy ? 0 : data.sum;
        std::vector<std::uint32_t> tile_sums;
        const pelkar::accelerator_view view = on.get_default_view();
        // Chosen once per accelerator, size and stream; repetitions time the same way.
        static std::map<std::tuple<std::string, std::uint32_t, bench::Stream>, bench::StreamWay> chosen;
        const std::tuple key{std::string(on.get_device_path()), n, stream};
        std::optional<bench::StreamWay> best;
        if (const auto found = chosen.find(key); found != chosen.end()) best = found->second;
        if (!best) {
            const auto ways = bench::stream_ways(on, stream, n);
            if (ways.empty()) return state.SkipWithError("no streaming kernel for this accelerator");
            for (const bench::StreamWay& way : ways) {
                pelkar::prepare(view, *way.kernel);
                if (bench::stream_pass(view, way, stream, input, output, tile_sums) != expected)
                    return report_wrong_sum(state);
            }
            best = ways[bench::fastest_way(ways.size(), [&](std::size_t i) {
                bench::stream_pass(view, ways[i], stream, input, output, tile_sums);
            })];
        }
        chosen.emplace(key, *best);
        for (auto _ : state)
            if (bench::stream_pass(view, *best, stream, input, output, tile_sums) != expected) {
                report_wrong_sum(state);
                break;
            }
        if (stream == bench::Stream::copy) {
            std::vector<std::uint32_t> back(n);
            pelkar::copy(output, pelkar::array_view<std::uint32_t>(static_cast<int>(n), back));
            if (!std::ranges::equal(back, prefix(n))) return report_wrong_sum(state);
        }
        state.SetLabel(bench::name_of(*best));
    } catch (const pelkar::runtime_exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    set_rates(state, n);
}

// reduce() as above, with the accelerator's own clock on: kernel_ms is the
// kernels' time per pass from its timestamps, wall_ms the wall time of the
// same passes; the difference is launch overhead (and the timestamps' own
// cost, about 1 ms a launch on lavapipe, which is why other rows run without).
void run_device_time(benchmark::State& state, const pelkar::accelerator& on, std::uint32_t n) {
    try {
        device_values(on, n);  // made and checked before the clock starts
    } catch (const pelkar::runtime_exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const pelkar::launch_timer timer(on.get_default_view());
    const auto start = std::chrono::steady_clock::now();
    run_reduce(state, on, n, 0, Plan::standard);
    const auto passes = static_cast<double>(state.iterations());
    const auto kernel_ms = timer.elapsed_device_ms();
    if (state.error_occurred() || passes == 0 || !kernel_ms) return;
    state.counters["wall_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / passes;
    state.counters["kernel_ms"] = *kernel_ms / passes;
}

// The first pass of a timed loop and the passes after it, over all the loops
// that a benchmark ran.
struct LoopTimes {
    double first_pass_s = 0, later_passes_s = 0;
};

// One timed loop of the program's passes (selftest::kIterations of them) over
// data made just before: `pass` returns each pass's sum. Returns false after
// a wrong sum.
template <typename Pass>
bool time_passes(benchmark::State& state, std::uint32_t expected, LoopTimes& times, Pass&& pass) {
    using clock = std::chrono::steady_clock;
    std::uint32_t sums[pelkar::selftest::kIterations];
    const auto start = clock::now();
    auto after_first = start;
    for (int p = 0; p < pelkar::selftest::kIterations; ++p) {
        sums[p] = pass();
        if (p == 0) after_first = clock::now();
    }
    const auto end = clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    times.first_pass_s += std::chrono::duration<double>(after_first - start).count();
    times.later_passes_s += std::chrono::duration<double>(end - after_first).count();
    for (std::uint32_t sum : sums)
        if (sum != expected) return report_wrong_sum(state), false;
    return true;
}

void report_loops(benchmark::State& state, const LoopTimes& times) {
    const auto loops = static_cast<double>(state.iterations());
    state.counters["first_pass_ms"] = times.first_pass_s / loops * 1e3;
    state.counters["later_pass_ms"] = times.later_passes_s / loops / (pelkar::selftest::kIterations - 1) * 1e3;
    set_rates(state, std::uint64_t{kPassSize} * pelkar::selftest::kIterations);
}

// The program's run as selftest/program_run.cpp makes it, with the program's own
// sides: a plain vector of the values just made, its 100 host passes, then
// the array and the Reducer just made and 100 passes, each on a fresh view.
// The 100 accelerator passes are the timed region (each pass timed on its
// own, so that the first can be reported apart); the run's verdict must say
// PASSED. Without `host_pass`, the host side hands back the known sum at
// once, which shows what the host passes before the loop cost it.
void run_driver_loop(benchmark::State& state, const pelkar::accelerator& on, int team, bool host_pass) {
    use_team(state, team);
    const std::uint32_t expected = expected_sum(kPassSize);
    LoopTimes times;
    try {
        for (auto _ : state) {
            const std::span<const std::uint32_t> source = prefix(kPassSize);
            const std::vector<std::uint32_t> host_data(source.begin(), source.end());
            pelkar::selftest::BenchmarkSides sides = pelkar::selftest::program_sides(on.get_default_view());
            if (!host_pass) sides.host_pass = [expected](std::span<const std::uint32_t>) { return expected; };
            double pass_s[pelkar::selftest::kIterations] = {};
            int passes = 0;
            sides.ready_accelerator = [ready = std::move(sides.ready_accelerator), &pass_s,
                                       &passes](std::span<const std::uint32_t> data) {
                return [pass = ready(data), &pass_s, &passes] {
                    const auto start = std::chrono::steady_clock::now();
                    const std::uint32_t sum = pass();
                    if (passes < pelkar::selftest::kIterations)
                        pass_s[passes++] =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    return sum;
                };
            };
            std::ostringstream report;
            pelkar::selftest::run_benchmark(report, host_data, sides);
            if (report.str().find("Result: PASSED") == std::string::npos) return report_wrong_sum(state);
            double all_s = 0;
            for (double s : pass_s) all_s += s;
            state.SetIterationTime(all_s);
            times.first_pass_s += pass_s[0];
            times.later_passes_s += all_s - pass_s[0];
        }
    } catch (const pelkar::runtime_exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report_loops(state, times);
}

// A way of reading the values with a team: a read strategy over contiguous
// chunks, or a way of reading the default plan's layout.
template <typename Way>
using TeamRead = std::uint32_t (*)(std::span<const std::uint32_t> values, int team, Way way);

// The driver's loop with a read in place of reduce(): 100 passes over a copy
// of the values made just before, which is what the first passes of any loop
// over a fresh array cost on this machine, and, read in the plan's layout,
// how fast such an array comes to its later passes' speed. The team copies
// the values in as the host emulation copies an array's: copied by one core,
// the first pass took 0.47-0.56 ms at 2^24 on 15 threads here, against
// 0.064-0.083 ms copied by the team.
template <typename Way>
void run_fresh_loop(benchmark::State& state, TeamRead<Way> read, Way way, int team) {
    use_team(state, team);
    const std::uint32_t expected = expected_sum(kPassSize);
    LoopTimes times;
    for (auto _ : state) {
        const bench::HugePageWords fresh(kPassSize);
        bench::copy_by_team(prefix(kPassSize), fresh.words(), team);
        if (!time_passes(state, expected, times, [&] { return read(fresh.words(), team, way); })) return;
    }
    report_loops(state, times);
}

template <typename Sum>
void run_host_reference(benchmark::State& state, std::uint32_t n, int team, Sum sum_of) {
    use_team(state, team);
    const std::span<const std::uint32_t> data = prefix(n);
    const std::uint32_t expected = expected_sum(n);
    for (auto _ : state) {
        benchmark::ClobberMemory();
        if (sum_of(data, team) != expected) {
            report_wrong_sum(state);
            break;
        }
    }
    set_rates(state, n);
}

void run_empty_region(benchmark::State& state, int team) {
    use_team(state, team);
    for (auto _ : state) bench::openmp_empty_region(team);
}

void run_host_pass(benchmark::State& state) {
    const std::span<const std::uint32_t> data = prefix(kPassSize);
    const std::uint32_t expected = expected_sum(kPassSize);
    for (auto _ : state) {
        benchmark::ClobberMemory();
        if (pelkar::selftest::host_sum(data) != expected) {
            report_wrong_sum(state);
            break;
        }
    }
    set_rates(state, kPassSize);
}

std::vector<int> team_sizes(int all_cores) {
    std::vector<int> sizes{2};
    if (all_cores != 2) sizes.push_back(all_cores);
    return sizes;
}

std::string team_suffix(int team) { return "/team:" + std::to_string(team); }

// A row `<prefix><way>/<n>/team:N` for each way, read by the whole team, or
// `.../team:N/members:M` read by M of it; a ceiling is the fastest of them.
template <typename Way, std::size_t Count>
void register_reads(const std::string& prefix, const Way (&ways)[Count], TeamRead<Way> read, std::uint32_t n, int team,
                    int members = 0) {
    const std::string suffix = team_suffix(team) + (members ? "/members:" + std::to_string(members) : "");
    for (const Way way : ways)
        benchmark::RegisterBenchmark((prefix + bench::name_of(way) + "/" + std::to_string(n) + suffix).c_str(),
                                     [read, way, members](benchmark::State& state, std::uint32_t size, int allowed) {
                                         run_host_reference(state, size, allowed,
                                                            [read, way, members](std::span<const std::uint32_t> data,
                                                                                 int t) {
                                                                return read(data, members ? members : t, way);
                                                            });
                                     },
                                     n, team)
            ->UseRealTime();
}
// The host emulation runs a small launch on fewer workers than it may use
// (at 2^20, 8 of 15), so at those sizes the ceiling is also read by fewer:
// at 2^20 eight members read faster here than fifteen.
constexpr std::uint32_t kLargestSizeReadByFewer = 1u << 20;
void register_read_ceiling(std::uint32_t n, int team) {
    register_reads("read_", bench::kReadStrategies, bench::read_sum, n, team);
    if (n > kLargestSizeReadByFewer) return;
    for (const int members : {1, 2, 4, 8})
        if (members < team) register_reads("read_", bench::kReadStrategies, bench::read_sum, n, team, members);
}

// Rows `<prefix><way>/team:N`: the fresh-array loop with each way.
template <typename Way, std::size_t Count>
void register_fresh_loops(const std::string& prefix, const Way (&ways)[Count], TeamRead<Way> read, int team) {
    for (const Way way : ways)
        benchmark::RegisterBenchmark((prefix + bench::name_of(way) + team_suffix(team)).c_str(), run_fresh_loop<Way>,
                                     read, way, team)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

void register_all() {
    const int all_cores = omp_get_max_threads();
    const std::vector<pelkar::accelerator> accelerators = pelkar::accelerator::get_all();

    std::string paths;
    for (const pelkar::accelerator& a : accelerators) {
        paths += (paths.empty() ? "" : ", ") + std::string(a.get_device_path());
        benchmark::AddCustomContext("accelerator " + std::string(a.get_device_path()),
                                    std::string(a.get_description()));
    }
    benchmark::AddCustomContext("accelerators", paths);
    benchmark::AddCustomContext("host emulation team sizes",
                                "2 and " + std::to_string(all_cores) + ", set by omp_set_num_threads()");

    // The host references first: they are what the figures of reduce() are read by.
    benchmark::RegisterBenchmark(("host_pass/" + std::to_string(kPassSize)).c_str(), run_host_pass)->UseRealTime();
    register_read_ceiling(kPassSize, 1);
    for (int team : team_sizes(all_cores))
        benchmark::RegisterBenchmark(("openmp_empty_region" + team_suffix(team)).c_str(), run_empty_region, team)
            ->UseRealTime();
    for (std::uint32_t n : kSizes)
        for (int team : team_sizes(all_cores)) {
            benchmark::RegisterBenchmark(("openmp_simd/" + std::to_string(n) + team_suffix(team)).c_str(),
                                         [](benchmark::State& state, std::uint32_t size, int members) {
                                             run_host_reference(state, size, members, bench::openmp_simd_sum);
                                         },
                                         n, team)
                ->UseRealTime();
            register_read_ceiling(n, team);
            if (n % bench::kLayoutStep == 0)
                register_reads("layout_read_", bench::kLayoutWays, bench::layout_read_sum, n, team);
        }
    for (int team : team_sizes(all_cores)) {
        register_fresh_loops("fresh_read_loop_", bench::kReadStrategies, bench::read_sum, team);
        register_fresh_loops("fresh_layout_loop_", bench::kLayoutWays, bench::layout_read_sum, team);
    }

    for (const pelkar::accelerator& a : accelerators) {
        const std::string path(a.get_device_path());
        const bool host = a.get_kind() == pelkar::device_kind::host_emulation;
        for (std::uint32_t n : kSizes) {
            if (host) {
                for (int team : team_sizes(all_cores))
                    benchmark::RegisterBenchmark(
                        ("reduce/" + path + "/" + std::to_string(n) + team_suffix(team)).c_str(), run_reduce, a, n,
                        team, Plan::standard)
                        ->UseRealTime();
            } else {
                // A CPU-run Vulkan device is slow at the large sizes: few passes.
                const std::string size = "/" + path + "/" + std::to_string(n);
                for (auto* b :
                     {benchmark::RegisterBenchmark(("reduce" + size).c_str(), run_reduce, a, n, 0, Plan::standard),
                      benchmark::RegisterBenchmark(("reduce_fill_device" + size).c_str(), run_reduce, a, n, 0,
                                                   Plan::fill_device),
                      benchmark::RegisterBenchmark(("device_read" + size).c_str(), run_device_stream, a, n,
                                                   bench::Stream::read),
                      benchmark::RegisterBenchmark(("device_copy" + size).c_str(), run_device_stream, a, n,
                                                   bench::Stream::copy)}) {
                    b->UseRealTime();
                    if (n >= (1u << 20)) b->Iterations(10);
                }
            }
        }
        if (host) {
            for (int team : team_sizes(all_cores))
                for (const bool host_pass : {true, false})
                    benchmark::RegisterBenchmark(
                        ((host_pass ? "driver_loop/" : "driver_loop_skipping_host_pass/") + path + team_suffix(team))
                            .c_str(),
                        run_driver_loop, a, team, host_pass)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
        }
        // Only accelerators with a clock of their own (Vulkan timestamps).
        if (pelkar::launch_timer(a.get_default_view()).elapsed_device_ms())
            for (std::uint32_t n : {1u, 1u << 20, 1u << 24})
                benchmark::RegisterBenchmark(("device_time/" + path + "/" + std::to_string(n)).c_str(), run_device_time,
                                             a, n)
                    ->UseRealTime()
                    ->Iterations(n >= (1u << 20) ? 10 : 200);
        benchmark::RegisterBenchmark(("fixed_cost/" + path).c_str(), run_reduce, a, 1u, host ? all_cores : 0,
                                     Plan::standard)
            ->UseRealTime();
    }
    bench::register_typed_reductions(team_sizes(all_cores));
}

}  // namespace

int main(int argc, char** argv) {
    bench::CheckedOutput output(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks(nullptr, output.file_reporter());
    benchmark::Shutdown();
    return output.all_written() && !wrong_sum_seen && bench::typed_results_all_right() ? 0 : 1;
}
