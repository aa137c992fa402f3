#include "logging/site_log_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

namespace kirvo::logging {

// Each cell has a sequence number: equal to the position when the cell is free for the
// producer of that position, position + 1 once its line is published, and position +
// capacity after the consumer took it (free for the next lap).

SiteLogQueue::SiteLogQueue(std::size_t capacity) {
    std::size_t cap = 2;
    while (cap < capacity) cap <<= 1;
    mask_ = cap - 1;
    probe_mask_ = std::min<std::uint64_t>(1024, std::max<std::uint64_t>(1, cap / 4)) - 1;
    seq_.reset(new std::atomic<std::uint64_t>[cap]);
    for (std::size_t i = 0; i < cap; ++i) seq_[i].store(i, std::memory_order_relaxed);
    slots_.reset(new Slot[cap]);  // left uninitialised on purpose
}

SiteLogQueue::~SiteLogQueue() {
    Entry e;
    while (pop(e)) {
    }
}

SiteLogQueue::Push SiteLogQueue::push(std::string_view site, std::string_view line) {
    std::uint64_t pos = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
        if (pos & kClosedBit) return Push::Closed;
        const std::uint64_t seq = seq_[pos & mask_].load(std::memory_order_acquire);
        const auto dif = static_cast<std::int64_t>(seq - pos);
        if (dif == 0) {
            if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (dif < 0) {
            return Push::Full;
        } else {
            pos = enqueue_.load(std::memory_order_relaxed);
        }
    }
    Slot& slot = slots_[pos & mask_];
    // The position is ours now and must be published whatever happens, or the consumer would
    // wait for it forever; a line that cannot be copied is published as an empty entry.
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
    seq_[pos & mask_].store(pos + 1, std::memory_order_release);
    // The cells of the next line were last touched a whole lap ago, long out of the cache:
    // fetching them now, while the request goes on, spares the next line the wait.
    const Slot& next = slots_[(pos + 1) & mask_];
    __builtin_prefetch(&next, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(&next) + 64, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(&next) + sizeof(Slot) - 1, 1);
    __builtin_prefetch(&seq_[(pos + 8) & mask_], 1);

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
    const std::uint64_t seq = seq_[pos & mask_].load(std::memory_order_acquire);
    if (seq != pos + 1) return false;
    Slot& slot = slots_[pos & mask_];
    out.text.assign(slot.data(), slot.size);
    out.site_len = slot.site_len;
    delete[] slot.spilled;
    slot.spilled = nullptr;
    seq_[pos & mask_].store(pos + mask_ + 1, std::memory_order_release);
    dequeue_.store(pos + 1, std::memory_order_relaxed);
    return true;
}

std::uint64_t SiteLogQueue::close() {
    return enqueue_.fetch_or(kClosedBit, std::memory_order_acq_rel) & ~kClosedBit;
}

}  // namespace kirvo::logging
