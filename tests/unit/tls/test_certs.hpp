#pragma once
// Test certificates made at test time with the openssl command line in a private temporary
// directory, and a runner for command-line peers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace kirvo::tls::test {

struct CommandResult {
    int exit_code = -1;
    std::string out;  // standard output, then standard error
};

// Runs a command line split at blanks (no quoting: the tests pass no argument with a blank),
// with standard input closed and a time limit.
inline CommandResult run_command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::vector<std::string> argv;
    std::istringstream words(line);
    for (std::string w; words >> w;) argv.push_back(w);
    const kirvo::test::ProcessResult p = kirvo::test::run_process(argv, limit);
    return CommandResult{p.timed_out ? -1 : p.exit_code, p.out + p.err};
}

enum class KeyType { P256, P384, Rsa, Ed25519 };

class CertDir {
public:
    CertDir() {
        char tmpl[] = "/tmp/kirvo-tls-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        dir_ = d ? d : "";
        ::chmod(dir_.c_str(), 0755);
    }
    ~CertDir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    CertDir(const CertDir&) = delete;
    CertDir& operator=(const CertDir&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string key(const std::string& name) const { return path(name + ".key"); }
    std::string crt(const std::string& name) const { return path(name + ".crt"); }

    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream f(path(name), std::ios::binary);
        f << content;
        return path(name);
    }
    std::string read(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // A PKCS 8 key file {name}.key.
    void make_key(const std::string& name, KeyType type) const {
        std::string alg;
        switch (type) {
            case KeyType::P256: alg = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"; break;
            case KeyType::P384: alg = "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"; break;
            case KeyType::Rsa: alg = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"; break;
            case KeyType::Ed25519: alg = "-algorithm ed25519"; break;
        }
        must("openssl genpkey " + alg + " -out " + key(name));
    }

    // A self-signed CA {name}.crt with key {name}.key.
    void make_ca(const std::string& name, KeyType type = KeyType::P256) const {
        make_key(name, type);
        must("openssl req -x509 -new -key " + key(name) + " -out " + crt(name) + " -days 3 -subj /CN=" + name +
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }

    // A certificate {name}.crt for `cn` (and `dns` names) signed by CA `ca`. `usage` is
    // "serverAuth", "clientAuth" or "ca" (an intermediate CA).
    void make_leaf(const std::string& name, const std::string& ca, const std::string& cn,
                   const std::vector<std::string>& dns = {}, KeyType type = KeyType::P256,
                   const std::string& usage = "serverAuth") const {
        make_key(name, type);
        std::string ext;
        if (usage == "ca") {
            ext = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
        } else {
            ext = "basicConstraints=CA:FALSE\nextendedKeyUsage=" + usage + "\n";
            std::string san;
            for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
            if (!san.empty()) ext += "subjectAltName=" + san + "\n";
        }
        write(name + ".ext", ext);
        must("openssl req -new -key " + key(name) + " -subj /CN=" + cn + " -out " + path(name + ".csr"));
        must("openssl x509 -req -in " + path(name + ".csr") + " -CA " + crt(ca) + " -CAkey " + key(ca) +
             " -set_serial " + std::to_string(serial()) + " -days 2 -extfile " + path(name + ".ext") + " -out " +
             crt(name));
    }

    // A file holding the given files one after the other.
    std::string concat(const std::string& name, const std::vector<std::string>& files) const {
        std::string all;
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return write(name, all);
    }

private:
    static void must(const std::string& command) {
        CommandResult r = run_command(command, std::chrono::seconds(60));
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out;
    }
    static unsigned long serial() {
        static std::mt19937_64 gen{std::random_device{}()};
        return 1000 + gen() % 1000000000ULL;
    }

    std::string dir_;
};

}  // namespace kirvo::tls::test
