#include "common/buffer_pool.hpp"

#include <algorithm>
#include <new>

namespace nolt {

namespace {

// 0 before this thread's pool is built, 1 while it lives, 2 once destroyed: a buffer
// released during thread exit (after the pool went) is freed plainly. Trivially
// destructible, so it stays readable to the end.
thread_local int pool_state = 0;

struct ThreadPool {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<void*> records;  // freed shared records, all of one size
    std::size_t record_size = 0;
    BufferPool::Stats stats;
    // hits + misses at the last trim_if_idle.
    std::uint64_t uses_seen = 0;

    ThreadPool() {
        buffers.reserve(BufferPool::kKeptBuffers);
        records.reserve(BufferPool::kKeptBuffers);
        pool_state = 1;
    }
    ~ThreadPool() {
        pool_state = 2;
        for (void* p : records) ::operator delete(p);
    }
};

ThreadPool* local() {
    if (pool_state == 2) return nullptr;
    thread_local ThreadPool pool;
    return &pool;
}

// What `share` hands out: the vector inside a shared record whose release gives the
// vector back.
struct Shared {
    explicit Shared(std::vector<std::uint8_t>&& v) : bytes(std::move(v)) {}
    ~Shared() { BufferPool::give(std::move(bytes)); }
    std::vector<std::uint8_t> bytes;
};

// Allocates the shared record (control block and `Shared` in one) from this thread's
// list of freed ones.
template <class T>
struct RecordAllocator {
    using value_type = T;
    RecordAllocator() = default;
    template <class U>
    RecordAllocator(const RecordAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

    T* allocate(std::size_t n) {
        auto* pool = local();
        const std::size_t size = n * sizeof(T);
        if (pool && size == pool->record_size && !pool->records.empty()) {
            void* p = pool->records.back();
            pool->records.pop_back();
            ++pool->stats.hits;
            return static_cast<T*>(p);
        }
        if (pool) ++pool->stats.misses;
        return static_cast<T*>(::operator new(size));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        auto* pool = local();
        const std::size_t size = n * sizeof(T);
        if (pool && pool->record_size == 0) pool->record_size = size;
        // Pushed into room reserved up front: cannot throw.
        if (pool && size == pool->record_size && pool->records.size() < BufferPool::kKeptBuffers) {
            pool->records.push_back(p);
            return;
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const RecordAllocator<U>&) const noexcept {
        return true;
    }
};

// A kept buffer with room for `capacity` bytes, as it was given back (its size too), or
// a new empty one.
std::vector<std::uint8_t> reuse(std::size_t capacity) {
    auto* pool = local();
    if (pool && !pool->buffers.empty() && pool->buffers.back().capacity() >= capacity) {
        std::vector<std::uint8_t> v = std::move(pool->buffers.back());
        pool->buffers.pop_back();
        ++pool->stats.hits;
        return v;
    }
    if (pool) ++pool->stats.misses;
    std::vector<std::uint8_t> v;
    v.reserve(std::max(capacity, BufferPool::kBufferCapacity));
    return v;
}

}  // namespace

std::vector<std::uint8_t> BufferPool::take(std::size_t capacity) {
    std::vector<std::uint8_t> v = reuse(capacity);
    v.clear();
    return v;
}

std::vector<std::uint8_t> BufferPool::take_sized(std::size_t size) {
    std::vector<std::uint8_t> v = reuse(size);
    // Shrinking writes nothing; only bytes beyond the size it was given back with are filled.
    v.resize(size);
    return v;
}

void BufferPool::give(std::vector<std::uint8_t>&& buffer) {
    auto* pool = local();
    const std::size_t cap = buffer.capacity();
    if (!pool || cap < kBufferCapacity || cap > kLargestKept || pool->buffers.size() >= kKeptBuffers) {
        std::vector<std::uint8_t>().swap(buffer);
        return;
    }
    // Kept at its size, so a later take_sized need not fill what is about to be read over.
    pool->buffers.push_back(std::move(buffer));
}

std::shared_ptr<const std::vector<std::uint8_t>> BufferPool::share(std::vector<std::uint8_t>&& buffer) {
    auto record = std::allocate_shared<Shared>(RecordAllocator<Shared>{}, std::move(buffer));
    const std::vector<std::uint8_t>* bytes = &record->bytes;
    return {std::move(record), bytes};
}

bool BufferPool::trim_if_idle() {
    auto* pool = local();
    if (!pool) return true;
    const std::uint64_t uses = pool->stats.hits + pool->stats.misses;
    const bool quiet = uses - pool->uses_seen < kQuietUses;
    pool->uses_seen = uses;
    if (!quiet) return false;
    // The storage itself goes; the lists keep the room reserved up front, so a give
    // still cannot throw.
    if (pool->buffers.size() > kIdleFloor) pool->buffers.resize(kIdleFloor);
    while (pool->records.size() > kIdleFloor) {
        ::operator delete(pool->records.back());
        pool->records.pop_back();
    }
    return true;
}

BufferPool::Stats BufferPool::stats() {
    auto* pool = local();
    if (!pool) return Stats{};
    Stats s = pool->stats;
    s.kept_buffers = pool->buffers.size();
    s.kept_records = pool->records.size();
    return s;
}

}  // namespace nolt
