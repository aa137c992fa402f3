#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

boost::asio::awaitable<core::Result<core::Response>> finish_response(RequestContext& ctx, core::Response response) {
    apply_response_headers(response, ctx.facts.request_id, ctx.facts.version);
    ctx.connection_slots.release();
    co_return response;
}

}  // namespace kirvo::pipeline
