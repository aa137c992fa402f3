#include "lifecycle/run.hpp"

#include <cstdio>

namespace kirvo::lifecycle {

int main_entry(int, char**) {
    std::fputs("kirvo 2.1.3: the server cannot run yet; build with 'make test' to run the tests\n", stdout);
    return 0;
}

}  // namespace kirvo::lifecycle
