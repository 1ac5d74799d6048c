/*
 * Prepares one TLS context in place, first the protocol versions, suites and session cache, then
 * the certificate chain and private key read from their files.
 */
#include "server/tls_settings.h"

#include <stdexcept>

namespace tavrin::server::listener {

void configure_tls(boost::asio::ssl::context& context, const CertificatePair& certificate) {
    using boost::asio::ssl::context_base;
    context.set_options(context_base::default_workarounds | context_base::no_sslv2 | context_base::no_sslv3 |
                        context_base::no_tlsv1 | context_base::no_tlsv1_1);
    SSL_CTX* native = context.native_handle();
    static constexpr const char* SUITES =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    // This list governs TLS 1.2; OpenSSL keeps the TLS 1.3 suites in a separate setting, which
    // stays at its default here. The call returns 1 as long as at least one named suite is usable.
    if (SSL_CTX_set_cipher_list(native, SUITES) != 1) throw std::runtime_error("无法设置 TLS 加密套件");
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    static constexpr unsigned char SESSION_CONTEXT[] = "tavrin";
    SSL_CTX_set_session_id_context(native, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    SSL_CTX_sess_set_cache_size(native, 20000);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    // The chain goes in before the key because OpenSSL compares a key with the certificate already
    // loaded, so a mismatched pair throws here.
    context.use_certificate_chain_file(certificate.certificate.string());
    context.use_private_key_file(certificate.private_key.string(), context_base::pem);
}

}  // namespace tavrin::server::listener
