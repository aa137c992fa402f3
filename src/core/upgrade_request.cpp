#include "core/upgrade_request.hpp"

#include "core/text.hpp"

namespace kirvo::core {

bool is_upgrade_request(const HeaderMap& headers) noexcept {
    const auto upgrade = headers.get_text("upgrade");
    if (!upgrade || upgrade->empty()) return false;
    const auto connection = headers.get_text("connection");
    return connection && icontains(*connection, "upgrade");
}

}  // namespace kirvo::core
