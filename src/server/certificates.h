// The TLS certificate of the HTTPS listeners: the shipped pair, the pair in BASE_DIR/data, or a
// newly generated self-signed certificate that names this machine (localhost, its host name and
// every LAN address), so that a teacher's device that trusts it also passes the name check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/paths.h"

namespace tavrin::server {

struct CertificatePair {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

// The names a certificate made for this machine carries: "localhost", "127.0.0.1", the host
// name, `addresses` (its LAN addresses) and `extra_names` (the teacher's [SERVER] host_names).
std::vector<std::string> machine_certificate_names(const std::vector<std::string>& addresses,
                                                   const std::vector<std::string>& extra_names = {});

// find_certs: prints which pair is used; nothing when none could be found or made. A pair that
// this program made earlier is made anew when it does not name every one of `names` (the
// machine's addresses changed); a pair the teacher put there is used as it is.
std::optional<CertificatePair> find_certs(const AppPaths& paths, const std::vector<std::string>& names = {"localhost"});

// Writes a new self-signed certificate (RSA 2048, SHA-256, CN "localhost", a subject
// alternative name for each of `names`, addresses as IP entries, 3650 days) and its key as PEM
// files; the key is readable by its owner only. Returns the failure's text, or an empty text.
std::string generate_self_signed_certificate(const CertificatePair& destination,
                                             const std::vector<std::string>& names = {"localhost"});

// The names of a certificate file's subject alternative names ("localhost", "192.168.1.5"),
// empty when it cannot be read.
std::vector<std::string> certificate_names(const std::filesystem::path& certificate);

// The SHA-256 fingerprint of a certificate file, as upper-case hex pairs joined by ":", the
// way browsers show it; empty when it cannot be read.
std::string certificate_fingerprint(const std::filesystem::path& certificate);

}  // namespace tavrin::server
