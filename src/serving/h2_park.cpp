// Parking an idle HTTP/2 connection without its session: what is kept of an idle session, and
// how a new session is brought to the same state without a byte to the client.

#include <cstring>

#include "serving/h2_engine_state.hpp"

namespace kirvo::serving {

namespace {

// Every connection's send window when it opens.
constexpr std::int32_t kH2ConnectionWindow = 65535;

// A frame's nine-byte head.
void put_frame_head(std::uint8_t* at, std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                    std::int32_t stream) {
    at[0] = static_cast<std::uint8_t>(length >> 16);
    at[1] = static_cast<std::uint8_t>(length >> 8);
    at[2] = static_cast<std::uint8_t>(length);
    at[3] = type;
    at[4] = flags;
    const auto id = static_cast<std::uint32_t>(stream);
    at[5] = static_cast<std::uint8_t>(id >> 24);
    at[6] = static_cast<std::uint8_t>(id >> 16);
    at[7] = static_cast<std::uint8_t>(id >> 8);
    at[8] = static_cast<std::uint8_t>(id);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// Entries of HPACK's static table.
constexpr std::size_t kStaticEntries = 61;

// A string literal of HPACK (no Huffman coding): its length as a 7-bit prefix integer, then it.
void put_hpack_string(std::string& out, const std::uint8_t* p, std::size_t n) {
    if (n < 127) {
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back('\x7f');
        std::size_t v = n - 127;
        for (; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
        out.push_back(static_cast<char>(v));
    }
    out.append(reinterpret_cast<const char*>(p), n);
}

// The body of the answer to the stand-in request of a revived session: zeros.
ssize_t revive_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source* source, void*) {
    auto& left = *static_cast<std::uint32_t*>(source->ptr);
    const std::size_t n = std::min<std::size_t>(length, left);
    std::memset(buf, 0, n);
    left -= static_cast<std::uint32_t>(n);
    if (left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace

core::Status H2Engine::Impl::revive(const H2IdleState& parked, const nghttp2_settings_entry* ours, std::size_t n) {
    // The new session is told, as if from the client, what the client told the old one, and
    // what it sends meanwhile (acknowledgements, its SETTINGS) is dropped: the client has had
    // all of it from the old session.
    reviving = true;
    frame_ends = H2FrameEnds(false);
    bool fed_whole = true;
    auto feed = [&](const std::uint8_t* p, std::size_t len) {
        fed_whole = fed_whole && nghttp2_session_mem_recv(session, p, len) == static_cast<ssize_t>(len);
    };
    auto drop_output = [&] {
        const std::uint8_t* data = nullptr;
        while (nghttp2_session_mem_send(session, &data) > 0) {
        }
    };
    // What the client has not given back yet of the connection's send window: the answer to a
    // stand-in request takes it again (below), through a stream window at least as large.
    const std::uint32_t owed = parked.send_window < kH2ConnectionWindow
                                   ? static_cast<std::uint32_t>(kH2ConnectionWindow - parked.send_window)
                                   : 0;
    constexpr std::size_t kWindowId = NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE;
    const std::uint32_t stream_window = parked.client_settings_set & (1u << kWindowId)
                                            ? parked.client_settings[kWindowId]
                                            : kH2InitialWindow;
    const bool widen = owed > stream_window && parked.last_client_stream > 0;
    std::uint8_t frame[9 + 6 * H2IdleState::kKnownSettings];
    auto feed_settings = [&](std::uint16_t set, const std::array<std::uint32_t, H2IdleState::kKnownSettings>& values) {
        std::size_t len = 0;
        for (std::size_t id = 0; id < H2IdleState::kKnownSettings; ++id) {
            if (!(set & (1u << id))) continue;
            std::uint8_t* at = frame + 9 + len;
            at[0] = static_cast<std::uint8_t>(id >> 8);
            at[1] = static_cast<std::uint8_t>(id);
            put_u32(at + 2, values[id]);
            len += 6;
        }
        put_frame_head(frame, static_cast<std::uint32_t>(len), NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0);
        feed(frame, 9 + len);
    };
    if (widen) {
        auto wide = parked.client_settings;
        wide[kWindowId] = owed;
        feed_settings(static_cast<std::uint16_t>(parked.client_settings_set | (1u << kWindowId)), wide);
    } else {
        feed_settings(parked.client_settings_set, parked.client_settings);
    }
    // Our SETTINGS, acknowledged at once: the client acknowledged them on the old session.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, ours, n);
    drop_output();
    put_frame_head(frame, 0, NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0);
    feed(frame, 9);
    if (parked.last_client_stream > 0) {
        // A stand-in for the client's last request, answered at once: the session then refuses
        // the ids the client already used. The answer's body takes from the connection's send
        // window what the client has not given back yet. The decoder's table is filled again
        // by the stand-in's trailers (a field there that a request may not carry only resets
        // the stand-in, whose answer is out by then).
        static constexpr std::uint8_t block[] = {
            0x82, 0x86, 0x84,  // :method GET, :scheme http, :path /
            0x01, 0x01, 'x',  // :authority x
        };
        const bool refill = !parked.decoder_table.empty();
        put_frame_head(frame, sizeof block, NGHTTP2_HEADERS,
                       static_cast<std::uint8_t>(NGHTTP2_FLAG_END_HEADERS | (refill ? 0 : NGHTTP2_FLAG_END_STREAM)),
                       parked.last_client_stream);
        std::memcpy(frame + 9, block, sizeof block);
        feed(frame, 9 + sizeof block);
        std::uint32_t left = owed;
        const nghttp2_nv status{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                                const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("200")), 7, 3,
                                NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider prd;
        prd.source.ptr = &left;
        prd.read_callback = revive_body;
        nghttp2_submit_response(session, parked.last_client_stream, &status, 1, owed > 0 ? &prd : nullptr);
        drop_output();
        if (refill) {
            const auto* table = reinterpret_cast<const std::uint8_t*>(parked.decoder_table.data());
            std::string trailers(9, '\0');
            trailers += parked.decoder_table;
            put_frame_head(reinterpret_cast<std::uint8_t*>(trailers.data()),
                           static_cast<std::uint32_t>(parked.decoder_table.size()), NGHTTP2_HEADERS,
                           NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, parked.last_client_stream);
            feed(reinterpret_cast<const std::uint8_t*>(trailers.data()), trailers.size());
            frame_ends.decode(shadow, table, parked.decoder_table.size(), true);
            drop_output();
        }
        // The client's own stream window again, for the streams to come.
        if (widen) {
            std::array<std::uint32_t, H2IdleState::kKnownSettings> values{};
            values[kWindowId] = stream_window;
            feed_settings(static_cast<std::uint16_t>(1u << kWindowId), values);
        }
    }
    if (parked.window > kH2InitialWindow)
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(parked.window));
    if (parked.send_window > kH2ConnectionWindow) {
        put_frame_head(frame, 4, NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, 0);
        put_u32(frame + 9, static_cast<std::uint32_t>(parked.send_window - kH2ConnectionWindow));
        feed(frame, 13);
    }
    drop_output();
    reviving = false;
    // The session must stand exactly where the old one stood; one that does not is not used.
    if (!fed_whole || nghttp2_session_get_remote_window_size(session) != parked.send_window ||
        nghttp2_session_get_local_window_size(session) != static_cast<std::int32_t>(parked.window) ||
        nghttp2_session_get_last_proc_stream_id(session) != parked.last_client_stream ||
        nghttp2_session_want_write(session) != 0 || frame_ends.shadow_lost() ||
        nghttp2_session_get_hd_inflate_dynamic_table_size(session) != nghttp2_hd_inflate_get_dynamic_table_size(shadow))
        return http2_error("the session of a parked connection could not be built again");
    client_settings = parked.client_settings;
    client_settings_set = parked.client_settings_set;
    client_settings_seen = true;
    highest_client_stream = parked.last_client_stream;
    requests = parked.requests;
    pending_resets = parked.pending_resets;
    local_resets = parked.local_resets;
    window = parked.window;
    return {};
}

std::optional<H2IdleState> H2Engine::idle_state() const {
    const Impl& m = *impl_;
    if (!m.session || m.terminating || m.terminate_code || m.failure || m.fatal || m.draining || m.goaway_sent ||
        m.goaway_written)
        return std::nullopt;
    if (m.open_count > 0 || !m.fresh.empty() || !m.dirty.empty() || m.conn_credit > 0) return std::nullopt;
    if (m.ka_ping_out || m.bdp_ping_out || m.bdp_ping_wanted || m.window_update_pending || m.settings_unacked > 0 ||
        !m.client_settings_seen || !m.frame_ends.between_frames())
        return std::nullopt;
    if (nghttp2_session_want_write(m.session) != 0 || nghttp2_session_want_read(m.session) == 0) return std::nullopt;
    if (nghttp2_session_get_hd_deflate_dynamic_table_size(m.session) != 0 || m.frame_ends.shadow_lost() ||
        nghttp2_hd_inflate_get_dynamic_table_size(m.shadow) != nghttp2_session_get_hd_inflate_dynamic_table_size(m.session))
        return std::nullopt;
    H2IdleState s;
    s.send_window = nghttp2_session_get_remote_window_size(m.session);
    // What the client still owes of the connection's send window is taken again by the answer
    // to a stand-in request for its last stream (see `Impl::revive`), which needs one.
    if (s.send_window < kH2ConnectionWindow && m.highest_client_stream == 0) return std::nullopt;
    if (m.highest_client_stream > 0 && m.ctx->settings.http2_max_concurrent_streams == 0) return std::nullopt;
    s.client_settings = m.client_settings;
    s.client_settings_set = m.client_settings_set;
    s.last_client_stream = m.highest_client_stream;
    s.window = m.window;
    s.requests = m.requests;
    s.pending_resets = m.pending_resets;
    s.local_resets = m.local_resets;
    s.last_read = m.last_read;
    // The decoder's entries, oldest first (the newest is at 62, after the static table).
    const std::size_t entries = nghttp2_hd_inflate_get_num_table_entries(m.shadow);
    for (std::size_t i = entries; i > kStaticEntries; --i) {
        const nghttp2_nv* e = nghttp2_hd_inflate_get_table_entry(m.shadow, i);
        if (!e) return std::nullopt;
        s.decoder_table.push_back('\x40');  // literal with incremental indexing, new name
        put_hpack_string(s.decoder_table, e->name, e->namelen);
        put_hpack_string(s.decoder_table, e->value, e->valuelen);
    }
    return s;
}

}  // namespace kirvo::serving
