/*
 * Finds the certificate and key for HTTPS, and makes a self-signed pair when there is none or when
 * its own no longer names this machine. find_certs drives it: it reads the names out of the
 * certificate on disk, compares them with the wanted ones, and calls the generator if needed.
 * Names travel as text in both directions, so an address has to be written the way inet_ntop
 * writes it to be recognised. OpenSSL objects are mostly held in unique_ptr, so early returns free
 * them.
 */
#include "server/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>

#include "app/console.h"
#include "app/file_util.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace tavrin::server {
namespace {

// Half a pair counts as none. The error_code overloads turn an unreadable path into false instead
// of an exception.
bool both_exist(const CertificatePair& pair) {
    std::error_code error;
    return std::filesystem::is_regular_file(pair.certificate, error) &&
           std::filesystem::is_regular_file(pair.private_key, error);
}

// The organisation of the certificates this program makes, by which it knows them again.
constexpr std::string_view MADE_HERE = "Tavrin 自签名";

bool is_ip_address(const std::string& text) {
    // Sixteen bytes hold the larger of the two results, an IPv6 address; IPv4 fills only four.
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Certificate read_certificate(const std::filesystem::path& file) {
    Certificate none(nullptr, X509_free);
    const auto text = read_file_text(file);
    if (!text) return none;
    // The BIO reads straight from the text without copying it, so the text has to outlive it. A
    // file that holds no PEM certificate gives a null result, like a file that cannot be read.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                  BIO_free);
    if (!bio) return none;
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// Whether this program made the certificate: its mark, or (from older versions) a self-signed
// certificate for localhost alone.
bool made_here(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    char text[256] = {};
    if (X509_NAME_get_text_by_NID(subject, NID_organizationName, text, sizeof text) > 0 && MADE_HERE == text)
        return true;
    // Equal subject and issuer mark a self-signed certificate. The entry count of one keeps out
    // certificates that name localhost along with other fields, which somebody else may have made.
    return X509_NAME_cmp(subject, X509_get_issuer_name(certificate)) == 0 &&
           X509_NAME_get_text_by_NID(subject, NID_commonName, text, sizeof text) > 0 &&
           std::string_view(text) == "localhost" && X509_NAME_entry_count(subject) == 1;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// Returns an empty string on success and a message for the user otherwise. Nothing is written
// until the key, the names, the signature and the encoding have all succeeded.
std::string generate_self_signed_certificate(const CertificatePair& destination,
                                             const std::vector<std::string>& names) {
    using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

    KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw_key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) <= 0 || EVP_PKEY_keygen(context.get(), &raw_key) <= 0) {
        return "RSA 密钥生成失败";
    }
    Key key(raw_key, EVP_PKEY_free);
    Certificate certificate(X509_new(), X509_free);
    // Versions count from zero, so 2 means X.509 version 3, the first that can carry the extension
    // with the names.
    X509_set_version(certificate.get(), 2);
    // The time in seconds serves as serial number, so a certificate made again later gets a
    // different one under the same issuer name.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(std::time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    // 3650 days are 315,360,000 seconds, which fits a 32-bit long as well.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3650L * 24 * 60 * 60);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // This entry is the mark made_here looks for; with another text, certificates made earlier
    // would no longer be recognised and renewed.
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(MADE_HERE.data()),
                               static_cast<int>(MADE_HERE.size()), -1, 0);
    // The issuer is a copy of the subject, so the subject has to be complete by now.
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX extension_context;
    X509V3_set_ctx_nodb(&extension_context);
    X509V3_set_ctx(&extension_context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    std::string alternative_names;
    for (const auto& entry : names) {
        // Only names a certificate can carry: no separators of the configuration syntax.
        if (entry.empty() || entry.find_first_of(",: \t\r\n") != std::string::npos) {
            if (!is_ip_address(entry)) continue;
        }
        if (!alternative_names.empty()) alternative_names += ',';
        alternative_names += (is_ip_address(entry) ? "IP:" : "DNS:") + entry;
    }
    if (alternative_names.empty()) alternative_names = "DNS:localhost";
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extension_context, NID_subject_alt_name,
                                                    alternative_names.c_str());
    if (!extension) return "证书扩展生成失败";
    X509_add_ext(certificate.get(), extension, -1);
    // X509_add_ext stored its own copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
    // Signing comes last because the signature covers every field set above; a later change would
    // make it invalid. The result is the signature's length, hence the test for zero or less.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return "证书签名失败";

    Bio certificate_bio(BIO_new(BIO_s_mem()), BIO_free);
    Bio key_bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_X509(certificate_bio.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return "证书编码失败";
    }
    // The key is stored unencrypted, so access to the file is its protection; the certificate is
    // public and needs no such limit.
    if (auto failure = write_file_atomically(destination.private_key, bio_text(key_bio.get()), FileAccess::owner_only);
        !failure.empty()) {
        return failure;
    }
    return write_file_atomically(destination.certificate, bio_text(certificate_bio.get()));
}

std::vector<std::string> machine_certificate_names(const std::vector<std::string>& addresses,
                                                   const std::vector<std::string>& extra_names) {
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    const auto add = [&names](std::string name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) add(ascii_lower(host));
    for (const auto& address : addresses) add(address);
    for (const auto& name : extra_names) add(ascii_lower(name));
    return names;
}

// Reads only the alternative names, not the common name. Empty when the file cannot be read or has
// no such extension, which find_certs takes as naming nothing.
std::vector<std::string> certificate_names(const std::filesystem::path& file) {
    std::vector<std::string> names;
    const auto certificate = read_certificate(file);
    if (!certificate) return names;
    auto* entries = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
    if (!entries) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(entries); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
        if (entry->type == GEN_DNS) {
            const auto* text = ASN1_STRING_get0_data(entry->d.dNSName);
            names.emplace_back(reinterpret_cast<const char*>(text),
                               static_cast<std::size_t>(ASN1_STRING_length(entry->d.dNSName)));
        } else if (entry->type == GEN_IPADD) {
            const auto length = ASN1_STRING_length(entry->d.iPAddress);
            const auto* bytes = ASN1_STRING_get0_data(entry->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text)) names.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(entries);
    return names;
}

// SHA-256 over the encoded certificate, as upper-case pairs with colons between them: 32 bytes
// make 95 characters. Empty when the certificate cannot be read.
std::string certificate_fingerprint(const std::filesystem::path& file) {
    const auto certificate = read_certificate(file);
    if (!certificate) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) return {};
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        append_hex(text, digest[i], HexCase::upper);
    }
    return text;
}

std::optional<CertificatePair> find_certs(const AppPaths& paths, const std::vector<std::string>& names) {
    if (paths.kind == RunKind::packaged) {
        const CertificatePair shipped{paths.resource_dir / "data" / "cert.pem", paths.resource_dir / "data" / "key.pem"};
        // A shipped pair is used as it is, without comparing its names.
        if (both_exist(shipped)) {
            console_line("[INFO] 从打包资源加载证书: " + path_to_utf8(shipped.certificate));
            return shipped;
        }
    }
    const CertificatePair own{paths.base_dir / "data" / "cert.pem", paths.base_dir / "data" / "key.pem"};
    if (both_exist(own)) {
        const auto certificate = read_certificate(own.certificate);
        const auto named = certificate_names(own.certificate);
        const bool names_all = std::all_of(names.begin(), names.end(), [&named](const std::string& name) {
            return std::find(named.begin(), named.end(), name) != named.end();
        });
        // Only a certificate this program made is ever replaced for its names. One from somebody
        // else stays even when names are missing, and so does one that cannot be parsed, whose
        // maker is unknown. The null test must come before made_here, which reads the certificate.
        if (!certificate || names_all || !made_here(certificate.get())) {
            console_line("[INFO] 找到证书: " + path_to_utf8(own.certificate));
            return own;
        }
        console_line("[INFO] 本机地址已变化，重新生成自签名证书");
    }
    // Reached when either file is missing or the names are out of date; both files are then
    // written anew, with a new key.
    const auto failure = generate_self_signed_certificate(own, names);
    if (!failure.empty()) {
        console_line("[WARNING] 无法生成自签名证书，HTTPS 服务不启动: " + failure);
        return std::nullopt;
    }
    std::string listed;
    for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
    console_line("[INFO] 已生成自签名证书（" + listed + "），使用: " + path_to_utf8(own.certificate));
    return own;
}

}  // namespace tavrin::server
