#pragma once
// The one error type of the whole program, and the value-or-error result.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace kirvo::core {

// An operating-system or program-made I/O error: its kind (an errno value) and message.
struct IoError {
    int code = 0;             // errno value; ETIMEDOUT marks time-outs, also the program's own
    std::string message;      // display text

    // The system's message for `code`, then " (os error N)".
    static IoError from_errno(int code);
    static IoError timed_out(std::string message) { return IoError{ETIMEDOUT, std::move(message)}; }
    static IoError custom(int code, std::string message) { return IoError{code, std::move(message)}; }
    bool operator==(const IoError&) const = default;
};

// An error of a library that wraps its own message (YAML, HTTP engine, HTTP message, URI, JSON).
struct LibraryError {
    std::string message;
    bool operator==(const LibraryError&) const = default;
};

// The HTTP engine error names its library ("{library} error: {message}").
struct HttpEngineError {
    std::string library;   // short name, lower case
    std::string message;
    bool operator==(const HttpEngineError&) const = default;
};

class KirvoError {
public:
    enum class Kind : std::uint8_t {
        Io, ConfigError, Yaml, TlsError, HttpEngine, Http, InvalidUri, Json, Php, Reload, OverCapacity
    };

    static KirvoError io(IoError e) { return KirvoError(Kind::Io, std::move(e)); }
    static KirvoError io_errno(int code) { return io(IoError::from_errno(code)); }
    static KirvoError config(std::string text) { return KirvoError(Kind::ConfigError, std::move(text)); }
    static KirvoError yaml(std::string text) { return KirvoError(Kind::Yaml, LibraryError{std::move(text)}); }
    static KirvoError tls(std::string text) { return KirvoError(Kind::TlsError, std::move(text)); }
    static KirvoError http_engine(std::string library, std::string text) {
        return KirvoError(Kind::HttpEngine, HttpEngineError{std::move(library), std::move(text)});
    }
    static KirvoError http(std::string text) { return KirvoError(Kind::Http, LibraryError{std::move(text)}); }
    static KirvoError invalid_uri(std::string text) { return KirvoError(Kind::InvalidUri, LibraryError{std::move(text)}); }
    static KirvoError json(std::string text) { return KirvoError(Kind::Json, LibraryError{std::move(text)}); }
    static KirvoError php(std::string text) { return KirvoError(Kind::Php, std::move(text)); }
    static KirvoError reload(std::string text) { return KirvoError(Kind::Reload, std::move(text)); }
    static KirvoError over_capacity(std::string text) { return KirvoError(Kind::OverCapacity, std::move(text)); }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }

    // "config error: x" and so on: the fixed prefix and the held value's text.
    std::string display() const;
    // "ConfigError(\"x\")": the variant name and the held value's debug form.
    std::string debug() const;
    // The variant's own name ("Io", "ConfigError", ...).
    static std::string_view kind_name(Kind k);
    // The held text (text variants) or the wrapped error's message.
    const std::string& text() const;
    // The wrapped error's text for the six wrapping variants; nothing for the text variants.
    std::optional<std::string> cause() const;
    // The I/O error held by an `Io` variant.
    const IoError* io_error() const { return std::get_if<IoError>(&value_); }

    bool operator==(const KirvoError&) const = default;

private:
    using Value = std::variant<std::string, IoError, LibraryError, HttpEngineError>;
    KirvoError(Kind k, Value v) : kind_(k), value_(std::move(v)) {}
    Kind kind_;
    Value value_;
};

// The status and message the pipeline and the connection layer give a failed backend call.
struct ErrorStatus {
    std::uint16_t status;
    std::string_view message;
};
ErrorStatus upstream_error_status(const KirvoError& error) noexcept;

// A value or a KirvoError (the toolchain has no std::expected).
template <class T>
class [[nodiscard]] Result {
public:
    // Default construction exists for the async machinery that needs it (futures, variants).
    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                               !std::is_same_v<std::decay_t<U>, KirvoError> &&
                                               !std::is_same_v<std::decay_t<U>, Result<T>> &&
                                               !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    Result(KirvoError e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const KirvoError& error() const& { return std::get<1>(v_); }
    KirvoError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, KirvoError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(KirvoError e) : e_(std::move(e)) {}
    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const KirvoError& error() const& { return *e_; }
    KirvoError&& error() && { return std::move(*e_); }

private:
    std::optional<KirvoError> e_;
};

using Status = Result<void>;

}  // namespace kirvo::core

// Propagate an error to the caller: KIRVO_TRY(auto x, expr); or KIRVO_TRY_VOID(expr);
#define KIRVO_CONCAT_INNER(a, b) a##b
#define KIRVO_CONCAT(a, b) KIRVO_CONCAT_INNER(a, b)
#define KIRVO_TRY_IMPL(tmp, decl, expr)            \
    auto tmp = (expr);                              \
    if (!tmp.ok()) return std::move(tmp).error();   \
    decl = std::move(tmp).value()
#define KIRVO_TRY(decl, expr) KIRVO_TRY_IMPL(KIRVO_CONCAT(kirvo_try_, __LINE__), decl, expr)
#define KIRVO_TRY_VOID(expr)                                          \
    do {                                                              \
        auto kirvo_try_v = (expr);                                    \
        if (!kirvo_try_v.ok()) return std::move(kirvo_try_v).error(); \
    } while (0)
