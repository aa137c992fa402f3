#pragma once
// The page builders static serving answers with (the 404 page, the built-in layout of the
// directory listing, HTML escaping). They belong to the request pipeline's pages module, which
// sits above this layer, so the caller hands them in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/pages.hpp"
#include "config/site_config.hpp"
#include "core/message.hpp"

namespace kirvo::router {

struct PageMaker {
    // The error page for a status and message (templates chosen as the pages module does).
    using ErrorPageFn = core::Response (*)(const config::Pages& pages, const config::SiteErrorPages* site_pages,
                                           std::uint16_t status, std::string_view message,
                                           std::optional<std::string_view> request_id);
    // The built-in page layout: title, heading and content inserted as given.
    using LayoutFn = std::string (*)(std::string_view title, std::string_view heading, std::string_view content);
    // Escapes & < > " ' for HTML.
    using EscapeFn = std::string (*)(std::string_view text);

    ErrorPageFn error_page = nullptr;
    LayoutFn layout = nullptr;
    EscapeFn escape = nullptr;
};

}  // namespace kirvo::router
