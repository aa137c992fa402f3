#pragma once
// The server side of a TLS connection over a TCP socket. The TLS object reads its records from
// a buffer the socket filled and writes them into a buffer sent straight to the socket: one copy
// each way and no pair of memory pipes between the two, and a write that the socket takes at
// once can be made without a trip through the event loop (`write_now`). Otherwise it is used as
// any asynchronous stream: reads, writes, the handshake and close_notify, with the errors the
// rest of the program expects of a TLS stream (eof only after the peer's close_notify, "stream
// truncated" for a plain end of the connection, OpenSSL's errors in the SSL category).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/async.hpp"
#include "serving/stream_io.hpp"

namespace kirvo::serving {

namespace tls_io {

// What the TLS object and the socket exchange through: received bytes not yet taken by the TLS
// object, and records it wrote that are not yet sent. It lives on the heap so that the stream
// can move while the TLS object points at it.
struct Buffers {
    static constexpr std::size_t kInCap = 17408;  // one largest record and then some

    std::unique_ptr<char[]> in;
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    std::string out;      // records written, waiting for the socket
    std::string sending;  // records a socket write is sending now
    bool flushing = false;
    std::optional<boost::asio::steady_timer> flush_wait;  // woken when a flush ends

    std::size_t in_size() const noexcept { return in_end - in_begin; }
    boost::asio::mutable_buffer in_room() {
        if (!in) in.reset(new char[kInCap]);
        if (in_begin == in_end) in_begin = in_end = 0;
        return {in.get() + in_end, kInCap - in_end};
    }
};

// Attaches `bufs` to `ssl` as its only I/O (replacing any earlier), with the modes the stream
// relies on.
void attach(SSL* ssl, Buffers* bufs);
// Detaches the stream's buffers from `ssl` before they go, so that the TLS object (which may
// outlive them, kept by a parked connection) never reaches them.
void detach(SSL* ssl);

// The error of a failed TLS call that returned `ret` (SSL_get_error's code in `ssl_error`);
// takes OpenSSL's error queue.
boost::system::error_code call_error(int ssl_error);
// A socket read's error as a TLS stream reports it: an end of stream before the peer's
// close_notify (or with received records left over) is a truncated stream.
boost::system::error_code read_error(SSL* ssl, const Buffers& b, const boost::system::error_code& ec);

// Encrypts from `bufs` (into the buffers attached to `ssl`) until all of it, or at least `cap`
// bytes, is taken; `taken` is what was. A failure may leave an alert to send.
boost::system::error_code encrypt(SSL* ssl, std::span<const boost::asio::const_buffer> bufs, std::size_t cap,
                                  std::size_t& taken);

// What one operation asks of the TLS object each turn.
enum class Kind { Handshake, Read, Write, Shutdown };

// Up to eight buffers of a sequence: what a write takes in one operation.
template <class ConstBufferSequence>
std::size_t gather(const ConstBufferSequence& seq, std::array<boost::asio::const_buffer, 8>& out) {
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq) && n < 8;
         ++it) {
        boost::asio::const_buffer b(*it);
        if (b.size() > 0) out[n++] = b;
    }
    return n;
}

// One asynchronous TLS operation: calls the TLS object, sends what it wrote, reads what it needs,
// until the call succeeds or fails. Completes with (error, bytes), or with (error) alone when
// not `Sized` (the handshake, close_notify).
template <class Buffer, bool Sized>
class Op {
public:
    Op(Kind kind, SSL* ssl, Buffers* b, boost::asio::ip::tcp::socket* sock, Buffer buf)
        : kind_(kind), ssl_(ssl), b_(b), sock_(sock), buf_(buf) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
        switch (state_) {
            case State::Start:
                break;
            case State::Reading:
                if (ec) return finish(self, read_error(ssl_, *b_, ec));
                b_->in_end += n;
                break;
            case State::Flushing:
                b_->flushing = false;
                b_->sending.clear();
                // A large answer's room is not kept for the small ones that follow.
                if (b_->sending.capacity() > Buffers::kInCap) std::string().swap(b_->sending);
                if (b_->flush_wait) b_->flush_wait->cancel();
                if (ec) return finish(self, ec);
                break;
            case State::Waiting:
                break;
            case State::Deliver:
                return deliver(self);
        }
        for (;;) {
            if (done_) {
                // What the call wrote goes out before it completes; a read leaves it to a
                // write already sending (which sends it too).
                if (!b_->out.empty()) {
                    if (!b_->flushing) return flush(self);
                    if (kind_ != Kind::Read) return wait_flush(self);
                }
                return finish(self, ec_);
            }
            int err = call();
            if (err == kFailed) {
                done_ = true;
                continue;
            }
            if (err == SSL_ERROR_NONE) {
                done_ = true;
                continue;
            }
            if (err == SSL_ERROR_WANT_READ && kind_ != Kind::Write) {
                // The peer may be waiting for what the call wrote before it sends more.
                if (!b_->out.empty() && !b_->flushing) return flush(self);
                state_ = State::Reading;
                sock_->async_read_some(b_->in_room(), std::move(self));
                return;
            }
            ec_ = err == SSL_ERROR_WANT_READ ? boost::asio::error::operation_not_supported : call_error(err);
            done_ = true;
        }
    }

private:
    enum class State { Start, Reading, Flushing, Waiting, Deliver };

    // SSL_ERROR_NONE once the call succeeded, kFailed when it failed with `ec_` set, else
    // SSL_get_error's code.
    int call() {
        if constexpr (std::is_same_v<Buffer, boost::asio::mutable_buffer>) {
            ERR_clear_error();
            int r = 0;
            if (kind_ == Kind::Handshake) {
                r = SSL_do_handshake(ssl_);
            } else if (kind_ == Kind::Read) {
                std::size_t got = 0;
                r = SSL_read_ex(ssl_, buf_.data(), buf_.size(), &got);
                result_ = got;
            } else {
                r = SSL_shutdown(ssl_);
                // The first call sends close_notify; the second waits for the peer's.
                if (r == 0) r = SSL_shutdown(ssl_);
            }
            return r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        } else {
            std::array<boost::asio::const_buffer, 8> parts;
            const std::size_t count = gather(buf_, parts);
            std::size_t taken = 0;
            ec_ = encrypt(ssl_, std::span<const boost::asio::const_buffer>(parts.data(), count), kWriteCap,
                          taken);
            result_ = taken;
            return ec_ ? kFailed : SSL_ERROR_NONE;
        }
    }

    template <class Self>
    void flush(Self& self) {
        b_->flushing = true;
        b_->sending.swap(b_->out);
        state_ = State::Flushing;
        boost::asio::async_write(*sock_, boost::asio::buffer(b_->sending), core::WholeWrites{}, std::move(self));
    }

    template <class Self>
    void wait_flush(Self& self) {
        if (!b_->flush_wait) b_->flush_wait.emplace(sock_->get_executor());
        b_->flush_wait->expires_at(boost::asio::steady_timer::time_point::max());
        state_ = State::Waiting;
        b_->flush_wait->async_wait(std::move(self));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
        ec_ = ec;
        if (ec) result_ = kind_ == Kind::Write ? result_ : 0;
        if (state_ == State::Start) {
            // Never complete inside the call that started the operation.
            state_ = State::Deliver;
            boost::asio::post(std::move(self));
            return;
        }
        deliver(self);
    }

    template <class Self>
    void deliver(Self& self) {
        if constexpr (Sized) self.complete(ec_, result_);
        else self.complete(ec_);
    }

    static constexpr std::size_t kWriteCap = 65536;
    static constexpr int kFailed = -1;

    Kind kind_;
    SSL* ssl_;
    Buffers* b_;
    boost::asio::ip::tcp::socket* sock_;
    Buffer buf_;
    State state_ = State::Start;
    bool done_ = false;
    boost::system::error_code ec_;
    std::size_t result_ = 0;
};

}  // namespace tls_io

class TlsStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    // Takes over `ssl` (one reference) and serves it over `socket`.
    TlsStream(boost::asio::ip::tcp::socket socket, SSL* ssl);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&&) = delete;
    TlsStream(const TlsStream&) = delete;
    ~TlsStream();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    SSL* native_handle() const noexcept { return ssl_; }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        if (type == boost::asio::ssl::stream_base::server) SSL_set_accept_state(ssl_);
        else SSL_set_connect_state(ssl_);
        return start<false>(tls_io::Kind::Handshake, boost::asio::mutable_buffer(), std::forward<Token>(token));
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<false>(tls_io::Kind::Shutdown, boost::asio::mutable_buffer(), std::forward<Token>(token));
    }
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            first = boost::asio::mutable_buffer(*it);
            if (first.size() > 0) break;
        }
        return start<true>(tls_io::Kind::Read, first, std::forward<Token>(token));
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return start<true>(tls_io::Kind::Write, buffers, std::forward<Token>(token));
    }

    // Encrypts `a` then `b` and sends the records now, without waiting: true when that is over
    // (all of it sent, or a failure in `ec`). False when the socket did not take everything
    // (what was taken is removed from the views; the records not yet sent go out first with
    // the next write, which may be empty) or another write is under way (nothing was taken).
    bool write_now(std::string_view& a, std::string_view& b, boost::system::error_code& ec);

private:
    template <bool Sized, class Buffer, class Token>
    auto start(tls_io::Kind kind, const Buffer& buf, Token&& token) {
        using Signature = std::conditional_t<Sized, void(boost::system::error_code, std::size_t),
                                             void(boost::system::error_code)>;
        return boost::asio::async_compose<Token, Signature>(
            tls_io::Op<Buffer, Sized>(kind, ssl_, bufs_.get(), &socket_, buf), token, socket_);
    }

    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_;
    std::unique_ptr<tls_io::Buffers> bufs_;
};

// Whether `stream` keeps none of the connection's bytes in between its user and the socket, so
// that a wait for the socket's readability stands for a wait for the next bytes. A TLS layer
// may hold some: records already taken from the socket (decrypted bytes not yet read, or
// received records not yet decrypted) would never wake such a wait, and records it wrote may
// still wait to be sent.
template <class Stream>
bool holds_no_bytes(const Stream& stream) {
    if constexpr (is_plain_tcp_v<Stream>) {
        return true;
    } else {
        SSL* ssl = stream.native_handle();
        if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl)) return false;
        if (BIO* rbio = SSL_get_rbio(ssl); rbio && BIO_ctrl_pending(rbio) > 0) return false;
        if (BIO* wbio = SSL_get_wbio(ssl); wbio && BIO_ctrl_wpending(wbio) > 0) return false;
        return true;
    }
}

}  // namespace kirvo::serving
