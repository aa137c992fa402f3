/*
 * Runs the server side of one QUIC connection and the HTTP/3 session on top of it, driven by
 * ngtcp2, nghttp3 and GnuTLS. A datagram enters at `on_datagram`; the transport's callbacks pass
 * stream data to the session, whose own callbacks fill the stream records and the list of ready
 * requests, started after the packet is read. Answers go the other way: queued pieces are pulled
 * by the session inside `write`, which batches packets for the endpoint. Acknowledgements free
 * those pieces and let waiting answers read on. `closing_` ends normal traffic while the close
 * packet may still be repeated; `done_` ends the connection.
 */
#include "serving/quic/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/sized_alloc.hpp"
#include "logging/log.hpp"
#include "serving/h2_engine.hpp"
#include "serving/quic/h3_stream.hpp"
#include "serving/quic/send_pass.hpp"

namespace kirvo::serving::quic {

namespace asio = boost::asio;

namespace {

// The batch buffer takes 64 packets of up to 2048 bytes, 131072 bytes in all. `write` flushes at
// 64 packets and limits a packet to `kMaxPacket`, which together keep its offset inside the
// buffer; raising one use without the other would break that.
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxPacket = 2048;

// One buffer for all connections of a thread, overwritten by the next `write` or `close_with`.
// Whatever lies in it has to be handed to the endpoint before either runs again, which is why
// `write` flushes before it closes the connection.
std::uint8_t* send_buffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kMaxBatch * kMaxPacket]);
    return buf.get();
}

// The user pointer is the `this` given to `ngtcp2_conn_server_new` and `nghttp3_conn_server_new`,
// so the connection must stay at one address for as long as either library object lives.
QuicConnection* self(void* user) { return static_cast<QuicConnection*>(user); }

// QUIC callbacks: each hands over to the connection.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
    return self(user)->on_recv_stream_data(flags, id, data, len);
}
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    return self(user)->on_stream_close(flags, id, code);
}
int cb_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*) {
    return self(user)->on_acked_stream_data(id, len);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
    return self(user)->on_stream_reset(id);
}
// The peer's wish that we stop sending takes the same way as its reset of a stream: both end the
// reading side of the stream in the HTTP/3 session, and the error code is not passed on.
int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    return self(user)->on_stream_reset(id);
}
int cb_extend_max_remote_streams_bidi(ngtcp2_conn*, std::uint64_t max, void* user) {
    return self(user)->on_extend_max_remote_streams_bidi(max);
}
int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    return self(user)->on_extend_max_stream_data(id);
}
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t, void* user) {
    return self(user)->on_new_connection_id(cid, token);
}
int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    return self(user)->on_remove_connection_id(cid);
}
int cb_handshake_completed(ngtcp2_conn*, void* user) { return self(user)->on_handshake_completed(); }
int cb_recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
    // The callback comes for other encryption levels too. The HTTP/3 session waits for the
    // application key, since its control and QPACK streams cannot be sent without it.
    if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
    return self(user)->on_application_tx_key();
}
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn(); }

// HTTP/3 callbacks.
int on3_acked(nghttp3_conn*, std::int64_t id, std::uint64_t len, void* user, void* st) {
    return self(user)->h3_acked_data(id, len, static_cast<H3Stream*>(st));
}
int on3_close(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void* st) {
    return self(user)->h3_stream_close(id, code, static_cast<H3Stream*>(st));
}
int on3_data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* user, void* st) {
    return self(user)->h3_recv_data(id, data, len, static_cast<H3Stream*>(st));
}
// Bytes that the session held back while a stream waited for QPACK table updates were not part of
// the count `on_recv_stream_data` credited. Once they are used, their credit goes back here, to
// the stream and to the connection.
int on3_deferred_consume(nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
    ngtcp2_conn* c = self(user)->conn();
    ngtcp2_conn_extend_max_stream_offset(c, id, n);
    ngtcp2_conn_extend_max_offset(c, n);
    return 0;
}
int on3_begin(nghttp3_conn*, std::int64_t id, void* user, void*) { return self(user)->h3_begin_headers(id); }
int on3_header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, std::uint8_t,
              void* user, void* st) {
    return self(user)->h3_recv_header(id, name, value, static_cast<H3Stream*>(st));
}
int on3_end_headers(nghttp3_conn*, std::int64_t id, int fin, void* user, void* st) {
    return self(user)->h3_end_headers(id, fin, static_cast<H3Stream*>(st));
}
int on3_end_stream(nghttp3_conn*, std::int64_t id, void* user, void* st) {
    return self(user)->h3_end_stream(id, static_cast<H3Stream*>(st));
}
int on3_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    return self(user)->h3_stop_sending(id, code);
}
int on3_reset(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    return self(user)->h3_reset_stream(id, code);
}
nghttp3_ssize on3_read(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags,
                      void* user, void* st) {
    return self(user)->h3_read_data(id, vec, veccnt, flags, static_cast<H3Stream*>(st));
}

// Cubic leaves the switch instead of returning, so that a value outside the enumeration also ends
// at the default after it.
ngtcp2_cc_algo cc_of(CongestionControl cc) {
    switch (cc) {
        case CongestionControl::Reno: return NGTCP2_CC_ALGO_RENO;
        case CongestionControl::Bbr: return NGTCP2_CC_ALGO_BBR;
        case CongestionControl::Bbr2: return NGTCP2_CC_ALGO_BBR2;
        case CongestionControl::Cubic: break;
    }
    return NGTCP2_CC_ALGO_CUBIC;
}

// Copies both addresses, since an `ngtcp2_path` only points at memory owned by someone else, which
// the next packet may change.
PacketPath path_of(const ngtcp2_path& p) {
    PacketPath out;
    std::memcpy(&out.local, p.local.addr, p.local.addrlen);
    out.local_len = p.local.addrlen;
    std::memcpy(&out.remote, p.remote.addr, p.remote.addrlen);
    out.remote_len = p.remote.addrlen;
    return out;
}

// The transport's and the HTTP/3 session's records (streams, frames, acknowledgement ranges,
// decoded fields) come and go with every request: they take the per-thread blocks of operator new.
const ngtcp2_mem kQuicMem{nullptr, core::sized_malloc, core::sized_free, core::sized_calloc, core::sized_realloc};
const nghttp3_mem kH3Mem{nullptr, core::sized_malloc, core::sized_free, core::sized_calloc, core::sized_realloc};

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

// The piece owns its block until it is destroyed. In `h3_acked_data` that happens once the peer
// has acknowledged the last byte, so a block is not reused while the transport may still have to
// send it again.
OutPiece::~OutPiece() {
    if (block) give_h2_read_block(std::move(block));
}

QuicConnection::QuicConnection(Endpoint& endpoint, const PacketPath& path)
    : endpoint_(endpoint), path_(path), info_(std::make_shared<core::ConnInfo>()), timer_(endpoint.executor()) {
    // The GnuTLS session gets a pointer to this member, and ngtcp2's TLS helpers find the
    // transport through it.
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
}

QuicConnection::~QuicConnection() {
    done_ = true;  // nothing is woken any more
    // Streams still listed (a connection dropped without finishing) keep themselves alive.
    while (streams_) {
        // The bytes are released before `unlink`, because the reference `unlink` returns is
        // dropped at once and may be the last one, after which the record is gone.
        release_answer_bytes(*streams_);
        unlink(*streams_);
    }
    // The TLS session goes last: the transport holds it as its native handle. The null checks
    // cover a connection whose `init` failed half way.
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

// Sets up the transport first and the TLS session after it, from the header of the client's first
// packet. `odcid` is set when the client came back after a Retry. The connection must already be
// owned by a shared pointer, as the drain hook takes a weak one. On an error the objects made so
// far stay in the members and the destructor frees them.
core::Status QuicConnection::init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const std::uint8_t* token,
                                  std::size_t tokenlen) {
    const QuicSettings& qs = endpoint_.listener().settings();
    ngtcp2_callbacks cb{};
    // The cryptographic callbacks are ngtcp2's own for GnuTLS; those for streams, connection IDs
    // and the handshake lead back to this class.
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = cb_handshake_completed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked_stream_data;
    cb.stream_close = cb_stream_close;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_get_new_connection_id;
    cb.remove_connection_id = cb_remove_connection_id;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = cb_stream_reset;
    cb.extend_max_remote_streams_bidi = cb_extend_max_remote_streams_bidi;
    cb.extend_max_stream_data = cb_extend_max_stream_data;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.stream_stop_sending = cb_stream_stop_sending;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_tx_key = cb_recv_tx_key;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.cc_algo = cc_of(qs.cc);
    settings.max_window = qs.max_connection_window;
    settings.max_stream_window = qs.max_stream_window;
    // Kept between QUIC's smallest allowed payload and the slot size of the send buffer: a setting
    // of 9000 becomes 2048, and one of 1000 is raised to the minimum.
    settings.max_tx_udp_payload_size = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(qs.max_send_udp_payload_size, NGTCP2_MAX_UDP_PAYLOAD_SIZE, kMaxPacket));
    // The count is passed on without scaling, and ngtcp2 measures durations in nanoseconds, so the
    // setting has to be in nanoseconds as well. The largest value stands for no time-out.
    settings.handshake_timeout = qs.handshake_timeout
                                     ? static_cast<ngtcp2_duration>(qs.handshake_timeout->count())
                                     : UINT64_MAX;
    settings.no_pmtud = qs.discover_path_mtu ? 0 : 1;
    // Datagrams up to the configured size from the start, not only after path MTU discovery.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.token = ngtcp2_vec{const_cast<std::uint8_t*>(token), tokenlen};

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = qs.initial_max_data;
    params.initial_max_stream_data_bidi_local = qs.initial_max_stream_data;
    params.initial_max_stream_data_bidi_remote = qs.initial_max_stream_data;
    params.initial_max_stream_data_uni = qs.initial_max_stream_data;
    params.initial_max_streams_bidi = qs.initial_max_streams;
    params.initial_max_streams_uni = qs.initial_max_streams;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(qs.max_idle_timeout.count());
    params.max_udp_payload_size = std::max<std::uint64_t>(qs.max_recv_udp_payload_size, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    // QUIC does not allow a limit below 2, so smaller settings are raised.
    params.active_connection_id_limit = std::max<std::uint64_t>(qs.active_connection_id_limit, 2);
    params.disable_active_migration = qs.disable_active_migration ? 1 : 0;
    params.grease_quic_bit = qs.grease ? 1 : 0;
    params.stateless_reset_token_present = 1;
    // After a Retry the client checks two IDs in the transport parameters: the destination it
    // chose for its very first packet, and the one the Retry gave it, which this packet is
    // addressed to. Without a Retry the two questions fall together and the packet's destination
    // ID is the original one.
    if (odcid) {
        retry_validated_ = true;
        params.original_dcid = *odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }
    initial_dcid_ = hd.dcid;
    // Fills both the server's connection ID and the reset token that belongs to it. This has to
    // come before `ngtcp2_conn_server_new`, which takes the two from here.
    endpoint_.new_connection_id(scid_, params.stateless_reset_token);

    ngtcp2_path path = path_.view();
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid_, &path, hd.version, &cb, &settings, &params, &kQuicMem,
                                    this);
    if (rv != 0) return core::KirvoError::config(fmt::format("http3 connection error: {}", ngtcp2_strerror(rv)));
    // Fills `info_` for the first time. The path is the same as in the constructor, but the
    // listener's name is still empty, which makes `follow_path` go on.
    follow_path(*ngtcp2_conn_get_path(conn_));

    // Tickets are sent by hand in `on_handshake_completed`, and QUIC does without TLS's message
    // for the end of early data, so GnuTLS is told to leave out both.
    rv = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
    // Each step runs only if those before it returned 0, so the text below tells of the first
    // failure.
    if (rv == 0) rv = gnutls_priority_set_direct(tls_, kPriority, nullptr);
    // The helper reports failure with a value that is not a GnuTLS error code; it is mapped to one
    // that `gnutls_strerror` can name.
    if (rv == 0) rv = ngtcp2_crypto_gnutls_configure_server_session(tls_) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR;
    if (rv == 0) rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, endpoint_.listener().credentials());
    if (rv == 0) rv = gnutls_session_ticket_enable_server(tls_, &endpoint_.listener().ticket_key());
    if (rv == 0) {
        gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
        // Mandatory: a handshake with a client that does not offer "h3" fails instead of going on
        // without an agreed protocol.
        rv = gnutls_alpn_set_protocols(tls_, &h3, 1, GNUTLS_ALPN_MANDATORY);
    }
    if (rv != 0) return core::KirvoError::config(fmt::format("http3 connection error: {}", gnutls_strerror(rv)));
    gnutls_session_set_ptr(tls_, &conn_ref);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);

    if (const auto& tracker = endpoint_.context()->tracker) {
        guard_.emplace(tracker);
        // The hook must not keep the connection alive, hence the weak pointer. It may be called on
        // another thread, so it only posts, and `start_drain` runs on the endpoint's executor like
        // the rest of the class.
        std::weak_ptr<QuicConnection> weak = weak_from_this();
        drain_reg_ = tracker->on_drain([weak, ex = endpoint_.executor()] {
            asio::post(ex, [weak] {
                if (auto c = weak.lock()) c->start_drain();
            });
        });
    }
    return {};
}

// Reads one datagram and then does the work its callbacks could only note down. Returns false once
// the connection is over, true while it lives, which includes the closing period.
bool QuicConnection::on_datagram(const PacketPath& path, const std::uint8_t* data, std::size_t len) {
    if (done_) return false;
    if (closing_) {
        // The peer may not have seen the close: its packets get it again, within limits.
        if (closing_replies_ && closing_replies_->answer(on_own_path(path), len, close_packet_.size()))
            endpoint_.send(path_, reinterpret_cast<const std::uint8_t*>(close_packet_.data()), close_packet_.size(),
                           close_packet_.size());
        return true;
    }
    // Counted before the packet is read, because reading may validate the address or close the
    // connection. The sum becomes the base for what may be sent in the closing period to a peer
    // whose address is not validated.
    if (!address_validated() && on_own_path(path)) path_bytes_in_ += len;
    PacketPath p = path;
    ngtcp2_path np = p.view();
    ngtcp2_pkt_info pi{};
    // The callbacks run inside this call. They must not write packets, as ngtcp2 may not be
    // entered again from a callback; they fill `ready_`, update counts and ask for a later write.
    const int rv = ngtcp2_conn_read_pkt(conn_, &np, &pi, data, len, now_ts());
    if (rv != 0) {
        // Requests completed by a packet that also broke the connection are dropped before they
        // start.
        ready_.clear();
        switch (rv) {
            case NGTCP2_ERR_DRAINING:
                // The peer has closed the connection. No close packet of ours exists in this case,
                // so `closing_replies_` stays empty and later packets are answered with nothing.
                enter_closing_period();
                return true;
            case NGTCP2_ERR_DROP_CONN:
                finish();
                return false;
            default:
                // `h3_error_` is set if the HTTP/3 session refused the data, and then goes out as
                // an application error. Otherwise the transport's own code decides.
                close_with(rv, h3_error_);
                // `close_with` finishes at once when it has no close packet to send, so the result
                // is asked for again here.
                return !done_;
        }
    }
    follow_path(*ngtcp2_conn_get_path(conn_));
    // The requests see the path of the packet that completed them.
    if (!ready_.empty()) start_ready_requests();
    ready_.clear();
    // Acknowledgements and credit came with the packet.
    wake_read_ahead();
    schedule_write();
    return true;
}

void QuicConnection::schedule_write() {
    // Asked for by every callback and queued piece: the usual repeat costs no reference count.
    if (!done_ && !write_scheduled) endpoint_.schedule_write(shared_from_this());
}

// Packs what the transport and the session have to send into batches of equally sized datagrams,
// up to the share of this pass. It must not run inside a library callback; callbacks use
// `schedule_write`. Each normal way out sets the packet time and the timer, so that the connection
// is called again when pacing allows more.
void QuicConnection::write() {
    if (done_ || closing_) return;
    if (endpoint_.send_blocked()) {
        schedule_write();  // the endpoint calls again once the socket takes more
        return;
    }
    std::uint8_t* buf = send_buffer();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // One time stands for the whole pass, so that the packets and the pacer's updates agree.
    const ngtcp2_tstamp ts = now_ts();
    const std::size_t max_udp = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
    // Pacing: bursts of the congestion controller's send quantum, as many as the pacer lets go
    // in this pass (see `send_pass`).
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    // The quantum is raised to at least one full datagram. `burst` and `pass` are used below as
    // counts of packets, and `burst` must not be 0, as it is a divisor.
    const SendPass limits = send_pass({std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), max_udp), max_udp,
                                       cs.pacing_rate, cs.cwnd, cs.smoothed_rtt});

    std::size_t off = 0;
    std::size_t npkts = 0;
    std::size_t segment = 0;
    std::size_t total = 0;
    // Sends the batch collected so far as `off` bytes cut every `segment` bytes, and starts an
    // empty one. Does nothing but reset when the batch is empty, so it may be called freely. Bytes
    // count towards the unvalidated peer's limit only here.
    auto flush = [&] {
        if (off > 0 && !address_validated()) path_bytes_out_ += off;
        if (off > 0) endpoint_.send(path_of(ps.path), buf, off, segment);
        off = 0;
        npkts = 0;
        segment = 0;
    };
    for (;;) {
        std::int64_t sid = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        nghttp3_ssize veccnt = 0;
        // Without connection credit the session is not asked. The stream ID stays -1, and the call
        // below can still write acknowledgements and other control frames.
        if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
            veccnt = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
            if (veccnt < 0) {
                flush();
                fail(fmt::format("http3 connection error: {}", nghttp3_strerror(static_cast<int>(veccnt))));
                close_with(0, nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt)));
                return;
            }
        }
        // -1 is kept by the transport when it took no stream data, which differs from 0 for an end
        // of stream without bytes. The flag lets data of several streams share a packet: the
        // transport then returns `NGTCP2_ERR_WRITE_MORE` until the packet is full.
        ngtcp2_ssize ndatalen = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        const ngtcp2_ssize nwrite =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + off, max_udp, &ndatalen, flags, sid,
                                      reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<std::size_t>(veccnt), ts);
        if (nwrite < 0) {
            switch (nwrite) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    // Takes the stream out of the session's choice, so that the next round offers
                    // another one. `on_extend_max_stream_data` puts it back when credit arrives.
                    nghttp3_conn_block_stream(h3_, sid);
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                    nghttp3_conn_shutdown_stream_write(h3_, sid);
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    // The data went into a packet that is still open. The session must learn how
                    // much was taken, or it would offer the same bytes again. If that fails, the
                    // `break` leaves the switch and the connection is closed below.
                    if (nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen)) != 0) break;
                    continue;
                default:
                    break;
            }
            flush();
            close_with(static_cast<int>(nwrite));
            return;
        }
        // Here the packet is finished. A length of 0 is reported too, because an end of stream
        // without data has to be marked as written.
        if (ndatalen >= 0 && sid >= 0 && nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen)) != 0) {
            flush();
            close_with(NGTCP2_ERR_CALLBACK_FAILURE);
            return;
        }
        // Nothing left to send, or the congestion window or the pacer holds the rest back.
        if (nwrite == 0) {
            flush();
            break;
        }
        const std::size_t n = static_cast<std::size_t>(nwrite);
        // Example: 100 bytes are in the batch and a packet of 1200 follows. The flush sends the
        // 100 and resets the counters but leaves the bytes in place, so the new packet can be
        // moved from offset 100 to 0. The two ranges overlap, hence `memmove`.
        if (npkts > 0 && n > segment) {
            // A datagram larger than the batch's segments starts a batch of its own.
            std::uint8_t* fresh = buf + off;
            flush();
            std::memmove(buf, fresh, n);
        }
        if (npkts == 0) segment = n;
        off += n;
        ++npkts;
        ++total;
        // Only the last datagram of a batch may be shorter than the others. Three packets of 1350
        // bytes and one of 700 go out as 4750 bytes with a segment of 1350, and the 700 ends the
        // batch.
        if (n < segment || npkts == kMaxBatch) flush();
        // The share of the pass is compared at the end of a burst only, so it can be overrun by
        // part of one: with a burst of 10 and a pass of 25, the loop stops at 30 packets.
        if (total % limits.burst == 0) {
            // The pacer learns of each burst; past the pass's share it is the pacer's turn.
            flush();
            if (total >= limits.pass) break;
            ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        }
    }
    // Comes before the timer is armed, because the transport's expiry includes the time at which
    // the pacer lets the next packet go.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_timer();
}

void QuicConnection::arm_timer() {
    if (done_ || closing_) return;
    // Every write moves the transport's expiry, mostly later. Moving the deadline is enough
    // then: the pending wait wakes early, sees the later deadline and waits again. Only an
    // earlier expiry restarts the wait (which completes the pending one as aborted).
    deadline_ = ngtcp2_conn_get_expiry(conn_);
    // With a wait pending for 100 ms, an expiry of 130 ms leaves it alone, while 60 ms restarts
    // it. The largest value means that nothing is due; a wait still pending then ends in its
    // handler without another.
    if (deadline_ == UINT64_MAX || (timer_pending_ && timer_at_ <= deadline_)) return;
    wait_until(deadline_);
}

void QuicConnection::wait_until(ngtcp2_tstamp at) {
    timer_at_ = at;
    timer_pending_ = true;
    // Timestamps are read as nanoseconds of the steady clock, so `now_ts` has to count on that
    // same clock.
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;  // restarted or cancelled: whoever did that owns the timer now
        auto c = weak.lock();
        if (!c) return;
        // Cleared before anything else can arm the timer again. If it stayed set, `arm_timer`
        // would take the finished wait for a pending one and could leave the connection without a
        // timer.
        c->timer_pending_ = false;
        if (c->done_ || c->closing_ || c->deadline_ == UINT64_MAX) return;
        if (now_ts() < c->deadline_) c->wait_until(c->deadline_);
        else c->on_timer();
    });
}

void QuicConnection::on_timer() {
    if (done_) return;
    if (closing_) {
        finish();
        return;
    }
    // Lets the transport act on what is due, such as a lost packet or a delayed acknowledgement.
    // It only changes state; the `write` below sends what follows from it and arms the timer
    // again.
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
        // An idle or handshake time-out ends the connection without a word to the peer.
        if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) finish();
        else close_with(rv);
        return;
    }
    write();
}

// Ends the connection with a close packet and enters the closing period, or finishes at once when
// there is nothing to tell the peer. An application error takes precedence over a TLS alert, and
// that over the transport's code. Further calls do nothing, so the first reason stands.
void QuicConnection::close_with(int liberr, std::optional<std::uint64_t> app_error) {
    if (done_ || closing_) return;
    if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish();
        return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (app_error) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, *app_error, nullptr, 0);
    } else if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
        // A callback failure names no cause of its own and is not logged; `on_recv_stream_data`,
        // for one, has logged the session's error by then.
        if (liberr != NGTCP2_ERR_CALLBACK_FAILURE) fail(fmt::format("http3 connection error: {}", ngtcp2_strerror(liberr)));
    }
    // The transport has already closed or been closed and would write no further close packet, so
    // only the waiting period remains.
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
        enter_closing_period();
        return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t* buf = send_buffer();
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, kMaxPacket, &ccerr, now_ts());
    if (n <= 0) {
        finish();
        return;
    }
    // A copy, because the buffer belongs to the whole thread, while `on_datagram` may have to
    // repeat this packet later.
    close_packet_.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    // The close packet is part of the sum handed on. Example for an unvalidated peer: 1200 bytes
    // in, 3550 out, and a close packet of 60. A packet of 50 bytes raises the limit to 3 * 1250 =
    // 3750, and 3550 + 60 = 3610 fits, so it is answered.
    path_bytes_out_ += static_cast<std::uint64_t>(n);
    closing_replies_.emplace(address_validated(), path_bytes_in_, path_bytes_out_);
    endpoint_.send(path_, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    enter_closing_period();
}

void QuicConnection::enter_closing_period() {
    if (closing_) return;
    // Set before the tasks are cancelled, so that calls they make on their way out, such as
    // `resume` or `reset_stream`, return without touching the transport.
    closing_ = true;
    for (H3Stream* st = streams_; st; st = st->next) {
        st->closed = true;
        st->cancel_task();
        st->wake();
    }
    // Three probe time-outs, for example 300 ms when one is 100 ms, give packets already under way
    // time to arrive. Setting the expiry also aborts the wait of `wait_until`, which shares this
    // timer.
    timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->finish();
    });
}

void QuicConnection::fail(const std::string& text) {
    // One line per connection: later errors are mostly the result of the first.
    if (logged_) return;
    logged_ = true;
    log_connection_error("HTTP/3", core::KirvoError::config(text));
}

// The final end, reached from a time-out, a dropped connection or the end of the closing period.
// It detaches the streams, gives up the drain hook and tells the endpoint. `done_` is set first,
// so that a second call, or calls made by cancelled tasks, return at once.
void QuicConnection::finish() {
    if (done_) return;
    done_ = true;
    // The endpoint hears of the end of a handshake once per connection: in
    // `on_handshake_completed`, or here if it did not get that far.
    if (!handshake_done_) endpoint_.handshake_ended();
    timer_.cancel();
    // Off the list first: cancelling a task may run code that looks at the list.
    std::vector<std::shared_ptr<H3Stream>> gone;
    while (streams_) {
        release_answer_bytes(*streams_);
        gone.push_back(unlink(*streams_));
    }
    for (const std::shared_ptr<H3Stream>& st : gone) {
        // The session outlives the records, as it is deleted in the destructor. Taking the raw
        // pointer back keeps a later callback from using a record that is gone.
        if (h3_) (void)nghttp3_conn_set_stream_user_data(h3_, st->id, nullptr);
        st->closed = true;
        st->cancel_task();
        st->wake();
    }
    gone.clear();
    ready_.clear();
    drain_reg_.reset();
    guard_.reset();
    endpoint_.connection_closed(shared_from_this());
}

// Begins an orderly end: no new requests, and a close as soon as the last open stream is gone.
// Without an HTTP/3 session there can be no open request, so the connection closes right away.
void QuicConnection::start_drain() {
    if (done_ || closing_ || draining_) return;
    draining_ = true;
    if (!h3_) {
        close_with(0, NGHTTP3_H3_NO_ERROR);
        return;
    }
    // GOAWAY: no new requests; the open ones finish, then the connection closes.
    if (nghttp3_conn_shutdown(h3_) == 0) shutdown_sent_ = true;
    maybe_close_drained();
    schedule_write();
}

void QuicConnection::maybe_close_drained() {
    // Checked anew at each call, since the posted call from `h3_stream_close` may run after a new
    // stream was opened or the connection was closed.
    if (!draining_ || done_ || closing_ || streams_) return;
    // Let the GOAWAY and the last answers go out first.
    write();
    close_with(0, NGHTTP3_H3_NO_ERROR);
}

// The record holds a reference to itself while it is listed, so the raw pointers in the list and
// in the session stay valid. `unlink` ends that.
void QuicConnection::link(std::shared_ptr<H3Stream> st) {
    // Taken before the move below, which leaves `st` empty.
    H3Stream& s = *st;
    s.held = std::move(st);
    s.prev = nullptr;
    s.next = streams_;
    if (streams_) streams_->prev = &s;
    streams_ = &s;
}

// Hands the list's reference to the caller, who must keep it for as long as the record is used. A
// record that is not at the head and has no predecessor is not listed, and the head is then left
// alone.
std::shared_ptr<H3Stream> QuicConnection::unlink(H3Stream& st) {
    if (st.prev) st.prev->next = st.next;
    else if (streams_ == &st) streams_ = st.next;
    if (st.next) st.next->prev = st.prev;
    st.prev = st.next = nullptr;
    return std::move(st.held);
}

int QuicConnection::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                        std::size_t len) {
    // Stream data before the application key has set up the session cannot be handled and ends the
    // connection.
    if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
    const nghttp3_ssize nread = nghttp3_conn_read_stream(h3_, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    if (nread < 0) {
        fail(fmt::format("http3 connection error: {}", nghttp3_strerror(static_cast<int>(nread))));
        // The transport only learns that a callback failed. The HTTP/3 code is kept here for
        // `on_datagram`, which closes with it.
        h3_error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(nread));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // `nread` leaves out body bytes, whose credit returns when they are consumed or thrown away.
    // Of a data frame with 3 bytes of frame header and 997 of body, 3 are credited here and 997
    // later.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, static_cast<std::uint64_t>(nread));
    ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(nread));
    return 0;
}

int QuicConnection::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (h3_) {
        const int rv = nghttp3_conn_close_stream(h3_, id, code);
        // A stream the session does not know is no error: it may have closed before the session
        // saw anything of it.
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Each request stream the client opened and that has ended makes room for another. Without
    // this the client would have to stop after `initial_max_streams` requests.
    if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    return 0;
}

int QuicConnection::on_acked_stream_data(std::int64_t id, std::uint64_t len) {
    // The transport counts all bytes of the stream. The session sorts out frame headers and
    // reports the body's share through `h3_acked_data`.
    if (h3_ && nghttp3_conn_add_ack_offset(h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

int QuicConnection::on_stream_reset(std::int64_t id) {
    if (h3_ && nghttp3_conn_shutdown_stream_read(h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

int QuicConnection::on_extend_max_remote_streams_bidi(std::uint64_t max) {
    if (h3_) nghttp3_conn_set_max_client_streams_bidi(h3_, max);
    return 0;
}

// The counterpart of `nghttp3_conn_block_stream` in `write`: with new credit the session offers
// the stream again.
int QuicConnection::on_extend_max_stream_data(std::int64_t id) {
    if (h3_ && nghttp3_conn_unblock_stream(h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

int QuicConnection::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token) {
    endpoint_.new_connection_id(*cid, token);
    // Without this entry, datagrams addressed to the new ID would not find the connection.
    // `on_remove_connection_id` takes it out again.
    endpoint_.associate(*cid, shared_from_this());
    return 0;
}

int QuicConnection::on_remove_connection_id(const ngtcp2_cid* cid) {
    endpoint_.dissociate(*cid);
    return 0;
}

int QuicConnection::on_handshake_completed() {
    // Set so that `finish` does not report the end of the handshake a second time.
    handshake_done_ = true;
    endpoint_.handshake_ended();
    // A ticket for session resumption; a failure only costs the client a full handshake later.
    (void)gnutls_session_ticket_send(tls_, 1, 0);
    return 0;
}

int QuicConnection::on_application_tx_key() {
    if (h3_) return 0;
    nghttp3_callbacks cb{};
    cb.acked_stream_data = on3_acked;
    cb.stream_close = on3_close;
    cb.recv_data = on3_data;
    cb.deferred_consume = on3_deferred_consume;
    cb.begin_headers = on3_begin;
    cb.recv_header = on3_header;
    cb.end_headers = on3_end_headers;
    cb.stop_sending = on3_stop_sending;
    cb.end_stream = on3_end_stream;
    cb.reset_stream = on3_reset;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    // Tells the client the limit; `h3_recv_header` still counts for itself and `h3_end_headers`
    // refuses a list that goes beyond it.
    settings.max_field_section_size = kMaxFieldSectionSize;
    settings.qpack_max_dtable_capacity = 4096;
    settings.qpack_blocked_streams = 100;
    if (nghttp3_conn_server_new(&h3_, &cb, &settings, &kH3Mem, this) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    const ngtcp2_transport_params* params = ngtcp2_conn_get_local_transport_params(conn_);
    nghttp3_conn_set_max_client_streams_bidi(h3_, params->initial_max_streams_bidi);
    std::int64_t ctrl = 0, qenc = 0, qdec = 0;
    // HTTP/3 needs three streams of the server's own: control, QPACK encoder and QPACK decoder. A
    // client that allows fewer one-way streams makes an opening fail, and the connection ends.
    if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3_, ctrl) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &qenc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &qdec, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3_, qenc, qdec) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

// Creates the record of a new request. It points back at the connection weakly, so a record that a
// request still holds does not keep the connection alive. If the session refuses the pointer, the
// record is freed here without having been listed.
int QuicConnection::h3_begin_headers(std::int64_t id) {
    auto st = std::make_shared<H3Stream>();
    st->id = id;
    st->conn = weak_from_this();
    // The session hands the record to every later callback of the stream (each field, every
    // acknowledgement and read), so they need no look-up; it is taken back before the record
    // leaves the table.
    if (nghttp3_conn_set_stream_user_data(h3_, id, st.get()) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    link(std::move(st));
    return 0;
}

int QuicConnection::h3_recv_header(std::int64_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, H3Stream* st) {
    if (!st) return 0;
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    st->field_bytes += n.len + v.len + 32;
    if (st->field_bytes > kMaxFieldSectionSize) return 0;  // refused at the end of the list
    // The decoded buffers are kept, not copied; the request takes what it needs of them.
    if (st->fields.empty()) st->fields.reserve(kFieldsReserved);
    // The session gives up its own references after the callback, so the record takes one for each
    // buffer.
    nghttp3_rcbuf_incref(name);
    nghttp3_rcbuf_incref(value);
    st->fields.push_back(RcField{name, value});
    return 0;
}

int QuicConnection::h3_end_headers(std::int64_t, int fin, H3Stream* known) {
    if (!known || !known->held) return 0;
    const std::shared_ptr<H3Stream>& st = known->held;
    if (st->headers_done) return 0;  // trailers are not read
    st->headers_done = true;
    if (st->field_bytes > kMaxFieldSectionSize) {
        reset_stream(*st, NGHTTP3_H3_EXCESSIVE_LOAD);
        return 0;
    }
    // Marked now, before any body byte of the same packet arrives: `h3_recv_data` keeps data only
    // for a stream with a reader and throws the rest away.
    if (fin) st->body_eof = true;
    else st->body_reader = true;
    // Only queued. The request starts when the packet has been read, since its answer would
    // otherwise be submitted from inside a callback.
    ready_.push_back(st);
    return 0;
}

int QuicConnection::h3_recv_data(std::int64_t id, const std::uint8_t* data, std::size_t len, H3Stream* st) {
    if (st && st->body_reader && !st->closed) {
        // The credit for these bytes is held back until `consumed` is called, which limits what a
        // client can send ahead of a slow reader to the flow-control window.
        st->body_in.push_back(std::string(reinterpret_cast<const char*>(data), len));
        if (st->body_event) st->body_event->notify();
        return 0;
    }
    // Nobody reads this body: its flow-control credit goes back at once.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
}

int QuicConnection::h3_end_stream(std::int64_t, H3Stream* st) {
    if (st) {
        st->body_eof = true;
        // Wakes a reader that waits for more data, so that it sees the end instead.
        st->wake();
    }
    return 0;
}

// This and `h3_reset_stream` carry the session's wish to give up one direction of a stream over to
// the transport, which tells the peer.
int QuicConnection::h3_stop_sending(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
    return 0;
}

int QuicConnection::h3_reset_stream(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_write(conn_, id, code);
    return 0;
}

int QuicConnection::h3_stream_close(std::int64_t, std::uint64_t, H3Stream* known) {
    if (!known || !known->held) return 0;
    // Done while the record is still listed. `unlink` then passes the reference on, and `st` keeps
    // the record alive to the end of this method.
    release_answer_bytes(*known);
    std::shared_ptr<H3Stream> st = unlink(*known);
    st->closed = true;
    // Body bytes nobody consumed still count against the connection's window.
    std::uint64_t left = 0;
    for (std::size_t i = 0; i < st->body_in.size(); ++i) left += st->body_in[i].size();
    st->body_in.clear();
    st->release_fields();
    // The connection's credit alone: the stream has ended and needs none.
    if (left > 0) ngtcp2_conn_extend_max_offset(conn_, left);
    st->cancel_task();
    st->wake();
    if (draining_) {
        std::weak_ptr<QuicConnection> weak = weak_from_this();
        // Posted, because this runs inside a transport callback, and `maybe_close_drained` writes
        // packets.
        asio::post(endpoint_.executor(), [weak] {
            if (auto c = weak.lock()) c->maybe_close_drained();
        });
    }
    return 0;
}

int QuicConnection::h3_acked_data(std::int64_t, std::uint64_t len, H3Stream* st) {
    if (!st) return 0;
    // The minimum keeps the unsigned counts from wrapping below zero.
    const std::uint64_t freed = std::min(st->out_bytes, len);
    st->out_bytes -= freed;
    answer_bytes_ -= std::min(answer_bytes_, freed);
    remove_worker_answer_bytes(freed);
    // Frees whole pieces from the front and notes how far the next one is acknowledged. With
    // pieces of 100 and 50 bytes, 30 already acknowledged and `len` 90, the first takes 70 and
    // goes, and the second is left with `front_acked` 20.
    while (len > 0 && !st->out.empty()) {
        const std::uint64_t left = st->out.front().bytes().size() - st->front_acked;
        if (len < left) {
            st->front_acked += len;
            break;
        }
        len -= left;
        st->out.pop_front();
        st->front_acked = 0;
        // An index into `out`, so it moves down with each piece taken from the front.
        if (st->out_given > 0) --st->out_given;
    }
    return 0;
}

// Lends the session the pieces it has not had yet, as views. The pieces stay in `out` until
// acknowledged; `out_given` separates those lent from those still to come.
nghttp3_ssize QuicConnection::h3_read_data(std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                           std::uint32_t* flags, H3Stream* st) {
    if (!st) {
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        return 0;
    }
    // The body's first read comes after the head was encoded (the head is the stream's first
    // frame): its fields are not read again, and go while they are still in cache.
    if (!st->head.empty()) st->head = core::HeaderMap();
    std::size_t n = 0;
    while (n < veccnt && st->out_given < st->out.size()) {
        const std::string_view piece = st->out[st->out_given++].bytes();
        st->out_unsent -= std::min<std::uint64_t>(st->out_unsent, piece.size());
        vec[n++] = nghttp3_vec{reinterpret_cast<std::uint8_t*>(const_cast<char*>(piece.data())), piece.size()};
    }
    // The end is reported together with the last pieces, or with none if everything was lent
    // before the end was known.
    if (st->out_given == st->out.size() && st->out_eof) {
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        return static_cast<nghttp3_ssize>(n);
    }
    // The session took all there was: the answer may read its next block.
    if (st->ahead_waiting && read_ahead(*st, st->ahead_want) > 0) {
        stop_waiting(*st);
        st->space_event->notify();
    }
    // The session now leaves the stream alone until `resume` is called, so whoever queues a piece
    // or sets the end has to call it.
    if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(n);
}

ReadAheadState QuicConnection::read_ahead_state(const H3Stream& st, std::uint64_t promised) const {
    ReadAheadState s;
    s.stream_buffered = st.out_bytes;
    s.stream_unsent = st.out_unsent;
    s.stream_credit = ngtcp2_conn_get_max_stream_data_left(conn_, st.id);
    s.connection_credit = ngtcp2_conn_get_max_data_left(conn_);
    // `promised` stands for bytes that answers woken in the same walk may read but have not queued
    // yet. They count against the shared budgets, not against this stream's own figures.
    s.connection_buffered = answer_bytes_ + promised;
    s.worker_buffered = worker_answer_bytes() + promised;
    return s;
}

std::uint64_t QuicConnection::read_ahead(const H3Stream& st, std::uint64_t want) {
    if (done_ || closing_ || st.closed || !conn_) return 0;
    return read_ahead_allowance(read_ahead_state(st, 0), want);
}

// Puts an answer at the end of the waiting line. One that already waits only changes the size it
// wants and keeps its place.
void QuicConnection::wait_read_ahead(H3Stream& st, std::uint64_t want) {
    st.ahead_want = want;
    if (st.ahead_waiting || st.closed) return;
    st.ahead_waiting = true;
    st.wait_prev = waiting_last_;
    st.wait_next = nullptr;
    if (waiting_last_) waiting_last_->wait_next = &st;
    else waiting_first_ = &st;
    waiting_last_ = &st;
}

// Takes an answer out of the line from any position; calling it for one that does not wait changes
// nothing.
void QuicConnection::stop_waiting(H3Stream& st) {
    if (!st.ahead_waiting) return;
    st.ahead_waiting = false;
    if (st.wait_prev) st.wait_prev->wait_next = st.wait_next;
    else waiting_first_ = st.wait_next;
    if (st.wait_next) st.wait_next->wait_prev = st.wait_prev;
    else waiting_last_ = st.wait_prev;
    st.wait_prev = st.wait_next = nullptr;
}

void QuicConnection::wake_read_ahead() {
    if (done_ || closing_ || !conn_) return;
    // In the order they began to wait. Each woken answer counts as having read what it may.
    // The first one the budgets hold back ends the walk: those behind it wait their turn (a
    // smaller read does not overtake it), and the walk runs for every packet received, so it
    // must not visit every waiting stream each time the budget is short. An answer held back
    // by its own limits or its credit is passed over.
    std::uint64_t promised = 0;
    for (H3Stream* st = waiting_first_; st;) {
        // Read first, as `stop_waiting` clears the links of the record it removes.
        H3Stream* next = st->wait_next;
        if (!st->closed) {
            const ReadAheadState s = read_ahead_state(*st, promised);
            if (const std::uint64_t n = read_ahead_own_room(s, st->ahead_want); n > 0) {
                if (!read_ahead_within_budgets(s, n)) break;
                // If the first answer is let go with 65536 bytes, the second is judged as if those
                // bytes were buffered already. Without this, one free block would wake the whole
                // line.
                promised += n;
                stop_waiting(*st);
                if (st->space_event) st->space_event->notify();
            }
        }
        st = next;
    }
}

// Adds a new piece to the stream's, connection's and worker's counts. Acknowledgement or
// `release_answer_bytes` takes it off again; `out_unsent` falls earlier, when the session takes
// the piece.
void QuicConnection::queued(H3Stream& st, std::uint64_t n) {
    st.out_bytes += n;
    st.out_unsent += n;
    answer_bytes_ += n;
    add_worker_answer_bytes(n);
}

void QuicConnection::release_answer_bytes(H3Stream& st) {
    // Leaves the line first, so that the wake-up below does not count this stream among the
    // waiting. The counts end at 0, which makes a second call take nothing off.
    stop_waiting(st);
    answer_bytes_ -= std::min(answer_bytes_, st.out_bytes);
    remove_worker_answer_bytes(st.out_bytes);
    st.out_bytes = 0;
    st.out_unsent = 0;
    // What the others wait for may be free now.
    wake_read_ahead();
}

// Hands the answer's head to the session; the body follows through `on3_read`. An answer for a
// stream or connection that has ended in the meantime is dropped without an error.
void QuicConnection::submit_response(H3Stream& st, core::Response& resp,
                                     const std::optional<std::uint64_t>& content_length) {
    if (done_ || closing_ || st.closed || !h3_) return;
    // The session keeps the views, not copies, until it encodes the head: the fields move to
    // the stream's record (moving the list keeps every field where it is). Names are in lower
    // case already, which the session would otherwise see to while copying.
    st.head = std::move(resp.headers);
    // Kept per thread to reuse its memory. It may be refilled by the next answer, as the session
    // copies the array itself and only the names and values it points to must stay.
    thread_local std::vector<nghttp3_nv> nva;
    nva.clear();
    for_each_h3_response_field(resp.status, st.head, content_length, st.head_text,
                               [](std::string_view n, std::string_view v) {
        nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                                 NGHTTP3_NV_FLAG_NO_COPY_NAME | NGHTTP3_NV_FLAG_NO_COPY_VALUE});
    });
    nghttp3_data_reader dr{on3_read};
    st.submitted = true;
    if (nghttp3_conn_submit_response(h3_, st.id, nva.data(), nva.size(), &dr) != 0) {
        reset_stream(st, NGHTTP3_H3_INTERNAL_ERROR);
        return;
    }
    schedule_write();
}

// To be called after a piece was queued or the end was set, because the session does not ask again
// by itself after it was told to wait.
void QuicConnection::resume(H3Stream& st) {
    if (done_ || closing_ || st.closed || !h3_) return;
    nghttp3_conn_resume_stream(h3_, st.id);
    schedule_write();
}

void QuicConnection::reset_stream(H3Stream& st, std::uint64_t app_error) {
    if (done_ || closing_ || st.closed) return;
    // Gives up both directions. The record stays listed until the transport reports the stream
    // closed and `h3_stream_close` runs.
    ngtcp2_conn_shutdown_stream(conn_, st.id, app_error);
    schedule_write();
}

void QuicConnection::consumed(H3Stream& st, std::size_t n) {
    if (done_ || closing_ || n == 0) return;
    // A reader may finish a block after its stream has closed. `h3_stream_close` credited only
    // what still lay in `body_in`, so a block taken out before is credited here, to the connection
    // alone.
    if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    schedule_write();
}

void QuicConnection::follow_path(const ngtcp2_path& p) {
    // The lengths are compared first, so that the byte comparison covers only the valid part of
    // both addresses.
    const bool same = p.remote.addrlen == path_.remote_len && p.local.addrlen == path_.local_len &&
                      std::memcmp(p.remote.addr, &path_.remote, path_.remote_len) == 0 &&
                      std::memcmp(p.local.addr, &path_.local, path_.local_len) == 0;
    if (same && !info_->listener.empty()) return;
    // When the client's address changes, requests already running keep the addresses they started
    // with, because a shared record is copied before it is changed.
    core::ConnInfo& info = own_info();
    path_ = path_of(p);
    const auto peer = endpoint_of(path_.remote.sa);
    info.set_peer_addr(peer.first);
    info.peer_port = peer.second;
    const auto local = endpoint_of(path_.local.sa);
    info.set_local_addr(local.first);
    info.local_port = local.second;
    info.listener = endpoint_.listener().address();
    info.tls = true;
}

bool QuicConnection::on_own_path(const PacketPath& p) const noexcept {
    return p.remote_len == path_.remote_len && p.local_len == path_.local_len &&
           std::memcmp(&p.remote, &path_.remote, path_.remote_len) == 0 &&
           std::memcmp(&p.local, &path_.local, path_.local_len) == 0;
}

// Copies the record if a request still holds it, so later changes stay invisible to that request.
// The returned reference is valid only until `info_` is replaced again.
core::ConnInfo& QuicConnection::own_info() {
    if (info_.use_count() > 1) info_ = std::make_shared<core::ConnInfo>(*info_);
    return *info_;
}

const std::shared_ptr<core::ConnInfo>& QuicConnection::request_info() {
    core::ConnInfo& info = own_info();
    // Each request gets a connection number of its own and the index 1, as if it were the first on
    // a separate connection.
    info.connection_id = next_connection_id();
    info.request_index = 1;
    return info_;
}

void QuicConnection::start_ready_requests() {
    const ServiceContext& ctx = *endpoint_.context();
    // By index, each record moved out: a request that ends the connection empties the list, and
    // the list's own reference is the one the request goes on with (no count taken and dropped).
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        const std::shared_ptr<H3Stream> st = std::move(ready_[i]);
        // A stream the client closed in the same packet drops its request, as one never started.
        if (st->closed || done_ || closing_) continue;
        std::shared_ptr<const core::ConnInfo> info = request_info();
        // Without a step handler the whole request runs as a coroutine. Otherwise the work starts
        // here, and a task is spawned only if `start_h3_request` returns one for the rest.
        if (!ctx.step_handler) {
            spawn_request(st, h3_request_task(st, endpoint_.context(), std::move(info)));
            continue;
        }
        if (std::optional<asio::awaitable<void>> rest = start_h3_request(*this, st, ctx, info))
            spawn_request(st, std::move(*rest));
    }
}

void QuicConnection::spawn_request(const std::shared_ptr<H3Stream>& st, asio::awaitable<void> task) {
    // The completion handler holds the stream: its cancellation signal carries the task's
    // cancellation state, which the task's runtime still uses after the task body has ended
    // (a connection that closed meanwhile no longer holds the stream).
    st->task_running = true;
    // The stream's cancellation signal is tied to the task, which is how `cancel_task` reaches it
    // when the stream or the connection ends.
    asio::co_spawn(endpoint_.executor(), std::move(task),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
                       st->task_running = false;
                       if (!e) return;
                       try {
                           // Rethrown just to get at its text. The exception must not leave the
                           // handler, or it would come out of the executor's run loop and hit
                           // unrelated connections.
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           logging::error("kirvo", "HTTP/3 request task ended by an exception", {{"error", ex.what()}});
                       } catch (...) {
                       }
                   }));
}

}  // namespace kirvo::serving::quic
