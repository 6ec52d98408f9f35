// Sums signed 32-bit readings into 64 bits, where their 32-bit sum would
// wrap, and finds the lowest reading and where it first occurs, on the
// accelerator named on the command line (the default one if none is);
// checks both on the host.
//
//   widen_and_find_minimum [device-path]
#include <cstdint>
#include <iostream>
#include <string_view>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: widen_and_find_minimum [device-path]\n";
        return 2;
    }
    const std::string_view path = argc > 1 ? argv[1] : pelkar::accelerator::default_accelerator;
    try {
        // Large readings, so that their sum passes 2^32 in magnitude, and
        // the lowest of them twice: the first one is the one reported.
        std::vector<std::int32_t> readings(1'000'003);
        for (std::size_t i = 0; i < readings.size(); ++i)
            readings[i] = -2'000'000'000 + static_cast<std::int32_t>((i * 7919) % 1'000'000);
        readings[123'456] = readings[900'000] = -2'100'000'000;

        std::int64_t host_sum = 0;
        std::size_t host_first_min = 0;
        for (std::size_t i = 0; i < readings.size(); ++i) {
            host_sum += readings[i];
            if (readings[i] < readings[host_first_min]) host_first_min = i;
        }

        const pelkar::accelerator chosen(path);
        pelkar::array on_device(static_cast<int>(readings.size()), readings, chosen.get_default_view());
        const pelkar::array_view<std::int32_t> view(on_device);
        pelkar::Reducer reducer(chosen.get_default_view());
        const std::int64_t sum = reducer.reduce(view, pelkar::widened_sum);
        const pelkar::indexed_value<std::int32_t> lowest = reducer.reduce(view, pelkar::min_position);

        std::cout << "On " << chosen.get_device_path() << " (" << chosen.get_description() << ")\n"
                  << "widened sum = " << sum << "\n"
                  << "minimum = " << lowest.value << " at " << lowest.index << "\n";
        if (sum != host_sum || lowest.index != static_cast<std::int64_t>(host_first_min) ||
            lowest.value != readings[host_first_min]) {
            std::cerr << "widen_and_find_minimum: mismatch, the host has " << host_sum << " and "
                      << readings[host_first_min] << " at " << host_first_min << "\n";
            return 1;
        }
        std::cout << "host agrees\n";
    } catch (const pelkar::runtime_exception& e) {
        std::cerr << "widen_and_find_minimum: " << e.what() << " (result code 0x" << std::hex << e.get_error_code()
                  << ")\n";
        return 1;
    }
    return 0;
}
