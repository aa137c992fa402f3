#include "proxy/http1_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/head_limit.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace kirvo::router {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 96 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kUsualFields = 16;
constexpr std::string_view kIncomplete = "connection closed before message completed";

core::KirvoError h1_error(std::string text) { return core::KirvoError::http_engine("http1", std::move(text)); }

// Beast's response parser filling our header maps; body bytes land in a sink with room.
class ResponseParser final : public http::basic_parser<false> {
public:
    ResponseParser() {
        header_limit(kHeaderLimit);
        body_limit(boost::none);
        // Room for a usual answer head's fields: the list is not regrown field by field.
        headers.reserve(kUsualFields);
    }
    std::uint16_t status = 0;
    int version = 11;
    core::HeaderMap headers;
    core::HeaderMap trailers;
    // Bytes of the head taken so far (see `core::put_within_head_limit`).
    std::size_t head_seen = 0;

    void set_sink(std::string* sink, std::size_t room) noexcept {
        sink_ = sink;
        room_ = room;
    }

private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view, int ver, error_code&) override {
        status = static_cast<std::uint16_t>(code);
        version = ver;
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code&) override {
        (head_done_ ? trailers : headers)
            .append_copy(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override { head_done_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(boost::beast::string_view body, error_code& ec) {
        if (!sink_) {
            ec = http::error::need_more;
            return 0;
        }
        const std::size_t n = std::min(body.size(), room_);
        sink_->append(body.data(), n);
        room_ -= n;
        if (n < body.size()) ec = http::error::need_more;
        return n;
    }

    bool head_done_ = false;
    std::string* sink_ = nullptr;
    std::size_t room_ = 0;
};

bool went_away(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// The steps of one exchange, with access to the connection's buffer.
struct H1Exchanger {
    static std::string_view unread(H1Connection& c) { return c.in_.unread(); }
    static void consume(H1Connection& c, std::size_t n) { c.in_.consume(n); }
    // A read of more bytes behind the unread ones, awaited by the caller itself (no coroutine
    // frame of its own); `took` counts what it brought.
    static auto read_more(H1Connection& c) {
        const std::span<char> room = c.in_.room(kReadChunk);
        return c.transport_.read_some(asio::buffer(room.data(), room.size()));
    }
    // What has already arrived is read by a plain call: an awaited read that completes at once
    // still makes a trip through the event loop. False when `read_arriving` must wait for it.
    static bool read_now(H1Connection& c, error_code& ec, std::size_t& n) noexcept {
        const std::span<char> room = c.in_.room(kReadChunk);
        return c.transport_.read_now(asio::buffer(room.data(), room.size()), ec, n);
    }
    // After `read_now` found nothing: waits for the socket to be readable and reads (an awaited
    // read would first try, and fail, once more).
    static asio::awaitable<std::tuple<error_code, std::size_t>> read_arriving(H1Connection& c) {
        if (c.transport_.is_tls()) return read_more(c);
        const std::span<char> room = c.in_.room(kReadChunk);
        return core::recv_when_ready(c.transport_.socket(), asio::buffer(room.data(), room.size()));
    }
    static void took(H1Connection& c, const error_code& ec, std::size_t n) noexcept { c.in_.commit(ec ? 0 : n); }
    // Feeds the unread bytes to the parser; an error other than "need more" is a protocol error.
    static error_code feed(H1Connection& c, ResponseParser& p) {
        error_code ec;
        const auto data = unread(c);
        if (data.empty()) return ec;
        const std::size_t n = core::put_within_head_limit(p, kHeaderLimit, asio::buffer(data.data(), data.size()), ec);
        consume(c, n);
        if (ec == http::error::need_more) ec = {};
        return ec;
    }
};

namespace {

// The response body, pulled from the connection; the connection goes back to its pool after a
// clean end and is closed when the body is dropped before it. It is made when the request goes
// out and holds the parser of the answer's head as well (one allocation per exchange): dropped
// before the head is complete, it closes the connection too.
class H1ResponseBody final : public core::BodyStream {
public:
    H1ResponseBody(std::shared_ptr<H1Connection> c, ReuseFn reuse) : c_(std::move(c)), reuse_(std::move(reuse)) {
        p_.emplace();
    }
    ~H1ResponseBody() override {
        if (!done_ && c_) c_->abort();
    }

    ResponseParser& parser() noexcept { return *p_; }
    // A fresh parser for the answer after an interim one.
    ResponseParser& restart() {
        p_.emplace();
        return *p_;
    }
    void close_after(bool close) noexcept { close_after_ = close; }
    // The connection leaves with an upgrade: dropping the body no longer closes it.
    void release() noexcept { c_.reset(); }

    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        for (;;) {
            if (auto ready = next_now()) co_return std::move(*ready);
            error_code ec;
            std::size_t n = 0;
            if (!H1Exchanger::read_now(*c_, ec, n)) std::tie(ec, n) = co_await H1Exchanger::read_arriving(*c_);
            H1Exchanger::took(*c_, ec, n);
            if (ec == asio::error::eof && p_->need_eof()) {
                // A body delimited by the end of the connection ends cleanly here.
                error_code eec;
                p_->put_eof(eec);
                close_after_ = true;
                continue;
            }
            if (ec) {
                if (c_->source_error_) co_return fail(*c_->source_error_);
                if (went_away(ec)) co_return fail(h1_error(std::string(kIncomplete)));
                co_return fail(h1_error(fmt::format("error reading a body from connection: {}", ec.message())));
            }
        }
    }
    // The parse of what the connection already holds: a chunk, the end, an error, or nothing
    // when more must be read first.
    std::optional<core::Result<std::optional<core::BodyChunk>>> next_now() override {
        using Out = core::Result<std::optional<core::BodyChunk>>;
        if (done_) return Out(std::optional<core::BodyChunk>{});
        if (failed_) return Out(*failed_);
        std::string chunk;
        if (!p_->is_done() && !H1Exchanger::unread(*c_).empty()) {
            p_->set_sink(&chunk, kBodyChunk);
            error_code ec = H1Exchanger::feed(*c_, *p_);
            p_->set_sink(nullptr, 0);
            if (ec) return Out(fail(h1_error(fmt::format("invalid response body: {}", ec.message()))));
        }
        if (p_->is_done()) {
            finish();
            if (!chunk.empty()) return Out(std::optional<core::BodyChunk>{core::BodyChunk{std::move(chunk)}});
            return Out(std::optional<core::BodyChunk>{});
        }
        if (!chunk.empty()) return Out(std::optional<core::BodyChunk>{core::BodyChunk{std::move(chunk)}});
        return std::nullopt;
    }
    std::optional<std::uint64_t> size_hint() const override {
        if (done_) return 0;
        if (p_->chunked()) return std::nullopt;
        const auto left = p_->content_length_remaining();
        if (!left) return std::nullopt;
        return *left;
    }
    const core::HeaderMap* trailers() const override { return done_ && !p_->trailers.empty() ? &p_->trailers : nullptr; }

    // Every byte still to come is already in the connection's buffer.
    bool all_received() const noexcept {
        if (done_) return true;
        if (failed_ || !c_ || p_->chunked()) return false;
        const auto left = p_->content_length_remaining();
        return left && *left <= H1Exchanger::unread(*c_).size();
    }

private:
    core::KirvoError fail(core::KirvoError e) {
        failed_ = e;
        c_->abort();
        return e;
    }
    void finish() {
        done_ = true;
        auto c = std::move(c_);
        const bool reusable = !close_after_ && p_->keep_alive() && !c->broken_ && !c->writer_running_ &&
                              !c->writer_failed_ && H1Exchanger::unread(*c).empty();
        if (reusable && reuse_) reuse_(std::move(c));
        else c->abort();
    }

    std::shared_ptr<H1Connection> c_;
    std::optional<ResponseParser> p_;
    ReuseFn reuse_;
    bool close_after_ = false;
    bool done_ = false;
    std::optional<core::KirvoError> failed_;
};

}  // namespace

bool body_already_received(const core::BodyStream& stream) noexcept {
    const auto* body = dynamic_cast<const H1ResponseBody*>(&stream);
    return body != nullptr && body->all_received();
}

void H1Connection::abort() noexcept {
    broken_ = true;
    if (writer_running_) writer_cancel_.emit(asio::cancellation_type::terminal);
    transport_.close();
}

std::span<char> ReadBuffer::room(std::size_t want) {
    if (begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (capacity_ - end_ < want) {
        const std::size_t capacity = std::max(capacity_ * 2, end_ + want);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    return {data_.get() + end_, capacity_ - end_};
}

namespace {

// Writes the request body behind its head, framed by length or in chunks.
asio::awaitable<void> write_body(std::shared_ptr<H1Connection> c, core::BodyStreamPtr body, bool chunked,
                                 std::optional<std::uint64_t> length);

}  // namespace

core::Status http1_request_head(const core::Request& req, const Origin& origin, bool& chunked,
                                 std::optional<std::uint64_t>& length, std::string& head) {
    chunked = false;
    length.reset();
    auto target = origin_form_target(req.target);
    if (!target.ok()) return target.error();
    const bool v10 = req.version == core::HttpVersion::Http10;
    head.clear();
    head.reserve(256 + req.headers.size() * 48);
    head += req.method;
    head += ' ';
    head += *target;
    head += v10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [name, value] : req.headers) {
        if (name == "host") has_host = true;
        if (name == "content-length") {
            auto n = core::parse_plain_u64(core::trim_ascii(value));
            if (!n) return h1_error("invalid content-length in request");
            if (length && *length != *n) return h1_error("conflicting content-length values in request");
            length = *n;
        }
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!has_host) {
        head += "host: ";
        head += origin.authority();
        head += "\r\n";
    }
    if (req.body && !length) {
        if (auto hint = req.body->size_hint()) {
            length = *hint;
            head += fmt::format("content-length: {}\r\n", *hint);
        } else if (!v10) {
            chunked = true;
            head += "transfer-encoding: chunked\r\n";
        } else {
            return h1_error("a request body of unknown length cannot be sent over HTTP/1.0");
        }
    }
    head += "\r\n";
    return {};
}

asio::awaitable<H1ExchangeResult> http1_exchange(std::shared_ptr<H1Connection> conn, core::Request& req,
                                                 const Origin& origin, ReuseFn reuse, bool replay_if_stale) {
    H1ExchangeResult out;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    // The head is built in the connection's own buffer, which keeps its room for the next one.
    if (auto head = http1_request_head(req, origin, chunked, length, conn->head_out_); !head.ok()) {
        out.result = head.error();
        co_return out;
    }
    // Whatever ends this exchange early drops the body, which closes the connection; a clean
    // one hands the body on.
    auto body = std::make_shared<H1ResponseBody>(conn, std::move(reuse));

    const bool head_request = req.method == "HEAD";
    const std::string_view head_bytes = conn->head_out_;
    error_code send_ec;
    const std::size_t sent = conn->transport().send_now(head_bytes, send_ec);
    if (!send_ec && sent < head_bytes.size())
        send_ec = co_await conn->transport().write_all(head_bytes.substr(sent));
    if (send_ec) {
        if (conn->reused() && went_away(send_ec)) out.retry = true;
        out.result = h1_error(fmt::format("error writing a request to connection: {}", send_ec.message()));
        co_return out;
    }
    const auto ex = co_await asio::this_coro::executor;
    // Whether the first read comes after a turn of the loop (see below).
    bool turned = false;
    if (sent == head_bytes.size()) {
        // The answer cannot be there yet: a read now would find nothing and cost a system call.
        // The work already waiting on this thread (other connections) goes first, which gives
        // the backend the time to answer.
        co_await asio::post(ex, asio::use_awaitable);
        turned = true;
    }
    if (req.body) {
        conn->writer_running_ = true;
        // The completion handler keeps the connection, whose signal the task's cancellation
        // slot refers to until after the task body has ended.
        asio::co_spawn(ex, write_body(conn, std::move(req.body), chunked, length),
                       asio::bind_cancellation_slot(conn->writer_cancel_.slot(), [conn](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               logging::debug("kirvo::router", "request body writer ended",
                                              {{"message", std::string(ex.what())}});
                           }
                       }));
    }

    ResponseParser* p = &body->parser();
    if (head_request) p->skip(true);
    bool answered = false;  // a byte of the answer came
    for (;;) {
        if (auto ec = H1Exchanger::feed(*conn, *p)) {
            out.result = h1_error(fmt::format("invalid response head: {}", ec.message()));
            co_return out;
        }
        if (p->is_header_done()) {
            if (p->status >= 100 && p->status < 200 && p->status != 101) {
                // Interim answers are not passed on; the final one follows.
                p = &body->restart();
                if (head_request) p->skip(true);
                continue;
            }
            break;
        }
        error_code ec;
        std::size_t n = 0;
        const bool after_turn = std::exchange(turned, false);
        bool got = H1Exchanger::read_now(*conn, ec, n);
        if (!got && after_turn) {
            // Still nothing after that turn (the request went out near the end of it): one more
            // turn. A wait for the socket would be answered by the loop's next poll and served in
            // that poll's order, on a busy thread most of a pass later than this turn's end.
            co_await asio::post(ex, asio::use_awaitable);
            got = H1Exchanger::read_now(*conn, ec, n);
        }
        if (!got) std::tie(ec, n) = co_await H1Exchanger::read_arriving(*conn);
        H1Exchanger::took(*conn, ec, n);
        if (!ec && n > 0) answered = true;
        if (ec) {
            // A pooled connection the backend closed while it lay idle: the request (without
            // body, so still whole) goes out again on another one.
            if (replay_if_stale && conn->reused() && !answered && !req.body && went_away(ec)) out.retry = true;
            if (conn->source_error_) out.result = *conn->source_error_;
            else if (went_away(ec)) out.result = h1_error(std::string(kIncomplete));
            else out.result = h1_error(fmt::format("error reading a response from connection: {}", ec.message()));
            co_return out;
        }
    }

    ClientResponse cr;
    cr.response.status = p->status;
    cr.response.headers = std::move(p->headers);
    if (p->status == 101) {
        // The connection now belongs to the upgrade: the bytes behind the head go with it.
        std::string rest(H1Exchanger::unread(*conn));
        body->release();
        cr.upgraded = std::make_unique<TransportByteStream>(std::move(conn->transport()), std::move(rest));
        out.result = std::move(cr);
        co_return out;
    }
    p->eager(true);
    body->close_after(p->version < 11 && !p->keep_alive());
    if (p->is_done()) {
        // No body (HEAD, 204, 304, an empty length): the exchange is over once the request body
        // is. Nothing is left to read, so the end is known at once.
        (void)body->next_now();
    } else {
        cr.response.body = core::Body(std::shared_ptr<core::BodyStream>(std::move(body)));
    }
    out.result = std::move(cr);
    co_return out;
}

namespace {

asio::awaitable<void> write_body(std::shared_ptr<H1Connection> c, core::BodyStreamPtr body, bool chunked,
                                 std::optional<std::uint64_t> length) {
    co_await asio::this_coro::throw_if_cancelled(false);
    struct Done {
        H1Connection* c;
        ~Done() { c->writer_running_ = false; }
    } done{c.get()};
    std::uint64_t sent = 0;
    auto source_failed = [&](core::KirvoError e) {
        c->source_error_ = std::move(e);
        c->writer_failed_ = true;
        c->abort();
    };
    for (;;) {
        auto r = co_await body->next();
        if (!r.ok()) {
            source_failed(core::KirvoError::http_engine("http1", "error from the request body: " + r.error().display()));
            co_return;
        }
        if (!r.value()) break;
        auto bytes = core::chunk_bytes(std::move(*r.value()));
        if (!bytes.ok()) {
            source_failed(core::KirvoError::http_engine("http1", "error from the request body: " + bytes.error().display()));
            co_return;
        }
        if (bytes->empty()) continue;
        if (length && sent + bytes->size() > *length) {
            source_failed(h1_error("request body longer than its content-length"));
            co_return;
        }
        error_code ec;
        if (chunked) {
            const std::string size_line = fmt::format("{:x}\r\n", bytes->size());
            const asio::const_buffer parts[] = {asio::buffer(size_line), asio::buffer(*bytes), asio::buffer("\r\n", 2)};
            ec = co_await c->transport().write_all(parts);
        } else {
            ec = co_await c->transport().write_all(*bytes);
        }
        if (ec) {
            // The backend may already have answered (and stopped reading): its answer still counts.
            c->writer_failed_ = true;
            co_return;
        }
        sent += bytes->size();
    }
    if (length && sent != *length) {
        source_failed(h1_error("request body shorter than its content-length"));
        co_return;
    }
    if (chunked) {
        std::string last = "0\r\n";
        if (const core::HeaderMap* t = body->trailers()) {
            for (const auto& [name, value] : *t) {
                last += name;
                last += ": ";
                last += value;
                last += "\r\n";
            }
        }
        last += "\r\n";
        if (co_await c->transport().write_all(last)) c->writer_failed_ = true;
    }
}

}  // namespace

}  // namespace kirvo::router
