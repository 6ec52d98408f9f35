// What the programs run: the test data, the clock, the host pass, the timed
// passes of each side and the report they print.
#include <pelkar/selftest.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>

#include <pelkar/accel.hpp>
#include <pelkar/cpu/vector_width.hpp>
#include <pelkar/reducer.hpp>

namespace pelkar::selftest {
namespace {

// Tells the compiler that memory may have changed, so that it cannot hoist a
// pass over unchanged data out of the timed loop: every pass really runs.
inline void clobber_memory() { asm volatile("" ::: "memory"); }

// The report's divisors, as its text is defined: a side's mean time over its
// kIterations passes, and the additions of those passes over kElementCount
// values each (its GFlops).
constexpr double kPassesPerSide = 100.0;
constexpr double kAdditionsPerSide = 1677721600.0;
static_assert(kPassesPerSide == kIterations && kAdditionsPerSide == double{kElementCount} * kIterations);

}  // namespace

std::vector<std::uint32_t> make_test_data() {
    std::srand(static_cast<unsigned>(static_cast<std::uint32_t>(std::time(nullptr))));
    std::vector<std::uint32_t> values;
    values.resize(kElementCount);
    for (std::uint32_t i = 0; i < kElementCount; ++i) values[i] = static_cast<std::uint32_t>(std::rand());
    return values;
}

std::vector<std::uint32_t> make_test_data(std::uint32_t seed, std::uint32_t count) {
    std::srand(seed);
    std::vector<std::uint32_t> values(count);
    for (auto& value : values) value = static_cast<std::uint32_t>(std::rand());
    return values;
}

std::uint32_t tick_count() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

// A plain loop that the compiler vectorises, built once per vector width
// where the target has more than one (<pelkar/cpu/vector_width.hpp>).
[[PELKAR_VECTOR_CLONES gnu::noinline]] std::uint32_t host_sum(std::span<const std::uint32_t> values) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) sum += values[i];
    return sum;
}

void write_pass_result(std::ostream& out, std::string_view side, std::uint32_t sum, std::uint32_t elapsed) {
    const double ticks = elapsed;
    const double mean_ms = ticks / kPassesPerSide;
    const double gflops = (kAdditionsPerSide / (ticks * 0.001)) * 1e-9;
    out << "Done. Value = " << sum << ", " << side << " time = " << mean_ms << " ms (" << gflops << " GFlops)";
}

void write_verdict(std::ostream& out, bool every_pass_agreed) {
    out << "Result: " << (every_pass_agreed ? "PASSED" : "FAILED") << std::endl;
}

bool run_benchmark(std::ostream& out, std::span<const std::uint32_t> values, const BenchmarkSides& sides) {
    out << "Reducing " << values.size() << (values.size() == 1 ? " element" : " elements") << std::endl << std::endl;

    out << "CPU (" << kIterations << " times)... " << std::flush;
    std::uint32_t cpu_sum = 0;
    std::uint32_t start = tick_count();
    for (int pass = 0; pass < kIterations; ++pass) {
        clobber_memory();
        cpu_sum = sides.host_pass(values);
    }
    std::uint32_t end = tick_count();
    write_pass_result(out, "CPU", cpu_sum, elapsed_ticks(start, end));
    out << std::endl;

    out << "GPU (" << kIterations << " times)... " << std::flush;
    const AcceleratorPass accelerator_pass = sides.ready_accelerator(values);
    std::uint32_t gpu_sum = 0;
    // Every pass is held to the host sum, not just the last one; a compare
    // per pass is all this adds to the timed loop.
    bool every_pass_agreed = true;
    start = tick_count();
    for (int pass = 0; pass < kIterations; ++pass) {
        gpu_sum = accelerator_pass();
        every_pass_agreed &= gpu_sum == cpu_sum;
    }
    end = tick_count();
    write_pass_result(out, "GPU", gpu_sum, elapsed_ticks(start, end));
    out << std::endl << std::endl;
    write_verdict(out, every_pass_agreed);
    return every_pass_agreed;
}

BenchmarkSides program_sides(const pelkar::accelerator_view& on) {
    BenchmarkSides sides{
        // Called, not taken by address: i386 cannot relocate the address of a
        // function built once per vector width (an ifunc).
        [](std::span<const std::uint32_t> values) { return host_sum(values); },
        [on](std::span<const std::uint32_t> values) -> AcceleratorPass {
            // Made in this order (the data on the device, then the Reducer)
            // and, as members, released in the reverse one.
            struct DeviceSide {
                pelkar::array device_data;
                pelkar::Reducer reducer;
            };
            const std::shared_ptr<DeviceSide> side(
                new DeviceSide{pelkar::array(static_cast<int>(values.size()), values, on), pelkar::Reducer(on)});
            return [side] { return side->reducer.reduce(pelkar::array_view<std::uint32_t>(side->device_data)); };
        }};
    return sides;
}

bool run_benchmark(std::ostream& out) {
    const std::vector<std::uint32_t> host_data = make_test_data();
    return run_benchmark(out, host_data, program_sides(pelkar::accelerator().get_default_view()));
}

}  // namespace pelkar::selftest
