#pragma once
// Table-driven directive dispatch. A row names a directive, the fewest arguments it needs, a
// generic setter and the member it writes (a pointer to member); irregular directives carry a
// handler instead. One table type serves every record (main file, server, location, ...).
//
//   static const DirectiveTable<MainConfig> table{
//       rows::flag("tcp_nodelay", &MainConfig::tcp_nodelay),
//       rows::number("reload_drain_secs", &MainConfig::reload_drain_secs),
//       rows::handler<MainConfig>("user", 1, &apply_user),
//   };
//   switch (table.apply(cfg, directive, ctx)) { case DirectiveOutcome::Unknown: ... }
//   KIRVO_TRY(auto outcome, table.try_apply(cfg, directive, ctx));   // tables with fallible rows
//
// Setters, each reading the first argument unless stated otherwise; a value that does not
// read skips the line and the member keeps its value:
//   Flag        parse_bool_value        bool, optional<bool>
//   Size        parse_size_value        u64, optional<u64>
//   Time        parse_time_value        u64, optional<u64>
//   Number      plain number of the member's width (optional "+", digits only)
//                                       u16, u32, u64 and their optionals
//   Text        the argument as written string, optional<string>
//   ListReplace all arguments replace the list  vector<string>, optional<vector<string>>
//   ListAppend  all arguments are appended      vector<string>
//   Handler     the row's function decides (rows::handler)
//   Fallible    the row's function decides and may fail (rows::fallible); its error ends the
//               load. A table holding such rows is used through try_apply().
// A line with fewer arguments than the row's `min_args` is skipped (Skipped) before the
// setter runs; a ListReplace row with min_args 0 empties the list on a bare line.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/context.hpp"
#include "config/syntax.hpp"
#include "config/values.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace kirvo::config {

// What a table did with one directive.
enum class DirectiveOutcome : std::uint8_t {
    Unknown,  // no row of that name
    Applied,  // the member (or the handler's target) was written
    Skipped,  // known, but missing arguments or an unreadable value: nothing changed
};

enum class SetterKind : std::uint8_t { Flag, Size, Time, Number, Text, ListReplace, ListAppend, Handler, Fallible };

template <class R>
using FieldPtr = std::variant<std::monostate,
                              bool R::*, std::optional<bool> R::*,
                              std::uint16_t R::*, std::optional<std::uint16_t> R::*,
                              std::uint32_t R::*, std::optional<std::uint32_t> R::*,
                              std::uint64_t R::*, std::optional<std::uint64_t> R::*,
                              std::string R::*, std::optional<std::string> R::*,
                              std::vector<std::string> R::*, std::optional<std::vector<std::string>> R::*>;

// A handler for an irregular directive. Called only when the line has at least min_args
// arguments; returns Applied or Skipped.
template <class R>
using DirectiveHandler = DirectiveOutcome (*)(R& record, const ConfigDirective& directive, const ParseContext& ctx);
// The same for a directive whose bad line fails the load (such as a bad listen port).
template <class R>
using FallibleHandler = core::Result<DirectiveOutcome> (*)(R& record, const ConfigDirective& directive,
                                                           const ParseContext& ctx);

template <class R>
struct DirectiveRow {
    std::string_view name;
    std::size_t min_args = 1;
    SetterKind setter = SetterKind::Handler;
    FieldPtr<R> field{};
    DirectiveHandler<R> handler = nullptr;
    FallibleHandler<R> fallible = nullptr;
};

namespace detail {

template <class T> struct strip_optional { using type = T; };
template <class T> struct strip_optional<std::optional<T>> { using type = T; };
template <class T> using strip_optional_t = typename strip_optional<T>::type;

template <class T>
inline constexpr bool is_number_v = std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                                    std::is_same_v<T, std::uint64_t>;

template <class T>
std::optional<T> parse_plain(std::string_view s) {
    auto v = core::parse_plain_u64(s, static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}

template <class R, class M>
DirectiveOutcome apply_setter(SetterKind kind, R& record, M R::*member, const ConfigDirective& d) {
    using V = strip_optional_t<M>;
    M& slot = record.*member;
    const auto& args = d.args;
    if constexpr (std::is_same_v<V, bool>) {
        if (kind != SetterKind::Flag) return DirectiveOutcome::Skipped;
        auto v = parse_bool_value(args[0]);
        if (!v) return DirectiveOutcome::Skipped;
        slot = *v;
        return DirectiveOutcome::Applied;
    } else if constexpr (is_number_v<V>) {
        std::optional<V> v;
        if (kind == SetterKind::Number) v = parse_plain<V>(args[0]);
        else if constexpr (std::is_same_v<V, std::uint64_t>) {
            if (kind == SetterKind::Size) v = parse_size_value(args[0]);
            else if (kind == SetterKind::Time) v = parse_time_value(args[0]);
        }
        if (!v) return DirectiveOutcome::Skipped;
        slot = *v;
        return DirectiveOutcome::Applied;
    } else if constexpr (std::is_same_v<V, std::string>) {
        if (kind != SetterKind::Text) return DirectiveOutcome::Skipped;
        slot = args[0];
        return DirectiveOutcome::Applied;
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        if (kind == SetterKind::ListReplace) {
            slot = args;
            return DirectiveOutcome::Applied;
        }
        if constexpr (std::is_same_v<M, std::vector<std::string>>) {
            if (kind == SetterKind::ListAppend) {
                slot.insert(slot.end(), args.begin(), args.end());
                return DirectiveOutcome::Applied;
            }
        }
        return DirectiveOutcome::Skipped;
    } else {
        return DirectiveOutcome::Skipped;
    }
}

}  // namespace detail

// Applies one row to a directive of its name; only a Fallible row can give an error.
template <class R>
core::Result<DirectiveOutcome> try_apply_row(const DirectiveRow<R>& row, R& record, const ConfigDirective& d,
                                             const ParseContext& ctx) {
    if (d.args.size() < row.min_args) return DirectiveOutcome::Skipped;
    if (row.setter == SetterKind::Fallible) return row.fallible ? row.fallible(record, d, ctx) : DirectiveOutcome::Skipped;
    if (row.setter == SetterKind::Handler) return row.handler ? row.handler(record, d, ctx) : DirectiveOutcome::Skipped;
    // Setters other than a bare-line ListReplace read the first argument.
    if (d.args.empty() && row.setter != SetterKind::ListReplace) return DirectiveOutcome::Skipped;
    return std::visit(
        [&](auto member) -> DirectiveOutcome {
            if constexpr (std::is_same_v<decltype(member), std::monostate>) return DirectiveOutcome::Skipped;
            else return detail::apply_setter(row.setter, record, member, d);
        },
        row.field);
}

// The same for rows that cannot fail. A Fallible row must go through try_apply_row; here its
// error would be lost, so it counts as Skipped.
template <class R>
DirectiveOutcome apply_row(const DirectiveRow<R>& row, R& record, const ConfigDirective& d, const ParseContext& ctx) {
    auto out = try_apply_row(row, record, d, ctx);
    return out.ok() ? *out : DirectiveOutcome::Skipped;
}

template <class R>
class DirectiveTable {
public:
    DirectiveTable(std::initializer_list<DirectiveRow<R>> rows) : rows_(rows) {
        for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].name, i);
    }

    // Exact (case-sensitive) name lookup.
    const DirectiveRow<R>* find(std::string_view name) const {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &rows_[it->second];
    }

    DirectiveOutcome apply(R& record, const ConfigDirective& d, const ParseContext& ctx) const {
        const DirectiveRow<R>* row = find(d.name);
        if (!row) return DirectiveOutcome::Unknown;
        return apply_row(*row, record, d, ctx);
    }

    core::Result<DirectiveOutcome> try_apply(R& record, const ConfigDirective& d, const ParseContext& ctx) const {
        const DirectiveRow<R>* row = find(d.name);
        if (!row) return DirectiveOutcome::Unknown;
        return try_apply_row(*row, record, d, ctx);
    }

    // For a member record that exists only once one of its directives gave a value (such as
    // a location's buffer settings): works on a copy and stores it only when Applied.
    DirectiveOutcome apply_optional(std::optional<R>& slot, const ConfigDirective& d, const ParseContext& ctx) const {
        const DirectiveRow<R>* row = find(d.name);
        if (!row) return DirectiveOutcome::Unknown;
        R work = slot.value_or(R{});
        DirectiveOutcome out = apply_row(*row, work, d, ctx);
        if (out == DirectiveOutcome::Applied) slot = std::move(work);
        return out;
    }

    const std::vector<DirectiveRow<R>>& rows() const noexcept { return rows_; }

private:
    std::vector<DirectiveRow<R>> rows_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// Row builders; each checks at compile time that the member suits the setter.
namespace rows {

template <class R, class M>
constexpr DirectiveRow<R> flag(std::string_view name, M R::*m) {
    static_assert(std::is_same_v<detail::strip_optional_t<M>, bool>, "flag rows write bool members");
    return {name, 1, SetterKind::Flag, m, nullptr, nullptr};
}
template <class R, class M>
constexpr DirectiveRow<R> size(std::string_view name, M R::*m) {
    static_assert(std::is_same_v<detail::strip_optional_t<M>, std::uint64_t>, "size rows write u64 members");
    return {name, 1, SetterKind::Size, m, nullptr, nullptr};
}
template <class R, class M>
constexpr DirectiveRow<R> time(std::string_view name, M R::*m) {
    static_assert(std::is_same_v<detail::strip_optional_t<M>, std::uint64_t>, "time rows write u64 members");
    return {name, 1, SetterKind::Time, m, nullptr, nullptr};
}
template <class R, class M>
constexpr DirectiveRow<R> number(std::string_view name, M R::*m) {
    static_assert(detail::is_number_v<detail::strip_optional_t<M>>, "number rows write u16/u32/u64 members");
    return {name, 1, SetterKind::Number, m, nullptr, nullptr};
}
template <class R, class M>
constexpr DirectiveRow<R> text(std::string_view name, M R::*m) {
    static_assert(std::is_same_v<detail::strip_optional_t<M>, std::string>, "text rows write string members");
    return {name, 1, SetterKind::Text, m, nullptr, nullptr};
}
template <class R, class M>
constexpr DirectiveRow<R> list_replace(std::string_view name, M R::*m, std::size_t min_args = 1) {
    static_assert(std::is_same_v<detail::strip_optional_t<M>, std::vector<std::string>>,
                  "list rows write vector<string> members");
    return {name, min_args, SetterKind::ListReplace, m, nullptr, nullptr};
}
template <class R>
constexpr DirectiveRow<R> list_append(std::string_view name, std::vector<std::string> R::*m) {
    return {name, 1, SetterKind::ListAppend, m, nullptr, nullptr};
}
template <class R>
constexpr DirectiveRow<R> handler(std::string_view name, std::size_t min_args, DirectiveHandler<R> fn) {
    return {name, min_args, SetterKind::Handler, std::monostate{}, fn, nullptr};
}
template <class R>
constexpr DirectiveRow<R> fallible(std::string_view name, std::size_t min_args, FallibleHandler<R> fn) {
    return {name, min_args, SetterKind::Fallible, std::monostate{}, nullptr, fn};
}

}  // namespace rows

}  // namespace kirvo::config
