// The TLS certificate of the HTTPS listener: the shipped pair, the pair in BASE_DIR/data, or a
// newly generated self-signed certificate for localhost.
#pragma once

#include <filesystem>
#include <optional>

#include "app/paths.h"

namespace tavrin::server {

struct CertificatePair {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

// find_certs: prints which pair is used; nothing when none could be found or made.
std::optional<CertificatePair> find_certs(const AppPaths& paths);

// Writes a new self-signed certificate (RSA 2048, SHA-256, CN and SAN DNS "localhost",
// 3650 days) and its key as PEM files; the key is readable by its owner only. Returns the
// failure's text, or an empty text.
std::string generate_self_signed_certificate(const CertificatePair& destination);

}  // namespace tavrin::server
