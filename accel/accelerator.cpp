// The list of accelerators and the choice of the default one.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <pelkar/back_end/device.hpp>
#include <pelkar/back_end/internals.hpp>
#include <pelkar/back_end/text.hpp>

// Each back end compiled into the engine, in the order CMake lists them
// (pelkar_back_end() in the top-level CMakeLists.txt): the host emulation first.
#define PELKAR_BACK_END(name)                                                              \
    namespace pelkar::detail::name {                                                       \
    std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems); \
    }
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END

namespace pelkar {
namespace {

struct Discovery {
    std::vector<std::shared_ptr<detail::Device>> devices;
    std::vector<std::string> problems;
    pid_t maker = 0;  // the process that listed them
};

// The process that listed the devices, once it has; read by every use.
std::atomic<pid_t> listing_process{0};

// Found once per process; a back end that fails outright costs its own
// devices only. Never destroyed: a program's exit handlers, and the static
// destructors of objects made before pelkar's first use, run after the
// destructors of what was made later, and may still use an accelerator.
const Discovery& found_once() {
    static const Discovery& found = *new Discovery([] {
        Discovery d;
        d.maker = getpid();
#define PELKAR_BACK_END(name)                                                                               \
    try {                                                                                                   \
        for (auto& device : detail::name::find_devices(d.problems)) d.devices.push_back(std::move(device)); \
    } catch (const std::exception& e) {                                                                     \
        d.problems.push_back(std::string(#name " back end: no device listed: ") + e.what());                \
    }
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
        return d;
    }());
    listing_process.store(found.maker, std::memory_order_relaxed);
    return found;
}

// The devices' threads (libgomp's team, the drivers') and their locks do not
// survive fork: a child forked after the list was made would wait for good
// on what only the parent has.
void refuse_other_process(pid_t maker) {
    if (const pid_t here = getpid(); here != maker)
        throw runtime_exception("Invalid - pelkar's accelerators were listed in process " + std::to_string(maker) +
                                    ", and this is process " + std::to_string(here) +
                                    ", forked from it: their threads and drivers did not come along, so a "
                                    "forked child cannot use them; use pelkar in a process started afresh "
                                    "(exec), or fork before the first use.",
                                kUnspecifiedFailure);
}

const Discovery& discovery() {
    const Discovery& found = found_once();
    refuse_other_process(found.maker);
    return found;
}

const std::vector<std::shared_ptr<detail::Device>>& all_devices() { return discovery().devices; }

}  // namespace

// Lower is preferred: the GPUs in kGpuPreference's order, then the host
// emulation, then the kinds never chosen by default.
int detail::default_rank(device_kind kind) {
    // One past the last GPU rank. With three kinds in kGpuPreference, say, they get ranks 0 to 2,
    // the host emulation 3 and everything else 4.
    constexpr int kGpus = static_cast<int>(std::size(kGpuPreference));
    for (int rank = 0; rank < kGpus; ++rank)
        if (kGpuPreference[rank] == kind) return rank;
    // The last rank filters nothing out by itself: such a device loses to each lower rank, but
    // choose_default() still picks it when the list holds no other.
    return kind == device_kind::host_emulation ? kGpus : kGpus + 1;
}

namespace {

// The kinds that PELKAR_ACCELERATOR may name.
constexpr device_kind kNamedKinds[] = {device_kind::discrete_gpu, device_kind::integrated_gpu, device_kind::virtual_gpu,
                                       device_kind::cpu, device_kind::host_emulation};

// The most of a PELKAR_ACCELERATOR value that its refusal shows.
constexpr std::size_t kShownInput = 100;

std::string listed_paths() {
    std::string text;
    for (const auto& device : all_devices()) text += (text.empty() ? "" : ", ") + device->path();
    return text.empty() ? "none" : text;
}

std::string kind_names() {
    std::string text;
    for (const device_kind kind : kNamedKinds) text += (text.empty() ? "" : ", ") + std::string(kind_name(kind));
    return text;
}

// The default accelerator, or why there is none, settled once per process.
struct DefaultChoice {
    std::string setting;  // PELKAR_ACCELERATOR, empty when unset
    std::shared_ptr<detail::Device> device;
    std::string error;  // set when device is null
};

// Tries the lowest rank if nothing is set, otherwise an exact path and then a kind name. A failure
// is put into error instead of thrown, so that the static in default_choice() is still initialised
// and the setting can be asked for afterwards.
DefaultChoice choose_default() {
    DefaultChoice choice;
    // Read once and only compared, never used as a file name or a command.
    if (const char* value = std::getenv(std::string(accelerator::choice_variable).c_str())) choice.setting = value;
    const auto& devices = all_devices();

    // A variable that is set but empty counts as unset.
    if (choice.setting.empty()) {
        // min_element returns the first of equals, so among devices of one rank the earliest
        // listed wins: ranks 3, 0, 0 give the second device.
        const auto best = std::min_element(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
            return detail::default_rank(a->kind()) < detail::default_rank(b->kind());
        });
        if (best != devices.end())
            choice.device = *best;
        else
            choice.error = "Invalid - no accelerator was found.";
        return choice;
    }

    // Paths come before kinds, so a path spelled like a kind name would win. The comparison is
    // exact, case included.
    const auto named = std::find_if(devices.begin(), devices.end(),
                                    [&](const auto& device) { return device->path() == choice.setting; });
    if (named != devices.end()) {
        choice.device = *named;
        return choice;
    }

    const std::string variable(accelerator::choice_variable);
    for (const device_kind kind : kNamedKinds) {
        if (choice.setting != kind_name(kind)) continue;
        const auto first =
            std::find_if(devices.begin(), devices.end(), [kind](const auto& device) { return device->kind() == kind; });
        if (first != devices.end()) {
            choice.device = *first;
        } else {
            // A known kind without a device is an error and does not fall back on the ranking;
            // otherwise a run could land on other hardware than was asked for.
            choice.error = "Invalid - " + variable + " is " + detail::quoted(choice.setting, kShownInput) +
                           ", but no accelerator is of that kind; the paths are: " + listed_paths() + ".";
        }
        return choice;
    }
    choice.error = "Invalid - " + variable + " is " + detail::quoted(choice.setting, kShownInput) +
                   ", which names no accelerator; give one of the paths (" + listed_paths() + ") or a kind (" +
                   kind_names() + ").";
    return choice;
}

const DefaultChoice& default_choice() {
    static const DefaultChoice& choice = *new DefaultChoice(choose_default());  // never destroyed, as the list
    return choice;
}

// Throws the stored error again on each call, since a failed choice is kept like a good one.
std::shared_ptr<detail::Device> default_device() {
    const auto& choice = default_choice();
    if (!choice.device) throw runtime_exception(choice.error, kInvalidArgument);
    return choice.device;
}

// The name default_accelerator is tested first and never looked up among the paths, so it may
// throw the error of the default choice instead of the one below.
std::shared_ptr<detail::Device> device_at(std::string_view path) {
    if (path == accelerator::default_accelerator) return default_device();
    for (const auto& device : all_devices())
        if (device->path() == path) return device;
    throw runtime_exception("Invalid - no accelerator has the device path \"" + std::string(path) + "\".",
                            kInvalidArgument);
}

}  // namespace

void detail::refuse_forked_use() {
    // Nothing listed yet, nothing to use: no listing made just to check.
    if (const pid_t maker = listing_process.load(std::memory_order_relaxed); maker != 0) refuse_other_process(maker);
}

accelerator::accelerator() : device_(default_device()) {}
accelerator::accelerator(std::string_view device_path) : device_(device_at(device_path)) {}
// Does no lookup: device must not be null, as the getters below dereference it.
accelerator::accelerator(std::shared_ptr<detail::Device> device) : device_(std::move(device)) {}

std::vector<accelerator> accelerator::get_all() {
    std::vector<accelerator> list;
    for (const auto& device : all_devices()) list.push_back(accelerator(device));
    return list;
}

const std::vector<std::string>& accelerator::get_discovery_problems() { return discovery().problems; }
// Points into the static choice, so the view outlives the call. The first call also runs
// discovery, and a setting that matched nothing is returned without a throw.
std::string_view accelerator::get_default_setting() { return default_choice().setting; }

std::string_view accelerator::get_device_path() const { return device_->path(); }
std::string_view accelerator::get_description() const { return device_->description(); }
device_kind accelerator::get_kind() const { return device_->kind(); }
const accelerator_limits& accelerator::get_limits() const { return device_->limits(); }
accelerator_view accelerator::get_default_view() const { return accelerator_view(device_); }

accelerator_view::accelerator_view(std::shared_ptr<detail::Device> device) : device_(std::move(device)) {}
accelerator accelerator_view::get_accelerator() const { return accelerator(device_); }

}  // namespace pelkar
