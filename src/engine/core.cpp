// The picture array and the process-wide helpers shared by every module.
#include "engine/core.h"

// standard library
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// system
#include <csignal>
#include <unistd.h>

// ours
#include "platform/prefault.h"

namespace brisora {

// Provides the shared pixel buffers and the thread splitting that value-wise loops run on. An
// array's shape is checked and turned into a byte count before memory is taken, and the buffer is
// then held by a shared pointer, so copies see the same pixels. parallel_for settles a thread
// count from its argument, the process-wide cap and the calling thread's own cap, then lets the
// caller and its helpers draw chunks from one atomic counter. Each of those threads first gets its
// own signal stack, which is released when the thread ends.
std::size_t dtype_size(DType dtype) {
    switch (dtype) {
    case DType::U8: return 1;
    case DType::U16: return 2;
    case DType::F32: return 4;
    }
    return 1;
}

const char* dtype_name(DType dtype) {
    switch (dtype) {
    case DType::U8: return "uint8";
    case DType::U16: return "uint16";
    case DType::F32: return "float32";
    }
    return "?";
}

static std::size_t checked_bytes(int height, int width, int channels, DType dtype) {
    // Zero height or width is a valid empty array, but there must be at least one channel.
    if (height < 0 || width < 0 || channels <= 0)
        throw ValueError("invalid array shape " + std::to_string(height) + "x" + std::to_string(width) +
                         "x" + std::to_string(channels));
    // Leaves a factor of 8 spare, so the multiplication by the element size (at most 4) at the end
    // cannot overflow.
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / 8;
    std::size_t n = std::size_t(height) * std::size_t(width);
    if (width != 0 && n / std::size_t(width) != std::size_t(height))
        throw ValueError("array size overflows");
    if (n > limit / std::size_t(channels)) throw ValueError("array size overflows");
    return n * std::size_t(channels) * dtype_size(dtype);
}

// Large buffers ask for huge pages: a picture then takes one page fault per 2 MB instead of one
// per 4 KB on first touch, and far fewer TLB misses while it is read.
static std::shared_ptr<std::uint8_t[]> allocate_pixels(std::size_t n) {
    constexpr std::size_t page = platform::HUGE_PAGE_BYTES;
    // An empty array still gets one byte, so its pointer is not null. The bytes are left unset;
    // the Array constructor clears them itself.
    if (n < 4 * page) return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[n ? n : 1]);
    // aligned_alloc wants a size that is a multiple of the alignment, so 4.2 pages become 5.
    const std::size_t rounded = (n + page - 1) / page * page;
    void* p = std::aligned_alloc(page, rounded);
    if (!p) throw std::bad_alloc();
    platform::advise_huge_pages(p, rounded);
    // Memory from aligned_alloc must go back through free; the pointer's default delete[] would
    // not match it.
    return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(p), [](std::uint8_t* q) { std::free(q); });
}

Array::Array(int height, int width, int channels, DType dtype)
    : _h(height), _w(width), _c(channels), _dtype(dtype) {
    const std::size_t n = checked_bytes(height, width, channels, dtype);
    _data = allocate_pixels(n);
    std::memset(_data.get(), 0, n);  // new pixels are zero
}

Array Array::uninit(int height, int width, int channels, DType dtype) {
    Array out;
    // The size is checked before the shape is stored or memory is taken. Callers must write every
    // pixel, as the contents are indeterminate.
    const std::size_t n = checked_bytes(height, width, channels, dtype);
    out._h = height;
    out._w = width;
    out._c = channels;
    out._dtype = dtype;
    out._data = allocate_pixels(n);
    return out;
}

Array Array::clone() const {
    Array out;
    out._h = _h;
    out._w = _w;
    out._c = _c;
    out._dtype = _dtype;
    // A default-constructed array has no buffer, and its clone has none either.
    if (_data) {
        const std::size_t n = byte_size();
        out._data = allocate_pixels(n);
        std::memcpy(out._data.get(), _data.get(), n);
    }
    return out;
}

void Array::_throw_type_mismatch(DType asked) const {
    throw ValueError(std::string("array holds ") + dtype_name(_dtype) + ", asked for " + dtype_name(asked));
}

std::filesystem::path program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The error_code overloads do not throw; if the current folder cannot be read either, the
    // result is an empty path.
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

namespace {

// Room for the crash dump's backtrace, which runs on this stack.
constexpr std::size_t SIGNAL_STACK_BYTES = std::size_t(1) << 16;

struct ThreadSignalStack {
    std::unique_ptr<char[]> memory;
    ~ThreadSignalStack() {
        if (!memory) return;
        // The stack is switched off before the member's memory is released, so a late signal
        // cannot run on freed memory.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
};
thread_local ThreadSignalStack t_signal_stack;

}  // namespace

void use_thread_signal_stack() {
    if (t_signal_stack.memory) return;
    // Failing to get memory leaves the thread without its own signal stack rather than stopping
    // its work.
    std::unique_ptr<char[]> memory(new (std::nothrow) char[SIGNAL_STACK_BYTES]);
    if (!memory) return;
    stack_t ss{};
    ss.ss_sp = memory.get();
    ss.ss_size = SIGNAL_STACK_BYTES;
    // Ownership moves only once the system has accepted the stack. After a refusal the memory is
    // freed on return and a later call tries again.
    if (::sigaltstack(&ss, nullptr) == 0) t_signal_stack.memory = std::move(memory);
}

static std::atomic<int> g_parallel_cap{0};
// The cap of this thread's ParallelCap guard; 0: none.
static thread_local int t_parallel_cap = 0;

void set_parallel_threads(int threads) { g_parallel_cap.store(threads); }

int parallel_threads() {
    const int cap = g_parallel_cap.load();
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    const int threads = cap > 0 ? cap : int(std::max(1u, std::thread::hardware_concurrency()));
    return t_parallel_cap > 0 ? std::min(threads, t_parallel_cap) : threads;
}

// The old cap is saved before it is overwritten. The floor of 1 matters because 0 stands for no
// guard.
ParallelCap::ParallelCap(int threads) : _previous(t_parallel_cap) { t_parallel_cap = std::max(1, threads); }

ParallelCap::~ParallelCap() { t_parallel_cap = _previous; }

void parallel_for(int n, const std::function<void(int, int)>& body, int threads, int min_chunk) {
    if (n <= 0) return;
    if (threads <= 0) threads = parallel_threads();
    if (t_parallel_cap > 0) threads = std::min(threads, t_parallel_cap);
    min_chunk = std::max(1, min_chunk);
    // Rounds up the number of minimum chunks: 100 indices with min_chunk 30 allow 4 threads, even
    // if 8 were asked for. The sum is in long long because it could exceed int.
    threads = int(std::min<long long>(threads, (static_cast<long long>(n) + min_chunk - 1) / min_chunk));
    if (threads <= 1) {
        body(0, n);
        return;
    }
    // Several chunks per thread, taken in turn, so a slow chunk does not hold up the others.
    const int chunk = std::max(min_chunk, n / (threads * 4));
    // With n 1000 and 8 threads a chunk is 31, so the last one begins at 992 and is cut to 8.
    // Every thread adds once more past the end before stopping, so the counter is wider than int.
    std::atomic<long long> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&] {
        use_thread_signal_stack();
        for (;;) {
            const long long begin = next.fetch_add(chunk);
            if (begin >= n || failed.load()) return;
            try {
                body(int(begin), int(std::min<long long>(n, begin + chunk)));
            } catch (...) {
                // An exception leaving a thread would end the process, so it is kept for the
                // caller. Only the first is stored; the flag stops threads from taking further
                // chunks, while chunks under way finish.
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    // Reserving first means growing the vector cannot fail while threads are already running and
    // unjoined.
    pool.reserve(std::size_t(threads - 1));
    try {
        for (int i = 1; i < threads; ++i) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: the ones started and this one share the work.
    }
    work();
    // The threads use this function's locals by reference, so all must end before it returns.
    // After the joins, error can be read without the lock.
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace brisora
