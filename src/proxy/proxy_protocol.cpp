#include "proxy/proxy_protocol.hpp"

#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core/async.hpp"
#include "proxy/transport.hpp"

namespace kirvo::router {

namespace asio = boost::asio;

namespace {

constexpr unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The client address when it is an address of the wanted family.
std::optional<asio::ip::address> client_of_family(const std::optional<std::string>& text, bool v6) {
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(*text, ec);
    if (ec || addr.is_v6() != v6) return std::nullopt;
    if (addr.is_v6()) return asio::ip::address(asio::ip::address_v6(addr.to_v6().to_bytes()));
    return addr;
}

// Without a scope: the header carries bare addresses.
asio::ip::address bare(const asio::ip::address& a) {
    if (a.is_v6()) return asio::ip::address(asio::ip::address_v6(a.to_v6().to_bytes()));
    return a;
}

void put_bytes(std::string& out, const asio::ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

std::string build_proxy_preface(ProxyProtocolVersion mode, const std::optional<std::string>& client_addr,
                                const asio::ip::tcp::endpoint& backend) {
    const bool v6 = backend.address().is_v6();
    const asio::ip::address dest = bare(backend.address());
    const auto source = client_of_family(client_addr, v6);
    if (mode == ProxyProtocolVersion::V1) {
        const std::string src = source ? source->to_string() : std::string(v6 ? "::" : "0.0.0.0");
        return fmt::format("PROXY {} {} {} 0 {}\r\n", v6 ? "TCP6" : "TCP4", src, dest.to_string(), backend.port());
    }
    std::string out(reinterpret_cast<const char*>(kV2Signature), sizeof kV2Signature);
    out.push_back(static_cast<char>(0x21));
    out.push_back(static_cast<char>(v6 ? 0x21 : 0x11));
    put_u16(out, v6 ? 36 : 12);
    if (source) put_bytes(out, *source);
    else out.append(v6 ? 16 : 4, '\0');
    put_bytes(out, dest);
    put_u16(out, 0);
    put_u16(out, backend.port());
    return out;
}

asio::awaitable<core::Status> write_proxy_preface(asio::ip::tcp::socket& stream, ProxyProtocolVersion mode,
                                                  const std::optional<std::string>& client_addr,
                                                  const asio::ip::tcp::endpoint& backend) {
    const std::string header = build_proxy_preface(mode, client_addr, backend);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(header), core::use_nothrow);
    if (!ec && n != header.size()) ec = asio::error::eof;  // a write that took nothing
    if (ec) co_return io_error_from(ec);
    co_return core::Status{};
}

}  // namespace kirvo::router
