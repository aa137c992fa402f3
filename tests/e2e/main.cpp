// Every whole-binary test process runs inside its own mount and network namespace: before
// anything else (and before any thread exists) it re-runs itself through nsrun.sh.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    const char* inside = std::getenv("KIRVO_NS_INSIDE");
    if (!listing && (inside == nullptr || std::string(inside) != "1")) {
        const char* source = std::getenv("KIRVO_SOURCE_DIR");
        const std::string script = std::string(source != nullptr ? source : KIRVO_E2E_SOURCE_DIR) + "/tests/e2e/nsrun.sh";
        std::vector<char*> args;
        args.push_back(const_cast<char*>(script.c_str()));
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(script.c_str(), args.data());
        std::perror("e2e: cannot start nsrun.sh");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
