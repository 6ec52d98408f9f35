// pelkar_lister: lists one back end's devices for the program that started
// it (list_separately), so that a driver's crash, hang or threads stay out
// of that program, however many threads it runs. Started afresh by
// posix_spawn, it is safe where a fork of a threaded program is not. Not for
// people: its command line is the engine's own.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pelkar/back_end/device.hpp>
#include <pelkar/back_end/separate_process.hpp>

#define PELKAR_BACK_END(name)                                                              \
    namespace pelkar::detail::name {                                                       \
    std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems); \
    }
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END

int main(int argc, char** argv) {
    using namespace pelkar::detail;
    if (!serve_listing(argc, argv)) return kListerOfAnotherBuild;
    const std::string_view back_end = argv[2];
    std::vector<std::string> problems;
    // The back end's find_devices answers and ends this process in
    // list_separately; one that returns lists in no process of its own.
#define PELKAR_BACK_END(name) \
    if (back_end == #name) name::find_devices(problems);
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
    return kListerHasNoListing;
}
