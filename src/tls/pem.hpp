#pragma once
// PEM text (RFC 7468): the labelled base64 blocks of certificate, key and CA files. Text
// outside the blocks is ignored; which labels count is decided by the callers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kirvo::tls {

inline constexpr std::string_view kCertificateLabel = "CERTIFICATE";
inline constexpr std::string_view kPkcs8KeyLabel = "PRIVATE KEY";
inline constexpr std::string_view kRsaKeyLabel = "RSA PRIVATE KEY";

struct PemBlock {
    std::string label;
    std::string der;  // the decoded contents

    bool operator==(const PemBlock&) const = default;
};

// Every block of `text`, in order. Nothing when a block is malformed: a BEGIN line without
// its END line, an END line naming another label, or contents that are not base64.
std::optional<std::vector<PemBlock>> parse_pem(std::string_view text);

// The contents of the blocks labelled `label`, in order.
std::vector<std::string> blocks_labelled(const std::vector<PemBlock>& blocks, std::string_view label);

// The private-key blocks a key file offers: its PKCS 8 blocks, or, when it has none, its
// PKCS 1 RSA blocks. Other labels (SEC1 EC keys among them) never count.
std::vector<std::string> private_key_blocks(const std::vector<PemBlock>& blocks);

// The whole content of a file, or the errno of opening (`open_failed`) or reading it.
struct FileRead {
    std::string content;
    int error = 0;
    bool open_failed = false;
};
FileRead read_whole_file(const std::string& path);

// The DER certificates of a PEM file, in file order (possibly none). Errors: Io "failed to
// read certificates {path}: {system error}" when the file cannot be opened, TlsError "failed to
// read certificates" when it cannot be read or holds a malformed block.
core::Result<std::vector<std::string>> load_pem_certs(const std::string& path);

}  // namespace kirvo::tls
