// pelkar_mpi's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelkar::mpi {

struct Options {
    std::uint32_t elements = 16'777'216;  // per rank, from 1 to 2^31 - 1
    std::optional<std::uint32_t> seed;    // the base seed; the time when not given
    bool help = false;
    bool version = false;
};

// Throws a runtime_exception (kInvalidArgument) that says what is wrong.
Options parse_options(int argc, char** argv);

std::string usage();

}  // namespace pelkar::mpi
