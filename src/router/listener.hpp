#pragma once
// Listening endpoints as the routing table knows them: the key of an endpoint and the HTTP
// versions enabled on it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kirvo::router {

struct ListenerKey {
    std::string address;  // after core::normalize_listen_addr
    bool tls = false;

    bool operator==(const ListenerKey&) const = default;
};

// A key by view, for lookups that should not build a string.
struct ListenerKeyRef {
    std::string_view address;
    bool tls = false;
};

struct ListenerKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view address, bool tls) const noexcept {
        return std::hash<std::string_view>{}(address) ^ (tls ? 0x9e3779b97f4a7c15ULL : 0);
    }
    std::size_t operator()(const ListenerKey& k) const noexcept { return (*this)(k.address, k.tls); }
    std::size_t operator()(const ListenerKeyRef& k) const noexcept { return (*this)(k.address, k.tls); }
};

struct ListenerKeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return a.tls == b.tls && std::string_view(a.address) == std::string_view(b.address);
    }
};

// An endpoint missing from the table enables nothing.
struct ListenerProtocols {
    bool http1 = false;
    bool http2 = false;
    bool http3 = false;

    bool operator==(const ListenerProtocols&) const = default;
};

}  // namespace kirvo::router
