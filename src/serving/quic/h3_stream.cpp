#include "serving/quic/h3_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <nghttp3/nghttp3.h>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "serving/h2_engine.hpp"
#include "serving/response_head.hpp"

namespace kirvo::serving::quic {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kFileChunk = kH2ReadBlock;  // a block of the thread's spares
// Request fields viewed from the stack; longer lists take a vector.
constexpr std::size_t kInlineFields = 32;

// The request body: flow-control credit goes back to the client only for the bytes handed out.
class H3BodyStream final : public core::BodyStream {
public:
    explicit H3BodyStream(std::shared_ptr<H3Stream> st) : st_(std::move(st)) {}

    ~H3BodyStream() override {
        st_->body_reader = false;
        std::uint64_t left = 0;
        for (std::size_t i = 0; i < st_->body_in.size(); ++i) left += st_->body_in[i].size();
        st_->body_in.clear();
        if (auto c = st_->conn.lock(); c && left > 0) c->consumed(*st_, static_cast<std::size_t>(left));
    }

    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        using Out = core::Result<std::optional<core::BodyChunk>>;
        for (;;) {
            if (!st_->body_in.empty()) {
                std::string chunk = std::move(st_->body_in.front());
                st_->body_in.pop_front();
                if (auto c = st_->conn.lock()) c->consumed(*st_, chunk.size());
                co_return Out(std::optional<core::BodyChunk>{core::BodyChunk{std::move(chunk)}});
            }
            if (st_->body_eof) co_return Out(std::optional<core::BodyChunk>{});
            if (st_->closed || st_->conn.expired()) {
                co_return Out(core::KirvoError::io(core::IoError::custom(ECONNRESET, "http3 request body disconnected")));
            }
            if (!st_->body_event) {
                const asio::any_io_executor ex = co_await asio::this_coro::executor;
                st_->body_event = std::make_unique<LocalEvent>(ex);
            }
            if (!co_await st_->body_event->wait()) {
                co_return Out(core::KirvoError::io(core::IoError::custom(ECANCELED, "request body read canceled")));
            }
        }
    }

private:
    std::shared_ptr<H3Stream> st_;
};

// Queues `piece` on the stream; false when the stream or its connection went away. Pieces are
// built and moved here, outside the coroutine bodies.
bool queue_piece(H3Stream& st, OutPiece& piece) {
    auto c = st.conn.lock();
    if (st.closed || !c) return false;
    c->queued(st, piece.bytes().size());
    st.out.push_back(std::move(piece));
    c->resume(st);
    return true;
}

bool queue_owned(H3Stream& st, std::string& bytes) {
    OutPiece piece;
    piece.owned = std::move(bytes);
    return queue_piece(st, piece);
}

// A held file's range goes out from the bytes its handle keeps, without a copy; nothing when the
// stream went away, else whether the range has the announced length.
std::optional<bool> queue_held_file(H3Stream& st, const core::FileRange& file, std::string_view held,
                                    const std::optional<std::uint64_t>& expected) {
    if (!held.empty()) {
        OutPiece piece;
        piece.holder = file.file;
        piece.held = held;
        if (!queue_piece(st, piece)) return std::nullopt;
    }
    return !expected || held.size() == *expected;
}

// Queues a body that needs no reading and no waiting (bytes, or a held file's range of the
// announced length) whole on the stream before its head is submitted; false when the body is of
// another kind, which then goes through `pump_body`.
bool queue_whole_body(QuicConnection& conn, H3Stream& st, core::Body& body,
                      const std::optional<std::uint64_t>& expected) {
    OutPiece piece;
    if (std::string* bytes = body.bytes()) {
        if (expected && bytes->size() != *expected) return false;
        piece.owned = std::move(*bytes);
    } else if (const core::FileRange* file = body.file()) {
        const std::optional<std::string_view> held = file->file->held_bytes(file->offset, file->length);
        if (!held || (expected && held->size() != *expected)) return false;
        piece.holder = file->file;
        piece.held = *held;
    } else {
        return false;
    }
    if (piece.bytes().empty()) return true;
    conn.queued(st, piece.bytes().size());
    st.out.push_back(std::move(piece));
    return true;
}

// Waits until the stream may read more of its answer (see `read_ahead_allowance`): how many of
// the next `want` bytes; 0 when the stream or its connection went away.
asio::awaitable<std::uint64_t> wait_for_room(const std::shared_ptr<H3Stream>& st, std::uint64_t want) {
    std::uint64_t n = 0;
    while (!st->closed) {
        {
            auto c = st->conn.lock();
            if (!c) break;
            n = c->read_ahead(*st, want);
            if (n > 0) break;
            if (!st->space_event) {
                const asio::any_io_executor ex = co_await asio::this_coro::executor;
                st->space_event = std::make_unique<LocalEvent>(ex);
            }
            c->wait_read_ahead(*st, want);
        }
        if (!co_await st->space_event->wait()) {
            n = 0;
            break;
        }
    }
    // Through a local: GCC 12 compiled `co_return <expression>` after a loop into a trap.
    const std::uint64_t room = st->closed ? 0 : n;
    co_return room;
}

// Queues `bytes` on the stream once it has room. False when the stream or its connection went
// away.
asio::awaitable<bool> queue_bytes(const std::shared_ptr<H3Stream>& st, std::string bytes) {
    if (co_await wait_for_room(st, bytes.size()) == 0) co_return false;
    const bool queued = queue_owned(*st, bytes);
    co_return queued;
}

enum class FileBlock { Queued, StreamGone, ReadFailed };

// Reads `n` bytes of `file` at `offset` into a block of their own and queues it.
FileBlock queue_file_block(H3Stream& st, const core::FileHandle& file, std::uint64_t offset, std::size_t n) {
    OutPiece piece;
    piece.block = take_h2_read_block();
    if (core::read_file_at(file, piece.block.get(), n, offset) != 0) return FileBlock::ReadFailed;
    piece.held = std::string_view(piece.block.get(), n);
    return queue_piece(st, piece) ? FileBlock::Queued : FileBlock::StreamGone;
}

// Pumps the body into the stream; nothing when the stream is gone, else whether the body
// ended cleanly with the announced length.
asio::awaitable<std::optional<bool>> pump_body(const std::shared_ptr<H3Stream>& st, core::Body& body,
                                               const std::optional<std::uint64_t>& expected) {
    std::uint64_t sent = 0;
    if (std::string* bytes = body.bytes()) {
        sent = bytes->size();
        if (!bytes->empty() && !co_await queue_bytes(st, std::move(*bytes))) co_return std::nullopt;
    } else if (const core::FileRange* file = body.file()) {
        if (const std::optional<std::string_view> held = file->file->held_bytes(file->offset, file->length)) {
            const std::optional<bool> queued = queue_held_file(*st, *file, *held, expected);
            co_return queued;
        }
        while (sent < file->length) {
            // Never more than the peer lets the stream send: a block at a time as it takes them.
            const std::uint64_t n = co_await wait_for_room(st, std::min(kFileChunk, file->length - sent));
            if (n == 0) co_return std::nullopt;
            const FileBlock queued = queue_file_block(*st, *file->file, file->offset + sent, static_cast<std::size_t>(n));
            if (queued == FileBlock::ReadFailed) co_return false;
            if (queued == FileBlock::StreamGone) co_return std::nullopt;
            sent += n;
        }
    } else if (const core::Body::Stream* stream = body.stream()) {
        for (;;) {
            auto r = co_await (*stream)->next();
            if (st->closed) co_return std::nullopt;
            if (!r.ok()) co_return false;
            if (!r.value()) break;
            auto bytes = core::chunk_bytes(std::move(*r.value()));
            if (!bytes.ok()) co_return false;
            sent += bytes.value().size();
            if (expected && sent > *expected) co_return false;
            if (!bytes.value().empty() && !co_await queue_bytes(st, std::move(bytes).value())) co_return std::nullopt;
        }
    }
    co_return !expected || sent == *expected;
}

// The request of the stream's fields, viewed in place.
core::Result<core::Request> build_from_fields(const H3Stream& st, core::BodyStreamPtr body) {
    auto view = [](const RcField& f) {
        const nghttp3_vec n = nghttp3_rcbuf_get_buf(f.name);
        const nghttp3_vec v = nghttp3_rcbuf_get_buf(f.value);
        return FieldView{std::string_view(reinterpret_cast<const char*>(n.base), n.len),
                         std::string_view(reinterpret_cast<const char*>(v.base), v.len)};
    };
    if (st.fields.size() <= kInlineFields) {
        FieldView views[kInlineFields];
        for (std::size_t i = 0; i < st.fields.size(); ++i) views[i] = view(st.fields[i]);
        return build_http3_request(std::span<const FieldView>(views, st.fields.size()), std::move(body));
    }
    std::vector<FieldView> views;
    views.reserve(st.fields.size());
    for (const RcField& f : st.fields) views.push_back(view(f));
    return build_http3_request(views, std::move(body));
}

// The stream's request, its fields released; nothing when the builder refuses it (the stream
// is reset then).
std::optional<core::Request> take_request(const std::shared_ptr<H3Stream>& st) {
    core::BodyStreamPtr body;
    if (st->body_reader) body = std::make_unique<H3BodyStream>(st);
    auto built = build_from_fields(*st, std::move(body));
    st->release_fields();
    if (!built.ok()) {
        logging::warn("kirvo", fmt::format("HTTP/3 request error: {}", built.error().display()));
        if (auto c = st->conn.lock()) c->reset_stream(*st, NGHTTP3_H3_MESSAGE_ERROR);
        return std::nullopt;
    }
    return std::move(built).value();
}

// Hands the head of `resp` to the session, with its body when that is all there already (held
// bytes, a held file: the session then writes head, body and end in one pass). True when the
// rest of the body still has to be pumped into the stream; `body_length` is then the length it
// must have.
bool hand_answer(QuicConnection& conn, H3Stream& st, core::Response& resp, bool head,
                 std::optional<std::uint64_t>& body_length) {
    if (st.closed) return false;
    const ResponseFraming framing = frame_response(resp, head);
    const bool send_body = framing.send_body && resp.status >= 200 && !resp.body.is_empty();
    if (!send_body && framing.send_body) logging::trace("kirvo", "http3 response had empty body");
    if (!send_body || queue_whole_body(conn, st, resp.body, framing.body_length)) {
        st.out_eof = true;
        conn.submit_response(st, resp, framing.content_length);
        return false;
    }
    st.out_eof = false;
    conn.submit_response(st, resp, framing.content_length);
    body_length = framing.body_length;
    return true;
}

// The same for an answer that became ready in a task.
bool hand_answer_later(const std::shared_ptr<H3Stream>& st, core::Response& resp, bool head,
                       std::optional<std::uint64_t>& body_length) {
    auto conn = st->conn.lock();
    if (!conn) return false;
    return hand_answer(*conn, *st, resp, head, body_length);
}

// Pumps the rest of an answer whose head went out. `info` stays with the task: a streamed body
// may still read the request's facts.
asio::awaitable<void> pump_answer(std::shared_ptr<H3Stream> st, core::Response resp,
                                  std::optional<std::uint64_t> body_length,
                                  std::shared_ptr<const core::ConnInfo> info) {
    (void)info;
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::optional<bool> clean = co_await pump_body(st, resp.body, body_length);
    if (!clean) co_return;
    auto c = st->conn.lock();
    if (!c || st->closed) co_return;
    if (!*clean) {
        logging::warn("kirvo", "HTTP/3 request error: response body ended before it was complete");
        c->reset_stream(*st, NGHTTP3_H3_INTERNAL_ERROR);
        co_return;
    }
    st->out_eof = true;
    c->resume(*st);
}

// Awaits the rest of a request the step handler began, then answers it.
asio::awaitable<void> finish_h3_request(std::shared_ptr<H3Stream> st, std::shared_ptr<const core::ConnInfo> info,
                                        asio::awaitable<core::Result<core::Response>> rest, bool head) {
    co_await asio::this_coro::throw_if_cancelled(false);
    RequestStep step(std::move(rest));
    core::Response resp = co_await serve_step(std::move(step));
    std::optional<std::uint64_t> body_length;
    if (!hand_answer_later(st, resp, head, body_length)) co_return;
    co_await pump_answer(std::move(st), std::move(resp), body_length, std::move(info));
}

}  // namespace

std::optional<asio::awaitable<void>> start_h3_request(QuicConnection& conn, const std::shared_ptr<H3Stream>& st,
                                                      const ServiceContext& ctx,
                                                      const std::shared_ptr<const core::ConnInfo>& info) {
    std::optional<core::Request> req = take_request(st);
    if (!req) return std::nullopt;
    const bool head = req->method == "HEAD";
    RequestStep step = call_step_handler(ctx.step_handler, std::move(*req), *info, info->request_index);
    if (auto* rest = std::get_if<1>(&step)) return finish_h3_request(st, info, std::move(*rest), head);
    core::Response resp = served_answer(std::move(std::get<0>(step)));
    std::optional<std::uint64_t> body_length;
    if (!hand_answer(conn, *st, resp, head, body_length)) return std::nullopt;
    return pump_answer(st, std::move(resp), body_length, info);
}

asio::awaitable<void> h3_request_task(std::shared_ptr<H3Stream> st, std::shared_ptr<const ServiceContext> ctx,
                                      std::shared_ptr<const core::ConnInfo> info) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<core::Request> req = take_request(st);
    if (!req) co_return;
    const bool head = req->method == "HEAD";
    core::Response resp = co_await serve_request(ctx->handler, std::move(*req), *info);
    std::optional<std::uint64_t> body_length;
    if (!hand_answer_later(st, resp, head, body_length)) co_return;
    co_await pump_answer(std::move(st), std::move(resp), body_length, std::move(info));
}

}  // namespace kirvo::serving::quic
