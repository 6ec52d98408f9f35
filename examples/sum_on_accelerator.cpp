// Lists the accelerators, sums values of its own on the one named on the
// command line (the default one if none is) and checks the sum on the host.
//
//   sum_on_accelerator [device-path [count]]
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>

namespace {

// An arithmetic sequence, so that a script can work the expected sum out
// without running anything: count * first + step * count * (count - 1) / 2,
// modulo 2^32. Large enough that the sum wraps.
constexpr std::uint32_t kFirst = 4'000'000'000u;
constexpr std::uint32_t kStep = 7u;
constexpr int kDefaultCount = 1'000'003;

int usage() {
    std::cerr << "usage: sum_on_accelerator [device-path [count]]\n"
                 "  device-path  one of the paths listed, or \""
              << pelkar::accelerator::default_accelerator
              << "\"\n"
                 "  count        how many values to sum, 1 to 2147483647\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) return usage();
    const std::string_view path = argc > 1 ? argv[1] : pelkar::accelerator::default_accelerator;
    int count = kDefaultCount;
    if (argc > 2) {
        const std::string_view text = argv[2];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (error != std::errc{} || end != text.data() + text.size() || count < 1) return usage();
    }

    try {
        // What failed while the accelerators were found costs only itself.
        for (const auto& problem : pelkar::accelerator::get_discovery_problems())
            std::cerr << "sum_on_accelerator: warning: " << problem << "\n";
        const pelkar::accelerator default_one;
        std::cout << "Accelerators:\n";
        for (const auto& a : pelkar::accelerator::get_all())
            std::cout << (a == default_one ? "* " : "  ") << a.get_device_path() << "  " << a.get_description() << "\n";
        std::cout << "(* the default)\n";

        const pelkar::accelerator chosen(path);
        std::vector<std::uint32_t> values(static_cast<std::size_t>(count));
        std::uint32_t host_sum = 0;
        for (std::uint32_t i = 0; auto& v : values) {
            v = kFirst + kStep * i++;
            host_sum += v;
        }

        // The values go to the accelerator's memory once; a Reducer made on
        // the same accelerator can then sum them as often as needed.
        pelkar::array on_device(count, values, chosen.get_default_view());
        pelkar::Reducer reducer(chosen.get_default_view());
        const std::uint32_t sum = reducer.reduce(pelkar::array_view<std::uint32_t>(on_device));

        std::cout << "Summed " << count << " values on " << chosen.get_device_path() << " (" << chosen.get_description()
                  << ")\n"
                  << "sum = " << sum << "\n";
        if (sum != host_sum) {
            std::cerr << "sum_on_accelerator: mismatch, the host sum is " << host_sum << "\n";
            return 1;
        }
        std::cout << "host sum agrees\n";
    } catch (const pelkar::runtime_exception& e) {
        std::cerr << "sum_on_accelerator: " << e.what() << " (result code 0x" << std::hex << e.get_error_code()
                  << ")\n";
        return 1;
    }
    return 0;
}
