// ocl-icd skips a vendor file whose library fails without a word (it tells
// only with OCL_ICD_DEBUG), so the back end looks at the same files itself.
// Every name read from the files or the environment is shown through
// quoted(): a vendor file may hold any bytes.
#include "vendor_files.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <pelkar/back_end/text.hpp>

namespace pelkar::detail::opencl {
namespace {

namespace fs = std::filesystem;

struct VendorFiles {
    std::vector<fs::path> files;
    // OCL_ICD_VENDORS names a vendor file that is not there, or (when
    // `a_library`) no folder or vendor file: the start of the line that says so.
    std::string problem;
    bool a_library = false;
};

// The vendor files ocl-icd reads: the *.icd files of OPENCL_VENDOR_PATH
// (else /etc/OpenCL/vendors), or of the folder OCL_ICD_VENDORS names, or the
// one file it names (a bare name is first looked for in the vendor folder).
// An OCL_ICD_VENDORS that names neither names a driver library itself, which
// ocl-icd loads as the one driver.
VendorFiles vendor_files() {
    const char* folder_setting = std::getenv("OPENCL_VENDOR_PATH");
    const fs::path folder = folder_setting && *folder_setting ? fs::path(folder_setting) : "/etc/OpenCL/vendors";
    const char* setting = std::getenv("OCL_ICD_VENDORS");
    const fs::path where = setting && *setting ? fs::path(setting) : folder;
    std::error_code error;
    if (!fs::is_directory(where, error)) {
        if (!setting || !*setting) return {};  // no vendor folder: a machine without OpenCL
        const std::string named = "OpenCL: OCL_ICD_VENDORS names " + detail::quoted(setting);
        if (where.extension() != ".icd") return {{}, named, true};
        if (where.string().find('/') == std::string::npos && fs::is_regular_file(folder / where, error))
            return {{folder / where}, {}};
        if (fs::is_regular_file(where, error)) return {{where}, {}};
        return {{},
                named + ", a vendor file that does not exist" +
                    (where.string().find('/') == std::string::npos ? " here or in " + detail::quoted(folder.string())
                                                                   : "") +
                    ", so the loader finds no driver"};
    }
    VendorFiles found;
    for (const auto& entry : fs::directory_iterator(where, error))
        if (entry.path().extension() == ".icd" && entry.is_regular_file(error)) found.files.push_back(entry.path());
    std::sort(found.files.begin(), found.files.end());
    return found;
}

// Its first line, without surrounding blanks.
std::string library_named_in(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The multiarch folder name of this program's own libraries
// ("x86_64-linux-gnu"), from where its C library was loaded.
std::string own_architecture() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&::dladdr), &info) == 0 || !info.dli_fname) return {};
    return fs::path(info.dli_fname).parent_path().filename().string();
}

// A bare library name that only another architecture's library folder holds
// (Debian's multiarch: /usr/lib/x86_64-linux-gnu/libpocl.so.2 seen from an
// i386 program): that architecture's driver, not a broken one. This
// program's own folder never excuses it: a library there that fails to load
// (libc.so, a linker script; PoCL under an address-space cap) is broken.
bool another_architectures(const std::string& library) {
    if (library.find('/') != std::string::npos) return false;
    const std::string own = own_architecture();
    std::error_code error;
    for (const char* root : {"/usr/lib", "/lib"})
        for (const auto& entry : fs::directory_iterator(root, error)) {
            const std::string name = entry.path().filename().string();
            if (name.find("-linux-gnu") != std::string::npos && name != own &&
                fs::exists(entry.path() / library, error))
                return true;
        }
    return false;
}

// `library` loads and is a driver, or is another architecture's, or is
// broken, as `problem` says.
struct LibraryCheck {
    enum { driver, foreign, broken } verdict;
    std::string problem;
};

LibraryCheck check_library(const std::string& library) {
    // Looked at after the loader has opened its drivers, so a working one
    // costs no second load; one opened here stays, since unloading a library
    // that registers itself with LLVM (PoCL) would leave LLVM pointing into it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = dlerror();
        const std::string text = why ? why : "dlopen failed";
        if (text.find("wrong ELF class") != std::string::npos) return {LibraryCheck::foreign, {}};
        // Only a library that is not there for this architecture is excused.
        if (text.find("No such file or directory") != std::string::npos && another_architectures(library))
            return {LibraryCheck::foreign, {}};
        return {LibraryCheck::broken, "could not be loaded: " + detail::quoted(text, 300)};
    }
    // ocl-icd asks a driver's clGetExtensionFunctionAddress for its entry,
    // as drivers such as PoCL export no other.
    using ExtensionLookup = void* (*)(const char*);
    const auto lookup = reinterpret_cast<ExtensionLookup>(dlsym(handle, "clGetExtensionFunctionAddress"));
    const bool driver = dlsym(handle, "clIcdGetPlatformIDsKHR") != nullptr ||
                        (lookup != nullptr && lookup("clIcdGetPlatformIDsKHR") != nullptr);
    dlclose(handle);
    if (driver) return {LibraryCheck::driver, {}};
    return {LibraryCheck::broken, "is no OpenCL driver (it has no clIcdGetPlatformIDsKHR)"};
}

}  // namespace

DriverCheck check_drivers() {
    DriverCheck check;
    const auto look_at = [&](const std::string& library, const std::string& named) {
        const LibraryCheck checked = check_library(library);
        if (checked.verdict == LibraryCheck::broken) check.problems.push_back(named + " " + checked.problem);
        if (checked.verdict == LibraryCheck::driver) check.drivers.push_back(library);
    };
    const VendorFiles vendor = vendor_files();
    if (vendor.a_library)
        look_at(std::getenv("OCL_ICD_VENDORS"),
                vendor.problem +
                    ", no folder or vendor file (*.icd), so the loader takes it for a driver library that");
    else if (!vendor.problem.empty())
        check.problems.push_back(vendor.problem);
    for (const auto& file : vendor.files) {
        const std::string library = library_named_in(file);
        const std::string named = "OpenCL vendor file " + detail::quoted(file.string());
        if (library.empty())
            check.problems.push_back(named + " names no library");
        else
            look_at(library, named + ": its library " + detail::quoted(library));
    }
    if (const char* names = std::getenv("OCL_ICD_FILENAMES")) {
        std::string_view rest = names;
        while (!rest.empty()) {
            const std::string library(rest.substr(0, rest.find(':')));
            rest.remove_prefix(std::min(rest.size(), library.size() + 1));
            if (!library.empty()) look_at(library, "OpenCL driver " + detail::quoted(library) + " (OCL_ICD_FILENAMES)");
        }
    }
    return check;
}

}  // namespace pelkar::detail::opencl
