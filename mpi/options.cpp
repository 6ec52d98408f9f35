/*
 * Turns the command line into an Options value, or throws one exception whose text holds both the
 * complaint and the usage. The parser walks the arguments with getopt_long, hands each numeric
 * value to a range-checked reader, and sends every refusal through a single helper. It relies on
 * getopt's global state, so it is not for concurrent calls.
 */
#include "options.hpp"

#include <getopt.h>

#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>

#include <pelkar/accel.hpp>

namespace pelkar::mpi {
namespace {

[[noreturn]] void refuse(const std::string& what) { throw runtime_exception(what + "\n" + usage(), kInvalidArgument); }

// Parsing in 64 bits before the range check keeps the callers' narrowing casts lossless: a seed of
// 4294967296 is read whole and refused, not wrapped to 0. from_chars skips no blanks and takes no
// plus sign, and the comparison with the end of the text refuses "12x".
std::uint64_t number(std::string_view text, std::uint64_t lowest, std::uint64_t highest, const char* name) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
        refuse(std::string("--") + name + " takes a whole number from " + std::to_string(lowest) + " to " +
               std::to_string(highest) + ", not \"" + std::string(text) + "\".");
    return value;
}

}  // namespace

std::string usage() {
    return "usage: mpirun [mpirun options] pelkar_mpi [--elements N] [--seed S]\n"
           "       pelkar_mpi --help | -h | --version\n"
           "  --elements N  values per rank (default 16777216)\n"
           "  --seed S      base seed of the test data (default: the time); rank r uses S + r * 2654435769\n"
           "The report goes to standard output, the ranks' warnings to standard error.\n";
}

Options parse_options(int argc, char** argv) {
    // The letters are only return codes for the switch: the short option string holds just h, so
    // -e, -s and -v are refused.
    static const option kLongOptions[] = {
        {"elements", required_argument, nullptr, 'e'},
        {"seed", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;  // the message comes from here, once, on rank 0
    // getopt keeps its position between calls; resetting it makes each parse start at the first
    // argument.
    optind = 1;
    // Read in order, as pelkar's other programs read theirs: --help (-h) or
    // --version answers at once, whatever follows it, and an argument that is
    // no option is refused where it stands ("+": no reordering).
    for (int c; (c = getopt_long(argc, argv, "+h", kLongOptions, nullptr)) != -1;) {
        switch (c) {
        case 'e':
            // The upper limit is that of int because element counts become int extents of array
            // views.
            options.elements = static_cast<std::uint32_t>(
                number(optarg, 1, static_cast<std::uint64_t>(std::numeric_limits<int>::max()), "elements"));
            break;
        case 's':
            // A seed of 0 counts as given, since the optional is then set.
            options.seed =
                static_cast<std::uint32_t>(number(optarg, 0, std::numeric_limits<std::uint32_t>::max(), "seed"));
            break;
        case 'h': options.help = true; return options;
        case 'v': options.version = true; return options;
        default: refuse("unknown option or missing value: " + std::string(optind - 1 < argc ? argv[optind - 1] : ""));
        }
    }
    if (optind < argc) refuse("unexpected argument: " + std::string(argv[optind]));
    return options;
}

}  // namespace pelkar::mpi
