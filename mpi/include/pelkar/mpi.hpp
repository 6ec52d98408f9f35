// Sums spread over the ranks of an MPI communicator: each rank sums its own
// part on its own accelerator, and one MPI_Allreduce adds the ranks' sums.
// Unsigned addition modulo 2^32 is associative and commutative, and so is
// the addition of exact float sums before their one rounding, so the total
// is exact whatever order MPI combines the parts in.
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <mpi.h>

#include <cstdint>
#include <functional>

#include <pelkar/exact_sum.hpp>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>

namespace pelkar::mpi {

// The sum, modulo 2^32, of every rank's `values`, each reduced by its own
// rank's `reducer`; every rank of `comm` gets it. Collective: every rank of
// `comm` calls it, also a rank whose part cannot be summed.
//
// A rank whose part fails still takes part in the collective, with a failure
// status, so that no rank waits for it: that rank then rethrows its own
// exception, and every other rank throws a runtime_exception
// (kUnspecifiedFailure) that says how many ranks failed. A failing MPI call
// throws a runtime_exception that names it; that needs MPI_ERRORS_RETURN on
// `comm`, since under MPI's default handler MPI ends the job itself. The
// library never calls MPI_Abort.
std::uint32_t allreduce_sum(MPI_Comm comm, Reducer& reducer, array_view<std::uint32_t> values);

// The same combination of parts that each rank makes with `local_sum` (on
// the host, or from a sum it already has); failures are handled as above.
std::uint32_t allreduce_sum(MPI_Comm comm, const std::function<std::uint32_t()>& local_sum);

// The float or double sum of every rank's `values`: each rank's exact sum,
// not rounded, the ranks' sums added exactly by one MPI_Allreduce of their
// 64-bit counts (exact_sum::to_counts), and the total rounded once. So the
// bits are those of the whole data summed in one piece, for any number of
// ranks and any split of the data among them. Failures as above.
float allreduce_sum(MPI_Comm comm, Reducer& reducer, array_view<float> values);
double allreduce_sum(MPI_Comm comm, Reducer& reducer, array_view<double> values);

// The same combination of each rank's exact sum, however it was made.
template <exactly_summed T>
T allreduce_exact_sum(MPI_Comm comm, const std::function<exact_sum<T>()>& local_sum);

}  // namespace pelkar::mpi
