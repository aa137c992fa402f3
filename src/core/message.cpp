/*
 * Fills in a connection's addresses and names HTTP versions. Each setter parses the text before
 * moving it away, so the two forms always match; text that does not parse is kept without a parsed
 * address.
 */
#include "core/message.hpp"

namespace kirvo::core {

namespace {

std::optional<IpAddr> parse_conn_addr(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return IpAddr::parse(text);
}

}  // namespace

void ConnInfo::set_peer_addr(std::string text) {
    peer_ip_ = parse_conn_addr(text);
    peer_ip_text_ = peer_ip_ ? peer_ip_->to_string() : std::string();
    peer_addr_ = std::move(text);
}

void ConnInfo::set_local_addr(std::string text) {
    local_ip_ = parse_conn_addr(text);
    local_addr_ = std::move(text);
}

std::string_view http_version_text(HttpVersion v) noexcept {
    switch (v) {
        case HttpVersion::Http10: return "HTTP/1.0";
        case HttpVersion::Http11: return "HTTP/1.1";
        case HttpVersion::Http2: return "HTTP/2.0";
        case HttpVersion::Http3: return "HTTP/3.0";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "HTTP/1.1";
}

}  // namespace kirvo::core
