/*
 * Times pelkar::Reducer's sums of float and double arrays beside two yardsticks: the fastest plain
 * read of the same bytes and, on the host, an ordinary OpenMP float sum. register_exact_sums hands
 * the runs to libbenchmark, which calls the run functions later. They share one lazily made host
 * array per type, and static caches of device arrays and reducers, which rely on the runs taking
 * turns. A pelkar exception in a reducer or read run skips that benchmark with its message.
 */
#include "exact_sums.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include "device_streams.hpp"
#include "host_references.hpp"

namespace bench {
namespace {

// Elements, not bytes, in ascending order: values() sizes its data by the last entry, and smaller
// runs take a prefix of it.
constexpr std::uint32_t kSizes[] = {1u << 20, 1u << 24, 1u << 26};

// Uniform in [-1, 1), every significand bit random: sums that cancel, of
// values whose sizes spread as measured data's do.
template <typename T>
const std::vector<T>& values() {
    static const std::vector<T> data = [] {
        std::vector<T> made(kSizes[std::size(kSizes) - 1]);
        // The seed must not be zero, which the shifts and xors below would keep at zero; being
        // fixed, it gives every run the same data.
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (T& e : made) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // For float, kDigits is 24: the shift by 39 leaves 25 bits, and subtracting 2^24 gives
            // -2^24 to 2^24 - 1. T holds each such integer exactly and ldexp only moves the
            // exponent, so nothing is rounded.
            constexpr int kDigits = std::numeric_limits<T>::digits;
            e = std::ldexp(
                static_cast<T>(static_cast<std::int64_t>(x >> (63 - kDigits)) - (std::int64_t{1} << kDigits)),
                -kDigits);
        }
        return made;
    }();
    return data;
}

// A double counts as two words: 2^20 doubles give 2^21 words.
template <typename T>
std::span<const std::uint32_t> words_of(std::uint32_t n) {
    return {reinterpret_cast<const std::uint32_t*>(values<T>().data()), n * sizeof(T) / 4};
}

// Wraps modulo 2^32, so the order of the additions does not matter and any split over threads or
// tiles must give the same sum.
std::uint32_t word_sum(std::span<const std::uint32_t> words) {
    std::uint32_t sum = 0;
    for (const std::uint32_t w : words) sum += w;
    return sum;
}

void set_bytes(benchmark::State& state, std::uint64_t bytes) {
    state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytes),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}

// One array of the latest (accelerator, type, n) at a time, so that the
// largest fit beside the host's copies.
struct Cached {
    std::string key;
    std::optional<pelkar::array> array;
};

// The reference holds until a call with the same T asks for another accelerator or size.
template <typename T>
pelkar::array& device_values(const pelkar::accelerator& on, std::uint32_t n) {
    static Cached cached;
    const std::string key =
        std::string(on.get_device_path()) + "/" + std::to_string(sizeof(T)) + "/" + std::to_string(n);
    if (cached.key != key || !cached.array) {
        // The old array goes before the new one is made, so the two are not held together. If
        // making the new one throws, the array stays empty and the next call tries again, whatever
        // the key.
        cached.array.reset();
        cached.array.emplace(static_cast<int>(n), std::span(values<T>()).first(n), on.get_default_view());
        cached.key = key;
    }
    return *cached.array;
}

pelkar::Reducer& reducer_on(const pelkar::accelerator& on) {
    static std::map<std::string, std::unique_ptr<pelkar::Reducer>> reducers;
    // A new path starts as a null entry; if making its reducer throws, the entry stays null and
    // the next call retries.
    auto& reducer = reducers[std::string(on.get_device_path())];
    if (!reducer) reducer = std::make_unique<pelkar::Reducer>(on.get_default_view());
    return *reducer;
}

// Every pass's bits are checked against the first pass's, which the tests
// check against an exact reference.
template <typename T>
void run_exact_sum(benchmark::State& state, pelkar::accelerator on, std::uint32_t n, int team) {
    if (team > 0) omp_set_num_threads(team);
    try {
        pelkar::Reducer& reducer = reducer_on(on);
        const pelkar::array_view<T> view(device_values<T>(on, n));
        // Runs ahead of the timed loop, which keeps first-use costs out of the figures.
        const T first = reducer.reduce(view);
        // Compares bits, since == would take 0.0 and -0.0 as equal and never match a NaN.
        for (auto _ : state)
            if (const T sum = reducer.reduce(view); std::memcmp(&sum, &first, sizeof sum) != 0) {
                state.SkipWithError("the sum's bits changed between passes");
                break;
            }
    } catch (const pelkar::runtime_exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    set_bytes(state, std::uint64_t{n} * sizeof(T));
}

// The fastest way this accelerator reads the same bytes: the host's read
// strategies, or the device's streaming kernels; picked from three passes
// of each, then timed. The label names it.
template <typename T>
void run_read_ceiling(benchmark::State& state, pelkar::accelerator on, std::uint32_t n, int team) {
    using clock = std::chrono::steady_clock;
    const std::span<const std::uint32_t> words = words_of<T>(n);
    const std::uint32_t expected = word_sum(words);
    // The minimum, because interruptions and first-use work only add time.
    const auto fastest_of = [](auto&& pass) {
        double best = 0;
        for (int p = 0; p < 3; ++p) {
            const auto start = clock::now();
            pass();
            const double s = std::chrono::duration<double>(clock::now() - start).count();
            if (p == 0 || s < best) best = s;
        }
        return best;
    };
    try {
        if (team > 0) {
            omp_set_num_threads(team);
            std::optional<ReadStrategy> best;
            double best_s = 0;
            for (const ReadStrategy strategy : kReadStrategies)
                if (const double s = fastest_of([&] { read_sum(words, team, strategy); }); !best || s < best_s)
                    best = strategy, best_s = s;
            // The trial passes dropped their sums; here each one is checked.
            for (auto _ : state)
                if (read_sum(words, team, *best) != expected) {
                    state.SkipWithError("wrong sum");
                    break;
                }
            state.SetLabel(name_of(*best));
        } else {
            const pelkar::array_view<std::uint32_t> input =
                pelkar::array_view<T>(device_values<T>(on, n)).template reinterpret_as<std::uint32_t>();
            const pelkar::accelerator_view view = on.get_default_view();
            std::vector<std::uint32_t> tile_sums;
            std::optional<StreamWay> best;
            double best_s = 0;
            for (const StreamWay& way : stream_ways(on, Stream::read, static_cast<std::uint32_t>(words.size()))) {
                // Preparing the kernel and checking one pass come before the clock starts, so a
                // way that misreads is never picked. A read ignores the output view, so input
                // stands in for it.
                pelkar::prepare(view, *way.kernel);
                if (stream_pass(view, way, Stream::read, input, input, tile_sums) != expected) {
                    state.SkipWithError("wrong sum");
                    return;
                }
                // best_s means nothing until best is set. The copied way outlives the list, as its
                // kernel pointer leads to static storage.
                if (const double s = fastest_of([&] { stream_pass(view, way, Stream::read, input, input, tile_sums); });
                    !best || s < best_s)
                    best = way, best_s = s;
            }
            if (!best) return state.SkipWithError("no streaming kernel for this accelerator");
            for (auto _ : state)
                if (stream_pass(view, *best, Stream::read, input, input, tile_sums) != expected) {
                    state.SkipWithError("wrong sum");
                    break;
                }
            state.SetLabel(name_of(*best));
        }
    } catch (const pelkar::runtime_exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    set_bytes(state, std::uint64_t{n} * sizeof(T));
}

// The plain float sum: what the exact one costs against.
void run_openmp_simd_float(benchmark::State& state, std::uint32_t n, int team) {
    omp_set_num_threads(team);
    // Fetched before the loop, as the first call generates all the values.
    const float* const data = values<float>().data();
    float sum = 0;
    for (auto _ : state) {
        sum = 0;
#pragma omp parallel for simd reduction(+ : sum) num_threads(team)
        for (std::uint32_t i = 0; i < n; ++i) sum += data[i];
        // Keeps the compiler from dropping a sum that nothing else uses.
        benchmark::DoNotOptimize(sum);
    }
    set_bytes(state, std::uint64_t{n} * sizeof(float));
}

template <typename T>
void register_type(const char* type, const pelkar::accelerator& a, std::uint32_t n, int team) {
    const std::string tail =
        std::string(a.get_device_path()) + "/" + std::to_string(n) + (team > 0 ? "/team:" + std::to_string(team) : "");
    // Real time, because the work runs on a device or a team of threads, which the calling
    // thread's CPU time would miss.
    benchmark::RegisterBenchmark(("exact/" + std::string(type) + "/sum/" + tail).c_str(), run_exact_sum<T>, a, n, team)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("exact/" + std::string(type) + "/read_ceiling/" + tail).c_str(), run_read_ceiling<T>,
                                 a, n, team)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

// Call before the benchmarks are run. Three sizes, two types and two benchmarks make 12 for an
// accelerator other than the host; the host gets 15 per team.
void register_exact_sums(const std::vector<int>& teams) {
    for (const pelkar::accelerator& a : pelkar::accelerator::get_all())
        for (const std::uint32_t n : kSizes) {
            const bool host = a.get_kind() == pelkar::device_kind::host_emulation;
            // Team 0 sends run_read_ceiling to the streaming kernels and leaves OpenMP's thread
            // count alone.
            for (const int team : host ? teams : std::vector<int>{0}) {
                register_type<float>("float", a, n, team);
                register_type<double>("double", a, n, team);
                if (host)
                    benchmark::RegisterBenchmark(
                        ("exact/float/openmp_simd/" + std::to_string(n) + "/team:" + std::to_string(team)).c_str(),
                        run_openmp_simd_float, n, team)
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
            }
        }
}

}  // namespace bench
