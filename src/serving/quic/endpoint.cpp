/*
 * Moves UDP datagrams between one socket and the QUIC connections that share it. Input runs from
 * receive_loop through on_datagram, which feeds a known connection, hands a long-header packet to
 * accept_new, or considers a stateless reset. Output runs from schedule_write through
 * flush_scheduled to each connection's write, then send and transmit; what a full socket refuses
 * waits in pending_ until write_when_ready gets it out. The tables, lists and flags have no lock,
 * so the code relies on running on a single-threaded executor. The object must be owned by a
 * shared_ptr before start, because the coroutines and posted handlers take references to it.
 */
#include "serving/quic/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "core/async.hpp"
#include "logging/log.hpp"
#include "serving/quic/connection.hpp"
#include "serving/quic/steering.hpp"
#include "serving/quic/unknown_ids.hpp"
#include "serving/quic/worker_keys.hpp"

#ifndef UDP_SEGMENT
// Linux's option number, for system headers that do not define the name yet.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kirvo::serving::quic {

namespace asio = boost::asio;

namespace {

// Together with the buffer size this fixes the receive memory of each endpoint: 32 buffers of
// 65536 bytes are 2 MiB.
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBuffer = 65536;  // a coalesced (GRO) read fits
constexpr std::uint64_t kRetryTokenTimeout = 10ull * NGTCP2_SECONDS;

// The length is clamped to the array so the copy cannot overrun it. Bytes past len stay zero and
// take no part in comparing or hashing.
CidKey cid_key(const std::uint8_t* data, std::size_t len) {
    CidKey key;
    key.len = static_cast<std::uint8_t>(std::min(len, key.bytes.size()));
    std::memcpy(key.bytes.data(), data, key.len);
    return key;
}

// The packet's own destination address, from IP_PKTINFO / IPV6_PKTINFO.
void take_local_address(msghdr& msg, PacketPath& path, const ngtcp2_sockaddr_union& bound, ngtcp2_socklen bound_len,
                        std::size_t& gro_segment) {
    // Starts from the bound address so that family and port are already right; a control message
    // then replaces just the IP address. Without such a message the bound address stays, which may
    // be a wildcard.
    std::memcpy(&path.local, &bound, bound_len);
    path.local_len = bound_len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && bound.sa.sa_family == AF_INET) {
            in_pktinfo info;
            // Copied out because control data need not be aligned for the struct.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            path.local.in.sin_addr = info.ipi_addr;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && bound.sa.sa_family == AF_INET6) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            path.local.in6.sin6_addr = info.ipi6_addr;
        } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int seg = 0;
            std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
            // gro_segment is written only for a positive size, so the caller's initial 0 keeps
            // meaning "not coalesced".
            if (seg > 0) gro_segment = static_cast<std::size_t>(seg);
        }
    }
}

}  // namespace

// Any family other than AF_INET is read as a full sockaddr_in6, so the caller must pass a
// reference into storage that large.
std::pair<std::string, std::uint16_t> endpoint_of(const sockaddr& sa) {
    if (sa.sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &sa, sizeof in);
        // address_v4 takes its integer in host byte order, hence ntohl as well as ntohs.
        return {asio::ip::address_v4(ntohl(in.sin_addr.s_addr)).to_string(), ntohs(in.sin_port)};
    }
    sockaddr_in6 in6;
    std::memcpy(&in6, &sa, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    const asio::ip::address_v6 v6(bytes);
    if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ntohs(in6.sin6_port)};
    return {v6.to_string(), ntohs(in6.sin6_port)};
}

Endpoint::Endpoint(asio::any_io_executor ex, std::shared_ptr<Http3Listener> listener,
                   std::shared_ptr<const ServiceContext> ctx, std::uint64_t handshake_limit)
    : ex_(std::move(ex)), listener_(std::move(listener)), ctx_(std::move(ctx)), socket_(ex_),
      window_(handshake_limit, HandshakeWindow::Clock::now()) {
    if (const auto& key = listener_->owner_key()) {
        encode_owner(owner_id_, *key);
    } else {
        // Random, with a check byte that never matches: no steering key, so the kernel's
        // program never takes these IDs for another socket's.
        gnutls_rnd(GNUTLS_RND_NONCE, owner_id_, sizeof owner_id_);
        // Builds a well-formed owner ID from the random bytes first: 0x12 and 0x34 give the key
        // 0x1234.
        encode_owner(owner_id_, static_cast<std::uint16_t>((owner_id_[0] << 8) | owner_id_[1]));
        // Flipping one bit is certain to differ from what encode_owner just wrote, while a fresh
        // random byte could match it by chance.
        owner_id_[2] ^= 1;
    }
    gso_ = listener_->offloads().gso;
}

Endpoint::~Endpoint() = default;

core::Status Endpoint::start() {
    const int fd = listener_->fd();
    socklen_t len = sizeof bound_;
    if (::getsockname(fd, &bound_.sa, &len) != 0) return core::KirvoError::io_errno(errno);
    bound_len_ = len;
    family_ = bound_.sa.sa_family;
    boost::system::error_code ec;
    // The listener's descriptor is taken from it only after this assign succeeds, so on either
    // error return above or below the listener has not been asked to give it up.
    socket_.assign(family_ == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    if (ec) return core::KirvoError::io_errno(ec.value());
    (void)listener_->take_fd();
    // The completion handler holds this reference, which covers the time before receive_loop first
    // runs and takes its own.
    auto self = shared_from_this();
    asio::co_spawn(ex_, receive_loop(), [self](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            logging::error("kirvo", "HTTP/3 endpoint ended by an exception", {{"error", ex.what()}});
        } catch (...) {
        }
    });
    return {};
}

void Endpoint::stop_accepting() {
    auto self = shared_from_this();
    // Posted so that the flag and the connection table are touched on the endpoint's executor,
    // whatever thread the call comes from. With no connections left, the posted handler closes the
    // socket at once.
    asio::post(ex_, [self] {
        self->accepting_ = false;
        self->maybe_finish();
    });
}

// Reached from both events that can make the endpoint idle: the end of accepting and the removal
// of a connection. stopped_ makes the close happen once, and closing aborts the pending waits,
// which lets receive_loop leave its loop.
void Endpoint::maybe_finish() {
    if (accepting_ || !conns_.empty() || stopped_) return;
    stopped_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
}

asio::awaitable<void> Endpoint::receive_loop() {
    // Cancellation then shows up as an error code from the wait, which the loop checks, instead of
    // as an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    std::vector<std::uint8_t> storage(kRecvBatch * kRecvBuffer);
    std::array<mmsghdr, kRecvBatch> msgs{};
    std::array<iovec, kRecvBatch> iov{};
    std::array<ngtcp2_sockaddr_union, kRecvBatch> names{};
    // Room for the larger of the two address messages, the int that carries the GRO size, and some
    // slack.
    constexpr std::size_t kCtrl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) + 64;
    std::vector<std::uint8_t> ctrl(kRecvBatch * kCtrl);
    const int fd = socket_.native_handle();

    while (!stopped_) {
        // Waits only for readiness. The reading is done by recvmmsg, which returns many datagrams
        // per call together with their control messages.
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, core::use_nothrow);
        if (stopped_ || (ec && ec == asio::error::operation_aborted)) break;
        if (ec) continue;
        // While this is set, schedule_write posts no flush of its own, because this loop flushes
        // after each datagram.
        in_batch_ = true;
        // At most 8 rounds of 32 reads, so 256 per wake-up, before the coroutine waits again and
        // other work on the thread gets a turn.
        for (int round = 0; round < 8; ++round) {
            for (std::size_t i = 0; i < kRecvBatch; ++i) {
                iov[i] = iovec{storage.data() + i * kRecvBuffer, kRecvBuffer};
                // The kernel overwrites the name length, control length and flags, so each header
                // is rebuilt before every call; a stale control length could cut off the next
                // read's messages.
                msgs[i].msg_hdr = msghdr{};
                msgs[i].msg_hdr.msg_name = &names[i];
                msgs[i].msg_hdr.msg_namelen = sizeof names[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = ctrl.data() + i * kCtrl;
                msgs[i].msg_hdr.msg_controllen = kCtrl;
                msgs[i].msg_len = 0;
            }
            const int n = ::recvmmsg(fd, msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            for (int i = 0; i < n; ++i) {
                PacketPath path;
                std::memcpy(&path.remote, &names[i], msgs[i].msg_hdr.msg_namelen);
                path.remote_len = msgs[i].msg_hdr.msg_namelen;
                std::size_t segment = 0;
                take_local_address(msgs[i].msg_hdr, path, bound_, bound_len_, segment);
                std::uint8_t* data = storage.data() + static_cast<std::size_t>(i) * kRecvBuffer;
                std::size_t left = msgs[i].msg_len;
                // Without a GRO size the read is a single datagram. With one, a 3000-byte read and
                // a segment of 1200 is handled as 1200, 1200 and 600 bytes.
                if (segment == 0) segment = left;
                while (left > 0) {
                    const std::size_t len = std::min(left, segment);
                    on_datagram(path, data, len);
                    // What the datagram asked for is written now, not after the batch: a batch
                    // holds hundreds of requests, and by its end their answers' fields and
                    // bodies have left the cache the session reads them from.
                    flush_scheduled();
                    data += len;
                    left -= len;
                }
            }
            // A batch that is not full means the socket had run dry, so another call would most
            // likely find nothing.
            if (static_cast<std::size_t>(n) < kRecvBatch) break;
        }
        // Cleared before the last flush: connections scheduled during earlier flushes are picked
        // up by it, and any scheduled while it runs can post a flush of their own.
        in_batch_ = false;
        flush_scheduled();
    }
}

void Endpoint::on_datagram(PacketPath& path, std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc;
    // A short header does not carry the length of its connection ID, so the decoder must be told.
    // Routing therefore depends on each ID this endpoint hands out being exactly kCidLength bytes.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(path, vc);
        return;
    }
    if (rv != 0) return;
    if (auto it = conns_.find(cid_key(vc.dcid, vc.dcidlen)); it != conns_.end()) {
        // Holds its own reference, since handling the datagram may remove the connection's entries
        // from the table and with them the last other owner.
        std::shared_ptr<QuicConnection> conn = it->second;
        if (conn->on_datagram(path, data, len)) schedule_write(conn);
        return;
    }
    // The top bit marks a long header, the form in which a client opens a connection. Reading the
    // first byte is fine here because an empty datagram has already failed to decode.
    if (data[0] & 0x80) {
        accept_new(path, data, len);
        return;
    }
    // A short-header packet for a connection this endpoint once had, or one of a worker that is
    // gone: tell the peer. An ID of another live worker's socket gets no answer, so a live
    // connection elsewhere is never reset from here.
    if (resets_unknown_id({vc.dcid, vc.dcidlen}, owner_id_, worker_keys().live_slots))
        send_stateless_reset(path, vc.dcid, vc.dcidlen, len);
}

void Endpoint::accept_new(PacketPath& path, std::uint8_t* data, std::size_t len) {
    ngtcp2_pkt_hd hd;
    // Drops whatever cannot be the first packet of a new connection. On success hd.token points
    // into data, so it is usable only as long as that buffer is.
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (!accepting_) return;
    const ngtcp2_cid* odcid = nullptr;
    ngtcp2_cid original{};
    const QuicSettings& qs = listener_->settings();
    if (qs.retry) {
        // A token of another kind is treated like a missing one: the client is sent a Retry, and
        // no state is kept for it.
        if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            send_retry(path, hd);
            return;
        }
        const auto& secret = listener_->static_secret();
        // The token binds the client's address, the ID chosen in send_retry and a time limit.
        // Success fills original with the ID the client used before the Retry, which the
        // connection needs because the QUIC handshake has the server report it back.
        if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, secret.data(), secret.size(),
                                             hd.version, &path.remote.sa, path.remote_len, &hd.dcid,
                                             kRetryTokenTimeout, now_ts()) != 0) {
            // A forged or stale token: refuse the address validation outright.
            std::uint8_t buf[1500];
            ngtcp2_cid scid;
            scid.datalen = kCidLength;
            gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
            const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &scid,
                                                                        NGTCP2_INVALID_TOKEN, nullptr, 0);
            if (n > 0) send(path, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
            return;
        }
        odcid = &original;
    }

    // Admission comes before any per-connection work.
    const auto decision = window_.admit(HandshakeWindow::Clock::now());
    if (decision.report_refused) log_refused_handshakes(*decision.report_refused);
    if (!decision.admitted) {
        // Refusals of the current window would otherwise go unlogged if no further client arrived
        // to trigger the report.
        report_refusals_later();
        return;
    }
    // The backlog bounds the handshakes in progress; a client refused here tries again.
    if (handshaking_ >= std::max<std::uint64_t>(1, qs.listen_backlog)) return;

    auto conn = std::make_shared<QuicConnection>(*this, path);
    // A token is passed on only if it was verified above; without Retry, any token the client sent
    // is ignored.
    const std::uint8_t* token = odcid ? hd.token.base : nullptr;
    const std::size_t tokenlen = odcid ? hd.token.len : 0;
    core::Status st = conn->init(hd, odcid, token, tokenlen);
    if (!st.ok()) {
        log_connection_error("HTTP/3", st.error());
        return;
    }
    // Raised only after init succeeds, so the failure return above has nothing to give back.
    // handshake_ended lowers it again.
    ++handshaking_;
    // The client keeps using the ID it picked until it learns one of the server's, so repeats of
    // its first packet must find this connection instead of opening a second one. The server's own
    // IDs are added next.
    conns_[cid_key(hd.dcid.data, hd.dcid.datalen)] = conn;
    ngtcp2_cid scids[8];
    const std::size_t n = std::min<std::size_t>(ngtcp2_conn_get_num_scid(conn->conn()), 8);
    ngtcp2_conn_get_scid(conn->conn(), scids);
    for (std::size_t i = 0; i < n; ++i) conns_[cid_key(scids[i].data, scids[i].datalen)] = conn;
    // The packet that opened the connection still has to be processed by it.
    if (conn->on_datagram(path, data, len)) schedule_write(conn);
}

void Endpoint::report_refusals_later() {
    if (refusal_timer_armed_) return;
    refusal_timer_armed_ = true;
    // The handler captures the timer to keep it alive until it fires, but holds the endpoint
    // weakly so that a pending report does not prolong its life. The armed flag keeps this to one
    // timer at a time.
    auto timer = std::make_shared<asio::steady_timer>(ex_);
    timer->expires_at(window_.window_end());
    std::weak_ptr<Endpoint> weak = weak_from_this();
    timer->async_wait([weak, timer](const boost::system::error_code&) {
        auto self = weak.lock();
        if (!self) return;
        self->refusal_timer_armed_ = false;
        if (auto n = self->window_.take_finished_report(HandshakeWindow::Clock::now())) log_refused_handshakes(*n);
    });
}

void Endpoint::send_version_negotiation(PacketPath& path, const ngtcp2_version_cid& vc) {
    std::uint8_t buf[1500];
    std::uint8_t unused = 0;
    // Random filler for the bits of the first byte that this packet type leaves unused.
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The answer swaps the IDs: the client's source ID becomes the destination.
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                                vc.dcidlen, versions, 1);
    if (n > 0) send(path, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Keeps no state: the facts to check later travel in the token. The new ID starts with owner_id_,
// so steering can bring the client's next packet back here, and it is not entered in conns_, so
// that packet reaches accept_new again with the ID as hd.dcid.
void Endpoint::send_retry(PacketPath& path, const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid scid;
    new_connection_id(scid, nullptr);
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const auto& secret = listener_->static_secret();
    const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
        token, secret.data(), secret.size(), hd.version, &path.remote.sa, path.remote_len, &scid, &hd.dcid, now_ts());
    if (tokenlen < 0) return;
    std::uint8_t buf[1500];
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                                     static_cast<std::size_t>(tokenlen));
    if (n > 0) send(path, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Works without the connection's state because the token is derived from the static secret and the
// ID, the same way new_connection_id derived it for the peer.
void Endpoint::send_stateless_reset(PacketPath& path, const std::uint8_t* dcid, std::size_t dcidlen, std::size_t len) {
    // Always shorter than what came in, so two endpoints can never keep resetting each other.
    constexpr std::size_t kMinimum = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    // Guarantees that out_len is above the minimum, so the subtraction for randlen cannot wrap. An
    // incoming packet of 40 bytes gives out_len 39 and randlen 22; from 65 bytes up they stay at
    // 64 and 47.
    if (len <= kMinimum + 1) return;
    const std::size_t out_len = std::min<std::size_t>(len - 1, 64);
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, dcidlen);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    const auto& secret = listener_->static_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) != 0) return;
    std::uint8_t rand[64];
    const std::size_t randlen = out_len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
    gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
    std::uint8_t buf[64];
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, out_len, token, rand, randlen);
    if (n > 0) send(path, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// The owner prefix lets packets be steered to this socket and the random tail tells connections
// apart. token may be null; otherwise it must have room for a full reset token. The ID is not
// routed here until the caller passes it to associate.
void Endpoint::new_connection_id(ngtcp2_cid& cid, std::uint8_t* token) {
    cid.datalen = kCidLength;
    std::memcpy(cid.data, owner_id_, kOwnerIdLength);
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data + kOwnerIdLength, kCidLength - kOwnerIdLength);
    if (token) {
        const auto& secret = listener_->static_secret();
        ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid);
    }
}

// Each entry shares ownership, so the table keeps a connection alive while any of its IDs is
// listed.
void Endpoint::associate(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnection>& conn) {
    conns_[cid_key(cid.data, cid.datalen)] = conn;
}

// Removing an unknown ID does nothing. This does not check whether the endpoint can finish;
// connection_closed does.
void Endpoint::dissociate(const ngtcp2_cid& cid) { conns_.erase(cid_key(cid.data, cid.datalen)); }

// Scans the whole table because a connection sits under several IDs, including the one its client
// first chose. conn must not refer to a pointer stored in conns_, as erasing that entry would
// destroy it in the middle of the scan.
void Endpoint::connection_closed(const std::shared_ptr<QuicConnection>& conn) {
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->second == conn) it = conns_.erase(it);
        else ++it;
    }
    maybe_finish();
}

void Endpoint::schedule_write(const std::shared_ptr<QuicConnection>& conn) {
    // Every answer, acknowledgement and queued piece asks for a write; the connection waits in
    // the list once and writes all of it in one pass.
    if (conn->done() || conn->write_scheduled) return;
    conn->write_scheduled = true;
    scheduled_.push_back(conn);
    // In a batch receive_loop will flush, and a flush already posted will cover this connection
    // too.
    if (in_batch_ || flush_posted_) return;
    flush_posted_ = true;
    std::weak_ptr<Endpoint> weak = weak_from_this();
    asio::post(ex_, [weak] {
        if (auto self = weak.lock()) {
            self->flush_posted_ = false;
            self->flush_scheduled();
        }
    });
}

void Endpoint::flush_scheduled() {
    // The list's storage is kept from batch to batch.
    std::vector<std::shared_ptr<QuicConnection>> batch = std::move(scheduled_);
    scheduled_ = std::move(spare_);
    scheduled_.clear();
    for (auto& c : batch) {
        // Cleared before the write so that the connection can queue itself again while writing.
        c->write_scheduled = false;
        if (send_blocked()) {
            // Parked until write_when_ready has emptied pending_. A connection may be parked
            // twice, since its flag is already clear; the flag removes the duplicate when it is
            // rescheduled.
            blocked_.push_back(c);
            continue;
        }
        c->write();
    }
    // Releases the references but keeps the capacity, which the next flush takes over through
    // spare_.
    batch.clear();
    spare_ = std::move(batch);
}

// Makes one sendmsg call, repeated if a signal interrupts it, and returns 0 or the errno. A len
// above segment asks the kernel to do the splitting.
int Endpoint::send_now(const PacketPath& path, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    // Sized for the larger IPv6 message plus the segment size, and zeroed because CMSG_NXTHDR may
    // look at the length field of a header not written yet.
    alignas(cmsghdr) std::uint8_t ctrl[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))]{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(&path.remote.sa);
    msg.msg_namelen = path.remote_len;
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    // The full size is set first so that the CMSG macros find room for the next header; it is cut
    // to the bytes really used before sending.
    msg.msg_controllen = sizeof ctrl;
    std::size_t used = 0;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    // Answer from the address the client wrote to (a wildcard socket has several).
    if (family_ == AF_INET && path.local.sa.sa_family == AF_INET) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // On sending, ipi_spec_dst selects the source address; the interface index stays 0,
        // leaving that choice to routing.
        info.ipi_spec_dst = path.local.in.sin_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        used += CMSG_SPACE(sizeof(in_pktinfo));
        c = CMSG_NXTHDR(&msg, c);
    } else if (family_ == AF_INET6 && path.local.sa.sa_family == AF_INET6) {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = path.local.in6.sin6_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        used += CMSG_SPACE(sizeof(in6_pktinfo));
        c = CMSG_NXTHDR(&msg, c);
    }
    if (len > segment) {
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t seg = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        used += CMSG_SPACE(sizeof(std::uint16_t));
    }
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    for (;;) {
        const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, 0);
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        return errno;
    }
}

// Returns how many bytes are dealt with, sent or given up. segment must not be 0, which send
// ensures, or the loop would not advance. With offload off, 3000 bytes at a segment of 1200 go out
// as 1200, 1200 and 600; if the second blocks, the result is 1200. The offset thus stays on a
// datagram boundary and the rest can be sent later.
std::size_t Endpoint::transmit(const PacketPath& path, const std::uint8_t* data, std::size_t len,
                               std::size_t segment, bool& blocked) {
    blocked = false;
    std::size_t off = 0;
    while (off < len) {
        // Without segmentation offload every datagram goes out on its own.
        const std::size_t chunk = gso_ ? len - off : std::min(segment, len - off);
        const int err = send_now(path, data + off, chunk, segment);
        if (err == 0) {
            off += chunk;
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            blocked = true;
            return off;
        }
        // Only a send that really asked for segmentation is blamed on the offload. Clearing gso_
        // also means this retry cannot repeat: the same offset is tried again with a smaller
        // chunk.
        if (gso_ && (err == EIO || err == EINVAL) && chunk > segment) {
            // The device cannot segment: send datagram by datagram from now on.
            gso_ = false;
            continue;
        }
        // Any other failure loses these datagrams; the transport sends them again.
        return len;
    }
    return len;
}

void Endpoint::send(const PacketPath& path, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    if (stopped_ || len == 0) return;
    // Turns a missing or oversized segment into one single datagram, so transmit can rely on 0 <
    // segment <= len.
    if (segment == 0 || segment > len) segment = len;
    // Joins the queue even if the socket has room again, so that later datagrams do not overtake
    // waiting ones. The bytes are copied because the caller's buffer may be reused after the
    // return.
    if (!pending_.empty()) {
        pending_.push_back({path, std::string(reinterpret_cast<const char*>(data), len), segment});
        return;
    }
    bool blocked = false;
    const std::size_t off = transmit(path, data, len, segment, blocked);
    if (!blocked) return;
    pending_.push_back({path, std::string(reinterpret_cast<const char*>(data + off), len - off), segment});
    // One waiter drains the whole queue, so a second is not started while it runs.
    if (!write_wait_) {
        write_wait_ = true;
        auto self = shared_from_this();
        asio::co_spawn(ex_, write_when_ready(), [self](std::exception_ptr) {});
    }
}

asio::awaitable<void> Endpoint::write_when_ready() {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!pending_.empty() && !stopped_) {
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, core::use_nothrow);
        // The queued datagrams are dropped, which to QUIC looks like packet loss.
        if (ec) {
            pending_.clear();
            break;
        }
        while (!pending_.empty()) {
            Pending& p = pending_.front();
            bool blocked = false;
            const std::size_t off = transmit(p.path, reinterpret_cast<const std::uint8_t*>(p.bytes.data()),
                                             p.bytes.size(), p.segment, blocked);
            if (blocked) {
                // Keeps the unsent tail at the front, so order holds and the next attempt resumes
                // at a datagram boundary.
                p.bytes.erase(0, off);
                break;
            }
            pending_.pop_front();
        }
    }
    write_wait_ = false;
    std::vector<std::shared_ptr<QuicConnection>> again;
    // With the queue drained or dropped, the parked connections are scheduled again. Their writes
    // run in a later flush, not inside this coroutine.
    again.swap(blocked_);
    for (auto& c : again) schedule_write(c);
}

}  // namespace kirvo::serving::quic
