// Work done in a process of its own, forked from this one, for a back end
// whose discovery loads more than the program may ever use. Private to accel/.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace pelkar::detail {

struct SeparateRun {
    bool started = false;   // false: no process was made (none could be, or this one runs several threads)
    bool answered = false;  // the work returned, and all it returned came back
    std::string answer;
    // When started but not answered, how the process ended: "was ended by
    // signal 11 (Segmentation fault)", say.
    std::string failure;
};

// Runs `work` in a child process and brings back what it returns. What the
// work loads and keeps (a driver's libraries, their address space) goes with
// that process, and so does a crash, an abort, or a hang past `limit`, after
// which the child is killed. The child leaves by _exit: none of this
// program's exit handlers, static destructors or stream buffers run there.
// Never throws.
SeparateRun run_separately(const std::function<std::string()>& work, std::chrono::seconds limit) noexcept;

}  // namespace pelkar::detail
