#include "serving/http1_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace kirvo::serving {

namespace http = boost::beast::http;

namespace {
constexpr std::size_t kFieldsAtOnce = 8;
}  // namespace

Http1RequestParser::Http1RequestParser(std::uint32_t header_limit) {
    this->header_limit(header_limit);
    this->body_limit(boost::none);  // the pipeline enforces body sizes
    this->eager(false);             // stop after the head; the body is pulled on demand
}

void Http1RequestParser::on_request_impl(http::verb, boost::beast::string_view method_str,
                                         boost::beast::string_view target_str, int ver, error_code&) {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = ver;
}

void Http1RequestParser::on_field_impl(http::field, boost::beast::string_view name,
                                       boost::beast::string_view value, error_code&) {
    auto& into = head_done_ ? trailers : headers;
    // Most heads carry a handful of fields: room for them at once instead of growing the list
    // field by field.
    if (into.empty()) into.reserve(kFieldsAtOnce);
    into.append_copy(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

std::size_t Http1RequestParser::take(boost::beast::string_view body, error_code& ec) {
    if (!sink_) {
        // Nothing may be consumed without a sink; make put() stop here.
        ec = http::error::need_more;
        return 0;
    }
    std::size_t n = body.size() < room_ ? body.size() : room_;
    sink_->append(body.data(), n);
    room_ -= n;
    if (n < body.size()) ec = http::error::need_more;
    return n;
}

std::size_t Http1RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
    return take(body, ec);
}

std::size_t Http1RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) {
    return take(body, ec);
}

}  // namespace kirvo::serving
