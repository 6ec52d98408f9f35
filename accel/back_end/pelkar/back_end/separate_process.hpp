// Work done in a process of its own, for a back end whose discovery loads
// more than the program may ever use. Private to accel/.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace pelkar::detail {

struct SeparateRun {
    bool started = false;   // false: no process was made (none could be, or this one runs several threads)
    bool answered = false;  // the work returned, and all it returned came back
    std::string answer;
    // When started but not answered, how the process ended: "was ended by
    // signal 11 (Segmentation fault)", say.
    std::string failure;
};

// Runs `work` in a child process forked from this one and brings back what
// it returns. What the work loads and keeps (a driver's libraries, their
// address space) goes with that process, and so does a crash, an abort, or a
// hang past `limit`, after which the child is killed; the child also ends
// when this process does. It leaves by _exit: none of this program's exit
// handlers, static destructors or stream buffers run there. A process of
// several threads forks nothing (started is false). Never throws.
SeparateRun run_separately(const std::function<std::string()>& work, std::chrono::seconds limit) noexcept;

// Runs `work`, the listing of `back_end`'s devices, in a process of its own:
// the listing program (pelkar_lister, built and installed with the engine),
// started afresh, which a program of any number of threads may do; it runs
// the back end's find_devices, which reaches this call and runs `work`
// there. Where that program cannot start, as run_separately. What that
// process writes to standard error goes to `said` when it is a descriptor
// (a driver's last words before it aborts, say). Never throws.
SeparateRun list_separately(std::string_view back_end, const std::function<std::string()>& work,
                            std::chrono::seconds limit, int said = -1) noexcept;

// The listing program's side. Its command line is: the build's key, the back
// end, the pid of the process that started it. True when this process may
// list for that process (the key is this build's, the process still runs);
// list_separately for that back end then answers it and ends this process.
bool serve_listing(int argc, char** argv) noexcept;
// The listing program's exit status when its key is another build's, so
// that the next program found is tried.
inline constexpr int kListerOfAnotherBuild = 121;
// Its exit status when it was asked for a back end that lists in no process of its own.
inline constexpr int kListerHasNoListing = 122;

}  // namespace pelkar::detail
