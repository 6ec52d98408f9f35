// pelkar_devices: every accelerator the engine finds, with the limits it plans
// with, the default one marked, and what failed while they were being found.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pelkar/accel.hpp>
#include "pelkar_version.hpp"

namespace {

// The order of default kinds near the end is spelled out by hand, while first_of_text builds the
// same order from kGpuPreference: a change to that array has to be repeated here. The JSON keys
// and exit statuses described here are likewise fixed by write_json, json_limit, written and main.
constexpr std::string_view kHelp =
    "usage: pelkar_devices [--json] [--help] [--version]\n"
    "\n"
    "Lists every accelerator that pelkar finds on this machine: its device path\n"
    "(what to choose it by), its kind, its description, and the limits that the\n"
    "reduction engine plans with, and which one is the default.\n"
    "What failed while the accelerators were being found (a Vulkan driver that\n"
    "would not start, say) is written to standard error, one line each.\n"
    "\n"
    "  --json  the same as one JSON object on standard output, for scripts:\n"
    "          \"accelerators\" (each with its path, kind, description, limits,\n"
    "          heaps and whether it is the default; a limit of 2^53 or more,\n"
    "          which is no cap, is null), \"default\" (its path and\n"
    "          why it was chosen; null when PELKAR_ACCELERATOR names none) and\n"
    "          \"problems\" (what failed while they were being found, which then\n"
    "          stays off standard error).\n"
    "\n"
    "Environment:\n"
    "  PELKAR_ACCELERATOR  chooses the default accelerator of every pelkar\n"
    "                      program: a device path as listed here, or a kind:\n"
    "                      discrete, integrated, virtual, cpu or host (the first\n"
    "                      accelerator of that kind). Unset or empty: a discrete\n"
    "                      GPU, else an integrated one, else a virtual one, else\n"
    "                      the host emulation.\n"
    "\n"
    "Exit status: 0; 1 when PELKAR_ACCELERATOR names no accelerator or the list\n"
    "cannot be written; 2 for a bad argument.\n";

// "128 MiB", "1.5 GiB"; bytes below 1 KiB as they are.
std::string scaled(std::uint64_t bytes) {
    // One name for each value that unit can reach, 0 to 6; the loop's bound of 6 must follow the
    // length of this table.
    constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 134217728 is divided twice, to 131072 and then 128, and becomes "128 MiB"; 1610612736 is
    // divided three times and becomes "1.5 GiB". 2^64 - 1 rounds to 2^64 as a double and ends as
    // "16 EiB", so the units suffice for the whole range of the argument.
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    // The loop has brought the value below 1024, so the cast back to an integer is in range. A
    // value with no fraction is printed without ".0".
    const bool whole = value == static_cast<double>(static_cast<std::uint64_t>(value));
    char text[32];
    std::snprintf(text, sizeof text, whole ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

// "134217728 bytes (128 MiB)".
std::string bytes_text(std::uint64_t bytes) {
    // Below 1 KiB the scaled form would only repeat the count, so 512 gives "512 bytes" with
    // nothing in parentheses.
    return bytes < 1024 ? std::to_string(bytes) + " bytes" : std::to_string(bytes) + " bytes (" + scaled(bytes) + ")";
}

// Writes the text entry of one accelerator; index is its position in the list, from 0. The binding
// limit is shown as whole 32-bit elements, rounded down: 134217728 bytes read "33554432 (128
// MiB)". An accelerator that reports no heaps simply has no heap lines.
void write_accelerator(std::ostream& out, int index, const pelkar::accelerator& a, bool is_default) {
    const auto& limits = a.get_limits();
    out << "ACC" << index << ": " << a.get_device_path() << (is_default ? " (default)" : "") << "\n"
        << "    kind                 = " << pelkar::kind_name(a.get_kind()) << "\n"
        << "    description          = " << a.get_description() << "\n"
        << "    threads per tile     = " << limits.max_tile_size << "\n"
        << "    tiles per launch     = " << limits.max_tile_count << "\n"
        << "    elements per binding = " << limits.max_binding_bytes / sizeof(std::uint32_t) << " ("
        << scaled(limits.max_binding_bytes) << ")\n"
        << "    binding alignment    = " << limits.binding_alignment << " bytes\n"
        << "    largest allocation   = " << bytes_text(limits.max_allocation_bytes) << "\n";
    for (std::size_t i = 0; i < limits.heaps.size(); ++i)
        out << "    memory heap " << i << "        = " << bytes_text(limits.heaps[i].size_bytes)
            << (limits.heaps[i].device_local ? ", device-local" : ", host") << "\n";
}

// The exit status once everything is written: 1, with one line on standard
// error, when standard output could not take it (a full disk, a closed
// descriptor), since the listing is then lost.
int written(int status) {
    // Cleared so that a value left by some earlier, unrelated call is not reported as the reason
    // the output was lost.
    errno = 0;
    std::cout.flush();
    // The stream's error state is sticky, so this also notices a write that failed long before the
    // flush. A status of 1 from the listing passes through unchanged when the output is whole.
    if (std::cout.good()) return status;
    // Saved before anything goes to standard error, since those writes may change errno
    // themselves.
    const int why = errno;
    std::cerr << "pelkar_devices: could not write to standard output";
    if (why != 0) std::cerr << ": " << std::strerror(why);
    std::cerr << "\n";
    return 1;
}

// A JSON string: UTF-8 kept, control characters escaped, and a byte that
// begins no valid UTF-8 sequence replaced by U+FFFD, so the output always parses.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    // The step is left to the branches, because one pass consumes from one to four bytes.
    for (std::size_t i = 0; i < text.size();) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
        // and be taken for control characters.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            ++i;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
            ++i;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
        } else {
            // The sequence length promised by the lead byte. Continuation bytes and 0xc0 and 0xc1
            // get 0; bytes from 0xf5 up fall through to 3, which is why the next line tests the
            // upper bound again.
            const std::size_t length = byte >= 0xf0 && byte < 0xf5 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
            // The length is checked against the end of the text before the loop reads any
            // following byte, so a sequence cut off at the end is refused without reading past it.
            bool valid = length > 0 && byte < 0xf5 && i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k)
                valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (valid) {
                out.append(text.substr(i, length));
                i += length;
            } else {
                // Only the lead byte is given up, and the next byte is judged afresh: 0xc3
                // followed by "A" gives U+FFFD and then "A", while a three-byte sequence cut after
                // two bytes gives U+FFFD twice.
                out += "\xef\xbf\xbd";
                ++i;
            }
        }
    }
    return out + "\"";
}

// A limit as a JSON number, or null where it is no cap at all: 2^53 and
// beyond (the host emulation's 2^64 - 1 bytes), which readers that hold
// numbers as doubles (JavaScript, jq) would round, are more than any memory.
std::string json_limit(std::uint64_t value) {
    // Every integer below 2^53 has an exact double, so 9007199254740991 is still written as a
    // number and 9007199254740992 becomes null.
    constexpr std::uint64_t kExactInDoubles = std::uint64_t{1} << 53;
    return value < kExactInDoubles ? std::to_string(value) : "null";
}

// "the first of: discrete GPU, integrated GPU, virtual GPU, host emulation".
std::string first_of_text() {
    // Each GPU kind brings its own trailing comma, so the host emulation can be appended as the
    // last choice whatever the number of kinds.
    std::string text = "the first of: ";
    for (const pelkar::device_kind kind : pelkar::kGpuPreference)
        text += std::string(pelkar::kind_name(kind)) + " GPU, ";
    return text + "host emulation";
}

// Writes the whole object by hand: separators go before each element but the first, so no list
// ends in a comma. `refused` is used only when `chosen` is empty, and then holds the reason. Text
// that comes from the runtime must pass through json_string, or a quote in a description would
// break the object.
void write_json(std::ostream& out, const std::vector<pelkar::accelerator>& all,
                const std::optional<pelkar::accelerator>& chosen, const std::string& refused) {
    out << "{\n  \"accelerators\": [";
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& a = all[i];
        const auto& limits = a.get_limits();
        out << (i ? "," : "") << "\n    {\"path\": " << json_string(a.get_device_path())
            << ", \"kind\": " << json_string(pelkar::kind_name(a.get_kind()))
            << ", \"description\": " << json_string(a.get_description())
            << ",\n     \"limits\": {\"threads_per_tile\": " << limits.max_tile_size
            << ", \"tiles_per_launch\": " << limits.max_tile_count
            << ", \"bytes_per_binding\": " << json_limit(limits.max_binding_bytes)
            << ", \"binding_alignment\": " << limits.binding_alignment
            << ", \"largest_allocation\": " << json_limit(limits.max_allocation_bytes) << "},\n     \"heaps\": [";
        for (std::size_t h = 0; h < limits.heaps.size(); ++h)
            out << (h ? ", " : "") << "{\"size_bytes\": " << json_limit(limits.heaps[h].size_bytes)
                << ", \"device_local\": " << (limits.heaps[h].device_local ? "true" : "false") << "}";
        // With no default chosen, the left side stops the comparison before the empty optional is
        // read, and every entry says false.
        out << "],\n     \"default\": " << (chosen && a == *chosen ? "true" : "false") << "}";
    }
    out << "\n  ],\n  \"default\": ";
    const auto setting = pelkar::accelerator::get_default_setting();
    // "default_error" appears only beside a null default, so a script can test either key.
    if (!chosen) {
        out << "null,\n  \"default_error\": " << json_string(refused);
    } else {
        out << "{\"path\": " << json_string(chosen->get_device_path()) << ", \"chosen_by\": ";
        if (!setting.empty())
            out << json_string(std::string(pelkar::accelerator::choice_variable) + "=" + std::string(setting));
        else
            out << json_string(first_of_text());
        out << "}";
    }
    out << ",\n  \"problems\": [";
    const auto& problems = pelkar::accelerator::get_discovery_problems();
    for (std::size_t i = 0; i < problems.size(); ++i) out << (i ? "," : "") << "\n    " << json_string(problems[i]);
    out << (problems.empty() ? "]" : "\n  ]") << "\n}\n";
}

// Lists everything even when the default cannot be made, so that the user sees which paths could
// be chosen instead. Returns 0 with a default and 1 without; main passes that on through written,
// which flushes the output.
int list_accelerators(bool json) {
    const auto all = pelkar::accelerator::get_all();
    // In JSON the problems are part of the object, not warnings beside it.
    if (!json)
        for (const auto& problem : pelkar::accelerator::get_discovery_problems())
            std::cerr << "pelkar_devices: warning: " << problem << "\n";

    std::optional<pelkar::accelerator> chosen;
    std::string refused;
    // Constructing the default accelerator is what resolves the setting. If that throws, the
    // optional stays empty, and the message is kept until the listing has been written.
    try {
        chosen.emplace();
    } catch (const pelkar::runtime_exception& e) {
        refused = e.what();
    }
    if (json) {
        write_json(std::cout, all, chosen, refused);
        if (chosen) return 0;
        // The reason is also in the object, but is repeated on standard error in JSON mode, unlike
        // the discovery problems.
        std::cerr << "pelkar_devices: " << refused << "\n";
        return 1;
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
        std::cout << ", " << first_of_text() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    // Arguments act in order, and the first that ends the program wins: "--json --help" prints the
    // help and returns 0, while an unknown argument before --help returns 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << kHelp;
            return written(0);
        }
        if (argument == "--version") {
            std::cout << "pelkar_devices " << pelkar::kVersion << "\n";
            return written(0);
        }
        if (argument == "--json") {
            json = true;
            continue;
        }
        std::cerr << "pelkar_devices: unknown argument \"" << argument << "\"; see pelkar_devices --help\n";
        return 2;
    }

    // Failures other than a refused default arrive here, such as one thrown while the accelerators
    // are listed; part of the listing may already have been written.
    try {
        return written(list_accelerators(json));
    } catch (const pelkar::runtime_exception& e) {
        std::cerr << "pelkar_devices: " << e.what() << " (result code 0x" << std::hex << e.get_error_code() << ")\n";
        return 1;
    }
}
