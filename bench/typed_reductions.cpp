#include "typed_reductions.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/operators.hpp>
#include <pelkar/reducer.hpp>
#include "device_streams.hpp"
#include "host_references.hpp"
#include "huge_page_words.hpp"
#include "way_choice.hpp"

namespace bench {
namespace {

using pelkar::operation;

constexpr std::uint32_t kSizes[] = {1u << 20, 1u << 24, 1u << 26};
constexpr std::uint32_t kLargestSize = 1u << 26;
// The host emulation runs a small launch on fewer workers than it may use,
// so at these sizes its ceiling is also read by fewer (as pelkar_bench's
// read_*/members:M rows are).
constexpr std::uint32_t kLargestSizeReadByFewer = 1u << 20;

bool all_right = true;

template <typename T>
constexpr const char* kTypeName = nullptr;
template <>
constexpr const char* kTypeName<std::int32_t> = "int32";
template <>
constexpr const char* kTypeName<std::uint32_t> = "uint32";
template <>
constexpr const char* kTypeName<std::int64_t> = "int64";
template <>
constexpr const char* kTypeName<std::uint64_t> = "uint64";
template <>
constexpr const char* kTypeName<float> = "float";
template <>
constexpr const char* kTypeName<double> = "double";

constexpr const char* name_of(operation op) {
    switch (op) {
    case operation::sum: return "sum";
    case operation::widened_sum: return "widened_sum";
    case operation::min: return "min";
    case operation::max: return "max";
    case operation::min_position: return "min_position";
    case operation::max_position: return "max_position";
    }
    return "?";
}

// The values of one type at a time, as words (the engine's arrays are made
// from them and viewed as the type, the ceilings read them as they are):
// every size takes a prefix. Integers are pseudo-random bits, uint32 the
// same values as pelkar_bench's other rows; floats and doubles uniform in
// [-1, 1) with every significand bit random: sums that cancel, of values
// whose sizes spread as measured data's do.
struct HostValues {
    const char* type = nullptr;
    std::unique_ptr<HugePageWords> words;
};

HostValues& held_values() {
    static HostValues held;
    return held;
}

template <typename T>
std::span<const std::uint32_t> host_words(std::uint32_t n) {
    HostValues& held = held_values();
    constexpr std::size_t kWordsPer = sizeof(T) / 4;
    if (held.type != kTypeName<T>) {
        held.words.reset();
        held.words = std::make_unique<HugePageWords>(std::size_t{kLargestSize} * kWordsPer);
        std::uint32_t* out = held.words->words().data();
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (std::size_t i = 0; i < kLargestSize; ++i, out += kWordsPer) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            T e;
            if constexpr (std::is_floating_point_v<T>) {
                constexpr int kDigits = std::numeric_limits<T>::digits;
                e = std::ldexp(
                    static_cast<T>(static_cast<std::int64_t>(x >> (63 - kDigits)) - (std::int64_t{1} << kDigits)),
                    -kDigits);
            } else if constexpr (sizeof(T) == 4) {
                e = static_cast<T>(static_cast<std::uint32_t>(x >> 16));
            } else {
                e = static_cast<T>(x);
            }
            std::memcpy(out, &e, sizeof e);
        }
        held.type = kTypeName<T>;
    }
    return held.words->words().first(std::size_t{n} * kWordsPer);
}

template <typename T>
T element(std::span<const std::uint32_t> words, std::size_t i) {
    T e;
    std::memcpy(&e, words.data() + i * (sizeof(T) / 4), sizeof e);
    return e;
}

// Whether `a` beats `best` under min (Min) or max: IEEE 754-2019 minimum and
// maximum for floats (a NaN beats all, -0.0 is below +0.0).
template <bool Min, typename T>
bool beats(T a, T best) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(best)) return false;
        if (std::isnan(a)) return true;
        if (a == best) return std::signbit(a) != std::signbit(best) && std::signbit(a) == Min;
    }
    return Min ? a < best : best < a;
}

// The exact sum of the values, rounded once to nearest, ties to even. They
// are k * 2^-digits with |k| <= 2^digits, so integers hold the sum exactly:
// a float's k in a double (2^26 of them need 51 bits), a double's k as a
// high and a low part of 26 bits each, added separately, then joined by one
// rounded addition.
template <typename T>
T exact_sum_of(std::span<const std::uint32_t> words, std::size_t n) {
    if constexpr (std::is_same_v<T, float>) {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += element<float>(words, i);
        return static_cast<float>(sum);
    } else {
        std::int64_t high = 0, low = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto k = static_cast<std::int64_t>(std::ldexp(element<double>(words, i), 53));
            high += k >> 26;  // floor
            low += k & ((std::int64_t{1} << 26) - 1);
        }
        high += low >> 26;
        low &= (std::int64_t{1} << 26) - 1;
        if (high >= (std::int64_t{1} << 53) || -high >= (std::int64_t{1} << 53))
            throw pelkar::runtime_exception("the reference sum overflows its integers", pelkar::kUnspecifiedFailure);
        return std::ldexp(std::ldexp(static_cast<double>(high), 26) + static_cast<double>(low), -53);
    }
}

template <typename T, operation Op>
using Result = pelkar::reduce_result_t<T, Op>;

// A plain host loop over the same values.
template <typename T, operation Op>
Result<T, Op> host_loop(std::span<const std::uint32_t> words, std::size_t n) {
    if constexpr (Op == operation::sum && std::is_floating_point_v<T>) {
        return exact_sum_of<T>(words, n);
    } else if constexpr (Op == operation::sum) {
        std::make_unsigned_t<T> sum = 0;  // wraps modulo 2^bits
        for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::make_unsigned_t<T>>(element<T>(words, i));
        return static_cast<T>(sum);
    } else if constexpr (Op == operation::widened_sum) {
        Result<T, Op> sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += element<T>(words, i);
        return sum;
    } else {
        constexpr bool kMin = Op == operation::min || Op == operation::min_position;
        pelkar::indexed_value<T> best{0, element<T>(words, 0)};
        for (std::size_t i = 1; i < n; ++i)
            if (const T e = element<T>(words, i); beats<kMin>(e, best.value)) best = {static_cast<std::int64_t>(i), e};
        if constexpr (Op == operation::min || Op == operation::max)
            return best.value;
        else
            return best;
    }
}

// Equal as bits: a float sum must be the one correctly rounded value.
template <typename R>
bool same(const R& a, const R& b) {
    if constexpr (std::is_arithmetic_v<R>)
        return std::memcmp(&a, &b, sizeof a) == 0;
    else
        return a.index == b.index && same(a.value, b.value);
}

template <typename R>
std::string shown(const R& r) {
    if constexpr (std::is_arithmetic_v<R>)
        return std::to_string(r);
    else
        return std::to_string(r.value) + " at " + std::to_string(r.index);
}

// The host loop's result over the first n values, computed once.
template <typename T, operation Op>
const Result<T, Op>& expected(std::uint32_t n) {
    static std::map<std::uint32_t, Result<T, Op>> known;
    auto found = known.find(n);
    if (found == known.end()) found = known.emplace(n, host_loop<T, Op>(host_words<T>(n), n)).first;
    return found->second;
}

// The sum of the words, modulo 2^32: what every ceiling pass must return.
template <typename T>
std::uint32_t word_sum(std::uint32_t n) {
    static std::map<std::uint32_t, std::uint32_t> known;
    auto found = known.find(n);
    if (found == known.end()) {
        std::uint32_t sum = 0;
        for (const std::uint32_t w : host_words<T>(n)) sum += w;
        found = known.emplace(n, sum).first;
    }
    return found->second;
}

// One array of the latest (accelerator, type, n) at a time, so that the
// largest fit beside the host's copy: an array of words, viewed as the type.
struct DeviceWords {
    std::string key;
    std::optional<pelkar::array> array;
};

// One for every type.
DeviceWords& held_device_words() {
    static DeviceWords held;
    return held;
}

template <typename T>
pelkar::array& device_words(const pelkar::accelerator& on, std::uint32_t n) {
    auto& [key, array] = held_device_words();
    const std::string wanted = std::string(on.get_device_path()) + "/" + kTypeName<T> + "/" + std::to_string(n);
    if (key != wanted || !array) {
        array.reset();
        key.clear();
        const std::span<const std::uint32_t> words = host_words<T>(n);
        array.emplace(static_cast<int>(words.size()), words, on.get_default_view());
        key = wanted;
    }
    return *array;
}

pelkar::Reducer& reducer_on(const pelkar::accelerator& on, bool fill) {
    static std::map<std::pair<std::string, bool>, std::unique_ptr<pelkar::Reducer>> reducers;
    auto& reducer = reducers[{std::string(on.get_device_path()), fill}];
    if (!reducer)
        reducer = fill ? std::make_unique<pelkar::Reducer>(on.get_default_view(), pelkar::fill_device)
                       : std::make_unique<pelkar::Reducer>(on.get_default_view());
    return *reducer;
}

// The accelerator's read ceiling over some words: the few best ways of
// reading them, each one pass that returns their sum, and its name.
struct CeilingWay {
    std::function<std::uint32_t()> pass;
    std::string name;
};

// The kCeilingWays fastest of `count` ways (fastest_ways: the medians of
// interleaved rounds), chosen once per accelerator, team and count of words
// after check(i) has made sure that way i reads the right sum.
template <typename Check, typename Pass>
const std::vector<std::size_t>& chosen_ways(const pelkar::accelerator& on, int team, std::size_t words,
                                            std::size_t count, Check&& check, Pass&& pass) {
    static std::map<std::tuple<std::string, int, std::size_t>, std::vector<std::size_t>> chosen;
    const std::tuple key{std::string(on.get_device_path()), team, words};
    auto found = chosen.find(key);
    if (found == chosen.end()) {
        for (std::size_t i = 0; i < count; ++i)
            if (!check(i)) throw pelkar::runtime_exception("wrong sum", pelkar::kUnspecifiedFailure);
        found = chosen.emplace(key, fastest_ways(count, pass, kCeilingWays)).first;
    }
    return found->second;
}

// On the host, the read strategies by the whole team (and, at the small
// sizes, by fewer members); on any other accelerator the bench's streaming
// kernels over the array itself, and the engine's fill-device sum.
std::vector<CeilingWay> ceiling_for(const pelkar::accelerator& on, int team, std::span<const std::uint32_t> words,
                                    const pelkar::array_view<std::uint32_t>& on_device, std::uint32_t expected_sum) {
    std::vector<CeilingWay> best;
    if (team > 0) {
        struct HostWay {
            ReadStrategy strategy;
            int members;
        };
        std::vector<HostWay> ways;
        for (const ReadStrategy strategy : kReadStrategies) {
            ways.push_back({strategy, team});
            if (words.size() <= kLargestSizeReadByFewer)
                for (const int members : {1, 2, 4, 8})
                    if (members < team) ways.push_back({strategy, members});
        }
        const auto pass = [words](const HostWay& way) { return read_sum(words, way.members, way.strategy); };
        for (const std::size_t i : chosen_ways(
                 on, team, words.size(), ways.size(), [&](std::size_t k) { return pass(ways[k]) == expected_sum; },
                 [&](std::size_t k) { pass(ways[k]); })) {
            const HostWay way = ways[i];
            std::string name = name_of(way.strategy);
            if (way.members != team) name += " on " + std::to_string(way.members);
            best.push_back({[pass, way] { return pass(way); }, name});
        }
        return best;
    }
    const std::vector<StreamWay> ways = stream_ways(on, Stream::read, static_cast<std::uint32_t>(words.size()));
    if (ways.empty())
        throw pelkar::runtime_exception("no streaming kernel for this accelerator", pelkar::kInvalidArgument);
    const pelkar::accelerator_view view = on.get_default_view();
    auto tile_sums = std::make_shared<std::vector<std::uint32_t>>();
    const auto pass = [view, on_device, tile_sums](const StreamWay& way) {
        return stream_pass(view, way, Stream::read, on_device, on_device, *tile_sums);
    };
    const auto check = [&](std::size_t k) {
        pelkar::prepare(view, *ways[k].kernel);
        return pass(ways[k]) == expected_sum;
    };
    for (const std::size_t i :
         chosen_ways(on, team, words.size(), ways.size(), check, [&](std::size_t k) { pass(ways[k]); })) {
        const StreamWay way = ways[i];
        best.push_back({[pass, way] { return pass(way); }, name_of(way)});
    }
    // The engine's fill-device sum reads the words too, with a subgroup step
    // that the streaming kernels lack: it is among the ways, so that no
    // pelkar kernel can beat the ceiling by reading better than the bench.
    pelkar::Reducer* const fill = &reducer_on(on, true);
    if (fill->fills_device())
        best.push_back({[fill, on_device] { return fill->reduce(on_device); }, "fill_device_sum"});
    return best;
}

// One row: reduce() under Op and the read ceiling over the same bytes, a
// pass of the reduce and one of each ceiling way in turn (the reduce first
// and last in alternate pairs, so that it does not always run on the
// others' warm caches), every result checked. The row's time is the
// reduce's; its counters are the reduce's median, the best ceiling way's
// median and their ratio, ceiling / reduce (1: reduce at the ceiling),
// which a slow drift of the machine's load moves far less than either time
// (way_choice.hpp). The label names that way.
template <typename T, operation Op>
void run_row(benchmark::State& state, pelkar::accelerator on, std::uint32_t n, int team, bool fill) {
    if (team > 0) {
        omp_set_num_threads(team);
        state.counters["team"] = team;
    }
    std::string failure;
    try {
        const std::span<const std::uint32_t> words = host_words<T>(n);
        const Result<T, Op>& want = expected<T, Op>(n);
        const std::uint32_t want_words = word_sum<T>(n);
        const pelkar::array_view<std::uint32_t> on_device(device_words<T>(on, n));
        const pelkar::array_view<T> values = on_device.template reinterpret_as<T>();
        pelkar::Reducer& reducer = reducer_on(on, fill);
        if (fill && !reducer.fills_device())
            return state.SkipWithError("this accelerator keeps the default plan under fill_device");
        // The first reduce() may build what later ones reuse: untimed, checked.
        if (const auto got = reducer.reduce(values, pelkar::reduce_operator<Op>{}); !same(got, want))
            throw pelkar::runtime_exception("wrong result " + shown(got) + ", expected " + shown(want),
                                            pelkar::kUnspecifiedFailure);
        const std::vector<CeilingWay> ceiling = ceiling_for(on, team, words, on_device, want_words);
        std::vector<double> reduce_s;
        std::vector<std::vector<double>> ceiling_s(ceiling.size());
        for (auto _ : state) {
            std::optional<Result<T, Op>> got;
            const auto reduce_pass = [&] {
                return seconds_of([&] { got = reducer.reduce(values, pelkar::reduce_operator<Op>{}); });
            };
            const bool reduce_first = reduce_s.size() % 2 == 0;
            const double r_first = reduce_first ? reduce_pass() : 0;
            for (std::size_t k = 0; k < ceiling.size() && failure.empty(); ++k) {
                const std::size_t way = (k + reduce_s.size()) % ceiling.size();
                std::uint32_t read = 0;
                ceiling_s[way].push_back(seconds_of([&] { read = ceiling[way].pass(); }));
                if (read != want_words) failure = "wrong sum from the read ceiling (" + ceiling[way].name + ")";
            }
            const double r = reduce_first ? r_first : reduce_pass();
            state.SetIterationTime(r);
            if (!failure.empty()) break;
            if (!same(*got, want)) {
                failure = "wrong result " + shown(*got) + ", expected " + shown(want);
                break;
            }
            reduce_s.push_back(r);
        }
        if (failure.empty()) {
            std::size_t best = 0;
            for (std::size_t k = 1; k < ceiling.size(); ++k)
                if (median_of(ceiling_s[k]) < median_of(ceiling_s[best])) best = k;
            const double reduce_ms = median_of(reduce_s) * 1e3, ceiling_ms = median_of(ceiling_s[best]) * 1e3;
            state.counters["reduce_ms"] = reduce_ms;
            state.counters["ceiling_ms"] = ceiling_ms;
            state.counters["ratio"] = reduce_ms > 0 ? ceiling_ms / reduce_ms : 0;
            state.counters["bytes"] = static_cast<double>(std::uint64_t{n} * sizeof(T));
            state.counters["bytes/s"] =
                benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n) * sizeof(T),
                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
            state.SetLabel(ceiling[best].name);
        }
    } catch (const pelkar::runtime_exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        if (failure.starts_with("wrong")) all_right = false;
        state.SkipWithError(failure.c_str());
    }
}

// The plain float sum: what the exact one costs against.
void run_openmp_simd_float(benchmark::State& state, std::uint32_t n, int team) {
    omp_set_num_threads(team);
    const std::span<const std::uint32_t> words = host_words<float>(n);
    const auto* const data = reinterpret_cast<const float*>(words.data());
    float sum = 0;
    for (auto _ : state) {
        sum = 0;
#pragma omp parallel for simd reduction(+ : sum) num_threads(team)
        for (std::uint32_t i = 0; i < n; ++i) sum += data[i];
        benchmark::DoNotOptimize(sum);
    }
    state.counters["bytes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n) * sizeof(float),
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}

// Passes of each kind per row. The CPU-run devices (lavapipe, PoCL) take
// tens of milliseconds a pass at 2^26 (a 64-bit reduce on lavapipe 200).
// With ten, lavapipe's rows at 2^26 moved by a median of 11 % (at most 68 %)
// across three quiet runs; with thirty, by 6 % (at most 9 %), and the host's
// at two threads from 13 % to 4 %. The whole run then takes about 6 minutes.
int pairs_of(std::uint32_t n, bool host) {
    if (n <= (1u << 20)) return host ? 600 : 120;
    if (n <= (1u << 24)) return host ? 90 : 45;
    return 30;
}

template <typename T, operation Op>
void register_row(const pelkar::accelerator& a, std::uint32_t n, int team, bool fill) {
    if constexpr (pelkar::reducible_with<T, Op>) {
        std::string name = std::string("reduce/") + kTypeName<T> + "/" + name_of(Op) + "/" +
                           std::string(a.get_device_path()) + "/" + std::to_string(n);
        if (team > 0) name += "/team:" + std::to_string(team);
        if (fill) name += "/plan:fill_device";
        benchmark::RegisterBenchmark(name.c_str(), run_row<T, Op>, a, n, team, fill)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(pairs_of(n, team > 0));
    }
}

// Every operator of <pelkar/operators.hpp> that T takes, in its order.
template <typename T>
void register_type(const pelkar::accelerator& a, const std::vector<int>& teams) {
    const bool host = a.get_kind() == pelkar::device_kind::host_emulation;
    for (const std::uint32_t n : kSizes)
        for (const int team : host ? teams : std::vector<int>{0}) {
            register_row<T, operation::sum>(a, n, team, false);
            register_row<T, operation::widened_sum>(a, n, team, false);
            register_row<T, operation::min>(a, n, team, false);
            register_row<T, operation::max>(a, n, team, false);
            register_row<T, operation::min_position>(a, n, team, false);
            register_row<T, operation::max_position>(a, n, team, false);
            if constexpr (std::is_same_v<T, std::uint32_t>)
                if (!host) register_row<T, operation::sum>(a, n, team, true);
            if constexpr (std::is_same_v<T, float>)
                if (host)
                    benchmark::RegisterBenchmark(
                        ("openmp_simd/float/" + std::to_string(n) + "/team:" + std::to_string(team)).c_str(),
                        run_openmp_simd_float, n, team)
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
        }
}

}  // namespace

void register_typed_reductions(const std::vector<int>& teams) {
    // By accelerator, then type, then size, so that each (type, n) is made
    // on each device once.
    for (const pelkar::accelerator& a : pelkar::accelerator::get_all()) {
        register_type<std::int32_t>(a, teams);
        register_type<std::uint32_t>(a, teams);
        register_type<std::int64_t>(a, teams);
        register_type<std::uint64_t>(a, teams);
        register_type<float>(a, teams);
        register_type<double>(a, teams);
    }
}

bool typed_results_all_right() { return all_right; }

}  // namespace bench
