// The engine on a simulated device (VK_LAYER_PELKAR_device_profile): the
// device the layer reports, and the faults it injects into Vulkan calls.
// profiles.cmake runs each case as a process of its own, since the device list
// and the layer's counts of calls last for the process; PELKAR_DEVICE_PROFILE,
// PELKAR_DEVICE_PROFILE_FAULTS and PELKAR_FAULT_STEP come from there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include "reduction/launch_plan.hpp"
#include "tests/child_process.hpp"

extern char** environ;

namespace {

using pelkar::array;
using pelkar::array_view;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::uint32_t> random_values(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> values(count);
    for (auto& v : values) v = static_cast<std::uint32_t>(random());
    return values;
}

std::uint32_t sum_of(std::span<const std::uint32_t> values) {
    return std::accumulate(values.begin(), values.end(), std::uint32_t{0});
}

// The one Vulkan accelerator that the profile runs show; lavapipe is the only
// Vulkan device on the machines these tests run on.
std::optional<pelkar::accelerator> vulkan_device() {
    for (const auto& a : pelkar::accelerator::get_all())
        if (std::string(a.get_device_path()).starts_with("vulkan:")) return a;
    return std::nullopt;
}

// What a profile makes the device report (tests/vulkan/profile_layer/README.md)
// and what the engine must then plan: the driver's 2^24 elements in one launch
// per pass on each, since every binding holds 64 MiB.
struct Profile {
    const char* name;
    const char* device_name;
    pelkar::device_kind kind;
    std::uint32_t max_tile_size;
    std::uint64_t max_binding_bytes;
    std::uint32_t binding_alignment;
    std::uint64_t max_allocation_bytes;
    std::uint32_t tile_size_cap;
};

constexpr Profile kProfiles[] = {
    {"minimum", "pelkar profile: Vulkan minimum", pelkar::device_kind::integrated_gpu, 128, 1ull << 27, 256, 1ull << 30,
     128},
    {"raspberry_pi", "pelkar profile: Raspberry Pi class", pelkar::device_kind::integrated_gpu, 256, 1ull << 30, 256,
     1ull << 30, 256},
    {"discrete", "pelkar profile: desktop discrete", pelkar::device_kind::discrete_gpu, 1024, (1ull << 32) - 1, 16,
     1ull << 31, 512},
    {"mali", "pelkar profile: Mali-style unified", pelkar::device_kind::integrated_gpu, 512, 1ull << 27, 256,
     1ull << 31, 512},
};

// The standard output of `program`, run with the layer's variables removed
// from the environment: the device list of the machine as it is.
std::string output_without_the_layer(const char* program) {
    pelkar_test::Environment unset;
    for (char** variable = environ; *variable; ++variable) {
        const std::string text(*variable);
        if (text.starts_with("VK_INSTANCE_LAYERS=") || text.starts_with("PELKAR_DEVICE_PROFILE"))
            unset.emplace_back(text.substr(0, text.find('=')), std::nullopt);
    }
    return pelkar_test::run_child(program, {.environment = unset}).out;
}

// Under a profile the one Vulkan device is lavapipe dressed as the profile:
// its name, kind and limits, a path of its own, and the default accelerator.
// Prints the plan of the driver's 2^24-element pass on it.
TEST(ProfileDevice, IsTheSimulatedGpuAndTheDefault) {
    const std::string profile = environment("PELKAR_DEVICE_PROFILE");
    const auto expected =
        std::find_if(std::begin(kProfiles), std::end(kProfiles), [&](const Profile& p) { return profile == p.name; });
    ASSERT_NE(expected, std::end(kProfiles)) << "PELKAR_DEVICE_PROFILE names no known profile: \"" << profile << "\"";
    const auto device = vulkan_device();
    ASSERT_TRUE(device) << "no Vulkan device is listed under the profile";
    const std::string path(device->get_device_path());
    EXPECT_TRUE(std::string(device->get_description()).starts_with(expected->device_name)) << device->get_description();
    EXPECT_EQ(device->get_kind(), expected->kind);
    int vulkan_devices = 0;
    for (const auto& a : pelkar::accelerator::get_all())
        vulkan_devices += std::string(a.get_device_path()).starts_with("vulkan:");
    EXPECT_EQ(vulkan_devices, 1) << "a Vulkan device besides the simulated one is listed";
    EXPECT_EQ(pelkar::accelerator().get_device_path(), path) << "the simulated GPU is not the default accelerator";

    const auto& limits = device->get_limits();
    EXPECT_EQ(limits.max_tile_size, expected->max_tile_size);
    EXPECT_EQ(limits.max_binding_bytes, expected->max_binding_bytes);
    EXPECT_EQ(limits.binding_alignment, expected->binding_alignment);
    EXPECT_EQ(limits.max_allocation_bytes, expected->max_allocation_bytes);

    // The same machine without the layer lists lavapipe under another path.
    const std::string plain = output_without_the_layer(PELKAR_DEVICES_PATH);
    std::smatch lavapipe;
    ASSERT_TRUE(std::regex_search(plain, lavapipe, std::regex("ACC[0-9]+: (vulkan:[0-9a-f:]+)")))
        << "pelkar_devices without the layer lists no Vulkan device:\n"
        << plain;
    EXPECT_NE(lavapipe[1].str(), path) << "the profile's device has lavapipe's own path";

    // The plan of the driver's pass, as reduce() makes it.
    const std::uint32_t n = 1u << 24;
    const std::uint32_t cap = pelkar::tile_size_cap(limits.max_tile_size);
    const pelkar::LaunchPlan plan = pelkar::plan_launch(n, cap);
    array data(static_cast<int>(n), {}, device->get_default_view());
    int launches = 0;
    for (array_view<std::uint32_t> rest(data);; ++launches) {
        const int bindable = rest.bindable_extent();
        if (bindable == rest.get_extent()) {
            ++launches;
            break;
        }
        rest = rest.section(bindable, rest.get_extent() - bindable);
    }
    EXPECT_EQ(cap, expected->tile_size_cap);
    EXPECT_EQ(launches, 1) << "the driver's pass must be one launch where a binding holds 64 MiB";
    EXPECT_EQ(pelkar::Reducer(device->get_default_view()).reduce(array_view<std::uint32_t>(data)), 0u);
    std::printf(
        "plan for n = 2^24 on %s (%s): tile size %u, %u tiles, %s instance, %d launch(es) per pass, then %u "
        "partial sums added on the host\n",
        profile.c_str(), path.c_str(), plan.tile_size, plan.tile_count, plan.pow2 ? "pow2" : "general", launches,
        plan.tile_count * static_cast<std::uint32_t>(launches));
}

// A short session on the device, one pelkar call per step, each checked;
// a fault the layer injects fails exactly the step whose Vulkan call it hits.
class Session {
public:
    Session() : device_(vulkan_device()) {}

    bool has_device() const { return device_.has_value(); }
    pelkar::accelerator_view view() const { return device_->get_default_view(); }
    // How each of the device's failures starts: its name.
    std::string named() const { return "Vulkan device \"" + std::string(device_->get_device_path()) + "\""; }

    struct Step {
        const char* name;
        std::function<void()> run;
    };

    // In order: opening the device and making the kernels (a Reducer), an
    // array and its upload, a reduce, a read-back, a write, a reduce of a
    // section, a reduce of host memory, which goes through staging, and a
    // fill-device Reducer, which makes its own kernel and reduces.
    std::vector<Step> steps() {
        return {
            {"reducer", [this] { reducer_.emplace(view()); }},
            {"array", [this] { data_.emplace(static_cast<int>(values_.size()), values_, view()); }},
            {"reduce", [this] { EXPECT_EQ(reducer().reduce(whole()), sum_of(values_)); }},
            {"read_back",
             [this] {
                 std::vector<std::uint32_t> back(1001);
                 pelkar::copy(whole().section(17, 1001), array_view<std::uint32_t>(1001, back));
                 EXPECT_TRUE(std::equal(back.begin(), back.end(), values_.begin() + 17)) << "read-back";
             }},
            {"write",
             [this] {
                 // Writes the values they already have, so that sums stay known.
                 std::vector<std::uint32_t> part(values_.begin() + 5000, values_.begin() + 6000);
                 pelkar::copy(array_view<std::uint32_t>(1000, part), whole().section(5000, 1000));
             }},
            {"reduce_section",
             [this] {
                 EXPECT_EQ(reducer().reduce(whole().section(3, 100000)), sum_of(std::span(values_).subspan(3, 100000)));
             }},
            {"reduce_host_memory",
             [this] {
                 std::vector<std::uint32_t> copy = values_;
                 EXPECT_EQ(reducer().reduce(array_view<std::uint32_t>(static_cast<int>(copy.size()), copy)),
                           sum_of(values_));
             }},
            {"fill_reducer",
             [this] {
                 // A kernel that fails for want of memory is that failure, not
                 // a quiet fall-back to the default plan.
                 pelkar::Reducer filling(view(), pelkar::fill_device);
                 EXPECT_EQ(filling.reduce(whole()), sum_of(values_));
             }},
        };
    }

    // Whether a step that makes an object failed without keeping it.
    bool left_nothing(const char* step) const {
        const std::string name(step);
        if (name == "reducer") return !reducer_.has_value();
        if (name == "array") return !data_.has_value();
        return true;
    }

    // Drops what the session made; nothing may hang or leak on the way out.
    void clear() {
        reducer_.reset();
        data_.reset();
    }

private:
    pelkar::Reducer& reducer() {
        if (!reducer_) reducer_.emplace(view());
        return *reducer_;
    }
    array_view<std::uint32_t> whole() {
        if (!data_) data_.emplace(static_cast<int>(values_.size()), values_, view());
        return array_view<std::uint32_t>(*data_);
    }

    std::optional<pelkar::accelerator> device_;
    const std::vector<std::uint32_t> values_ = random_values(300007, 11);
    std::optional<pelkar::Reducer> reducer_;
    std::optional<array> data_;
};

// A fault case from profiles.cmake: the step that the fault must fail, and the
// Vulkan call that the message must name.
struct FaultCase {
    std::string step;
    std::string call;
};

std::optional<FaultCase> fault_case(const char* kind) {
    const std::string faults = environment("PELKAR_DEVICE_PROFILE_FAULTS");
    if (!faults.starts_with(kind)) return std::nullopt;
    EXPECT_NE(environment("PELKAR_FAULT_STEP"), "") << "PELKAR_FAULT_STEP names no step";
    return FaultCase{environment("PELKAR_FAULT_STEP"), environment("PELKAR_FAULT_CALL")};
}

std::string step_names(const std::vector<Session::Step>& steps) {
    std::string names;
    for (const auto& step : steps) names += std::string(names.empty() ? "" : ", ") + step.name;
    return names;
}

// allocate:k or pipeline:k: the step that makes the k-th call fails with
// kOutOfDeviceMemory and a message naming the call; every step before it
// and after it is right, the failed step tried again is right, and so is the
// whole session run once more with the same Reducer.
TEST(VulkanFaults, OutOfMemoryFailsTheCallThatMetItAndNothingElse) {
    std::optional<FaultCase> fault = fault_case("allocate:");
    if (!fault) fault = fault_case("pipeline:");
    if (!fault) GTEST_SKIP() << "needs PELKAR_DEVICE_PROFILE_FAULTS=allocate:k or pipeline:k";
    Session session;
    ASSERT_TRUE(session.has_device());
    const auto steps = session.steps();
    std::string failed_at;
    for (const auto& step : steps) {
        try {
            step.run();
        } catch (const pelkar::runtime_exception& e) {
            ASSERT_TRUE(failed_at.empty()) << "a second step failed, " << step.name << ": " << e.what();
            failed_at = step.name;
            RecordProperty("failure", e.what());
            std::printf("injected %s failed step %s: code 0x%08X, %s\n",
                        environment("PELKAR_DEVICE_PROFILE_FAULTS").c_str(), step.name, e.get_error_code(), e.what());
            EXPECT_EQ(e.get_error_code(), pelkar::kOutOfDeviceMemory) << e.what();
            EXPECT_TRUE(std::string(e.what()).starts_with(session.named())) << e.what();
            EXPECT_NE(std::string(e.what()).find(fault->call), std::string::npos) << e.what();
            EXPECT_TRUE(session.left_nothing(step.name)) << step.name << " failed but kept what it made";
            step.run();  // the same call once more
        }
    }
    EXPECT_EQ(failed_at, fault->step) << "steps: " << step_names(steps);
    // Once more, with the same Reducer.
    for (const auto& step : std::span(steps).subspan(1)) step.run();
    session.clear();
}

// submit:k or wait:k: the device is lost at that call. The step that makes it
// fails with kDeviceLost and a message naming the call; every later step, and
// a Reducer or array made anew, fails at once in the same words without
// waiting for work that never completes; the host emulation goes on.
TEST(VulkanFaults, LostDeviceFailsEveryLaterCallAtOnce) {
    std::optional<FaultCase> fault = fault_case("submit:");
    if (!fault) fault = fault_case("wait:");
    if (!fault) GTEST_SKIP() << "needs PELKAR_DEVICE_PROFILE_FAULTS=submit:k or wait:k";
    Session session;
    ASSERT_TRUE(session.has_device());
    auto steps = session.steps();
    steps.push_back({"new_reducer", [&] { pelkar::Reducer again(session.view()); }});
    steps.push_back({"new_array", [&] { array(16, std::vector<std::uint32_t>(16, 1), session.view()); }});
    std::string failed_at;
    for (const auto& step : steps) {
        try {
            step.run();
            EXPECT_TRUE(failed_at.empty()) << step.name << " succeeded on a lost device";
        } catch (const pelkar::runtime_exception& e) {
            EXPECT_EQ(e.get_error_code(), pelkar::kDeviceLost) << step.name << ": " << e.what();
            EXPECT_TRUE(std::string(e.what()).starts_with(session.named())) << step.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(fault->call), std::string::npos) << step.name << ": " << e.what();
            if (failed_at.empty()) {
                failed_at = step.name;
                RecordProperty("failure", e.what());
                std::printf("injected %s failed step %s: code 0x%08X, %s\n",
                            environment("PELKAR_DEVICE_PROFILE_FAULTS").c_str(), step.name, e.get_error_code(),
                            e.what());
            } else {
                // Refused before any work: the device is known to be lost.
                EXPECT_NE(std::string(e.what()).find("is lost and takes no more work"), std::string::npos)
                    << step.name << ": " << e.what();
            }
        }
    }
    EXPECT_EQ(failed_at, fault->step) << "steps: " << step_names(steps);
    session.clear();

    const pelkar::accelerator_view host = pelkar::accelerator("host").get_default_view();
    const auto values = random_values(5000, 13);
    array on_host(static_cast<int>(values.size()), values, host);
    EXPECT_EQ(pelkar::Reducer(host).reduce(array_view<std::uint32_t>(on_host)), sum_of(values));
}

}  // namespace
