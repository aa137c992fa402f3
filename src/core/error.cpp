/*
 * Builds error texts from errno values and turns a KirvoError into display text, debug text, a
 * cause or an HTTP status. The kind selects the wording and the variant holds the payload; the
 * factories in the header set the two together, and the code here counts on that pairing.
 */
#include "core/error.hpp"

#include <cstring>

#include "core/text.hpp"

namespace kirvo::core {

IoError IoError::from_errno(int code) {
    char buf[256];
    // GNU strerror_r returns the message pointer (maybe not buf).
    const char* msg = strerror_r(code, buf, sizeof buf);
    // Copied at once, since msg may point into buf. Code 2 gives "No such file or directory (os
    // error 2)".
    std::string text(msg);
    text += " (os error ";
    text += std::to_string(code);
    text += ")";
    return IoError{code, std::move(text)};
}

std::string_view KirvoError::kind_name(Kind k) {
    switch (k) {
        case Kind::Io: return "Io";
        case Kind::ConfigError: return "ConfigError";
        case Kind::Yaml: return "Yaml";
        case Kind::TlsError: return "TlsError";
        case Kind::HttpEngine: return "HttpEngine";
        case Kind::Http: return "Http";
        case Kind::InvalidUri: return "InvalidUri";
        case Kind::Json: return "Json";
        case Kind::Php: return "Php";
        case Kind::Reload: return "Reload";
        case Kind::OverCapacity: return "OverCapacity";
    }
    // Reached only by a value outside the enum; with no default case, compilers can warn when a
    // new Kind lacks a name.
    return "Unknown";
}

const std::string& KirvoError::text() const {
    // The lambda's explicit reference return type matters: it hands back the string held in value_
    // rather than a temporary copy. The reference is good only while this error lives unchanged.
    return std::visit(
        [](const auto& v) -> const std::string& {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) return v;
            else return v.message;
        },
        value_);
}

std::string KirvoError::display() const {
    std::string_view prefix;
    switch (kind_) {
        case Kind::Io: prefix = "io error: "; break;
        case Kind::ConfigError: prefix = "config error: "; break;
        case Kind::Yaml: prefix = "yaml error: "; break;
        case Kind::TlsError: prefix = "tls error: "; break;
        case Kind::HttpEngine: {
            // std::get throws if the held value is of another type; http_engine is the factory
            // that makes this kind, and it stores an HttpEngineError.
            const auto& e = std::get<HttpEngineError>(value_);
            return e.library + " error: " + e.message;
        }
        case Kind::Http: prefix = "http error: "; break;
        case Kind::InvalidUri: prefix = "invalid uri: "; break;
        case Kind::Json: prefix = "json error: "; break;
        case Kind::Php: prefix = "php-fpm error: "; break;
        case Kind::Reload: prefix = "reload error: "; break;
        case Kind::OverCapacity: prefix = "over capacity: "; break;
    }
    std::string out(prefix);
    out += text();
    return out;
}

std::string KirvoError::debug() const {
    std::string out(kind_name(kind_));
    out += "(\"";
    out += text();
    out += "\")";
    return out;
}

std::optional<std::string> KirvoError::cause() const {
    switch (kind_) {
        case Kind::Io:
        case Kind::Yaml:
        case Kind::HttpEngine:
        case Kind::Http:
        case Kind::InvalidUri:
        case Kind::Json:
            return text();
        default:
            return std::nullopt;
    }
}

ErrorStatus upstream_error_status(const KirvoError& error) noexcept {
    constexpr ErrorStatus timeout{504, "upstream request timeout"};
    constexpr ErrorStatus failed{502, "upstream request failed"};
    // An I/O error is judged by its code alone. Only config errors are searched for "timeout"; an
    // Http error containing that word still gives 502.
    if (const IoError* io = error.io_error()) {
        return io->code == ETIMEDOUT ? timeout : failed;
    }
    if (error.is(KirvoError::Kind::ConfigError) && icontains(error.text(), "timeout")) return timeout;
    return failed;
}

}  // namespace kirvo::core
