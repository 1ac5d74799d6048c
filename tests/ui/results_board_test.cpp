// The publish tab's "📊 学情" button: the chosen task of the list names the teacher and the task
// of the results board, which opens at the server's LAN address.
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>

#include "app/file_util.h"
#include "app/paths.h"
#include "support/fixed_addresses.h"
#include "support/window_fixture.h"

namespace tavrin::testing {
namespace {

class ResultsBoardTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        // A LAN address the test decides, so that the opened address is known exactly; the
        // window listens on every address, as in the classroom.
        environment.server_options.bind_address = "0.0.0.0";
        environment.server_options.address_lookup =
            std::make_shared<FixedAddresses>(std::vector<std::string>{"192.0.2.7"});
        for (const auto* folder : {"teach/随堂测验/图片", "teach/data/随堂测验", "我的 课程&A/第1课=复习"})
            std::filesystem::create_directories(courseware() / path_from_utf8(folder));
    }

    QString folder(const std::string& relative) const {
        const auto path = relative.empty() ? courseware() : courseware() / path_from_utf8(relative);
        return QString::fromStdString(path_to_utf8(path));
    }
};

struct BoardCase {
    const char* folder;   // below the courseware root; "" for the root itself
    const char* teacher;  // nullptr: no such parameter
    const char* task;
};

TEST(ResultsBoardUrl, NamesTheTeacherAndTaskOfAFolder) {
    const BoardCase cases[] = {
        {"teach/随堂测验", "teach", "随堂测验"},
        {"teach", "teach", nullptr},
        {"teach/随堂测验/图片", "teach", "随堂测验"},  // deeper levels belong to the task
        {"teach/data", "teach", nullptr},              // the records' folder is no task
        {"我的 课程&A/第1课=复习", "我的 课程&A", "第1课=复习"},
        {"", nullptr, nullptr},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.folder);
        const QUrl opened(ui::results_board_url("http://192.0.2.7:8000", QString::fromUtf8(item.folder)));
        EXPECT_EQ(opened.toString(QUrl::RemoveQuery), "http://192.0.2.7:8000/results.html");
        const QUrlQuery query(opened);
        EXPECT_EQ(query.hasQueryItem("teacher"), item.teacher != nullptr);
        EXPECT_EQ(query.hasQueryItem("task"), item.task != nullptr);
        if (item.teacher) {
            EXPECT_EQ(query.queryItemValue("teacher", QUrl::FullyDecoded), QString::fromUtf8(item.teacher));
        }
        if (item.task) {
            EXPECT_EQ(query.queryItemValue("task", QUrl::FullyDecoded), QString::fromUtf8(item.task));
        }
    }
}

TEST_F(ResultsBoardTest, CancelEmptyListAndStoppedServerOpenNothingUnasked) {
    // No task yet: the teacher is told how tasks come about.
    create_window();
    window->results_btn->click();
    EXPECT_TRUE(platform->offered_items.empty());
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_TRUE(platform->last_message()->text.startsWith("还没有任务。"));

    ASSERT_EQ(write_file_atomically(courseware() / "teach" / path_from_utf8("随堂测验") / ".task.json", "{}"),
              "");
    // Cancelled list.
    platform->messages.clear();
    window->results_btn->click();
    ASSERT_EQ(platform->offered_items.size(), 1u);
    EXPECT_EQ(platform->offered_items.front(), QStringList{"teach / 随堂测验  —  0 份提交"});
    EXPECT_TRUE(platform->opened_urls.empty());
    EXPECT_TRUE(platform->questions.empty());

    // A stopped server: the teacher is asked first; "no" opens nothing and starts nothing.
    platform->item_answers = {0};
    platform->yes_no_answers = {false};
    window->results_btn->click();
    EXPECT_FALSE(window->server_running());
    EXPECT_TRUE(platform->opened_urls.empty());
    ASSERT_EQ(platform->questions.size(), 1u);
    EXPECT_EQ(platform->questions.front(), "提示|网站服务尚未启动，是否先启动?");

    // "yes" starts the server and opens the board on the teacher's origin.
    platform->item_answers = {0};
    platform->yes_no_answers = {true};
    window->results_btn->click();
    ASSERT_TRUE(window->server_running());
    ASSERT_EQ(platform->opened_urls.size(), 1u);
    EXPECT_EQ(platform->opened_urls.front(),
              QString("http://127.0.0.1:%1/results.html?teacher=teach&task=%2")
                  .arg(window->last_start_report().teacher_port)
                  .arg(QString::fromLatin1(QUrl::toPercentEncoding("随堂测验"))));
}

}  // namespace
}  // namespace tavrin::testing
