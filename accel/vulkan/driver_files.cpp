// The Vulkan loader takes VK_DRIVER_FILES (else VK_ICD_FILENAMES) as a
// colon-separated list of driver manifests and of directories that hold them;
// a variable that is set, even to nothing, replaces its own search, and
// VK_ADD_DRIVER_FILES adds to whichever search is made. The
// Debian 12 loader (1.3.239) reads an entry whose name ends in ".json" as a
// manifest and any other as a directory, and says nothing of an entry that
// gives it no file to read: a typo then looks like a machine without drivers.
#include "driver_files.hpp"

#include <dirent.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <pelkar/back_end/text.hpp>

namespace pelkar::detail::vulkan {
namespace {

bool is_manifest_name(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

bool holds_a_manifest(const std::string& directory) {
    DIR* const listing = opendir(directory.c_str());
    if (!listing) return false;
    bool found = false;
    while (const dirent* entry = readdir(listing))
        if (is_manifest_name(entry->d_name)) found = true;
    closedir(listing);
    return found;
}

// Why the loader reads no driver from `entry`, or empty when it may.
std::string why_unused(const std::string& entry) {
    struct stat status;
    const bool exists = stat(entry.c_str(), &status) == 0;
    if (is_manifest_name(entry)) {
        if (!exists) return "";  // the loader says it cannot open it
        if (S_ISDIR(status.st_mode)) return "a directory whose name ends in .json, read by the loader as a manifest";
        if (status.st_size == 0) return "an empty file";
        return "";
    }
    if (!exists) return "which does not exist";
    if (!S_ISDIR(status.st_mode)) return "a file whose name does not end in .json, read by the loader as a directory";
    if (!holds_a_manifest(entry)) return "a directory with no driver manifest (*.json) in it";
    return "";
}

// One line for each entry of `setting`, the variable `name`, that gives
// the loader no driver; whether any entry was there.
bool check_entries(const char* name, std::string_view setting, std::vector<std::string>& problems) {
    bool any = false;
    for (std::size_t start = 0; start <= setting.size();) {
        const std::size_t end = std::min(setting.find(':', start), setting.size());
        const std::string entry(setting.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;
        any = true;
        if (const std::string why = why_unused(entry); !why.empty())
            problems.push_back("Vulkan: " + std::string(name) + " names " + quoted(entry) + ", " + why +
                               ", so the loader finds no driver there");
    }
    return any;
}

}  // namespace

std::vector<std::string> driver_file_problems() {
    // The loader ignores these variables in a program run with raised
    // privileges.
    if (getauxval(AT_SECURE) != 0) return {};
    std::vector<std::string> problems;
    const char* name = "VK_DRIVER_FILES";
    const char* value = std::getenv(name);
    if (!value) value = std::getenv(name = "VK_ICD_FILENAMES");
    if (value && !check_entries(name, value, problems))
        problems.push_back("Vulkan: " + std::string(name) +
                           " is set but names nothing, so the loader looks for no driver at all");
    // Read beside either of them, or beside the loader's own search; an
    // empty one adds nothing, which is no fault.
    if (const char* added = std::getenv("VK_ADD_DRIVER_FILES")) check_entries("VK_ADD_DRIVER_FILES", added, problems);
    return problems;
}

}  // namespace pelkar::detail::vulkan
