#include "logging/site_log_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <thread>

namespace kirvo::logging {

// Positions count every line ever accepted; position p lies in segment p / chunk_cells_, at
// cell p % chunk_cells_ of the chunk that segment uses. A producer takes a position only while
// fewer than `capacity` lines wait, so the lines waiting span at most capacity / chunk_cells_
// + 1 segments: that many chunks always suffice, and the segment table, twice as long as a
// full queue spans, never has a segment meet the entry of an older one not yet given back.

SiteLogQueue::SiteLogQueue(std::size_t capacity) {
    std::size_t cap = 2;
    while (cap < capacity) cap <<= 1;
    capacity_ = cap;
    chunk_cells_ = std::min(cap, kChunkCells);
    chunk_shift_ = 0;
    while ((std::size_t{1} << chunk_shift_) < chunk_cells_) ++chunk_shift_;
    const std::size_t spans = cap / chunk_cells_;
    chunk_count_ = spans + 1;
    segment_mask_ = 2 * spans - 1;
    probe_mask_ = std::min<std::uint64_t>(1024, std::max<std::uint64_t>(1, cap / 4)) - 1;

    const std::size_t cells = chunk_count_ * chunk_cells_;
    published_.reset(new std::atomic<std::uint64_t>[cells]);
    for (std::size_t i = 0; i < cells; ++i) published_[i].store(0, std::memory_order_relaxed);
    slots_.reset(new Slot[cells]);  // left uninitialised on purpose
    segments_.reset(new std::atomic<std::uint32_t>[2 * spans]);
    for (std::size_t i = 0; i < 2 * spans; ++i) segments_[i].store(kNoChunk, std::memory_order_relaxed);
    next_free_.reset(new std::atomic<std::uint32_t>[chunk_count_]);
    for (std::size_t i = 0; i < chunk_count_; ++i) next_free_[i].store(kNoChunk, std::memory_order_relaxed);
    free_head_.store(kNoChunk, std::memory_order_relaxed);
}

SiteLogQueue::~SiteLogQueue() {
    Entry e;
    while (pop(e)) {
    }
}

std::uint32_t SiteLogQueue::take_chunk() {
    // The head carries a count of changes above the chunk number, so a head that was popped
    // and pushed again meanwhile fails the exchange instead of linking a stale successor.
    std::uint64_t head = free_head_.load(std::memory_order_acquire);
    for (;;) {
        const auto top = static_cast<std::uint32_t>(head);
        if (top == kNoChunk) break;
        const std::uint32_t next = next_free_[top].load(std::memory_order_relaxed);
        const std::uint64_t tagged = (((head >> 32) + 1) << 32) | next;
        if (free_head_.compare_exchange_weak(head, tagged, std::memory_order_acquire, std::memory_order_acquire))
            return top;
    }
    std::size_t fresh = fresh_.load(std::memory_order_relaxed);
    while (fresh < chunk_count_) {
        if (fresh_.compare_exchange_weak(fresh, fresh + 1, std::memory_order_relaxed))
            return static_cast<std::uint32_t>(fresh);
    }
    return kNoChunk;
}

void SiteLogQueue::give_back(std::uint32_t chunk) {
    std::uint64_t head = free_head_.load(std::memory_order_relaxed);
    for (;;) {
        next_free_[chunk].store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
        const std::uint64_t tagged = (((head >> 32) + 1) << 32) | chunk;
        if (free_head_.compare_exchange_weak(head, tagged, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
}

std::uint32_t SiteLogQueue::chunk_for(std::uint64_t segment) {
    std::atomic<std::uint32_t>& entry = segments_[segment & segment_mask_];
    std::uint32_t chunk = entry.load(std::memory_order_acquire);
    while (chunk == kNoChunk) {
        const std::uint32_t mine = take_chunk();
        if (mine == kNoChunk) {
            // Every chunk is out only while another producer holds one between taking it and
            // placing it or handing it back: a few instructions.
            std::this_thread::yield();
            chunk = entry.load(std::memory_order_acquire);
            continue;
        }
        if (entry.compare_exchange_strong(chunk, mine, std::memory_order_acq_rel, std::memory_order_acquire))
            return mine;
        give_back(mine);  // another producer of the segment placed its chunk first
    }
    return chunk;
}

SiteLogQueue::Push SiteLogQueue::push(std::string_view site, std::string_view line) {
    std::uint64_t pos = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
        if (pos & kClosedBit) return Push::Closed;
        // Reading the consumer's position also makes visible the chunks it gave back up to there.
        const std::uint64_t taken = dequeue_.load(std::memory_order_acquire);
        if (static_cast<std::int64_t>(pos - taken) >= static_cast<std::int64_t>(capacity_)) return Push::Full;
        if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    }
    // The position is ours now and must be published whatever happens, or the consumer would
    // wait for it forever; a line that cannot be copied is published as an empty entry.
    const std::uint32_t chunk = chunk_for(pos >> chunk_shift_);
    const std::size_t cell = (std::size_t{chunk} << chunk_shift_) | (pos & (chunk_cells_ - 1));
    Slot& slot = slots_[cell];
    const std::size_t size = site.size() + line.size();
    slot.spilled = nullptr;
    slot.site_len = 0;
    slot.size = 0;
    char* into = size <= UINT32_MAX ? slot.bytes : nullptr;
    if (into != nullptr && size > kInlineBytes) into = slot.spilled = new (std::nothrow) char[size];
    if (into != nullptr) {
        std::copy(site.begin(), site.end(), into);
        std::copy(line.begin(), line.end(), into + site.size());
        slot.site_len = static_cast<std::uint32_t>(site.size());
        slot.size = static_cast<std::uint32_t>(size);
    }
    published_[cell].store(pos + 1, std::memory_order_release);
    // The next line most likely goes to the next cell of this chunk: fetching it now, while
    // the request goes on, spares that line the wait.
    if (((pos + 1) & (chunk_cells_ - 1)) != 0) {
        const char* next = reinterpret_cast<const char*>(&slots_[cell + 1]);
        __builtin_prefetch(next, 1);
        __builtin_prefetch(next + sizeof(Slot) - 1, 1);
    }

    if ((pos & probe_mask_) == 0) {
        const std::uint64_t fill = pos + 1 - dequeue_.load(std::memory_order_relaxed);
        // A busy server has the writer come round every batch of lines as well as on its
        // timer: many small batches keep each pass of the writer short, so it never holds
        // up the requests of a CPU it shares for long.
        if (fill * 2 >= capacity() || fill >= kWriterBatch) return Push::QueuedBacklog;
    }
    return Push::Queued;
}

bool SiteLogQueue::pop(Entry& out) {
    const std::uint64_t pos = dequeue_.load(std::memory_order_relaxed);
    std::atomic<std::uint32_t>& entry = segments_[(pos >> chunk_shift_) & segment_mask_];
    const std::uint32_t chunk = entry.load(std::memory_order_acquire);
    if (chunk == kNoChunk) return false;
    const std::size_t cell = (std::size_t{chunk} << chunk_shift_) | (pos & (chunk_cells_ - 1));
    if (published_[cell].load(std::memory_order_acquire) != pos + 1) return false;
    Slot& slot = slots_[cell];
    out.text.assign(slot.data(), slot.size);
    out.site_len = slot.site_len;
    delete[] slot.spilled;
    slot.spilled = nullptr;
    if (((pos + 1) & (chunk_cells_ - 1)) == 0) {
        // The chunk's last line: it goes back on top of the free chunks, to be the next taken
        // while its cells are still in the cache.
        entry.store(kNoChunk, std::memory_order_relaxed);
        give_back(chunk);
    }
    dequeue_.store(pos + 1, std::memory_order_release);
    return true;
}

std::uint64_t SiteLogQueue::close() {
    return enqueue_.fetch_or(kClosedBit, std::memory_order_acq_rel) & ~kClosedBit;
}

}  // namespace kirvo::logging
