// h3load: an HTTP/3 load generator for the benchmarks. It keeps C connections with M requests in
// flight on each, spread over T threads, and prints the request rate, the bytes received, the
// status classes and latency percentiles. Each thread runs one event loop over its connections'
// non-blocking UDP sockets (one connected socket per connection), reading with recvmmsg and
// writing a connection's packets with one sendmmsg. Unless -G is given, each socket asks for
// receive offload (UDP_GRO), as many Linux QUIC stacks do: a burst of same-sized datagrams arrives
// as one read, which the client splits; on loopback this also spares the sending server's CPU
// the work of cutting every segmented burst into single datagrams for the client.
//
// Certificates are NOT verified: the benchmark's servers use a self-signed one.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kSlot = 2048;       // largest datagram read or written
constexpr std::size_t kBatch = 64;        // datagrams per recvmmsg / sendmmsg
constexpr std::size_t kRecvSlot = 65536;  // one read: a datagram, or a coalesced burst with UDP_GRO
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
constexpr std::uint64_t kNs = 1000000000;

const char* const kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kNs + static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Options {
    std::string host, port, path, authority;
    int connections = 1;
    int streams = 1;
    int threads = 1;
    std::uint64_t requests = 0;   // 0: run for `seconds`
    double seconds = 0;
    std::uint64_t stream_window = 256 * 1024;
    std::uint64_t conn_window = 16 * 1024 * 1024;
    bool gro = true;
};

struct Stats {
    std::uint64_t started = 0, done = 0, failed = 0, body = 0, wire = 0;
    std::uint64_t status[6] = {};  // index 1..5: 1xx..5xx; 0: no status
    std::uint64_t conns = 0, conn_failed = 0;
    std::vector<std::uint32_t> latency_us;
};

class Worker;

struct Request {
    std::uint64_t started;
    int status = 0;
    bool ended = false;
};

class Conn {
public:
    Conn(Worker& w, int fd) : w_(w), fd_(fd) {}
    ~Conn();
    bool start(const sockaddr* remote, socklen_t remote_len);
    void on_readable();
    void on_expiry();
    void fill();
    void write();
    void close(bool error);
    void lost();
    ngtcp2_conn* conn() const { return conn_; }
    bool done() const { return done_; }
    bool idle() const { return reqs_.empty(); }
    ngtcp2_tstamp expiry() const { return done_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }
    int fd() const { return fd_; }

    // Library callbacks.
    int on_handshake_completed();
    int recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    int stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int h3_header(std::int64_t id, nghttp3_rcbuf* name, nghttp3_rcbuf* value);
    int h3_data(std::int64_t id, std::size_t len);
    int h3_end_stream(std::int64_t id);
    int h3_close(std::int64_t id, std::uint64_t code);
    nghttp3_conn* h3() const { return h3_; }

    ngtcp2_crypto_conn_ref ref{};

private:
    Worker& w_;
    int fd_;
    ngtcp2_conn* conn_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    sockaddr_storage local_{}, remote_{};
    socklen_t local_len_ = 0, remote_len_ = 0;
    std::unordered_map<std::int64_t, Request> reqs_;
    bool done_ = false;
};

class Worker {
public:
    Worker(const Options& o, int nconn, std::uint64_t budget, std::uint64_t stop_at)
        : opt(o), budget(budget), stop_at(stop_at), nconn_(nconn) {}
    void run(const addrinfo* ai);
    bool may_start() {
        if (opt.requests) return budget > 0;
        return now_ns() < stop_at;
    }

    const Options& opt;
    gnutls_certificate_credentials_t cred = nullptr;
    Stats stats;
    std::uint64_t budget;
    std::uint64_t stop_at;
    std::uint8_t sendbuf[kBatch * kSlot];

private:
    int nconn_;
};

Conn* self(void* user) { return static_cast<Conn*>(user); }
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn(); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen);
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}
int handshake_cb(ngtcp2_conn*, void* user) { return self(user)->on_handshake_completed(); }
int stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                   std::size_t len, void* user, void*) {
    return self(user)->recv_stream_data(flags, id, data, len);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*) {
    nghttp3_conn* h3 = self(user)->h3();
    return h3 && nghttp3_conn_add_ack_offset(h3, id, len) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    return self(user)->stream_close(flags, id, code);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
    nghttp3_conn* h3 = self(user)->h3();
    return h3 && nghttp3_conn_shutdown_stream_read(h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
}
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    nghttp3_conn* h3 = self(user)->h3();
    return h3 && nghttp3_conn_unblock_stream(h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
}

int h3_header_cb(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                 std::uint8_t, void* user, void*) {
    return self(user)->h3_header(id, name, value);
}
int h3_data_cb(nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t len, void* user, void*) {
    return self(user)->h3_data(id, len);
}
int h3_deferred_cb(nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
    ngtcp2_conn* c = self(user)->conn();
    ngtcp2_conn_extend_max_stream_offset(c, id, n);
    ngtcp2_conn_extend_max_offset(c, n);
    return 0;
}
int h3_end_stream_cb(nghttp3_conn*, std::int64_t id, void* user, void*) { return self(user)->h3_end_stream(id); }
int h3_close_cb(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    return self(user)->h3_close(id, code);
}
int h3_acked_cb(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }
int h3_stop_sending_cb(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_read(self(user)->conn(), id, code);
    return 0;
}
int h3_reset_cb(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_write(self(user)->conn(), id, code);
    return 0;
}

Conn::~Conn() {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    ::close(fd_);
}

bool Conn::start(const sockaddr* remote, socklen_t remote_len) {
    ref.get_conn = get_conn;
    ref.user_data = this;
    if (::connect(fd_, remote, remote_len) != 0) return false;
    std::memcpy(&remote_, remote, remote_len);
    remote_len_ = remote_len;
    local_len_ = sizeof local_;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0) return false;

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.handshake_completed = handshake_cb;
    cb.recv_stream_data = stream_data_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.extend_max_stream_data = extend_stream_data_cb;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.max_tx_udp_payload_size = 1452;
    settings.max_window = w_.opt.conn_window;
    settings.max_stream_window = w_.opt.stream_window;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = w_.opt.conn_window;
    params.initial_max_stream_data_bidi_local = w_.opt.stream_window;
    params.initial_max_stream_data_uni = w_.opt.stream_window;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 30 * kNs;
    params.max_udp_payload_size = kSlot;

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                     {reinterpret_cast<sockaddr*>(&remote_), remote_len_}, nullptr};
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               this) != 0)
        return false;

    int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv == 0) rv = gnutls_priority_set_direct(tls_, kPriority, nullptr);
    if (rv == 0) rv = ngtcp2_crypto_gnutls_configure_client_session(tls_) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR;
    if (rv == 0) rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, w_.cred);
    if (rv == 0) {
        gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
        rv = gnutls_alpn_set_protocols(tls_, &h3, 1, GNUTLS_ALPN_MANDATORY);
    }
    if (rv == 0) rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, w_.opt.host.data(), w_.opt.host.size());
    if (rv != 0) return false;
    gnutls_session_set_ptr(tls_, &ref);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ++w_.stats.conns;
    return true;
}

int Conn::on_handshake_completed() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = h3_acked_cb;
    cb.stream_close = h3_close_cb;
    cb.recv_data = h3_data_cb;
    cb.deferred_consume = h3_deferred_cb;
    cb.recv_header = h3_header_cb;
    cb.stop_sending = h3_stop_sending_cb;
    cb.end_stream = h3_end_stream_cb;
    cb.reset_stream = h3_reset_cb;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    std::int64_t ctrl = 0, qenc = 0, qdec = 0;
    if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3_, ctrl) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &qenc, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &qdec, nullptr) != 0 || nghttp3_conn_bind_qpack_streams(h3_, qenc, qdec) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

int Conn::recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
    if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
    const nghttp3_ssize n = nghttp3_conn_read_stream(h3_, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, static_cast<std::uint64_t>(n));
    ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(n));
    return 0;
}

int Conn::stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (h3_) {
        const int rv = nghttp3_conn_close_stream(h3_, id, code);
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int Conn::h3_header(std::int64_t id, nghttp3_rcbuf* name, nghttp3_rcbuf* value) {
    auto it = reqs_.find(id);
    if (it == reqs_.end()) return 0;
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    if (n.len == 7 && std::memcmp(n.base, ":status", 7) == 0) {
        const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
        int s = 0;
        for (std::size_t i = 0; i < v.len; ++i) s = s * 10 + (v.base[i] - '0');
        it->second.status = s;
    }
    return 0;
}

int Conn::h3_data(std::int64_t id, std::size_t len) {
    w_.stats.body += len;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
}

int Conn::h3_end_stream(std::int64_t id) {
    auto it = reqs_.find(id);
    if (it == reqs_.end()) return 0;
    Request& r = it->second;
    r.ended = true;
    const std::uint64_t now = now_ns();
    if (!w_.opt.requests && now > w_.stop_at) return 0;  // answers after the end of a timed run do not count
    Stats& s = w_.stats;
    if (r.status >= 100 && r.status < 600) {
        ++s.done;
        ++s.status[r.status / 100];
        s.latency_us.push_back(static_cast<std::uint32_t>((now - r.started) / 1000));
    } else {
        ++s.failed;
    }
    return 0;
}

int Conn::h3_close(std::int64_t id, std::uint64_t) {
    auto it = reqs_.find(id);
    if (it == reqs_.end()) return 0;
    if (!it->second.ended && (w_.opt.requests || now_ns() <= w_.stop_at)) ++w_.stats.failed;
    reqs_.erase(it);
    return 0;
}

void Conn::fill() {
    if (done_) return;
    if (!w_.opt.requests && now_ns() >= w_.stop_at) {
        // A timed run ends at once: answers still in flight are not counted, and a connection
        // that never completed its handshake has failed.
        close(!ngtcp2_conn_get_handshake_completed(conn_));
        return;
    }
    if (!h3_) return;
    while (static_cast<int>(reqs_.size()) < w_.opt.streams && w_.may_start() &&
           ngtcp2_conn_get_streams_bidi_left(conn_) > 0) {
        std::int64_t id = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;
        auto nv = [](const char* n, const std::string& v) {
            return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                              NGHTTP3_NV_FLAG_NONE};
        };
        static const std::string get = "GET", https = "https", agent = "h3load";
        const nghttp3_nv nva[] = {nv(":method", get), nv(":scheme", https), nv(":authority", w_.opt.authority),
                                  nv(":path", w_.opt.path), nv("user-agent", agent)};
        if (nghttp3_conn_submit_request(h3_, id, nva, 5, nullptr, nullptr) != 0) {
            close(true);
            return;
        }
        reqs_.emplace(id, Request{now_ns()});
        ++w_.stats.started;
        if (w_.opt.requests) --w_.budget;
    }
    if (reqs_.empty() && !w_.may_start()) close(false);
}

void Conn::on_readable() {
    if (done_) return;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    static thread_local std::vector<std::uint8_t> buf(kBatch * kRecvSlot);
    alignas(cmsghdr) static thread_local char control[kBatch][CMSG_SPACE(sizeof(int))];
    for (;;) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {buf.data() + i * kRecvSlot, kRecvSlot};
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        const ngtcp2_tstamp ts = now_ns();
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                         {reinterpret_cast<sockaddr*>(&remote_), remote_len_}, nullptr};
        for (int i = 0; i < n; ++i) {
            const std::size_t len = msgs[i].msg_len;
            std::size_t segment = len;  // without a UDP_GRO note the read is one datagram
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0) segment = static_cast<std::size_t>(size);
                }
            }
            w_.stats.wire += len;
            const std::uint8_t* data = buf.data() + i * kRecvSlot;
            for (std::size_t off = 0; off < len; off += segment) {
                ngtcp2_pkt_info pi{};
                const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data + off, std::min(segment, len - off), ts);
                if (rv != 0) {
                    if (rv == NGTCP2_ERR_DRAINING) {
                        // The server closed the connection: what was still in flight is lost.
                        lost();
                    } else {
                        std::fprintf(stderr, "h3load: connection error: %s\n", ngtcp2_strerror(rv));
                        close(true);
                    }
                    return;
                }
            }
        }
        if (n < static_cast<int>(kBatch)) return;
    }
}

void Conn::on_expiry() {
    if (done_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv != 0) {
        std::fprintf(stderr, "h3load: connection error: %s\n", ngtcp2_strerror(rv));
        lost();
    }
}

void Conn::lost() {
    if (!reqs_.empty() || !ngtcp2_conn_get_handshake_completed(conn_)) {
        ++w_.stats.conn_failed;
        w_.stats.failed += reqs_.size();
    }
    reqs_.clear();
    done_ = true;
}

void Conn::write() {
    if (done_) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ns();
    const std::size_t max_udp = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kSlot);
    const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), max_udp);
    const std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_udp, 1, kBatch);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    std::size_t npkts = 0;
    for (;;) {
        std::int64_t sid = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        nghttp3_ssize veccnt = 0;
        if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
            veccnt = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
            if (veccnt < 0) {
                close(true);
                return;
            }
        }
        ngtcp2_ssize ndatalen = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        std::uint8_t* out = w_.sendbuf + npkts * kSlot;
        const ngtcp2_ssize nwrite =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_udp, &ndatalen, flags, sid,
                                      reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<std::size_t>(veccnt), ts);
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                nghttp3_conn_block_stream(h3_, sid);
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
                nghttp3_conn_shutdown_stream_write(h3_, sid);
                continue;
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE &&
                nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen)) == 0)
                continue;
            std::fprintf(stderr, "h3load: write error: %s\n", ngtcp2_strerror(static_cast<int>(nwrite)));
            close(true);
            return;
        }
        if (ndatalen >= 0 && sid >= 0 && nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen)) != 0) {
            close(true);
            return;
        }
        if (nwrite == 0) break;
        iov[npkts] = {out, static_cast<std::size_t>(nwrite)};
        ++npkts;
        if (npkts == max_pkts) break;
    }
    if (npkts > 0) {
        for (std::size_t i = 0; i < npkts; ++i) {
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // A datagram the socket does not take is lost like any other; QUIC sends it again.
        (void)sendmmsg(fd_, msgs, static_cast<unsigned>(npkts), MSG_DONTWAIT);
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void Conn::close(bool error) {
    if (done_) return;
    if (error) {
        ++w_.stats.conn_failed;
        w_.stats.failed += reqs_.size();
        reqs_.clear();
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, error ? NGHTTP3_H3_INTERNAL_ERROR : NGHTTP3_H3_NO_ERROR,
                                                        nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, w_.sendbuf, kSlot, &ccerr, now_ns());
    if (n > 0) (void)::send(fd_, w_.sendbuf, static_cast<std::size_t>(n), MSG_DONTWAIT);
    done_ = true;
}

void Worker::run(const addrinfo* ai) {
    gnutls_certificate_allocate_credentials(&cred);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < nconn_; ++i) {
        const int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        const int big = 4 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        if (opt.gro) {
            const int on = 1;
            setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // refused on old kernels: reads stay single
        }
        auto c = std::make_unique<Conn>(*this, fd);
        if (!c->start(ai->ai_addr, ai->ai_addrlen)) {
            ++stats.conn_failed;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c.get();
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        c->write();
        conns.push_back(std::move(c));
    }
    epoll_event events[256];
    std::vector<Conn*> touched;
    for (;;) {
        std::size_t live = 0;
        ngtcp2_tstamp next = UINT64_MAX;
        for (auto& c : conns) {
            if (c->done()) continue;
            ++live;
            next = std::min(next, c->expiry());
        }
        if (live == 0) break;
        if (!opt.requests && stop_at > now_ns()) next = std::min(next, stop_at);
        const ngtcp2_tstamp now = now_ns();
        int timeout = 0;
        if (next > now) timeout = static_cast<int>(std::min<std::uint64_t>((next - now + 999999) / 1000000, 1000));
        const int n = epoll_wait(ep, events, 256, timeout);
        touched.clear();
        for (int i = 0; i < n; ++i) {
            Conn* c = static_cast<Conn*>(events[i].data.ptr);
            c->on_readable();
            touched.push_back(c);
        }
        const ngtcp2_tstamp after = now_ns();
        for (auto& c : conns) {
            if (c->done()) continue;
            if (c->expiry() <= after) {
                c->on_expiry();
                touched.push_back(c.get());
            } else if (!may_start() && (c->idle() || !opt.requests)) {
                touched.push_back(c.get());  // to be closed
            }
        }
        for (Conn* c : touched) {
            c->fill();
            c->write();
        }
    }
    ::close(ep);
    conns.clear();
    gnutls_certificate_free_credentials(cred);
}

void usage() {
    std::fprintf(stderr,
                 "usage: h3load [-c CONNECTIONS] [-m STREAMS] [-t THREADS] (-n REQUESTS | -D SECONDS) "
                 "[-w STREAM_WINDOW] [-W CONNECTION_WINDOW] [-G] https://HOST:PORT/PATH\n"
                 "HTTP/3 load: CONNECTIONS connections (default 1) over THREADS threads (default 1), each keeping\n"
                 "STREAMS requests in flight (default 1), for REQUESTS requests in all or for SECONDS seconds.\n"
                 "-G reads one datagram at a time instead of asking for UDP receive offload.\n"
                 "The server's certificate is NOT verified (for benchmarks against self-signed servers only).\n");
}

bool parse_url(const std::string& url, Options& o) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    const std::size_t host_start = scheme.size();
    const std::size_t slash = url.find('/', host_start);
    const std::string hostport = url.substr(host_start, slash == std::string::npos ? std::string::npos : slash - host_start);
    o.path = slash == std::string::npos ? "/" : url.substr(slash);
    o.authority = hostport;
    if (!hostport.empty() && hostport[0] == '[') {
        const std::size_t close = hostport.find(']');
        if (close == std::string::npos) return false;
        o.host = hostport.substr(1, close - 1);
        o.port = close + 1 < hostport.size() && hostport[close + 1] == ':' ? hostport.substr(close + 2) : "443";
    } else {
        const std::size_t colon = hostport.rfind(':');
        o.host = hostport.substr(0, colon);
        o.port = colon == std::string::npos ? "443" : hostport.substr(colon + 1);
    }
    return !o.host.empty() && !o.port.empty();
}

double pct(const std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int opt;
    while ((opt = getopt(argc, argv, "c:m:t:n:D:w:W:Gh")) != -1) {
        switch (opt) {
            case 'c': o.connections = std::atoi(optarg); break;
            case 'm': o.streams = std::atoi(optarg); break;
            case 't': o.threads = std::atoi(optarg); break;
            case 'n': o.requests = std::strtoull(optarg, nullptr, 10); break;
            case 'D': o.seconds = std::atof(optarg); break;
            case 'w': o.stream_window = std::strtoull(optarg, nullptr, 10); break;
            case 'W': o.conn_window = std::strtoull(optarg, nullptr, 10); break;
            case 'G': o.gro = false; break;
            default: usage(); return opt == 'h' ? 0 : 2;
        }
    }
    if (optind + 1 != argc || !parse_url(argv[optind], o) || o.connections < 1 || o.streams < 1 || o.threads < 1 ||
        (o.requests == 0) == (o.seconds <= 0)) {
        usage();
        return 2;
    }
    o.threads = std::min(o.threads, o.connections);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* ai = nullptr;
    if (const int rv = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &ai); rv != 0) {
        std::fprintf(stderr, "h3load: %s: %s\n", o.host.c_str(), gai_strerror(rv));
        return 1;
    }
    if (gnutls_global_init() != 0) return 1;

    const std::uint64_t start = now_ns();
    const std::uint64_t stop_at = o.seconds > 0 ? start + static_cast<std::uint64_t>(o.seconds * kNs) : UINT64_MAX;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < o.threads; ++i) {
        const int nconn = o.connections / o.threads + (i < o.connections % o.threads ? 1 : 0);
        const std::uint64_t budget = o.requests / o.threads + (static_cast<std::uint64_t>(i) < o.requests % o.threads);
        workers.push_back(std::make_unique<Worker>(o, nconn, budget, stop_at));
    }
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w, ai] { w->run(ai); });
    for (auto& t : threads) t.join();
    const std::uint64_t end = o.seconds > 0 ? std::min(now_ns(), stop_at) : now_ns();
    freeaddrinfo(ai);

    Stats all;
    for (auto& w : workers) {
        const Stats& s = w->stats;
        all.started += s.started;
        all.done += s.done;
        all.failed += s.failed;
        all.body += s.body;
        all.wire += s.wire;
        all.conns += s.conns;
        all.conn_failed += s.conn_failed;
        for (int i = 0; i < 6; ++i) all.status[i] += s.status[i];
        all.latency_us.insert(all.latency_us.end(), s.latency_us.begin(), s.latency_us.end());
    }
    std::sort(all.latency_us.begin(), all.latency_us.end());
    const double secs = static_cast<double>(end - start) / kNs;
    std::printf("finished in %.2fs, %.2f req/s, %.2fMB/s\n", secs, all.done / secs, all.wire / secs / 1e6);
    std::printf("requests: %llu started, %llu done, %llu failed\n", static_cast<unsigned long long>(all.started),
                static_cast<unsigned long long>(all.done), static_cast<unsigned long long>(all.failed));
    std::printf("status codes: %llu 2xx, %llu 3xx, %llu 4xx, %llu 5xx\n",
                static_cast<unsigned long long>(all.status[2]), static_cast<unsigned long long>(all.status[3]),
                static_cast<unsigned long long>(all.status[4]), static_cast<unsigned long long>(all.status[5]));
    std::printf("traffic: %llu bytes received, %llu body bytes\n", static_cast<unsigned long long>(all.wire),
                static_cast<unsigned long long>(all.body));
    std::printf("connections: %llu opened, %llu failed\n", static_cast<unsigned long long>(all.conns),
                static_cast<unsigned long long>(all.conn_failed));
    std::printf("latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(all.latency_us, 0.5),
                pct(all.latency_us, 0.99), all.latency_us.empty() ? 0.0 : all.latency_us.back() / 1000.0);
    return all.done > 0 && all.conn_failed == 0 ? 0 : 1;
}
