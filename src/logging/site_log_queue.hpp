#pragma once
// The bounded multi-producer, single-consumer queue of per-site log lines. Producers never
// wait and never take a lock: a full queue refuses the line. Each cell carries one text
// holding the site name followed by the line.
//
// Closing marks the producer position so that no line is accepted afterwards; every line
// accepted before the close is still handed to the consumer, which is how a close drains
// without loss.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace kirvo::logging {

class SiteLogQueue {
public:
    // Lines after which the consumer should run even when the queue is far from half full.
    static constexpr std::uint64_t kWriterBatch = 1024;

    // `capacity` is rounded up to a power of two (at least 2).
    explicit SiteLogQueue(std::size_t capacity);
    ~SiteLogQueue();
    SiteLogQueue(const SiteLogQueue&) = delete;
    SiteLogQueue& operator=(const SiteLogQueue&) = delete;

    enum class Push : std::uint8_t {
        Queued,
        QueuedBacklog,  // queued, and the queue is at least half full or holds a batch: the consumer should run
        Full,
        Closed,
    };
    Push push(std::string_view site, std::string_view line);

    struct Entry {
        std::string text;
        std::uint32_t site_len = 0;
        std::string_view site() const { return std::string_view(text).substr(0, site_len); }
        std::string_view line() const { return std::string_view(text).substr(site_len); }
    };
    // Consumer only. False when the next cell is empty or still being written.
    bool pop(Entry& out);

    // Refuses every later push; returns how many lines were ever accepted, which the consumer
    // drains up to.
    std::uint64_t close();
    bool closed() const { return (enqueue_.load(std::memory_order_relaxed) & kClosedBit) != 0; }

    // Lines accepted so far, and lines taken by the consumer so far.
    std::uint64_t accepted() const { return enqueue_.load(std::memory_order_acquire) & ~kClosedBit; }
    std::uint64_t taken() const { return dequeue_.load(std::memory_order_relaxed); }
    std::size_t capacity() const { return mask_ + 1; }

private:
    static constexpr std::uint64_t kClosedBit = std::uint64_t{1} << 63;

    // A line is copied into its cell when it fits (the common access line does), so queuing
    // it allocates nothing; a longer one gets a block of its own. Cells are left untouched
    // until first used, so the unused part of a large queue costs no memory.
    static constexpr std::size_t kInlineBytes = 112;
    struct Slot {
        std::uint32_t site_len;
        std::uint32_t size;  // site and line together
        char* spilled;       // the bytes when they did not fit, else null
        char bytes[kInlineBytes];
        const char* data() const { return spilled ? spilled : bytes; }
    };

    std::size_t mask_;
    std::uint64_t probe_mask_;  // how often a producer looks at the fill level
    std::unique_ptr<std::atomic<std::uint64_t>[]> seq_;
    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<std::uint64_t> enqueue_{0};
    alignas(64) std::atomic<std::uint64_t> dequeue_{0};
};

}  // namespace kirvo::logging
