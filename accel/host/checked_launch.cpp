/*
 * Runs a kernel on the host one thread at a time and stops at the first misuse of tile-shared
 * memory: a race between two barriers, a read of an entry not yet written, or an index out of
 * range. run_checked() goes through tiles and phases in order and shuffles the threads within each
 * phase. The kernel is handed one Watch as its shared memory, which must be told of a new tile,
 * then a barrier, then the current thread before any access. A fault leaves as a runtime_exception
 * that gives the seed.
 */
#include "checked_launch.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar::detail {
namespace {

constexpr std::uint32_t kNobody = 0xFFFFFFFF;

// Tile-shared memory of one tile, with who wrote and who read each entry
// since the last barrier. Records the first fault and then stands still.
class Watch final : public WatchedSharedMemory {
public:
    // The vectors start as zeros, and 0 in writer_ would mean thread 0, so barrier() has to run
    // before the first access to put kNobody there.
    explicit Watch(std::uint32_t size) : words_(size), written_(size), writer_(size), readers_(size) {}

    void start_tile(std::mt19937& random) {
        for (auto& word : words_) word = static_cast<std::uint32_t>(random());  // garbage, as on a device
        // Cleared for each tile but not by barrier(): what one phase wrote may be read in a later
        // phase, but not in the next tile.
        std::fill(written_.begin(), written_.end(), false);
    }

    void barrier() {
        std::fill(writer_.begin(), writer_.end(), kNobody);
        std::fill(readers_.begin(), readers_.end(), Readers{kNobody, kNobody});
    }

    void set_thread(std::uint32_t thread) { thread_ = thread; }
    const std::optional<std::string>& fault() const { return fault_; }

    std::uint32_t read(std::uint32_t index) override {
        if (fault_ || !inside(index)) return 0;
        const std::uint32_t writer = writer_[index];
        if (!written_[index])
            return fail("thread " + who() + " reads entry " + std::to_string(index) + ", which no thread has written");
        // Catches the case where the writer ran first; when the reader ran first, write() finds it
        // in readers_. A thread may read back its own entry.
        if (writer != kNobody && writer != thread_)
            return fail("thread " + who() + " reads entry " + std::to_string(index) + ", which thread " +
                        std::to_string(writer) + " wrote since the last barrier");
        Readers& readers = readers_[index];
        if (readers.first == kNobody)
            readers.first = thread_;
        else if (readers.first != thread_ && readers.second == kNobody)
            readers.second = thread_;
        return words_[index];
    }

    void write(std::uint32_t index, std::uint32_t value) override {
        if (fault_ || !inside(index)) return;
        const std::uint32_t writer = writer_[index];
        if (writer != kNobody && writer != thread_) {
            fail("threads " + std::to_string(writer) + " and " + who() + " both write entry " + std::to_string(index) +
                 " between two barriers");
            return;
        }
        const Readers& readers = readers_[index];
        // With readers 2 and 5, a write by thread 2 finds 5 and a write by thread 7 finds 2. With
        // thread 2 as the only reader, its own write finds kNobody and passes.
        const std::uint32_t other_reader = readers.first != thread_ ? readers.first : readers.second;
        if (other_reader != kNobody) {
            fail("thread " + who() + " writes entry " + std::to_string(index) + ", which thread " +
                 std::to_string(other_reader) + " read since the last barrier");
            return;
        }
        writer_[index] = thread_;
        written_[index] = true;
        words_[index] = value;
    }

private:
    struct Readers {
        std::uint32_t first, second;  // two distinct readers are enough to see any other one
    };

    bool inside(std::uint32_t index) {
        if (index < words_.size()) return true;
        fail("thread " + who() + " reaches entry " + std::to_string(index) + ", beyond the tile's " +
             std::to_string(words_.size()));
        return false;
    }

    std::uint32_t fail(std::string what) {
        fault_ = std::move(what);
        return 0;
    }

    std::string who() const { return std::to_string(thread_); }

    std::vector<std::uint32_t> words_;
    std::vector<bool> written_;
    std::vector<std::uint32_t> writer_;
    std::vector<Readers> readers_;
    std::uint32_t thread_ = 0;
    std::optional<std::string> fault_;
};

}  // namespace

void run_checked(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t seed) {
    std::mt19937 random(seed);
    Watch watch(kernel.tile_shared_words);
    std::vector<std::uint32_t> order(kernel.tile_size);
    std::iota(order.begin(), order.end(), 0u);

    for (std::uint32_t tile = 0; tile < launch.tile_count; ++tile) {
        watch.start_tile(random);
        for (std::uint32_t phase = 0; phase < build.phase_count; ++phase) {
            watch.barrier();
            std::shuffle(order.begin(), order.end(), random);
            for (std::uint32_t thread : order) {
                watch.set_thread(thread);
                // One thread per call, so that the number given to set_thread() fits each access
                // made in it.
                build.checked_phase(launch, tile, phase, thread, thread + 1, watch);
                // A fault does not interrupt the kernel code: the thread runs on, reading zeros
                // and losing its shared writes, until the phase returns here.
                if (watch.fault())
                    throw runtime_exception("Checked launch of " + std::string(kernel.name) + ", tile " +
                                                std::to_string(tile) + ": " + *watch.fault() + " (seed " +
                                                std::to_string(seed) + ").",
                                            kUnspecifiedFailure);
            }
        }
    }
}

}  // namespace pelkar::detail
