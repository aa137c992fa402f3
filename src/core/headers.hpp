#pragma once
// An ordered list of HTTP header fields. Names are stored in lower case; values are bytes.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kirvo::core {

class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    HeaderMap() = default;
    HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> init);

    // First value of `name`, whatever its bytes.
    const std::string* get(std::string_view name) const noexcept;
    // First value of `name` when it is readable as text (TAB or 0x20..0x7E only).
    std::optional<std::string_view> get_text(std::string_view name) const noexcept;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }

    // Replaces every value of `name` by one; it keeps the place of the first one.
    void set(std::string_view name, std::string value);
    void append(std::string_view name, std::string value);
    // `append` of a value copied from `value` (read by parsers, where the value is a view).
    void append_copy(std::string_view name, std::string_view value);
    // Removes every value of `name`; returns how many were removed.
    std::size_t remove(std::string_view name);
    // Removes every field whose (lower-case) name `drop` accepts.
    template <class Pred>
    void remove_if(Pred drop) {
        std::erase_if(entries_, [&](const Entry& e) { return drop(std::string_view(e.first)); });
    }

    struct Field {
        std::string_view name;  // in lower case
        std::string_view value;
    };
    // In one pass over the list, what `remove` of each name in `removed` and then `set` of each
    // field in order would do. No name may be in both.
    void replace(std::span<const Field> fields, std::span<const std::string_view> removed = {});

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept { entries_.clear(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

    bool operator==(const HeaderMap&) const = default;

private:
    // Adds a field whose name is stored lowered.
    template <class Value>
    void add_lowered(std::string_view name, Value&& value);
    std::vector<Entry> entries_;
};

// Compares a stored (lower-case) name with any-case text.
bool header_name_equals(std::string_view stored_lower, std::string_view name) noexcept;

}  // namespace kirvo::core
