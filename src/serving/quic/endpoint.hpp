#pragma once
// The UDP side of one HTTP/3 listener on one runtime thread: it reads datagrams in batches,
// routes them by destination connection ID, answers what needs no connection (version
// negotiation, Retry, stateless reset), admits new connections and sends what they write.
// Everything here, the connections included, lives on the endpoint's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "serving/connection_common.hpp"
#include "serving/quic/handshake_window.hpp"
#include "serving/quic/http3_listener.hpp"
#include "serving/quic/steering.hpp"

namespace kirvo::serving::quic {

// The clock the QUIC stack's timestamps come from.
inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

class QuicConnection;

// A connection ID as a table key, held without a heap string.
struct CidKey {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    std::uint8_t len = 0;

    bool operator==(const CidKey& o) const noexcept {
        return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
    }
};

struct CidKeyHash {
    std::size_t operator()(const CidKey& k) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
    }
};

// Length of the connection IDs this server chooses: the owner's steering key, then random bytes.
inline constexpr std::size_t kCidLength = 16;
inline constexpr std::size_t kOwnerIdLength = kOwnerBytes;

// Where a datagram came from and went to.
struct PacketPath {
    ngtcp2_sockaddr_union local{};
    ngtcp2_socklen local_len = 0;
    ngtcp2_sockaddr_union remote{};
    ngtcp2_socklen remote_len = 0;

    ngtcp2_path view() {
        return ngtcp2_path{{&local.sa, local_len}, {&remote.sa, remote_len}, nullptr};
    }
};

// The IP text (IPv4-mapped addresses as plain IPv4) and port of a socket address.
std::pair<std::string, std::uint16_t> endpoint_of(const sockaddr& sa);

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    Endpoint(boost::asio::any_io_executor ex, std::shared_ptr<Http3Listener> listener,
             std::shared_ptr<const ServiceContext> ctx, std::uint64_t handshake_limit);
    ~Endpoint();

    // Registers the socket with the runtime and starts receiving.
    core::Status start();
    // No new connection is admitted any more; the endpoint ends once its last one is gone.
    void stop_accepting();

    // Services for the connections.
    const boost::asio::any_io_executor& executor() const noexcept { return ex_; }
    const Http3Listener& listener() const noexcept { return *listener_; }
    const std::shared_ptr<const ServiceContext>& context() const noexcept { return ctx_; }
    // A new connection ID of this endpoint, and its stateless reset token.
    void new_connection_id(ngtcp2_cid& cid, std::uint8_t* token);
    void associate(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnection>& conn);
    void dissociate(const ngtcp2_cid& cid);
    // Sends `len` bytes as datagrams of `segment` bytes (the last may be shorter).
    void send(const PacketPath& path, const std::uint8_t* data, std::size_t len, std::size_t segment);
    // Whether sends are held back until the socket is writable again.
    bool send_blocked() const noexcept { return !pending_.empty(); }
    // Asks for `conn` to write once the current batch of datagrams is handled (or soon).
    void schedule_write(const std::shared_ptr<QuicConnection>& conn);
    void connection_closed(const std::shared_ptr<QuicConnection>& conn);
    // A connection left the handshake (done or failed): room for another one.
    void handshake_ended() noexcept {
        if (handshaking_ > 0) --handshaking_;
    }

    std::size_t connection_count() const noexcept { return conns_.size(); }

private:
    struct Pending {
        PacketPath path;
        std::string bytes;
        std::size_t segment = 0;
    };

    boost::asio::awaitable<void> receive_loop();
    boost::asio::awaitable<void> write_when_ready();
    void on_datagram(PacketPath& path, std::uint8_t* data, std::size_t len);
    void accept_new(PacketPath& path, std::uint8_t* data, std::size_t len);
    void send_version_negotiation(PacketPath& path, const ngtcp2_version_cid& vc);
    void send_retry(PacketPath& path, const ngtcp2_pkt_hd& hd);
    void send_stateless_reset(PacketPath& path, const std::uint8_t* dcid, std::size_t dcidlen, std::size_t len);
    int send_now(const PacketPath& path, const std::uint8_t* data, std::size_t len, std::size_t segment);
    // Sends what the socket takes; `blocked` when it stopped taking, with the bytes sent so far.
    std::size_t transmit(const PacketPath& path, const std::uint8_t* data, std::size_t len, std::size_t segment,
                         bool& blocked);
    void flush_scheduled();
    void report_refusals_later();
    void maybe_finish();

    boost::asio::any_io_executor ex_;
    std::shared_ptr<Http3Listener> listener_;
    std::shared_ptr<const ServiceContext> ctx_;
    boost::asio::ip::udp::socket socket_;
    int family_ = AF_INET;
    ngtcp2_sockaddr_union bound_{};
    ngtcp2_socklen bound_len_ = 0;
    std::uint8_t owner_id_[kOwnerIdLength]{};
    bool gso_ = false;
    bool accepting_ = true;
    bool stopped_ = false;
    HandshakeWindow window_;
    bool refusal_timer_armed_ = false;
    std::uint64_t handshaking_ = 0;  // connections admitted whose handshake is not done
    std::unordered_map<CidKey, std::shared_ptr<QuicConnection>, CidKeyHash> conns_;
    std::vector<std::shared_ptr<QuicConnection>> scheduled_;
    std::vector<std::shared_ptr<QuicConnection>> spare_;
    bool flush_posted_ = false;
    bool in_batch_ = false;
    std::deque<Pending> pending_;
    bool write_wait_ = false;
    std::vector<std::shared_ptr<QuicConnection>> blocked_;
};

}  // namespace kirvo::serving::quic
