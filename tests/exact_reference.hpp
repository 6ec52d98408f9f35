// The exact sum of floats or doubles as the tests compute it, by means of
// their own: a big two's-complement integer in units of the smallest
// denormal, built from std::frexp, and rounded by jamming the bits below the
// significand and two guard bits into one (rounding to odd), so that the
// long double's conversion to T rounds once, correctly. Nothing of the
// engine's accumulator is used.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace pelkar_test {

template <typename T>
class ExactReference {
public:
    static constexpr int kDigits = std::numeric_limits<T>::digits;                        // 24, 53
    static constexpr int kUnitExponent = std::numeric_limits<T>::min_exponent - kDigits;  // -149, -1074

    void add(T x) {
        if (std::isnan(x)) {
            nan_ = true;
            return;
        }
        if (std::isinf(x)) {
            (x > 0 ? positive_infinity_ : negative_infinity_) = true;
            return;
        }
        (x == 0 && std::signbit(x) ? negative_zero_ : other_) = true;
        if (x == 0) return;
        int exponent = 0;
        const T fraction = std::frexp(std::fabs(x), &exponent);  // in [0.5, 1)
        auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, kDigits));
        int shift = exponent - kDigits - kUnitExponent;
        if (shift < 0) {  // a denormal: its low bits are zeros
            significand >>= -shift;
            shift = 0;
        }
        add_shifted(significand, shift, x < 0);
    }

    void add(std::span<const T> values) {
        for (T x : values) add(x);
    }

    T rounded() const {
        if (nan_ || (positive_infinity_ && negative_infinity_)) return std::numeric_limits<T>::quiet_NaN();
        if (positive_infinity_) return std::numeric_limits<T>::infinity();
        if (negative_infinity_) return -std::numeric_limits<T>::infinity();
        // positives - negatives in two's complement, then its magnitude.
        std::vector<std::uint32_t> magnitude = negatives_;
        for (auto& w : magnitude) w = ~w;
        add_at(magnitude, 0, 1);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < magnitude.size(); ++i) {
            carry += std::uint64_t{magnitude[i]} + positives_[i];
            magnitude[i] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
        const bool negative = (magnitude.back() >> 31) != 0;
        if (negative) {
            for (auto& w : magnitude) w = ~w;
            add_at(magnitude, 0, 1);
        }
        int top = -1;
        for (int bit = static_cast<int>(magnitude.size()) * 32 - 1; bit >= 0 && top < 0; --bit)
            if (bit_of(magnitude, bit)) top = bit;
        if (top < 0) return negative_zero_ && !other_ ? -T(0) : T(0);
        constexpr int kKept = kDigits + 2;
        const int cut = top >= kKept ? top - kKept + 1 : 0;
        std::uint64_t kept = 0;
        for (int bit = cut; bit <= top; ++bit) kept |= std::uint64_t{bit_of(magnitude, bit)} << (bit - cut);
        for (int bit = 0; bit < cut; ++bit) kept |= bit_of(magnitude, bit);  // round to odd
        const T value = static_cast<T>(std::ldexp(static_cast<long double>(kept), cut + kUnitExponent));
        return negative ? -value : value;
    }

private:
    // The positive and the negative elements' magnitudes are added apart,
    // each carry moving only as far as it goes, and the two are set against
    // each other once, at the end.
    void add_shifted(std::uint64_t significand, int shift, bool negative) {
        const int word = shift / 32, bit = shift % 32;
        const std::uint64_t low = (significand & 0xFFFFFFFFu) << bit;
        const std::uint64_t high = ((significand >> 32) << bit) + (low >> 32);
        std::vector<std::uint32_t>& to = negative ? negatives_ : positives_;
        add_at(to, static_cast<std::size_t>(word), low & 0xFFFFFFFFu);
        add_at(to, static_cast<std::size_t>(word) + 1, high);
    }

    static void add_at(std::vector<std::uint32_t>& words, std::size_t at, std::uint64_t value) {
        for (std::size_t i = at; i < words.size() && value != 0; ++i) {
            value += words[i];
            words[i] = static_cast<std::uint32_t>(value);
            value >>= 32;
        }
    }

    static bool bit_of(const std::vector<std::uint32_t>& words, int bit) {
        return (words[bit / 32] >> (bit % 32)) & 1u;
    }

    // 2^2560: past the largest double times 2^32 elements, with room for the sign.
    std::vector<std::uint32_t> positives_ = std::vector<std::uint32_t>(80, 0);
    std::vector<std::uint32_t> negatives_ = std::vector<std::uint32_t>(80, 0);
    bool nan_ = false, positive_infinity_ = false, negative_infinity_ = false;
    bool negative_zero_ = false, other_ = false;
};

template <typename T>
T exact_reference_sum(std::span<const T> values) {
    ExactReference<T> sum;
    sum.add(values);
    return sum.rounded();
}

}  // namespace pelkar_test
