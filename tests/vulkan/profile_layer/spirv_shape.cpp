/*
 * Reads a SPIR-V module's words once, up to its first function, and works out the workgroup size
 * of one GLCompute entry point and the bytes its Workgroup variables take. read fills tables keyed
 * by result id, specialize overwrites constants in them, and workgroup_size and shared_bytes then
 * only look things up, so the calls must come in that order. Array lengths and id-based sizes stay
 * ids until the lookup, which is how specialized values reach them. An id that cannot be resolved
 * gives nullopt, not a guess.
 */
#include "spirv_shape.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelkar_profile_layer {
namespace {

// The few opcodes and enumerants of the SPIR-V grammar that the shape needs.
enum Op : std::uint32_t {
    kOpEntryPoint = 15,
    kOpExecutionMode = 16,
    kOpTypeBool = 20,
    kOpTypeInt = 21,
    kOpTypeFloat = 22,
    kOpTypeVector = 23,
    kOpTypeMatrix = 24,
    kOpTypeArray = 28,
    kOpTypeStruct = 30,
    kOpTypePointer = 32,
    kOpConstant = 43,
    kOpConstantComposite = 44,
    kOpSpecConstant = 50,
    kOpSpecConstantComposite = 51,
    kOpFunction = 54,
    kOpVariable = 59,
    kOpDecorate = 71,
    kOpExecutionModeId = 331,
};
constexpr std::uint32_t kMagic = 0x07230203;
constexpr std::uint32_t kGLCompute = 5;
constexpr std::uint32_t kLocalSize = 17;
// LocalSize carries its three sizes as literals, LocalSizeId as ids of constants; hence the two
// separate fields in Module.
constexpr std::uint32_t kLocalSizeId = 38;
constexpr std::uint32_t kDecorationSpecId = 1;
constexpr std::uint32_t kDecorationBuiltIn = 11;
constexpr std::uint32_t kBuiltInWorkgroupSize = 25;
constexpr std::uint32_t kStorageWorkgroup = 4;
// From SPIR-V 1.4 on an entry point lists every global variable it uses.
constexpr std::uint32_t kVersionListingAllGlobals = 0x00010400;

// In bytes. align is never zero, because the rounding below divides by it. size is not rounded up
// to align, so code that places several in a row does that itself.
struct Layout {
    std::uint64_t size;
    std::uint64_t align;
};

// Copies all it keeps, so nothing here points into the caller's words once read returns.
class Module {
public:
    bool read(std::span<const std::uint32_t> words, std::string_view entry);
    void specialize(const VkSpecializationInfo* info);
    std::optional<std::array<std::uint64_t, 3>> workgroup_size() const;
    std::optional<std::uint64_t> shared_bytes() const;

private:
    std::optional<std::uint64_t> constant(std::uint32_t id) const;
    std::optional<Layout> layout(std::uint32_t type, int depth) const;

    std::uint32_t version_ = 0;
    std::optional<std::uint32_t> entry_;
    std::vector<std::uint32_t> interface_;
    std::optional<std::array<std::uint32_t, 3>> local_size_;
    std::optional<std::array<std::uint32_t, 3>> local_size_ids_;
    std::optional<std::uint32_t> workgroup_size_builtin_;
    // Result id to SpecId. Several ids may share one SpecId, so specialize searches by value.
    std::unordered_map<std::uint32_t, std::uint32_t> constant_ids_;
    // Raw bits by result id, without the sign or width of the constant's type.
    std::unordered_map<std::uint32_t, std::uint64_t> constants_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> composites_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> types_;    // opcode, then operands past the id
    std::vector<std::pair<std::uint32_t, std::uint32_t>> shared_variables_;  // id, pointer type
};

// A literal string: its bytes packed into words, ended by a zero byte.
std::optional<std::string_view> literal_string(std::span<const std::uint32_t> operands, std::size_t& words_used) {
    const char* bytes = reinterpret_cast<const char*>(operands.data());
    const std::size_t available = operands.size() * 4;
    const void* end = std::memchr(bytes, 0, available);
    if (!end) return std::nullopt;
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - bytes);
    // The terminator always takes part of a word: "abc" uses one word, "main" uses 4 / 4 + 1 = 2.
    words_used = length / 4 + 1;
    return std::string_view(bytes, length);
}

bool Module::read(std::span<const std::uint32_t> words, std::string_view entry) {
    if (words.size() < 5 || words[0] != kMagic) return false;
    version_ = words[1];
    // Kept for all entry points and filtered after the scan, once the id of the wanted one is
    // known.
    std::vector<std::pair<std::uint32_t, std::array<std::uint32_t, 4>>> modes;  // entry, mode and three operands

    for (std::size_t at = 5; at < words.size();) {
        const std::uint32_t opcode = words[at] & 0xffff;
        const std::uint32_t count = words[at] >> 16;
        // A zero count would keep the loop on the same word for ever, and a count past the end
        // would make the subspan invalid.
        if (count == 0 || at + count > words.size()) return false;
        const std::span<const std::uint32_t> operands = words.subspan(at + 1, count - 1);
        at += count;
        if (opcode == kOpFunction) break;  // the globals are all declared before the first function

        switch (opcode) {
        case kOpEntryPoint: {
            if (operands.size() < 3 || operands[0] != kGLCompute) break;
            std::size_t used = 0;
            const auto name = literal_string(operands.subspan(2), used);
            if (!name || *name != entry) break;
            entry_ = operands[1];
            // The interface ids follow the name. For "main", used is 2, so they start at operand
            // 4.
            interface_.assign(operands.begin() + 2 + static_cast<std::ptrdiff_t>(used), operands.end());
            break;
        }
        case kOpExecutionMode:
        case kOpExecutionModeId:
            // The entry, the mode and three sizes make five operands; a mode of any other length
            // is no workgroup size.
            if (operands.size() == 5)
                modes.push_back({operands[0],
                                 {opcode == kOpExecutionModeId ? kLocalSizeId : operands[1], operands[2], operands[3],
                                  operands[4]}});
            break;
        case kOpDecorate:
            // Decorations come before the constants they name, so the id is only noted here and
            // its default value arrives later.
            if (operands.size() == 3 && operands[1] == kDecorationSpecId) constant_ids_[operands[0]] = operands[2];
            if (operands.size() == 3 && operands[1] == kDecorationBuiltIn && operands[2] == kBuiltInWorkgroupSize)
                workgroup_size_builtin_ = operands[0];
            break;
        case kOpTypeBool:
        case kOpTypeInt:
        case kOpTypeFloat:
        case kOpTypeVector:
        case kOpTypeMatrix:
        case kOpTypeArray:
        case kOpTypeStruct:
        case kOpTypePointer:
            if (operands.empty()) return false;
            // Example: an array type 7 of element type 5 with length constant 6 is stored under 7
            // as {28, 5, 6}. layout and shared_bytes index into this form.
            types_[operands[0]] = {opcode};
            types_[operands[0]].insert(types_[operands[0]].end(), operands.begin() + 1, operands.end());
            break;
        case kOpConstant:
        case kOpSpecConstant:
            // One word for types up to 32 bits, two (low word first) for 64.
            if (operands.size() == 3) constants_[operands[1]] = operands[2];
            if (operands.size() == 4) constants_[operands[1]] = operands[2] | (std::uint64_t{operands[3]} << 32);
            break;
        case kOpConstantComposite:
        case kOpSpecConstantComposite:
            if (operands.size() >= 2) composites_[operands[1]].assign(operands.begin() + 2, operands.end());
            break;
        case kOpVariable:
            // Operands are the pointer type, the variable's id and the storage class.
            if (operands.size() >= 3 && operands[2] == kStorageWorkgroup)
                shared_variables_.emplace_back(operands[1], operands[0]);
            break;
        default: break;
        }
    }
    if (!entry_) return false;
    for (const auto& [target, mode] : modes) {
        if (target != *entry_) continue;
        if (mode[0] == kLocalSize) local_size_ = {mode[1], mode[2], mode[3]};
        if (mode[0] == kLocalSizeId) local_size_ids_ = {mode[1], mode[2], mode[3]};
    }
    return true;
}

// Needs the tables that read fills. An entry it cannot use is skipped, and the constant then keeps
// the module's default.
void Module::specialize(const VkSpecializationInfo* info) {
    if (!info || !info->pData) return;
    for (std::uint32_t i = 0; i < info->mapEntryCount; ++i) {
        const VkSpecializationMapEntry& entry = info->pMapEntries[i];
        // At most eight bytes, so the copy fits in value; a shorter one leaves the upper bytes
        // zero.
        if (entry.size == 0 || entry.size > 8 || entry.offset + entry.size > info->dataSize) continue;
        std::uint64_t value = 0;
        std::memcpy(&value, static_cast<const char*>(info->pData) + entry.offset, entry.size);  // little-endian
        // Visits all ids with this SpecId. One without a value in constants_, such as a boolean
        // specialization constant, is left alone and not added.
        for (const auto& [id, constant_id] : constant_ids_)
            if (constant_id == entry.constantID && constants_.count(id)) constants_[id] = value;
    }
}

std::optional<std::uint64_t> Module::constant(std::uint32_t id) const {
    const auto found = constants_.find(id);
    if (found == constants_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::array<std::uint64_t, 3>> Module::workgroup_size() const {
    // The built-in decoration overrides the execution modes.
    std::optional<std::array<std::uint32_t, 3>> ids = local_size_ids_;
    // A decorated composite of the wrong shape gives nullopt instead of falling back to the
    // execution mode, which it would have overridden.
    if (workgroup_size_builtin_) {
        const auto composite = composites_.find(*workgroup_size_builtin_);
        if (composite == composites_.end() || composite->second.size() != 3) return std::nullopt;
        ids = {composite->second[0], composite->second[1], composite->second[2]};
    }
    // Reached for LocalSizeId and for the built-in alike: both name three constants, read here
    // after specialization.
    if (ids) {
        std::array<std::uint64_t, 3> size{};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto value = constant((*ids)[i]);
            if (!value) return std::nullopt;
            size[i] = *value;
        }
        return size;
    }
    if (local_size_) return std::array<std::uint64_t, 3>{(*local_size_)[0], (*local_size_)[1], (*local_size_)[2]};
    return std::nullopt;
}

std::optional<Layout> Module::layout(std::uint32_t type, int depth) const {
    const auto found = types_.find(type);
    // The depth limit ends the recursion on a malformed module whose types contain themselves.
    if (found == types_.end() || depth > 32) return std::nullopt;
    const std::vector<std::uint32_t>& t = found->second;
    switch (t[0]) {
    // SPIR-V gives a boolean no size of its own; it counts as a 32-bit word here.
    case kOpTypeBool: return Layout{4, 4};
    case kOpTypeInt:
    case kOpTypeFloat:
        // A width below 8 would give an alignment of zero and a division by zero in the callers.
        if (t.size() < 2 || t[1] < 8) return std::nullopt;
        return Layout{t[1] / 8, t[1] / 8};
    case kOpTypeVector:
    case kOpTypeMatrix: {
        if (t.size() < 3) return std::nullopt;
        const auto part = layout(t[1], depth + 1);
        if (!part) return std::nullopt;
        // Three 32-bit floats take 12 bytes at alignment 4, and a matrix of four such columns
        // takes 48.
        return Layout{part->size * t[2], part->align};
    }
    case kOpTypeArray: {
        if (t.size() < 3) return std::nullopt;
        const auto element = layout(t[1], depth + 1);
        const auto length = constant(t[2]);
        if (!element || !length) return std::nullopt;
        // Elements start at multiples of their alignment: size 12 with alignment 8 gives a stride
        // of 16, so ten elements take 160 bytes.
        const std::uint64_t stride = (element->size + element->align - 1) / element->align * element->align;
        return Layout{stride * *length, element->align};
    }
    case kOpTypeStruct: {
        Layout whole{0, 1};
        for (std::size_t i = 1; i < t.size(); ++i) {
            const auto member = layout(t[i], depth + 1);
            if (!member) return std::nullopt;
            // Rounds up to the member's alignment, then adds it: after a 4-byte member an 8-byte
            // one starts at 8 and the size becomes 16. Padding after the last member is left to
            // the array stride.
            whole.size = (whole.size + member->align - 1) / member->align * member->align + member->size;
            whole.align = std::max(whole.align, member->align);
        }
        return whole;
    }
    default: return std::nullopt;
    }
}

// Zero means that the shader has no shared variables; nullopt means that one of them could not be
// measured.
std::optional<std::uint64_t> Module::shared_bytes() const {
    const std::unordered_set<std::uint32_t> listed(interface_.begin(), interface_.end());
    std::uint64_t total = 0;
    for (const auto& [id, pointer] : shared_variables_) {
        // Before 1.4 the interface lists only inputs and outputs and cannot tell whose a shared
        // variable is, so all of them count.
        if (version_ >= kVersionListingAllGlobals && !listed.count(id)) continue;  // another entry point's
        const auto pointer_type = types_.find(pointer);
        // A stored pointer is its opcode, storage class and pointee type, so the pointee is at
        // index 2.
        if (pointer_type == types_.end() || pointer_type->second.size() != 3) return std::nullopt;
        const auto variable = layout(pointer_type->second[2], 0);
        if (!variable) return std::nullopt;
        // Variables are laid end to end in declaration order: 12 bytes, then an 8-byte integer,
        // start the second at 16 and give 24.
        total = (total + variable->align - 1) / variable->align * variable->align + variable->size;
    }
    return total;
}

}  // namespace

std::optional<ComputeShape> compute_shape(std::span<const std::uint32_t> words, std::string_view entry,
                                          const VkSpecializationInfo* specialization) {
    Module module;
    if (!module.read(words, entry)) return std::nullopt;
    // Must precede both lookups below, or they would return the module's default values.
    module.specialize(specialization);
    const auto size = module.workgroup_size();
    if (!size) return std::nullopt;
    // An unknown shared size does not discard the result: the workgroup size can still be checked
    // alone.
    return ComputeShape{*size, module.shared_bytes()};
}

}  // namespace pelkar_profile_layer
