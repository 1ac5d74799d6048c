// Starting and stopping the classroom server from the window: buttons, links, status, boxes
// and the QR code of the address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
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

// Adds the link lists that the tests loop over. Both helpers read the window at the time of the
// call, so they may be used only after create_window(), and a list must not be kept across a new
// window.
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
    // Becomes part of the test's name through the generator at the end of the suite, so it must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> host_name;   // what the host name resolves to
    std::optional<std::string> outgoing;  // what the UDP probe finds
    bool https;
    // Empty means that no usable address is expected, and the test then takes its warning branch.
    // Otherwise the first entry is the one every link must show.
    std::vector<std::string> shown;  // the addresses the links and the box show
};

// GoogleTest finds this overload by its argument's namespace and prints the case's name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const StartCase& item, std::ostream* out) { *out << item.name; }

class ServerStartCases : public ServerFlowTest, public ::testing::WithParamInterface<StartCase> {};

// Starts the server once per case and compares every place that shows an address with item.shown.
// The real ports come from the start report, because the test can't know them beforehand.
TEST_P(ServerStartCases, LinksBoxAndStatusShowTheAddressesFound) {
    const auto& item = GetParam();
    // The window listens on every address, as in the classroom, so its links name the LAN's.
    environment.server_options.bind_address = "0.0.0.0";
    // The lookup is replaced before the window is created, like all server options in these tests,
    // so the result does not depend on the network of the machine that runs them.
    environment.server_options.address_lookup =
        std::make_shared<FixedAddresses>(item.host_name, item.outgoing);
    environment.server_options.start_https = item.https;
    // Port 0 asks the system for any free port, which keeps parallel runs from colliding. The
    // number in use is read from report.https_port later.
    environment.server_options.https_port = 0;
    create_window();
    ::testing::internal::CaptureStdout();
    // The server is not running yet, so the toggle starts it. What the start prints is captured
    // and dropped to keep it out of the test's own output.
    window->toggle_web_server();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(window->server_running());
    const auto& report = window->last_start_report();
    ASSERT_NE(report.http_port, 0);
    EXPECT_EQ(window->server_btn->text(), "🛑 停止网站");
    // The page tab's button never stops the site.
    EXPECT_EQ(window->web_tab_server_btn->text(), "✅ 网站运行中");
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(report.http_port) + "/api/deepseek-info").status,
              200);

    // Without an address the server still runs and answers, but the user gets a warning. This
    // branch must return before item.shown.front() below, which is undefined on an empty vector.
    if (item.shown.empty()) {
        ASSERT_NE(platform->last_message(), nullptr);
        for (auto* link : http_links()) {
            EXPECT_EQ(link->text(), "⚠️ 无有效IP");
            EXPECT_EQ(text_colour(link), "red");
        }
        // The HTTPS links carry the same warning although this case has HTTPS switched on: the
        // missing address takes precedence over the HTTPS state.
        for (auto* link : https_links()) {
            EXPECT_EQ(link->text(), "⚠️ 无有效IP");
            EXPECT_EQ(text_colour(link), "red");
        }
        EXPECT_EQ(status_text(window->publish_status_label), "网站服务已启动 (无法获取IP)");
        EXPECT_EQ(text_colour(window->publish_status_label), "orange");
        EXPECT_EQ(platform->last_message()->title, "警告");
        EXPECT_EQ(platform->last_message()->text,
                  "无法获取本机IP地址，网站服务已启动，但可能无法通过IP访问。\n请检查网络配置或尝试手动输入本"
                  "机IP。");
        return;
    }

    const auto http_port = QString::number(report.http_port);
    const auto https_port = QString::number(report.https_port);
    QStringList box;
    // The order matters, because the notice is compared as one string. Two addresses with HTTPS
    // give four entries: HTTP for the first and second address, then HTTPS for the first and
    // second. Without HTTPS one address gives a single entry.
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
            // The certificate is made for the teacher's origin even when the classroom's HTTPS
            // is off.
            EXPECT_EQ(link->text(), "🔒 HTTPS未启动");
            EXPECT_EQ(text_colour(link), "gray");
        }
    }
    // The status line names only the first HTTP address, even when HTTPS runs or more addresses
    // were found. The full list is in the notice.
    EXPECT_EQ(status_text(window->publish_status_label), "网站服务已启动: http://" + first + ":" + http_port);
    EXPECT_EQ(text_colour(window->publish_status_label), "green");
    EXPECT_EQ(status_text(*window), "准备就绪") << "the page tab shows only its own news";
    // The success is a notice that asks for no click.
    EXPECT_TRUE(platform->messages.empty());
    // The addresses are joined by two spaces, so a change of separator or order in the window
    // breaks this check.
    EXPECT_EQ(window->notice_label()->text(), "✅ 网站服务已启动! 访问地址: " + box.join("  "));
    EXPECT_FALSE(window->server_qr_image().isNull());
    // The case without HTTPS has no port to ask. For the others this shows that the listener
    // really serves requests over TLS and not merely that the links say so; a failed connection
    // prints its error text.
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

// Three toggles in one window: start, stop, start. The middle part checks that no address, colour
// or code of the running site is left behind.
TEST_F(ServerFlowTest, StopRestoresTheStoppedStateAndASecondStartBindsAgain) {
    environment.server_options.bind_address = "0.0.0.0";
    environment.server_options.address_lookup =
        std::make_shared<FixedAddresses>(std::vector<std::string>{"192.0.2.10"});
    create_window();
    window->toggle_web_server();
    ASSERT_TRUE(window->server_running());

    window->toggle_web_server();
    EXPECT_FALSE(window->server_running());
    EXPECT_EQ(window->server_btn->text(), "🌐 启动网站");
    // Unlike the running state, where the two buttons differ, a stopped site gives both the same
    // text, so the page tab can start the site again.
    EXPECT_EQ(window->web_tab_server_btn->text(), "🌐 启动网站");
    // A stopped site shows red everywhere.
    for (auto* link : http_links()) {
        EXPECT_EQ(link->text(), "🔗 HTTP（网站已停止）");
        EXPECT_EQ(text_colour(link), "red");
    }
    for (auto* link : https_links()) {
        EXPECT_EQ(link->text(), "🔒 HTTPS（网站已停止）");
        EXPECT_EQ(text_colour(link), "red");
    }
    EXPECT_EQ(status_text(window->publish_status_label), "网站服务已停止，学生无法访问");
    EXPECT_EQ(text_colour(window->publish_status_label), "red");
    EXPECT_TRUE(window->server_qr_image().isNull());
    // isVisibleTo() tells whether the label would show if the window did. isVisible() would be
    // false in any window that is not on screen and so would prove nothing about the label.
    EXPECT_FALSE(window->server_qr_label->isVisibleTo(window.get()));

    // A second start binds again.
    window->toggle_web_server();
    EXPECT_TRUE(window->server_running());
    EXPECT_NE(window->last_start_report().http_port, 0);
}

// Only the success title is ruled out. Other boxes may appear, as this test leaves the address
// lookup alone and the outcome depends on the machine's network. With no boxes the loop passes
// too.
TEST_F(ServerFlowTest, SilentAutoStartShowsNoSuccessBox) {
    create_window();
    window->auto_start_server();
    ASSERT_TRUE(window->server_running());
    for (const auto& shown : platform->messages) EXPECT_NE(shown.title, "成功");
}

// A port that another program holds: a listening socket of the test on 127.0.0.1.
class HeldPort {
  public:
    // Binds to port 0 so that the system picks a free port, then asks which one it was. A fixed
    // number could already be in use on the test machine.
    HeldPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        // ADD_FAILURE() records the failure and carries on. The ASSERT macros return from the
        // function they stand in, which a constructor does not allow.
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 4) != 0)
            ADD_FAILURE() << "cannot hold a port";
        // getsockname() reads the buffer size from length and writes back the size used, so it
        // must be set first. The port arrives in network byte order, hence ntohs().
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket gives the port back, so the object has to live as long as the port should
    // count as taken.
    ~HeldPort() { ::close(socket_); }
    unsigned short port() const { return port_; }

  private:
    int socket_ = -1;
    unsigned short port_ = 0;
};

// The held port is declared first and lives to the end of the test, so every start below meets the
// same conflict, including the one behind the link click.
TEST_F(ServerFlowTest, TakenPortIsAFailureWithoutSuccessBoxOrCode) {
    HeldPort held;
    environment.server_options.http_port = held.port();
    create_window();
    const auto port = QString::number(held.port());
    // The same failure is tried with and without a box. Messages are cleared in each round, so the
    // counts below belong to one start only.
    for (const bool silent : {false, true}) {
        platform->messages.clear();
        window->start_web_server(silent);
        EXPECT_FALSE(window->server_running());
        EXPECT_EQ(window->server_btn->text(), "🌐 启动网站");
        // Only the beginning is compared, which leaves the window free to add more after the
        // advice. The actual text is printed when the check fails.
        EXPECT_TRUE(status_text(window->publish_status_label)
                        .startsWith("启动失败: 端口 " + port + " 已被占用，请关闭占用该端口的程序"))
            << status_text(window->publish_status_label).toStdString();
        EXPECT_EQ(text_colour(window->publish_status_label), "red");
        EXPECT_TRUE(window->server_qr_image().isNull());
        EXPECT_FALSE(window->projector_btn->isEnabled());
        // After a failed start the links carry the bare label, not the text for a stopped site,
        // because nothing was running that could have been stopped.
        for (auto* link : http_links()) EXPECT_EQ(link->text(), "🔗 HTTP");
        EXPECT_TRUE(window->server_indicator->text().contains("端口 " + port + " 已被占用"));
        EXPECT_EQ(text_colour(window->server_indicator), "red");
        for (const auto& shown : platform->messages) EXPECT_NE(shown.title, "成功");
        // A silent start reports its failure in the status line and the indicator alone. A start
        // by hand adds exactly one error box, and the size is asserted before front() is read.
        if (silent) {
            EXPECT_TRUE(platform->messages.empty());
        } else {
            ASSERT_EQ(platform->messages.size(), 1u);
            EXPECT_EQ(platform->messages.front().title, "错误");
            EXPECT_TRUE(platform->messages.front().text.contains("端口 " + port + " 已被占用"));
        }
    }
    // A link click that would start the server opens nothing when the start fails.
    platform->yes_no_answers = {true};
    // The scripted yes accepts the offer to start the server. The start then fails on the held
    // port, and the page must not be opened on a server that isn't there.
    window->open_website("http");
    EXPECT_TRUE(platform->opened_urls.empty());
}

// Follows the indicator through its states: not started, running with no visitors, running with
// one device, stopped.
TEST_F(ServerFlowTest, IndicatorShowsTheAddressAndTheDevicesThatCame) {
    environment.server_options.bind_address = "0.0.0.0";
    environment.server_options.address_lookup =
        std::make_shared<FixedAddresses>(std::vector<std::string>{"192.0.2.10"});
    create_window();
    EXPECT_EQ(window->server_indicator->text(), "● 网站未启动");
    window->start_web_server(true);
    ASSERT_TRUE(window->server_running());
    // The indicator is refreshed by hand before each reading, so the test need not wait for the
    // window to do it.
    window->refresh_server_indicator();
    EXPECT_TRUE(window->server_indicator->text().contains("网站运行中"));
    EXPECT_TRUE(window->server_indicator->text().contains("最近10分钟访问设备: 0 台"));
    const auto origin = "http://127.0.0.1:" + std::to_string(window->last_start_report().http_port);
    EXPECT_EQ(http_get(origin + "/api/deepseek-info").status, 200);
    EXPECT_EQ(http_get(origin + "/no-such-page").status, 404);
    window->refresh_server_indicator();
    // Two requests from one device (this machine) count once.
    EXPECT_TRUE(window->server_indicator->text().contains("最近10分钟访问设备: 1 台"))
        << window->server_indicator->text().toStdString();
    // The text is checked up to the colon only, since the port is chosen at the start.
    EXPECT_TRUE(window->server_indicator->text().contains("http://192.0.2.10:"))
        << window->server_indicator->text().toStdString();
    window->stop_web_server();
    EXPECT_TRUE(window->server_indicator->text().startsWith("● 网站已停止"));
    EXPECT_EQ(text_colour(window->server_indicator), "red");
}

TEST_F(ServerFlowTest, ClosingWhileServingAsksFirst) {
    create_window();
    window->show();
    window->start_web_server(true);
    ASSERT_TRUE(window->server_running());
    platform->yes_no_answers = {false};
    // QWidget::close() returns false when the window rejects the close event, which is how the
    // refused question shows up here.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->server_running());
    ASSERT_EQ(platform->questions.size(), 1u);
    EXPECT_TRUE(platform->questions.front().startsWith("确认关闭|网站服务正在运行"));
    // Assigning a new queue replaces whatever is left in it, so exactly one yes is waiting for the
    // next question.
    platform->yes_no_answers = {true};
    EXPECT_TRUE(window->close());

    // Without a running server the window closes without a question.
    window->show();
    // The server is stopped explicitly, so this part does not rely on what the accepted close did
    // with it. The recorded questions are cleared next, because the earlier ones would spoil the
    // empty check.
    window->stop_web_server();
    platform->questions.clear();
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(platform->questions.empty());
}

TEST_F(ServerFlowTest, ProjectorViewShowsTheStudentAddressFullScreen) {
    // The machine's own addresses are whatever it has: the test brings a LAN address of its own.
    environment.server_options.bind_address = "0.0.0.0";
    environment.server_options.address_lookup =
        std::make_shared<FixedAddresses>(std::vector<std::string>{"192.0.2.10"});
    create_window();
    window->start_web_server(true);
    // Confirms that the fixed address is the only one reported, which makes the front of http_urls
    // the single address a student could be shown.
    ASSERT_EQ(window->last_start_report().local_ips, std::vector<std::string>{"192.0.2.10"});
    const auto url = QString::fromStdString(window->last_start_report().http_urls.front());
    EXPECT_TRUE(window->server_qr_caption->text().contains(url));
    ASSERT_TRUE(window->projector_btn->isEnabled());
    window->projector_btn->click();
    ASSERT_NE(window->projector_view(), nullptr);
    EXPECT_TRUE(window->projector_view()->isFullScreen());
    // The labels are found by object name. Renaming them in the view makes findChild() return
    // null, and the assertion stops the test before the pointer is used.
    auto* address = window->projector_view()->findChild<QLabel*>("projectorAddress");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text(), url);
    auto* code = window->projector_view()->findChild<QLabel*>("projectorCode");
    ASSERT_NE(code, nullptr);
    // The projector must draw a larger code than the window does. Only the widths are compared, so
    // the exact size may change.
    EXPECT_GT(code->pixmap().width(), window->server_qr_image().width());
    // Stopping the server takes the code away.
    window->stop_web_server();
    // An object released with deleteLater() stays alive until the event loop handles it, and no
    // loop runs in a test. Sending the deferred deletions by hand lets the view vanish before the
    // pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window->projector_view(), nullptr);
    EXPECT_FALSE(window->projector_btn->isEnabled());
}

// Goes through both answers to the offer to start: a no leaves everything untouched, a yes starts
// the server and then opens the link.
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
    // The scripted platform adds up waiting times without sleeping. A total of 2000 means that the
    // accepted start waited once and the refused one did not wait.
    EXPECT_EQ(platform->waited_ms, 2000);
    // No fixed addresses are set here, so the machine's own network decides. Both outcomes are
    // accepted, each with its own status text.
    if (window->last_start_report().local_ips.empty()) {
        EXPECT_EQ(status_text(window->publish_status_label), "获取IP失败，无法打开网站");
    } else {
        ASSERT_EQ(platform->opened_urls.size(), 1u);
        // Without a certificate the HTTPS link falls back to port 8080 of the first address.
        EXPECT_TRUE(platform->opened_urls.front().startsWith("https://"));
        EXPECT_TRUE(platform->opened_urls.front().endsWith(":8080"));
        EXPECT_EQ(status_text(window->publish_status_label), "已打开HTTPS网站");
    }
}

// The first call finds no scripted answer, which counts as a no, so nothing starts and nothing
// opens. The second is answered with yes.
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
    // A teacher's page, on the teacher's origin of this machine.
    ASSERT_EQ(platform->opened_urls.size(), 1u);
    // The address is always loopback with the teacher port from the start report. Unlike the link
    // test above, this one therefore needs no branch for a machine without a network address.
    EXPECT_EQ(platform->opened_urls.front(),
              QString("http://127.0.0.1:%1/deepseek.html").arg(window->last_start_report().teacher_port));
}

}  // namespace
}  // namespace tavrin::testing
