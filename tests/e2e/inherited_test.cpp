// A launcher outside the program starts a worker directly on sockets it opened itself.

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

// Binds 0.0.0.0:8080 without address reuse (so a worker that tried to bind the port itself
// would fail), hands the socket to a directly started worker and forwards SIGTERM to it.
constexpr const char* kLauncher = R"PY(
import json, os, signal, socket, subprocess, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("0.0.0.0", 8080))
s.listen(128)
env = dict(os.environ)
env["KIRVO_WORKER"] = "1"
env["KIRVO_INHERITED_BINDINGS"] = json.dumps(
    {"listeners": [{"addr": "0.0.0.0:8080", "tls": False, "tcp_fd": s.fileno(), "udp_fd": None}],
     "streams": []})
p = subprocess.Popen([sys.argv[1]], pass_fds=(s.fileno(),), env=env)
s.close()
signal.signal(signal.SIGTERM, lambda *_: p.send_signal(signal.SIGTERM))
sys.exit(p.wait())
)PY";

TEST(InheritedBindings, AWorkerServesOnTheSocketsItWasGiven) {
    const std::string root = make_docroot("i", {{"index.html", "inherited\n"}});
    write_main_config(main_config(1));
    write_site("i", static_site("i.test", 8080, root));
    write_file(scratch() + "/launcher.py", kLauncher);

    KirvoRun launcher;
    launcher.start_program({"/usr/bin/python3", scratch() + "/launcher.py", binary()});
    ASSERT_TRUE(wait_until([&] { return !children_named(launcher.pid(), "kirvo-worker").empty(); })) << launcher.err();
    ProcessResult r;
    ASSERT_TRUE(wait_until([&] {
        r = curl({"-H", "Host: i.test", "http://127.0.0.1:8080/"});
        return r.exit_code == 0;
    })) << r.err << "\n" << launcher.err() << read_file("/var/log/kirvo/kirvo.log");
    EXPECT_EQ(r.out, "inherited\n");
    EXPECT_EQ(exit_code(launcher.stop(SIGTERM)), 0) << launcher.err();
}

TEST(InheritedBindings, BindingsThatDoNotMatchTheConfigurationRefuseTheStart) {
    const std::string root = make_docroot("m", {{"index.html", "m\n"}});
    write_main_config(main_config(1));
    write_site("m", static_site("m.test", 8080, root));
    KirvoRun worker;
    worker.start({}, {{"KIRVO_WORKER", "1"},
                      {"KIRVO_INHERITED_BINDINGS",
                       R"({"listeners": [{"addr": "*:8080", "tls": false, "tcp_fd": 3}], "streams": []})"}});
    EXPECT_EQ(exit_code(worker.stop(0)), 1);
    EXPECT_EQ(worker.err(),
              "Error: config error: inherited listener set does not match the current config; perform a full restart\n");
}

}  // namespace
