#include "pipeline/request_context.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

boost::asio::awaitable<StageResult> run_rules(RequestContext&) { co_return go_on(); }

}  // namespace kirvo::pipeline
