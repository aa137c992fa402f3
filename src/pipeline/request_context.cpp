#include "pipeline/request_context.hpp"

#include "pipeline/pages.hpp"
#include "pipeline/response_headers.hpp"

namespace kirvo::pipeline {

const config::SiteErrorPages* RequestContext::site_error_pages() const noexcept {
    const router::Site* s = site();
    return (s != nullptr && s->error_page) ? &*s->error_page : nullptr;
}

core::Response RequestContext::error_page(std::uint16_t status, std::string_view message,
                                          const config::SiteErrorPages* site_pages) const {
    static const config::Pages no_templates;
    const config::Pages& templates = facts.pages ? *facts.pages : no_templates;
    // Before the request id exists the page and the header show "-".
    const bool has_id = !facts.request_id.empty();
    core::Response r = pages::build_error_response(
        templates, site_pages, status, message,
        has_id ? std::optional<std::string_view>(facts.request_id) : std::nullopt);
    apply_response_headers(r, has_id ? std::string_view(facts.request_id) : std::string_view("-"), facts.version);
    return r;
}

}  // namespace kirvo::pipeline
