// Per-directory override files are written by whoever may write into a document root: parsing
// one must never fail, and evaluating what was parsed (patterns compiled, conditions tested,
// substitutions expanded) must not crash or recurse without bound.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "htkirvo/evaluate.hpp"
#include "htkirvo/file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kirvo::htkirvo;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    HtkirvoFile file = parse_htkirvo_text(text, "fuzz/.htkirvo");
    HtkirvoContext ctx;
    ctx.path = "/dir/page.php";
    ctx.query = "a=1&b=%41";
    ctx.the_request = "GET /dir/page.php?a=1&b=%41 HTTP/1.1";
    ctx.host = "example.test";
    // A root that does not exist: file tests answer "no" without touching real files.
    ctx.document_root = "/nonexistent-fuzz-root";
    ctx.request_filename = "/nonexistent-fuzz-root/dir/page.php";
    ctx.method = "GET";
    ctx.remote_addr = "192.0.2.7";
    (void)evaluate_directives(file.directives, ctx);
    return 0;
}
