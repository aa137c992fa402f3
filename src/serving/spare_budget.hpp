#pragma once
// How many spare blocks of one kind a thread keeps for its connections.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kirvo::serving {

// Connections that go quiet between bursts of requests give their blocks back and take them
// again a moment later, often all of a thread's connections within one turn of the event loop.
// Kept to a fixed small number, the blocks of such a crowd went back to the heap every burst
// and came back as fresh pages (the allocator trims freed memory, and large blocks are mapped
// and unmapped). So a thread keeps as many blocks, in use and spare together, as its
// connections held at once lately (in this window of about a second or the one before), at
// least `floor` and never more than `cap` spares. When the need drops, the excess goes back to
// the heap one block at a time, at each take or give. What a thread stops using altogether
// stays with it, within `cap`, until its connections are busy again.
class SpareBudget {
public:
    static constexpr std::uint64_t kWindowMs = 1000;

    SpareBudget(std::size_t floor, std::size_t cap) : floor_(floor), cap_(cap) {}

    // A block went into use at `now_ms` (a steady clock in milliseconds).
    void took(std::uint64_t now_ms) {
        roll(now_ms);
        ++in_use_;
        peak_ = std::max(peak_, in_use_);
    }

    // A block came back from use at `now_ms`.
    void gave(std::uint64_t now_ms) {
        roll(now_ms);
        if (in_use_ > 0) --in_use_;
    }

    // How many spares the thread may hold now.
    std::size_t allowed() const {
        const std::size_t need = std::max({floor_, peak_, prev_peak_});
        return std::min(need > in_use_ ? need - in_use_ : 0, cap_);
    }

    std::size_t in_use() const { return in_use_; }

private:
    void roll(std::uint64_t now_ms) {
        if (!started_) {
            started_ = true;
            window_start_ = now_ms;
            return;
        }
        if (now_ms - window_start_ < kWindowMs) return;
        // A window that passed without a take or a give saw only what was in use.
        prev_peak_ = now_ms - window_start_ < 2 * kWindowMs ? peak_ : in_use_;
        peak_ = in_use_;
        window_start_ = now_ms;
    }

    std::size_t floor_;
    std::size_t cap_;
    std::size_t in_use_ = 0;
    std::size_t peak_ = 0;       // most in use at once in this window
    std::size_t prev_peak_ = 0;  // and in the one before
    std::uint64_t window_start_ = 0;
    bool started_ = false;
};

}  // namespace kirvo::serving
