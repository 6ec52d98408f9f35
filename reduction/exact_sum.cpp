#include <pelkar/exact_sum.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

namespace pelkar {
namespace {

// What the rounding needs of each format: the significand's width with its
// hidden bit, and the biased exponent of the infinities and NaNs.
template <typename T>
struct Format;
template <>
struct Format<float> {
    using Bits = std::uint32_t;
    static constexpr int kSignificandBits = 24;
    static constexpr Bits kTopExponent = 0xFF;
    static constexpr Bits kQuietNan = 0x7FC00000u;
};
template <>
struct Format<double> {
    using Bits = std::uint64_t;
    static constexpr int kSignificandBits = 53;
    static constexpr Bits kTopExponent = 0x7FF;
    static constexpr Bits kQuietNan = 0x7FF8000000000000ull;
};

template <typename T>
constexpr typename Format<T>::Bits kSignBit = typename Format<T>::Bits{1} << (8 * sizeof(T) - 1);

// A limb may take this much before its carry must move on: far below 2^63.
constexpr std::int64_t kLimbRoom = std::int64_t{1} << 61;

// Bit `bit` of the two's-complement number in `words` (low word first).
bool bit_of(const std::vector<std::uint32_t>& words, std::size_t bit) { return (words[bit / 32] >> (bit % 32)) & 1u; }

}  // namespace

template <exactly_summed T>
void exact_sum<T>::add(T element) {
    using F = Format<T>;
    using Bits = typename F::Bits;
    constexpr int kFraction = F::kSignificandBits - 1;
    const auto bits = std::bit_cast<Bits>(element);
    const Bits exponent = (bits >> kFraction) & F::kTopExponent;
    const Bits fraction = bits & ((Bits{1} << kFraction) - 1);
    const bool negative = (bits & kSignBit<T>) != 0;
    if (exponent == F::kTopExponent) {
        ++(fraction != 0 ? nans_ : negative ? negative_infinities_ : positive_infinities_);
        return;
    }
    ++(bits == kSignBit<T> ? negative_zeros_ : others_);
    const std::uint64_t significand = exponent != 0 ? fraction | (Bits{1} << kFraction) : fraction;
    const std::uint64_t position = exponent != 0 ? exponent - 1 : 0;
    const std::size_t limb = position / 32;
    const unsigned shift = position % 32;
    // significand << shift, 85 bits at most, as three 32-bit digits.
    const std::uint64_t low = (significand & 0xFFFFFFFFu) << shift;
    const std::uint64_t high = ((significand >> 32) << shift) + (low >> 32);
    const std::int64_t digits[3] = {static_cast<std::int64_t>(low & 0xFFFFFFFFu),
                                    static_cast<std::int64_t>(high & 0xFFFFFFFFu),
                                    static_cast<std::int64_t>(high >> 32)};
    bool crowded = false;
    for (std::size_t d = 0; d < 3; ++d) {
        if (digits[d] == 0) continue;  // also past the top limb: a float's third digit is always 0
        std::int64_t& to = limbs_[limb + d];
        to += negative ? -digits[d] : digits[d];
        crowded |= to > kLimbRoom || to < -kLimbRoom;
    }
    if (crowded) normalize();
}

template <exactly_summed T>
exact_sum<T>& exact_sum<T>::operator+=(const exact_sum& other) {
    for (std::size_t j = 0; j < kLimbs; ++j) limbs_[j] += other.limbs_[j];
    nans_ += other.nans_;
    positive_infinities_ += other.positive_infinities_;
    negative_infinities_ += other.negative_infinities_;
    negative_zeros_ += other.negative_zeros_;
    others_ += other.others_;
    normalize();
    return *this;
}

template <exactly_summed T>
void exact_sum<T>::add_tile(std::span<const std::uint32_t, kTileWords> words) {
    for (std::size_t j = 0; j < kLimbs; ++j)
        limbs_[j] += static_cast<std::int64_t>(std::uint64_t{words[2 * j]} | std::uint64_t{words[2 * j + 1]} << 32);
    const std::uint32_t flags = words[2 * kLimbs];
    nans_ += (flags & PELKAR_EXACT_FLAG_NAN) != 0;
    positive_infinities_ += (flags & PELKAR_EXACT_FLAG_POSITIVE_INFINITY) != 0;
    negative_infinities_ += (flags & PELKAR_EXACT_FLAG_NEGATIVE_INFINITY) != 0;
    negative_zeros_ += (flags & PELKAR_EXACT_FLAG_NEGATIVE_ZERO) != 0;
    others_ += (flags & PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO) != 0;
    normalize();
}

template <exactly_summed T>
void exact_sum<T>::normalize() {
    for (std::size_t j = 0; j + 1 < kLimbs; ++j) {
        const std::int64_t carry = limbs_[j] >> 32;  // floor, also below zero
        limbs_[j] &= 0xFFFFFFFF;
        limbs_[j + 1] += carry;
    }
}

template <exactly_summed T>
T exact_sum<T>::value() const {
    using F = Format<T>;
    using Bits = typename F::Bits;
    constexpr int kFraction = F::kSignificandBits - 1;
    if (nans_ > 0 || (positive_infinities_ > 0 && negative_infinities_ > 0)) return std::bit_cast<T>(F::kQuietNan);
    if (positive_infinities_ > 0 || negative_infinities_ > 0)
        return std::bit_cast<T>((F::kTopExponent << kFraction) | (negative_infinities_ > 0 ? kSignBit<T> : 0));

    // The limbs as one two's-complement number of 32-bit words, low first;
    // limbs below the top are digits already, the top one is two words.
    exact_sum normal = *this;
    normal.normalize();
    std::vector<std::uint32_t> words(kLimbs + 1);
    for (std::size_t j = 0; j + 1 < kLimbs; ++j) words[j] = static_cast<std::uint32_t>(normal.limbs_[j]);
    const auto top = static_cast<std::uint64_t>(normal.limbs_[kLimbs - 1]);
    words[kLimbs - 1] = static_cast<std::uint32_t>(top);
    words[kLimbs] = static_cast<std::uint32_t>(top >> 32);
    const bool negative = normal.limbs_[kLimbs - 1] < 0;
    if (negative) {  // the magnitude: invert and add one
        std::uint32_t carry = 1;
        for (std::uint32_t& w : words) {
            w = ~w + carry;
            carry = carry != 0 && w == 0;
        }
    }
    const Bits sign = negative ? kSignBit<T> : 0;

    std::size_t highest = words.size();
    while (highest > 0 && words[highest - 1] == 0) --highest;
    if (highest == 0) return std::bit_cast<T>(negative_zeros_ > 0 && others_ == 0 ? kSignBit<T> : Bits{0});
    const std::size_t top_bit =
        32 * (highest - 1) + (31 - static_cast<std::size_t>(std::countl_zero(words[highest - 1])));

    // Below 2^kSignificandBits units the value is exact, and its bits as a
    // float are the number itself: a denormal's fraction, or the smallest
    // normal exponent (1) with the fraction above the hidden bit.
    std::uint64_t significand = 0;
    std::uint64_t shift = 0;
    if (top_bit < static_cast<std::size_t>(F::kSignificandBits)) {
        significand = std::uint64_t{words[0]} | (words.size() > 1 ? std::uint64_t{words[1]} << 32 : 0);
        return std::bit_cast<T>(static_cast<Bits>(significand) | sign);
    }
    shift = top_bit - kFraction;
    for (int b = 0; b < F::kSignificandBits; ++b)
        significand |= std::uint64_t{bit_of(words, shift + static_cast<std::size_t>(b))} << b;
    // Nearest, ties to even: up when the first bit cut off is set and either
    // another below it is, or the kept significand is odd.
    const bool half = bit_of(words, shift - 1);
    bool below = false;
    for (std::size_t w = 0; w < (shift - 1) / 32 && !below; ++w) below = words[w] != 0;
    for (std::size_t b = (shift - 1) / 32 * 32; b < shift - 1 && !below; ++b) below = bit_of(words, b);
    if (half && (below || (significand & 1) != 0)) {
        ++significand;
        if (significand == std::uint64_t{1} << F::kSignificandBits) {
            significand >>= 1;
            ++shift;
        }
    }
    // value = significand * 2^shift units, so the biased exponent is shift + 1.
    const std::uint64_t exponent = shift + 1;
    if (exponent >= F::kTopExponent) return std::bit_cast<T>((F::kTopExponent << kFraction) | sign);
    return std::bit_cast<T>(
        static_cast<Bits>((exponent << kFraction) | (significand & ((std::uint64_t{1} << kFraction) - 1))) | sign);
}

template <exactly_summed T>
std::array<std::int64_t, exact_sum<T>::kCounts> exact_sum<T>::to_counts() const {
    exact_sum normal = *this;
    normal.normalize();
    std::array<std::int64_t, kCounts> counts{};
    std::copy(normal.limbs_.begin(), normal.limbs_.end(), counts.begin());
    counts[kLimbs] = nans_;
    counts[kLimbs + 1] = positive_infinities_;
    counts[kLimbs + 2] = negative_infinities_;
    counts[kLimbs + 3] = negative_zeros_;
    counts[kLimbs + 4] = others_;
    return counts;
}

template <exactly_summed T>
exact_sum<T> exact_sum<T>::from_counts(std::span<const std::int64_t, kCounts> counts) {
    exact_sum sum;
    std::copy(counts.begin(), counts.begin() + kLimbs, sum.limbs_.begin());
    sum.nans_ = counts[kLimbs];
    sum.positive_infinities_ = counts[kLimbs + 1];
    sum.negative_infinities_ = counts[kLimbs + 2];
    sum.negative_zeros_ = counts[kLimbs + 3];
    sum.others_ = counts[kLimbs + 4];
    sum.normalize();
    return sum;
}

template class exact_sum<float>;
template class exact_sum<double>;

}  // namespace pelkar
