// How the listener speaks TLS: the protocol versions and suites it offers, its session cache,
// and the certificate it shows.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "server/certificates.h"

namespace tavrin::server::listener {

// Sets up `context` (made with `tls_server`) to offer TLS 1.2 and later with forward-secret
// AEAD suites only, in the server's order, and to resume sessions from a cache and from
// tickets, so that a phone that reconnects skips the full handshake; then loads `certificate`.
// Throws when the certificate or its key cannot be used.
void configure_tls(boost::asio::ssl::context& context, const CertificatePair& certificate);

}  // namespace tavrin::server::listener
