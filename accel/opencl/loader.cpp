#include <dlfcn.h>

#include "opencl_api.hpp"

namespace pelkar::detail::opencl {

std::shared_ptr<const Loader> Loader::open(std::string& problem) {
    // Never unloaded: ocl-icd keeps its list of drivers for the life of the
    // process, and unloaded, that list would show as leaks of an unknown module.
    void* handle = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return nullptr;  // a machine without OpenCL
    std::shared_ptr<Loader> loader(new Loader(handle));
#define PELKAR_OPENCL_LOOKUP(name)                                                          \
    loader->api_.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));          \
    if (!loader->api_.name) {                                                               \
        problem = "OpenCL: libOpenCL.so.1 has no " #name ", so no OpenCL device is listed"; \
        return nullptr;                                                                     \
    }
    PELKAR_OPENCL_CALLS(PELKAR_OPENCL_LOOKUP)
#undef PELKAR_OPENCL_LOOKUP
    return loader;
}

// The handle stays open to the end (RTLD_NODELETE); the process lets it go.
Loader::~Loader() { dlclose(handle_); }

}  // namespace pelkar::detail::opencl
