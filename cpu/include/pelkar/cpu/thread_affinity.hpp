// Which processors a thread may run on: the one file with the operating
// system's affinity calls (Linux's), and a fallback that does nothing where
// they are missing, so that pinning is lost there and nothing else.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace pelkar::cpu {

// The highest processor number that the calls below see, plus one (glibc's
// CPU_SETSIZE).
inline constexpr int kMaxProcessors = 1024;

// The processors this process may run on, in order; empty where unknown.
inline std::vector<int> allowed_processors() {
    std::vector<int> cpus;
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
#endif
    return cpus;
}

// Keeps the whole process (every thread it starts from now on) on `cpus`;
// returns why not, or an empty text when it did.
inline std::string restrict_process_to(const std::vector<int>& cpus) {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        if (cpu >= 0 && cpu < kMaxProcessors) CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return std::string("sched_setaffinity: ") + std::strerror(errno);
    return {};
#else
    (void)cpus;
    return "no processor affinity on this system";
#endif
}

// The processor the calling thread runs on; -1 where unknown.
inline int current_processor() {
#if defined(__linux__)
    return sched_getcpu();
#else
    return -1;
#endif
}

// Keeps the calling thread on `cpu` from now on, unless it runs there already
// (sched_getcpu is a few nanoseconds, a new affinity a system call).
inline void pin_calling_thread(int cpu) {
#if defined(__linux__)
    if (sched_getcpu() == cpu) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
#else
    (void)cpu;
#endif
}

// The calling thread's affinity, taken when made and given back by restore().
class SavedAffinity {
public:
    SavedAffinity() {
#if defined(__linux__)
        saved_ = pthread_getaffinity_np(pthread_self(), sizeof set_, &set_) == 0;
#endif
    }
    void restore() const {
#if defined(__linux__)
        if (saved_) pthread_setaffinity_np(pthread_self(), sizeof set_, &set_);
#endif
    }

private:
#if defined(__linux__)
    cpu_set_t set_;
#endif
    bool saved_ = false;
};

}  // namespace pelkar::cpu
