// ocl-icd skips a vendor file whose library fails without a word (it tells
// only with OCL_ICD_DEBUG), so the back end looks at the same files itself.
#include "vendor_files.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace pelkar::detail::opencl {
namespace {

// The vendor files ocl-icd reads: the *.icd files of OPENCL_VENDOR_PATH
// (else /etc/OpenCL/vendors), or of the folder OCL_ICD_VENDORS names, or the
// one file it names (a bare name is first looked for in the vendor folder).
// An OCL_ICD_VENDORS that names neither names a driver library itself, which
// is not read here: the tests hide OpenCL with OCL_ICD_VENDORS=/nonexistent.
std::vector<std::filesystem::path> vendor_files() {
    namespace fs = std::filesystem;
    const char* folder_setting = std::getenv("OPENCL_VENDOR_PATH");
    const fs::path folder = folder_setting && *folder_setting ? fs::path(folder_setting) : "/etc/OpenCL/vendors";
    const char* setting = std::getenv("OCL_ICD_VENDORS");
    const fs::path where = setting && *setting ? fs::path(setting) : folder;
    std::error_code error;
    if (!fs::is_directory(where, error)) {
        if (where.extension() != ".icd") return {};
        if (where.string().find('/') == std::string::npos && fs::is_regular_file(folder / where, error))
            return {folder / where};
        if (fs::is_regular_file(where, error)) return {where};
        return {};
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(where, error))
        if (entry.path().extension() == ".icd" && entry.is_regular_file(error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Its first line, without surrounding blanks.
std::string library_named_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// A bare library name that another architecture's library folder holds
// (Debian's multiarch: /usr/lib/x86_64-linux-gnu/libpocl.so.2 seen from an
// i386 program): that architecture's driver, not a broken one.
bool another_architectures(const std::string& library) {
    namespace fs = std::filesystem;
    if (library.find('/') != std::string::npos) return false;
    std::error_code error;
    for (const char* root : {"/usr/lib", "/lib"})
        for (const auto& entry : fs::directory_iterator(root, error))
            if (entry.path().filename().string().find("-linux-gnu") != std::string::npos &&
                fs::exists(entry.path() / library, error))
                return true;
    return false;
}

// Empty when `library` loads and is a driver; else what is wrong with it.
std::string library_problem(const std::string& library) {
    // Looked at after the loader has opened its drivers, so a working one
    // costs no second load; one opened here stays, since unloading a library
    // that registers itself with LLVM (PoCL) would leave LLVM pointing into it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = dlerror();
        const std::string text = why ? why : "dlopen failed";
        if (text.find("wrong ELF class") != std::string::npos || another_architectures(library)) return {};
        return "could not be loaded: " + text;
    }
    // ocl-icd asks a driver's clGetExtensionFunctionAddress for its entry,
    // as drivers such as PoCL export no other.
    using ExtensionLookup = void* (*)(const char*);
    const auto lookup = reinterpret_cast<ExtensionLookup>(dlsym(handle, "clGetExtensionFunctionAddress"));
    const bool driver = dlsym(handle, "clIcdGetPlatformIDsKHR") != nullptr ||
                        (lookup != nullptr && lookup("clIcdGetPlatformIDsKHR") != nullptr);
    dlclose(handle);
    return driver ? std::string() : "is no OpenCL driver (it has no clIcdGetPlatformIDsKHR)";
}

}  // namespace

std::vector<std::string> broken_drivers() {
    std::vector<std::string> problems;
    for (const auto& file : vendor_files()) {
        const std::string library = library_named_in(file);
        if (library.empty()) {
            problems.push_back("OpenCL vendor file " + file.string() + " names no library");
        } else if (const std::string problem = library_problem(library); !problem.empty()) {
            problems.push_back("OpenCL vendor file " + file.string() + ": its library " + library + " " + problem);
        }
    }
    if (const char* names = std::getenv("OCL_ICD_FILENAMES")) {
        std::string_view rest = names;
        while (!rest.empty()) {
            const std::string library(rest.substr(0, rest.find(':')));
            rest.remove_prefix(std::min(rest.size(), library.size() + 1));
            if (library.empty()) continue;
            if (const std::string problem = library_problem(library); !problem.empty())
                problems.push_back("OpenCL driver " + library + " (OCL_ICD_FILENAMES) " + problem);
        }
    }
    return problems;
}

}  // namespace pelkar::detail::opencl
