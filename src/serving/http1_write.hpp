#pragma once
// The writing half of an HTTP/1.x connection: response heads and bodies (bytes, files with
// sendfile on plain TCP, streams framed by length or chunks), the short error answers and the
// graceful close. Included by http1_connection.hpp only.

#include "serving/http1_connection.hpp"

namespace kirvo::serving {

namespace http1_detail {

// Sends on a plain TCP socket as much of `a` then `b` as it takes now, without waiting and
// without a trip through the event loop; what was sent is removed from the views. True when
// the write is over: everything went out, or the send failed (`ec`). False when the rest must
// wait for the socket (and on a stream that cannot send at once).
template <class Stream>
bool send_at_once(Stream& stream, std::string_view& a, std::string_view& b, boost::system::error_code& ec) {
    if constexpr (is_plain_tcp_v<Stream>) {
        auto& sock = tcp_socket_of(stream);
        boost::system::error_code nbec;
        if (!sock.native_non_blocking()) sock.native_non_blocking(true, nbec);
        if (nbec) return false;
        int err = 0;
        std::size_t sent = send_now(sock.native_handle(), a, b, {}, err);
        if (err != 0) {
            ec = boost::system::error_code(err, boost::system::system_category());
            return true;
        }
        const std::size_t from_a = std::min(sent, a.size());
        a.remove_prefix(from_a);
        b.remove_prefix(std::min(sent - from_a, b.size()));
        return a.empty() && b.empty();
    } else if constexpr (requires { stream.write_now(a, b, ec); }) {
        // A TLS stream encrypts and sends the same way.
        return stream.write_now(a, b, ec);
    } else {
        (void)stream;
        (void)a;
        (void)b;
        (void)ec;
        return false;
    }
}

// Why a response body stream is not written to its end.
inline core::KirvoError body_stream_error(const core::KirvoError& cause) {
    return http1_error("error from the response body stream: " + cause.display());
}
inline constexpr std::string_view kBodyTooLong = "response body longer than its content-length";

}  // namespace http1_detail

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::write_simple_error(std::uint16_t status) {
    http1_detail::HeadLoan loan(head_);
    fmt::format_to(std::back_inserter(head_), "HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                   status, core::reason_phrase(status));
    cork_begin();
    (void)co_await write_bytes(head_);
    cork_end();
    co_await close_gracefully(true);
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::write_error_page(std::uint16_t status, std::string_view message) {
    const core::Response page = connection_error_page(ctx_->settings, status, message);
    const std::string* body = page.body.bytes();
    const std::string_view content = body != nullptr ? std::string_view(*body) : std::string_view();
    http1_detail::HeadLoan loan(head_);
    fmt::format_to(std::back_inserter(head_), "HTTP/1.1 {} {}\r\n", status, core::reason_phrase(status));
    for (const auto& [name, value] : page.headers) fmt::format_to(std::back_inserter(head_), "{}: {}\r\n", name, value);
    fmt::format_to(std::back_inserter(head_), "content-length: {}\r\nconnection: close\r\n\r\n", content.size());
    cork_begin();
    (void)co_await write_bytes(head_, content);
    cork_end();
    co_await close_gracefully(true);
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::refuse_large_head() {
    // The parser hands the request line over once it is whole: no method yet means it is not.
    if (parser_ && parser_->method.empty()) co_await write_error_page(414, "request target too long");
    else co_await write_simple_error(431);
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::close_gracefully(bool linger) {
    auto& sock = tcp_socket_of(stream_);
    boost::system::error_code ec;
    if constexpr (kTls) {
        // A read still running belongs to no one now; the connection is closing.
        co_await stop_watch();
        if (linger && !hung_up_) {
            // close_notify, then wait (briefly) for the client's: what it still sends is dropped,
            // so that closing does not reset the connection before it has read our last answer.
            timed_out_ = false;
            watchdog_->set_deadline(deadline_after(std::chrono::seconds(2)));
            (void)co_await stream_.async_shutdown(core::use_nothrow);
            watchdog_->clear();
        }
        sock.close(ec);
        co_return;
    }
    if (!linger) {
        // Nothing unread is left, so closing sends a plain end of stream after the answer.
        sock.close(ec);
        co_return;
    }
    co_await linger_on_socket();
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::linger_on_socket() {
    auto& sock = tcp_socket_of(stream_);
    boost::system::error_code ec;
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (!ec && !hung_up_) {
        // Read what the client still sends until it closes, so that closing does not reset
        // the connection before the client has read our last answer (or seen our end). The
        // socket's own bytes: below a TLS stream, which is not used again.
        timed_out_ = false;
        watchdog_->set_deadline(deadline_after(std::chrono::seconds(2)));
        std::size_t discarded = 0;
        while (!timed_out_ && discarded < (1u << 20)) {
            buf_.consume(buf_.size());
            buf_.prepare(16384, 1u << 20);
            auto [rec, n] = co_await sock.async_read_some(buf_.tail(), core::use_nothrow);
            if (rec) break;
            discarded += n;
        }
        watchdog_->clear();
    }
    sock.close(ec);
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::wait_write_turn() {
    while (write_busy_) (void)co_await write_event_->wait();
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> Http1Connection<Stream>::write_bytes(std::string_view a,
                                                                                        std::string_view b,
                                                                                        std::string_view c) {
    if (write_busy_) co_await wait_write_turn();
    WriteTurn turn(this);
    co_return co_await raw_write(a, b, c);
}

template <class Stream>
void Http1Connection<Stream>::send_progress() {
    watchdog_->set_deadline(deadline_after(ctx_->settings.http1_send_timeout));
}

template <class Stream>
boost::system::error_code Http1Connection<Stream>::send_outcome(boost::system::error_code ec) {
    watchdog_->clear();
    // The watchdog cancelled a write that made no progress.
    if (ec && timed_out_) return boost::asio::error::timed_out;
    return ec;
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> Http1Connection<Stream>::raw_write(std::string_view a,
                                                                                      std::string_view b,
                                                                                      std::string_view c) {
    auto consume = [&](std::size_t sent) {
        for (std::string_view* piece : {&a, &b, &c}) {
            const std::size_t take = std::min(sent, piece->size());
            piece->remove_prefix(take);
            sent -= take;
        }
        return a.empty() && b.empty() && c.empty();
    };
    if constexpr (is_plain_tcp_v<Stream>) {
        // An answer normally fits the socket buffer: sent at once, the write costs one system
        // call and no trip through the event loop. Only what the socket did not take waits.
        auto& sock = tcp_socket_of(stream_);
        boost::system::error_code nbec;
        if (!sock.native_non_blocking()) sock.native_non_blocking(true, nbec);
        int err = 0;
        std::size_t sent = nbec ? 0 : send_now(sock.native_handle(), a, b, c, err);
        if (err != 0) co_return boost::system::error_code(err, boost::system::system_category());
        if (consume(sent)) co_return boost::system::error_code{};
    }
    for (;;) {
        send_progress();
        std::array<boost::asio::const_buffer, 3> bufs{boost::asio::buffer(a.data(), a.size()),
                                                      boost::asio::buffer(b.data(), b.size()),
                                                      boost::asio::buffer(c.data(), c.size())};
        auto [ec, n] = co_await stream_.async_write_some(bufs, core::use_nothrow);
        if (ec) co_return send_outcome(ec);
        if (consume(n)) co_return send_outcome({});
    }
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> Http1Connection<Stream>::write_file(const core::FileRange& file,
                                                                                       std::string_view head) {
    using boost::system::error_code;
    if (write_busy_) co_await wait_write_turn();
    WriteTurn turn(this);
    // A small file held in memory goes out with the head in one gathered write.
    if (auto held = file.file->held_bytes(file.offset, file.length)) co_return co_await raw_write(head, *held);
    std::uint64_t off = file.offset;
    std::uint64_t left = file.length;
    if constexpr (is_plain_tcp_v<Stream>) {
        const int file_fd = file.file->fd();
        auto& sock = tcp_socket_of(stream_);
        error_code ec;
        if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
        const int fd = sock.native_handle();
        // The head goes out held back (MSG_MORE) so that it shares a packet with the file.
        while (!head.empty()) {
            ssize_t n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | (left > 0 ? MSG_MORE : 0));
            if (n > 0) {
                head.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                send_progress();
                auto [wec] = co_await sock.async_wait(boost::asio::ip::tcp::socket::wait_write, core::use_nothrow);
                if (wec) co_return send_outcome(wec);
                continue;
            }
            co_return error_code(errno, boost::system::system_category());
        }
        while (left > 0) {
            off_t o = static_cast<off_t>(off);
            std::size_t want = left > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(left);
            ssize_t n = ::sendfile(fd, file_fd, &o, want);
            if (n > 0) {
                off += static_cast<std::uint64_t>(n);
                left -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) co_return error_code(EIO, boost::system::system_category());  // the file shrank
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                send_progress();
                auto [wec] = co_await sock.async_wait(boost::asio::ip::tcp::socket::wait_write, core::use_nothrow);
                if (wec) co_return send_outcome(wec);
                continue;
            }
            co_return send_outcome(error_code(errno, boost::system::system_category()));
        }
        co_return send_outcome({});
    } else {
        std::string block;
        bool first = true;
        while (left > 0 || first) {
            std::size_t want = left > 16384 ? 16384 : static_cast<std::size_t>(left);
            block.resize(want);
            if (int err = core::read_file_at(*file.file, block.data(), want, off); err != 0)
                co_return error_code(err > 0 ? err : EIO, boost::system::system_category());
            auto ec = co_await raw_write(first ? head : std::string_view{}, block);
            if (ec) co_return ec;
            first = false;
            off += want;
            left -= want;
        }
        co_return error_code{};
    }
}

template <class Stream>
std::optional<std::string_view> Http1Connection<Stream>::take_whole_body(core::BodyStream& body, std::uint64_t length,
                                                                         std::optional<BodyPart>& taken, bool& failed) {
    taken = body.next_now();
    if (!taken || !taken->ok() || !taken->value()) return std::nullopt;
    const std::string* bytes = taken->value()->bytes();
    if (bytes == nullptr || bytes->size() != length) return std::nullopt;
    // All of it is here; the stream's end must be too (it is what hands a backend's connection
    // back for reuse), else it is waited for after the write.
    for (;;) {
        std::optional<BodyPart> after = body.next_now();
        if (!after) return std::nullopt;
        if (!after->ok()) {
            error_ = http1_detail::body_stream_error(after->error());
            failed = true;
            return std::nullopt;
        }
        if (!after->value()) return std::string_view(*bytes);
        if (after->value()->size() == 0) continue;
        error_ = http1_error(http1_detail::kBodyTooLong);
        failed = true;
        return std::nullopt;
    }
}

template <class Stream>
typename Http1Connection<Stream>::Quick Http1Connection<Stream>::write_response_now(
    core::Response& resp, const ResponseFraming& framing, bool keep_alive, bool http10, Written& w,
    std::optional<http1_detail::HeadLoan>& loan, std::string_view& lead, std::string_view& rest,
    std::optional<BodyPart>& taken) {
    if constexpr (kTls) {
        return Quick::No;
    } else {
        // Upgrades, bodies still being received, streams and files read from disk take the
        // coroutine; nothing is touched before that is known.
        if (resp.status == 101 || !body_done_ || write_busy_) return Quick::No;
        std::optional<std::string_view> held;
        if (!framing.send_body || (framing.body_length && *framing.body_length == 0)) {
            held.emplace();
        } else if (const std::string* bytes = resp.body.bytes()) {
            held.emplace(*bytes);
        } else if (const core::FileRange* file = resp.body.file()) {
            held = file->file->held_bytes(file->offset, file->length);
        } else if (const core::Body::Stream* stream = resp.body.stream(); stream && *stream && framing.body_length) {
            // A proxied answer mostly comes whole with its head.
            bool failed = false;
            held = take_whole_body(**stream, *framing.body_length, taken, failed);
            if (failed) {
                w.ok = false;
                return Quick::Done;
            }
        }
        if (!held || (!held->empty() && !framing.body_length)) return Quick::No;

        response_started_ = true;
        loan.emplace(head_);
        const Http1Head head = write_http1_head(head_, resp, framing, Http1HeadOptions{http10, keep_alive && !draining_});
        w.keep_alive = head.keep_alive;
        cork_begin();
        lead = head_;
        rest = *held;
        boost::system::error_code ec;
        if (!http1_detail::send_at_once(stream_, lead, rest, ec)) return Quick::Partly;
        if (ec) {
            error_ = http1_io_error("error writing to connection", ec);
            w.ok = false;
            return Quick::Done;
        }
        cork_end();
        return Quick::Done;
    }
}

template <class Stream>
boost::asio::awaitable<typename Http1Connection<Stream>::Written> Http1Connection<Stream>::write_response(
    core::Response& resp, const ResponseFraming& framing, bool keep_alive, bool http10, bool upgrade_request,
    std::optional<BodyPart> taken) {
    response_started_ = true;
    Written w;
    bool keep = keep_alive && !draining_;
    if (!body_done_ && !resp.body.stream()) {
        settle_buffered_body();
        if (!body_done_) keep = false;
    }
    http1_detail::HeadLoan loan(head_);
    const Http1Head head = write_http1_head(head_, resp, framing, Http1HeadOptions{http10, keep});
    w.keep_alive = head.keep_alive;
    boost::system::error_code ec;
    cork_begin();

    if (resp.status == 101) {
        ec = co_await write_bytes(head_);
        cork_end();
        if (ec) {
            error_ = http1_io_error("error writing to connection", ec);
            w.ok = false;
            // The hand-off learns why it gets no connection (it closes its own side).
            if (resp.upgrade && upgrade_request)
                spawn_detached(ex_, run_upgrade(std::move(resp.upgrade), *error_), "upgraded connection");
            co_return w;
        }
        w.keep_alive = false;
        if (!resp.upgrade || !upgrade_request) co_return w;
        if constexpr (kTls) {
            // A read started before this request (it came pipelined) still runs; it would have
            // to be cancelled, and a TLS stream is not used after a cancellation.
            if (watching_) {
                co_await stop_watch();
                error_ = http1_error("upgrade requested while a read was in progress");
                w.ok = false;
                spawn_detached(ex_, run_upgrade(std::move(resp.upgrade), *error_), "upgraded connection");
                co_return w;
            }
        }
        // Hand the connection over with whatever the client already sent past the request.
        co_await stop_watch();
        watchdog_->stop();
        drain_reg_.reset();
        std::string rest = buf_.take_all();
        auto client = std::make_unique<StreamByteStream<Stream>>(std::move(stream_));
        spawn_detached(ex_,
                       run_upgrade(std::move(resp.upgrade), core::UpgradedClient{std::move(client), std::move(rest)}),
                       "upgraded connection");
        w.upgraded = true;
        co_return w;
    }

    // The head and a body held in memory (bytes, or a small file's held bytes) go out in one
    // gathered write. When no other write is under way and the socket takes it all at once,
    // that is a plain call: no coroutine of its own, no trip through the event loop.
    std::string_view lead = head_;
    std::optional<std::string_view> held;
    const core::FileRange* file = nullptr;
    if (!framing.send_body || head.mode == Http1BodyMode::None) {
        held.emplace();
    } else if (const std::string* bytes = resp.body.bytes()) {
        held.emplace(*bytes);
    } else if ((file = resp.body.file()) != nullptr) {
        held = file->file->held_bytes(file->offset, file->length);
    }
    if (held) {
        if (write_busy_ || !http1_detail::send_at_once(stream_, lead, *held, ec)) ec = co_await write_bytes(lead, *held);
    } else if (file != nullptr) {
        ec = co_await write_file(*file, head_);
    } else if (const core::Body::Stream* stream = resp.body.stream(); stream && *stream) {
        // The head goes out with the first chunk, so that a stream that pulls the request
        // body (which may first need "100 Continue") comes before it.
        response_started_ = false;
        if (!co_await write_body_stream(**stream, head, std::move(taken))) {
            w.ok = false;
            co_return w;
        }
    } else {
        ec = co_await write_bytes(head_);
    }
    if (ec) {
        error_ = http1_io_error("error writing to connection", ec);
        w.ok = false;
        co_return w;
    }
    cork_end();
    co_return w;
}

template <class Stream>
boost::asio::awaitable<bool> Http1Connection<Stream>::write_body_stream(core::BodyStream& body, const Http1Head& head,
                                                                         std::optional<BodyPart> taken) {
    const bool chunked = head.mode == Http1BodyMode::Chunked;
    std::uint64_t sent = 0;
    std::string frame;
    std::string_view pending_head = head_;
    for (;;) {
        // A body already here is taken without suspending.
        std::optional<BodyPart> ready = std::exchange(taken, std::nullopt);
        if (!ready) ready = body.next_now();
        if (!ready) ready.emplace(co_await body.next());
        auto& r = *ready;
        if (hung_up_) {
            error_ = http1_error(kEngineIncomplete);
            co_return false;
        }
        if (!r.ok()) {
            // Never end a failed body so that it looks complete: the connection closes instead.
            error_ = http1_detail::body_stream_error(r.error());
            co_return false;
        }
        if (!r.value()) break;
        const core::BodyChunk& chunk = *r.value();
        const std::uint64_t size = chunk.size();
        if (size == 0) continue;
        if (head.mode == Http1BodyMode::Length && sent + size > head.length) {
            error_ = http1_error(http1_detail::kBodyTooLong);
            co_return false;
        }
        boost::system::error_code ec;
        std::string_view lead = pending_head;
        if (chunked) {
            frame.assign(pending_head);
            fmt::format_to(std::back_inserter(frame), "{:x}\r\n", size);
            lead = frame;
        }
        pending_head = {};
        response_started_ = true;
        if (const std::string* b = chunk.bytes()) {
            ec = co_await write_bytes(lead, *b, chunked ? std::string_view("\r\n") : std::string_view{});
        } else {
            ec = co_await write_file(*chunk.file(), lead);
            if (!ec && chunked) ec = co_await write_bytes("\r\n");
        }
        if (ec) {
            error_ = http1_io_error("error writing to connection", ec);
            co_return false;
        }
        sent += size;
    }
    if (head.mode == Http1BodyMode::Length && sent != head.length) {
        error_ = http1_error("response body shorter than its content-length");
        co_return false;
    }
    response_started_ = true;
    frame.assign(pending_head);
    if (chunked) {
        frame += "0\r\n";
        if (const core::HeaderMap* t = body.trailers()) {
            for (const auto& [name, value] : *t) {
                if (is_unsafe_field(name, value) || is_hop_field(name) || name == "content-length") continue;
                frame += name;
                frame += ": ";
                frame += value;
                frame += "\r\n";
            }
        }
        frame += "\r\n";
    }
    if (!frame.empty()) {
        auto ec = co_await write_bytes(frame);
        if (ec) {
            error_ = http1_io_error("error writing to connection", ec);
            co_return false;
        }
    }
    co_return true;
}

}  // namespace kirvo::serving
