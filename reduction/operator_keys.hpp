// An element's ordered key (<pelkar/operator_layout.h>) and back: what the
// host build of the operator kernel compares and what the Reducer reads back.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <pelkar/operator_layout.h>

namespace pelkar {

constexpr bool is_wide_element(int element) { return element >= PELKAR_ELEMENT_U64; }

template <int Element>
using KeyOf = std::conditional_t<is_wide_element(Element), std::uint64_t, std::uint32_t>;

// The key of an element's bits under MIN or MAX: NaN the winning key.
template <int Element, int Operation>
constexpr KeyOf<Element> key_of(KeyOf<Element> bits) {
    using Key = KeyOf<Element>;
    constexpr Key kSign = Key{1} << (8 * sizeof(Key) - 1);
    if constexpr (Element == PELKAR_ELEMENT_U32 || Element == PELKAR_ELEMENT_U64) {
        return bits;
    } else if constexpr (Element == PELKAR_ELEMENT_I32 || Element == PELKAR_ELEMENT_I64) {
        return bits ^ kSign;
    } else {
        constexpr Key kInfinity = static_cast<Key>(Element == PELKAR_ELEMENT_F64 ? 0x7FF0000000000000 : 0x7F800000);
        // Without branches, so that the host's loops over keys vectorise: a
        // negative value's bits all flip, a positive value's sign bit; a NaN
        // becomes the key that wins.
        using Signed = std::make_signed_t<Key>;
        const Key flip = static_cast<Key>(static_cast<Signed>(bits) >> (8 * sizeof(Key) - 1)) | kSign;
        const Key nan = static_cast<Key>(0) - static_cast<Key>((bits & ~kSign) > kInfinity);
        return Operation == PELKAR_OPERATION_MIN ? (bits ^ flip) & ~nan : (bits ^ flip) | nan;
    }
}

template <typename T>
constexpr int element_code() {
    if constexpr (std::same_as<T, std::uint32_t>)
        return PELKAR_ELEMENT_U32;
    else if constexpr (std::same_as<T, std::int32_t>)
        return PELKAR_ELEMENT_I32;
    else if constexpr (std::same_as<T, float>)
        return PELKAR_ELEMENT_F32;
    else if constexpr (std::same_as<T, std::uint64_t>)
        return PELKAR_ELEMENT_U64;
    else if constexpr (std::same_as<T, std::int64_t>)
        return PELKAR_ELEMENT_I64;
    else
        return PELKAR_ELEMENT_F64;
}

// The element whose key this is; a key in the NaN range (past either
// infinity's) is the one quiet NaN.
template <typename T>
T element_of_key(std::uint64_t wide_key) {
    constexpr int kElement = element_code<T>();
    using Key = KeyOf<kElement>;
    constexpr Key kSign = Key{1} << (8 * sizeof(Key) - 1);
    const auto key = static_cast<Key>(wide_key);
    if constexpr (std::is_integral_v<T>) {
        return std::bit_cast<T>(std::is_signed_v<T> ? static_cast<Key>(key ^ kSign) : key);
    } else {
        constexpr Key kInfinity = std::bit_cast<Key>(std::numeric_limits<T>::infinity());
        if (key < static_cast<Key>(~(kInfinity | kSign)) || key > (kInfinity | kSign))
            return std::numeric_limits<T>::quiet_NaN();
        return std::bit_cast<T>((key & kSign) != 0 ? static_cast<Key>(key & ~kSign) : static_cast<Key>(~key));
    }
}

}  // namespace pelkar
