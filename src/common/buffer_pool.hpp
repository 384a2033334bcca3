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
    // Buffers (and shared records) a thread keeps once it has gone quiet: enough for a few
    // connections to start again without allocating, little beside what a burst left.
    static constexpr std::size_t kIdleFloor = 8;
    // Fewer uses than this between two looks is quiet: a tunnel's keepalive (a Ping and its
    // Pong every few seconds), not a transfer.
    static constexpr std::uint64_t kQuietUses = 64;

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

    // Called on each loop every few seconds (common/idle_trim.hpp): when this thread has used
    // its pool fewer than kQuietUses times since the previous call, frees what the pool keeps
    // above kIdleFloor, so the buffers of a burst go back once the burst is over while a busy
    // thread keeps all of its own. True when the thread was quiet since the previous call.
    static bool trim_if_idle();

    // This thread's counts: how often the pool had to allocate (a buffer or a shared
    // record), how often it did not, and what it keeps now.
    struct Stats {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::size_t kept_buffers = 0;
        std::size_t kept_records = 0;
    };
    static Stats stats();
};

}  // namespace nolt
