// The ranks that share this rank's node (its memory), and the node's name.
#pragma once

#include <mpi.h>

#include <string>

namespace pelkar::mpi {

class NodeCommunicator {
public:
    // Collective over `world`.
    explicit NodeCommunicator(MPI_Comm world);
    ~NodeCommunicator();
    NodeCommunicator(const NodeCommunicator&) = delete;
    NodeCommunicator& operator=(const NodeCommunicator&) = delete;

    MPI_Comm get() const { return comm_; }
    int local_rank() const { return local_rank_; }
    int local_size() const { return local_size_; }

private:
    MPI_Comm comm_ = MPI_COMM_NULL;
    int local_rank_ = 0;
    int local_size_ = 1;
};

// MPI's name for this rank's node.
std::string node_name();

}  // namespace pelkar::mpi
