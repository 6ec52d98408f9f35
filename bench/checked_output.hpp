// The bench's results reach their reader, or the run fails with one line:
// libbenchmark writes its reports through streams whose failures it never
// checks, so `>/dev/full` or `--benchmark_out` on a full disk lost a whole
// run that still exited 0.
#pragma once

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace bench {

// The first failed write of a stream, with the errno it left, if any.
struct WriteCheck {
    bool failed = false;
    int error = 0;

    void flushed(std::ostream& out) {
        if (failed) return;
        errno = 0;
        if (!out.flush()) failed = true, error = errno;
    }
};

// libbenchmark's reporter for the out file, checked after the context (so
// that a file that takes nothing stops the run before the benchmarks start)
// and after the last row.
template <typename Reporter>
class CheckedFileReporter final : public Reporter {
public:
    template <typename... Options>
    explicit CheckedFileReporter(WriteCheck& check, Options... options) : Reporter(options...), check_(check) {}

    bool ReportContext(const benchmark::BenchmarkReporter::Context& context) override {
        const bool reported = Reporter::ReportContext(context);
        check_.flushed(this->GetOutputStream());
        return reported && !check_.failed;
    }
    void Finalize() override {
        Reporter::Finalize();
        check_.flushed(this->GetOutputStream());
    }

private:
    WriteCheck& check_;
};

class CheckedOutput {
public:
    // Before benchmark::Initialize, which removes the flags from argv. They
    // are read as libbenchmark reads them: the last of each on the command
    // line, else BENCHMARK_OUT and BENCHMARK_OUT_FORMAT; Initialize refuses
    // a format other than these three.
    CheckedOutput(int argc, char** argv) {
        std::string path = from_environment("BENCHMARK_OUT", "");
        std::string format = from_environment("BENCHMARK_OUT_FORMAT", "json");
        for (int i = 1; i < argc; ++i) {
            const std::string_view argument = argv[i];
            if (argument.starts_with(kPathFlag)) path = argument.substr(kPathFlag.size());
            if (argument.starts_with(kFormatFlag)) format = argument.substr(kFormatFlag.size());
        }
        path_ = path;
        if (path.empty()) return;
        if (format == "json") file_reporter_ = std::make_unique<CheckedFileReporter<benchmark::JSONReporter>>(file_);
        if (format == "console")
            file_reporter_ = std::make_unique<CheckedFileReporter<benchmark::ConsoleReporter>>(
                file_, benchmark::ConsoleReporter::OO_None);  // as libbenchmark's own file reporter
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // a format the user asks for, while it lasts
        if (format == "csv") file_reporter_ = std::make_unique<CheckedFileReporter<benchmark::CSVReporter>>(file_);
#pragma GCC diagnostic pop
    }

    // For benchmark::RunSpecifiedBenchmarks; null when no out file is asked for.
    benchmark::BenchmarkReporter* file_reporter() const { return file_reporter_.get(); }

    // After the run: false, with one line on standard error, when any result
    // did not reach standard output or the out file.
    bool all_written() {
        WriteCheck standard_output;
        standard_output.flushed(std::cout);
        if (standard_output.failed) return said_lost(standard_output, "standard output");
        if (file_.failed) return said_lost(file_, path_ + " (--benchmark_out)");
        return true;
    }

private:
    static constexpr std::string_view kPathFlag = "--benchmark_out=";
    static constexpr std::string_view kFormatFlag = "--benchmark_out_format=";

    static std::string from_environment(const char* name, const char* otherwise) {
        const char* value = std::getenv(name);
        return value ? value : otherwise;
    }

    static bool said_lost(const WriteCheck& check, const std::string& where) {
        std::cerr << "pelkar_bench: the results could not be written to " << where
                  << (check.error ? std::string(": ") + std::strerror(check.error) : std::string()) << '\n';
        return false;
    }

    std::string path_;
    WriteCheck file_;
    std::unique_ptr<benchmark::BenchmarkReporter> file_reporter_;
};

}  // namespace bench
