#pragma once
// What the override files along a request path do with one request: an internal rewrite, an
// external redirect (or the gone answer), a refusal, or nothing. The files are read anew for
// every evaluation; nothing of one evaluation outlives it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "htkirvo/file.hpp"
#include "htkirvo/file_reader.hpp"
#include "router/regex.hpp"

namespace kirvo::htkirvo {

// What the pipeline knows of the request, built by it for each evaluation.
struct HtkirvoContext {
    std::string path;                  // the request's one path (decoded once, normalised), "/" when empty
    std::optional<std::string> query;  // absent when the URI has none
    std::string the_request;           // method, request URI as received, protocol version
    std::string host;
    std::string document_root;
    std::string request_filename;  // the root with the path's non-empty segments, ".." left out
    std::string method;
    std::optional<std::string> remote_addr;
    bool is_tls = false;
};

struct HtkirvoOutcome {
    struct Rewrite {
        std::string path;
        std::optional<std::string> query;
        bool operator==(const Rewrite&) const = default;
    };
    // An external redirect, or the gone answer (410 with an empty location).
    struct Redirect {
        std::string location;
        std::uint16_t status = 302;
        bool operator==(const Redirect&) const = default;
    };
    struct Forbidden {
        bool operator==(const Forbidden&) const = default;
    };
    struct Unchanged {
        bool operator==(const Unchanged&) const = default;
    };
    // A substitution made the working path or query longer than `MAX_REWRITTEN_LENGTH`: the
    // evaluation ended there (rules that double the path would otherwise grow it without bound).
    struct TooLong {
        bool operator==(const TooLong&) const = default;
    };

    std::variant<Rewrite, Redirect, Forbidden, Unchanged, TooLong> value = Unchanged{};

    bool operator==(const HtkirvoOutcome&) const = default;
    bool unchanged() const noexcept { return std::holds_alternative<Unchanged>(value); }
};

// The longest working path, and the longest working query, a substitution may produce.
inline constexpr std::size_t MAX_REWRITTEN_LENGTH = 8 * 1024;

// The table the E= flags of applied rules fill.
using EnvTable = std::map<std::string, std::string, std::less<>>;

// The override files found along `request_path` below `document_root`, root first, opened but
// not read: the root's file, then the file of every directory the path's segments name in
// turn (empty, "." and ".." segments skipped; segments as they stand, no percent-decoding).
std::vector<OpenedFile> open_override_files(std::string_view document_root, std::string_view request_path);

// Reads and parses the opened files and evaluates their directives as one list.
HtkirvoOutcome evaluate_files(const std::vector<OpenedFile>& files, const HtkirvoContext& context);

// Both steps: the decision of the override files for one request.
HtkirvoOutcome evaluate(std::string_view document_root, std::string_view request_path, const HtkirvoContext& context);

// One directive list, from a fresh evaluation state.
HtkirvoOutcome evaluate_directives(const std::vector<Directive>& directives, const HtkirvoContext& context);

// Whether the pending conditions hold for the working path and query.
bool evaluate_conditions(const std::vector<const RewriteCond*>& conditions, std::string_view working_path,
                         const std::optional<std::string>& working_query, const HtkirvoContext& context,
                         const EnvTable& env);

// The "%{NAME}" forms of a condition's test string replaced (NAME of A-Z and "_" only).
std::string expand_test_string(std::string_view text, std::string_view working_path,
                               const std::optional<std::string>& working_query, const HtkirvoContext& context,
                               const EnvTable& env);

// The target of an applied rule: its substitution with the match's groups and the variables.
// The expansion stops as soon as the target is longer than `limit`: the caller refuses such a
// target anyway, and a substitution full of references must not first build a huge one.
std::string expand_substitution(std::string_view substitution, const router::Captures& captures,
                                const HtkirvoContext& context, const EnvTable& env,
                                std::size_t limit = std::string::npos);

}  // namespace kirvo::htkirvo
