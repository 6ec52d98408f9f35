/*
 * Turns the rows of the ranks and the distributed totals into text: warnings go to one stream, and
 * the table, the totals and the verdict to another. The functions only read what they are given
 * and keep nothing between calls. Text fields pass through cell first, so that each row stays on
 * one line with its columns intact. The printed verdict comes from cluster_passed, which callers
 * can ask separately.
 */
#include "cluster_report.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include <pelkar/selftest.hpp>

namespace pelkar::mpi {
namespace {

// A field never breaks the table: no column separator, no line break.
std::string cell(std::string text) {
    // Works on the by-value copy, one character for one: "a|b", a line feed and "c" become "a/b
    // c".
    std::replace(text.begin(), text.end(), '|', '/');
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// An empty field would leave a blank between two separators; the dash keeps the column visible.
std::string cell_or_dash(const std::string& text) { return text.empty() ? "-" : cell(text); }

// The cast comes before the division to keep the fraction: 250 ticks over 100 passes give 2.5.
double ms_per_pass(std::uint32_t ticks) { return static_cast<double>(ticks) / selftest::kIterations; }

}  // namespace

void write_warnings(std::ostream& err, const std::vector<RankReport>& rows) {
    for (const RankReport& row : rows) {
        std::string_view rest = row.warnings;
        while (!rest.empty()) {
            // The last warning may lack a line feed; find then returns npos, which is cut to the
            // remaining length.
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            err << "pelkar_mpi: rank " << row.rank << ": warning: " << cell(std::string(rest.substr(0, end))) << "\n";
            // Skips the line feed too, but never more than is left, which remove_prefix does not
            // allow. A trailing line feed therefore adds no empty warning.
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    err.flush();
}

bool cluster_passed(const std::vector<RankReport>& rows, const DistributedSum& total) {
    // all_of holds for an empty list, so a report with no rows has to be refused explicitly. Both
    // totals must be present before they are dereferenced and compared.
    return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const RankReport& r) { return r.passed(); }) &&
           total.accelerators && total.host && *total.accelerators == *total.host;
}

void write_cluster_report(std::ostream& out, std::uint32_t elements, std::uint32_t base_seed,
                          const std::vector<RankReport>& rows, const DistributedSum& total) {
    // Ranks may share a node, so distinct names are counted: ranks on a, a, b and b make "4 ranks
    // on 2 nodes".
    std::set<std::string> nodes;
    for (const RankReport& row : rows) nodes.insert(row.node);
    out << "Reducing " << elements << (elements == 1 ? " element" : " elements") << " on each of " << rows.size()
        << (rows.size() == 1 ? " rank on " : " ranks on ") << nodes.size() << (nodes.size() == 1 ? " node" : " nodes")
        << ", " << selftest::kIterations << " passes each, seed " << base_seed << "\n\n";
    out << "rank | node | cpus | accelerator | description | seed | CPU sum | CPU ms/pass | GPU sum | GPU ms/pass | "
           "result\n";
    std::size_t failed = 0;
    for (const RankReport& row : rows) {
        out << row.rank << " | " << cell(row.node) << " | " << cell(row.cpus) << " | " << cell_or_dash(row.accelerator)
            << " | " << cell_or_dash(row.description) << " | " << row.seed << " | ";
        // A side that did not finish shows dashes, since a 0 could be read as a real sum.
        if (row.cpu_done)
            out << row.cpu_sum << " | " << ms_per_pass(row.cpu_ticks);
        else
            out << "- | -";
        out << " | ";
        if (row.gpu_done)
            out << row.gpu_sum << " | " << ms_per_pass(row.gpu_ticks);
        else
            out << "- | -";
        out << " | ";
        // An error takes the place of the verdict, so the row tells why the rank failed.
        if (!row.error.empty())
            out << "ERROR: " << cell(row.error);
        else
            out << (row.passed() ? "PASSED" : "FAILED");
        out << "\n";
        // Counts rows with an error and rows with a FAILED verdict alike, for the line on the
        // distributed sum.
        if (!row.passed()) ++failed;
    }
    out << "\n";
    out << "Distributed sum: ";
    // Without a total, failed ranks are named as the cause first; total.error is used only when
    // every row passed.
    if (total.accelerators)
        out << *total.accelerators;
    else if (failed != 0)
        out << "none (" << failed << " of " << rows.size() << " ranks failed)";
    else
        out << "none (" << cell(total.error) << ")";
    out << " on the accelerators, ";
    if (total.host)
        out << *total.host;
    else
        out << "none";
    out << " on the host\n";
    write_exact_sum_line(out, total.exact);
    out << "\n";
    out << "Result: " << (cluster_passed(rows, total) ? "PASSED" : "FAILED") << std::endl;
}

}  // namespace pelkar::mpi
