// A failed MPI call as pelkar's one error type.
#pragma once

namespace pelkar::mpi {

// Throws a runtime_exception (kUnspecifiedFailure) that names `call` and
// MPI's own words for `result`, unless `result` is MPI_SUCCESS.
void check_mpi(int result, const char* call);

}  // namespace pelkar::mpi
