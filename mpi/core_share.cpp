/*
 * Ranks with identical masks form a group and cut that mask up by their position in the group. A
 * second pass over the finished shares marks those that overlap, which also catches masks that
 * differ but intersect. The result depends on the input alone, so ranks holding the same list
 * agree on it.
 */
#include "core_share.hpp"

#include <algorithm>
#include <cstddef>

namespace pelkar::mpi {
namespace {

// Advances whichever list has the smaller head, so both must be ascending; an empty list overlaps
// nothing.
bool overlap(const std::vector<int>& a, const std::vector<int>& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) return true;
        (a[i] < b[j]) ? ++i : ++j;
    }
    return false;
}

}  // namespace

std::vector<CoreShare> core_shares(const std::vector<std::vector<int>>& masks) {
    const std::size_t ranks = masks.size();
    std::vector<CoreShare> shares(ranks);
    for (std::size_t rank = 0; rank < ranks; ++rank) {
        const std::vector<int>& mask = masks[rank];
        if (mask.empty()) continue;
        std::size_t position = 0, group = 0;
        for (std::size_t other = 0; other < ranks; ++other) {
            if (masks[other] != mask) continue;
            if (other < rank) ++position;
            ++group;
        }
        const std::size_t cpus = mask.size();
        if (group <= cpus) {
            const std::size_t base = cpus / group, extra = cpus % group;
            // The first `extra` positions take one processor more, and min(position, extra) moves
            // the start past those. Ten processors for four ranks give lengths 3, 3, 2, 2 starting
            // at 0, 3, 6, 8.
            const std::size_t begin = position * base + std::min(position, extra);
            const std::size_t length = base + (position < extra ? 1 : 0);
            shares[rank].cpus.assign(mask.begin() + static_cast<std::ptrdiff_t>(begin),
                                     mask.begin() + static_cast<std::ptrdiff_t>(begin + length));
        } else {
            shares[rank].cpus = {mask[position % cpus]};
        }
    }
    // Needs every share assigned first, since a rank may overlap a later one.
    for (std::size_t rank = 0; rank < ranks; ++rank)
        for (std::size_t other = 0; other < ranks && !shares[rank].shared; ++other)
            shares[rank].shared = other != rank && overlap(shares[rank].cpus, shares[other].cpus);
    return shares;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[i]);
        if (last > i) text += '-' + std::to_string(cpus[last]);
        i = last + 1;
    }
    return text;
}

}  // namespace pelkar::mpi
