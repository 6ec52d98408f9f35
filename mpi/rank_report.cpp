/*
 * Turns a RankReport into one string of length-prefixed fields and back. The fields carry no
 * names, so encode and decode agree only by order: a field added or moved in one must change the
 * same way in the other. Numbers travel as decimal text, which does not depend on byte order.
 */
#include "rank_report.hpp"

#include <charconv>
#include <system_error>

#include <pelkar/accel.hpp>

namespace pelkar::mpi {
namespace {

// "abc" becomes "3:abc," and an empty field "0:,"; the length marks the end, so commas and colons
// inside a field need no escaping.
void put(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
    out += ',';
}

void put(std::string& out, std::uint32_t value) { put(out, std::to_string(value)); }

[[noreturn]] void throw_malformed() {
    throw runtime_exception("A rank's report arrived malformed.", kUnspecifiedFailure);
}

// Consumes the bytes from the front; the views it returns point into them, so the bytes must
// outlive the views.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    std::string_view field() {
        const std::size_t colon = rest_.find(':');
        if (colon == std::string_view::npos) throw_malformed();
        std::size_t length = 0;
        const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + colon, length);
        // The room left is checked before the closing comma is read: in "3:abc," the colon is at
        // 1, four bytes follow it, and 3 + 1 are needed.
        if (error != std::errc() || end != rest_.data() + colon || rest_.size() - colon - 1 < length + 1 ||
            rest_[colon + 1 + length] != ',')
            throw_malformed();
        const std::string_view value = rest_.substr(colon + 1, length);
        rest_.remove_prefix(colon + 2 + length);
        return value;
    }

    std::uint32_t number() {
        const std::string_view text = field();
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // An empty field or a value above 2^32 - 1 sets error, so neither passes as 0.
        if (error != std::errc() || end != text.data() + text.size()) throw_malformed();
        return value;
    }

    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

std::string encode(const RankReport& report) {
    std::string out;
    put(out, static_cast<std::uint32_t>(report.rank));
    put(out, report.node);
    put(out, report.cpus);
    put(out, report.accelerator);
    put(out, report.description);
    put(out, report.seed);
    put(out, report.cpu_sum);
    put(out, report.gpu_sum);
    put(out, report.cpu_ticks);
    put(out, report.gpu_ticks);
    put(out, report.gpu_done ? 1u : 0u);
    put(out, report.error);
    put(out, report.warnings);
    return out;
}

RankReport decode(std::string_view bytes) {
    Reader in(bytes);
    RankReport report;
    report.rank = static_cast<int>(in.number());
    report.node = in.field();
    report.cpus = in.field();
    report.accelerator = in.field();
    report.description = in.field();
    report.seed = in.number();
    report.cpu_sum = in.number();
    report.gpu_sum = in.number();
    report.cpu_ticks = in.number();
    report.gpu_ticks = in.number();
    report.gpu_done = in.number() != 0;
    report.error = in.field();
    report.warnings = in.field();
    // Leftover bytes mean that the two sides disagree on the fields.
    if (!in.done()) throw_malformed();
    return report;
}

}  // namespace pelkar::mpi
