#pragma once
// One HTTP/1.x connection over any stream: keep-alive, pipelined requests answered in order,
// the header-read deadline, "100 Continue", upgrades, and the hand-over to HTTP/2 when the
// first bytes are the HTTP/2 connection preface.
//
// The whole connection runs on one thread. A request's handler is awaited inline; while it runs
// with its body fully read, a read into the pipelining buffer watches for the client hanging
// up, which cancels the connection's task (and with it the handler).
//
// A TLS stream is never used again after one of its operations was cancelled. So on TLS the
// watch first waits for the socket to become readable, which can be cancelled, and reads only
// then; a read is not cancelled when its exchange ends and the connection goes on: it is carried
// over and becomes the next read. It reads into its own buffer, so that the pipelining buffer
// can be parsed meanwhile.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/ssl.h>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/head_limit.hpp"
#include "core/text.hpp"
#include "serving/connection_common.hpp"
#include "serving/hangup_delay.hpp"
#include "serving/http1_parser.hpp"
#include "serving/idle_park.hpp"
#include "serving/notifier.hpp"
#include "core/status_reason.hpp"
#include "serving/request_target.hpp"
#include "serving/response_head.hpp"
#include "serving/socket_options.hpp"
#include "serving/stream_io.hpp"
#include "serving/tls_stream.hpp"
#include "serving/timers.hpp"

namespace kirvo::serving {

// The HTTP/2 client connection preface.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The request-head size limit of HTTP/1.x.
inline constexpr std::uint32_t kHttp1HeadLimit = 65536;

// Pulls request body bytes out of the connection that owns them.
class Http1BodySource {
public:
    virtual ~Http1BodySource() = default;
    virtual boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next_body_chunk() = 0;
};

// Ties a request's body stream to its connection for the length of one exchange.
struct Http1BodyLink {
    Http1BodySource* source = nullptr;  // null once the exchange is over
    std::optional<std::uint64_t> declared;
    std::uint64_t yielded = 0;
    core::HeaderMap trailers;
    bool ended = false;
};

class Http1BodyStream final : public core::BodyStream {
public:
    explicit Http1BodyStream(std::shared_ptr<Http1BodyLink> link) : link_(std::move(link)) {}
    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override;
    std::optional<std::uint64_t> size_hint() const override;
    const core::HeaderMap* trailers() const override;

private:
    std::shared_ptr<Http1BodyLink> link_;
};

namespace http1_detail {

// A response head is needed only while it is written. An idle connection keeps none: a buffer
// is lent by its thread for the write and given back after. A thread keeps a few spare buffers,
// since many connections may be inside a response at once (waiting for a backend's body).
class HeadLoan {
public:
    explicit HeadLoan(std::string& head) : head_(head) {
        // An empty string still has its small inline buffer: anything below the reserve is none.
        if (head_.capacity() < kHeadReserve) {
            auto& pool = spares();
            if (!pool.empty()) {
                head_.swap(pool.back());
                pool.pop_back();
            } else {
                head_.reserve(kHeadReserve);
            }
        }
        head_.clear();
    }
    HeadLoan(const HeadLoan&) = delete;
    HeadLoan& operator=(const HeadLoan&) = delete;
    ~HeadLoan() {
        head_.clear();
        auto& pool = spares();
        if (pool.size() < kSpareHeads && head_.capacity() <= kLargestSpare) pool.push_back(std::move(head_));
        std::string().swap(head_);
    }

private:
    static constexpr std::size_t kHeadReserve = 512;
    static constexpr std::size_t kSpareHeads = 64;
    static constexpr std::size_t kLargestSpare = 16384;
    static std::vector<std::string>& spares() {
        thread_local std::vector<std::string> pool;
        return pool;
    }
    std::string& head_;
};

}  // namespace http1_detail

template <class Stream>
class Http1Connection final : public Http1BodySource,
                              public IdleWatch,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
public:
    // `Parked`: the connection waited long for its next request and has nothing read and
    // nothing in flight; its stream can be taken to wait for readability outside the connection
    // until `park_deadline()`.
    enum class Outcome { Closed, Upgraded, Http2, Parked };
    struct RunResult {
        Outcome outcome = Outcome::Closed;
        core::Status status;
    };

    Http1Connection(Stream stream, std::shared_ptr<const ServiceContext> ctx, core::ConnInfo base,
                    bool detect_http2, std::shared_ptr<boost::asio::cancellation_signal> hangup,
                    std::uint64_t served = 0)
        : stream_(std::move(stream)),
          ctx_(std::move(ctx)),
          base_(std::move(base)),
          detect_h2_(detect_http2),
          takes_h2_(detect_http2),
          hangup_(std::move(hangup)),
          requests_(served) {}

    // Serves until the connection ends, is upgraded or turns out to speak HTTP/2.
    boost::asio::awaitable<RunResult> run();

    // After `Outcome::Http2`: the stream and the bytes read so far.
    Stream& stream() noexcept { return stream_; }
    std::string take_buffered() { return buf_.take_all(); }

    // Lets `run` end with `Outcome::Parked` when its loop's sweep finds it long idle.
    void allow_parking() noexcept { may_park_ = true; }
    Clock::time_point park_deadline() const noexcept { return park_deadline_; }
    const std::shared_ptr<const ServiceContext>& context() const noexcept { return ctx_; }
    const core::ConnInfo& base_info() const noexcept { return base_; }
    core::ConnInfo& base_info() noexcept { return base_; }
    std::uint64_t requests_served() const noexcept { return requests_; }
    const std::shared_ptr<boost::asio::cancellation_signal>& hangup_signal() const noexcept { return hangup_; }

    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next_body_chunk() override;

private:
    enum class Head { Ready, Closed, Http2, Failed, Park };
    struct Written {
        bool ok = true;
        bool keep_alive = false;
        bool upgraded = false;
    };

    boost::asio::awaitable<RunResult> serve();
    boost::asio::awaitable<Head> read_head();
    // What a body stream gave: a chunk, its end, or an error.
    using BodyPart = core::Result<std::optional<core::BodyChunk>>;
    // `framing`: the answer's framing, worked out before anything was taken from its body;
    // `taken`: what the answer's body stream already gave, to be written first.
    boost::asio::awaitable<Written> write_response(core::Response& resp, const ResponseFraming& framing,
                                                   bool keep_alive, bool http10, bool upgrade_request,
                                                   std::optional<BodyPart> taken = std::nullopt);
    // The common answer (a head, with a body held in memory, or a stream's body already
    // received in full, if any) on plain TCP, when no other write is under way: `Done` when the
    // socket took it all or the send failed (`w` says which), `Partly` when the rest (`lead`
    // then `rest`, held by `loan` and `taken`) must wait for the socket, `No` when it takes
    // `write_response`, with what the stream gave in `taken` if it gave anything.
    enum class Quick : std::uint8_t { No, Done, Partly };
    Quick write_response_now(core::Response& resp, const ResponseFraming& framing, bool keep_alive, bool http10,
                             Written& w,
                             std::optional<http1_detail::HeadLoan>& loan, std::string_view& lead,
                             std::string_view& rest, std::optional<BodyPart>& taken);
    // A body stream of `length` bytes given whole by plain calls: its bytes (kept in `taken`),
    // or nothing when it must be written by `write_body_stream` (with what it gave in `taken`)
    // or, with `failed`, when it cannot be written (`error_` says why).
    std::optional<std::string_view> take_whole_body(core::BodyStream& body, std::uint64_t length,
                                                    std::optional<BodyPart>& taken, bool& failed);
    boost::asio::awaitable<bool> write_body_stream(core::BodyStream& body, const Http1Head& head,
                                                   std::optional<BodyPart> taken = std::nullopt);
    boost::asio::awaitable<void> write_simple_error(std::uint16_t status);
    // The connection's own error page (`connection_error_page`), then the close.
    boost::asio::awaitable<void> write_error_page(std::uint16_t status, std::string_view message);
    // A head over the size limit: 414 with the error page while its request line is not yet
    // whole (the request target is what is too long), else the bare 431.
    boost::asio::awaitable<void> refuse_large_head();
    boost::asio::awaitable<void> close_gracefully(bool linger);
    // Shuts the socket's sending side, reads and drops what the client still sends until its
    // end (2 seconds at most), then closes.
    boost::asio::awaitable<void> linger_on_socket();
    boost::asio::awaitable<boost::system::error_code> write_bytes(std::string_view a, std::string_view b = {},
                                                                  std::string_view c = {});
    boost::asio::awaitable<boost::system::error_code> write_file(const core::FileRange& file, std::string_view head);
    boost::asio::awaitable<boost::system::error_code> raw_write(std::string_view a, std::string_view b = {},
                                                                std::string_view c = {});
    // A write in progress: the send timeout starts again from now.
    void send_progress();
    // The outcome of a write, which ends the send timeout: a write the watchdog cancelled for
    // want of progress is reported as timed out.
    boost::system::error_code send_outcome(boost::system::error_code ec);

    // Writes never overlap: an interim "100 Continue" asked for by a body read in another task
    // waits for (or holds back) the answer's own writes.
    struct WriteTurn {
        explicit WriteTurn(Http1Connection* c) : conn(c) { conn->write_busy_ = true; }
        WriteTurn(const WriteTurn&) = delete;
        WriteTurn& operator=(const WriteTurn&) = delete;
        ~WriteTurn() {
            conn->write_busy_ = false;
            conn->write_event_->notify();
        }
        Http1Connection* conn;
    };
    // Completes when no write is in progress; the caller then holds a `WriteTurn`.
    boost::asio::awaitable<void> wait_write_turn();

    void on_drain();
    // While draining, a wait for the next request ends at the drain's last-request deadline.
    void bound_idle_wait();
    void on_timeout();
    void ask_park() override;
    // Between requests: nothing buffered, nothing read ahead by the stream, no read running.
    bool parkable() const;
    void finish_body();
    void settle_buffered_body();
    void cork_begin() noexcept;
    void cork_end() noexcept;

    void start_watch();
    static void begin_deferred_watch(void* self);
    void issue_watch_read();
    void on_watch_read(const boost::system::error_code& ec, std::size_t n);
    void on_watch_ready(const boost::system::error_code& ec);
    // Ends the watch. With `carry` on a TLS stream a running read is left to become the next read.
    boost::asio::awaitable<void> stop_watch(bool carry = false);
    // Ends the watch by a plain call when no read of it is running (its start is still
    // deferred, or its read has ended): false when `stop_watch` must end or wait for one.
    bool stop_watch_now() noexcept;
    // Waits for a carried read to end; its bytes are in `buf_`, its error in `carried_ec_`.
    boost::asio::awaitable<void> finish_carried();

    static constexpr bool kTls = !is_plain_tcp_v<Stream>;
    static constexpr std::size_t kWatchChunk = 16384;

    static boost::asio::awaitable<void> run_upgrade(core::UpgradeHandler handler,
                                                    core::Result<core::UpgradedClient> client);

    Stream stream_;
    std::shared_ptr<const ServiceContext> ctx_;
    core::ConnInfo base_;
    bool detect_h2_;
    const bool takes_h2_;  // the listener also takes HTTP/2 with prior knowledge
    std::shared_ptr<boost::asio::cancellation_signal> hangup_;
    boost::asio::any_io_executor ex_;
    std::shared_ptr<Watchdog> watchdog_;
    Notifier::Registration drain_reg_;

    // Sized for a common request head; a larger one grows it (doubling).
    static constexpr std::size_t kHeadBuffer = 2048;
    ReadBuffer buf_{kHeadBuffer};
    std::optional<Http1RequestParser> parser_;
    std::shared_ptr<Http1BodyLink> link_;
    std::string head_;
    std::uint64_t requests_ = 0;

    bool may_park_ = false;
    Clock::time_point park_deadline_{};
    std::uint64_t tls_written_mark_ = 0;  // TLS: what the TLS layer had written when the wait began
    bool corked_ = false;
    bool idle_ = true;          // waiting for the first byte of a request
    bool draining_ = false;
    bool timed_out_ = false;
    bool in_exchange_ = false;
    bool body_done_ = true;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool response_started_ = false;
    bool broken_ = false;       // the request body could not be read: the connection is over
    std::optional<core::KirvoError> error_;

    // Hang-up watch.
    bool watching_ = false;
    bool watch_done_ = true;
    bool watch_stop_ = false;
    bool watch_deferred_ = false;  // started, its read not yet issued
    bool watch_waiting_ = false;   // TLS: waiting for readability, no read issued yet
    bool watch_readable_ = false;  // TLS: the socket became readable during this watch
    DelayedWatchStart watch_start_{&Http1Connection::begin_deferred_watch, this};
    bool hung_up_ = false;
    bool no_watch_ = false;     // TLS upgrade requests are not watched: their stream is handed over
    bool carried_ = false;      // TLS: a stopped watch read still running, to be the next read
    boost::system::error_code carried_ec_;
    std::unique_ptr<char[]> watch_buf_;
    std::optional<LocalEvent> watch_event_;

    bool write_busy_ = false;
    std::optional<LocalEvent> write_event_;
};

// ---------------------------------------------------------------------------------------------

namespace http1_detail {

// Whether the first line of `bytes` names some HTTP version.
inline bool first_line_names_http(std::string_view bytes) {
    return bytes.substr(0, bytes.find('\n')).find("HTTP/") != std::string_view::npos;
}

// A request line of a later HTTP/1 minor version ("HTTP/1.2"), which the parser refuses: its
// minor digit becomes "1" in place, and true is returned. A server answers such a request as
// the highest minor version it speaks (RFC 9110 section 2.5).
inline bool read_as_http11(std::span<char> bytes) {
    constexpr std::string_view kMajor = " HTTP/1.";
    const std::string_view text(bytes.data(), bytes.size());
    const std::size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos || eol < kMajor.size() + 1) return false;
    if (text.substr(eol - kMajor.size() - 1, kMajor.size()) != kMajor) return false;
    char& minor = bytes[eol - 1];
    if (minor < '2' || minor > '9') return false;
    minor = '1';
    return true;
}

// Whether the first line of `bytes` is a well-formed request line ("METHOD SP target SP
// HTTP/d.d", optionally ending in CR): a version the parser refuses there is one we do not
// speak (505); any other line the parser refuses is malformed (400).
inline bool well_formed_request_line(std::string_view bytes) {
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == 0 || last <= first + 1) return false;
    if (line.substr(first + 1, last - first - 1).find(' ') != std::string_view::npos) return false;
    const std::string_view version = line.substr(last + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

inline std::string_view parse_error_text(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec == http::error::header_limit) return "message head is too large";
    if (ec == http::error::bad_version) return "invalid HTTP version parsed";
    if (ec == http::error::bad_method) return "invalid HTTP method parsed";
    if (ec == http::error::bad_target) return "invalid URI";
    if (ec == http::error::bad_field || ec == http::error::bad_value) return "invalid HTTP header parsed";
    return "invalid HTTP request parsed";
}

}  // namespace http1_detail

template <class Stream>
boost::asio::awaitable<typename Http1Connection<Stream>::RunResult> Http1Connection<Stream>::run() {
    auto self = this->shared_from_this();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    ex_ = co_await boost::asio::this_coro::executor;
    watch_event_.emplace(ex_);
    write_event_.emplace(ex_);
    watchdog_ = Watchdog::create(ex_, [this] { on_timeout(); });
    std::weak_ptr<Http1Connection> weak = self;
    drain_reg_ = ctx_->tracker->on_drain([weak, ex = ex_] {
        boost::asio::post(ex, [weak] {
            if (auto s = weak.lock()) s->on_drain();
        });
    });
    draining_ = ctx_->tracker->draining();
    if (may_park_) watch(IdleParking::of(ex_), ex_);
    RunResult out = co_await serve();
    unwatch();
    if (out.outcome == Outcome::Closed) co_await stop_watch();
    if (link_) link_->source = nullptr;
    watchdog_->stop();
    drain_reg_.reset();
    co_return out;
}

template <class Stream>
void Http1Connection<Stream>::ask_park() {
    if constexpr (kTls) {
        // Cancelling a TLS read is safe only while it waits for the socket: if the TLS layer
        // wrote during this wait (an answer to a post-handshake message), that write may still
        // be running and is left alone.
        if (BIO_number_written(SSL_get_wbio(stream_.native_handle())) != tls_written_mark_) return;
    }
    boost::system::error_code ec;
    tcp_socket_of(stream_).cancel(ec);
}

template <class Stream>
void Http1Connection<Stream>::on_drain() {
    draining_ = true;
    // A client between requests may have sent its next one already: it is still read and
    // answered (closing the connection), but not waited for past the drain's deadline.
    if (idle_) bound_idle_wait();
}

template <class Stream>
void Http1Connection<Stream>::bound_idle_wait() {
    const Clock::time_point by = ctx_->tracker->last_request_deadline();
    if (by < watchdog_->deadline()) watchdog_->set_deadline(by);
}

template <class Stream>
void Http1Connection<Stream>::on_timeout() {
    timed_out_ = true;
    boost::system::error_code ec;
    tcp_socket_of(stream_).cancel(ec);
}

template <class Stream>
void Http1Connection<Stream>::cork_begin() noexcept {
    if (ctx_->settings.tcp_nopush && !corked_) {
        set_tcp_cork(tcp_socket_of(stream_).native_handle(), true);
        corked_ = true;
    }
}

template <class Stream>
void Http1Connection<Stream>::cork_end() noexcept {
    if (ctx_->settings.tcp_nopush && corked_) {
        set_tcp_cork(tcp_socket_of(stream_).native_handle(), false);
        corked_ = false;
    }
}

template <class Stream>
boost::asio::awaitable<typename Http1Connection<Stream>::RunResult> Http1Connection<Stream>::serve() {
    for (;;) {
        Head h = co_await read_head();
        if (h == Head::Closed) {
            // No request came before the drain's deadline: the client may be sending one right
            // now, and it must see the connection end, never a reset of that request. (The wait
            // was cancelled: a TLS stream is closed below its TLS layer.)
            if (draining_ && timed_out_) co_await linger_on_socket();
            co_return RunResult{};
        }
        if (h == Head::Http2) co_return RunResult{Outcome::Http2, {}};
        if (h == Head::Park) co_return RunResult{Outcome::Parked, {}};
        if (h == Head::Failed) co_return RunResult{Outcome::Closed, std::move(*error_)};

        Http1RequestParser& p = *parser_;
        if (p.version != 10 && p.version != 11) {
            co_await write_simple_error(505);
            co_return RunResult{Outcome::Closed, http1_error("invalid HTTP version parsed")};
        }
        const bool http10 = p.version == 10;
        const bool head_request = p.method == "HEAD";
        const bool keep_alive = p.keep_alive();
        const bool upgrade_request = p.upgrade();

        core::Request req;
        req.version = http10 ? core::HttpVersion::Http10 : core::HttpVersion::Http11;
        req.authority = target_authority(p.method, p.target);
        req.method = std::move(p.method);
        req.target = std::move(p.target);
        req.headers = std::move(p.headers);
        body_done_ = p.is_done();
        expect_continue_ = false;
        continue_sent_ = false;
        response_started_ = false;
        if (!body_done_) {
            p.eager(true);
            link_ = std::make_shared<Http1BodyLink>();
            link_->source = this;
            if (!p.chunked()) {
                if (auto cl = p.content_length()) link_->declared = *cl;
            }
            req.body = std::make_unique<Http1BodyStream>(link_);
            if (!http10) {
                const std::string* expect = req.headers.get("expect");
                expect_continue_ = expect && core::iequals(*expect, "100-continue");
            }
        }

        // The connection's facts serve its requests one at a time; only the request's number
        // changes, so they are not copied for each.
        base_.request_index = ++requests_;
        in_exchange_ = true;
        no_watch_ = kTls && upgrade_request;
        if (body_done_) start_watch();
        // The pipeline runs by a plain call; only an answer that must wait takes a coroutine.
        core::Response resp;
        if (ctx_->step_handler) {
            RequestStep step = call_step_handler(ctx_->step_handler, std::move(req), base_, base_.request_index);
            if (auto* ready = std::get_if<0>(&step)) resp = served_answer(std::move(*ready));
            else resp = co_await serve_step(std::move(step));
        } else {
            resp = co_await serve_request(ctx_->handler, std::move(req), base_);
        }

        Written w;
        if (!hung_up_ && !broken_) {
            // Most answers go out by a plain call, without a coroutine of their own.
            std::optional<http1_detail::HeadLoan> loan;
            std::string_view lead;
            std::string_view rest;
            std::optional<BodyPart> taken;
            // Once: a stream's size may count only what it has not given yet.
            const ResponseFraming framing = frame_response(resp, head_request);
            switch (write_response_now(resp, framing, keep_alive, http10, w, loan, lead, rest, taken)) {
                case Quick::Done: break;
                case Quick::Partly:
                    if (auto ec = co_await write_bytes(lead, rest)) {
                        error_ = http1_io_error("error writing to connection", ec);
                        w.ok = false;
                    } else {
                        cork_end();
                    }
                    break;
                case Quick::No:
                    w = co_await write_response(resp, framing, keep_alive, http10, upgrade_request,
                                                std::move(taken));
                    break;
            }
        }
        in_exchange_ = false;
        if (!w.upgraded) {
            const bool next = w.ok && !hung_up_ && !broken_ && w.keep_alive && body_done_;
            if (!stop_watch_now()) co_await stop_watch(next);
        }
        if (link_) {
            link_->source = nullptr;
            link_.reset();
        }
        if (w.upgraded) co_return RunResult{Outcome::Upgraded, {}};
        if (broken_) co_return RunResult{Outcome::Closed, std::move(*error_)};
        if (hung_up_) {
            // A client that hangs up once its answer is complete simply closed the connection.
            if (response_started_ && w.ok) co_return RunResult{};
            co_return RunResult{Outcome::Closed, http1_error(kEngineIncomplete)};
        }
        if (!w.ok) co_return RunResult{Outcome::Closed, std::move(*error_)};
        // An answer whose head promised keep-alive before a drain started is followed, as on
        // any connection waiting between requests in a drain, by a wait for a last request up
        // to the drain's deadline: the client may be sending it already.
        if (!w.keep_alive || !body_done_) {
            // A client that asked to close and has nothing more in flight reads the answer and
            // closes its end; only one that may still be sending needs the lingering close. (TLS
            // always says close_notify and waits briefly for the client's.)
            const bool client_done = !keep_alive && body_done_ && buf_.empty();
            co_await close_gracefully(kTls || !client_done);
            co_return RunResult{};
        }
        parser_.reset();
        answered();
    }
}

template <class Stream>
bool Http1Connection<Stream>::parkable() const {
    if (!buf_.empty() || carried_ || watching_ || draining_ || corked_ || hung_up_) return false;
    return holds_no_bytes(stream_);
}

template <class Stream>
boost::asio::awaitable<typename Http1Connection<Stream>::Head> Http1Connection<Stream>::read_head() {
    namespace http = boost::beast::http;
    parser_.emplace(kHttp1HeadLimit);
    idle_ = buf_.empty();
    timed_out_ = false;
    watchdog_->set_deadline(deadline_after(ctx_->settings.http1_header_read_timeout));
    bool yielded = false;  // the wait for a next request gave way to the loop's other tasks
    for (;;) {
        if (!buf_.empty()) {
            bool need_read = false;
            if (detect_h2_) {
                std::string_view v = buf_.view();
                std::size_t m = std::min(v.size(), kHttp2Preface.size());
                if (v.substr(0, m) == kHttp2Preface.substr(0, m)) {
                    if (m == kHttp2Preface.size()) {
                        watchdog_->clear();
                        co_return Head::Http2;
                    }
                    need_read = true;
                } else {
                    detect_h2_ = false;
                }
            }
            if (!need_read) {
                boost::system::error_code ec;
                std::size_t n = core::put_within_head_limit(
                    *parser_, kHttp1HeadLimit, boost::asio::buffer(buf_.view().data(), buf_.size()), ec);
                buf_.consume(n);
                if (!ec && parser_->is_header_done()) {
                    watchdog_->clear();
                    idle_ = false;
                    detect_h2_ = false;
                    co_return Head::Ready;
                }
                if (ec == http::error::bad_version && http1_detail::read_as_http11(buf_.bytes())) {
                    // Nothing of it was taken: parsed again, from the start.
                    parser_.emplace(kHttp1HeadLimit);
                    continue;
                }
                if (ec && ec != http::error::need_more) {
                    watchdog_->clear();
                    if (ec == http::error::bad_version && takes_h2_ && requests_ == 0 &&
                        !http1_detail::first_line_names_http(buf_.view())) {
                        // A first line with no HTTP version at all, where HTTP/2 may open with
                        // its preface, most likely comes from an HTTP/2 client whose preface
                        // went wrong: an HTTP/1 answer would only read as garbage frames to it,
                        // and ending the connection is what it expects (RFC 9113 3.4).
                        error_ = http1_error("invalid connection preface");
                        co_return Head::Failed;
                    }
                    if (ec == http::error::header_limit) co_await refuse_large_head();
                    else co_await write_simple_error(
                        ec == http::error::bad_version && http1_detail::well_formed_request_line(buf_.view()) ? 505
                                                                                                           : 400);
                    error_ = http1_error(http1_detail::parse_error_text(ec));
                    co_return Head::Failed;
                }
            }
        }
        if (draining_ && idle_) bound_idle_wait();
        boost::system::error_code ec;
        std::size_t n = 0;
        bool committed = false;
        if (carried_) {
            const std::size_t before = buf_.size();
            co_await finish_carried();
            ec = std::exchange(carried_ec_, {});
            n = buf_.size() - before;
            committed = true;
        } else if (idle_ && requests_ > 0 && !yielded) {
            // A read tries the socket at once. Right after an answer the client has seldom sent
            // its next request yet, so that try mostly fails and costs a system call for
            // nothing. The connection first lets every other ready task of its loop run: a busy
            // loop gives the client that time, an idle one returns here at once. (Nothing is
            // read or waited for meanwhile, so no byte or close can be missed.)
            yielded = true;
            co_await boost::asio::post(ex_, core::use_nothrow);
            // A deadline or drain that came meanwhile found no read to cancel.
            if (timed_out_) co_return Head::Closed;
            continue;
        } else {
            if (idle_ && park_at_once() && !parser_->got_some() && parkable()) {
                // Parked without a read: the parking's readiness set is level-triggered, so
                // bytes or an end that already arrived wake the connection at once. Only after
                // an answer in this task: a connection just woken reads what woke it first.
                park_deadline_ = watchdog_->deadline();
                watchdog_->clear();
                co_return Head::Park;
            }
            buf_.shrink_when_empty(kHeadBuffer);
            if (!buf_.prepare(buf_.size() < kHeadBuffer / 2 ? kHeadBuffer / 2 : kHeadBuffer, kHttp1HeadLimit + 4096)) {
                watchdog_->clear();
                co_await refuse_large_head();
                error_ = http1_error("message head is too large");
                co_return Head::Failed;
            }
            // Only a wait for a next request may be asked to park; the mark is all it costs.
            const bool between = idle_ && requests_ > 0;
            if (between) {
                idle_begin();
                if constexpr (kTls) tls_written_mark_ = BIO_number_written(SSL_get_wbio(stream_.native_handle()));
            }
            if constexpr (kTls) {
                std::tie(ec, n) = co_await stream_.async_read_some(buf_.tail(), core::use_nothrow);
            } else {
                // Read by a plain call when the bytes are here (the yield above mostly gives
                // them the time), else once the socket says they are; a socket known to be empty
                // is not tried. A connection kept past its first answer has the client's end
                // reported with readiness, which lets a read that empties it know it.
                auto& sock = tcp_socket_of(stream_);
                if (between) core::report_peer_end(sock);
                if (!core::try_receive(sock, buf_.tail(), ec, n))
                    std::tie(ec, n) = co_await core::recv_when_ready(sock, buf_.tail());
            }
            if (between) idle_end();
        }
        const bool nothing_yet = buf_.empty() && !parser_->got_some() && n == 0;
        if (timed_out_) {
            if (nothing_yet) co_return Head::Closed;
            error_ = http1_error("read header from client timeout");
            co_return Head::Failed;
        }
        if (take_park_request() && ec == boost::asio::error::operation_aborted) {
            // The sweep cancelled the wait. A read that had already completed with bytes is
            // served above as usual; one that was cancelled took nothing from the socket.
            if (nothing_yet && parkable()) {
                park_deadline_ = watchdog_->deadline();
                watchdog_->clear();
                co_return Head::Park;
            }
            continue;
        }
        if (ec) {
            watchdog_->clear();
            // A client that closes or resets an idle connection has simply left.
            if (nothing_yet && peer_went_away(ec)) co_return Head::Closed;
            error_ = http1_io_error("error reading from connection", ec);
            co_return Head::Failed;
        }
        if (!committed) buf_.commit(n);
        idle_ = false;
    }
}

template <class Stream>
void Http1Connection<Stream>::settle_buffered_body() {
    // The handler left (part of) the body unread: take what is already buffered, without waiting.
    namespace http = boost::beast::http;
    std::string discard;
    while (!body_done_ && !buf_.empty()) {
        discard.clear();
        parser_->set_body_sink(&discard, 1u << 20);
        boost::system::error_code ec;
        std::size_t n = parser_->put(boost::asio::buffer(buf_.view().data(), buf_.size()), ec);
        parser_->set_body_sink(nullptr, 0);
        buf_.consume(n);
        if (parser_->is_done()) {
            body_done_ = true;
            break;
        }
        if ((ec && ec != http::error::need_more) || n == 0) break;
    }
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::run_upgrade(core::UpgradeHandler handler,
                                                                  core::Result<core::UpgradedClient> client) {
    co_await handler(std::move(client));
}

template <class Stream>
void Http1Connection<Stream>::finish_body() {
    body_done_ = true;
    if (link_) {
        link_->ended = true;
        link_->trailers = std::move(parser_->trailers);
    }
    if (in_exchange_) start_watch();
}

template <class Stream>
boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> Http1Connection<Stream>::next_body_chunk() {
    namespace http = boost::beast::http;
    using Out = core::Result<std::optional<core::BodyChunk>>;
    if (body_done_) co_return Out(std::optional<core::BodyChunk>{});
    if (broken_) co_return Out(*error_);
    if (expect_continue_ && !continue_sent_ && !response_started_) {
        continue_sent_ = true;
        auto ec = co_await write_bytes(kContinueHead);
        if (ec) {
            broken_ = true;
            error_ = http1_io_error("error writing to connection", ec);
            co_return Out(*error_);
        }
        if (ctx_->settings.tcp_nopush && corked_) {
            // Push the interim answer out now; the final answer is corked again when it starts.
            set_tcp_cork(tcp_socket_of(stream_).native_handle(), false);
            corked_ = false;
        }
    }
    constexpr std::size_t kChunk = 65536;
    std::string chunk;
    for (;;) {
        if (!buf_.empty()) {
            parser_->set_body_sink(&chunk, kChunk - chunk.size());
            boost::system::error_code ec;
            std::size_t n = parser_->put(boost::asio::buffer(buf_.view().data(), buf_.size()), ec);
            parser_->set_body_sink(nullptr, 0);
            buf_.consume(n);
            if (parser_->is_done()) {
                finish_body();
                break;
            }
            if (ec && ec != http::error::need_more) {
                broken_ = true;
                error_ = http1_error("invalid request body", ec);
                co_return Out(*error_);
            }
            if (!chunk.empty()) break;
            if (n > 0 && !buf_.empty()) continue;
        }
        if (carried_) {
            co_await finish_carried();
            if (auto cec = std::exchange(carried_ec_, {})) {
                broken_ = true;
                error_ = http1_io_error("error reading a body from connection", cec);
                co_return Out(*error_);
            }
            continue;
        }
        buf_.prepare(16384, 1u << 20);
        auto [ec, n] = co_await stream_.async_read_some(buf_.tail(), core::use_nothrow);
        if (ec) {
            broken_ = true;
            error_ = http1_io_error("error reading a body from connection", ec);
            co_return Out(*error_);
        }
        buf_.commit(n);
    }
    if (link_) link_->yielded += chunk.size();
    if (chunk.empty()) co_return Out(std::optional<core::BodyChunk>{});
    co_return Out(std::optional<core::BodyChunk>{core::BodyChunk{std::move(chunk)}});
}

// ---- hang-up watch ----

template <class Stream>
void Http1Connection<Stream>::start_watch() {
    if (no_watch_ || hung_up_) return;
    if (carried_) {
        // The read carried over from the previous exchange watches this one.
        carried_ = false;
        if (!watch_done_) {
            watch_stop_ = false;
            return;
        }
        watching_ = false;
        if (std::exchange(carried_ec_, {})) {
            hung_up_ = true;
            return;
        }
    }
    if (watching_) return;
    watching_ = true;
    watch_done_ = false;
    watch_stop_ = false;
    // The read starts only once the exchange has gone on for a while: one that is answered
    // before (a static file, a quick backend) costs no read that finds nothing.
    watch_deferred_ = true;
    watch_readable_ = false;
    watch_start_.schedule(ex_);
}

template <class Stream>
void Http1Connection<Stream>::begin_deferred_watch(void* self) {
    auto* c = static_cast<Http1Connection*>(self);
    if (!c->watch_deferred_) return;
    c->watch_deferred_ = false;
    c->issue_watch_read();
}

template <class Stream>
void Http1Connection<Stream>::issue_watch_read() {
    // A client that pipelines more than the buffer holds is not watched any further.
    auto done = [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->on_watch_read(ec, n);
    };
    if constexpr (kTls) {
        if (buf_.size() >= (1u << 20)) {
            watch_done_ = true;
            watch_event_->notify();
            return;
        }
        if (!watch_readable_) {
            // Nothing to read yet: wait for the socket, so that an exchange that ends first can
            // cancel the wait and leave no read running on the stream.
            watch_waiting_ = true;
            tcp_socket_of(stream_).async_wait(
                boost::asio::ip::tcp::socket::wait_read,
                [self = this->shared_from_this()](const boost::system::error_code& ec) { self->on_watch_ready(ec); });
            return;
        }
        if (!watch_buf_) watch_buf_.reset(new char[kWatchChunk]);
        stream_.async_read_some(boost::asio::buffer(watch_buf_.get(), kWatchChunk), std::move(done));
    } else {
        if (!buf_.prepare(1, 1u << 20)) {
            watch_done_ = true;
            watch_event_->notify();
            return;
        }
        stream_.async_read_some(buf_.tail(), std::move(done));
    }
}

template <class Stream>
void Http1Connection<Stream>::on_watch_ready(const boost::system::error_code& ec) {
    watch_waiting_ = false;
    if (ec) {
        on_watch_read(ec, 0);
        return;
    }
    if (watch_stop_) {
        watch_done_ = true;
        watch_event_->notify();
        return;
    }
    watch_readable_ = true;
    issue_watch_read();
}

template <class Stream>
void Http1Connection<Stream>::on_watch_read(const boost::system::error_code& ec, std::size_t n) {
    if (!ec) {
        if constexpr (kTls) buf_.append(std::string_view(watch_buf_.get(), n));
        else buf_.commit(n);
        if (!watch_stop_) {
            issue_watch_read();
            return;
        }
    } else if (carried_) {
        // No request is waiting: this is the outcome of the connection's next read.
        carried_ec_ = ec;
    } else if (ec != boost::asio::error::operation_aborted || (!watch_stop_ && !timed_out_)) {
        // End of stream or a failure: the client is gone. Cancel whatever the request awaits.
        // (A read cancelled by the send timeout is no hang-up: the answer's write reports it.)
        hung_up_ = true;
        if (hangup_) hangup_->emit(boost::asio::cancellation_type::terminal);
    }
    watch_done_ = true;
    watch_event_->notify();
}

template <class Stream>
bool Http1Connection<Stream>::stop_watch_now() noexcept {
    if (!watching_) return true;
    if (watch_deferred_) {
        // Its read never started.
        watch_deferred_ = false;
        watch_start_.cancel();
        watch_done_ = true;
    } else if (!watch_done_) {
        return false;
    }
    watch_stop_ = true;
    watching_ = false;
    carried_ = false;
    return true;
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::stop_watch(bool carry) {
    if (stop_watch_now()) co_return;
    watch_stop_ = true;
    if (!watch_done_) {
        if constexpr (kTls) {
            if (carry && !watch_waiting_) {
                carried_ = true;
                co_return;
            }
        }
        boost::system::error_code ec;
        tcp_socket_of(stream_).cancel(ec);
    }
    while (!watch_done_) (void)co_await watch_event_->wait();
    watching_ = false;
    carried_ = false;
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::finish_carried() {
    while (!watch_done_) (void)co_await watch_event_->wait();
    carried_ = false;
    watching_ = false;
}

}  // namespace kirvo::serving

#include "serving/http1_write.hpp"

namespace kirvo::serving {

extern template class Http1Connection<boost::asio::ip::tcp::socket>;

}  // namespace kirvo::serving
