#pragma once
// A shared table of in-flight counts by text key, and the slot that gives one count back.
// An entry exists only while its count is above zero. The mutex is held for one lookup and
// update, never across a suspension.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kirvo::pipeline::limits {

// "{a}:{b}": the key of a site's client, of a zone's rendered key, and the like.
std::string join_key(std::string_view a, std::string_view b);

class CounterTable {
public:
    // Raises the key's count (0 when absent) by one when it is below `max`; a refusal leaves
    // no entry behind. A `max` of 0 refuses everything.
    bool enter(std::string_view key, std::uint64_t max);
    // Lowers the key's count by one, removing the entry at zero; an absent key is ignored.
    void leave(std::string_view key);

    std::uint64_t count(std::string_view key) const;
    std::size_t size() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> counts_;
};

// One count held in a table, given back exactly once: by `release()` or when the slot is
// destroyed (also when the coroutine that owns it is abandoned). Move-only.
class CounterSlot {
public:
    CounterSlot() = default;
    // Holds a count that `table->enter(key, ...)` has already taken.
    CounterSlot(std::shared_ptr<CounterTable> table, std::string key) noexcept
        : table_(std::move(table)), key_(std::move(key)) {}
    CounterSlot(CounterSlot&& other) noexcept : table_(std::move(other.table_)), key_(std::move(other.key_)) {}
    CounterSlot& operator=(CounterSlot&& other) noexcept;
    CounterSlot(const CounterSlot&) = delete;
    CounterSlot& operator=(const CounterSlot&) = delete;
    ~CounterSlot() { release(); }

    bool held() const noexcept { return table_ != nullptr; }
    const std::string& key() const noexcept { return key_; }
    // Gives the count back; later calls do nothing.
    void release() noexcept;

private:
    std::shared_ptr<CounterTable> table_;
    std::string key_;
};

}  // namespace kirvo::pipeline::limits
