// Words on huge pages where the kernel gives them, as the host emulation holds
// its large arrays, so that the references read memory mapped as the
// engine's is.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

namespace bench {

class HugePageWords {
public:
    explicit HugePageWords(std::size_t count)
        : words_(static_cast<std::uint32_t*>(::operator new(count * sizeof(std::uint32_t), kAlignment))),
          count_(count) {
#if defined(MADV_HUGEPAGE)
        madvise(words_, count * sizeof(std::uint32_t), MADV_HUGEPAGE);
#endif
    }
    ~HugePageWords() { ::operator delete(words_, kAlignment); }
    HugePageWords(const HugePageWords&) = delete;
    HugePageWords& operator=(const HugePageWords&) = delete;

    std::span<std::uint32_t> words() const { return {words_, count_}; }

private:
    static constexpr std::align_val_t kAlignment{std::size_t{2} << 20};
    std::uint32_t* words_;
    std::size_t count_;
};

}  // namespace bench
