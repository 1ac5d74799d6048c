// Starting the classroom server as the window does: the certificate of the HTTPS listener and
// the addresses that the links and the success box are made of.
#include "assembly/classroom_server.h"

#include <gtest/gtest.h>

#include "ai/deviv_api_client.h"
#include "support/fixed_addresses.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using testing::FixedAddresses;
using testing::TempDir;

// Each test gets a server object of its own over an empty temporary folder. start() launches it
// with a fixed address list and keeps what it printed, so a test can compare three views of one
// start: the returned report, the console text and the answers to real requests over loopback.
class ClassroomServerStart : public ::testing::Test {
  protected:
    void SetUp() override {
        // All the directories are the same temporary folder, so a certificate or data file that
        // the server creates lands under base and never in a real installation.
        paths = AppPaths{RunKind::development, base.path(), base.path(), base.path()};
        set_app_paths(paths);
        server = std::make_unique<ClassroomServer>(paths, std::make_shared<ai::DevivAPIClient>("sk-test"));
    }

    // A start on free ports of every address (as the window starts it) with the machine's
    // addresses as given, or bound to `bind` alone.
    ServerStartReport start(std::vector<std::string> addresses, bool https = true,
                            const std::string& bind = "0.0.0.0") {
        ServerStartOptions options;
        options.bind_address = bind;
        // Port 0 lets the system pick a free port, so the numbers to use are known only from the
        // report, after the start.
        options.teacher_port = 0;
        options.http_port = 0;
        options.https_port = 0;
        options.start_https = https;
        // The fixed lookup stands in for the machine's own network interfaces, which makes the
        // expected links the same on every computer.
        options.address_lookup = std::make_shared<FixedAddresses>(std::move(addresses));
        ::testing::internal::CaptureStdout();
        auto report = server->start(options);
        // Overwritten by each start, so after a restart the checks see only the second start's
        // output.
        console = ::testing::internal::GetCapturedStdout();
        return report;
    }

    // Joins status and error text, so comparing with "200" demands both that status and an empty
    // error, and a failed connection shows its reason in the test output.
    std::string https_get(const ServerStartReport& report, const std::string& path) const {
        const auto reply = testing::http_get("https://127.0.0.1:" + std::to_string(report.https_port) + path);
        return std::to_string(reply.status) + reply.error;
    }

    // Declared before the server and so destroyed after it: the folder outlives the object that
    // works in it.
    TempDir base;
    AppPaths paths;
    std::unique_ptr<ClassroomServer> server;
    std::string console;
};

TEST_F(ClassroomServerStart, GeneratesACertificateAtTheFirstStartAndReusesItAtTheNext) {
    const auto certificate = base.path() / "data/cert.pem";
    const auto first = start({"192.0.2.10", "198.51.100.7"});
    ASSERT_TRUE(first.has_ssl) << console;
    // The certificate names this machine's addresses, so a device that trusts it passes the
    // name check at https://{LAN address}.
    EXPECT_NE(console.find("192.0.2.10, 198.51.100.7），使用: " + certificate.string()), std::string::npos)
        << console;
    EXPECT_NE(console.find("[INFO] 已生成自签名证书（localhost, 127.0.0.1, "), std::string::npos) << console;
    // A port of 0 in the report means that no HTTPS listener runs, and the links built below would
    // be meaningless.
    ASSERT_NE(first.https_port, 0) << console;
    const auto http = std::to_string(first.http_port);
    const auto https = std::to_string(first.https_port);
    EXPECT_EQ(first.local_ips, (std::vector<std::string>{"192.0.2.10", "198.51.100.7"}));
    // One link per address, in the order of the lookup, with the port really bound: two addresses
    // and port 50123 give two links ending in :50123.
    EXPECT_EQ(first.http_urls,
              (std::vector<std::string>{"http://192.0.2.10:" + http, "http://198.51.100.7:" + http}));
    EXPECT_EQ(first.https_urls,
              (std::vector<std::string>{"https://192.0.2.10:" + https, "https://198.51.100.7:" + https}));
    EXPECT_EQ(https_get(first, "/api/deepseek-info"), "200");
    // The content is kept to compare after the restart. It must not be empty, or two failed reads
    // would pass as an unchanged certificate.
    const auto generated = testing::read_file(certificate);
    ASSERT_FALSE(generated.empty());

    server->stop();
    // The address list is shorter this time, yet the existing certificate is still expected to be
    // used: a change of addresses does not cause a new one.
    const auto second = start({"192.0.2.10"});
    ASSERT_TRUE(second.has_ssl) << console;
    EXPECT_NE(console.find("[INFO] 找到证书: " + certificate.string()), std::string::npos) << console;
    EXPECT_EQ(console.find("已生成自签名证书"), std::string::npos) << console;
    EXPECT_EQ(testing::read_file(certificate), generated);
    EXPECT_EQ(second.https_urls,
              (std::vector<std::string>{"https://192.0.2.10:" + std::to_string(second.https_port)}));
    EXPECT_EQ(https_get(second, "/api/deepseek-info"), "200");
}

TEST_F(ClassroomServerStart, WithoutACertificateOnlyHttpRuns) {
    // A plain file named "data" occupies the place of the folder, so data/cert.pem cannot be
    // created and generation fails. HTTPS is still asked for, so its absence comes from that
    // failure.
    base.write("data", "a file where the certificate folder should be");
    const auto report = start({"192.0.2.10"});
    EXPECT_FALSE(report.has_ssl);
    EXPECT_EQ(report.https_port, 0);
    EXPECT_TRUE(report.https_urls.empty());
    EXPECT_NE(console.find("[WARNING] 无法生成自签名证书，HTTPS 服务不启动: "), std::string::npos) << console;
    EXPECT_EQ(console.find("HTTPS 服务已启动"), std::string::npos) << console;
    EXPECT_EQ(report.http_urls,
              (std::vector<std::string>{"http://192.0.2.10:" + std::to_string(report.http_port)}));
    EXPECT_EQ(testing::http_get("http://127.0.0.1:" + std::to_string(report.http_port) + "/api/deepseek-info")
                  .status,
              200);
}

TEST_F(ClassroomServerStart, WithoutAnAddressTheServerStillServes) {
    // An empty lookup leaves no link to show, but the listener does not depend on it: the request
    // below goes to loopback with the reported port.
    const auto report = start({}, false);
    EXPECT_TRUE(report.local_ips.empty());
    EXPECT_TRUE(report.http_urls.empty());
    EXPECT_TRUE(report.https_urls.empty());
    ASSERT_NE(report.http_port, 0);
    EXPECT_EQ(testing::http_get("http://127.0.0.1:" + std::to_string(report.http_port) + "/api/tree").status,
              200);
}

TEST_F(ClassroomServerStart, ABoundServerNamesOnlyTheAddressItListensOn) {
    // The lookup still offers two addresses, but neither would reach a server bound to loopback,
    // so the bind address must replace them in the report.
    const auto report = start({"192.0.2.10", "198.51.100.7"}, true, "127.0.0.1");
    const auto http = std::to_string(report.http_port);
    EXPECT_EQ(report.local_ips, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(report.http_urls, (std::vector<std::string>{"http://127.0.0.1:" + http}));
    EXPECT_EQ(report.https_urls,
              (std::vector<std::string>{"https://127.0.0.1:" + std::to_string(report.https_port)}));
    EXPECT_EQ(testing::http_get(report.http_urls.front() + "/api/tree").status, 200) << "the named address serves";
}

// An older version kept the window's conversations in the published courseware. Preparing the
// application moves them out before anything is served, and the next start finds nothing left.
TEST_F(ClassroomServerStart, PreparingTheApplicationMovesOldConversationsOutOfTheCourseware) {
    base.write("我的课件/对话记录/明天的考试.json", R"({"messages": []})");
    ::testing::internal::CaptureStdout();
    // Works on the same folder that the fixture's server uses, so the start below serves the
    // courseware as the move left it. The captured output is dropped.
    const auto prepared = prepare_application(base.path());
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists(base.path() / path_from_utf8("我的课件/对话记录/明天的考试.json")));
    EXPECT_TRUE(std::filesystem::exists(prepared.base_dir / path_from_utf8("data/对话记录/明天的考试.json")));
    const auto report = start({}, false);
    // The old address is requested percent-encoded, because its path is not ASCII. 404 shows that
    // the conversation can no longer be fetched there.
    EXPECT_EQ(testing::http_get("http://127.0.0.1:" + std::to_string(report.http_port) +
                                testing::url_encode("/我的课件/对话记录/明天的考试.json"))
                  .status,
              404);
}

}  // namespace
}  // namespace tavrin
