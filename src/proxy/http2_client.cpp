/*
 * Speaks HTTP/2 to backends through nghttp2 and keeps live connections by origin for reuse.
 * start() builds the session and spawns the read, write and ping loops; send() submits a stream,
 * spawns pump_body if the request has a body, and waits on the stream's event. Received bytes go
 * into nghttp2, whose callbacks record results in the shared Stream and wake whoever waits there.
 * Submitting only queues frames: the write loop takes them out, so kick() must follow. Nothing
 * here is locked, so one thread must run it all, and the tasks recheck dead_ after suspending
 * before they touch the session again.
 */
#include "proxy/http2_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/async.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace kirvo::router {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// A soft limit: the writer tests it after appending, so a batch can exceed it by part of the last
// piece.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Limits only the joining of buffered pieces in H2ResponseBody::next(); a single larger piece is
// still handed over whole.
constexpr std::size_t kBodyChunk = 64 * 1024;
// The request body is pulled ahead of the peer's window by at most this much.
constexpr std::size_t kPumpAhead = 64 * 1024;
// A PING carries exactly eight opaque bytes, which its ACK echoes. The two payloads differ in
// their last two bytes, and that is how on_frame_recv tells a keep-alive answer from a window
// sample.
constexpr std::uint8_t kKeepalivePing[8] = {'k', 'i', 'r', 'v', 'o', '-', 'k', 'a'};
constexpr std::uint8_t kBdpPing[8] = {'k', 'i', 'r', 'v', 'o', '-', 'b', 'd'};

core::KirvoError h2_error(std::string text) { return core::KirvoError::http_engine("h2", std::move(text)); }

// HTTP/2 forbids connection-specific fields, and `host` is left out because its value travels as
// :authority. The comparison is exact, so it relies on names being in lower case.
bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "host";
}

// Completion handler of the spawned tasks; a null pointer means the task ended without an
// exception.
void log_escaped(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        logging::debug("kirvo::router", "backend connection task ended", {{"message", std::string(ex.what())}});
    }
}

}  // namespace

// State of one request and its answer, shared by send(), the body pump, the response body and the
// nghttp2 callbacks. The session keeps only a raw pointer to it, so the shared_ptr in streams_
// must hold it for as long as the stream is open there.
struct H2Connection::Stream {
    explicit Stream(const asio::any_io_executor& ex) : event(ex), pump_event(ex) {}
    std::int32_t id = -1;
    // The response.
    bool head_done = false;
    // Stays 0 until a final :status arrives; an unparsable value also gives 0.
    std::uint16_t status = 0;
    core::HeaderMap headers;
    core::HeaderMap trailers;
    // Received pieces the caller has not taken yet. Their bytes still count against the peer's
    // window until consume() is called for them.
    std::deque<std::string> data;
    bool ended = false;   // END_STREAM seen
    bool closed = false;  // the stream is gone from the session
    // Set once nobody will read the answer; on_data_chunk then credits late data at once and does
    // not store it.
    bool abandoned = false;
    bool answered = false;  // a frame of the answer came
    bool lost = false;      // refused by the backend, or its connection ended
    // The first error wins: code that sets it checks that it is still empty.
    std::optional<core::KirvoError> error;
    Wakeup event;
    // The request body.
    core::BodyStreamPtr body;
    // Request bytes pulled but not yet framed; those before out_pos have already been given to
    // nghttp2.
    std::string out;
    std::size_t out_pos = 0;
    bool body_eof = false;
    bool body_failed = false;
    // read_body found nothing to send, so nghttp2 will not ask again until
    // nghttp2_session_resume_data is called.
    bool deferred = false;
    core::HeaderMap send_trailers;
    Wakeup pump_event;
    asio::cancellation_signal pump_cancel;
    // True from just before the pump is spawned until its loop ends; pump_cancel is emitted only
    // while it is set.
    bool pump_running = false;

    std::size_t out_pending() const noexcept { return out.size() - out_pos; }
};

std::vector<std::pair<std::string, std::string>> h2_request_fields(const core::Request& req, const Origin& origin) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(req.headers.size() + 4);
    // If the target has no usable origin form, the path sent is "/".
    auto path = origin_form_target(req.target);
    std::string authority = origin.authority();
    // A non-empty `host` field takes precedence over the origin's own authority.
    if (const std::string* host = req.headers.get("host"); host && !host->empty()) authority = *host;
    // The pseudo-headers must come before the regular fields in an HTTP/2 header block.
    fields.emplace_back(":method", req.method);
    fields.emplace_back(":scheme", origin.scheme);
    fields.emplace_back(":authority", std::move(authority));
    fields.emplace_back(":path", path.ok() ? std::move(*path) : std::string("/"));
    bool te_done = false;
    for (const auto& [name, value] : req.headers) {
        if (is_connection_specific(name)) continue;
        // The whole trimmed value must be "trailers" in any letter case, and only the first such
        // field is sent: " Trailers" becomes "trailers", while "gzip, trailers" is dropped.
        if (name == "te") {
            if (te_done || !core::iequals(core::trim_ascii(value), "trailers")) continue;
            te_done = true;
            fields.emplace_back("te", "trailers");
            continue;
        }
        fields.emplace_back(name, value);
    }
    return fields;
}

// nghttp2's callbacks: they only record and wake; the tasks act later.
struct H2Callbacks {
    // Gives null once the session no longer knows the stream, so callers check before use.
    static H2Connection::Stream* stream(nghttp2_session* session, std::int32_t id) {
        return static_cast<H2Connection::Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                         void*) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto* s = stream(session, frame->hd.stream_id);
        if (!s) return 0;
        s->answered = true;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        // The same callback delivers head and trailers, and head_done separates them. For a 200
        // head, then data, then a second HEADERS frame, the fields of that second frame land in
        // trailers.
        if (!s->head_done) {
            if (n == ":status") s->status = core::parse_plain_u16(v).value_or(0);
            else if (!n.starts_with(':')) s->headers.append_copy(n, v);
        } else if (!n.starts_with(':')) {
            s->trailers.append_copy(n, v);
        }
        return 0;
    }

    // Runs once a frame is complete, after on_header has delivered its fields, so status and
    // headers can be judged as a whole here.
    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<H2Connection*>(user);
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS: {
                auto* s = stream(session, frame->hd.stream_id);
                if (!s) break;
                if (!s->head_done) {
                    // With 103 followed by 200, the first pass wipes the 103's fields and leaves
                    // head_done false, so the 200's fields start from an empty map and only they
                    // wake send().
                    if (s->status >= 100 && s->status < 200) {
                        // An interim answer: the final head follows.
                        s->status = 0;
                        s->headers.clear();
                    } else {
                        s->head_done = true;
                        s->event.wake();
                    }
                }
                // A response without a body or one with trailers ends on a HEADERS frame, so the
                // flag is checked here as well as on DATA.
                if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                    s->ended = true;
                    s->event.wake();
                }
                break;
            }
            case NGHTTP2_DATA: {
                auto* s = stream(session, frame->hd.stream_id);
                if (s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
                    s->ended = true;
                    s->event.wake();
                }
                break;
            }
            // The flag only stops new streams; those already open go on, and finish_if_done()
            // closes the connection after the last.
            case NGHTTP2_GOAWAY:
                c->goaway_ = true;
                break;
            case NGHTTP2_PING:
                if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
                    if (std::memcmp(frame->ping.opaque_data, kKeepalivePing, 8) == 0) {
                        c->ping_outstanding_ = false;
                        ++c->pings_acked_;
                    } else if (std::memcmp(frame->ping.opaque_data, kBdpPing, 8) == 0) {
                        c->on_bdp_sample(c->bdp_bytes_);
                    }
                }
                break;
            default:
                break;
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto* c = static_cast<H2Connection*>(user);
        // Measures how much arrives in about one round trip: the first chunk sends a ping and
        // starts the count, later chunks on any stream add to it, and the ACK hands the total to
        // on_bdp_sample(). Sampling stops once the window is at its maximum.
        if (c->bdp_outstanding_) {
            c->bdp_bytes_ += len;
        } else if (c->window_ < c->settings_.max_window &&
                   nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, kBdpPing) == 0) {
            c->bdp_outstanding_ = true;
            c->bdp_bytes_ = len;
        }
        auto* s = stream(session, id);
        if (s) s->answered = true;
        if (!s || s->abandoned) {
            // Nobody reads this body: give the window back at once.
            nghttp2_session_consume(session, id, len);
            return 0;
        }
        s->data.emplace_back(reinterpret_cast<const char*>(data), len);
        s->event.wake();
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto* c = static_cast<H2Connection*>(user);
        auto it = c->streams_.find(id);
        if (it == c->streams_.end()) return 0;
        // Take ownership before erasing: the map may hold the last reference, and the stream is
        // still used below.
        std::shared_ptr<H2Connection::Stream> s = std::move(it->second);
        c->streams_.erase(it);
        s->closed = true;
        // Refused, or above the last stream of the backend's GOAWAY: never processed.
        if (code == NGHTTP2_REFUSED_STREAM) s->lost = true;
        // A complete response stays valid however the stream closes, and an earlier error, such as
        // one from the request body, is kept.
        if (!s->ended && !s->error) {
            s->error = code != NGHTTP2_NO_ERROR
                           ? h2_error(fmt::format("stream error received: {}", nghttp2_http2_strerror(code)))
                           : h2_error("stream closed before the response ended");
        }
        s->event.wake();
        s->pump_event.wake();
        // Posted so that the cancellation runs after this callback has returned to nghttp2. The
        // lambda holds the stream, and with it the signal, until then.
        if (s->pump_running) {
            asio::post(c->transport_.socket().get_executor(),
                       [s] { s->pump_cancel.emit(asio::cancellation_type::terminal); });
        }
        c->last_active_ = Clock::now();
        return 0;
    }

    // Called by nghttp2 when it can frame request data. Buffered bytes go first, so a failure or
    // the end of the body takes effect only after everything pulled before it was sent.
    static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<H2Connection::Stream*>(source->ptr);
        if (const std::size_t avail = s->out_pending(); avail > 0) {
            const std::size_t n = std::min(avail, length);
            std::memcpy(buf, s->out.data() + s->out_pos, n);
            s->out_pos += n;
            if (s->out_pos == s->out.size()) {
                s->out.clear();
                s->out_pos = 0;
            }
            // Space was freed, so a pump waiting at kPumpAhead can pull again.
            s->pump_event.wake();
            return static_cast<ssize_t>(n);
        }
        // This code makes nghttp2 reset just this stream; the connection and its other streams go
        // on.
        if (s->body_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (s->body_eof) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (!s->send_trailers.empty()) {
                std::vector<nghttp2_nv> nva;
                for (const auto& [name, value] : s->send_trailers) {
                    nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                                   const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
                }
                // With trailers queued, the last DATA frame must not end the stream, because the
                // trailer HEADERS frame does. If queuing them fails, the flag stays off and the
                // body ends the stream itself.
                if (nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0)
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
            return 0;
        }
        // Recorded so that the pump's resume() knows it must restart this stream.
        s->deferred = true;
        s->pump_event.wake();
        return NGHTTP2_ERR_DEFERRED;
    }
};

// wake_ is built from the transport's executor, so transport_ must stay declared before it.
H2Connection::H2Connection(Transport t, H2Settings settings, bool close_when_idle)
    : transport_(std::move(t)),
      settings_(settings),
      close_when_idle_(close_when_idle),
      wake_(transport_.socket().get_executor()),
      last_active_(Clock::now()),
      window_(settings.initial_window) {}

// The three loops each hold a shared_ptr to the connection, so this runs only after they have
// finished. session_ is null if creating it failed.
H2Connection::~H2Connection() {
    if (session_) nghttp2_session_del(session_);
    transport_.close();
}

asio::awaitable<core::Result<std::shared_ptr<H2Connection>>> H2Connection::start(Transport t, H2Settings settings,
                                                                                  bool close_when_idle) {
    auto ex = co_await asio::this_coro::executor;
    // The constructor is private, so std::make_shared cannot be used.
    std::shared_ptr<H2Connection> c(new H2Connection(std::move(t), settings, close_when_idle));
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Turns off automatic credit. Received bytes reopen the window only through the nghttp2
    // consume calls, so a path that drops data without one would slowly stall the peer.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // The callbacks get a plain pointer to the connection, which avoids an ownership cycle; the
    // connection deletes the session before it goes.
    const int rv = nghttp2_session_client_new2(&c->session_, cbs, c.get(), opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) co_return h2_error(fmt::format("cannot start a session: {}", nghttp2_strerror(rv)));
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window}};
    nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, iv, 2);
    // Must exist before ping_loop is spawned, which uses it without a check.
    c->ping_timer_ = std::make_unique<asio::steady_timer>(ex);
    asio::co_spawn(ex, c->read_loop(c), log_escaped);
    asio::co_spawn(ex, c->write_loop(c), log_escaped);
    asio::co_spawn(ex, c->ping_loop(c), log_escaped);
    co_return c;
}

bool H2Connection::accepts_streams() const noexcept {
    if (dead_ || retired_ || goaway_ || terminating_ || !session_) return false;
    // With a peer limit of 100, the hundredth stream is admitted at 99 open and the next is
    // refused until one closes.
    const std::uint32_t limit =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < limit;
}

// The kick matters when no stream is open: the writer wakes, finds nothing to send, and
// finish_if_done() begins the shutdown.
void H2Connection::retire() {
    retired_ = true;
    kick();
}

void H2Connection::kick() { wake_.wake(); }

void H2Connection::report_end() {
    if (ended_reported_) return;
    ended_reported_ = true;
    if (on_end_) {
        // Moved out first, so whatever the callback captured is released after the call.
        auto fn = std::move(on_end_);
        fn(end_error_);
    }
}

// Ends the connection with an error for all open streams. dead_ is set before anything else, so a
// nested call returns at once and the loops stop when they next resume.
void H2Connection::fail(core::KirvoError e) {
    if (dead_) return;
    dead_ = true;
    end_error_ = e;
    transport_.close();
    if (ping_timer_) ping_timer_->cancel();
    wake_.wake();
    // Emptied before anyone is woken, so the loop below walks a private list that no other code
    // can change.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
        s->closed = true;
        // Lets send() hand a bodiless request back if no frame of its answer had come.
        s->lost = true;
        if (!s->ended && !s->error) s->error = e;
        s->event.wake();
        s->pump_event.wake();
        if (s->pump_running) s->pump_cancel.emit(asio::cancellation_type::terminal);
    }
    report_end();
}

// Unlike fail(), this leaves end_error_ empty, so the on_end callback sees a clean end.
void H2Connection::end_cleanly() {
    if (dead_) return;
    dead_ = true;
    transport_.close();
    if (ping_timer_) ping_timer_->cancel();
    wake_.wake();
    report_end();
}

// Called by the write loop once nothing is queued. Ending takes two passes: the first queues a
// GOAWAY through terminate_session and kicks the writer; after it is sent and the session wants
// neither reads nor writes, a later pass closes the transport.
void H2Connection::finish_if_done() {
    if (dead_) return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        end_cleanly();
        return;
    }
    if (streams_.empty() && !terminating_ && (close_when_idle_ || retired_ || goaway_)) {
        terminating_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        kick();
    }
}

void H2Connection::reset_stream(Stream& s, std::uint32_t code) {
    if (dead_ || s.closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    kick();
}

// Returns window credit for n bytes. A closed stream has no window of its own left, but its bytes
// still count against the connection's, which other streams share.
void H2Connection::consume(Stream& s, std::size_t n) {
    if (dead_ || n == 0) return;
    if (s.closed) nghttp2_session_consume_connection(session_, n);
    else nghttp2_session_consume(session_, s.id, n);
    kick();
}

// Doubles the window when a sample reaches two thirds of it. At 65535, 43690 bytes suffice (43690
// * 3 = 65535 * 2) and the window becomes 131070; 43689 bytes leave it alone. No kick is needed,
// since this runs inside mem_recv and read_loop kicks afterwards.
void H2Connection::on_bdp_sample(std::size_t bytes) {
    bdp_outstanding_ = false;
    // Data that filled most of the window within one round trip: the window is what limits.
    if (bytes * 3 < static_cast<std::size_t>(window_) * 2 || window_ >= settings_.max_window) return;
    window_ = static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(window_) * 2, settings_.max_window));
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window_}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    // SETTINGS changes only the streams' windows; the connection's window, stream 0, has to be
    // raised separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(window_));
}

asio::awaitable<void> H2Connection::read_loop(std::shared_ptr<H2Connection> /*keeps it alive*/) {
    // Cancellation is then reported through the results of the waits and not thrown out of the
    // coroutine; the other tasks do the same.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    while (!dead_) {
        auto [ec, n] = co_await transport_.read_some(asio::buffer(buf.get(), kReadBuffer));
        if (dead_) break;
        if (ec) {
            // A TLS peer that closes without a close_notify counts as an ordinary end of input.
            // Whether that is an error depends on open streams: with none it is a clean end.
            const bool gone = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            if (gone && streams_.empty()) end_cleanly();
            else if (gone) fail(h2_error("connection closed before message completed"));
            else fail(h2_error(fmt::format("connection error: {}", ec.message())));
            break;
        }
        last_active_ = Clock::now();
        // The H2Callbacks run inside this call, so streams may be completed and erased by the time
        // it returns.
        const ssize_t rv =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.get()), n);
        if (rv < 0) {
            fail(h2_error(fmt::format("connection error: {}", nghttp2_strerror(static_cast<int>(rv)))));
            break;
        }
        // Processing input can queue output, such as SETTINGS or PING acknowledgements, and may
        // have closed the last stream.
        kick();
    }
}

asio::awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> /*keeps it alive*/) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::string out;
    while (!dead_) {
        out.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                fail(h2_error(fmt::format("connection error: {}", nghttp2_strerror(static_cast<int>(n)))));
                co_return;
            }
            if (n == 0) break;
            // Copied because nghttp2 keeps the returned pointer valid only until the next send
            // call.
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out.size() >= kWriteBatch) break;
        }
        if (!out.empty()) {
            if (auto ec = co_await transport_.write_all(out)) {
                fail(h2_error(fmt::format("error writing to connection: {}", ec.message())));
                co_return;
            }
            // Asks the session again before considering shutdown, as more may have been queued
            // during the write or left over by the batch limit.
            continue;
        }
        finish_if_done();
        if (dead_) break;
        // Nothing to send now: whatever makes more sendable (a read, a submission, credit) wakes us.
        co_await wake_.wait();
    }
}

asio::awaitable<void> H2Connection::ping_loop(std::shared_ptr<H2Connection> /*keeps it alive*/) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto interval = std::min(settings_.ping_interval, settings_.idle_time);
    while (!dead_) {
        ping_timer_->expires_after(interval);
        (void)co_await ping_timer_->async_wait(core::use_nothrow);
        if (dead_) break;
        if (streams_.empty() && Clock::now() - last_active_ >= settings_.idle_time) {
            // Idle past its time: the connection leaves the pool and ends.
            retire();
            continue;
        }
        if (!ping_outstanding_ && nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kKeepalivePing) == 0) {
            ping_outstanding_ = true;
            ping_sent_ = Clock::now();
            kick();
        }
        // Waits the full timeout even if the ACK comes early; on_frame_recv clears the flag
        // meanwhile. With the defaults a ping therefore goes out about every 25 seconds, 15 of
        // interval and 10 of timeout.
        ping_timer_->expires_after(settings_.ping_timeout);
        (void)co_await ping_timer_->async_wait(core::use_nothrow);
        if (dead_) break;
        if (ping_outstanding_) {
            fail(h2_error("keep-alive timed out"));
            break;
        }
    }
}

// Moves the request body from its source into Stream::out, where read_body picks it up. It is the
// only task that pulls from the body, and it stops when the stream closes or the connection dies.
asio::awaitable<void> H2Connection::pump_body(std::shared_ptr<H2Connection> /*keeps it alive*/, std::shared_ptr<Stream> s) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto resume = [&] {
        if (s->deferred && !s->closed && !dead_) {
            s->deferred = false;
            nghttp2_session_resume_data(session_, s->id);
        }
        kick();
    };
    for (;;) {
        // Backpressure: at 65536 or more unsent bytes it waits for read_body to drain some. At
        // 65535 it still pulls, so the buffer can exceed the limit by one chunk.
        while (!s->closed && !dead_ && s->out_pending() >= kPumpAhead) {
            if (!co_await s->pump_event.wait()) break;
        }
        if (s->closed || dead_) break;
        auto r = co_await s->body->next();
        // The stream may have closed during the pull; the chunk is then discarded.
        if (s->closed || dead_) break;
        if (r.ok() && r.value()) {
            auto bytes = core::chunk_bytes(std::move(*r.value()));
            if (bytes.ok()) {
                s->out += *bytes;
                resume();
                continue;
            }
            // A chunk that cannot be turned into bytes takes the same failure path as a failed
            // pull.
            r = bytes.error();
        }
        if (!r.ok()) {
            s->body_failed = true;
            // Set before the reset that follows, so the caller sees the body's own error and not
            // the stream error it causes.
            if (!s->error) s->error = h2_error("error from the request body: " + r.error().display());
            s->event.wake();
        } else {
            s->body_eof = true;
            // Copied before resume(), because read_body looks for trailers as soon as it sees the
            // end of the body.
            if (const core::HeaderMap* t = s->body->trailers()) s->send_trailers = *t;
        }
        // Needed on failure too: a deferred stream learns of the end or the failure only when
        // nghttp2 calls read_body again.
        resume();
        break;
    }
    s->pump_running = false;
    s->body.reset();
}

// A response body read from its stream; the peer is credited as the caller takes the bytes.
class H2ResponseBody final : public core::BodyStream {
public:
    H2ResponseBody(std::shared_ptr<H2Connection> c, std::shared_ptr<H2Connection::Stream> s)
        : c_(std::move(c)), s_(std::move(s)) {}
    // Dropping the body early returns the credit for unread bytes, which would otherwise shrink
    // the window shared with other streams, and then cancels the stream. abandoned is set first so
    // that data still in flight is credited on arrival.
    ~H2ResponseBody() override {
        if (done_) return;
        s_->abandoned = true;
        std::size_t unread = 0;
        for (const auto& d : s_->data) unread += d.size();
        s_->data.clear();
        c_->consume(*s_, unread);
        c_->reset_stream(*s_, NGHTTP2_CANCEL);
    }

    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        using Out = core::Result<std::optional<core::BodyChunk>>;
        for (;;) {
            // Buffered data is checked before the end and before errors, so the caller gets
            // everything that arrived ahead of a failure.
            if (!s_->data.empty()) {
                std::string chunk = std::move(s_->data.front());
                s_->data.pop_front();
                // Joins small pieces to spare the caller many tiny chunks: four of 16384 bytes
                // make exactly 65536, and a fifth waits for the next call.
                while (!s_->data.empty() && chunk.size() + s_->data.front().size() <= kBodyChunk) {
                    chunk += s_->data.front();
                    s_->data.pop_front();
                }
                // Credit is returned only now, so a slow caller slows the peer down.
                c_->consume(*s_, chunk.size());
                co_return Out(std::optional<core::BodyChunk>{core::BodyChunk{std::move(chunk)}});
            }
            if (s_->ended) {
                done_ = true;
                co_return Out(std::optional<core::BodyChunk>{});
            }
            if (s_->error) co_return *s_->error;
            if (s_->closed) co_return h2_error("stream closed before the response ended");
            if (!co_await s_->event.wait()) co_return h2_error("operation was canceled");
        }
    }
    std::optional<std::uint64_t> size_hint() const override {
        if (done_) return 0;
        return std::nullopt;
    }
    // Null until next() has reported the end, since trailers may still arrive before that.
    const core::HeaderMap* trailers() const override { return done_ && !s_->trailers.empty() ? &s_->trailers : nullptr; }

private:
    std::shared_ptr<H2Connection> c_;
    std::shared_ptr<H2Connection::Stream> s_;
    bool done_ = false;
};

asio::awaitable<core::Result<ClientResponse>> H2Connection::send(core::Request req, const Origin& origin,
                                                                  std::optional<core::Request>* unanswered) {
    if (!accepts_streams()) co_return h2_error("connection is not taking new streams");
    auto ex = co_await asio::this_coro::executor;
    // Must outlive the submit call, as the nva entries point into these strings; without the
    // no-copy flags nghttp2 takes its own copies.
    const auto fields = h2_request_fields(req, origin);
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                       const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                       value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto s = std::make_shared<Stream>(ex);
    // Noted before the body is moved away, because only a request that never had one can later be
    // handed back whole.
    const bool bodiless = req.body == nullptr;
    s->body = std::move(req.body);
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &H2Callbacks::read_body;
    // Without a provider, the HEADERS frame itself ends the request. The stream's raw pointer is
    // stored as user data for H2Callbacks::stream().
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), s->body ? &provider : nullptr, s.get());
    if (id < 0) co_return h2_error(fmt::format("cannot send a request: {}", nghttp2_strerror(id)));
    s->id = id;
    // Registered before the first suspension, so the stream has an owner before any frame for it
    // can be processed.
    streams_[id] = s;
    last_active_ = Clock::now();
    if (s->body) {
        s->pump_running = true;
        // The completion handler keeps the stream, whose signal the task's cancellation slot
        // refers to until after the task body has ended.
        asio::co_spawn(ex, pump_body(shared_from_this(), s),
                       asio::bind_cancellation_slot(s->pump_cancel.slot(), [s](std::exception_ptr e) {
                           log_escaped(std::move(e));
                       }));
    }
    kick();

    // A wait for the head that ends early (time limit, client gone) resets the stream, and the
    // connection takes no further streams.
    struct Abandon {
        H2Connection* c;
        Stream* s;
        ~Abandon() {
            // A null pointer disarms the guard, which happens once the wait has ended by itself.
            if (!s) return;
            s->abandoned = true;
            c->reset_stream(*s, NGHTTP2_CANCEL);
            c->retire();
        }
    } abandon{this, s.get()};
    while (!s->head_done && !s->error && !s->closed) {
        // A false result means the wait was cancelled; returning here leaves the guard armed, so
        // the stream is reset and the connection retired.
        if (!co_await s->event.wait()) co_return h2_error("operation was canceled");
    }
    if (!s->head_done) {
        abandon.s = nullptr;
        // All four must hold: the caller wants it back, there was no body, the backend refused the
        // stream or the connection ended, and no frame of an answer came. Otherwise repeating the
        // request elsewhere could run it twice.
        if (unanswered && bodiless && s->lost && !s->answered) *unanswered = std::move(req);
        co_return s->error ? *s->error : h2_error("stream closed before the response head");
    }
    abandon.s = nullptr;
    ClientResponse cr;
    cr.response.status = s->status;
    cr.response.headers = std::move(s->headers);
    // A response already complete with neither data nor trailers, such as a 204 ending on its
    // HEADERS frame, gets no body object. Trailers alone still need one, as they are read through
    // it.
    if (!(s->ended && s->data.empty() && s->trailers.empty()))
        cr.response.body = core::Body(std::shared_ptr<core::BodyStream>(std::make_shared<H2ResponseBody>(shared_from_this(), s)));
    co_return cr;
}

// Prunes dead connections, then returns the first that has room. Retired or full ones stay listed
// while alive, and the origin's entry is removed only when its list is empty.
std::shared_ptr<H2Connection> H2Pool::find(const std::string& origin) {
    auto it = conns_.find(origin);
    if (it == conns_.end()) return nullptr;
    auto& list = it->second;
    std::erase_if(list, [](const auto& c) { return !c->alive(); });
    for (auto& c : list)
        if (c->accepts_streams()) return c;
    if (list.empty()) conns_.erase(it);
    return nullptr;
}

void H2Pool::add(const std::string& origin, std::shared_ptr<H2Connection> conn) {
    auto& list = conns_[origin];
    std::erase_if(list, [](const auto& c) { return !c->alive(); });
    list.push_back(std::move(conn));
}

// Counts live connections, including those that take no new streams.
std::size_t H2Pool::count(const std::string& origin) {
    auto it = conns_.find(origin);
    if (it == conns_.end()) return 0;
    std::erase_if(it->second, [](const auto& c) { return !c->alive(); });
    return it->second.size();
}

}  // namespace kirvo::router
