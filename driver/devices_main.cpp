// pelkar_devices: every accelerator the engine finds, with the limits it plans
// with, the default one marked, and what failed while they were being found.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <pelkar/accel.hpp>

namespace {

constexpr std::string_view kHelp =
    "usage: pelkar_devices [--help]\n"
    "\n"
    "Lists every accelerator that pelkar finds on this machine: its device path\n"
    "(what to choose it by), its kind, its description, and the limits that the\n"
    "reduction engine plans with, and which one is the default.\n"
    "What failed while the accelerators were being found (a Vulkan driver that\n"
    "would not start, say) is written to standard error, one line each.\n"
    "\n"
    "Environment:\n"
    "  PELKAR_ACCELERATOR  chooses the default accelerator of every pelkar\n"
    "                      program: a device path as listed here, or a kind:\n"
    "                      discrete, integrated, virtual, cpu or host (the first\n"
    "                      accelerator of that kind). Unset or empty: a discrete\n"
    "                      GPU, else an integrated one, else a virtual one, else\n"
    "                      the host emulation.\n"
    "\n"
    "Exit status: 0; 1 when PELKAR_ACCELERATOR names no accelerator; 2 for a bad\n"
    "argument.\n";

// "128 MiB", "1.5 GiB"; bytes below 1 KiB as they are.
std::string scaled(std::uint64_t bytes) {
    constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    const bool whole = value == static_cast<double>(static_cast<std::uint64_t>(value));
    char text[32];
    std::snprintf(text, sizeof text, whole ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

// "134217728 bytes (128 MiB)".
std::string bytes_text(std::uint64_t bytes) {
    return bytes < 1024 ? std::to_string(bytes) + " bytes" : std::to_string(bytes) + " bytes (" + scaled(bytes) + ")";
}

void write_accelerator(std::ostream& out, int index, const pelkar::accelerator& a, bool is_default) {
    const auto& limits = a.get_limits();
    out << "ACC" << index << ": " << a.get_device_path() << (is_default ? " (default)" : "") << "\n"
        << "    kind                 = " << pelkar::kind_name(a.get_kind()) << "\n"
        << "    description          = " << a.get_description() << "\n"
        << "    threads per tile     = " << limits.max_tile_size << "\n"
        << "    elements per binding = " << limits.max_binding_bytes / sizeof(std::uint32_t) << " ("
        << scaled(limits.max_binding_bytes) << ")\n"
        << "    binding alignment    = " << limits.binding_alignment << " bytes\n"
        << "    largest allocation   = " << bytes_text(limits.max_allocation_bytes) << "\n";
    for (std::size_t i = 0; i < limits.heaps.size(); ++i)
        out << "    memory heap " << i << "        = " << bytes_text(limits.heaps[i].size_bytes)
            << (limits.heaps[i].device_local ? ", device-local" : ", host") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << kHelp;
            return 0;
        }
        std::cerr << "pelkar_devices: unknown argument; see pelkar_devices --help\n";
        return 2;
    }

    try {
        const auto all = pelkar::accelerator::get_all();
        for (const auto& problem : pelkar::accelerator::get_discovery_problems())
            std::cerr << "pelkar_devices: warning: " << problem << "\n";

        std::optional<pelkar::accelerator> chosen;
        std::string refused;
        try {
            chosen.emplace();
        } catch (const pelkar::runtime_exception& e) {
            refused = e.what();
        }

        std::cout << "Accelerators: " << all.size() << "\n"
                  << "=================\n";
        for (std::size_t i = 0; i < all.size(); ++i)
            write_accelerator(std::cout, static_cast<int>(i), all[i], chosen && all[i] == *chosen);
        std::cout << "\n";
        if (!chosen) {
            std::cout << "Default: none (" << pelkar::accelerator::choice_variable << " names no accelerator)\n";
            std::cerr << "pelkar_devices: " << refused << "\n";
            return 1;
        }
        std::cout << "Default: " << chosen->get_device_path();
        if (const auto setting = pelkar::accelerator::get_default_setting(); !setting.empty())
            std::cout << ", chosen by " << pelkar::accelerator::choice_variable << "=" << setting << "\n";
        else
        {
            std::cout << ", the first of: ";
            for (const pelkar::device_kind kind : pelkar::kGpuPreference) std::cout << pelkar::kind_name(kind) << " GPU, ";
            std::cout << "host emulation\n";
        }
    } catch (const pelkar::runtime_exception& e) {
        std::cerr << "pelkar_devices: " << e.what() << " (result code 0x" << std::hex << e.get_error_code() << ")\n";
        return 1;
    }
    return 0;
}
