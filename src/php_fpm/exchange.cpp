#include "php_fpm/exchange.hpp"

#include <boost/url/parse.hpp>

#include <unistd.h>

#include <array>
#include <span>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/body_wrappers.hpp"
#include "core/spill_buffer.hpp"
#include "core/status_reason.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "php_fpm/cgi_params.hpp"
#include "php_fpm/cgi_response.hpp"
#include "php_fpm/fastcgi_stream.hpp"
#include "php_fpm/kept_connections.hpp"
#include "php_fpm/records.hpp"
#include "php_fpm/script_resolution.hpp"
#include "php_fpm/unbuffered_answer.hpp"
#include "router/log_lines.hpp"
#include "router/utf8.hpp"

namespace kirvo::php_fpm {

namespace asio = boost::asio;

namespace {

constexpr std::string_view TARGET = "kirvo::php_fpm";
// Buffered bodies go out in writes of about this size, each under the send timeout.
constexpr std::size_t SEND_BATCH = 1024 * 1024;

std::uint64_t now_ms() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint32_t process_id() noexcept {
    thread_local const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    return pid;
}

std::string quoted(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.append(", ");
        out.push_back('"');
        for (char c : list[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back(']');
    return out;
}

core::KirvoError body_timeout_error() { return core::KirvoError::config("php request body timeout"); }

// Reads the whole body; each wait for a chunk is bounded (zero: no bound).
asio::awaitable<core::Result<std::string>> read_body_with_limit(core::BodyStreamPtr body,
                                                               std::optional<std::uint64_t> limit,
                                                               std::chrono::milliseconds timeout) {
    std::string out;
    if (!body) co_return out;
    if (timeout.count() > 0)
        body = std::make_unique<core::IdleTimeoutBodyStream>(std::move(body), timeout, body_timeout_error);
    for (;;) {
        auto next = co_await body->next();
        if (!next.ok()) co_return std::move(next).error();
        if (!*next) break;
        auto bytes = core::chunk_bytes(std::move(**next));
        if (!bytes.ok()) co_return std::move(bytes).error();
        if (limit && (bytes->size() > *limit || out.size() > *limit - bytes->size()))
            co_return core::KirvoError::config("request body too large");
        out.append(*bytes);
    }
    co_return out;
}

FastcgiTarget choose_target(const PhpCall& call, bool& none) {
    none = false;
    if (call.upstream) {
        if (call.upstream->starts_with("unix:")) return FastcgiTarget{true, call.upstream->substr(5)};
        return FastcgiTarget{false, *call.upstream};
    }
    if (call.backend->socket) return FastcgiTarget{true, *call.backend->socket};
    if (call.backend->address) return FastcgiTarget{false, *call.backend->address};
    none = true;
    return {};
}

std::chrono::milliseconds secs(std::uint64_t s) {
    constexpr std::uint64_t cap = 1000ull * 365 * 24 * 3600;  // a limit past any real wait
    return std::chrono::milliseconds(std::min(s, cap) * 1000);
}


// What `send_request` sends: BEGIN_REQUEST, the PARAMS records and a buffered body.
struct RequestRecords {
    std::string begin;
    std::string params;
    std::string body;
};

struct SendOutcome {
    bool body_taken = false;           // a chunk of a streamed body was taken from the client
    bool client_side_failure = false;  // the client's body failed
    bool complete = false;             // every record went out
};

// A buffered request's first write: BEGIN_REQUEST, the PARAMS records, the body's first batch
// and, when no more of it follows, the empty STDIN record. Its buffers point into it: it stays
// where it is made.
struct BufferedHead {
    explicit BufferedHead(const RequestRecords& records) : rest(records.body) {
        append_record_header(stdin_end, FCGI_STDIN, FCGI_REQUEST_ID, 0);
        const std::size_t n = std::min(rest.size(), SEND_BATCH);
        first = stream_records(FCGI_STDIN, rest.substr(0, n));
        rest.remove_prefix(n);
        buffers = {asio::buffer(records.begin), asio::buffer(records.params), asio::buffer(first),
                   asio::buffer(stdin_end)};
    }
    BufferedHead(const BufferedHead&) = delete;
    BufferedHead& operator=(const BufferedHead&) = delete;
    std::span<const asio::const_buffer> now() const { return {buffers.data(), rest.empty() ? 4u : 3u}; }

    std::string stdin_end;
    std::string first;
    std::string_view rest;  // the body past the first batch
    std::array<asio::const_buffer, 4> buffers;
};

// Buffered requests up to this size are first tried by a plain call (`send_request_now`).
constexpr std::size_t SEND_AT_ONCE = 64 * 1024;

// A buffered request of at most SEND_AT_ONCE bytes of body, sent by a plain call when the socket
// takes all of it (the usual request): true when it went (`out.complete`) or failed (`st`); else
// `sent` bytes of its first write went and `send_request` goes on from there.
bool send_request_now(FastCgiStream& stream, const RequestRecords& records, SendOutcome& out, core::Status& st,
                      std::size_t& sent) {
    const BufferedHead head(records);
    sent = 0;
    st = stream.send_now(head.now(), sent);
    if (!st.ok()) return true;
    if (!head.rest.empty() || sent != asio::buffer_size(head.now())) return false;
    out.complete = true;
    return true;
}

// Sends the request: the head records, then the body (`records.body`, or each chunk of `source`
// as it comes when streamed), then the empty STDIN record. `head_sent`: what `send_request_now`
// sent already of a buffered request's first write.
asio::awaitable<core::Status> send_request(FastCgiStream& stream, const RequestRecords& records,
                                           core::BodyStreamPtr* source, std::chrono::milliseconds send_timeout,
                                           SendOutcome& out, std::optional<std::size_t> head_sent) {
    if (!source) {
        const BufferedHead head(records);
        std::string_view rest = head.rest;
        std::size_t sent = head_sent.value_or(0);
        if (!head_sent)
            if (auto st = stream.send_now(head.now(), sent); !st.ok()) co_return st;
        if (sent != asio::buffer_size(head.now()))
            if (auto st = co_await stream.write_rest(head.now(), sent, send_timeout); !st.ok()) co_return st;
        while (!rest.empty()) {
            const std::size_t take = std::min(rest.size(), SEND_BATCH);
            std::string batch = stream_records(FCGI_STDIN, rest.substr(0, take));
            rest.remove_prefix(take);
            std::vector<asio::const_buffer> bufs{asio::buffer(batch)};
            if (rest.empty()) bufs.push_back(asio::buffer(head.stdin_end));
            if (auto st = co_await stream.write_all(std::move(bufs), send_timeout); !st.ok()) co_return st;
        }
        out.complete = true;
        co_return core::Status{};
    }
    std::string stdin_end;
    append_record_header(stdin_end, FCGI_STDIN, FCGI_REQUEST_ID, 0);
    // Named, not a braced list inside the co_await: g++ 12 cannot keep such a list's array in
    // the coroutine frame.
    std::vector<asio::const_buffer> head{asio::buffer(records.begin), asio::buffer(records.params)};
    if (auto st = co_await stream.write_all(std::move(head), send_timeout); !st.ok()) co_return st;
    while (*source) {
        out.body_taken = true;
        auto next = co_await (*source)->next();
        if (!next.ok()) {
            out.client_side_failure = true;
            co_return std::move(next).error();
        }
        if (!*next) break;
        auto bytes = core::chunk_bytes(std::move(**next));
        if (!bytes.ok()) co_return std::move(bytes).error();
        if (bytes->empty()) continue;
        std::string chunk = stream_records(FCGI_STDIN, *bytes);
        std::vector<asio::const_buffer> bufs{asio::buffer(chunk)};
        if (auto st = co_await stream.write_all(std::move(bufs), send_timeout); !st.ok()) co_return st;
    }
    std::vector<asio::const_buffer> end{asio::buffer(stdin_end)};
    if (auto st = co_await stream.write_all(std::move(end), send_timeout); !st.ok()) co_return st;
    out.complete = true;
    co_return core::Status{};
}

}  // namespace

std::optional<std::uint64_t> request_content_length(const core::HeaderMap& headers) {
    const std::string* v = headers.get("content-length");
    if (v == nullptr || !core::is_visible_header_value(*v)) return std::nullopt;
    return core::parse_plain_u64(*v);
}

std::string target_path(std::string_view target) {
    const std::size_t q = target.find_first_of("?#");
    std::string_view before = target.substr(0, q);
    if (before.starts_with('/')) return std::string(before);
    if (auto uri = boost::urls::parse_absolute_uri(target)) {
        std::string p(uri->encoded_path());
        return p.empty() ? std::string("/") : p;
    }
    return std::string();
}

std::string target_query(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string();
    std::string_view rest = target.substr(q + 1);
    return std::string(rest.substr(0, rest.find('#')));
}

asio::awaitable<core::Result<core::Response>> handle_php(PhpCall call, PhpCallNote* note) {
    PhpCallNote scratch;
    PhpCallNote& n = note ? *note : scratch;
    core::Request& req = *call.request;
    const core::HeaderMap& fields = call.headers ? *call.headers : req.headers;
    const FastcgiRequestConfig& cfg = *call.settings;

    // 1. Paths and query, kept in the resolution's input (which lives as long as the call).
    ResolutionInput rin;
    rin.request_path = call.request_path.empty() ? target_path(req.target) : std::move(call.request_path);
    rin.script_path = call.script_path.empty() ? rin.request_path : std::move(call.script_path);
    rin.query = target_query(req.target);
    const std::string& request_path = rin.request_path;
    const std::string& query = rin.query;
    if (call.trace)
        router::log_site_trace(call.site_name, fmt::format("php trace start path={} query={} try_files={}",
                                                           request_path, query, quoted(*call.try_files)));

    // 3. Slash redirects and script resolution, inline: a handful of stat calls on small
    //    directories cost less than a hop to the blocking pool and back (two thread switches).
    rin.document_root = call.document_root;
    rin.try_files = *call.try_files;
    rin.fallback_file = call.fallback_file;
    rin.split_path_info = cfg.split_path_info;
    rin.index_first = cfg.index_first;
    rin.index = cfg.index;
    rin.directory_redirect = call.directory_redirect;
    rin.slash_redirects = call.slash_redirects;
    rin.trace = call.trace;
    rin.site_name = call.site_name;
    Resolution resolution = resolve_script(rin);
    if (auto* answer = std::get_if<core::Response>(&resolution)) co_return std::move(*answer);
    ResolvedScript script = std::move(std::get<ResolvedScript>(resolution));

    // 4. The request body: limit, mode, and in buffered mode the whole body now.
    const std::string content_type = [&] {
        const std::string* v = fields.get("content-type");
        return v && core::is_visible_header_value(*v) ? *v : std::string();
    }();
    const std::optional<std::uint64_t> content_length = request_content_length(fields);
    if (call.max_body_size && content_length && *content_length > *call.max_body_size) {
        n.client_side_failure = true;
        co_return core::KirvoError::config("request body too large");
    }
    const bool streamed = !call.expects_continue && !cfg.request_buffering && content_length.has_value();
    const auto body_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(call.body_timeout);
    std::string body;
    if (!streamed && req.body) {
        auto read = co_await read_body_with_limit(std::move(req.body), call.max_body_size, body_timeout);
        if (!read.ok()) {
            n.client_side_failure = true;
            co_return std::move(read).error();
        }
        body = std::move(*read);
    }

    // 5. The parameters.
    CgiInputs in;
    in.method = req.method;
    in.target = req.target;
    in.version = req.version;
    in.headers = &fields;
    in.request_path = request_path;
    in.query = query;
    if (req.authority) in.authority = *req.authority;
    in.script_file = router::utf8_lossy(script.script_file);
    in.script_name = script.script_name;
    if (script.query_override) in.query_override = *script.query_override;
    if (script.path_info) in.split_path_info = *script.path_info;
    if (call.location_prefix) in.location_prefix = *call.location_prefix;
    in.document_root = router::utf8_lossy(call.document_root);
    in.content_type = content_type;
    in.content_length = streamed ? *content_length : body.size();
    in.host = call.host;
    if (call.client_addr) in.client_addr = *call.client_addr;
    in.client_port = call.client_port;
    in.local_addr = call.local_addr;
    in.server_port = call.server_port;
    in.tls = call.tls;
    in.pid = process_id();
    in.now_ms = now_ms();
    in.fastcgi_env = cfg.fastcgi_env;
    in.fastcgi_param = cfg.fastcgi_param;
    const CgiDerived derived = derive_cgi_values(in);
    if (call.trace)
        router::log_site_trace(
            call.site_name,
            fmt::format("php fastcgi params script_name={} path_info={} request_uri={} method={} cl={} ct={}",
                        derived.script_name,
                        derived.path_info ? fmt::format("Some(\"{}\")", *derived.path_info) : std::string("None"),
                        derived.request_uri, req.method, in.content_length, content_type));
    auto params_wire = cgi_params_records(in, derived);
    if (!params_wire.ok()) co_return std::move(params_wire).error();

    // 6. The connection: with `keep_conn`, one this thread kept when there is one, else a new
    //    one. A kept connection the server closed meanwhile (php-fpm ends a child after its
    //    `pm.max_requests`) fails before any byte of the answer: the request then goes once more
    //    on a new connection, as long as none of a streamed body was taken from the client.
    bool no_target = false;
    const FastcgiTarget target = choose_target(call, no_target);
    if (no_target) co_return core::KirvoError::php("php-fpm config requires socket or address");
    const auto executor = co_await asio::this_coro::executor;
    // This event loop's kept connections, looked up once (each lookup locks the loop's service
    // registry).
    KeptConnections* kept_here = nullptr;
    const auto kept_connections = [&]() -> KeptConnections& {
        if (!kept_here) kept_here = &KeptConnections::of(executor);
        return *kept_here;
    };
    const std::string keep_key = cfg.keep_conn ? target.key() : std::string();
    const auto send_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.send_timeout);
    const auto read_timeout = secs(call.backend->read_timeout);
    const std::string& script_text = in.script_file;
    RequestRecords records{begin_request_record(cfg.keep_conn), std::move(*params_wire), std::move(body)};
    core::BodyStreamPtr source;
    if (streamed) {
        source = std::move(req.body);
        if (source && body_timeout.count() > 0)
            source = std::make_unique<core::IdleTimeoutBodyStream>(std::move(source), body_timeout, body_timeout_error);
    }
    std::optional<FastCgiStream> conn;
    KeptConnections::OverdueWait overdue;
    // The answer, from its first byte to its end, is read under one deadline set when the
    // request went out.
    std::chrono::steady_clock::time_point answer_deadline;
    for (bool again = false;; again = true) {
        bool reused = false;
        conn.reset();
        if (cfg.keep_conn && !again) {
            if (auto kept = kept_connections().take(keep_key)) {
                conn.emplace(std::move(*kept));
                reused = true;
            }
        }
        if (!conn) {
            auto connected = co_await connect_fastcgi(target, secs(call.backend->connect_timeout), call.pool);
            if (!connected.ok()) co_return std::move(connected).error();
            conn.emplace(std::move(*connected));
        }
        // 7. Send: the head records, then the body, then the empty STDIN record.
        SendOutcome sent;
        core::Status st;
        std::optional<std::size_t> head_sent;
        if (!streamed && records.body.size() <= SEND_AT_ONCE) {
            std::size_t went = 0;
            if (!send_request_now(*conn, records, sent, st, went)) head_sent = went;
        }
        if (!sent.complete && st.ok())
            st = co_await send_request(*conn, records, streamed ? &source : nullptr, send_timeout, sent, head_sent);
        if (st.ok()) {
            const auto sent_at = std::chrono::steady_clock::now();
            answer_deadline = deadline_in(read_timeout, sent_at);
            // On a new connection, a wait past the time a free child takes to answer marks the
            // request as waiting for a child (whatever this location's `keep_conn`: connections
            // another location keeps to the same server may hold the child it waits for).
            const bool may_overdue = !reused && read_timeout > KeptConnections::kAcceptWait;
            st = co_await conn->await_answer(may_overdue ? deadline_in(KeptConnections::kAcceptWait, sent_at)
                                                         : answer_deadline);
            if (may_overdue && !st.ok() && conn->timed_out() && !conn->received_any()) {
                overdue.begin(kept_connections());
                st = co_await conn->await_answer(answer_deadline);
            }
        }
        overdue.end();
        if (st.ok()) break;
        if (reused && !sent.body_taken && !conn->received_any() && !conn->timed_out()) continue;
        if (sent.client_side_failure) n.client_side_failure = true;
        if (conn->timed_out() && sent.complete)
            logging::warn(TARGET, "php-fpm read timeout", {{"site", call.site_name}, {"script", script_text}});
        co_return std::move(st).error();
    }
    FastCgiStream& stream = *conn;

    // 8. Read the answer under one deadline: the whole of it when buffering (held in memory up
    //    to a few buffers, in a temporary file past them), else up to its header block.
    const std::uint64_t output_limit = cfg.output_limit.value_or(DEFAULT_OUTPUT_LIMIT);
    core::SpillBuffer spilled(ANSWER_MEMORY_LIMIT, std::string(cfg.temp_path));
    std::shared_ptr<UnbufferedAnswer> unbuffered;
    ResponseCollector buffered_collector(output_limit,
                                         [&spilled](std::string_view bytes) { return spilled.append(bytes); });
    core::Status read_status;
    if (cfg.buffering) {
        // The usual small answer came whole with its first byte: taken without a coroutine.
        if (!stream.read_received(buffered_collector, FastCgiStream::ReadGoal::Complete, read_status))
            read_status = co_await stream.read_response(buffered_collector, answer_deadline);
    } else {
        unbuffered = std::make_shared<UnbufferedAnswer>(std::move(stream), output_limit, read_timeout,
                                                        std::string(call.site_name), script_text);
        read_status = co_await unbuffered->read_head(answer_deadline);
    }
    FastCgiStream& reader = unbuffered ? unbuffered->stream() : stream;
    ResponseCollector& collected = unbuffered ? unbuffered->collector() : buffered_collector;
    if (!read_status.ok()) {
        if (reader.timed_out())
            logging::warn(TARGET, "php-fpm read timeout", {{"site", call.site_name}, {"script", script_text}});
        co_return read_status.error();
    }
    // The answer ended with END_REQUEST: the connection serves the next request.
    if (cfg.keep_conn) {
        if (!unbuffered || collected.complete()) {
            if (reader.reusable()) kept_connections().put(keep_key, reader.release_socket());
        } else {
            unbuffered->keep_when_done(keep_key);
        }
    }

    // 9. The error output so far.
    const std::uint64_t stderr_len = collected.stderr_total();
    if (stderr_len > 0) {
        const std::string text = "php-fpm stderr: " + router::utf8_lossy(collected.take_stderr());
        logging::warn(TARGET, text);
        router::log_site_error(call.site_name, text);
        if (cfg.catch_stderr) co_return core::KirvoError::php(text);
    }

    // 10. The CGI response: its header block, and the body as collected or still to come.
    core::Response response =
        collected.has_header_block() ? parse_cgi_head(collected.stdout_bytes()) : core::Response{};
    if (!unbuffered) {
        auto body = spilled.take_body();
        if (!body.ok()) co_return std::move(body).error();
        response.body = std::move(*body);
    } else if (collected.complete()) {
        std::string rest = unbuffered->take_pending();
        if (!rest.empty()) response.body = core::Body(std::move(rest));
    } else {
        response.body = core::Body(core::Body::Stream(unbuffered));
    }
    if (auto st = check_cgi_status(response.status); !st.ok()) co_return st.error();
    filter_fastcgi_headers(response, *cfg.pass_header, *cfg.hide_header, *cfg.ignore_headers);
    drop_cgi_framing_headers(response, req.method == "HEAD");
    if (call.trace)
        router::log_site_trace(call.site_name,
                               fmt::format("php response status={} {} body_len={} stderr_len={}", response.status,
                                           core::reason_phrase(response.status), collected.stdout_total(),
                                           stderr_len));
    if (response.status != 200)
        logging::trace(TARGET, "php response status",
                       {{"site", call.site_name}, {"status", static_cast<int>(response.status)}, {"script", script_text}});
    co_return response;
}

}  // namespace kirvo::php_fpm
