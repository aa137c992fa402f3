#include "core/message.hpp"

namespace kirvo::core {

std::string_view http_version_text(HttpVersion v) noexcept {
    switch (v) {
        case HttpVersion::Http10: return "HTTP/1.0";
        case HttpVersion::Http11: return "HTTP/1.1";
        case HttpVersion::Http2: return "HTTP/2.0";
        case HttpVersion::Http3: return "HTTP/3.0";
    }
    return "HTTP/1.1";
}

}  // namespace kirvo::core
