#include "server/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "app/console.h"
#include "app/file_util.h"

namespace tavrin::server {
namespace {

bool both_exist(const CertificatePair& pair) {
    std::error_code error;
    return std::filesystem::is_regular_file(pair.certificate, error) &&
           std::filesystem::is_regular_file(pair.private_key, error);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::string generate_self_signed_certificate(const CertificatePair& destination) {
    using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

    KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw_key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) <= 0 || EVP_PKEY_keygen(context.get(), &raw_key) <= 0) {
        return "RSA 密钥生成失败";
    }
    Key key(raw_key, EVP_PKEY_free);
    Certificate certificate(X509_new(), X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(std::time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3650L * 24 * 60 * 60);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX extension_context;
    X509V3_set_ctx_nodb(&extension_context);
    X509V3_set_ctx(&extension_context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &extension_context, NID_subject_alt_name, "DNS:localhost");
    if (!extension) return "证书扩展生成失败";
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return "证书签名失败";

    Bio certificate_bio(BIO_new(BIO_s_mem()), BIO_free);
    Bio key_bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_X509(certificate_bio.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return "证书编码失败";
    }
    if (auto failure = write_file_atomically(destination.private_key, bio_text(key_bio.get()), FileAccess::owner_only);
        !failure.empty()) {
        return failure;
    }
    return write_file_atomically(destination.certificate, bio_text(certificate_bio.get()));
}

std::optional<CertificatePair> find_certs(const AppPaths& paths) {
    if (paths.kind == RunKind::packaged) {
        const CertificatePair shipped{paths.resource_dir / "data" / "cert.pem", paths.resource_dir / "data" / "key.pem"};
        if (both_exist(shipped)) {
            console_line("[INFO] 从打包资源加载证书: " + path_to_utf8(shipped.certificate));
            return shipped;
        }
    }
    const CertificatePair own{paths.base_dir / "data" / "cert.pem", paths.base_dir / "data" / "key.pem"};
    if (both_exist(own)) {
        console_line("[INFO] 找到证书: " + path_to_utf8(own.certificate));
        return own;
    }
    const auto failure = generate_self_signed_certificate(own);
    if (!failure.empty()) {
        console_line("[WARNING] 无法生成自签名证书，HTTPS 服务不启动: " + failure);
        return std::nullopt;
    }
    console_line("[INFO] 已生成自签名证书（localhost），使用: " + path_to_utf8(own.certificate));
    return own;
}

}  // namespace tavrin::server
