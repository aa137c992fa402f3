/*
 * Runs a real TLS listener on a background thread so that a test can connect to it and then
 * inspect how the handshake went. The constructor binds a loopback socket and starts the thread,
 * which handles connections strictly one after another: accept, serve, record, close. Results pass
 * to the test thread through a mutex-guarded vector, read as copies. The destructor raises an
 * atomic flag and joins the thread.
 */
#pragma once
// A blocking loopback TLS server over a listener configuration, for handshakes with real
// clients: each connection is accepted, handshaken, answered with one line and closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tls/handshake_note.hpp"
#include "tls/server_config.hpp"

namespace kirvo::tls::test {

// Outcome of one connection. On failure only error is filled in; the other fields keep their
// defaults.
struct Handshake {
    bool ok = false;
    bool resumed = false;
    std::string error;
    // Stays empty when the client sent no server name.
    std::optional<std::string> server_name;
    std::string version;
    std::string cipher;
    std::string alpn;
    bool peer_certificate = false;
};

class TlsTestServer {
public:
    // With `clean_close` off the server drops its connections without close_notify.
    explicit TlsTestServer(std::shared_ptr<const ServerConfig> config, std::string alpn_override = {},
                           bool clean_close = true)
        : config_(std::move(config)), alpn_override_(std::move(alpn_override)), clean_close_(clean_close) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the kernel picks a free one; getsockname() below writes it back
        // into sa for port_.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 16);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // Started last, in the body, because loop() uses members declared after thread_, such as
        // mutex_, which are all constructed by now.
        thread_ = std::thread([this] { loop(); });
    }
    ~TlsTestServer() {
        stop_ = true;
        // Join before closing fd_, since the thread still polls and accepts on it.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Handshake> handshakes() const {
        std::lock_guard lock(mutex_);
        return handshakes_;
    }
    // Yields a default Handshake, with ok false and no error text, when nothing has been recorded
    // yet.
    Handshake last() const {
        std::lock_guard lock(mutex_);
        return handshakes_.empty() ? Handshake{} : handshakes_.back();
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout lets an idle loop notice stop_ without needing a connection to
            // wake it.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Limits each blocking read or write to 5 seconds, so a silent client cannot hold up
            // the loop, and with it the destructor's join, forever.
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        SSL* ssl = config_->new_connection(alpn_override_.empty() ? nullptr : &alpn_override_);
        Handshake h;
        if (!ssl) {
            h.error = "no connection object";
            record(h);
            return;
        }
        SSL_set_fd(ssl, c);
        // The error queue is per thread and outlives a connection, so leftovers would otherwise be
        // reported as this handshake's failure.
        ERR_clear_error();
        if (SSL_accept(ssl) == 1) {
            h.ok = true;
            h.resumed = SSL_session_reused(ssl) == 1;
            if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) h.server_name = sn;
            h.version = SSL_get_version(ssl);
            h.cipher = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
            const unsigned char* proto = nullptr;
            unsigned int proto_len = 0;
            SSL_get0_alpn_selected(ssl, &proto, &proto_len);
            h.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
            // This call takes a reference, which X509_free() drops; it accepts null too.
            X509* peer = SSL_get1_peer_certificate(ssl);
            h.peer_certificate = peer != nullptr;
            X509_free(peer);
            const char line[] = "hello from the test server\n";
            // The array holds 28 bytes including the terminating NUL, so 27 are sent.
            SSL_write(ssl, line, sizeof line - 1);
            if (clean_close_) SSL_shutdown(ssl);
        } else {
            const unsigned long e = ERR_get_error();
            const char* reason = e ? ERR_reason_error_string(e) : nullptr;
            // A note from handshake_note() takes precedence over the OpenSSL reason; "closed"
            // remains when neither exists, as when the queue is empty.
            if (const char* note = handshake_note(ssl)) h.error = note;
            else h.error = reason ? reason : "closed";
            ERR_clear_error();
        }
        SSL_free(ssl);
        // Recorded before loop() closes the socket, which SSL_free() leaves open because
        // SSL_set_fd() does not take ownership.
        record(h);
    }

    void record(Handshake h) {
        std::lock_guard lock(mutex_);
        handshakes_.push_back(std::move(h));
    }

    std::shared_ptr<const ServerConfig> config_;
    std::string alpn_override_;
    bool clean_close_ = true;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Handshake> handshakes_;
};

}  // namespace kirvo::tls::test
