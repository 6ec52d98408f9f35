/*
 * Runs kernels and moves bytes on one OpenCL device, which it opens only when a call first needs
 * its context. Public calls take mutex_ and then use helpers that take no lock themselves and rely
 * on the caller's: context() opens the device, program() builds and caches kernels, stage() and
 * acquire_staging() lend buffers for host memory. Everything goes through a single in-order queue,
 * and the reuse of staging buffers rests on that order. A launch on host memory copies the view
 * in, queues the kernel and returns; the output comes back in synchronize(), or is dropped by
 * forget().
 */
#include "opencl_device.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <pelkar/back_end/text.hpp>
#include <pelkar/opencl_kernel.hpp>
#include "errors.hpp"

namespace pelkar::detail::opencl {
namespace {

// The lines of a failed build's log that its error carries, on the error's
// one line: joined by "; ", the compiler's bytes escaped.
constexpr std::size_t kLogLines = 12;

// Empty lines are skipped and not counted: "a", an empty line and "b" give "a; b". The closing
// "..." appears only when the loop stopped at kLogLines with bytes of the log still unread.
std::string first_lines(const std::string& log) {
    std::string text;
    std::size_t lines = 0, at = 0;
    while (at < log.size() && lines < kLogLines) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        if (end > at) {
            text += (lines ? "; " : "") + log.substr(at, end - at);
            ++lines;
        }
        // Steps over the newline. After a last line without one, `at` lands one past the log's
        // size, which the loop's test and the test for "..." both accept.
        at = end + 1;
    }
    if (text.empty()) return " (the log is empty)";
    return " " + detail::quoted(at < log.size() ? text + "; ..." : text);
}

}  // namespace

// Keeps the description only; the loader, the device's id and the context come with the first call
// of context().
OpenClDevice::OpenClDevice(DeviceInfo info) : info_(std::move(info)) {}

OpenClDevice::~OpenClDevice() = default;

// Takes the lock, so a call in progress on another thread finishes first; the context's destructor
// then waits for the queue. Closing a device that has no context does nothing.
void OpenClDevice::close() noexcept {
    const std::lock_guard lock(mutex_);
    context_.reset();
}

// Also cleans up a context that was only half made, so each handle is tested before use.
OpenClDevice::Context::~Context() {
    // Pending commands finish first; no one is left to tell of a failure.
    if (queue) api->clFinish(queue);
    // Cleared by hand because members are destroyed after this body, when the queue and the
    // context have already been released.
    staging.clear();
    for (auto& [code, built] : programs) {
        if (built.kernel) api->clReleaseKernel(built.kernel);
        if (built.program) api->clReleaseProgram(built.program);
    }
    if (queue) api->clReleaseCommandQueue(queue);
    if (context) api->clReleaseContext(context);
}

void OpenClDevice::check(const char* call, cl_int error) const { opencl::check(info_.path, call, error); }

// Opens the device at the first call and returns the same context afterwards. The caller holds
// mutex_. find_again takes the listing's lock inside it, and that order must be kept: taking the
// two the other way round elsewhere could deadlock.
OpenClDevice::Context& OpenClDevice::context() {
    if (context_) return *context_;
    // Nothing is stored when find_again throws, so the next call asks again.
    if (!loader_) {
        FoundAgain found = find_again(*this, info_);
        loader_ = std::move(found.loader);
        api_ = &loader_->api();
        id_ = found.id;
    }
    // A device closed at exit still has its loader_ and so skips find_again; without this test, a
    // late call would make a new context while the program ends.
    if (released_at_exit())
        throw runtime_exception("OpenCL device \"" + info_.path + "\" could not be opened: the program is ending",
                                kUnspecifiedFailure);
    // Put in place before the OpenCL calls, so that on a failure the reset below runs the
    // destructor and releases whatever was already created.
    Context& made = context_.emplace();
    made.api = api_;
    try {
        cl_int error = CL_SUCCESS;
        made.context = api_->clCreateContext(nullptr, 1, &id_, nullptr, nullptr, &error);
        check("clCreateContext", error);
        // Properties of 0 make the queue in-order. Staging buffers are handed on while earlier
        // launches may still use them, which an out-of-order queue would break.
        made.queue = api_->clCreateCommandQueue(made.context, id_, 0, &error);
        check("clCreateCommandQueue", error);
    } catch (...) {
        context_.reset();
        throw;
    }
    return made;
}

MemObject OpenClDevice::make_buffer(std::size_t size_bytes) {
    cl_int error = CL_SUCCESS;
    // The context first: it sets api_ at the first use.
    const cl_context made = context().context;
    cl_mem mem = api_->clCreateBuffer(made, CL_MEM_READ_WRITE, size_bytes, nullptr, &error);
    check("clCreateBuffer", error);
    return MemObject(*api_, mem);
}

std::shared_ptr<DeviceBuffer> OpenClDevice::allocate(std::size_t size_bytes) {
    const std::lock_guard lock(mutex_);
    return std::make_shared<OpenClBuffer>(size_bytes, make_buffer(size_bytes));
}

// The blocking write (CL_TRUE) returns once `src` has been read, so the caller may reuse it at
// once. Being queued in order, it lands after the launches already queued.
void OpenClDevice::write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) {
    const std::lock_guard lock(mutex_);
    const cl_command_queue queue = context().queue;
    check("clEnqueueWriteBuffer", api_->clEnqueueWriteBuffer(queue, static_cast<OpenClBuffer&>(dst).handle(), CL_TRUE,
                                                             dst_offset, size_bytes, src, 0, nullptr, nullptr));
}

void OpenClDevice::read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) {
    const std::lock_guard lock(mutex_);
    const cl_command_queue queue = context().queue;
    check("clEnqueueReadBuffer", api_->clEnqueueReadBuffer(queue, static_cast<const OpenClBuffer&>(src).handle(),
                                                           CL_TRUE, src_offset, size_bytes, dst, 0, nullptr, nullptr));
}

void OpenClDevice::copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
                        std::size_t size_bytes) {
    const std::lock_guard lock(mutex_);
    const cl_command_queue queue = context().queue;
    const cl_mem from = static_cast<const OpenClBuffer&>(src).handle();
    const cl_mem to = static_cast<OpenClBuffer&>(dst).handle();
    // Two half-open ranges in the same buffer. Copying 16 bytes from 0 to 8 overlaps, since 0 < 24
    // and 8 < 16; from 0 to 16 does not, since 16 < 16 is false, and is copied directly.
    const bool overlap = from == to && src_offset < dst_offset + size_bytes && dst_offset < src_offset + size_bytes;
    if (overlap) {
        // OpenCL refuses overlapping ranges of one buffer (CL_MEM_COPY_OVERLAP):
        // through a buffer of its own, which the in-order queue orders.
        const MemObject between = make_buffer(size_bytes);
        check("clEnqueueCopyBuffer",
              api_->clEnqueueCopyBuffer(queue, from, between.get(), src_offset, 0, size_bytes, 0, nullptr, nullptr));
        check("clEnqueueCopyBuffer",
              api_->clEnqueueCopyBuffer(queue, between.get(), to, 0, dst_offset, size_bytes, 0, nullptr, nullptr));
    } else {
        check("clEnqueueCopyBuffer",
              api_->clEnqueueCopyBuffer(queue, from, to, src_offset, dst_offset, size_bytes, 0, nullptr, nullptr));
    }
    // Copies do not block by themselves; this wait makes the call return with the bytes in place,
    // and reports a failure to finish here.
    check("clFinish", api_->clFinish(queue));
}

// Returns the kernel's built program, building it at the first request. The cache is keyed by the
// address of the build's code, so kernels that share a build share one cl_kernel. A build that
// fails is not cached, and the next request tries again. The caller holds mutex_.
const OpenClDevice::Program& OpenClDevice::program(const Kernel& kernel) {
    const KernelBuild* build = kernel.build_for(kOpenClBackEnd);
    if (!build || !build->code)
        throw runtime_exception("Kernel " + std::string(kernel.name) + " has no OpenCL build.", kInvalidArgument);
    // A lower bound, not an exact size: a longer description passes, and only the fields known
    // here are read from it.
    if (build->size_bytes < sizeof(OpenClProgram))
        throw runtime_exception("Invalid - the OpenCL build of kernel " + std::string(kernel.name) + " has " +
                                    std::to_string(build->size_bytes) + " bytes, less than the " +
                                    std::to_string(sizeof(OpenClProgram)) + " of its program's description.",
                                kInvalidArgument);
    // Before the programs already built: another kernel may share this one's
    // build and need less.
    if (std::uint64_t{kernel.tile_shared_words} * 4 > info_.local_memory_bytes)
        throw runtime_exception("Invalid - kernel " + std::string(kernel.name) + " needs " +
                                    std::to_string(std::uint64_t{kernel.tile_shared_words} * 4) +
                                    " bytes of local memory; OpenCL device \"" + info_.path + "\" has " +
                                    std::to_string(info_.local_memory_bytes) + ".",
                                kInvalidArgument);
    Context& ctx = context();
    if (const auto found = ctx.programs.find(build->code); found != ctx.programs.end()) return found->second;

    const auto& code = *static_cast<const OpenClProgram*>(build->code);
    Program made;
    // Needed only until the program is in the cache; from then on the context's destructor
    // releases both handles.
    const auto release = [&] {
        if (made.kernel) api_->clReleaseKernel(made.kernel);
        if (made.program) api_->clReleaseProgram(made.program);
    };
    try {
        cl_int error = CL_SUCCESS;
        // The source goes with its length, so it needs no terminating null. The options and the
        // entry point are passed as C strings and are copied into std::string for that.
        const char* source = code.source.data();
        const std::size_t length = code.source.size();
        made.program = api_->clCreateProgramWithSource(ctx.context, 1, &source, &length, &error);
        check("clCreateProgramWithSource", error);
        const std::string options(code.build_options);
        // With no callback given, the call returns only when the build is over, so its result can
        // be judged at once.
        error = api_->clBuildProgram(made.program, 1, &id_, options.c_str(), nullptr, nullptr);
        if (error != CL_SUCCESS) {
            std::size_t log_size = 0;
            std::string log;
            if (api_->clGetProgramBuildInfo(made.program, id_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size) ==
                    CL_SUCCESS &&
                log_size > 0) {
                log.resize(log_size);
                if (api_->clGetProgramBuildInfo(made.program, id_, CL_PROGRAM_BUILD_LOG, log_size, log.data(),
                                                nullptr) != CL_SUCCESS)
                    log.clear();
                // The size OpenCL reports counts the terminating null, which is cut off here. A
                // log that could not be fetched is empty by now and is reported as such.
                log.resize(std::min(log.size(), log.find('\0')));
            }
            throw runtime_exception("OpenCL device \"" + info_.path + "\": kernel " + std::string(kernel.name) +
                                        " did not build (" + failure_text("clBuildProgram", error) +
                                        "); the build log says:" + first_lines(log),
                                    kUnspecifiedFailure);
        }
        const std::string entry(code.entry_point);
        made.kernel = api_->clCreateKernel(made.program, entry.c_str(), &error);
        check("clCreateKernel", error);
        std::size_t group_size = 0;
        check("clGetKernelWorkGroupInfo", api_->clGetKernelWorkGroupInfo(made.kernel, id_, CL_KERNEL_WORK_GROUP_SIZE,
                                                                         sizeof group_size, &group_size, nullptr));
        // The limit for this kernel is known only after the build and can be lower than the
        // device's own: with tiles of 256 threads and an answer of 128, the kernel is refused here
        // rather than at its launch.
        if (group_size < kernel.tile_size)
            throw runtime_exception("Invalid - kernel " + std::string(kernel.name) + " has tiles of " +
                                        std::to_string(kernel.tile_size) + " threads; OpenCL device \"" + info_.path +
                                        "\" runs it with at most " + std::to_string(group_size) + ".",
                                    kInvalidArgument);
    } catch (...) {
        release();
        throw;
    }
    return ctx.programs.emplace(build->code, made).first->second;
}

void OpenClDevice::prepare(const Kernel& kernel) {
    const std::lock_guard lock(mutex_);
    program(kernel);
}

// Picks the smallest free buffer that is large enough: with 4 and 16 MiB free, a request for 8
// gets the 16. A request for 32 drops the 16 and adds a new one. The result is still free; stage()
// marks it as taken.
OpenClDevice::Staging& OpenClDevice::acquire_staging(std::size_t size_bytes) {
    auto& pool = context().staging;
    Staging* best = nullptr;
    for (auto& staging : pool)
        if (!staging->owner && staging->size_bytes >= size_bytes && (!best || staging->size_bytes < best->size_bytes))
            best = staging.get();
    if (best) return *best;
    // A free buffer that is too small makes way for the new one (the largest
    // such, first), so that requests of growing sizes do not pile up buffers:
    // the pool holds at most as many as were in use at once. OpenCL keeps a
    // released buffer until the commands that use it have completed.
    auto smaller = pool.end();
    for (auto at = pool.begin(); at != pool.end(); ++at)
        if (!(*at)->owner && (smaller == pool.end() || (*at)->size_bytes > (*smaller)->size_bytes)) smaller = at;
    if (smaller != pool.end()) pool.erase(smaller);
    // Each entry is allocated on its own, so the pointers a launch holds stay valid when the pool
    // grows or loses another entry.
    pool.push_back(std::make_unique<Staging>(Staging{make_buffer(size_bytes), size_bytes}));
    return *pool.back();
}

// Counts free and held buffers alike. It looks at context_ directly, so that asking does not open
// the device; an unopened one answers 0.
std::uint64_t OpenClDevice::staging_bytes() {
    const std::lock_guard lock(mutex_);
    std::uint64_t bytes = 0;
    if (context_)
        for (const auto& staging : context_->staging) bytes += staging->size_bytes;
    return bytes;
}

// Regions are matched by address, so a region must be synchronised or forgotten before it goes
// away, or a later one at the same address would be taken for it.
OpenClDevice::Staging* OpenClDevice::staging_of(const HostRegion& region) {
    if (!context_) return nullptr;
    for (auto& staging : context_->staging)
        if (staging->owner == &region) return staging.get();
    return nullptr;
}

// A staging buffer holding the bound view of host memory, taken (by its
// region) until the launch lets it go: only the view is moved, so that a view
// of a region larger than one allocation still binds.
OpenClDevice::Staging& OpenClDevice::stage(const Binding& binding) {
    HostRegion& region = *binding.host;
    Staging& staging = acquire_staging(binding.size_bytes);
    // A write-only region is not copied in, so the buffer still holds whatever its last use left.
    // synchronize() copies the whole view back, so the kernel has to write all of it.
    if (!region.write_only)
        check("clEnqueueWriteBuffer",
              api_->clEnqueueWriteBuffer(context().queue, staging.mem.get(), CL_TRUE, 0, binding.size_bytes,
                                         region.base + binding.offset_bytes, 0, nullptr, nullptr));
    // Set only after the copy has succeeded: if that throws, the launch has no pointer to this
    // buffer yet and could not free it. A view of 8192 bytes at offset 4096 lies at the buffer's
    // start, and the offset kept here takes it back to its place.
    staging.owner = &region;
    staging.region_offset = binding.offset_bytes;
    staging.region_bytes = binding.size_bytes;
    return staging;
}

// Binding 1 is the one whose staging outlives the call. The launch is queued, not awaited, so host
// memory has the result only after synchronize().
void OpenClDevice::launch(const LaunchRequest& request) {
    const std::lock_guard lock(mutex_);
    const Program& built = program(request.kernel);
    // The kernel's fifth argument is the parameter block, and OpenCL takes no argument of size
    // zero.
    if (request.params.empty())
        throw runtime_exception("Invalid - an OpenCL launch needs a parameter block.", kInvalidArgument);

    // Offsets stay 0 for host memory, whose staging buffer begins at the view itself.
    cl_ulong offsets[2] = {};
    cl_mem buffers[2] = {};
    Staging* staged[2] = {};
    const auto let_go = [&] {
        for (Staging* staging : staged)
            if (staging) staging->owner = nullptr;
    };
    try {
        for (int i = 0; i < 2; ++i) {
            const Binding& binding = request.bindings[i];
            if (binding.buffer) {
                if (binding.offset_bytes + binding.size_bytes > binding.buffer->size_bytes())
                    throw runtime_exception("Invalid - a launch binding leaves its buffer.", kInvalidArgument);
                offsets[i] = binding.offset_bytes;
                buffers[i] = static_cast<OpenClBuffer*>(binding.buffer)->handle();
                continue;
            }
            // One view of host memory bound to both bindings shares its staging.
            const Binding& input = request.bindings[0];
            // An in-place launch must see one buffer through both arguments. Views that differ in
            // offset or size get separate buffers, even where they overlap.
            if (i == 1 && input.host == binding.host && input.offset_bytes == binding.offset_bytes &&
                input.size_bytes == binding.size_bytes)
                staged[1] = staged[0];
            else
                staged[i] = &stage(binding);
            buffers[i] = staged[i]->mem.get();
        }
        const cl_kernel kernel = built.kernel;
        // Arguments are state of the cl_kernel, which all launches of the same build share; mutex_
        // stays held until the enqueue has captured them.
        check("clSetKernelArg", api_->clSetKernelArg(kernel, 0, sizeof(cl_mem), &buffers[0]));
        check("clSetKernelArg", api_->clSetKernelArg(kernel, 1, sizeof(cl_ulong), &offsets[0]));
        check("clSetKernelArg", api_->clSetKernelArg(kernel, 2, sizeof(cl_mem), &buffers[1]));
        check("clSetKernelArg", api_->clSetKernelArg(kernel, 3, sizeof(cl_ulong), &offsets[1]));
        check("clSetKernelArg", api_->clSetKernelArg(kernel, 4, request.params.size(), request.params.data()));
        // Multiplied in 64 bits: 70,000 tiles of 65,536 threads make 4,587,520,000, which 32 bits
        // cannot hold. The test after it matters where size_t is narrower than that.
        const std::uint64_t threads = std::uint64_t{request.tile_count} * request.kernel.tile_size;
        if (threads > std::numeric_limits<std::size_t>::max())
            throw runtime_exception("Invalid - a launch of " + std::to_string(threads) +
                                        " threads exceeds the address space.",
                                    kInvalidArgument);
        const std::size_t global = static_cast<std::size_t>(threads);
        // One work-group is one tile, so the global size is a whole multiple of the local one.
        const std::size_t local = request.kernel.tile_size;
        const cl_command_queue queue = context().queue;
        check("clEnqueueNDRangeKernel",
              api_->clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr));
        // Hands the work to the device now; otherwise it could wait in the queue until some later
        // blocking call.
        check("clFlush", api_->clFlush(queue));
    } catch (...) {
        // Frees the staging of both bindings, so that a failed launch does not keep buffers out of
        // the pool.
        let_go();
        throw;
    }
    // Only the written view's staging stays held, until its region is
    // synchronised; the in-order queue runs whatever writes the input's next
    // after this launch.
    if (staged[0] && staged[0] != staged[1]) staged[0]->owner = nullptr;
}

// Copies back the view the last launch left held and waits for it. A region that holds no staging
// returns at once, so a second call is harmless.
void OpenClDevice::synchronize(HostRegion& region) {
    const std::lock_guard lock(mutex_);
    Staging* staging = staging_of(region);
    if (!staging) return;
    // Freed before the read, so that a read that fails does not leave the buffer held; mutex_
    // keeps others from taking it meanwhile.
    staging->owner = nullptr;
    // The in-order queue runs the read after the launches that write it.
    check("clEnqueueReadBuffer",
          api_->clEnqueueReadBuffer(context().queue, staging->mem.get(), CL_TRUE, 0, staging->region_bytes,
                                    region.base + staging->region_offset, 0, nullptr, nullptr));
}

// Drops the device's result without copying it back. It makes no OpenCL call and does not wait for
// the launch.
void OpenClDevice::forget(HostRegion& region) noexcept {
    const std::lock_guard lock(mutex_);
    // The staging may be taken again at once: whatever writes it next is queued
    // after the launches that still use it.
    if (Staging* staging = staging_of(region)) staging->owner = nullptr;
}

}  // namespace pelkar::detail::opencl
