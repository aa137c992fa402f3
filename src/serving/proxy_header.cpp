/*
 * Takes one PROXY protocol header off the start of a TCP connection and keeps what was read after
 * it for the next reader. `parse_proxy_header` is the way in and closes the socket on failure;
 * `read_proxy_header` loops over scan, sized read and time limit until the scanner finds the
 * header complete or wrong, and `read_header` then decodes it. The growing buffer is the state
 * these steps share: it is scanned again from its start after each read.
 */
#include "serving/proxy_header.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "proxy/proxy_protocol.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using State = router::ProxyHeaderScan::State;

constexpr std::string_view kMissing = "missing PROXY header while proxy_protocol is enabled";
constexpr std::string_view kTimeout = "proxy protocol header timeout";
// A client that closes before six bytes never began a header.
constexpr std::size_t kVersionDecidingBytes = 6;

core::KirvoError config_error(std::string_view text) { return core::KirvoError::config(std::string(text)); }

// How many more bytes to read: never past what the header can still need, so that at most a
// version 1 line's window is read ahead of the client's data.
std::size_t wanted(const router::ProxyHeaderScan& scan, std::string_view seen) {
    if (scan.version == 2 && seen.size() >= router::kProxyV2FixedSize) {
        // Bytes 14 and 15 hold the length of what follows the fixed part, high byte first. With
        // 0x00 and 0x0C there the header is 16 + 12 = 28 bytes, so 12 more are asked for when 16
        // are in. The unsigned casts keep a byte above 0x7F from turning negative.
        const std::size_t size = router::kProxyV2FixedSize +
                                 ((static_cast<unsigned char>(seen[14]) << 8) | static_cast<unsigned char>(seen[15]));
        return size - seen.size();
    }
    if (scan.version == 2) return router::kProxyV2FixedSize - seen.size();
    return router::kProxyV1MaxLine - seen.size();
}

core::Result<ProxyHeaderRead> read_header(std::string& buf, std::size_t size) {
    auto source = router::decode_proxy_header(std::string_view(buf).substr(0, size));
    if (!source.ok()) return std::move(source).error();
    ProxyHeaderRead out;
    out.source = std::move(*source);
    out.surplus = buf.substr(size);
    return out;
}

asio::awaitable<core::Result<ProxyHeaderRead>> read_proxy_header(tcp::socket& conn,
                                                                 std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    bool first_limit = true;
    std::string buf;
    for (;;) {
        const router::ProxyHeaderScan scan = router::scan_proxy_header(buf);
        switch (scan.state) {
            case State::NotAHeader: co_return config_error(kMissing);
            case State::V1TooLong: co_return config_error("incomplete PROXY v1 header");
            case State::Complete: co_return read_header(buf, scan.size);
            case State::NeedMore: break;
        }
        const bool version_known =
            scan.version == 1 || (scan.version == 2 && buf.size() >= router::kProxyV2FixedSize);
        // The second limit starts once, when the version is settled. Without the flag each later
        // read would move the deadline on, and a client sending byte by byte would not run into
        // it.
        if (first_limit && version_known) {
            first_limit = false;
            timer.expires_after(limit);
        }
        const std::size_t have = buf.size();
        // Grown for the read and cut back afterwards to what arrived, so that the next scan does
        // not take the zero bytes of the unused tail for input.
        buf.resize(have + wanted(scan, buf));
        auto outcome = co_await (conn.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                      core::use_nothrow) ||
                                 timer.async_wait(core::use_nothrow));
        if (outcome.index() == 1) {
            buf.resize(have);
            if (first_limit && scan.version == 2) co_return config_error("incomplete PROXY v2 header");
            co_return config_error(kTimeout);
        }
        auto [ec, n] = std::get<0>(outcome);
        buf.resize(have + n);
        if (ec == asio::error::eof) {
            // `have` is the count before this read, which at the end of the stream is all that
            // came.
            if (have < kVersionDecidingBytes) co_return config_error(kMissing);
            co_return core::KirvoError::io(core::IoError::custom(ENODATA, "unexpected end of file"));
        }
        if (ec) co_return core::KirvoError::io_errno(ec.value());
    }
}

}  // namespace

asio::awaitable<core::Result<ProxyHeaderRead>> parse_proxy_header(tcp::socket& conn, bool enabled,
                                                                  std::chrono::steady_clock::duration limit) {
    if (!enabled) co_return ProxyHeaderRead{};
    auto read = co_await read_proxy_header(conn, limit);
    if (!read.ok()) {
        boost::system::error_code ignored;
        conn.close(ignored);
    }
    co_return read;
}

}  // namespace kirvo::serving
