#include "serving/h2_engine.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/recent_table.hpp"
#include "core/sized_alloc.hpp"
#include "logging/log.hpp"
#include "serving/h2_engine_state.hpp"
#include "serving/response_head.hpp"
#include "serving/spare_budget.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

namespace {

// This thread's `T`, made on first use; null once the thread has begun to exit and its `T` is
// gone (a block given back then goes to the heap).
template <class T>
T* of_this_thread() {
    static thread_local bool gone = false;
    struct Holder {
        T value;
        ~Holder() { gone = true; }
    };
    if (gone) return nullptr;
    static thread_local Holder holder;
    return &holder.value;
}

// Spare blocks of one kind, per thread, taken and given back on that thread.
template <class Block>
class H2Spares {
public:
    // A spare block, or null when there is none.
    static Block take() {
        H2Spares* s = of_this_thread<H2Spares>();
        if (!s || s->list_.empty()) return nullptr;
        Block b = std::move(s->list_.back());
        s->list_.pop_back();
        return b;
    }

    // Keeps `b` unless `limit` blocks are kept already (it is freed then).
    static void give(Block b, std::size_t limit) noexcept {
        H2Spares* s = of_this_thread<H2Spares>();
        if (!s || s->list_.size() >= limit) return;
        // Growing the list may throw; the block then simply goes.
        try {
            s->list_.push_back(std::move(b));
        } catch (...) {
        }
    }

private:
    std::vector<Block> list_;
};

// The spares behind `H2Signal`.
constexpr std::size_t kH2SignalsKept = 1024;
using H2SignalSpares = H2Spares<std::unique_ptr<asio::cancellation_signal>>;

}  // namespace

H2Signal::H2Signal() {
    std::unique_ptr<asio::cancellation_signal> sig = H2SignalSpares::take();
    sig_ = sig ? sig.release() : new asio::cancellation_signal;
}

H2Signal::~H2Signal() {
    // The handler left in the signal belongs to a task that is over (a task holds its stream's
    // record); the next task's handler replaces it, reusing its memory.
    H2SignalSpares::give(std::unique_ptr<asio::cancellation_signal>(sig_), kH2SignalsKept);
}

void H2Engine::Impl::close_stream(H2Stream& st) {
    st.closed = true;
    // A request or answer that never reached its handler or the wire still holds the stream
    // (through its body); let go of them so that the stream can be freed.
    if (!st.task_started) {
        core::BodyStreamPtr body = std::move(st.req.body);
    }
    st.response.reset();
    // What was received and never read still counts against the connection window.
    for (const auto& b : st.body_in) conn_credit += b.size();
    st.body_in.clear();
    conn_credit += st.credit;
    st.credit = 0;
    if (st.reset_by_client && !st.task_started && !st.counted_reset) {
        st.counted_reset = true;
        if (++pending_resets > ctx->settings.http2_max_pending_accept_reset_streams)
            fail_with(NGHTTP2_ENHANCE_YOUR_CALM, "too many streams reset by the client before they were accepted");
    }
    if (st.task_spawned && !st.task_done) st.cancel.emit(asio::cancellation_type::terminal);
    st.wake_waiters();
}

void H2Engine::Impl::on_ping_ack(const std::uint8_t* opaque) {
    const auto now = Clock::now();
    if (std::memcmp(opaque, kKeepAlivePing, 8) == 0) {
        ka_ping_out = false;
        watchdog->set_deadline(last_read + ctx->settings.http2_keep_alive_interval);
        return;
    }
    if (std::memcmp(opaque, kBdpPing, 8) != 0 || !bdp_ping_out) return;
    bdp_ping_out = false;
    double sample = std::chrono::duration<double>(now - bdp_sent).count();
    std::uint64_t bytes = bdp_bytes;
    bdp_bytes = 0;
    if (sample <= 0) sample = 1e-6;
    rtt = rtt == 0 ? sample : rtt + (sample - rtt) * 0.125;
    double bandwidth = static_cast<double>(bytes) / (rtt * 1.5);
    bool grew = false;
    if (bandwidth >= max_bandwidth) {
        max_bandwidth = bandwidth;
        if (static_cast<double>(bytes) >= static_cast<double>(window) * 2.0 / 3.0) {
            std::uint64_t next = std::min<std::uint64_t>(bytes * 2, kH2MaxAdaptiveWindow);
            if (next > window) {
                window = static_cast<std::uint32_t>(next);
                window_update_pending = true;
                grew = true;
            }
        }
    }
    if (grew) {
        bdp_delay = std::chrono::milliseconds(100);
        bdp_next = now;
    } else {
        bdp_next = now + bdp_delay;
        bdp_delay = std::min<Clock::duration>(bdp_delay * 4, std::chrono::seconds(10));
    }
}

void H2Engine::Impl::keep_alive_tick() {
    if (!session) return;
    const auto now = Clock::now();
    if (ka_ping_out) {
        if (now >= ka_deadline) {
            const std::optional<std::uint64_t> sent_now = sent ? sent() : std::nullopt;
            const bool progress = last_read > ka_read_mark || (sent_now && ka_sent_mark && *sent_now > *ka_sent_mark);
            if (progress) {
                ka_read_mark = last_read;
                ka_sent_mark = sent_now;
                ka_deadline = deadline_after(ctx->settings.http2_keep_alive_timeout);
                watchdog->set_deadline(ka_deadline);
                return;
            }
            fatal = http2_error("keep-alive timed out");
            if (abort) abort();
            if (wake) wake();
            return;
        }
        watchdog->set_deadline(ka_deadline);
        return;
    }
    const auto due = last_read + ctx->settings.http2_keep_alive_interval;
    if (now < due) {
        watchdog->set_deadline(due);
        return;
    }
    if (nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, kKeepAlivePing) == 0) {
        ka_ping_out = true;
        ka_read_mark = last_read;
        ka_sent_mark = sent ? sent() : std::nullopt;
        ka_deadline = deadline_after(ctx->settings.http2_keep_alive_timeout);
        watchdog->set_deadline(ka_deadline);
    }
    if (wake) wake();
}

void H2Engine::Impl::spawn(const H2StreamRef& st, asio::awaitable<void> task) {
    st->task_spawned = true;
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
                       st->task_done = true;
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           logging::error("kirvo", "HTTP/2 stream task ended by an exception", {{"error", ex.what()}});
                       } catch (...) {
                       }
                   }));
}

void H2Engine::Impl::start_stream(const H2StreamRef& st) {
    if (!ctx->step_handler) {
        core::ConnInfo info = *base;
        info.request_index = st->request_index;
        spawn(st, h2_stream_task(st, ctx, std::move(info)));
        return;
    }
    // The handler runs here, inside the read that completed the request: an answer that is
    // ready at once needs no task, and goes out with this read's other answers.
    st->task_started = true;
    RequestStep step = call_step_handler(ctx->step_handler, std::move(st->req), *base, st->request_index);
    if (auto* rest = std::get_if<1>(&step)) {
        spawn(st, h2_stream_finish(st, base, std::move(*rest)));
        return;
    }
    core::Response resp = served_answer(std::move(std::get<0>(step)));
    // The handler may have ended the connection's streams (a drain, an error of the session).
    if (st->closed) return;
    if (core::Body::Stream body = h2_take_answer(*this, st, std::move(resp))) spawn(st, h2_pump_body(st, std::move(body)));
}

void H2Engine::Impl::submit_response(const H2StreamRef& st) {
    core::Response& resp = *st->response;
    st->submitted = true;
    if (resp.status < 200 || resp.status > 999) {
        // Interim and upgrade answers have no meaning as a final HTTP/2 answer.
        st->rst_local = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    const ResponseFraming& framing = st->framing;
    char status[8];
    const auto status_end = fmt::format_to(status, "{}", resp.status);
    char length[24];
    nva.clear();
    nva.push_back(h2_field(":status", std::string_view(status, static_cast<std::size_t>(status_end - status))));
    h2_append_fields(nva, resp.headers);
    if (framing.content_length) {
        const auto length_end = fmt::format_to(length, "{}", *framing.content_length);
        nva.push_back(h2_field("content-length", std::string_view(length, static_cast<std::size_t>(length_end - length))));
    }
    bool with_body = framing.send_body;
    if (with_body) {
        st->expect_len = framing.body_length;
        if (std::string* b = resp.body.bytes()) {
            st->source = H2Stream::Source::Bytes;
            st->bytes = std::move(*b);
            with_body = !st->bytes.empty();
        } else if (const core::FileRange* f = resp.body.file()) {
            st->source = H2Stream::Source::File;
            st->file = *f;
            st->file_off = f->offset;
            st->file_left = f->length;
            with_body = f->length > 0;
        } else if (const core::Body::Stream* s = resp.body.stream(); s && *s) {
            st->source = H2Stream::Source::Stream;
        } else {
            with_body = false;
        }
    }
    resp.body = core::Body();
    int rv;
    if (with_body) {
        nghttp2_data_provider prd;
        prd.source.ptr = st.get();
        prd.read_callback = h2_read_body;
        rv = nghttp2_submit_response(session, st->id, nva.data(), nva.size(), &prd);
    } else {
        rv = nghttp2_submit_response(session, st->id, nva.data(), nva.size(), nullptr);
    }
    if (rv != 0) {
        st->rst_local = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
    }
}

namespace {

// nghttp2's own allocations (a stream's record, its queued frames, every decoded header field)
// take the per-thread blocks of operator new.
nghttp2_mem h2_mem{nullptr, core::sized_malloc, core::sized_free, core::sized_calloc, core::sized_realloc};

}  // namespace

// ---- H2Engine ----

H2Engine::H2Engine(asio::any_io_executor ex, std::shared_ptr<const ServiceContext> ctx, core::ConnInfo base,
                   std::function<void()> wake, std::function<void()> abort,
                   std::function<std::optional<std::uint64_t>()> sent)
    : impl_(std::make_shared<Impl>()) {
    impl_->ex = std::move(ex);
    impl_->ctx = std::move(ctx);
    impl_->base = std::make_shared<const core::ConnInfo>(std::move(base));
    impl_->wake = std::move(wake);
    impl_->abort = std::move(abort);
    impl_->sent = std::move(sent);
}

H2Engine::~H2Engine() {
    shutdown();
    if (impl_->watchdog) impl_->watchdog->stop();
    if (impl_->session) nghttp2_session_del(impl_->session);
    impl_->session = nullptr;
    if (impl_->shadow) nghttp2_hd_inflate_del(impl_->shadow);
    impl_->shadow = nullptr;
}

core::Status H2Engine::start(const H2IdleState* parked) {
    Impl& m = *impl_;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    set_h2_callbacks(cbs);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, kH2MaxHeaderListSize);
    // Our encoder keeps no compression table: an idle connection then keeps no compression state
    // of its own, and its session can be let go while it is parked (see `H2IdleState`).
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 0);
    // A parked connection's client sent its preface long ago.
    if (parked) nghttp2_option_set_no_recv_client_magic(opt, 1);
    int rv = nghttp2_session_server_new3(&m.session, cbs, &m, opt, &h2_mem);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv == 0) rv = nghttp2_hd_inflate_new2(&m.shadow, &h2_mem);
    if (rv != 0) return http2_error(fmt::format("session setup failed: {}", nghttp2_strerror(rv)));

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, m.ctx->settings.http2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, parked ? parked->window : kH2InitialWindow},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kH2MaxFrameSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderListSize},
    };
    if (parked) {
        if (core::Status st = m.revive(*parked, settings, std::size(settings)); !st.ok()) return st;
    } else {
        rv = nghttp2_submit_settings(m.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        if (rv != 0) return http2_error(fmt::format("session setup failed: {}", nghttp2_strerror(rv)));
    }

    // A connection parked before a drain began learns of it from its loop (see `on_drain`).
    m.started_draining = !parked && m.ctx->tracker && m.ctx->tracker->draining();
    m.draining = m.started_draining;
    std::weak_ptr<Impl> weak = impl_;
    m.watchdog = Watchdog::create(m.ex, [weak] {
        if (auto s = weak.lock()) s->keep_alive_tick();
    });
    m.last_read = parked ? parked->last_read : Clock::now();
    m.watchdog->set_deadline(m.last_read + m.ctx->settings.http2_keep_alive_interval);
    return {};
}

const core::ConnInfo& H2Engine::conn_info() const { return *impl_->base; }

void H2Engine::drop_session() {
    Impl& m = *impl_;
    if (m.session) nghttp2_session_del(m.session);
    m.session = nullptr;
}

core::Status H2Engine::receive(std::string_view data) {
    Impl& m = *impl_;
    m.last_read = Clock::now();
    // An ending connection takes nothing more: a frame fed now could make nghttp2 queue a
    // second GOAWAY.
    if (m.terminating || m.terminate_code || m.failure) return {};
    if (!m.ka_ping_out) m.watchdog->set_deadline(m.last_read + m.ctx->settings.http2_keep_alive_interval);
    m.frame_ends.feed(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), m.shadow);
    ssize_t rv = nghttp2_session_mem_recv(m.session, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    auto& fresh = m.fresh_work;
    fresh.swap(m.fresh);
    for (auto& st : fresh) {
        if (st->closed) {
            if (st->counted_reset && m.pending_resets > 0) --m.pending_resets;
            st->counted_reset = false;
            continue;
        }
        if (!m.terminate_code && !m.terminating && rv >= 0) m.start_stream(st);
    }
    fresh.clear();
    if (rv < 0) {
        if (!m.failure) m.failure = http2_error(nghttp2_strerror(static_cast<int>(rv)));
        // Tell the peer why the connection ends. A bad preface gets its GOAWAY too: this
        // session only runs where the peer was to speak HTTP/2 (ALPN, or a listener whose
        // HTTP/1 side saw the whole preface), so the peer reads frames.
        const bool flood = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
        if (!m.terminate_code) m.terminate_code = flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
        return *m.failure;
    }
    return {};
}

void H2Engine::service() {
    Impl& m = *impl_;
    if (!m.session) return;
    // An ending connection answers nothing more; `produce` ends it.
    if (m.terminate_code || m.terminating) return;
    if (m.bdp_ping_wanted && !m.bdp_ping_out) {
        m.bdp_ping_wanted = false;
        if (nghttp2_submit_ping(m.session, NGHTTP2_FLAG_NONE, kBdpPing) == 0) {
            m.bdp_ping_out = true;
            m.bdp_sent = Clock::now();
            m.bdp_bytes = 0;
        }
    }
    if (m.window_update_pending) {
        m.window_update_pending = false;
        const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, m.window}};
        nghttp2_submit_settings(m.session, NGHTTP2_FLAG_NONE, iv, 1);
        nghttp2_session_set_local_window_size(m.session, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(m.window));
    }
    if (m.draining && !m.goaway_sent && !m.goaway_written &&
        (!m.started_draining || nghttp2_session_get_last_proc_stream_id(m.session) > 0)) {
        nghttp2_submit_goaway(m.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(m.session),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        m.goaway_sent = true;
    }
    if (m.conn_credit > 0) {
        nghttp2_session_consume_connection(m.session, m.conn_credit);
        m.conn_credit = 0;
    }
    auto& dirty = m.dirty_work;
    dirty.swap(m.dirty);
    for (auto& st : dirty) {
        st->dirty = false;
        if (st->credit > 0) {
            nghttp2_session_consume(m.session, st->id, st->credit);
            st->credit = 0;
        }
        if (st->closed) continue;
        if (st->response && !st->submitted) m.submit_response(st);
        if (st->submitted && st->deferred && (!st->out.empty() || st->out_eof || st->out_abort)) {
            st->deferred = false;
            nghttp2_session_resume_data(m.session, st->id);
        }
    }
    dirty.clear();
}

namespace {

// Blocks of `Size` bytes for the connections of one thread, taken and given back on that
// thread, as many kept as `SpareBudget` allows.
template <std::size_t Size, std::size_t Floor, std::size_t Cap>
class H2BlockPool {
public:
    static std::unique_ptr<char[]> take() {
        std::unique_ptr<char[]> b;
        if (H2BlockPool* p = of_this_thread<H2BlockPool>()) {
            p->budget_.took(now_ms());
            if (!p->list_.empty()) {
                b = std::move(p->list_.back());
                p->list_.pop_back();
            }
            p->trim();
        }
        if (!b) b = std::make_unique_for_overwrite<char[]>(Size);
        return b;
    }

    static void give(std::unique_ptr<char[]> b) noexcept {
        H2BlockPool* p = of_this_thread<H2BlockPool>();
        if (!p) return;
        p->budget_.gave(now_ms());
        if (p->list_.size() < p->budget_.allowed()) {
            // Growing the list may throw; the block then simply goes.
            try {
                p->list_.push_back(std::move(b));
            } catch (...) {
            }
        }
        p->trim();
    }

private:
    static std::uint64_t now_ms() noexcept { return static_cast<std::uint64_t>(core::coarse_now_ns()) / 1000000; }

    // One block at a time, so that a drop in need never hands the heap a crowd of blocks at once.
    void trim() noexcept {
        if (list_.size() > budget_.allowed()) list_.pop_back();
    }

    SpareBudget budget_{Floor, Cap};
    std::vector<std::unique_ptr<char[]>> list_;
};

// Write blocks: enough for a write of `kH2WriteBytes` and the frame that crosses it. A block
// that had to grow past that goes back to the heap. A write block's pages are touched only as
// far as its writes reach, so a spare costs what the writes that used it filled.
constexpr std::size_t kH2OutputBlock = kH2WriteBytes + kH2MaxFrameSize + 1024;
using H2OutputPool = H2BlockPool<kH2OutputBlock, 4, 64>;

// Read blocks.
using H2ReadPool = H2BlockPool<kH2ReadBlock, 16, 256>;

}  // namespace

std::unique_ptr<char[]> take_h2_read_block() { return H2ReadPool::take(); }

void give_h2_read_block(std::unique_ptr<char[]> block) noexcept {
    if (block) H2ReadPool::give(std::move(block));
}

char* H2Output::extend(std::size_t n) {
    if (cap_ - size_ < n) {
        if (!buf_ && n <= kH2OutputBlock) {
            buf_ = H2OutputPool::take();
            cap_ = kH2OutputBlock;
        } else {
            std::size_t cap = cap_ == 0 ? kH2OutputBlock : cap_;
            while (cap - size_ < n) cap *= 2;
            auto grown = std::make_unique_for_overwrite<char[]>(cap);
            if (size_ > 0) std::memcpy(grown.get(), buf_.get(), size_);
            if (cap_ == kH2OutputBlock) H2OutputPool::give(std::move(buf_));
            buf_ = std::move(grown);
            cap_ = cap;
        }
    }
    char* at = buf_.get() + size_;
    size_ += n;
    return at;
}

void H2Output::append(const void* p, std::size_t n) {
    if (n > 0) std::memcpy(extend(n), p, n);
}

void H2Output::release() noexcept {
    size_ = 0;
    if (!buf_) return;
    if (cap_ == kH2OutputBlock) H2OutputPool::give(std::move(buf_));
    buf_.reset();
    cap_ = 0;
}

core::Status H2Engine::produce(H2Output& out, std::size_t max) {
    Impl& m = *impl_;
    m.sink = &out;
    m.sink_max = max;
    core::Status result;
    while (out.size() < max) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(m.session, &data);
        if (n < 0) {
            if (!m.failure) m.failure = http2_error(nghttp2_strerror(static_cast<int>(n)));
            result = *m.failure;
            break;
        }
        if (n == 0) {
            // A connection error ends the connection once what was queued before it is out: a
            // GOAWAY nghttp2 queued itself (its reset rate limit, say) is then the
            // connection's one GOAWAY, and none follows it.
            if (!m.terminate_code) break;
            const std::uint32_t code = *std::exchange(m.terminate_code, std::nullopt);
            m.terminating = true;
            if (m.goaway_written) break;
            nghttp2_session_terminate_session(m.session, code);
            m.goaway_sent = true;
            continue;
        }
        out.append(data, static_cast<std::size_t>(n));
    }
    m.sink = nullptr;
    return result;
}

bool H2Engine::wants_read() const {
    const Impl& m = *impl_;
    return m.session && !m.terminating && !m.terminate_code && nghttp2_session_want_read(m.session) != 0;
}

bool H2Engine::done() const {
    const Impl& m = *impl_;
    if (!m.session) return true;
    if (nghttp2_session_want_write(m.session) != 0) return false;
    return m.terminating || nghttp2_session_want_read(m.session) == 0;
}

const std::optional<core::KirvoError>& H2Engine::fatal() const { return impl_->fatal; }

const std::optional<core::KirvoError>& H2Engine::failure() const { return impl_->failure; }

std::size_t H2Engine::open_streams() const { return impl_->open_count; }

std::uint64_t H2Engine::requests_served() const { return impl_->requests; }

bool H2Engine::goaway_sent() const { return impl_->goaway_written; }

void H2Engine::on_drain() {
    impl_->draining = true;
    if (impl_->wake) impl_->wake();
}

void H2Engine::shutdown() {
    Impl& m = *impl_;
    // One at a time: ending a task may run code that looks at the list.
    while (m.open_head) {
        H2StreamRef st = m.unlist_open(m.open_head);
        const std::int32_t id = st->id;
        st->closed = true;
        if (!st->task_started) {
            core::BodyStreamPtr body = std::move(st->req.body);
        }
        st->response.reset();
        if (st->task_spawned && !st->task_done) st->cancel.emit(asio::cancellation_type::terminal);
        st->wake_waiters();
        if (m.session) nghttp2_session_set_stream_user_data(m.session, id, nullptr);
    }
    m.fresh.clear();
    m.dirty.clear();
    m.fresh_work.clear();
    m.dirty_work.clear();
    m.wake = nullptr;
    m.abort = nullptr;
    m.sent = nullptr;
}

}  // namespace kirvo::serving
