#pragma once
// Byte buffers for the data path, kept per thread and handed out again, so a chunk in
// steady state costs no allocation. Every loop is one thread, so a buffer taken and
// given back on one loop never meets a lock; one given back on another thread simply
// joins that thread's list.
//
//   auto buf = BufferPool::take();               // empty, room for one whole message
//   auto rd = BufferPool::take_sized(n);         // n bytes, not cleared: for a read
//   ... fill, hand on ...
//   BufferPool::give(std::move(buf));            // whoever is done with it
//   Bytes b(BufferPool::share(std::move(buf)), part);   // shared; back to the pool with the last copy
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nolt {

class BufferPool {
public:
    // Room for the largest padded plaintext (16 KiB) with its frame, ratchet header and
    // tag, and a WebSocket header: one message never outgrows a pooled buffer.
    static constexpr std::size_t kBufferCapacity = 17 * 1024;
    // Buffers kept per thread while idle; more are freed when given back.
    static constexpr std::size_t kKeptBuffers = 64;
    // A buffer grown past this (a rare large message) is freed rather than kept.
    static constexpr std::size_t kLargestKept = 256 * 1024;

    // An empty vector with capacity for at least `capacity` bytes.
    static std::vector<std::uint8_t> take(std::size_t capacity = kBufferCapacity);
    // A vector of `size` bytes for a read to fill: what the storage last held is left as
    // it was (zeroed only where it grows), so a chunk's buffer costs no fill per read.
    static std::vector<std::uint8_t> take_sized(std::size_t size);
    // Keeps the vector's storage for a later take; too small or too large ones are freed.
    static void give(std::vector<std::uint8_t>&& buffer);
    // The vector as a shared owner whose last release gives it back; the shared record
    // itself is recycled too.
    static std::shared_ptr<const std::vector<std::uint8_t>> share(std::vector<std::uint8_t>&& buffer);

    // This thread's counts: how often the pool had to allocate (a buffer or a shared
    // record), and how often it did not.
    struct Stats {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
    };
    static Stats stats();
};

}  // namespace nolt
