// The console entry: runs the benchmark, then waits for one character.
#include <cstdio>
#include <iostream>
#include <new>

#include <pelkar/accel.hpp>
#include "driver/benchmark.hpp"

int main(int, char**) {
    // A failure ends the run where it happens; the report stops there and
    // the prompt is not written.
    try {
        // A set-up broken in one place costs only what it breaks: say what,
        // and run on what works.
        for (const auto& problem : pelkar::accelerator::get_discovery_problems())
            std::cerr << "pelkar: warning: " << problem << std::endl;
        // A PELKAR_ACCELERATOR that names no accelerator fails before the report starts.
        const pelkar::accelerator chosen;
        pelkar::driver::run_benchmark();
    } catch (const pelkar::runtime_exception& e) {
        std::cerr << "pelkar: " << e.what() << " (result code 0x" << std::hex << e.get_error_code() << ")"
                  << std::endl;
        return 1;
    } catch (const std::bad_alloc&) {
        std::cerr << "pelkar: out of memory" << std::endl;
        return 1;
    }
    std::cout << "Press any key to exit >" << std::flush;
    std::getchar();
    return 0;
}
