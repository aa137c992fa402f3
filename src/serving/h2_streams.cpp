/*
 * Carries requests and answers between nghttp2's callbacks and the handler coroutines. The
 * callbacks build one record per client stream and queue it in `fresh`, and a stream task then
 * runs the handler and leaves the answer on that record. `mark_dirty` tells the engine that a
 * record has something new, and nghttp2 pulls the body through `h2_read_body` and, for held bytes
 * and files, `h2_send_body`. Request bodies flow the other way, from DATA callbacks into `body_in`
 * and on to `H2BodyStream`, which returns flow-control credit as the handler reads. A task holds
 * the engine weakly and checks `closed` again after waiting, because either may have changed
 * meanwhile.
 */
#include <boost/asio/this_coro.hpp>

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "core/async.hpp"
#include "serving/h2_engine_state.hpp"
#include "serving/response_head.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

namespace {

H2Engine::Impl* impl_of(void* user) { return static_cast<H2Engine::Impl*>(user); }

H2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    // Null when no record was attached, as for a stream opened while `reviving` is set, so callers
    // test the result before using it.
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

// The stream's record as an owner. nghttp2 finds a stream's user data only while the stream is
// open, and an open stream is on the open list, which keeps its record.
H2StreamRef shared_stream(nghttp2_session* session, std::int32_t id) {
    H2Stream* st = stream_of(session, id);
    return H2StreamRef(st);
}

// The request body as the handler sees it: credit goes back to the client only for bytes
// handed out here.
class H2BodyStream final : public core::BodyStream {
public:
    explicit H2BodyStream(H2StreamRef st) : st_(std::move(st)) {
        if (const std::string* cl = st_->req.headers.get("content-length")) {
            std::uint64_t n = 0;
            // At most 19 digits are accepted because the largest such number, 9999999999999999999,
            // still fits in 64 bits. A longer value may wrap `n` in the loop below, but `ok` is
            // already false then and `n` is dropped.
            bool ok = !cl->empty() && cl->size() <= 19;
            for (char c : *cl) {
                if (c < '0' || c > '9') ok = false;
                else n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            // An empty, non-numeric or overlong length leaves `declared_` unset, and `size_hint`
            // then reports nothing.
            if (ok) declared_ = n;
        }
    }

    ~H2BodyStream() override {
        // From here on `on_data_chunk_recv` queues no more bytes for this stream and credits them
        // on arrival.
        st_->body_attached = false;
        std::uint64_t left = 0;
        for (const auto& b : st_->body_in) left += b.size();
        st_->body_in.clear();
        if (left > 0) {
            // Bytes that were queued but never read still occupy the client's window. Three unread
            // chunks of 16384 bytes give back 49152 here; without this the connection's window
            // would shrink with each abandoned body.
            st_->credit += left;
            if (auto e = st_->engine.lock()) e->mark_dirty(st_);
        }
    }

    // The order of the checks matters: queued chunks go out first, then the end of the body, and
    // only then a closed stream counts as an error. A body that arrived whole is thus still
    // delivered if the stream closes before the handler has read it.
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        using Out = core::Result<std::optional<core::BodyChunk>>;
        for (;;) {
            if (!st_->body_in.empty()) {
                std::string chunk = std::move(st_->body_in.front());
                st_->body_in.pop_front();
                st_->credit += chunk.size();
                yielded_ += chunk.size();
                if (auto e = st_->engine.lock()) e->mark_dirty(st_);
                co_return Out(std::optional<core::BodyChunk>{core::BodyChunk{std::move(chunk)}});
            }
            if (st_->body_eof) co_return Out(std::optional<core::BodyChunk>{});
            if (st_->closed || st_->engine.expired()) {
                co_return Out(core::KirvoError::io(core::IoError::custom(
                    ECONNRESET, "stream closed before the request body was complete")));
            }
            // The event is made at the first wait, so a body that is already there when the
            // handler asks needs none. A false result from the wait means that it was canceled,
            // not that data came.
            if (!st_->body_event) st_->body_event.emplace(co_await asio::this_coro::executor);
            if (!co_await st_->body_event->wait()) {
                co_return Out(core::KirvoError::io(core::IoError::custom(ECANCELED, "request body read canceled")));
            }
        }
    }

    // What is left of the declared length: with 100 declared and 40 handed out it is 60. Once more
    // was handed out than declared, the length is of no use and no hint is given.
    std::optional<std::uint64_t> size_hint() const override {
        if (!declared_ || *declared_ < yielded_) return std::nullopt;
        return *declared_ - yielded_;
    }

    // Null until the client has ended the stream, since trailers come last, and also when it sent
    // none. The pointer leads into the stream record, which this object keeps alive.
    const core::HeaderMap* trailers() const override {
        return st_->body_eof && !st_->trailers.empty() ? &st_->trailers : nullptr;
    }

private:
    H2StreamRef st_;
    std::optional<std::uint64_t> declared_;
    std::uint64_t yielded_ = 0;
};

}  // namespace

// Runs one request from start to end: takes the request off the record, awaits the handler, stores
// the answer, and stays on as the body's producer if the answer is a stream.
asio::awaitable<void> h2_stream_task(H2StreamRef st, std::shared_ptr<const ServiceContext> ctx,
                                     core::ConnInfo info) {
    co_await asio::this_coro::throw_if_cancelled(false);
    st->task_started = true;
    // `pending_resets` counts this stream until its task starts. Clearing the flag first makes
    // sure that it is subtracted once only.
    if (st->counted_reset) {
        st->counted_reset = false;
        if (auto e = st->engine.lock(); e && e->pending_resets > 0) --e->pending_resets;
    }
    if (st->closed) {
        // The body object owns a reference to the record that holds it, so the two would keep each
        // other alive. Moving the body out breaks that cycle, and its destructor credits the bytes
        // nobody read.
        core::BodyStreamPtr unused = std::move(st->req.body);
        co_return;
    }
    core::Response resp = co_await serve_request(ctx->handler, std::move(st->req), info);
    auto engine = st->engine.lock();
    if (st->closed || !engine) co_return;
    core::Body::Stream body = h2_take_answer(*engine, st, std::move(resp));
    // The engine must not be kept alive by a task that may wait long for its body, so the strong
    // reference ends before the pump starts.
    engine.reset();
    if (body) co_await h2_pump_body(std::move(st), std::move(body));
}

// `conn` is only held: the rest of the request refers to the connection facts it owns.
asio::awaitable<void> h2_stream_finish(H2StreamRef st, [[maybe_unused]] std::shared_ptr<const core::ConnInfo> conn,
                                       asio::awaitable<core::Result<core::Response>> rest) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // A stream that closed before its task ran drops the request, as one never started.
    if (st->closed) co_return;
    // `rest` is the request's remaining work, and it is handed on only after the check above. From
    // here the path is the same as in `h2_stream_task`.
    RequestStep step(std::move(rest));
    core::Response resp = co_await serve_step(std::move(step));
    auto engine = st->engine.lock();
    if (st->closed || !engine) co_return;
    core::Body::Stream body = h2_take_answer(*engine, st, std::move(resp));
    engine.reset();
    if (body) co_await h2_pump_body(std::move(st), std::move(body));
}

// Puts the answer on the record and returns the body only if it is a stream that must be pumped.
// Framing and body are taken before `resp` is moved away, and the record is complete before it is
// marked dirty. A HEAD answer or one with a status below 200 gets no pump.
core::Body::Stream h2_take_answer(H2Engine::Impl& engine, const H2StreamRef& st, core::Response resp) {
    const ResponseFraming framing = frame_response(resp, st->head_request);
    core::Body::Stream body;
    if (framing.send_body && resp.status >= 200) {
        if (const core::Body::Stream* s = resp.body.stream()) body = *s;
    }
    st->framing = framing;
    st->response = std::move(resp);
    engine.mark_dirty(st);
    return body;
}

// Moves chunks from the handler's body into `out` until it ends, fails or the stream closes. The
// limit is checked before a chunk is fetched, not after, so `out_bytes` can pass it by up to one
// chunk. `h2_read_body` wakes the wait once the queue is below the limit again.
asio::awaitable<void> h2_pump_body(H2StreamRef st, core::Body::Stream body) {
    for (;;) {
        while (!st->closed && st->out_bytes >= kH2MaxSendBufferPerStream) {
            if (!st->space_event) st->space_event.emplace(co_await asio::this_coro::executor);
            if (!co_await st->space_event->wait()) co_return;
        }
        if (st->closed) co_return;
        auto r = co_await body->next();
        auto e = st->engine.lock();
        if (st->closed || !e) co_return;
        if (!r.ok()) {
            // A failed body must not look finished: the flag makes `h2_read_body` fail the stream,
            // and chunks still queued are not sent.
            st->out_abort = true;
            e->mark_dirty(st);
            co_return;
        }
        if (!r.value()) {
            st->out_eof = true;
            // The trailers must be on the record before nghttp2 next asks for data, because
            // `h2_read_body` submits them in the same call that reports the end.
            if (const core::HeaderMap* t = body->trailers()) st->out_trailers = *t;
            e->mark_dirty(st);
            co_return;
        }
        std::uint64_t size = r.value()->size();
        if (size == 0) continue;
        // Counts file ranges by their length too, although their bytes are read only when a frame
        // is filled. `h2_read_body` subtracts the same bytes as it takes them.
        st->out_bytes += size;
        st->out.push_back(std::move(*r.value()));
        e->mark_dirty(st);
    }
}

namespace {

bool read_all(const core::FileHandle& file, std::uint8_t* buf, std::size_t n, std::uint64_t off) {
    return core::read_file_at(file, reinterpret_cast<char*>(buf), n, off) == 0;
}

}  // namespace

// Adds the fields that may go on the wire. nghttp2 is told not to copy names and values, so
// `fields` must stay alive and unchanged until the frame is packed; trailers therefore live on the
// stream record.
void h2_append_fields(std::vector<nghttp2_nv>& nva, const core::HeaderMap& fields) {
    for (const auto& [name, value] : fields) {
        if (is_unsafe_field(name, value) || is_hop_field(name) || name == "content-length") continue;
        // A request id differs in every answer: indexed, it would fill the compression table
        // with entries never used again, push out the fields that repeat, and lengthen the
        // table's searches; a literal costs a few bytes more on the wire.
        std::uint8_t flags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
        if (name == "x-request-id") flags |= NGHTTP2_NV_FLAG_NO_INDEX;
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), flags});
    }
}

// Sets no NO_COPY flag, so nghttp2 makes its own copy at submission and the views need to last
// only until then.
nghttp2_nv h2_field(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// Decides how much of the body the next DATA frame carries and whether it is the last. Bytes and
// files only advance their offsets here, while streamed chunks are copied into `buf`.
ssize_t h2_read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    auto fail = [&] {
        // Marks the reset as our own, so that `on_frame_send` does not count it towards the limit
        // on resets. The error code ends this stream alone, not the connection.
        st->rst_local = true;
        return static_cast<ssize_t>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
    };
    std::size_t n = 0;
    bool eof = false;
    switch (st->source) {
        // Held bytes and files go into the frame in `h2_send_body`, straight into the output.
        case H2Stream::Source::Bytes: {
            n = std::min(length, st->bytes.size() - st->bytes_off);
            // `bytes_off` moves on before the frame is written, so the frame's start is kept
            // apart. With 20000 bytes and a `length` of 16384, the first frame starts at 0, and
            // the second starts at 16384, carries 3616 and is the last.
            st->frame_off = st->bytes_off;
            if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
            st->bytes_off += n;
            eof = st->bytes_off == st->bytes.size();
            break;
        }
        case H2Stream::Source::File: {
            // The comparison is made in 64 bits and narrowed afterwards, so a large remaining size
            // is not cut off where `size_t` is smaller.
            n = static_cast<std::size_t>(std::min<std::uint64_t>(length, st->file_left));
            st->frame_off = st->file_off;
            if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
            st->file_off += n;
            st->file_left -= n;
            eof = st->file_left == 0;
            break;
        }
        case H2Stream::Source::Stream: {
            if (st->out_abort) return fail();
            // Fills the frame across chunk borders. With two chunks of 10000 and a `length` of
            // 16384, it takes the first whole and 6384 of the second; `out_front_off` then stands
            // at 6384 and the next call begins there.
            while (n < length && !st->out.empty()) {
                core::BodyChunk& c = st->out.front();
                std::size_t avail = static_cast<std::size_t>(c.size() - st->out_front_off);
                std::size_t take = std::min(length - n, avail);
                if (const std::string* b = c.bytes()) {
                    std::memcpy(buf + n, b->data() + st->out_front_off, take);
                } else {
                    const core::FileRange& f = *c.file();
                    if (!read_all(*f.file, buf + n, take, f.offset + st->out_front_off)) return fail();
                }
                n += take;
                st->out_front_off += take;
                if (st->out_front_off == c.size()) {
                    st->out.pop_front();
                    st->out_front_off = 0;
                }
            }
            st->out_bytes -= n;
            if (st->space_event && st->out_bytes < kH2MaxSendBufferPerStream) st->space_event->notify();
            if (st->out.empty()) {
                if (st->out_eof) {
                    eof = true;
                } else if (n == 0) {
                    // nghttp2 does not ask for this stream's data again until it is resumed, and
                    // `deferred` records that. A partly filled frame is sent at once instead of
                    // waiting for more.
                    st->deferred = true;
                    return NGHTTP2_ERR_DEFERRED;
                }
            }
            break;
        }
        case H2Stream::Source::None:
            eof = true;
            break;
    }
    st->sent += n;
    // A body longer than announced fails before this frame goes out: with 10 bytes announced and
    // 12 taken, none of these 12 is sent.
    if (st->expect_len && st->sent > *st->expect_len) return fail();
    if (eof) {
        // Never end a body that falls short of its announced length so that it looks complete.
        if (st->expect_len && st->sent != *st->expect_len) return fail();
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // With trailers, their HEADERS frame ends the stream, so the DATA frame must not. If
        // filtering leaves no field or the submission fails, the DATA frame ends the stream as
        // usual.
        if (!st->out_trailers.empty()) {
            std::vector<nghttp2_nv> nva;
            h2_append_fields(nva, st->out_trailers);
            if (!nva.empty() && nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0)
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
    }
    return static_cast<ssize_t>(n);
}

// Writes a whole DATA frame into the sink: header, optional pad length, body, padding. The sink's
// limit is checked only before a frame, so the last one may go past it.
int h2_send_body(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                 nghttp2_data_source* source, void* user) {
    auto* impl = static_cast<H2Engine::Impl*>(user);
    auto* st = static_cast<H2Stream*>(source->ptr);
    // nghttp2 keeps the frame and offers it again on the next pass (or drops it if the stream
    // closes meanwhile); its body is where `h2_read_body` left it.
    if (!impl->sink || impl->sink->size() >= impl->sink_max) return NGHTTP2_ERR_WOULDBLOCK;
    H2Output& out = *impl->sink;
    const std::size_t start = out.size();
    // `padlen` includes the pad length byte itself: 8 gives one byte holding 7, then the body,
    // then 7 zero bytes.
    const std::size_t pad = frame->data.padlen;
    out.append(framehd, 9);
    if (pad > 0) *out.extend(1) = static_cast<char>(pad - 1);
    char* body = out.extend(length);
    if (st->source == H2Stream::Source::Bytes) {
        std::memcpy(body, st->bytes.data() + st->frame_off, length);
    } else if (!read_all(*st->file.file, reinterpret_cast<std::uint8_t*>(body), length, st->frame_off)) {
        // Nothing of the frame went out: the stream is reset as when the read fails earlier.
        out.truncate(start);
        st->rst_local = true;
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (pad > 1) std::memset(out.extend(pad - 1), 0, pad - 1);
    return 0;
}

namespace {

// A HEADERS frame that opens no new stream and belongs to no open one names a stream id below
// one the client already used: that id can never open (RFC 9113 5.1.1), so the connection ends
// with PROTOCOL_ERROR. nghttp2 itself only ignores such a block once it forgot the stream, and
// the request would then never be refused.
int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
    auto* impl = impl_of(user);
    // Clients open odd ids only, so even ones are left to nghttp2. Frames replayed while reviving
    // must not move the mark.
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0 || hd->stream_id % 2 == 0 || impl->reviving) return 0;
    if (hd->stream_id > impl->highest_client_stream) {
        impl->highest_client_stream = hd->stream_id;
        return 0;
    }
    // With 7 as the highest id, HEADERS on 5 pass if stream 5 is still open, as for its trailers,
    // and fail otherwise.
    if (hd->stream_id == impl->highest_client_stream || nghttp2_session_find_stream(session, hd->stream_id))
        return 0;
    if (!impl->failure) impl->failure = http2_error("HEADERS on a stream id lower than one already used");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* impl = impl_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST || impl->reviving) return 0;
    H2StreamRef st(new H2Stream);
    st->id = frame->hd.stream_id;
    st->engine = impl->weak_from_this();
    st->req.version = core::HttpVersion::Http2;
    // Room for a usual request's fields at once rather than growing into it step by step.
    st->req.headers.reserve(8);
    // The session keeps only a raw pointer, so the open list must own the record first.
    impl->list_open(st);
    nghttp2_session_set_stream_user_data(session, st->id, st.get());
    return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = stream_of(session, frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kH2MaxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (!n.empty() && n.front() == ':') {
            if (n == ":method") st->req.method = std::move(v);
            else if (n == ":path") st->req.target = std::move(v);
            else if (n == ":authority") st->req.authority = std::move(v);
            else if (n == ":protocol") st->req.protocol = std::move(v);
            return 0;
        }
        st->req.headers.append(n, std::move(v));
    } else if (!n.empty() && n.front() != ':') {
        st->trailers.append(n, std::move(v));
    }
    return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* impl = impl_of(user);
    if (impl->reviving) return 0;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            auto st = shared_stream(session, frame->hd.stream_id);
            if (!st) break;
            if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                st->head_request = st->req.method == "HEAD";
                // A plain CONNECT has no `:path`, so its authority becomes the target. One that
                // carries a path keeps it.
                if (st->req.method == "CONNECT" && st->req.target.empty() && st->req.authority)
                    st->req.target = *st->req.authority;
                st->request_index = ++impl->requests;
                if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                    st->body_eof = true;
                } else {
                    st->body_attached = true;
                    st->req.body = std::make_unique<H2BodyStream>(st);
                }
                // Queued last, when the request's method, fields and body are all in place.
                impl->fresh.push_back(st);
            } else if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                st->body_eof = true;
                st->wake_waiters();
            }
            break;
        }
        case NGHTTP2_DATA:
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                if (H2Stream* st = stream_of(session, frame->hd.stream_id)) {
                    // nghttp2 reports a frame's data chunks before the frame itself, so the last
                    // bytes are already in `body_in` when the end is set.
                    st->body_eof = true;
                    st->wake_waiters();
                }
            }
            break;
        case NGHTTP2_RST_STREAM:
            // Set before nghttp2 closes the stream, so the closing code can tell the client's
            // reset from other ends.
            if (H2Stream* st = stream_of(session, frame->hd.stream_id)) st->reset_by_client = true;
            break;
        case NGHTTP2_PING:
            if (frame->hd.flags & NGHTTP2_FLAG_ACK) impl->on_ping_ack(frame->ping.opaque_data);
            break;
        case NGHTTP2_SETTINGS:
            if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
                if (impl->settings_unacked > 0) --impl->settings_unacked;
                break;
            }
            impl->client_settings_seen = true;
            for (std::size_t i = 0; i < frame->settings.niv; ++i) {
                const nghttp2_settings_entry& e = frame->settings.iv[i];
                if (e.settings_id <= 0 || static_cast<std::size_t>(e.settings_id) >= H2IdleState::kKnownSettings)
                    continue;
                impl->client_settings[static_cast<std::size_t>(e.settings_id)] = e.value;
                // The bit tells a setting sent as 0 from one never sent: id 4 sets bit value 16. A
                // repeated id keeps its last value.
                impl->client_settings_set |= static_cast<std::uint16_t>(1u << e.settings_id);
            }
            break;
        case NGHTTP2_GOAWAY:
            if (frame->goaway.error_code != NGHTTP2_NO_ERROR && !impl->failure) {
                impl->failure = http2_error(fmt::format("connection error received: {}",
                                                        nghttp2_http2_strerror(frame->goaway.error_code)));
            }
            break;
        default:
            break;
    }
    return 0;
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
    auto* impl = impl_of(user);
    impl->bdp_bytes += len;
    // At most one measuring PING is wanted or under way, and none once the window has reached its
    // maximum or before `bdp_next`.
    if (!impl->bdp_ping_out && !impl->bdp_ping_wanted && impl->window < kH2MaxAdaptiveWindow &&
        Clock::now() >= impl->bdp_next)
        impl->bdp_ping_wanted = true;
    H2Stream* st = stream_of(session, id);
    if (st && st->body_attached && !st->closed) {
        st->body_in.emplace_back(reinterpret_cast<const char*>(data), len);
        if (st->body_event) st->body_event->notify();
        return 0;
    }
    // Nobody reads this body: give the window back at once.
    if (H2StreamRef sp{st}) {
        sp->credit += len;
        impl->mark_dirty(sp);
    } else {
        // Without a record there is no stream window to refill, but the bytes still used up the
        // connection's.
        impl->conn_credit += len;
    }
    return 0;
}

int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    auto* impl = impl_of(user);
    H2Stream* p = stream_of(session, id);
    if (!p || !p->listed) return 0;
    // The returned reference keeps the record alive through `close_stream`, after the open list
    // has let go of it.
    H2StreamRef st = impl->unlist_open(p);
    impl->close_stream(*st);
    return 0;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* impl = impl_of(user);
    if (impl->reviving) return 0;
    if (frame->hd.type == NGHTTP2_SETTINGS) {
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) ++impl->settings_unacked;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
        H2Stream* st = stream_of(session, frame->hd.stream_id);
        // Resets not marked as our own count, also those without a record. A header list over the
        // limit is one: `on_header` fails it without setting `rst_local`.
        if (!st || !st->rst_local) {
            if (++impl->local_resets > kH2MaxLocalErrorResets)
                impl->fail_with(NGHTTP2_ENHANCE_YOUR_CALM, "too many streams reset because of local errors");
        }
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
        impl->goaway_written = true;
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR && !impl->failure)
            impl->failure = http2_error(
                fmt::format("connection error detected: {}", nghttp2_http2_strerror(frame->goaway.error_code)));
    }
    return 0;
}


}  // namespace

void set_h2_callbacks(nghttp2_session_callbacks* cbs) {
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    // Needed because `h2_read_body` sets the NO_COPY flag, which makes nghttp2 call this function
    // for the frame's bytes.
    nghttp2_session_callbacks_set_send_data_callback(cbs, h2_send_body);
}

}  // namespace kirvo::serving
