// pelkar_bench: reduce() through one Reducer on every accelerator the runtime
// lists, with the data already on the device as in the program's timed loop;
// the fixed cost of one reduce(); the driver's host pass; and two host
// references on the same values (the OpenMP peer and the read ceiling).
//
// The host emulation takes its worker count from the calling thread's OpenMP
// setting, so omp_set_num_threads() before each run is what limits its pool
// (and the references' teams) to 2 threads or lets it use all cores.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include "bench/host_references.hpp"
#include "driver/benchmark.hpp"
#include <pelkar/reducer.hpp>

namespace {

constexpr std::uint32_t kSizes[] = {1u << 10, 1u << 16, 1u << 20, 1u << 24, (1u << 24) + 1, 1u << 26};
constexpr std::uint32_t kLargestSize = 1u << 26;
constexpr std::uint32_t kPassSize = pelkar::driver::kElementCount;  // what the program's timed loops sum

// The same pseudo-random values for every benchmark; each size takes a prefix.
const std::vector<std::uint32_t>& values() {
    static const std::vector<std::uint32_t> data = [] {
        std::vector<std::uint32_t> v(kLargestSize);
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto& e : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            e = static_cast<std::uint32_t>(x >> 16);
        }
        return v;
    }();
    return data;
}

std::span<const std::uint32_t> prefix(std::uint32_t n) { return std::span(values()).first(n); }

// Wraps modulo 2^32 like every sum here.
std::uint32_t expected_sum(std::uint32_t n) {
    std::uint32_t sum = 0;
    for (std::uint32_t v : prefix(n)) sum += v;
    return sum;
}

// One Reducer per accelerator for the whole run.
pelkar::Reducer& reducer_on(const pelkar::accelerator& on) {
    static std::map<std::string, std::unique_ptr<pelkar::Reducer>, std::less<>> reducers;
    auto found = reducers.find(on.get_device_path());
    if (found == reducers.end())
        found = reducers
                    .emplace(std::string(on.get_device_path()),
                             std::make_unique<pelkar::Reducer>(on.get_default_view()))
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
    state.counters["additions/s"] = benchmark::Counter(passes * static_cast<double>(n),
                                                       benchmark::Counter::kIsRate);
}

void use_threads(benchmark::State& state, int threads) {
    omp_set_num_threads(threads);
    state.counters["threads"] = threads;
}

// Every pass's sum is checked, so a figure cannot come from skipped work.
void run_reduce(benchmark::State& state, const pelkar::accelerator& on, std::uint32_t n, int threads) {
    if (threads > 0) use_threads(state, threads);
    try {
        DeviceValues& data = device_values(on, n);
        pelkar::Reducer& reducer = reducer_on(on);
        const pelkar::array_view<std::uint32_t> view(*data.array);
        for (auto _ : state) {
            const std::uint32_t sum = reducer.reduce(view);
            if (sum != data.sum) {
                state.SkipWithError("wrong sum");
                break;
            }
        }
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
    run_reduce(state, on, n, 0);
    const auto passes = static_cast<double>(state.iterations());
    const auto kernel_ms = timer.elapsed_device_ms();
    if (state.error_occurred() || passes == 0 || !kernel_ms) return;
    state.counters["wall_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / passes;
    state.counters["kernel_ms"] = *kernel_ms / passes;
}

template <std::uint32_t (*Sum)(std::span<const std::uint32_t>, int)>
void run_host_reference(benchmark::State& state, std::uint32_t n, int threads) {
    use_threads(state, threads);
    const std::span<const std::uint32_t> data = prefix(n);
    const std::uint32_t expected = expected_sum(n);
    for (auto _ : state) {
        benchmark::ClobberMemory();
        if (Sum(data, threads) != expected) {
            state.SkipWithError("wrong sum");
            break;
        }
    }
    set_rates(state, n);
}

void run_host_pass(benchmark::State& state) {
    const std::span<const std::uint32_t> data = prefix(kPassSize);
    const std::uint32_t expected = expected_sum(kPassSize);
    for (auto _ : state) {
        benchmark::ClobberMemory();
        if (pelkar::driver::host_sum(data) != expected) {
            state.SkipWithError("wrong sum");
            break;
        }
    }
    set_rates(state, kPassSize);
}

std::vector<int> thread_counts(int all_cores) {
    std::vector<int> counts{2};
    if (all_cores != 2) counts.push_back(all_cores);
    return counts;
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
    benchmark::AddCustomContext("host emulation threads",
                                "2 and " + std::to_string(all_cores) + ", set by omp_set_num_threads()");

    // The host references first: they are what the figures of reduce() are read by.
    benchmark::RegisterBenchmark(("host_pass/" + std::to_string(kPassSize)).c_str(), run_host_pass)->UseRealTime();
    benchmark::RegisterBenchmark(("read_ceiling/" + std::to_string(kPassSize) + "/threads:1").c_str(),
                                 run_host_reference<bench::read_ceiling_sum>, kPassSize, 1)
        ->UseRealTime();
    for (std::uint32_t n : kSizes)
        for (int threads : thread_counts(all_cores)) {
            const std::string suffix = "/" + std::to_string(n) + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(("openmp_simd" + suffix).c_str(),
                                         run_host_reference<bench::openmp_simd_sum>, n, threads)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("read_ceiling" + suffix).c_str(),
                                         run_host_reference<bench::read_ceiling_sum>, n, threads)
                ->UseRealTime();
        }

    for (const pelkar::accelerator& a : accelerators) {
        const std::string path(a.get_device_path());
        const bool host = a.get_kind() == pelkar::device_kind::host_emulation;
        for (std::uint32_t n : kSizes) {
            if (host) {
                for (int threads : thread_counts(all_cores))
                    benchmark::RegisterBenchmark(("reduce/" + path + "/" + std::to_string(n) + "/threads:" +
                                                  std::to_string(threads))
                                                     .c_str(),
                                                 run_reduce, a, n, threads)
                        ->UseRealTime();
            } else {
                // A CPU-run Vulkan device is slow at the large sizes: few passes.
                auto* b = benchmark::RegisterBenchmark(("reduce/" + path + "/" + std::to_string(n)).c_str(),
                                                       run_reduce, a, n, 0);
                b->UseRealTime();
                if (n >= (1u << 20)) b->Iterations(10);
            }
        }
        // Only accelerators with a clock of their own (Vulkan timestamps).
        if (pelkar::launch_timer(a.get_default_view()).elapsed_device_ms())
            for (std::uint32_t n : {1u, 1u << 20, 1u << 24})
                benchmark::RegisterBenchmark(("device_time/" + path + "/" + std::to_string(n)).c_str(),
                                             run_device_time, a, n)
                    ->UseRealTime()
                    ->Iterations(n >= (1u << 20) ? 10 : 200);
        benchmark::RegisterBenchmark(("fixed_cost/" + path).c_str(), run_reduce, a, 1u, host ? all_cores : 0)
            ->UseRealTime();
    }

}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
