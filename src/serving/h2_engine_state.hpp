#pragma once
// Inside an HTTP/2 connection: the state of one stream and of the whole session, shared by the
// session's driver and its nghttp2 callbacks. Only the connection's thread touches it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/message.hpp"
#include "serving/connection_common.hpp"
#include "serving/fifo.hpp"
#include "serving/h2_engine.hpp"
#include "serving/response_head.hpp"
#include "serving/timers.hpp"

namespace kirvo::serving {

inline constexpr std::uint8_t kKeepAlivePing[8] = {'k', 'i', 'r', 'v', 'o', '-', 'k', 'a'};
inline constexpr std::uint8_t kBdpPing[8] = {'k', 'i', 'r', 'v', 'o', '-', 'b', 'd'};

// A stream task's cancellation signal, taken from a per-thread pool and given back with the
// stream's record. A signal keeps the memory of the handler its task installed; a new signal
// for every stream would allocate it again (two blocks through Asio's small cache, which a
// dozen streams started in one pass overrun).
class H2Signal {
public:
    H2Signal();
    ~H2Signal();
    H2Signal(const H2Signal&) = delete;
    H2Signal& operator=(const H2Signal&) = delete;
    boost::asio::cancellation_slot slot() { return sig_->slot(); }
    void emit(boost::asio::cancellation_type_t type) { sig_->emit(type); }

private:
    boost::asio::cancellation_signal* sig_;
};

// A stream's record is shared by the session's callbacks, the loop's work lists, its handler task
// and its request body, all on the connection's thread: its count needs no atomic operations,
// which a request would otherwise pay a dozen times over.
struct H2Stream : boost::intrusive_ref_counter<H2Stream, boost::thread_unsafe_counter> {
    std::int32_t id = 0;
    std::weak_ptr<H2Engine::Impl> engine;

    // Request.
    core::Request req;
    bool head_request = false;
    std::uint64_t request_index = 0;
    std::size_t header_bytes = 0;
    bool counted_reset = false;
    bool reset_by_client = false;

    // Request body, as received and not yet handed to the body stream.
    bool body_attached = false;
    Fifo<std::string> body_in;
    bool body_eof = false;
    core::HeaderMap trailers;
    std::uint64_t credit = 0;  // bytes handed out (or dropped) and not yet returned to the peer
    std::optional<LocalEvent> body_event;

    // Handler task.
    H2Signal cancel;
    bool task_spawned = false;
    bool task_started = false;
    bool task_done = false;

    // Response, and its framing as worked out when the handler returned it.
    std::optional<core::Response> response;
    ResponseFraming framing;
    bool submitted = false;
    enum class Source { None, Bytes, File, Stream } source = Source::None;
    std::string bytes;
    std::size_t bytes_off = 0;
    // Where the body of the DATA frame that nghttp2 is about to send starts (in `bytes` or in
    // the file): the frame is written by `h2_send_body`.
    std::uint64_t frame_off = 0;
    core::FileRange file;
    std::uint64_t file_off = 0;
    std::uint64_t file_left = 0;
    Fifo<core::BodyChunk> out;
    std::size_t out_front_off = 0;
    std::uint64_t out_bytes = 0;
    bool out_eof = false;
    bool out_abort = false;
    core::HeaderMap out_trailers;
    std::optional<std::uint64_t> expect_len;
    std::uint64_t sent = 0;
    bool deferred = false;
    bool rst_local = false;
    std::optional<LocalEvent> space_event;

    bool closed = false;
    bool dirty = false;

    // Links in the session's list of open streams (which holds a reference while listed).
    H2Stream* open_prev = nullptr;
    H2Stream* open_next = nullptr;
    bool listed = false;

    void wake_waiters() {
        if (body_event) body_event->notify();
        if (space_event) space_event->notify();
    }
};


using H2StreamRef = boost::intrusive_ptr<H2Stream>;

// Where the bytes received so far end in the client's frames: whether they end between two
// frames, outside a header block that CONTINUATION frames still have to finish. nghttp2 keeps a
// half-received frame to itself, and a connection that holds one cannot be parked.
//
// Every header block also goes to a decoder of its own (`shadow`), whose table then holds what
// the session's decoder holds: nghttp2 does not show its session's table, and a parked
// connection's new session has its table filled again from this one's.
class H2FrameEnds {
public:
    // Starts behind the connection preface's 24 bytes, or with a parked connection's next frame.
    explicit H2FrameEnds(bool after_preface) : preface_left_(after_preface ? 24 : 0) {}
    void feed(const std::uint8_t* p, std::size_t n, nghttp2_hd_inflater* shadow) noexcept {
        while (n > 0) {
            std::size_t k;
            if (preface_left_ > 0) {
                k = std::min<std::size_t>(n, preface_left_);
                preface_left_ -= static_cast<std::uint32_t>(k);
            } else if (frame_left_ > 0) {
                k = std::min<std::size_t>(n, frame_left_);
                if (block_frame_) read_block(p, k, shadow);
                frame_left_ -= static_cast<std::uint32_t>(k);
            } else {
                k = std::min<std::size_t>(n, sizeof head_ - head_have_);
                std::memcpy(head_ + head_have_, p, k);
                head_have_ += static_cast<std::uint8_t>(k);
                if (head_have_ == sizeof head_) start_frame(shadow);
            }
            p += k;
            n -= k;
        }
    }
    bool between_frames() const noexcept {
        return preface_left_ == 0 && frame_left_ == 0 && head_have_ == 0 && !in_block_;
    }
    // Whether the shadow decoder failed (its table then tells nothing).
    bool shadow_lost() const noexcept { return lost_; }
    // Decodes a header block the client never sent (see `Impl::revive`).
    void decode(nghttp2_hd_inflater* shadow, const std::uint8_t* p, std::size_t n, bool last) noexcept {
        if (!shadow || lost_) return;
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const ssize_t rv = nghttp2_hd_inflate_hd2(shadow, &nv, &flags, p, n, last ? 1 : 0);
            if (rv < 0) {
                lost_ = true;
                return;
            }
            p += rv;
            n -= static_cast<std::size_t>(rv);
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(shadow);
                return;
            }
            if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && n == 0) return;
        }
    }

private:
    void start_frame(nghttp2_hd_inflater* shadow) noexcept {
        head_have_ = 0;
        frame_left_ = std::uint32_t{head_[0]} << 16 | std::uint32_t{head_[1]} << 8 | head_[2];
        const std::uint8_t type = head_[3];
        const std::uint8_t flags = head_[4];
        block_frame_ = type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION;
        if (type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION)
            in_block_ = (flags & NGHTTP2_FLAG_END_HEADERS) == 0;
        if (!block_frame_) return;
        // The fragment follows the pad length and the priority fields, and the padding follows it.
        padded_ = type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PADDED);
        pre_left_ = (padded_ ? 1 : 0) + (type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PRIORITY) ? 5 : 0);
        frag_left_ = frame_left_ >= pre_left_ ? frame_left_ - pre_left_ : 0;
        if (frame_left_ < pre_left_) lost_ = true;
        last_ = (flags & NGHTTP2_FLAG_END_HEADERS) != 0;
        if (pre_left_ == 0 && frag_left_ == 0 && last_) decode(shadow, nullptr, 0, true);
    }

    void read_block(const std::uint8_t* p, std::size_t n, nghttp2_hd_inflater* shadow) noexcept {
        while (n > 0) {
            if (pre_left_ > 0) {
                if (padded_) {
                    padded_ = false;
                    if (*p > frag_left_) lost_ = true;
                    else frag_left_ -= *p;
                }
                --pre_left_;
                ++p;
                --n;
                if (pre_left_ == 0 && frag_left_ == 0 && last_) decode(shadow, nullptr, 0, true);
                continue;
            }
            if (frag_left_ == 0) return;  // padding
            const std::size_t k = std::min<std::size_t>(n, frag_left_);
            frag_left_ -= static_cast<std::uint32_t>(k);
            decode(shadow, p, k, frag_left_ == 0 && last_);
            p += k;
            n -= k;
        }
    }

    std::uint32_t preface_left_;
    std::uint32_t frame_left_ = 0;
    std::uint8_t head_[9] = {};
    std::uint8_t head_have_ = 0;
    bool in_block_ = false;
    bool block_frame_ = false;
    bool padded_ = false;
    bool last_ = false;
    bool lost_ = false;
    std::uint32_t pre_left_ = 0;
    std::uint32_t frag_left_ = 0;
};

struct H2Engine::Impl : std::enable_shared_from_this<H2Engine::Impl> {
    boost::asio::any_io_executor ex;
    std::shared_ptr<const ServiceContext> ctx;
    // The connection's facts, one for all its requests: a stream whose answer waits holds them
    // with its task.
    std::shared_ptr<const core::ConnInfo> base;
    std::function<void()> wake;
    std::function<void()> abort;
    std::function<std::optional<std::uint64_t>()> sent;
    nghttp2_session* session = nullptr;

    // The open streams, each holding a reference. nghttp2's stream user data already finds a
    // stream by its id; a list linked through the records costs no allocation or hashing.
    H2Stream* open_head = nullptr;
    std::size_t open_count = 0;
    std::vector<H2StreamRef> fresh;
    std::vector<H2StreamRef> dirty;
    // What `fresh` and `dirty` held while it is being worked through; kept so that their
    // storage is reused from one pass to the next.
    std::vector<H2StreamRef> fresh_work;
    std::vector<H2StreamRef> dirty_work;
    // The field list of the answer being submitted (nghttp2 copies the list, not the bytes).
    std::vector<nghttp2_nv> nva;
    // Where `produce` is writing to, while it runs, and how full it is to get: a DATA frame
    // that finds it full waits for the next write (nghttp2 would otherwise hand over every
    // frame the windows allow in one pass).
    H2Output* sink = nullptr;
    std::size_t sink_max = 0;
    std::uint64_t requests = 0;
    std::uint64_t pending_resets = 0;
    std::uint64_t local_resets = 0;
    std::uint64_t conn_credit = 0;
    std::int32_t highest_client_stream = 0;

    // What parking needs to know of the session (see `H2IdleState`): the client's SETTINGS,
    // whether ours are acknowledged, where the received bytes end.
    std::array<std::uint32_t, H2IdleState::kKnownSettings> client_settings{};
    std::uint16_t client_settings_set = 0;
    bool client_settings_seen = false;
    std::uint32_t settings_unacked = 0;
    nghttp2_hd_inflater* shadow = nullptr;
    H2FrameEnds frame_ends{true};
    // While a session is being brought to a parked connection's state: its callbacks see
    // frames that are not the client's.
    bool reviving = false;

    bool draining = false;
    bool started_draining = false;  // accepted while a drain was on
    bool goaway_sent = false;     // submitted (by us, for a drain or an error)
    bool goaway_written = false;  // handed out to be written (whoever submitted it)
    // A connection error to end the connection with, once what is queued is out; then the
    // connection is terminating: it reads and answers nothing more.
    std::optional<std::uint32_t> terminate_code;
    bool terminating = false;
    std::optional<core::KirvoError> failure;
    std::optional<core::KirvoError> fatal;

    // Keep-alive pings. A ping may wait behind megabytes of an answer in the socket, which a
    // slow client takes long to read: while data leaves the socket or frames arrive, the
    // connection is alive and its ping's timeout starts again.
    std::shared_ptr<Watchdog> watchdog;
    Clock::time_point last_read = Clock::now();
    bool ka_ping_out = false;
    Clock::time_point ka_deadline{};
    Clock::time_point ka_read_mark{};
    std::optional<std::uint64_t> ka_sent_mark;

    // Adaptive flow control: the window follows the measured bandwidth-delay product.
    std::uint32_t window = kH2InitialWindow;
    bool bdp_ping_wanted = false;
    bool bdp_ping_out = false;
    Clock::time_point bdp_sent{};
    std::uint64_t bdp_bytes = 0;
    double rtt = 0;
    double max_bandwidth = 0;
    bool window_update_pending = false;
    // Once the window stops growing, measure less and less often.
    Clock::duration bdp_delay = std::chrono::milliseconds(100);
    Clock::time_point bdp_next{};

    void list_open(const H2StreamRef& st) {
        H2Stream* p = st.get();
        intrusive_ptr_add_ref(p);
        p->listed = true;
        p->open_prev = nullptr;
        p->open_next = open_head;
        if (open_head) open_head->open_prev = p;
        open_head = p;
        ++open_count;
    }

    // Takes `p` off the list; the list's reference passes to the caller.
    H2StreamRef unlist_open(H2Stream* p) {
        if (p->open_prev) p->open_prev->open_next = p->open_next;
        else open_head = p->open_next;
        if (p->open_next) p->open_next->open_prev = p->open_prev;
        p->open_prev = p->open_next = nullptr;
        p->listed = false;
        --open_count;
        return H2StreamRef(p, false);
    }

    void mark_dirty(const H2StreamRef& st) {
        if (!st->dirty) {
            st->dirty = true;
            dirty.push_back(st);
        }
        if (wake) wake();
    }

    void fail_with(std::uint32_t code, std::string text) {
        if (!terminate_code && !terminating) terminate_code = code;
        if (!failure) failure = http2_error(text);
    }

    void keep_alive_tick();

    // Brings the new session to the state `parked` describes; our SETTINGS are `ours`.
    core::Status revive(const H2IdleState& parked, const nghttp2_settings_entry* ours, std::size_t n);
    void submit_response(const H2StreamRef& st);
    // Runs a new stream's request: to its answer when nothing waits, else into a task.
    void start_stream(const H2StreamRef& st);
    void spawn(const H2StreamRef& st, boost::asio::awaitable<void> task);
    void on_ping_ack(const std::uint8_t* opaque);
    void close_stream(H2Stream& st);
};

// The nghttp2 callbacks of a server session whose user data is the `H2Engine::Impl`.
void set_h2_callbacks(nghttp2_session_callbacks* cbs);
// The data provider of a response body held by its stream.
ssize_t h2_read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void* user);
// Writes a DATA frame whose body `h2_read_body` left in place (held bytes or a file).
int h2_send_body(nghttp2_session* session, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                 nghttp2_data_source* source, void* user);
// Runs a request's handler and feeds a streamed answer into the stream's send queue.
boost::asio::awaitable<void> h2_stream_task(H2StreamRef st, std::shared_ptr<const ServiceContext> ctx,
                                            core::ConnInfo info);
// Awaits the rest of a request the step handler began (`conn` is what it reads), then as
// `h2_stream_task`.
boost::asio::awaitable<void> h2_stream_finish(H2StreamRef st, std::shared_ptr<const core::ConnInfo> conn,
                                              boost::asio::awaitable<core::Result<core::Response>> rest);
// Hands the handler's answer to the session (unless the stream closed meanwhile); the streamed
// body that still has to be fed into the stream, if any.
core::Body::Stream h2_take_answer(H2Engine::Impl& engine, const H2StreamRef& st, core::Response resp);
// Feeds a streamed answer into the stream's send queue, never more than the per-stream send
// buffer ahead of what nghttp2 has taken.
boost::asio::awaitable<void> h2_pump_body(H2StreamRef st, core::Body::Stream body);
// Appends name-value views of `fields` without the connection's own fields. nghttp2 reads their
// bytes only when it writes the frame, so `fields` must stay until then or until the stream
// closes (a stream's answer and trailers stay in its record that long; a frame of a closed
// stream is dropped unread).
void h2_append_fields(std::vector<nghttp2_nv>& nva, const core::HeaderMap& fields);
nghttp2_nv h2_field(std::string_view name, std::string_view value);

}  // namespace kirvo::serving
