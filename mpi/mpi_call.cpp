/*
 * Turns a failing MPI return code into an exception, which callers see only where the error
 * handler returns codes instead of aborting.
 */
#include "mpi_call.hpp"

#include <mpi.h>

#include <string>

#include <pelkar/accel.hpp>

namespace pelkar::mpi {

void check_mpi(int result, const char* call) {
    if (result == MPI_SUCCESS) return;
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    // A zero length selects the bare error number below.
    if (MPI_Error_string(result, text, &length) != MPI_SUCCESS) length = 0;
    throw runtime_exception(std::string(call) + " failed: " +
                                (length > 0 ? std::string(text, static_cast<std::size_t>(length))
                                            : "MPI error " + std::to_string(result)),
                            kUnspecifiedFailure);
}

}  // namespace pelkar::mpi
