// What the loader would make of the driver manifests a user names
// (VK_DRIVER_FILES, or the older VK_ICD_FILENAMES, and VK_ADD_DRIVER_FILES).
// Private to accel/vulkan/.
#pragma once

#include <string>
#include <vector>

namespace pelkar::detail::vulkan {

// One line for each entry of the setting that the loader would read no
// driver from, and that it would pass over in silence: a path that does not
// exist, an empty manifest, a directory without manifests. A missing or
// malformed manifest file the loader reports itself. Empty when no such
// variable is set.
std::vector<std::string> driver_file_problems();

}  // namespace pelkar::detail::vulkan
