#pragma once
// One QUIC connection with its TLS session and its HTTP/3 session. Only the endpoint's thread
// touches it; request tasks run on that thread too and reach the sessions only through it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.hpp"
#include "serving/drain.hpp"
#include "serving/quic/closing_replies.hpp"
#include "serving/quic/endpoint.hpp"
#include "serving/quic/h3_request.hpp"
#include "serving/quic/read_ahead.hpp"
#include "serving/timers.hpp"

namespace kirvo::serving::quic {

// Largest header list of a request.
inline constexpr std::size_t kMaxFieldSectionSize = 65536;
// Room for the fields of a usual request, made once per stream.
inline constexpr std::size_t kFieldsReserved = 16;

// Pieces in arrival order. A piece never moves once queued (the HTTP/3 session holds pointers
// into the bytes of pieces handed to it until they are acknowledged), and a stream whose answer
// is one piece allocates nothing for the queue: the first piece lives in the record itself, the
// others in a deque made when a second one arrives.
template <class T>
class PieceQueue {
public:
    bool empty() const noexcept { return size() == 0; }
    std::size_t size() const noexcept { return (first_ ? 1 : 0) + (rest_ ? rest_->size() : 0); }
    T& operator[](std::size_t i) { return first_ ? (i == 0 ? *first_ : (*rest_)[i - 1]) : (*rest_)[i]; }
    T& front() { return (*this)[0]; }
    void push_back(T&& piece) {
        if (!first_ && !rest_) first_.emplace(std::move(piece));
        else {
            if (!rest_) rest_ = std::make_unique<std::deque<T>>();
            rest_->push_back(std::move(piece));
        }
    }
    void pop_front() {
        if (first_) first_.reset();
        else rest_->pop_front();
    }
    void clear() {
        first_.reset();
        rest_.reset();
    }

private:
    std::optional<T> first_;
    std::unique_ptr<std::deque<T>> rest_;
};

// Bytes of a response body: bytes of their own, a block read from a file, or a view of the
// bytes a held file keeps (the handle stays alive while the session may still read them).
struct OutPiece {
    OutPiece() = default;
    OutPiece(OutPiece&&) noexcept = default;
    OutPiece& operator=(OutPiece&&) noexcept = default;
    ~OutPiece();  // a block goes back to the thread's spare blocks

    std::string owned;
    // Read from a file: one of the thread's 64 KiB blocks (`take_h2_read_block`), not cleared
    // before the read fills it. Kept per thread, so that an answer's blocks are warm pages
    // rather than heap that faults in again for every block.
    std::unique_ptr<char[]> block;
    std::shared_ptr<const core::FileHandle> holder;
    std::string_view held;          // the bytes of `block` or `holder`

    std::string_view bytes() const noexcept { return holder || block ? held : std::string_view(owned); }
};

// A request header field as the HTTP/3 session decoded it, kept by reference.
struct RcField {
    nghttp3_rcbuf* name;
    nghttp3_rcbuf* value;
};

// One record per request stream, kept until the peer has acknowledged the whole answer (with
// many streams in flight, thousands of them): what only some requests need is made on demand.
struct H3Stream {
    H3Stream() = default;
    H3Stream(const H3Stream&) = delete;
    H3Stream& operator=(const H3Stream&) = delete;

    std::int64_t id = 0;
    std::weak_ptr<QuicConnection> conn;

    // Request.
    std::vector<RcField> fields;
    std::size_t field_bytes = 0;
    PieceQueue<std::string> body_in;
    std::unique_ptr<LocalEvent> body_event;  // made by the first wait: most requests have no body

    // Response: pieces handed to the HTTP/3 session stay here until the peer acknowledged them.
    PieceQueue<OutPiece> out;
    // The head's fields: the session reads them in place when it encodes the head, at the
    // stream's first write, and they are let go then (see `h3_read_data`).
    core::HeaderMap head;
    H3HeadText head_text;
    std::size_t out_given = 0;       // pieces at the front already handed to the session
    std::uint64_t out_bytes = 0;     // bytes queued and not acknowledged
    std::uint64_t out_unsent = 0;    // bytes queued and not yet handed to the session
    std::uint64_t front_acked = 0;   // acknowledged bytes of the front piece
    std::unique_ptr<LocalEvent> space_event;  // made by the first wait: most answers fit at once

    boost::asio::cancellation_signal cancel;

    // The connection's list of open streams: the record keeps itself alive through `held`
    // while it is listed. The HTTP/3 session hands the record to every callback of the stream,
    // so no table by stream ID is needed.
    std::shared_ptr<H3Stream> held;
    H3Stream* prev = nullptr;
    H3Stream* next = nullptr;
    // The connection's list of answers that wait for room to read more, in the order they began
    // to wait.
    H3Stream* wait_prev = nullptr;
    H3Stream* wait_next = nullptr;
    std::uint64_t ahead_want = 0;  // bytes the waiting answer wants to read

    // The flags together, so that they share one word.
    bool headers_done = false;
    bool body_reader = false;  // a body stream reads what arrives
    bool body_eof = false;
    bool submitted = false;
    bool out_eof = false;
    bool task_running = false;  // the request task has not completed yet
    bool closed = false;
    bool ahead_waiting = false;  // in the connection's list of answers waiting for room

    // Cancels the request task while it runs. Once it completed, a signal would still post a
    // cancellation to it (one queued function per closed stream) for nothing.
    void cancel_task() {
        if (task_running) cancel.emit(boost::asio::cancellation_type::terminal);
    }
    void wake() {
        if (body_event) body_event->notify();
        if (space_event) space_event->notify();
    }
    // Also gives the list's storage back: the record may wait a long while for the peer's
    // acknowledgements, and storage freed now is reused while it is still in cache.
    void release_fields() noexcept {
        for (const RcField& f : fields) {
            nghttp3_rcbuf_decref(f.name);
            nghttp3_rcbuf_decref(f.value);
        }
        std::vector<RcField>().swap(fields);
    }
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
public:
    QuicConnection(Endpoint& endpoint, const PacketPath& path);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // Sets the connection up from the client's first Initial. `odcid` is the original
    // destination ID when the client came back with a Retry token.
    core::Status init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const std::uint8_t* token,
                      std::size_t tokenlen);

    // Feeds one datagram; false when the connection is gone afterwards.
    bool on_datagram(const PacketPath& path, const std::uint8_t* data, std::size_t len);
    // Writes what the connection has to send, then re-arms its timer.
    void write();
    void start_drain();
    bool done() const noexcept { return done_; }
    const ngtcp2_cid& client_initial_dcid() const noexcept { return initial_dcid_; }

    // Used by the request tasks and the HTTP/3 callbacks.
    // The head of `resp` (and a data reader: the body follows through the stream's queue).
    // Takes the answer's fields (they stay with the stream until the session has encoded them).
    void submit_response(H3Stream& st, core::Response& resp, const std::optional<std::uint64_t>& content_length);
    void reset_stream(H3Stream& st, std::uint64_t app_error);
    void consumed(H3Stream& st, std::size_t n);
    void resume(H3Stream& st);
    void schedule_write();
    // How many of the next `want` bytes of the stream's answer may be read now (0: none yet).
    std::uint64_t read_ahead(const H3Stream& st, std::uint64_t want);
    // The stream's answer waits for room to read `want` bytes: its space event is notified once
    // there is some.
    void wait_read_ahead(H3Stream& st, std::uint64_t want);
    // `n` bytes of answer were queued on the stream.
    void queued(H3Stream& st, std::uint64_t n);

    // Callback bodies.
    int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int on_acked_stream_data(std::int64_t id, std::uint64_t len);
    int on_stream_reset(std::int64_t id);
    int on_extend_max_remote_streams_bidi(std::uint64_t max);
    int on_extend_max_stream_data(std::int64_t id);
    int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token);
    int on_remove_connection_id(const ngtcp2_cid* cid);
    int on_handshake_completed();
    int on_application_tx_key();
    // HTTP/3 session callbacks.
    int h3_begin_headers(std::int64_t id);
    int h3_recv_header(std::int64_t id, nghttp3_rcbuf* name, nghttp3_rcbuf* value, H3Stream* known);
    int h3_end_headers(std::int64_t id, int fin, H3Stream* known);
    int h3_recv_data(std::int64_t id, const std::uint8_t* data, std::size_t len, H3Stream* known);
    int h3_end_stream(std::int64_t id, H3Stream* known);
    int h3_acked_data(std::int64_t id, std::uint64_t len, H3Stream* known);
    int h3_stream_close(std::int64_t id, std::uint64_t code, H3Stream* known);
    nghttp3_ssize h3_read_data(std::int64_t id, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags,
                               H3Stream* known);
    int h3_stop_sending(std::int64_t id, std::uint64_t code);
    int h3_reset_stream(std::int64_t id, std::uint64_t code);

    ngtcp2_conn* conn() noexcept { return conn_; }
    ngtcp2_crypto_conn_ref conn_ref{};
    // Set while the connection waits in its endpoint's list of connections to write.
    bool write_scheduled = false;

private:
    // Wakes the answers waiting for room that have some now, those that waited longest first.
    void wake_read_ahead();
    // What bounds the stream's next read; `promised`: bytes other answers were just woken to
    // read, counted as read already.
    ReadAheadState read_ahead_state(const H3Stream& st, std::uint64_t promised) const;
    void stop_waiting(H3Stream& st);
    // The stream's answer bytes leave the connection's and the worker's count (it closed).
    void release_answer_bytes(H3Stream& st);
    void link(std::shared_ptr<H3Stream> st);
    // Takes the stream off the list; returns the list's reference.
    std::shared_ptr<H3Stream> unlink(H3Stream& st);
    void arm_timer();
    void wait_until(ngtcp2_tstamp at);
    void on_timer();
    // Writes the closing packet for `liberr` (or the HTTP/3 error) and enters the closing period.
    void close_with(int liberr, std::optional<std::uint64_t> app_error = std::nullopt);
    void enter_closing_period();
    void finish();
    void fail(const std::string& text);
    void maybe_close_drained();
    // Runs the requests whose fields arrived in the packet just read, in arrival order: outside
    // the sessions' callbacks, and before the write pass that carries their answers.
    void start_ready_requests();
    void spawn_request(const std::shared_ptr<H3Stream>& st, boost::asio::awaitable<void> task);
    // The facts for one more request, with a connection id of its own.
    const std::shared_ptr<core::ConnInfo>& request_info();
    // The facts to change in place: copied first while a request still reads them.
    core::ConnInfo& own_info();
    // Takes the path of a packet the transport accepted: after a migration, answers and the
    // request facts follow the client's new address.
    void follow_path(const ngtcp2_path& path);
    // Whether a datagram came on the connection's own path (both addresses).
    bool on_own_path(const PacketPath& path) const noexcept;
    bool address_validated() const noexcept { return handshake_done_ || retry_validated_; }

    // The endpoint outlives its connections: it runs until the last one is gone.
    Endpoint& endpoint_;
    PacketPath path_;
    // The connection's facts as text, made when the path changes; shared with the requests that
    // read them, and copied before a change while one does.
    std::shared_ptr<core::ConnInfo> info_;
    std::vector<std::shared_ptr<H3Stream>> ready_;  // requests whose fields are complete
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    ngtcp2_cid initial_dcid_{};
    ngtcp2_cid scid_{};
    boost::asio::steady_timer timer_;
    ngtcp2_tstamp deadline_ = UINT64_MAX;  // the transport's next expiry
    ngtcp2_tstamp timer_at_ = 0;           // when the pending wait ends
    bool timer_pending_ = false;
    H3Stream* streams_ = nullptr;  // open request streams, newest first
    std::uint64_t answer_bytes_ = 0;  // answer bytes of the streams, read and not acknowledged
    H3Stream* waiting_first_ = nullptr;  // answers waiting for room, first come first
    H3Stream* waiting_last_ = nullptr;
    std::optional<DrainGuard> guard_;
    Notifier::Registration drain_reg_;
    std::string close_packet_;   // resent while closing
    std::optional<ClosingReplies> closing_replies_;  // how often it is resent
    // Bytes each way on the connection's path while the client's address is not validated.
    std::uint64_t path_bytes_in_ = 0;
    std::uint64_t path_bytes_out_ = 0;
    bool retry_validated_ = false;  // the client came back with a Retry token
    std::optional<std::uint64_t> h3_error_;  // the HTTP/3 session's reason to close
    bool closing_ = false;
    bool draining_ = false;      // the server asked the client to go away
    bool shutdown_sent_ = false;
    bool done_ = false;
    bool handshake_done_ = false;
    bool logged_ = false;
};

}  // namespace kirvo::serving::quic
