// What the tests that run pelkar_devices and the benchmark program share:
// a run as a user makes it, the listing parsed, the reference this process
// lists itself (with PELKAR_ACCELERATOR unset), and the report's shape.
// Each run is a process of its own, since the accelerators are found once
// per process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pelkar/accel.hpp>
#include "tests/child_process.hpp"

namespace pelkar_test {

struct ProgramRun {
    int exit_code;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
    bool timed_out = false;
};

inline ProgramRun run(const char* program, const Environment& environment,
                      const std::vector<std::string>& arguments = {}, Output output = Output::pipe) {
    const pelkar_test::ChildRun child =
        pelkar_test::run_child(program, {.arguments = arguments, .environment = environment, .output = output});
    return {child.exit_code(), child.out, child.err, child.timed_out};
}

inline ProgramRun devices(const Environment& environment) { return run(PELKAR_DEVICES_PATH, environment); }

// The accelerators as pelkar_devices lists them: (path, kind word), and the
// path marked as the default.
struct Listing {
    std::vector<std::pair<std::string, std::string>> accelerators;
    std::vector<std::string> descriptions;  // in the same order
    std::string marked_default;
};

inline Listing parse_listing(const std::string& out) {
    Listing listing;
    const std::regex header(R"(ACC[0-9]+: (\S+)( \(default\))?)");
    const std::regex kind(R"(    kind                 = (\S+))");
    const std::regex description(R"(    description          = (.*))");
    std::istringstream lines(out);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, header)) {
            listing.accelerators.emplace_back(match[1], "");
            listing.descriptions.emplace_back();
            if (match[2].matched) listing.marked_default = match[1];
        } else if (std::regex_match(line, match, kind) && !listing.accelerators.empty()) {
            listing.accelerators.back().second = match[1];
        } else if (std::regex_match(line, match, description) && !listing.descriptions.empty()) {
            listing.descriptions.back() = match[1];
        }
    }
    return listing;
}

inline std::vector<std::string> paths_of(const Listing& listing) {
    std::vector<std::string> paths;
    for (const auto& entry : listing.accelerators) paths.push_back(entry.first);
    return paths;
}

// The reference: what this process lists with PELKAR_ACCELERATOR unset.
struct Reference {
    std::vector<std::pair<std::string, std::string>> accelerators;  // path, kind word
    std::vector<std::string> paths;
    std::vector<std::string> descriptions;
    std::vector<std::string> vulkan_paths;
    std::vector<std::string> opencl_paths;
    std::vector<std::string> without_vulkan;  // what a broken Vulkan set-up leaves
    std::vector<std::string> without_opencl;  // what a broken OpenCL set-up leaves
    std::string default_path;
};

inline const Reference& reference() {
    static const Reference made = [] {
        unsetenv("PELKAR_ACCELERATOR");
        Reference r;
        for (const auto& a : pelkar::accelerator::get_all()) {
            const std::string path(a.get_device_path());
            r.accelerators.emplace_back(path, std::string(pelkar::kind_name(a.get_kind())));
            r.paths.push_back(path);
            r.descriptions.emplace_back(a.get_description());
            (path.starts_with("vulkan:") ? r.vulkan_paths : r.without_vulkan).push_back(path);
            (path.starts_with("opencl:") ? r.opencl_paths : r.without_opencl).push_back(path);
        }
        r.default_path = pelkar::accelerator().get_device_path();
        return r;
    }();
    return made;
}

// Whether this build has the back end `name`, from the build's own list.
constexpr bool built_with(std::string_view name) {
#define PELKAR_BACK_END(back_end) \
    if (name == #back_end) return true;
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
    return false;
}

// In CI a Vulkan build must find lavapipe: a missing device fails there.
inline bool vulkan_required() { return built_with("vulkan") && std::getenv("CI") != nullptr; }

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The report with its figures masked: the same shape on every run.
inline std::string report_shape(const std::string& out) {
    return std::regex_replace(out, std::regex("[0-9][0-9.e+]*|inf"), "#");
}

inline const std::string& reference_report_shape() {
    static const std::string shape = [] {
        const ProgramRun r = run(PELKAR_PROGRAM_PATH, {{"PELKAR_ACCELERATOR", std::nullopt}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return report_shape(r.out);
    }();
    return shape;
}

}  // namespace pelkar_test
