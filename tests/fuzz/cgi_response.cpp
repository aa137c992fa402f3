// What a FastCGI application writes to STDOUT is turned into a response: any bytes must give a
// response (or a refused status), and the header filters must cope with whatever was parsed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "php_fpm/cgi_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kirvo::php_fpm;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kirvo::core::Response resp = parse_cgi_response(text);
    (void)check_cgi_status(resp.status);
    const std::vector<std::string> pass{"x-powered-by"};
    const std::vector<std::string> hide{"x-powered-by", "x-secret"};
    const std::vector<std::string> ignore{"set-cookie"};
    filter_fastcgi_headers(resp, pass, hide, ignore);
    drop_cgi_framing_headers(resp, size % 2 == 0);
    return 0;
}
