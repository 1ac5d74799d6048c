// Starting and stopping the classroom server from the window: buttons, links, status, boxes
// and the QR code of the address.
#include <QLabel>
#include <QPushButton>

#include "support/fixed_addresses.h"
#include "support/http_client.h"
#include "support/window_fixture.h"
#include "ui/link_label.h"
#include "ui/theme.h"

namespace tavrin::testing {
namespace {

using ui::text_colour;

class ServerFlowTest : public WindowTest {
  protected:
    std::vector<ui::LinkLabel*> http_links() const {
        return {window->website_link_http, window->web_link_http, window->media_link_http,
                window->web2local_link_http, window->chat_link_http};
    }
    std::vector<ui::LinkLabel*> https_links() const {
        return {window->website_link_https, window->web_link_https, window->media_link_https,
                window->web2local_link_https, window->chat_link_https};
    }
};

// What the machine's network looks like at a start, and whether HTTPS may run.
struct StartCase {
    const char* name;
    std::vector<std::string> host_name;   // what the host name resolves to
    std::optional<std::string> outgoing;  // what the UDP probe finds
    bool https;
    std::vector<std::string> shown;  // the addresses the links and the box show
};

void PrintTo(const StartCase& item, std::ostream* out) { *out << item.name; }

class ServerStartCases : public ServerFlowTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ServerStartCases, LinksBoxAndStatusShowTheAddressesFound) {
    const auto& item = GetParam();
    environment.server_options.address_lookup =
        std::make_shared<FixedAddresses>(item.host_name, item.outgoing);
    environment.server_options.start_https = item.https;
    environment.server_options.https_port = 0;
    create_window();
    ::testing::internal::CaptureStdout();
    window->toggle_web_server();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(window->server_running());
    const auto& report = window->last_start_report();
    ASSERT_NE(report.http_port, 0);
    EXPECT_EQ(window->server_btn->text(), "🛑 停止网站");
    EXPECT_EQ(window->web_tab_server_btn->text(), "🛑 停止网站");
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(report.http_port) + "/api/deepseek-info").status,
              200);
    ASSERT_NE(platform->last_message(), nullptr);

    if (item.shown.empty()) {
        for (auto* link : http_links()) {
            EXPECT_EQ(link->text(), "⚠️ 无有效IP");
            EXPECT_EQ(text_colour(link), "red");
        }
        for (auto* link : https_links()) {
            EXPECT_EQ(link->text(), "⚠️ 无有效IP");
            EXPECT_EQ(text_colour(link), "red");
        }
        EXPECT_EQ(status_text(*window), "网站服务已启动 (无法获取IP)");
        EXPECT_EQ(text_colour(window->web_status_label), "orange");
        EXPECT_EQ(platform->last_message()->title, "警告");
        EXPECT_EQ(platform->last_message()->text,
                  "无法获取本机IP地址，网站服务已启动，但可能无法通过IP访问。\n请检查网络配置或尝试手动输入本"
                  "机IP。");
        return;
    }

    const auto http_port = QString::number(report.http_port);
    const auto https_port = QString::number(report.https_port);
    QStringList box{"网站服务已启动!", "", "访问地址:"};
    for (const auto& ip : item.shown) box << "http://" + QString::fromStdString(ip) + ":" + http_port;
    if (item.https) {
        ASSERT_NE(report.https_port, 0);
        for (const auto& ip : item.shown) box << "https://" + QString::fromStdString(ip) + ":" + https_port;
    }
    const auto first = QString::fromStdString(item.shown.front());
    for (auto* link : http_links()) {
        EXPECT_EQ(link->text(), "🔗 http://" + first + ":" + http_port);
        EXPECT_EQ(text_colour(link), "blue");
    }
    for (auto* link : https_links()) {
        if (item.https) {
            EXPECT_EQ(link->text(), "🔒 https://" + first + ":" + https_port);
            EXPECT_EQ(text_colour(link), "blue");
        } else {
            EXPECT_EQ(link->text(), "🔒 无证书");
            EXPECT_EQ(text_colour(link), "gray");
        }
    }
    EXPECT_EQ(status_text(*window), "网站服务已启动: http://" + first + ":" + http_port);
    EXPECT_EQ(text_colour(window->web_status_label), "green");
    EXPECT_EQ(platform->last_message()->title, "成功");
    EXPECT_EQ(platform->last_message()->text, box.join("\n"));
    EXPECT_FALSE(window->server_qr_image().isNull());
    if (item.https) {
        const auto reply =
            http_get("https://127.0.0.1:" + std::to_string(report.https_port) + "/api/deepseek-info");
        EXPECT_EQ(reply.status, 200) << reply.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerStartCases,
    ::testing::Values(
        // Two addresses in resolver order and a generated certificate: the links show the
        // first, the box lists both HTTP addresses, then both HTTPS ones.
        StartCase{"two_addresses_with_certificate",
                  {"192.0.2.10", "198.51.100.7"},
                  std::nullopt,
                  true,
                  {"192.0.2.10", "198.51.100.7"}},
        StartCase{"one_address_without_https", {"192.0.2.10"}, std::nullopt, false, {"192.0.2.10"}},
        // A host name that resolves to loopback only: the UDP probe's address is shown.
        StartCase{
            "loopback_only_falls_back_to_the_probe", {"127.0.1.1"}, "10.20.30.40", true, {"10.20.30.40"}},
        StartCase{"no_address", {"127.0.1.1"}, std::nullopt, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFlowTest, StopRestoresTheStoppedStateAndASecondStartBindsAgain) {
    environment.server_options.address_lookup =
        std::make_shared<FixedAddresses>(std::vector<std::string>{"192.0.2.10"});
    create_window();
    window->toggle_web_server();
    ASSERT_TRUE(window->server_running());

    window->toggle_web_server();
    EXPECT_FALSE(window->server_running());
    EXPECT_EQ(window->server_btn->text(), "🌐 启动网站");
    EXPECT_EQ(window->web_tab_server_btn->text(), "🌐 启动网站");
    for (auto* link : http_links()) EXPECT_EQ(link->text(), "🔗 HTTP");
    for (auto* link : https_links()) {
        EXPECT_EQ(link->text(), "🔒 HTTPS");
        EXPECT_EQ(text_colour(link), "blue");
    }
    EXPECT_EQ(status_text(*window), "网站服务已停止");
    EXPECT_TRUE(window->server_qr_image().isNull());
    EXPECT_FALSE(window->server_qr_label->isVisibleTo(window.get()));

    // A second start binds again.
    window->toggle_web_server();
    EXPECT_TRUE(window->server_running());
    EXPECT_NE(window->last_start_report().http_port, 0);
}

TEST_F(ServerFlowTest, SilentAutoStartShowsNoSuccessBox) {
    create_window();
    window->auto_start_server();
    ASSERT_TRUE(window->server_running());
    for (const auto& shown : platform->messages) EXPECT_NE(shown.title, "成功");
}

TEST_F(ServerFlowTest, PortInUseLeavesTheServiceShownAsRunning) {
    // The listener's failure goes to the console; the window still shows the service running.
    create_window();
    window->start_web_server(true);
    environment.server_options.http_port = window->last_start_report().http_port;
    auto second = std::make_unique<ui::AIMediaGeneratorApp>(environment);
    second->start_web_server(true);
    EXPECT_TRUE(second->server_running());
    EXPECT_EQ(second->last_start_report().http_port, 0);
    EXPECT_EQ(second->server_btn->text(), "🛑 停止网站");
    second->stop_web_server();
}

TEST_F(ServerFlowTest, LinkWhileStoppedAsksFirst) {
    create_window();
    platform->yes_no_answers = {false};
    window->open_website("http");
    EXPECT_FALSE(window->server_running());
    EXPECT_TRUE(platform->opened_urls.empty());
    ASSERT_EQ(platform->questions.size(), 1u);
    EXPECT_EQ(platform->questions.front(), "提示|网站服务尚未启动，是否先启动?");

    platform->yes_no_answers = {true};
    window->open_website("https");
    EXPECT_TRUE(window->server_running());
    EXPECT_EQ(platform->waited_ms, 2000);
    if (window->last_start_report().local_ips.empty()) {
        EXPECT_EQ(status_text(*window), "获取IP失败，无法打开网站");
    } else {
        ASSERT_EQ(platform->opened_urls.size(), 1u);
        // Without a certificate the HTTPS link falls back to port 8080 of the first address.
        EXPECT_TRUE(platform->opened_urls.front().startsWith("https://"));
        EXPECT_TRUE(platform->opened_urls.front().endsWith(":8080"));
        EXPECT_EQ(status_text(*window), "已打开HTTPS网站");
    }
}

TEST_F(ServerFlowTest, ExternalAiPageStartsTheServerSilentlyFirst) {
    create_window();
    window->open_deepseek_page();
    EXPECT_FALSE(window->server_running());
    EXPECT_TRUE(platform->opened_urls.empty());

    platform->yes_no_answers = {true};
    window->open_deepseek_page();
    EXPECT_TRUE(window->server_running());
    EXPECT_EQ(platform->waited_ms, 2000);
    for (const auto& shown : platform->messages) EXPECT_NE(shown.title, "成功");
    if (window->last_start_report().local_ips.empty()) {
        ASSERT_NE(platform->last_message(), nullptr);
        EXPECT_EQ(platform->last_message()->text, "无法获取本机IP地址");
    } else {
        ASSERT_EQ(platform->opened_urls.size(), 1u);
        EXPECT_TRUE(platform->opened_urls.front().endsWith(":8000/deepseek.html"));
    }
}

}  // namespace
}  // namespace tavrin::testing
