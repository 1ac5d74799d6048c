#include "server/certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::server {
namespace {

using testing::TempDir;

// find_certs with its console lines.
struct Lookup {
    std::optional<CertificatePair> pair;
    std::string console;
};

Lookup look_up(const AppPaths& paths) {
    ::testing::internal::CaptureStdout();
    Lookup lookup;
    lookup.pair = find_certs(paths);
    lookup.console = ::testing::internal::GetCapturedStdout();
    return lookup;
}

AppPaths development(const TempDir& dir) {
    return AppPaths{RunKind::development, dir.path(), dir.path(), dir.path()};
}

AppPaths packaged(const TempDir& dir) {
    return AppPaths{RunKind::packaged, dir.path() / "app", dir.path() / "app/resources", dir.path() / "app"};
}

// Whether the certificate file holds a certificate whose key is the one in the key file.
bool pair_matches(const CertificatePair& pair) {
    FILE* file = std::fopen(pair.certificate.c_str(), "r");
    if (!file) return false;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    file = std::fopen(pair.private_key.c_str(), "r");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    const bool matches = certificate && key && X509_check_private_key(certificate, key) == 1;
    EVP_PKEY_free(key);
    X509_free(certificate);
    return matches;
}

TEST(FindCerts, GeneratesIntoTheDataFolderOnceAndReusesItAtTheNextStart) {
    TempDir dir;
    const auto paths = development(dir);
    const CertificatePair own{dir.path() / "data/cert.pem", dir.path() / "data/key.pem"};

    const auto first = look_up(paths);
    ASSERT_TRUE(first.pair);
    EXPECT_EQ(first.pair->certificate, own.certificate);
    EXPECT_EQ(first.pair->private_key, own.private_key);
    EXPECT_EQ(first.console,
              "[INFO] 已生成自签名证书（localhost），使用: " + own.certificate.string() + "\n");
    EXPECT_EQ(certificate_names(own.certificate), std::vector<std::string>{"localhost"});
    EXPECT_TRUE(pair_matches(own));
    const auto certificate = testing::read_file(own.certificate);
    const auto key = testing::read_file(own.private_key);

    const auto second = look_up(paths);
    ASSERT_TRUE(second.pair);
    EXPECT_EQ(second.pair->certificate, own.certificate);
    EXPECT_EQ(second.console, "[INFO] 找到证书: " + own.certificate.string() + "\n");
    EXPECT_EQ(testing::read_file(own.certificate), certificate);
    EXPECT_EQ(testing::read_file(own.private_key), key);
}

// The certificate names every address a device uses, so that a device that trusts it also
// passes the name check; it is made anew when the addresses change, and one the teacher put
// there is kept as it is.
TEST(FindCerts, TheMadeCertificateNamesTheMachineAndFollowsItsAddresses) {
    TempDir dir;
    const auto paths = development(dir);
    const auto file = dir.path() / "data/cert.pem";
    const auto names = machine_certificate_names({"192.168.1.5", "fe80::1"}, {"Tavrin.School.example"});
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
              (std::vector<std::string>{"localhost", "127.0.0.1"}));
    ASSERT_TRUE(find_certs(paths, names));
    const auto named = certificate_names(file);
    for (const auto& name : {"localhost", "127.0.0.1", "192.168.1.5", "fe80::1", "tavrin.school.example"}) {
        EXPECT_NE(std::find(named.begin(), named.end(), name), named.end()) << name;
    }
    const auto fingerprint = certificate_fingerprint(file);
    EXPECT_EQ(fingerprint.size(), 95u) << fingerprint;

    ASSERT_TRUE(find_certs(paths, names));
    EXPECT_EQ(certificate_fingerprint(file), fingerprint) << "the same addresses keep the certificate";
    ASSERT_TRUE(find_certs(paths, machine_certificate_names({"10.0.0.7"})));
    EXPECT_NE(certificate_fingerprint(file), fingerprint) << "a new address makes a new one";
    const auto now_named = certificate_names(file);
    EXPECT_NE(std::find(now_named.begin(), now_named.end(), "10.0.0.7"), now_named.end());

    // A certificate the teacher placed (not made here) is used as it is.
    TempDir other;
    const auto placed = other.path() / "placed";
    std::filesystem::create_directories(placed);
    ASSERT_EQ(generate_self_signed_certificate({placed / "cert.pem", placed / "key.pem"}, {"school.example"}), "");
    // Played by one of ours with its subject replaced, so that it lacks this program's mark.
    std::filesystem::create_directories(other.path() / "data");
    const auto foreign = other.path() / "data/cert.pem";
    {
        FILE* in = std::fopen((placed / "cert.pem").c_str(), "r");
        X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        X509_NAME* subject = X509_NAME_new();
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("school"), -1, -1, 0);
        X509_set_subject_name(certificate, subject);
        X509_NAME_free(subject);
        FILE* out = std::fopen(foreign.c_str(), "w");
        PEM_write_X509(out, certificate);
        std::fclose(out);
        X509_free(certificate);
        std::filesystem::copy_file(placed / "key.pem", other.path() / "data/key.pem");
    }
    const auto kept = testing::read_file(foreign);
    ASSERT_TRUE(find_certs(development(other), machine_certificate_names({"10.0.0.7"})));
    EXPECT_EQ(testing::read_file(foreign), kept);
}

TEST(FindCerts, APackagedBuildPrefersItsShippedPair) {
    TempDir dir;
    const auto paths = packaged(dir);
    const CertificatePair shipped{paths.resource_dir / "data/cert.pem", paths.resource_dir / "data/key.pem"};
    ASSERT_EQ(generate_self_signed_certificate(shipped), "");
    // A pair of the teacher's own is there too; the shipped one still wins.
    ASSERT_EQ(
        generate_self_signed_certificate({paths.base_dir / "data/cert.pem", paths.base_dir / "data/key.pem"}),
        "");

    const auto found = look_up(paths);
    ASSERT_TRUE(found.pair);
    EXPECT_EQ(found.pair->certificate, shipped.certificate);
    EXPECT_EQ(found.pair->private_key, shipped.private_key);
    EXPECT_EQ(found.console, "[INFO] 从打包资源加载证书: " + shipped.certificate.string() + "\n");
}

TEST(FindCerts, AHalfPairIsNoPair) {
    // A shipped certificate without its key, and a key of the teacher's without a certificate:
    // neither is used, and a new pair is made in BASE_DIR/data.
    TempDir dir;
    const auto paths = packaged(dir);
    dir.write("app/resources/data/cert.pem", "not used");
    dir.write("app/data/key.pem", "stale key");
    const auto found = look_up(paths);
    ASSERT_TRUE(found.pair);
    EXPECT_EQ(found.pair->certificate, paths.base_dir / "data/cert.pem");
    EXPECT_NE(found.console.find("[INFO] 已生成自签名证书"), std::string::npos) << found.console;
    EXPECT_TRUE(pair_matches(*found.pair));
}

TEST(FindCerts, NoCertificateWhenTheDataFolderCannotBeWritten) {
    TempDir dir;
    dir.write("data", "a file where the folder should be");
    const auto found = look_up(development(dir));
    EXPECT_FALSE(found.pair);
    EXPECT_EQ(found.console.rfind("[WARNING] 无法生成自签名证书，HTTPS 服务不启动: ", 0), 0u)
        << found.console;
}

}  // namespace
}  // namespace tavrin::server
