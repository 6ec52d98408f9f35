// One processor per member of an OpenMP team: how the host emulation places
// its workers, and how the benchmark places its references' teams, so that
// all are measured on equal terms.
#pragma once

#include <omp.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <pelkar/cpu/thread_affinity.hpp>

namespace pelkar::cpu {

// Why the team is pinned. On the 15-processor virtual machine this project is
// measured on, an unpinned team whose idle workers spin (libgomp's default)
// ended up with two of its threads stacked on one processor: the one with work
// then waited out the spinner's time slice, and reduce() at 2^24 took 16 ms a
// pass instead of 0.3 ms. A passive wait policy avoids the stall but pays a
// futex wake-up per barrier (a pass at 15 threads 3 to 5 times slower), and it
// is an environment setting that libgomp reads before main runs. So member k
// of the team stays on the k-th processor of the process's affinity mask. The
// calling thread (member 0) is held on the first one only for the length of a
// region: left pinned, every thread it starts later inherits one processor
// (lavapipe's workers did, and ran 10 times slower). A program that binds
// threads itself (OMP_PROC_BIND), or asks for more threads than there are
// processors, gets libgomp's placement untouched.
class TeamPinning {
public:
    TeamPinning() {
        if (omp_get_proc_bind() == omp_proc_bind_false) cpus_ = allowed_processors();
    }

    bool applies_to(std::uint32_t team) const { return team > 1 && team <= cpus_.size(); }

    // Called by each member of a team that applies_to(); member 0, the
    // caller, is placed by a CallerPlacement instead. Which pool thread is
    // member k can change from one region to the next, and other code may move
    // threads too, so each region looks where the thread runs (sched_getcpu is
    // a few nanoseconds) and pins it only when it is elsewhere.
    void pin_member(std::uint32_t member) const {
        if (member != 0) pin_calling_thread(cpus_[member]);
    }

    // Holds the calling thread on the first processor for the length of a
    // region, and gives it its own affinity back afterwards. Once there, it
    // normally stays, so that later regions need no system call at all.
    class CallerPlacement {
    public:
        CallerPlacement(const TeamPinning& pinning, std::uint32_t team) {
            if (pinning.applies_to(team) && current_processor() != pinning.cpus_[0]) {
                saved_.emplace();
                pin_calling_thread(pinning.cpus_[0]);
            }
        }
        ~CallerPlacement() {
            if (saved_) saved_->restore();
        }
        CallerPlacement(const CallerPlacement&) = delete;
        CallerPlacement& operator=(const CallerPlacement&) = delete;

    private:
        std::optional<SavedAffinity> saved_;
    };

private:
    std::vector<int> cpus_;
};

}  // namespace pelkar::cpu
