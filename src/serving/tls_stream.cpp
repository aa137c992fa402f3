/*
 * Keeps OpenSSL away from the socket: a custom BIO appends the records it produces to an output
 * string and feeds it received bytes from an input buffer. Plain bytes pass through encrypt() into
 * that output, and write_now() sends it with direct socket calls. The buffers live on the heap,
 * apart from the stream object, so the BIO's pointer to them survives a move of the stream. They
 * must stay in place until the BIO is detached.
 */
#include "serving/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kirvo::serving {

namespace asio = boost::asio;
using boost::system::error_code;

namespace tls_io {

namespace {

Buffers* buffers_of(BIO* bio) { return static_cast<Buffers*>(BIO_get_data(bio)); }

// Takes the whole input by growing the output string, so OpenSSL never sees a full BIO. After
// detach() there are no buffers and the call fails without a retry flag, which makes it a hard
// error.
int bio_write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    Buffers* b = buffers_of(bio);
    if (!b || len < 0) return -1;
    b->out.append(data, static_cast<std::size_t>(len));
    return len;
}

int bio_read(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    Buffers* b = buffers_of(bio);
    if (!b || len < 0) return -1;
    const std::size_t n = std::min(b->in_size(), static_cast<std::size_t>(len));
    if (n == 0) {
        // Nothing received yet: the stream reads the socket and calls again.
        BIO_set_retry_read(bio);
        // With the retry flag set, SSL_get_error reports this -1 as SSL_ERROR_WANT_READ and not as
        // a failure.
        return -1;
    }
    std::memcpy(data, b->in.get() + b->in_begin, n);
    b->in_begin += n;
    return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
    Buffers* b = buffers_of(bio);
    switch (cmd) {
        // OpenSSL flushes during the handshake and takes 0 as failure. Here bytes count as flushed
        // once they are in the output string.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return b ? static_cast<long>(b->in_size()) : 0;
        case BIO_CTRL_WPENDING:
            return b ? static_cast<long>(b->out.size() + b->sending.size()) : 0;
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* bio_method() {
    // Built once for the process and shared by its connections. If building throws, the next call
    // tries again.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kirvo tls buffers");
        if (!m) throw std::bad_alloc();
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

// Encrypts `n` bytes at `p` (records of at most the largest size each).
error_code write_records(SSL* ssl, const char* p, std::size_t n) {
    while (n > 0) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // turn this call's result into a false failure.
        ERR_clear_error();
        std::size_t w = 0;
        const int r = SSL_write_ex(ssl, p, n, &w);
        if (r <= 0) {
            const int e = SSL_get_error(ssl, r);
            // Writing never waits for the peer here; one that would is refused.
            return e == SSL_ERROR_WANT_READ ? error_code(asio::error::operation_not_supported) : call_error(e);
        }
        p += w;
        n -= w;
    }
    return {};
}

}  // namespace

// The BIO only borrows bufs, while the TLS object takes over the BIO and frees it in SSL_free.
// Partial writes let a call return after part of the data, which write_records continues from.
void attach(SSL* ssl, Buffers* bufs) {
    // The TLS object keeps its record buffers while the connection is served (taking and
    // giving them back for each record costs several allocations a request); a parked
    // connection lets them go.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* bio = BIO_new(bio_method());
    if (!bio) throw std::bad_alloc();
    BIO_set_data(bio, bufs);
    // One reference serves as both ends.
    SSL_set_bio(ssl, bio, bio);
}

// Both directions share one BIO, so clearing the read side's pointer cuts off writing too.
void detach(SSL* ssl) {
    if (BIO* bio = SSL_get_rbio(ssl)) BIO_set_data(bio, nullptr);
}

error_code call_error(int ssl_error) {
    // Takes the oldest queued error, the one nearest the cause, off the queue.
    const int queued = static_cast<int>(ERR_get_error());
    switch (ssl_error) {
        case SSL_ERROR_SSL:
            return {queued, asio::error::get_ssl_category()};
        case SSL_ERROR_SYSCALL:
            if (queued == 0) return asio::ssl::error::unspecified_system_error;
            return {queued, asio::error::get_ssl_category()};
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        default:
            return asio::ssl::error::unexpected_result;
    }
}

error_code read_error(SSL* ssl, const Buffers& b, const error_code& ec) {
    if (ec != asio::error::eof) return ec;
    // Records cut off, or a close without close_notify: the peer may have meant to send more.
    if (b.in_size() > 0 || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0)
        return asio::ssl::error::stream_truncated;
    return ec;
}

// On return, taken is the number of plain bytes encrypted, also after an error. With a 200-byte
// head, a 40000-byte body and a cap of 40200, the head and 16184 body bytes fill one gathered
// record, and the other 23816 bytes are encrypted straight from the body without a copy.
error_code encrypt(SSL* ssl, std::span<const asio::const_buffer> bufs, std::size_t cap, std::size_t& taken) {
    constexpr std::size_t kRecord = 16384;
    // Small pieces (a head, a short body) are gathered into one record.
    thread_local char gathered[kRecord];
    // Bytes counted in fill are copied but not yet encrypted, so they are not in taken. Nothing
    // here suspends, so streams on one thread can share the gathering buffer.
    std::size_t fill = 0;
    taken = 0;
    for (const asio::const_buffer& buf : bufs) {
        const char* p = static_cast<const char*>(buf.data());
        std::size_t left = buf.size();
        // This bound also keeps the unsigned subtractions from cap below from wrapping.
        while (left > 0 && taken + fill < cap) {
            if (fill == 0 && left >= kRecord) {
                const std::size_t n = std::min(left, cap - taken);
                if (error_code ec = write_records(ssl, p, n)) return ec;
                taken += n;
                p += n;
                left -= n;
                continue;
            }
            const std::size_t n = std::min({left, kRecord - fill, cap - taken - fill});
            std::memcpy(gathered + fill, p, n);
            fill += n;
            p += n;
            left -= n;
            if (fill == kRecord) {
                if (error_code ec = write_records(ssl, gathered, fill)) return ec;
                taken += fill;
                fill = 0;
            }
        }
    }
    if (fill > 0) {
        if (error_code ec = write_records(ssl, gathered, fill)) return ec;
        taken += fill;
    }
    return {};
}

}  // namespace tls_io

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl)
    : socket_(std::move(socket)), ssl_(ssl), bufs_(std::make_unique<tls_io::Buffers>()) {
    tls_io::attach(ssl_, bufs_.get());
}

// The null left in other.ssl_ makes the moved-from destructor do nothing, so the TLS object is
// freed once.
TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)), bufs_(std::move(other.bufs_)) {}

TlsStream::~TlsStream() {
    if (!ssl_) return;
    tls_io::detach(ssl_);
    SSL_free(ssl_);
}

// True means the write is over, either sent in full or failed with ec set. False leaves work to
// the caller: the views then hold only bytes not yet encrypted, and records the socket did not
// take stay in out and must go first.
bool TlsStream::write_now(std::string_view& a, std::string_view& b, error_code& ec) {
    tls_io::Buffers& bf = *bufs_;
    // Records must reach the peer in the order they were encrypted, so nothing new is added while
    // older ones wait or are being sent.
    if (bf.flushing || !bf.out.empty()) return false;
    if (!socket_.native_non_blocking()) {
        // The send below must not block the thread. If the mode cannot be set, the error is
        // dropped and both views are left untouched.
        socket_.native_non_blocking(true, ec);
        if (ec) {
            ec = {};
            return false;
        }
    }
    const std::array<asio::const_buffer, 2> parts{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    std::size_t taken = 0;
    ec = tls_io::encrypt(ssl_, parts, a.size() + b.size(), taken);
    // With 200 bytes in a, 1000 in b and 1200 taken, a loses 200 and b the other 1000.
    const std::size_t from_a = std::min(taken, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(std::min(taken - from_a, b.size()));
    const int fd = socket_.native_handle();
    std::size_t sent = 0;
    while (sent < bf.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(fd, bf.out.data() + sent, bf.out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The connection is gone: what is left will never be sent.
        if (!ec) ec = error_code(n < 0 ? errno : EIO, boost::system::system_category());
        bf.out.clear();
        return true;
    }
    bf.out.erase(0, sent);
    // An emptied string keeps its capacity, so the swap is what gives a large allocation back.
    if (bf.out.empty() && bf.out.capacity() > tls_io::Buffers::kInCap) std::string().swap(bf.out);
    // A failed encryption ends the write; its alert went out if the socket took it.
    if (ec) {
        bf.out.clear();
        return true;
    }
    return bf.out.empty();
}

}  // namespace kirvo::serving
