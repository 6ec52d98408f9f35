/*
 * Holds two constant tables, the device profiles and the calls a fault can hit, with the lookups
 * and the parser that work on them. A profile is found by its key and handed out as a pointer into
 * the table. A fault text is split at commas, each key is matched against the call table, and the
 * call number lands in the plan's list at that call's index. Later the plan is asked, with a call
 * and its running number, whether this one fails, and the same index gives the result to return.
 * Nothing here changes after start-up, so no locking is needed.
 */
#include "config.hpp"

#include <algorithm>
#include <charconv>

namespace pelkar_profile_layer {
namespace {

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
// A flag of a heap, not of a memory type: the heaps' column takes this one and the types' column
// kLocal.
constexpr VkMemoryHeapFlags kLocalHeap = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
// The shift is done in 64 bits, so that products such as 16 * kGiB do not overflow.
constexpr VkDeviceSize kGiB = VkDeviceSize{1} << 30;

// Limits as such parts report them; the memory as their drivers lay it out.
const std::array<Profile, 5> kProfiles{{
    {"minimum",
     VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
     "pelkar profile: Vulkan minimum",
     128,
     {128, 128, 64},
     16384,
     1u << 27,
     256,
     256,
     kGiB,
     1,
     {{{kGiB, kLocalHeap}}},
     1,
     {{{kLocal | kVisible | kCoherent, 0}}}},
    {"raspberry_pi",
     VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
     "pelkar profile: Raspberry Pi class",
     256,
     {256, 256, 256},
     16384,
     1u << 30,
     256,
     256,
     kGiB,
     1,
     {{{2 * kGiB, kLocalHeap}}},
     1,
     {{{kLocal | kVisible | kCoherent, 0}}}},
    {"discrete",
     VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
     "pelkar profile: desktop discrete",
     1024,
     {1024, 1024, 64},
     49152,
     0xffffffffu,
     16,
     64,
     4292870144u,
     2,
     {{{8 * kGiB, kLocalHeap}, {16 * kGiB, 0}}},
     3,
     {{{kLocal, 0}, {kVisible | kCoherent, 1}, {kVisible | kCoherent | kCached, 1}}}},
    {"mali",
     VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
     "pelkar profile: Mali-style unified",
     512,
     {512, 512, 512},
     32768,
     1u << 27,
     256,
     64,
     2 * kGiB,
     1,
     {{{4 * kGiB, kLocalHeap}}},
     2,
     {{{kLocal | kVisible | kCoherent, 0}, {kLocal | kVisible | kCached, 0}}}},
    // Beyond what Vulkan allows (it promises one host-coherent type): a
    // unified-memory device whose every mappable type needs flushes and
    // invalidations, so that each one a program leaves out shows.
    {"non_coherent",
     VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
     "pelkar profile: no coherent memory",
     512,
     {512, 512, 512},
     32768,
     1u << 27,
     256,
     64,
     2 * kGiB,
     1,
     {{{4 * kGiB, kLocalHeap}}},
     2,
     {{{kLocal | kVisible | kCached, 0}, {kLocal | kVisible, 0}}}},
}};

// One row per value of Call; the row's position is the link between the two.
struct CallInfo {
    std::string_view key;
    std::string_view function;
    VkResult result;
};

// Indexed by the value of Call, so the rows must stay in the order of that enumeration. A row out
// of place would make a fault return another call's error.
constexpr std::array<CallInfo, kCallCount> kCalls{{
    {"instance", "vkCreateInstance", VK_ERROR_INITIALIZATION_FAILED},
    {"enumerate", "vkEnumeratePhysicalDevices", VK_ERROR_INITIALIZATION_FAILED},
    {"device", "vkCreateDevice", VK_ERROR_INITIALIZATION_FAILED},
    {"allocate", "vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY},
    {"submit", "vkQueueSubmit", VK_ERROR_DEVICE_LOST},
    {"wait", "vkWaitForFences", VK_ERROR_DEVICE_LOST},
    {"pipeline", "vkCreateComputePipelines", VK_ERROR_OUT_OF_HOST_MEMORY},
}};

// The list for the error message, built from the table so that a new row shows up in it by itself.
std::string keys_of_calls() {
    std::string keys;
    for (const auto& call : kCalls) keys += (keys.empty() ? "" : ", ") + std::string(call.key);
    return keys;
}

}  // namespace

// The match is exact and case-sensitive. The pointer leads into the constant table, so nobody
// frees it.
const Profile* find_profile(std::string_view key) {
    const auto found =
        std::find_if(kProfiles.begin(), kProfiles.end(), [&](const Profile& profile) { return profile.key == key; });
    return found == kProfiles.end() ? nullptr : &*found;
}

std::string profile_keys() {
    std::string keys;
    for (const auto& profile : kProfiles) keys += (keys.empty() ? "" : ", ") + std::string(profile.key);
    return keys;
}

std::string_view fault_key(Call call) { return kCalls[static_cast<std::size_t>(call)].key; }
std::string_view function_name(Call call) { return kCalls[static_cast<std::size_t>(call)].function; }
VkResult fault_result(Call call) { return kCalls[static_cast<std::size_t>(call)].result; }

// The 0 that a bare key leaves matches whatever the number is. With "submit:2,submit:5" the list
// is {2, 5}, and the calls numbered 2 and 5 fail.
bool FaultPlan::fires(Call call, std::uint64_t number) const {
    const auto& numbers = at[static_cast<std::size_t>(call)];
    return std::any_of(numbers.begin(), numbers.end(), [&](std::uint64_t k) { return k == 0 || k == number; });
}

std::optional<FaultPlan> parse_faults(std::string_view text, std::string& error) {
    FaultPlan plan;
    if (text.empty()) return plan;
    std::size_t start = 0;
    // "<=" lets an empty item after a trailing comma be seen and refused: for "wait," start is 5
    // after the first item, equal to the size, and the empty item matches no key. Without a comma,
    // start ends one past the size and the loop stops.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        start = comma + 1;

        const std::size_t colon = item.find(':');
        const std::string_view key = item.substr(0, colon);
        const auto call = std::find_if(kCalls.begin(), kCalls.end(), [&](const CallInfo& c) { return c.key == key; });
        if (call == kCalls.end()) {
            error = "unknown fault \"" + std::string(item) + "\" (items are KEY or KEY:K, KEY one of " +
                    keys_of_calls() + ")";
            return std::nullopt;
        }
        // Stays 0 for an item without a colon, which fires() reads as every call.
        std::uint64_t k = 0;
        if (colon != std::string_view::npos) {
            const std::string_view number = item.substr(colon + 1);
            const auto [end, code] = std::from_chars(number.data(), number.data() + number.size(), k);
            // The number must fill the whole rest of the item: "submit:3x", "submit:" and a number
            // too large for 64 bits are refused. So is 0, since it would silently mean every call.
            if (number.empty() || code != std::errc() || end != number.data() + number.size() || k == 0) {
                error = "fault \"" + std::string(item) + "\" needs a call number K of 1 or more after the colon";
                return std::nullopt;
            }
        }
        plan.at[static_cast<std::size_t>(call - kCalls.begin())].push_back(k);
    }
    return plan;
}

}  // namespace pelkar_profile_layer
