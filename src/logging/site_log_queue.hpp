#pragma once
// The bounded multi-producer, single-consumer queue of per-site log lines. Producers never
// wait for the consumer and never take a lock: a full queue refuses the line. Each cell
// carries one text holding the site name followed by the line.
//
// Closing marks the producer position so that no line is accepted afterwards; every line
// accepted before the close is still handed to the consumer, which is how a close drains
// without loss.
//
// The cells live in chunks. Lines take positions in one sequence, as in a ring of
// `capacity` cells, but a run of positions (a segment) gets whichever chunk is at hand when
// its first line arrives, and the consumer hands each chunk back as soon as it has read it.
// Chunks given back are reused last-in first-out, and a chunk never used before is taken only
// when none is free. A writer that keeps up therefore keeps the queue on the few chunks it
// just read, still in the cache, while a late writer can still leave `capacity` lines
// waiting before any is dropped.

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
    // Cells per chunk (fewer when the whole queue is smaller).
    static constexpr std::size_t kChunkCells = 64;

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
    std::uint64_t taken() const { return dequeue_.load(std::memory_order_acquire); }
    std::size_t capacity() const { return capacity_; }
    std::size_t chunk_cells() const { return chunk_cells_; }
    // Chunks that have held a line at some time: how much of the queue's memory was ever used.
    std::size_t chunks_used() const { return fresh_.load(std::memory_order_relaxed); }

private:
    static constexpr std::uint64_t kClosedBit = std::uint64_t{1} << 63;
    static constexpr std::uint32_t kNoChunk = UINT32_MAX;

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

    // The chunk holding `segment`, taking one for it when it has none yet.
    std::uint32_t chunk_for(std::uint64_t segment);
    // A free chunk (most recently given back first), else one never used; kNoChunk when every
    // chunk is out.
    std::uint32_t take_chunk();
    void give_back(std::uint32_t chunk);

    std::size_t capacity_;
    std::size_t chunk_cells_;
    unsigned chunk_shift_;  // log2(chunk_cells_)
    std::size_t chunk_count_;
    std::uint64_t segment_mask_;  // over the segment table, twice as many entries as a full queue spans
    std::uint64_t probe_mask_;    // how often a producer looks at the fill level

    // Per cell: its position + 1 once the line at that position is published there. A chunk
    // taken again still holds the marks of older positions, which never match a newer one.
    std::unique_ptr<std::atomic<std::uint64_t>[]> published_;
    std::unique_ptr<Slot[]> slots_;
    // Which chunk each segment of positions uses, by segment number modulo the table size.
    std::unique_ptr<std::atomic<std::uint32_t>[]> segments_;
    // The free chunks: a stack linked through `next_free_`, its head tagged against reuse races.
    std::unique_ptr<std::atomic<std::uint32_t>[]> next_free_;
    alignas(64) std::atomic<std::uint64_t> free_head_;
    std::atomic<std::size_t> fresh_{0};  // chunks [0, fresh_) have been taken at least once
    alignas(64) std::atomic<std::uint64_t> enqueue_{0};
    alignas(64) std::atomic<std::uint64_t> dequeue_{0};
};

}  // namespace kirvo::logging
