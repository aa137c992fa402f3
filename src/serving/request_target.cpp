/*
 * Cuts the authority out of a request target without checking that it is a well-formed host and
 * port.
 */
#include "serving/request_target.hpp"

#include "core/text.hpp"

namespace kirvo::serving {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::optional<std::string> target_authority(std::string_view method, std::string_view target) {
    if (method == "CONNECT") {
        if (target.empty()) return std::nullopt;
        return std::string(target);
    }
    if (target.empty() || !is_alpha(target.front())) return std::nullopt;
    std::size_t i = 1;
    while (i < target.size() && is_scheme_char(target[i])) ++i;
    // i is at most target.size(), so substr cannot throw; "host:80" stops at the colon and fails
    // here, as ":80" is not "://".
    if (target.substr(i, 3) != "://") return std::nullopt;
    std::string_view rest = target.substr(i + 3);
    std::string_view auth = rest.substr(0, core::uri_authority_end(rest, 0));
    // The last '@' ends the user information: "u@v@host:80" gives "host:80".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (auth.empty()) return std::nullopt;
    return std::string(auth);
}

}  // namespace kirvo::serving
