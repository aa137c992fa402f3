/*
 * Keeps capped counts by text key under one mutex, and lets a slot hand back a count taken
 * earlier. Each successful enter needs one matching leave with the same key; a CounterSlot makes
 * that call through release, which its destructor and move assignment also run.
 */
#include "pipeline/limits/counter_table.hpp"

namespace kirvo::pipeline::limits {

std::string join_key(std::string_view a, std::string_view b) {
    std::string k;
    k.reserve(a.size() + 1 + b.size());
    k += a;
    k += ':';
    k += b;
    return k;
}

bool CounterTable::enter(std::string_view key, std::uint64_t max) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    const std::uint64_t current = it == counts_.end() ? 0 : it->second;
    // With a max of 2, counts 0 and 1 pass and a third enter fails until a leave.
    if (current >= max) return false;
    if (it == counts_.end())
        counts_.emplace(std::string(key), 1);
    else
        ++it->second;
    return true;
}

void CounterTable::leave(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return;
    if (it->second <= 1)
        counts_.erase(it);
    else
        --it->second;
}

std::uint64_t CounterTable::count(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
}

std::size_t CounterTable::size() const {
    std::lock_guard lock(mutex_);
    return counts_.size();
}

CounterSlot& CounterSlot::operator=(CounterSlot&& other) noexcept {
    // Without this test a self-move would give back the count still in use.
    if (this != &other) {
        // The count held so far goes back first; overwriting table_ and key_ would lose it for
        // good.
        release();
        table_ = std::move(other.table_);
        key_ = std::move(other.key_);
    }
    return *this;
}

void CounterSlot::release() noexcept {
    if (!table_) return;
    std::shared_ptr<CounterTable> table = std::move(table_);  // leaves table_ empty: released once
    try {
        table->leave(key_);
    } catch (...) {
        // Only a failed mutex lock can get here; the count then stays, which is all we can do.
    }
}

}  // namespace kirvo::pipeline::limits
