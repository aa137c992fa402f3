/*
 * Turns a bound UDP socket into a ready listener. prepare_http3_listener settles the certificate
 * choice and the settings first, then makes the socket non-blocking, loads the credentials, sets
 * the socket options and builds the listener, whose constructor fills in the secrets. The
 * descriptor is guarded by FdCloser until the listener takes it; the listener then releases
 * descriptor, credentials and ticket key at its end. Offloads and packet steering are optional, so
 * trouble there is at most logged, while the earlier steps return their errors.
 */
#include "serving/quic/http3_listener.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <linux/net_tstamp.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "serving/quic/steering.hpp"
#include "serving/quic/worker_keys.hpp"

#ifndef UDP_SEGMENT
// Option numbers of the Linux UDP socket interface, for system headers that do not name them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kirvo::serving {

Http3Listener::Http3Listener(std::string address, int fd, gnutls_certificate_credentials_t credentials,
                             quic::QuicSettings settings, QuicOffloads offloads)
    : address_(std::move(address)), fd_(fd), credentials_(credentials), settings_(std::move(settings)),
      offloads_(offloads) {
    // With a server key both secrets are computed from it, so listeners given the same key agree
    // on them; without one they are random.
    const auto& server_key = quic::worker_keys().server_key;
    if (!server_key) {
        // A worker on its own: its secrets need to be good at itself only.
        gnutls_rnd(GNUTLS_RND_KEY, static_secret_.data(), static_secret_.size());
        gnutls_session_ticket_key_generate(&ticket_key_);
        return;
    }
    static_secret_ = quic::derive_static_secret(*server_key);
    std::array<std::uint8_t, 64> ticket = quic::derive_ticket_key(*server_key);
    // Uses GnuTLS's own allocator because the destructor frees the key with gnutls_free, as it
    // does a generated one. If this fails, the datum stays null with size 0.
    ticket_key_.data = static_cast<unsigned char*>(gnutls_malloc(ticket.size()));
    if (ticket_key_.data) {
        std::memcpy(ticket_key_.data, ticket.data(), ticket.size());
        ticket_key_.size = static_cast<unsigned>(ticket.size());
    }
    // Wipes the stack copy; a compiler may drop a plain memset on an array that is not read again.
    gnutls_memset(ticket.data(), 0, ticket.size());
}

// A descriptor given away through take_fd is -1 by now and is skipped. credentials() and
// ticket_key() hand out no ownership, so their users must not outlive the listener.
Http3Listener::~Http3Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
    if (ticket_key_.data) {
        gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
        gnutls_free(ticket_key_.data);
    }
}

// The -1 left behind keeps the destructor from closing a descriptor that now belongs to the
// caller; a second call returns -1.
int Http3Listener::take_fd() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The certificate chain and key, read now (the key may be readable by root only) and loaded
// from memory.
core::Result<gnutls_certificate_credentials_t> load_credentials(const quic::CertificatePair& pair) {
    const auto cert = read_whole(pair.certificate);
    if (!cert) return core::KirvoError::config(fmt::format("http3 listen error: cannot read {}", pair.certificate));
    // Not const, unlike the certificate, because the buffer is overwritten once GnuTLS has parsed
    // it.
    auto key = read_whole(pair.key);
    if (!key) return core::KirvoError::config(fmt::format("http3 listen error: cannot read {}", pair.key));
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) != 0)
        return core::KirvoError::config("http3 listen error: cannot allocate credentials");
    const gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert->data())),
                           static_cast<unsigned>(cert->size())};
    const gnutls_datum_t k{reinterpret_cast<unsigned char*>(key->data()), static_cast<unsigned>(key->size())};
    const int rv = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
    // Done before the result is checked, so the private key text is cleared on failure as well.
    gnutls_memset(key->data(), 0, key->size());
    if (rv < 0) {
        gnutls_certificate_free_credentials(cred);
        return core::KirvoError::config(fmt::format("http3 listen error: {}", gnutls_strerror(rv)));
    }
    return cred;
}

bool set_int(int fd, int level, int opt, int value) {
    return ::setsockopt(fd, level, opt, &value, sizeof value) == 0;
}

// Goes by enable_gso: unset probes GSO and GRO and returns there, true tries GSO and warns when it
// is refused, false leaves both off.
QuicOffloads set_up_offloads(int fd, int family, const quic::QuicSettings& s) {
    QuicOffloads off;
    // The packet's own destination address answers it, also on a wildcard socket.
    if (family == AF_INET6) {
        // An IPv6 socket may also receive IPv4 packets, so both options are requested; a refusal
        // is ignored.
        set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    } else {
        set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    }
    if (!s.enable_gso) {
        // Probing: what the socket accepts is used, what it refuses is left off silently.
        int seg = 0;
        socklen_t len = sizeof seg;
        // Reading the option is enough to learn whether the kernel knows it, and leaves the
        // socket's segment size unchanged.
        off.gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
        off.gro = set_int(fd, SOL_UDP, UDP_GRO, 1);
        return off;
    }
    if (*s.enable_gso) {
        int seg = 0;
        socklen_t len = sizeof seg;
        if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0) {
            off.gso = true;
        } else {
            logging::warn("kirvo", fmt::format("failed to enable QUIC GSO: {}", core::IoError::from_errno(errno).message));
        }
    }
    if (s.enable_pacing) {
        // The transport paces with its own send timer; the kernel's transmit-time scheduling
        // is only turned on for the socket.
        sock_txtime txtime{};
        txtime.clockid = CLOCK_MONOTONIC;
        if (::setsockopt(fd, SOL_SOCKET, SO_TXTIME, &txtime, sizeof txtime) != 0)
            logging::warn("kirvo", fmt::format("failed to enable QUIC pacing offload: {}",
                                               core::IoError::from_errno(errno).message));
    }
    return off;
}

// Registers the socket under this worker's next steering key while the worker may still change
// the kernel's tables. Without steering the listener still works: a connection then lives only
// as long as the kernel's hash keeps its packets on this socket.
void join_worker_steering(Http3Listener& listener) {
    quic::WorkerKeys& keys = quic::worker_keys();
    if (!keys.slot) return;
    // The counter belongs to the worker and moves on for each listener, so two of them do not
    // share a key. No key comes back once slot or index is out of range.
    const std::optional<std::uint16_t> key = quic::steering_key(*keys.slot, keys.next_listener++);
    if (!key) {
        logging::warn("kirvo", fmt::format("too many HTTP/3 listeners for packet steering; {} is not steered",
                                           listener.address()));
        return;
    }
    // Stored before the table is tried: the listener keeps its key even when there is no table or
    // joining fails.
    listener.set_owner_key(*key);
    if (keys.sockets_fd < 0) return;
    if (auto joined = quic::join_steering(listener.fd(), keys.sockets_fd, keys.program_fd, *key); !joined.ok())
        logging::warn("kirvo", fmt::format("HTTP/3 packet steering not available on {}: {}", listener.address(),
                                           joined.error().text()));
}

}  // namespace

core::Result<std::shared_ptr<Http3Listener>> prepare_http3_listener(std::string_view address, int udp_fd,
                                                                    const std::vector<router::Site>& sites,
                                                                    const std::vector<std::string>& site_names,
                                                                    const config::Http3Tuning& http3,
                                                                    const std::optional<config::QuicTuning>& quic) {
    // Until it is disarmed below, every early return, including those inside KIRVO_TRY, closes the
    // socket.
    FdCloser owned{udp_fd};
    KIRVO_TRY(const quic::CertificatePair pair, quic::choose_certificate_pair(sites, site_names, address));
    KIRVO_TRY(quic::QuicSettings settings, quic::make_quic_settings(http3, quic));
    logging::info("kirvo", "http3 transport tuned",
                  {{"addr", std::string(address)},
                   {"max_streams", std::to_string(http3.max_concurrent_streams)},
                   {"stream_window", std::to_string(http3.stream_window)},
                   {"connection_window", std::to_string(http3.connection_window)},
                   {"retry", http3.retry ? "true" : "false"}});
    for (std::string_view key : quic::quic_keys_without_effect(quic))
        logging::debug("kirvo", fmt::format("quic_tuning {} has no effect with this QUIC transport", key),
                       {{"addr", std::string(address)}});

    int on = 1;
    if (::ioctl(udp_fd, FIONBIO, &on) != 0) return core::KirvoError::io_errno(errno);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(udp_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return core::KirvoError::io_errno(errno);
    // The last step that can return an error. The credentials are a bare pointer until the
    // listener holds them, so a new early return below would have to free them.
    KIRVO_TRY(gnutls_certificate_credentials_t cred, load_credentials(pair));
    const QuicOffloads offloads = set_up_offloads(udp_fd, ss.ss_family, settings);
    // From now on the listener's destructor closes the socket; with two owners it would be closed
    // twice, perhaps hitting a descriptor number reused in between.
    owned.fd = -1;
    auto listener = std::make_shared<Http3Listener>(std::string(address), udp_fd, cred, std::move(settings), offloads);
    join_worker_steering(*listener);
    return listener;
}

}  // namespace kirvo::serving
