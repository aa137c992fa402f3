// The inherited-bindings document comes from the environment of a launcher: it is read before
// any descriptor is touched, and a malformed one must be refused, never crash the worker.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lifecycle/inherited_bindings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kirvo::lifecycle;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_inherited_bindings(text);
    if (!parsed.ok()) return 0;
    // The layout check compares what the document lists with itself: it must agree.
    const InheritedSocketLayout layout = inherited_layout_from_bindings(*parsed);
    (void)check_inherited_layout(layout, layout);
    return 0;
}
