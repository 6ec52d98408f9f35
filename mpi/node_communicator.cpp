/*
 * Groups the ranks that share memory into one communicator and frees it on destruction, which has
 * to come before MPI_Finalize.
 */
#include "node_communicator.hpp"

#include "mpi_call.hpp"

namespace pelkar::mpi {

NodeCommunicator::NodeCommunicator(MPI_Comm world) {
    int rank = 0;
    check_mpi(MPI_Comm_rank(world, &rank), "MPI_Comm_rank");
    // The world rank as key keeps local ranks in world order: world ranks 4 to 7 on one node
    // become 0 to 3.
    check_mpi(MPI_Comm_split_type(world, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &comm_), "MPI_Comm_split_type");
    check_mpi(MPI_Comm_rank(comm_, &local_rank_), "MPI_Comm_rank");
    check_mpi(MPI_Comm_size(comm_, &local_size_), "MPI_Comm_size");
}

NodeCommunicator::~NodeCommunicator() {
    if (comm_ != MPI_COMM_NULL) MPI_Comm_free(&comm_);
}

std::string node_name() {
    char name[MPI_MAX_PROCESSOR_NAME];
    int length = 0;
    check_mpi(MPI_Get_processor_name(name, &length), "MPI_Get_processor_name");
    return std::string(name, static_cast<std::size_t>(length));
}

}  // namespace pelkar::mpi
