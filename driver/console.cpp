#include "console.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ios>
#include <iostream>
#include <new>
#include <optional>
#include <string_view>

#include <pelkar/accel.hpp>
#include "pelkar_version.hpp"

namespace pelkar::console {
namespace {

constexpr std::string_view kAbout =
    " [--help] [--version]\n"
    "\n"
    "Sums 16777216 pseudo-random unsigned 32-bit values 100 times on the host\n"
    "processor and 100 times on the default accelerator, prints each side's sum,\n"
    "time and throughput, and the verdict (Result: PASSED when the sums agree),\n"
    "then waits for one key (\"Press any key to exit >\"). Other arguments are\n"
    "ignored.\n"
    "\n"
    "Environment:\n"
    "  PELKAR_ACCELERATOR  chooses the default accelerator: a device path or a\n"
    "                      kind (see pelkar_devices --help)\n"
    "\n"
    "Exit status: 0 when the report was written and says Result: PASSED; 1 when\n"
    "it says Result: FAILED, when a step failed or when the report could not be\n"
    "written.\n";

// --help (-h) and --version answer and end the program, the first of them
// given; the benchmark itself takes no arguments and ignores any others. An
// empty result runs it.
std::optional<int> answer_option(int argc, char** argv) {
    const std::string_view path = argc > 0 ? argv[0] : "pelkar";
    const std::string_view program = path.substr(path.rfind('/') + 1);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h")
            std::cout << "usage: " << program << kAbout;
        else if (argument == "--version")
            std::cout << program << " " << pelkar::kVersion << "\n";
        else
            continue;
        errno = 0;
        std::cout.flush();
        if (std::cout.good()) return 0;
        const int why = errno;
        std::cerr << "pelkar: could not write to standard output";
        if (why != 0) std::cerr << ": " << std::strerror(why);
        std::cerr << std::endl;
        return 1;
    }
    return std::nullopt;
}

}  // namespace

int run_program(int argc, char** argv, const Benchmark& benchmark) {
    if (const auto answered = answer_option(argc, argv)) return *answered;
    // A report that cannot be written (a full disk, a closed standard output)
    // makes a failed run whatever its verdict: the first write that fails
    // ends it, while errno still says why.
    std::cout.exceptions(std::ios::badbit | std::ios::failbit);
    // A failure ends the run where it happens; the report stops there and
    // the prompt is not written.
    bool passed = false;
    try {
        // A set-up broken in one place costs only what it breaks: say what,
        // and run on what works.
        for (const auto& problem : pelkar::accelerator::get_discovery_problems())
            std::cerr << "pelkar: warning: " << problem << std::endl;
        // A PELKAR_ACCELERATOR that names no accelerator fails before the report starts.
        const pelkar::accelerator chosen;
        passed = benchmark(std::cout);
        std::cout << "Press any key to exit >" << std::flush;
    } catch (const pelkar::runtime_exception& e) {
        std::cout.exceptions(std::ios::goodbit);  // std::cerr flushes it first
        std::cerr << "pelkar: " << e.what() << " (result code 0x" << std::hex << e.get_error_code() << ")" << std::endl;
        return 1;
    } catch (const std::bad_alloc&) {
        std::cout.exceptions(std::ios::goodbit);
        std::cerr << "pelkar: out of memory" << std::endl;
        return 1;
    } catch (const std::exception& e) {
        // What libstdc++ throws for a stream is not always the
        // std::ios_base::failure of this translation unit's ABI (GCC bug
        // 66145), so the stream's own state tells a failed write from any
        // other failure, which is told as itself.
        const int why = errno;
        const bool lost = !std::cout.good();
        std::cout.exceptions(std::ios::goodbit);
        if (!lost) {
            std::cerr << "pelkar: " << e.what() << std::endl;
            return 1;
        }
        std::cerr << "pelkar: could not write the report to standard output";
        if (why != 0) std::cerr << ": " << std::strerror(why);
        std::cerr << std::endl;
        return 1;
    }
    std::getchar();
    // A self-test whose sums disagree has failed, though its report was
    // written whole: a script (pelkar_test_64 && deploy) must see it.
    return passed ? 0 : 1;
}

}  // namespace pelkar::console
