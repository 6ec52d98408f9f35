// Plain data as bytes, for a listing's trip from the child process that made
// it (separate_process.hpp): the same program on both sides, so figures go as
// they lie in memory. Private to accel/.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelkar::detail {

class Packer {
public:
    template <typename T>
    void put_plain(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void put(std::uint64_t value) { put_plain(value); }
    void put(const std::string& text) {
        put(std::uint64_t{text.size()});
        bytes_ += text;
    }
    void put(const std::vector<std::string>& texts) {
        put(std::uint64_t{texts.size()});
        for (const auto& text : texts) put(text);
    }
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Reads what Packer wrote; any read past the end makes it fail for good.
class Unpacker {
public:
    explicit Unpacker(std::string_view bytes) : bytes_(bytes) {}
    bool done() const { return ok_ && bytes_.empty(); }

    template <typename T>
    bool get_plain(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!ok_ || bytes_.size() < sizeof value) return ok_ = false;
        std::memcpy(&value, bytes_.data(), sizeof value);
        bytes_.remove_prefix(sizeof value);
        return true;
    }
    bool get(std::uint64_t& value) { return get_plain(value); }
    bool get(std::string& text) {
        std::uint64_t size = 0;
        if (!get(size) || size > bytes_.size()) return ok_ = false;
        text.assign(bytes_.data(), static_cast<std::size_t>(size));
        bytes_.remove_prefix(static_cast<std::size_t>(size));
        return true;
    }
    bool get(std::vector<std::string>& texts) {
        return get_each(texts, [&](std::string& text) { return get(text); });
    }

    // A count, then each element by `get_one`; a count larger than the bytes
    // left is a broken answer, never an allocation of that size.
    template <typename T, typename GetOne>
    bool get_each(std::vector<T>& items, GetOne get_one) {
        std::uint64_t count = 0;
        if (!get(count) || count > bytes_.size()) return ok_ = false;
        items.resize(static_cast<std::size_t>(count));
        for (auto& item : items)
            if (!get_one(item)) return ok_ = false;
        return true;
    }

private:
    std::string_view bytes_;
    bool ok_ = true;
};

}  // namespace pelkar::detail
