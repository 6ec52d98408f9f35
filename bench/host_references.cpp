#include "bench/host_references.hpp"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <vector>

namespace bench {
namespace {

// Several independent accumulators, so that the loop waits on loads and not on
// the latency of one chain of vector adds: 32 lanes are four AVX2 registers.
constexpr std::size_t kLanes = 32;

[[gnu::target_clones("avx2", "default"), gnu::noinline]]
std::uint32_t chunk_sum(const std::uint32_t* values, std::size_t count) {
    std::uint32_t lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (std::size_t k = 0; k < kLanes; ++k) lanes[k] += values[i + k];
    std::uint32_t sum = 0;
    for (; i < count; ++i) sum += values[i];
    for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[k];
    return sum;
}

// The host emulation pins its team, one thread per processor (see
// accel/host/host_device.cpp); the references' teams are pinned the same way,
// so that all three are measured on equal terms. Each member k stays on the
// k-th processor of the process's affinity mask.
void pin_team_member() {
    static const std::vector<int> cpus = [] {
        std::vector<int> list;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (omp_get_proc_bind() == omp_proc_bind_false && sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) list.push_back(cpu);
        return list;
    }();
    const auto member = static_cast<std::size_t>(omp_get_thread_num());
    if (member >= cpus.size() || sched_getcpu() == cpus[member]) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[member], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// As in the host emulation, the calling thread is member 0 only for the call:
// left on one processor, the threads it starts later (lavapipe's) would
// inherit that one processor.
class CallerRestore {
public:
    CallerRestore() : saved_ok_(pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0) {}
    ~CallerRestore() {
        if (saved_ok_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
    }
    CallerRestore(const CallerRestore&) = delete;
    CallerRestore& operator=(const CallerRestore&) = delete;

private:
    cpu_set_t saved_;
    bool saved_ok_;
};

}  // namespace

std::uint32_t openmp_simd_sum(std::span<const std::uint32_t> values, int threads) {
    const std::uint32_t* const data = values.data();
    const std::size_t count = values.size();
    std::uint32_t sum = 0;
    const CallerRestore restore;
#pragma omp parallel num_threads(threads)
    {
        pin_team_member();
        // What `parallel for simd reduction(+ : sum)` does, after the pinning.
#pragma omp for simd reduction(+ : sum)
        for (std::size_t i = 0; i < count; ++i) sum += data[i];
    }
    return sum;
}

std::uint32_t read_ceiling_sum(std::span<const std::uint32_t> values, int threads) {
    const std::size_t count = values.size();
    std::uint32_t sum = 0;
    const CallerRestore restore;
#pragma omp parallel num_threads(threads) reduction(+ : sum)
    {
        pin_team_member();
        const auto worker = static_cast<std::size_t>(omp_get_thread_num());
        const auto team = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t begin = count * worker / team;
        const std::size_t end = count * (worker + 1) / team;
        sum += chunk_sum(values.data() + begin, end - begin);
    }
    return sum;
}

}  // namespace bench
