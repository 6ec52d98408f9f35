// pelkar_mpi end to end, under mpirun on this machine: the table, the sums
// against a host computation of every rank's data, a rank that fails, and
// ranks that split processors unevenly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>

#include <pelkar/cpu/thread_affinity.hpp>
#include <pelkar/selftest.hpp>
#include "tests/back_ends.hpp"
#include "tests/mpi/mpi_run.hpp"

namespace {

using pelkar_test::MpiRun;
using pelkar_test::MpiRunArgs;
using pelkar_test::Output;
using pelkar_test::run_mpi;

// Goes to the program as --elements and into the tests' own host sums, so both sides work on data
// of the same length.
constexpr std::uint32_t kElements = 100'003;  // no multiple of a tile, fast at 100 passes

// One line of the report's table, with the texts kept as printed. The two ms/pass columns are
// checked for their form while parsing and then dropped, since timings have no expected value.
struct Row {
    int rank;
    std::string node, cpus, accelerator, description;
    std::uint32_t seed, cpu_sum;
    // Empty when the column holds "-", as for a rank that failed before it had a sum. Comparing an
    // empty optional with a number gives unequal, so a missing sum also fails an equality check.
    std::optional<std::uint32_t> gpu_sum;
    std::string result;
};

// What parse() could read. Fields it did not reach keep these defaults, so a caller has to check
// rows.size() before it indexes a row by rank.
struct Table {
    std::uint32_t elements = 0, base_seed = 0;
    std::size_t ranks = 0;
    std::vector<Row> rows;
    std::string distributed;  // the line after "Distributed sum: "
    std::string result;
};

// Cuts the line at each separator and keeps empty pieces: "a | b" cut at " | " gives "a" and "b",
// and a line without the separator gives itself as the single piece, so the result has at least
// one element. The separator must not be empty, or start would stay where it is and the loop would
// not end.
std::vector<std::string> split(const std::string& line, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = line.find(separator, start)) != std::string::npos; start = at + separator.size())
        parts.push_back(line.substr(start, at - start));
    parts.push_back(line.substr(start));
    return parts;
}

// Parses rank 0's report; a shape it does not have fails the test.
Table parse(const std::string& out) {
    // The checks below are EXPECT and not ASSERT because the function returns a value, and
    // GoogleTest's fatal assertions compile only in functions returning void. Parsing therefore
    // goes on after most mismatches, and one bad report can give several failures.
    Table table;
    std::istringstream in(out);
    std::string line;
    // The node count and the pass count are fixed text, so a job spread over more than one node
    // fails here. The three groups are elements, ranks and seed, and each optional "s" is checked
    // separately further down.
    const std::regex header(
        R"(Reducing (\d+) elements? on each of (\d+) ranks? on 1 node, 100 passes each, seed (\d+))");
    std::smatch m;
    std::getline(in, line);
    EXPECT_TRUE(std::regex_match(line, m, header)) << line;
    // Without a match there are no groups to read; the failure is already recorded, and the caller
    // gets a table without rows.
    if (m.empty()) return table;
    // The match holds iterators into line, not copies, so the three numbers must be taken before
    // the next getline overwrites it.
    table.elements = static_cast<std::uint32_t>(std::stoul(m[1]));
    table.ranks = std::stoul(m[2]);
    table.base_seed = static_cast<std::uint32_t>(std::stoul(m[3]));
    // One of each is singular.
    EXPECT_NE(line.find(table.elements == 1 ? " element on" : " elements on"), std::string::npos) << line;
    // The leading space and the following " on" matter: " rank on" is not found in "4 ranks on",
    // so a plural where a singular belongs is caught, and the other way round.
    EXPECT_NE(line.find(table.ranks == 1 ? " rank on" : " ranks on"), std::string::npos) << line;
    std::getline(in, line);
    EXPECT_EQ(line, "");
    std::getline(in, line);
    EXPECT_EQ(line,
              "rank | node | cpus | accelerator | description | seed | CPU sum | CPU ms/pass | GPU sum | "
              "GPU ms/pass | result");
    // Ends at the blank line after the rows and consumes it, so the next getline below reads the
    // distributed sum.
    while (std::getline(in, line) && !line.empty()) {
        const auto f = split(line, " | ");
        EXPECT_EQ(f.size(), 11u) << line;
        // The failure is recorded above; skipping the line keeps the indexing below within bounds.
        // A description that itself held " | " would give more than 11 pieces and end up here too.
        if (f.size() != 11) continue;
        // Columns 7 and 9 are the timings and are left out. A field that should be a number but
        // does not start as one makes std::stoi or std::stoul throw, which GoogleTest reports as a
        // failure of the running test.
        Row row{std::stoi(f[0]),
                f[1],
                f[2],
                f[3],
                f[4],
                static_cast<std::uint32_t>(std::stoul(f[5])),
                static_cast<std::uint32_t>(std::stoul(f[6])),
                std::nullopt,
                f[10]};
        EXPECT_TRUE(std::regex_match(f[7], std::regex(R"([0-9.e+-]+)"))) << line;
        // A rank without an accelerator sum prints "-", and its GPU time is then not looked at.
        if (f[8] != "-") {
            row.gpu_sum = static_cast<std::uint32_t>(std::stoul(f[8]));
            EXPECT_TRUE(std::regex_match(f[9], std::regex(R"([0-9.e+-]+)"))) << line;
        }
        table.rows.push_back(row);
    }
    // Nothing between the rows and the sum: warnings go to standard error.
    std::getline(in, line);
    EXPECT_EQ(line.rfind("Distributed sum: ", 0), 0u) << line;
    // The prefix is 17 characters long. The length test keeps substr from throwing on a shorter
    // line, for example when the report broke off early and line is empty.
    if (line.size() > 17) table.distributed = line.substr(17);
    std::getline(in, line);
    // The prefix alone is checked here; the value is compared between rank counts in
    // MpiProgramExactSum.
    EXPECT_EQ(line.rfind("Exact double sum of ", 0), 0u) << line;
    std::getline(in, line);
    EXPECT_EQ(line, "");
    std::getline(in, line);
    table.result = line;
    // The verdict has to be the last line, so a further successful read is a failure.
    EXPECT_FALSE(std::getline(in, line)) << "more after the verdict: " << line;
    return table;
}

// The ranks' warnings on standard error, "pelkar_mpi: rank k: warning: ...".
std::vector<std::string> warnings_of(const std::string& err) {
    std::vector<std::string> warnings;
    std::istringstream in(err);
    // Any line with the rank prefix counts, whether or not it says "warning", so an unexpected
    // per-rank message also upsets the callers' counts. Lines that mpirun or a library writes are
    // passed over.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("pelkar_mpi: rank ")) warnings.push_back(line);
    return warnings;
}

// Rebuilds the rank's data from the seed its row printed and sums it in the test process. The
// row's sums are thus checked against a computation made outside the ranks.
std::uint32_t host_sum_of_rank(std::uint32_t seed, std::uint32_t elements) {
    return pelkar::selftest::host_sum(pelkar::selftest::make_test_data(seed, elements));
}

// Every rank's row, in rank order, with its seed's own sums; the distributed
// sum is that of all ranks' data.
void expect_every_rank_passed(const MpiRun& run, int ranks, std::uint32_t elements) {
    // An ASSERT that fails leaves this helper but not the test that called it, so a caller goes on
    // with its own checks. The order matters as well: WEXITSTATUS below has a meaning only once
    // WIFEXITED holds.
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
    const Table table = parse(run.out);
    EXPECT_EQ(table.elements, elements);
    EXPECT_EQ(table.ranks, static_cast<std::size_t>(ranks));
    // Must stay fatal, since the loop indexes the rows by rank.
    ASSERT_EQ(table.rows.size(), static_cast<std::size_t>(ranks)) << run.out;
    // Unsigned 32-bit addition wraps modulo 2^32, as the program's distributed sum is expected to,
    // so no wider type may be used here.
    std::uint32_t total = 0;
    std::set<std::uint32_t> seeds;
    for (int r = 0; r < ranks; ++r) {
        const Row& row = table.rows[static_cast<std::size_t>(r)];
        EXPECT_EQ(row.rank, r);
        EXPECT_FALSE(row.node.empty());
        EXPECT_FALSE(row.accelerator.empty());
        EXPECT_EQ(row.result, "PASSED") << "rank " << r;
        const std::uint32_t expected = host_sum_of_rank(row.seed, elements);
        EXPECT_EQ(row.cpu_sum, expected) << "rank " << r;
        EXPECT_EQ(row.gpu_sum, expected) << "rank " << r;
        // Equal seeds collapse in the set, so its size falls below the rank count when two ranks
        // used the same data. Without this, ranks that all summed one rank's data could still pass
        // row by row.
        seeds.insert(row.seed);
        total += expected;
    }
    EXPECT_EQ(seeds.size(), static_cast<std::size_t>(ranks)) << "ranks share data";
    // The same total has to appear twice, once from the accelerators and once from the host
    // passes.
    EXPECT_EQ(table.distributed,
              std::to_string(total) + " on the accelerators, " + std::to_string(total) + " on the host");
    EXPECT_EQ(table.result, "Result: PASSED");
    EXPECT_EQ(warnings_of(run.err), std::vector<std::string>{}) << "a healthy machine gives no warning";
}

// Without a seed the program is run without --seed; the seeds it picks are then checked for being
// distinct but not for their values.
struct Job {
    int ranks;
    std::optional<std::uint32_t> seed;
};

class MpiProgram : public testing::TestWithParam<Job> {};

TEST_P(MpiProgram, EveryRankPassesAndTheDistributedSumIsThatOfAllTheirData) {
    const Job job = GetParam();
    MpiRunArgs args{.ranks = job.ranks, .program_args = {"--elements", std::to_string(kElements)}};
    if (job.seed) args.program_args.insert(args.program_args.end(), {"--seed", std::to_string(*job.seed)});
    const MpiRun run = run_mpi(args);
    expect_every_rank_passed(run, job.ranks, kElements);
    if (job.seed) {
        const Table table = parse(run.out);
        // The header's seed is the base, and each row's seed follows from it by 32-bit arithmetic
        // that may wrap. With base 4294967295, rank 0 has 4294967295 and rank 1 has 4294967295 +
        // 2654435769 modulo 2^32, which is 2654435768.
        EXPECT_EQ(table.base_seed, *job.seed);
        for (const Row& row : table.rows)
            EXPECT_EQ(row.seed, *job.seed + 2'654'435'769u * static_cast<std::uint32_t>(row.rank))
                << "printed derivation";
    }
}

// The two-rank job starts from the largest seed, so that rank 1's seed wraps. The names come out
// as 1_ranks_seeded, 2_ranks_seeded and 4_ranks_timed, using underscores because GoogleTest allows
// just letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Ranks, MpiProgram, testing::Values(Job{1, 7u}, Job{2, 0xFFFF'FFFFu}, Job{4, std::nullopt}),
                         [](const auto& param_info) {
                             return std::to_string(param_info.param.ranks) + "_ranks" +
                                    (param_info.param.seed ? "_seeded" : "_timed");
                         });

// One data set split over 1, 2, 3 and 4 ranks: one line, bit for bit.
TEST(MpiProgramExactSum, IsTheSameForEveryRankCount) {
    // The one-rank run sets the reference, so the loop has to begin at 1.
    std::string first;
    for (int ranks = 1; ranks <= 4; ++ranks) {
        const MpiRun run = run_mpi({.ranks = ranks, .program_args = {"--elements", "100003", "--seed", "11"}});
        const auto at = run.out.find("Exact double sum of 100003 values split over " + std::to_string(ranks));
        ASSERT_NE(at, std::string::npos) << run.out << run.err;
        // Searching from the found sentence onwards skips its rank count, which differs from run
        // to run. What is compared is the text from this colon to the end of the line.
        const auto colon = run.out.find(": ", at);
        const std::string sum = run.out.substr(colon, run.out.find('\n', colon) - colon);
        // The line must show the value's bits; comparing the text then compares the double
        // exactly, even where two values would print the same decimals.
        EXPECT_NE(sum.find("(bits 0x"), std::string::npos) << sum;
        if (ranks == 1)
            first = sum;
        else
            EXPECT_EQ(sum, first) << ranks << " ranks";
    }
}

// No --elements is passed, so this fails if the program's default and kElementCount part ways: the
// header's count and the recomputed sums both depend on it.
TEST(MpiProgramDefaults, SumsTwoToThe24ValuesPerRank) {
    expect_every_rank_passed(run_mpi({.ranks = 2}), 2, pelkar::selftest::kElementCount);
}

class MpiProgramFailingRank : public testing::TestWithParam<int> {};

// The failing rank's message reaches rank 0's table, the others finish, and
// the job ends, in time, with a non-zero status.
TEST_P(MpiProgramFailingRank, IsReportedAndFailsTheJobWithoutAHang) {
    const int failing = GetParam();
    const MpiRun run = run_mpi({.ranks = 4,
                                .program_args = {"--elements", std::to_string(kElements)},
                                .exported = {"PELKAR_MPI_FAIL_RANK=" + std::to_string(failing)},
                                .limit = std::chrono::seconds(60)});
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_NE(WEXITSTATUS(run.status), 0);
    const Table table = parse(run.out);
    ASSERT_EQ(table.rows.size(), 4u) << run.out;
    for (const Row& row : table.rows) {
        // The failing row must carry the message and no accelerator sum, yet still the right host
        // sum. The other ranks must be untouched by the failure.
        if (row.rank == failing) {
            EXPECT_EQ(row.result,
                      "ERROR: Failed on purpose: PELKAR_MPI_FAIL_RANK names this rank (a test hook). (result code "
                      "0x80004005)");
            EXPECT_EQ(row.gpu_sum, std::nullopt);
            EXPECT_EQ(row.cpu_sum, host_sum_of_rank(row.seed, kElements)) << "the host passes ran";
        } else {
            EXPECT_EQ(row.result, "PASSED") << "rank " << row.rank;
        }
    }
    // rfind with position 0 tests for a prefix. The host total that follows is left unchecked
    // here; the test of a name that fits no accelerator compares the whole line.
    EXPECT_EQ(table.distributed.rfind("none (1 of 4 ranks failed) on the accelerators, ", 0), 0u) << table.distributed;
    EXPECT_EQ(table.result, "Result: FAILED");
}

// Rank 0 also writes the report, so its own failure must not keep the table from being printed.
// Rank 3 is the last of the four.
INSTANTIATE_TEST_SUITE_P(Rank, MpiProgramFailingRank, testing::Values(0, 3));

// PELKAR_ACCELERATOR chooses every rank's accelerator; one that names none
// fails every rank, each with the runtime's message, and the job ends.
// The cases that need the Vulkan back end (lavapipe, driver manifests) are
// registered only where the build has it.
class MpiProgramOnVulkan : public testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Built, MpiProgramOnVulkan, testing::ValuesIn(pelkar_test::where_built("vulkan")),
                         pelkar_test::back_end_name);
// GoogleTest fails a run in which a parameterized suite gets no parameters. In a build without the
// back end the list is empty, and this line lets that pass.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MpiProgramOnVulkan);

// It chooses lavapipe: not under full-stack leak checking, where lavapipe
// takes minutes per rank to start.
#ifndef PELKAR_OPEN_MPI_LEAKS
TEST_P(MpiProgramOnVulkan, PelkarAcceleratorChoosesForEveryRank) {
    std::string cpu_path;
    // Lists the devices in the test process and keeps the first CPU-type one; its path is what
    // each rank's row must name afterwards.
    for (const auto& a : pelkar::accelerator::get_all())
        if (a.get_kind() == pelkar::device_kind::cpu && cpu_path.empty()) cpu_path = a.get_device_path();
    if (cpu_path.empty()) {
        // On a developer's machine a missing device skips the test, but with CI set it is a
        // failure, so the coverage cannot vanish unnoticed.
        if (std::getenv("CI") == nullptr) GTEST_SKIP() << "no CPU-type Vulkan device (lavapipe) is listed";
        FAIL() << "CI is set, so lavapipe must be listed";
    }
    const MpiRun run = run_mpi({.ranks = 2,
                                .program_args = {"--elements", std::to_string(kElements)},
                                .exported = {"PELKAR_ACCELERATOR=cpu"}});
    expect_every_rank_passed(run, 2, kElements);
    // Binding the loop to a member of the temporary Table keeps the whole Table alive until the
    // loop ends. An accessor function returning a reference would not do that.
    for (const Row& row : parse(run.out).rows) EXPECT_EQ(row.accelerator, cpu_path) << "rank " << row.rank;
}
#endif

TEST(MpiProgramAcceleratorChoice, ANameOfNoAcceleratorFailsEveryRankWithoutAHang) {
    const MpiRun run = run_mpi({.ranks = 2,
                                .program_args = {"--elements", std::to_string(kElements)},
                                .exported = {"PELKAR_ACCELERATOR=nonesuch"},
                                .limit = std::chrono::seconds(60)});
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_NE(WEXITSTATUS(run.status), 0);
    const Table table = parse(run.out);
    ASSERT_EQ(table.rows.size(), 2u) << run.out;
    // Added up from the rows' host sums, each compared with a recomputed one in the loop, and
    // wrapping at 32 bits like the program's total.
    std::uint32_t host_total = 0;
    for (const Row& row : table.rows) {
        EXPECT_TRUE(row.result.starts_with("ERROR: Invalid - PELKAR_ACCELERATOR is \"nonesuch\"")) << row.result;
        // The host passes need no accelerator: the row has its real sum.
        EXPECT_EQ(row.cpu_sum, host_sum_of_rank(row.seed, kElements)) << "rank " << row.rank;
        // No accelerator was chosen, so the column holds the same "-" that stands for a missing
        // GPU sum.
        EXPECT_EQ(row.accelerator, "-");
        host_total += row.cpu_sum;
    }
    EXPECT_EQ(table.distributed,
              "none (2 of 2 ranks failed) on the accelerators, " + std::to_string(host_total) + " on the host");
    EXPECT_EQ(table.result, "Result: FAILED");
}

// A Vulkan driver that does not start costs only itself: every rank says so
// in a warning on standard error, each of its warnings, and passes on the
// host emulation.
TEST_P(MpiProgramOnVulkan, ABrokenDriverIsEveryWarningOfEveryRankAndTheRanksStillPass) {
    // The length of named is also the number of warnings expected from each rank. The second
    // setting is a list of two paths, so each rank must warn twice, in the order of the list.
    const struct {
        const char* setting;
        std::vector<std::string> named;  // what each warning of a rank names, in order; empty: one it names nothing of
    } cases[] = {
        {"/nonexistent/icd.json", {""}},
        {"/nonexistent/a:/nonexistent/b", {"\"/nonexistent/a\"", "\"/nonexistent/b\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("VK_ICD_FILENAMES=") + c.setting);
        // VK_ICD_FILENAMES replaces the Vulkan loader's own search for drivers, so a working
        // driver on the machine does not take part and the ranks are left with the host emulation.
        const MpiRun run = run_mpi({.ranks = 2,
                                    .program_args = {"--elements", std::to_string(kElements)},
                                    .exported = {std::string("VK_ICD_FILENAMES=") + c.setting}});
        ASSERT_FALSE(run.timed_out) << run.out << run.err;
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
        const Table table = parse(run.out);
        ASSERT_EQ(table.rows.size(), 2u) << run.out;
        for (const Row& row : table.rows) {
            EXPECT_EQ(row.accelerator, "host");
            EXPECT_EQ(row.result, "PASSED");
        }
        const auto warnings = warnings_of(run.err);
        // Fatal, because the loop below derives both the rank and the expected name from a
        // warning's position.
        ASSERT_EQ(warnings.size(), 2 * c.named.size()) << run.err;
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // Expects all of rank 0's warnings before rank 1's. With two per rank, warning 3
            // belongs to rank 3 / 2 = 1 and must name entry 3 % 2 = 1, the second path.
            const std::size_t rank = i / c.named.size();
            const std::string& named = c.named[i % c.named.size()];
            EXPECT_EQ(warnings[i].rfind("pelkar_mpi: rank " + std::to_string(rank) + ": warning: Vulkan: ", 0), 0u)
                << warnings[i];
            EXPECT_NE(warnings[i].find(named), std::string::npos) << warnings[i];
        }
        EXPECT_EQ(table.result, "Result: PASSED");
    }
}

std::vector<int> own_cpus() { return pelkar::cpu::allowed_processors(); }

// Expands a list such as "0-2,5" into 0, 1, 2, 5. A piece without a dash splits into a single
// part, so first and last are the same number. Empty text makes std::stoi throw, which fails the
// test.
std::vector<int> parse_cpus(const std::string& text) {
    std::vector<int> cpus;
    for (const std::string& piece : split(text, ",")) {
        const auto range = split(piece, "-");
        const int first = std::stoi(range[0]), last = std::stoi(range.back());
        for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    }
    return cpus;
}

// Five processors, split by ranks that do not divide them: two ranks (3 and
// 2 processors, disjoint), and seven (one each, two processors shared). Each
// host emulation's team is as large as its share.
struct Uneven {
    // The number of ranks started on the five processors; shared says whether that is more ranks
    // than processors.
    int ranks;
    bool shared;
};

class MpiProgramUnevenCores : public testing::TestWithParam<Uneven> {};

TEST_P(MpiProgramUnevenCores, GiveEveryRankItsOwnProcessorsWhileThereAreEnough) {
    const std::vector<int> mine = own_cpus();
    if (mine.size() < 5) GTEST_SKIP() << "needs 5 processors, has " << mine.size();
    // Taken from what this process may use, not assumed to be 0 to 4, since taskset can only grant
    // processors that exist and are allowed.
    const std::vector<int> five(mine.begin(), mine.begin() + 5);
    std::string list;
    for (const int cpu : five) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    const int ranks = GetParam().ranks;
    // taskset limits mpirun, and the ranks inherit the five processors from it. "--bind-to none"
    // stops mpirun from binding each rank itself, so that the split seen in the table is the
    // program's own.
    const MpiRun run = run_mpi({.ranks = ranks,
                                .program_args = {"--elements", std::to_string(kElements)},
                                .launcher_args = {"--bind-to", "none"},
                                .prefix = {"taskset", "-c", list}});
    expect_every_rank_passed(run, ranks, kElements);
    const Table table = parse(run.out);
    // A multiset, so that the count of a processor is the number of rows that list it.
    std::multiset<int> used;
    std::vector<std::pair<std::vector<int>, bool>> shares;  // each row's processors, and whether it says shared
    for (const Row& row : table.rows) {
        const std::string note = " (shared with other ranks: more ranks than processors)";
        // The note is cut off before parsing, because parse_cpus takes numbers and ranges and
        // nothing else.
        const bool noted = row.cpus.size() > note.size() && row.cpus.ends_with(note);
        const std::vector<int> cpus = parse_cpus(noted ? row.cpus.substr(0, row.cpus.size() - note.size()) : row.cpus);
        EXPECT_FALSE(cpus.empty());
        // Five processors for two ranks can split evenly only as 3 and 2; with seven ranks each
        // has to make do with one.
        if (!GetParam().shared) {
            EXPECT_FALSE(noted) << row.cpus;
            EXPECT_GE(cpus.size(), 2u) << row.cpus;
            EXPECT_LE(cpus.size(), 3u) << row.cpus;
        } else {
            EXPECT_EQ(cpus.size(), 1u) << row.cpus;
        }
        if (row.accelerator == "host") {
            // Builds "1 thread)" or, for example, "3 threads)", which the description must contain
            // behind an opening bracket. The bracket keeps "3 threads)" from matching inside "13
            // threads)".
            const std::string team = std::to_string(cpus.size()) + (cpus.size() == 1 ? " thread)" : " threads)");
            EXPECT_NE(row.description.find("(" + team), std::string::npos) << row.description << " on " << row.cpus;
        }
        used.insert(cpus.begin(), cpus.end());
        shares.emplace_back(cpus, noted);
    }
    // A second pass, because whether a processor is shared is known only after all rows have been
    // added to used.
    for (const auto& [cpus, noted] : shares) {
        const bool shared = std::any_of(cpus.begin(), cpus.end(), [&](int cpu) { return used.count(cpu) > 1; });
        EXPECT_EQ(noted, shared) << "a row says shared exactly when another rank has its processor";
    }
    const std::set<int> distinct(used.begin(), used.end());
    // The set yields its numbers in ascending order, so this comparison also relies on
    // allowed_processors() giving them in that order.
    EXPECT_EQ(std::vector<int>(distinct.begin(), distinct.end()), five) << "all five processors, no others";
    if (!GetParam().shared) {
        // Five distinct processors in five entries means that none was listed twice.
        EXPECT_EQ(used.size(), 5u) << "disjoint";
    }
}

INSTANTIATE_TEST_SUITE_P(Ranks, MpiProgramUnevenCores, testing::Values(Uneven{2, false}, Uneven{7, true}),
                         [](const auto& param_info) {
                             return std::to_string(param_info.param.ranks) + "_ranks_on_5_cpus";
                         });

// What every rank refuses, said once by rank 0, and what rank 0 alone answers.
TEST(MpiProgramOptions, AreAnsweredOrRefusedOnceForTheWholeJob) {
    // Adjacent string literals are joined, so PELKAR_VERSION has to be a string literal macro.
    const std::string version = "pelkar_mpi " PELKAR_VERSION "\n";
    // Each case runs with two ranks, which makes rank 2 the first number past the end in the last
    // refusal.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> exported;
        bool succeeds;
        std::string out;      // the whole of standard output
        std::string message;  // once on standard error
    } cases[] = {
        {"bad value",
         {"--elements", "0"},
         {},
         false,
         "",
         "pelkar_mpi: --elements takes a whole number from 1 to 2147483647, not \"0\"."},
        {"fail rank no number",
         {"--elements", "1000"},
         {"PELKAR_MPI_FAIL_RANK=abc"},
         false,
         "",
         "pelkar_mpi: PELKAR_MPI_FAIL_RANK (a test hook) takes a rank number, not \"abc\"."},
        {"fail rank with text after the number",
         {"--elements", "1000"},
         {"PELKAR_MPI_FAIL_RANK=1x"},
         false,
         "",
         "pelkar_mpi: PELKAR_MPI_FAIL_RANK (a test hook) takes a rank number, not \"1x\"."},
        {"fail rank past the last rank",
         {"--elements", "1000"},
         {"PELKAR_MPI_FAIL_RANK=2"},
         false,
         "",
         "pelkar_mpi: PELKAR_MPI_FAIL_RANK (a test hook) names rank 2, but the job's ranks are 0 to 1."},
        {"version", {"--version"}, {}, true, version, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MpiRun run = run_mpi(
            {.ranks = 2, .program_args = c.arguments, .exported = c.exported, .limit = std::chrono::seconds(30)});
        ASSERT_FALSE(run.timed_out);
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status) == 0, c.succeeds) << run.err;
        // The whole output is compared, so a refusal must leave standard output empty and the
        // version must appear once and not once per rank.
        EXPECT_EQ(run.out, c.out);
        if (c.message.empty()) continue;
        // First and last occurrence coincide when the message appears once, but also when it is
        // absent, as both are then npos. The next check rules that out.
        EXPECT_EQ(run.err.find(c.message), run.err.rfind(c.message)) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    const MpiRun help = run_mpi({.ranks = 2, .program_args = {"--help"}, .limit = std::chrono::seconds(30)});
    EXPECT_TRUE(WIFEXITED(help.status) && WEXITSTATUS(help.status) == 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("usage: mpirun [mpirun options] pelkar_mpi ")) << help.out;
    EXPECT_EQ(help.out.find("usage:"), help.out.rfind("usage:")) << "once, from rank 0";
}

// pelkar_mpi reads its arguments as pelkar_devices does: in order, --help
// (-h) or --version answering at once whatever follows, anything else
// refused where it stands (exit status 2). Each answer is classed: usage,
// version or refusal.
TEST(MpiProgramOptions, AreReadInOrderAsPelkarDevicesReadsItsOwn) {
    // No case expects other, so a death by signal, an unknown exit status or unknown output fails
    // whichever case it occurs in.
    enum class Answer { usage, version, refusal, other };
    const auto answer_of = [](int status, const std::string& out, const std::string& program) {
        if (!WIFEXITED(status)) return Answer::other;
        // The exit status is judged before the output: 2 is a refusal whatever was printed, and
        // the text is looked at only after success.
        if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status) == 2 ? Answer::refusal : Answer::other;
        if (out.starts_with("usage: ")) return Answer::usage;
        return out == program + " " PELKAR_VERSION "\n" ? Answer::version : Answer::other;
    };
    // Several pairs appear in both orders to show that the first argument decides: "--help
    // --bogus" gives the usage, while "--bogus --help" is refused.
    const struct {
        std::vector<std::string> arguments;
        Answer expected;
    } cases[] = {
        {{"--help", "--bogus"}, Answer::usage},    {{"-h", "--bogus"}, Answer::usage},
        {{"--bogus", "--help"}, Answer::refusal},  {{"--version", "--help"}, Answer::version},
        {{"--help", "--version"}, Answer::usage},  {{"--version", "extra"}, Answer::version},
        {{"extra", "--version"}, Answer::refusal},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += " " + argument;
        SCOPED_TRACE(shown);
        const MpiRun mpi = run_mpi({.ranks = 2, .program_args = c.arguments, .limit = std::chrono::seconds(30)});
        ASSERT_FALSE(mpi.timed_out);
        // The same arguments go to pelkar_devices, so the two programs are held to one table and
        // cannot drift apart unnoticed.
        const pelkar_test::ChildRun devices = pelkar_test::run_child(PELKAR_DEVICES_PATH, {.arguments = c.arguments});
        EXPECT_EQ(answer_of(mpi.status, mpi.out, "pelkar_mpi"), c.expected) << "pelkar_mpi:\n" << mpi.out << mpi.err;
        EXPECT_EQ(answer_of(devices.status, devices.out, "pelkar_devices"), c.expected) << "pelkar_devices:\n"
                                                                                        << devices.out << devices.err;
        // The refusal must come from the program itself, under its own name, and not just be an
        // exit status of 2 from elsewhere.
        if (c.expected == Answer::refusal) {
            EXPECT_NE(mpi.err.find("pelkar_mpi: "), std::string::npos) << mpi.err;
            EXPECT_NE(devices.err.find("pelkar_devices: "), std::string::npos) << devices.err;
        }
    }
}

// A report that rank 0 cannot write is lost: one line says so, and the exit
// status is 1. Rank 0's own standard output can fail only without mpirun
// (under it, mpirun writes for the ranks), so a singleton job shows it.
TEST(MpiProgramOutput, ALostReportFailsTheJobWithOneLine) {
    // Each expected line ends in the system's text for the failed write, ENOSPC or EBADF. The
    // "--version" case holds a short answer to the same rule as the full report.
    const struct {
        Output output;
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {Output::full_device,
         {"--elements", "1000"},
         "pelkar_mpi: could not write to standard output: No space left on device\n"},
        {Output::closed,
         {"--elements", "1000"},
         "pelkar_mpi: could not write to standard output: Bad file descriptor\n"},
        {Output::full_device,
         {"--version"},
         "pelkar_mpi: could not write to standard output: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const MpiRun run = run_mpi({.singleton = true,
                                    .output = c.output,
                                    .program_args = c.arguments,
                                    .exported = {"VK_ICD_FILENAMES=/dev/null"},
                                    .limit = std::chrono::seconds(30)});
        ASSERT_FALSE(run.timed_out);
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.err;
        // Once; the sanitizer build's leak report may follow it.
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(c.error), run.err.rfind(c.error)) << run.err;
    }
}

}  // namespace
