// The console entry: runs the benchmark, then waits for one character.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ios>
#include <iostream>
#include <new>

#include <pelkar/accel.hpp>
#include <pelkar/selftest.hpp>

int main(int, char**) {
    // A report that cannot be written (a full disk, a closed standard output)
    // makes a failed run whatever its verdict: the first write that fails
    // ends it, while errno still says why.
    std::cout.exceptions(std::ios::badbit | std::ios::failbit);
    // A failure ends the run where it happens; the report stops there and
    // the prompt is not written.
    try {
        // A set-up broken in one place costs only what it breaks: say what,
        // and run on what works.
        for (const auto& problem : pelkar::accelerator::get_discovery_problems())
            std::cerr << "pelkar: warning: " << problem << std::endl;
        // A PELKAR_ACCELERATOR that names no accelerator fails before the report starts.
        const pelkar::accelerator chosen;
        pelkar::selftest::run_benchmark(std::cout);
        std::cout << "Press any key to exit >" << std::flush;
    } catch (const pelkar::runtime_exception& e) {
        std::cout.exceptions(std::ios::goodbit);  // std::cerr flushes it first
        std::cerr << "pelkar: " << e.what() << " (result code 0x" << std::hex << e.get_error_code() << ")"
                  << std::endl;
        return 1;
    } catch (const std::bad_alloc&) {
        std::cout.exceptions(std::ios::goodbit);
        std::cerr << "pelkar: out of memory" << std::endl;
        return 1;
    } catch (const std::exception&) {
        // What libstdc++ throws for a stream is not always the
        // std::ios_base::failure of this translation unit's ABI (GCC bug
        // 66145), so the stream's own state tells a failed write.
        const int why = errno;
        if (std::cout.good()) throw;
        std::cout.exceptions(std::ios::goodbit);
        std::cerr << "pelkar: could not write the report to standard output";
        if (why != 0) std::cerr << ": " << std::strerror(why);
        std::cerr << std::endl;
        return 1;
    }
    std::getchar();
    return 0;
}
