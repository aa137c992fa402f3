/*
 * Keeps header fields in a flat list and finds them by linear search, ignoring letter case in the
 * name asked for. add_lowered lowers a name once on the way in, so a lookup folds only its
 * argument. Pointers and views handed out refer to the stored strings and should not be kept
 * across a change to the list.
 */
#include "core/headers.hpp"

#include <tuple>

#include "core/text.hpp"

namespace kirvo::core {

bool header_name_equals(std::string_view stored_lower, std::string_view name) noexcept {
    if (stored_lower.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (stored_lower[i] != ascii_lower(name[i])) return false;
    return true;
}

HeaderMap::HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> init) {
    entries_.reserve(init.size());
    for (const auto& [n, v] : init) append_copy(n, v);
}

const std::string* HeaderMap::get(std::string_view name) const noexcept {
    for (const auto& e : entries_)
        if (header_name_equals(e.first, name)) return &e.second;
    return nullptr;
}

std::optional<std::string_view> HeaderMap::get_text(std::string_view name) const noexcept {
    const std::string* v = get(name);
    // Only the first value counts: if it holds other bytes, a later readable one is not tried.
    if (!v || !is_visible_header_value(*v)) return std::nullopt;
    return std::string_view(*v);
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& e : entries_)
        if (header_name_equals(e.first, name)) out.emplace_back(e.second);
    return out;
}

void HeaderMap::set(std::string_view name, std::string value) {
    bool placed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (header_name_equals(it->first, name)) {
            // The first match takes the value, which is moved from only once; later matches are
            // erased.
            if (!placed) {
                it->second = std::move(value);
                placed = true;
                ++it;
            } else {
                it = entries_.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!placed) add_lowered(name, std::move(value));
}

// Takes either a string to move or a view to copy, so append and append_copy share it and the
// value is constructed just once in the list.
template <class Value>
void HeaderMap::add_lowered(std::string_view name, Value&& value) {
    // Built in place: every field of every parsed message comes through here.
    Entry& e = entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                     std::forward_as_tuple(std::forward<Value>(value)));
    ascii_lower_in_place(e.first);
}

void HeaderMap::append(std::string_view name, std::string value) { add_lowered(name, std::move(value)); }

void HeaderMap::append_copy(std::string_view name, std::string_view value) { add_lowered(name, value); }

// Compacts the list in place: `kept` is the slot for the next surviving entry. With entries a, b,
// a, c, fields a=1 and d=2, and b removed, the first a gets 1, b and the second a are dropped, c
// moves to slot 1 and d is appended, leaving a=1, c, d=2. The views passed in must not point into
// this map, whose strings move while they are still read.
void HeaderMap::replace(std::span<const Field> fields, std::span<const std::string_view> removed) {
    constexpr std::size_t kMost = 16;
    // `placed` has a fixed size on the stack, so longer lists take the slower route of one pass
    // per name.
    if (fields.size() > kMost) {
        for (std::string_view name : removed) remove(name);
        for (const Field& f : fields) set(f.name, std::string(f.value));
        return;
    }
    bool placed[kMost] = {};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        bool drop = false;
        for (std::string_view name : removed) {
            if (header_name_equals(e.first, name)) {
                drop = true;
                break;
            }
        }
        for (std::size_t k = 0; !drop && k < fields.size(); ++k) {
            if (!header_name_equals(e.first, fields[k].name)) continue;
            if (placed[k]) {
                drop = true;  // a later value of a replaced name
            } else {
                e.second.assign(fields[k].value);
                placed[k] = true;
            }
            break;
        }
        if (drop) continue;
        // Skips moving an entry onto itself, which could lose its strings.
        if (kept != i) entries_[kept] = std::move(e);
        ++kept;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    std::size_t added = 0;
    for (std::size_t k = 0; k < fields.size(); ++k) added += placed[k] ? 0 : 1;
    entries_.reserve(kept + added);  // one growth rather than one per field
    // These names are stored as given, not lowered, so they must already be in lower case for
    // later lookups to match.
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (!placed[k])
            entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(fields[k].name),
                                  std::forward_as_tuple(fields[k].value));
}

std::size_t HeaderMap::remove(std::string_view name) {
    std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return header_name_equals(e.first, name); });
    return before - entries_.size();
}

}  // namespace kirvo::core
