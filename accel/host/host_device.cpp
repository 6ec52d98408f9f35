// The host emulation's one device: its team, what it reports, and the
// memory a launch works in.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "hook_state.hpp"
#include "host_device.hpp"

namespace pelkar::detail {
namespace {

// The stack libgomp gives each thread of a team: OMP_STACKSIZE, else
// GOMP_STACKSIZE, a number and a unit (B, K, M or G; K when none), read as
// libgomp reads them; 0, the system's default, when neither is valid.
std::size_t openmp_stack_bytes() {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* const text = std::getenv(name);
        if (!text) continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long long size = std::strtoull(text, &end, 10);
        if (end == text || errno != 0) continue;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        unsigned long long unit = 1024;
        switch (std::tolower(static_cast<unsigned char>(*end))) {
        case '\0': break;
        case 'b': unit = 1, ++end; break;
        case 'k': ++end; break;
        case 'm': unit = 1024 * 1024, ++end; break;
        case 'g': unit = 1024 * 1024 * 1024, ++end; break;
        default: continue;
        }
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        if (*end != '\0' || size > std::numeric_limits<std::size_t>::max() / unit) continue;
        return static_cast<std::size_t>(size * unit);
    }
    return 0;
}

// Threads that wait until all of them have started.
struct StartingThreads {
    std::mutex mutex;
    std::condition_variable all_started;
    bool started = false;

    static void* wait(void* self) {
        auto& threads = *static_cast<StartingThreads*>(self);
        std::unique_lock lock(threads.mutex);
        threads.all_started.wait(lock, [&] { return threads.started; });
        return nullptr;
    }
};

}  // namespace

// libgomp ends the process, in its own words, when it cannot create a
// team's threads (under an address-space limit, each takes a stack of
// RLIMIT_STACK's size). So before a calling thread's first region of a team
// this large, as many threads as the team adds are started here, all alive
// at once as libgomp keeps them, and ended; one that cannot be is a
// runtime_exception. libgomp keeps its threads for each calling thread, so
// this is once per calling thread and team size.
void HostDevice::check_team_can_start(std::uint32_t team) {
    thread_local std::uint32_t largest_started = 1;
    if (team <= largest_started) return;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;  // left to libgomp
    if (const std::size_t stack = openmp_stack_bytes()) pthread_attr_setstacksize(&attributes, stack);
    StartingThreads gate;
    std::vector<pthread_t> threads;
    threads.reserve(team - 1);
    int error = 0;
    while (threads.size() + 1 < team) {
        pthread_t thread;
        if ((error = pthread_create(&thread, &attributes, &StartingThreads::wait, &gate)) != 0) break;
        threads.push_back(thread);
    }
    {
        const std::lock_guard lock(gate.mutex);
        gate.started = true;
    }
    gate.all_started.notify_all();
    for (const pthread_t thread : threads) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        throw runtime_exception("host emulation: a team of " + std::to_string(team) + " threads cannot start: only " +
                                    std::to_string(threads.size() + 1) + " of them could be created (" +
                                    std::system_category().message(error) + "); OMP_NUM_THREADS sets a smaller team",
                                kUnspecifiedFailure);
    largest_started = team;
}

std::uint32_t HostDevice::team_bound() {
    // Read once, as the team's pinning reads the processors once: each
    // omp_get_num_procs() asks the kernel for the process's affinity
    // (about 0.26 us here, half the fixed cost of a launch).
    static const std::uint32_t bound = static_cast<std::uint32_t>(std::max(1, omp_get_num_procs())) * kTeamPerProcessor;
    return bound;
}

const accelerator_limits& HostDevice::limits() const {
    if (const auto* testing = limits_override()) return *testing;
    return limits_;
}

std::string HostDevice::description_of(std::uint32_t team) {
    return "pelkar host emulation (" + std::to_string(team) + (team == 1 ? " thread)" : " threads)");
}

// Starts the team and pins it, and makes the memory a launch works in,
// so that the first launch costs what later ones do.
void HostDevice::prepare(const Kernel& kernel) {
    const HostKernel& build = build_of(kernel);
    std::lock_guard lock(launch_mutex_);
    const std::uint32_t team = requested_team();
    const std::size_t tiles = std::max<std::size_t>(1, kPreparedThreads / kernel.tile_size);
    reserve(team, tiles, kernel.tile_shared_words);
    reserve_pieces(team, tiles * build.piece_words);
    if (team == started_team_ || team == 1) return;
    on_pinned_team(team, [](std::uint32_t, std::uint32_t) {});
    started_team_ = team;
}

// A kernel without a host build is refused, by prepare() as by launch().
const HostKernel& HostDevice::build_of(const Kernel& kernel) {
    const HostKernel* const build = host_build_of(kernel);
    if (!build)
        throw runtime_exception("Kernel " + std::string(kernel.name) + " has no build for the host emulation.",
                                kInvalidArgument);
    return *build;
}

// Grows, never shrinks, what a launch works in: after prepare() a launch
// of up to kPreparedThreads threads allocates nothing.
void HostDevice::reserve(std::uint32_t team, std::size_t tiles, std::uint32_t tile_shared_words) {
    if (runs_.capacity() < team) runs_.reserve(team);
    if (joined_.size() < team) joined_.resize(team);
    for (auto& joined : joined_)
        if (joined.size() < team) joined.resize(team);
    if (tile_starts_.size() < tiles + 1) tile_starts_.resize(tiles + 1);
    if (arrivals_.size() < tiles) arrivals_ = std::vector<std::atomic<std::uint32_t>>(tiles);
    // One line more, so that the first run's can start on a cache line.
    const std::size_t words = team * whole_lines(tile_shared_words) + kWordsPerLine;
    if (tile_shared_.size() < words) tile_shared_.resize(words);
}

void HostDevice::reserve_pieces(std::uint32_t team, std::size_t words) {
    if (pieces_.size() < team) pieces_.resize(team);
    // One line more, so that each worker's pieces start on a line of their own.
    for (auto& pieces : pieces_)
        if (pieces.size() < words + kWordsPerLine) pieces.resize(words + kWordsPerLine);
}

// Tiles of any size, and buffers as large as the address space: the
// emulation's memory is the host's.
accelerator_limits HostDevice::host_limits() {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    const std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
    accelerator_limits limits{std::numeric_limits<std::uint32_t>::max(),
                              std::numeric_limits<std::size_t>::max(),
                              sizeof(std::uint32_t),
                              std::numeric_limits<std::size_t>::max(),
                              // A 32-bit build addresses no more than its address space.
                              {{std::min<std::uint64_t>(memory, std::numeric_limits<std::size_t>::max()), true}}};
    limits.max_tile_count = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    return limits;
}

namespace {

// The team asked for, as the caller gave it: libgomp keeps an
// OMP_NUM_THREADS past int's range modulo 2^32 (99999999999 is read as
// 1215752191), so a value that OpenMP read so is named as it was written.
std::string asked_text(std::uint32_t asked) {
    if (const char* given = std::getenv("OMP_NUM_THREADS")) {
        const std::string_view text(given);
        const std::string_view first = text.substr(0, text.find(','));  // the outermost level's
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), value);
        if (error == std::errc() && end == first.data() + first.size() && value != asked &&
            static_cast<std::uint32_t>(value) == asked)
            return std::string(first);
    }
    return std::to_string(asked);
}

}  // namespace

namespace host {

// Nothing can fail here: the host emulation needs no driver. A team asked
// for beyond its bound is cut, and said so once.
std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems) {
    if (const std::uint32_t asked = HostDevice::asked_team(), bound = HostDevice::team_bound(); asked > bound)
        problems.push_back("host emulation: " + asked_text(asked) + " threads asked for (OMP_NUM_THREADS), more than " +
                           std::to_string(HostDevice::kTeamPerProcessor) + " for each of the " +
                           std::to_string(bound / HostDevice::kTeamPerProcessor) +
                           " processors this process may run on; the team has " + std::to_string(bound));
    return {std::make_shared<HostDevice>()};
}

}  // namespace host
}  // namespace pelkar::detail
