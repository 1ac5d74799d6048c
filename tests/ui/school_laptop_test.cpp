// The window on a small school laptop (1366×768 with a task bar, a 1280×720 projector): every
// tab fits after work was done on it, the running lesson is protected, what the teacher typed
// is never replaced unasked, style files are checked, video failures and progress are shown,
// and the results button lists the teacher's tasks.
#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextEdit>
#include <QUrl>
#include <QUrlQuery>

#include "app/file_util.h"
#include "app/paths.h"
#include "speech/speech_engine.h"
#include "support/fixed_addresses.h"
#include "support/http_client.h"
#include "support/window_fixture.h"
#include "ui/core_calls.h"
#include "ui/link_label.h"
#include "ui/theme.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using ui::JobTab;
using ui::text_colour;

// The height a 768-pixel screen leaves for a window: minus a task bar and the title bar.
constexpr int LAPTOP_WINDOW_HEIGHT = 768 - 48 - 32;
// A 1280×720 projector with a task bar.
constexpr int PROJECTOR_WINDOW_HEIGHT = 720 - 48 - 32;

class SchoolLaptopTest : public ProviderWindowTest {
  protected:
    void SetUp() override {
        ProviderWindowTest::SetUp();
        environment.server_options.address_lookup =
            std::make_shared<FixedAddresses>(std::vector<std::string>{"127.0.0.1"});
        create_window();
    }

    void generate_page(const QString& prompt) {
        window->web_prompt_input->setPlainText(prompt);
        window->use_ai_for_web();
        wait_for([&] { return !window->job_running(JobTab::web); });
    }

    void wait_idle(JobTab tab) {
        wait_for([&] { return !window->job_running(tab); });
        wait_for([&] { return window->running_workers() == 0; });
    }

    QString path_text(const fs::path& path) const { return QString::fromStdString(path_to_utf8(path)); }

    // Whether `widget` can be brought into view in its tab: it lies inside the tab's scrolling
    // content, which is as wide as the view.
    static bool reachable(QWidget* widget, QScrollArea* area) {
        if (!area || !area->widget()->isAncestorOf(widget)) return false;
        const auto top_left = widget->mapTo(area->widget(), QPoint(0, 0));
        return top_left.y() + widget->height() <= area->widget()->height() &&
               top_left.x() + widget->width() <= area->viewport()->width() + 1;
    }
};

TEST_F(SchoolLaptopTest, EveryTabFitsALaptopAndAProjectorAfterWorkWasDone) {
    window->resize(1366, LAPTOP_WINDOW_HEIGHT);
    window->show();
    // A page with its address and QR code, a picture with its preview, a chat answer.
    generate_page("一个课堂小测验");
    ASSERT_EQ(status_text(*window), "网页生成完成");
    ASSERT_FALSE(window->web_page_qr_label->isHidden());
    window->text_input->setPlainText("一只青蛙");
    window->generate_image();
    wait_idle(JobTab::media);
    ASSERT_FALSE(window->image_preview->isHidden());
    window->ai_input->setText("你好");
    window->send_ai_message();
    wait_idle(JobTab::chat);

    for (const int height : {LAPTOP_WINDOW_HEIGHT, PROJECTOR_WINDOW_HEIGHT}) {
        window->resize(height == LAPTOP_WINDOW_HEIGHT ? 1366 : 1280, height);
        for (int index = 0; index < window->tabs->count(); ++index) {
            SCOPED_TRACE(window->tabs->tabText(index).toStdString() + " at height " + std::to_string(height));
            window->tabs->setCurrentIndex(index);
            QApplication::processEvents();
            EXPECT_LE(window->minimumSizeHint().height(), height);
            EXPECT_LE(window->minimumSizeHint().width(), 1280);
            EXPECT_EQ(window->height(), height) << "the window could not be made that small";
        }
    }
    // The page's QR code sits beside the prompt, whole, and every tab's status line can be
    // scrolled into view.
    window->tabs->setCurrentIndex(0);
    QApplication::processEvents();
    auto* web_area = qobject_cast<QScrollArea*>(window->tabs->currentWidget());
    ASSERT_NE(web_area, nullptr);
    EXPECT_TRUE(reachable(window->web_page_qr_label, web_area));
    EXPECT_EQ(window->web_page_qr_label->mapTo(web_area->widget(), QPoint(0, 0)).y(),
              window->web_prompt_input->mapTo(web_area->widget(), QPoint(0, 0)).y())
        << "the code stands beside the prompt";
    EXPECT_EQ(window->web_page_qr_label->pixmap().size(), window->page_qr_image().size()) << "not cut";
    const std::pair<int, QLabel*> status_lines[] = {{0, window->web_status_label},
                                                    {1, window->web2local_status_label},
                                                    {2, window->media_status_label},
                                                    {3, window->chat_status_label},
                                                    {4, window->publish_status_label}};
    for (const auto& [index, label] : status_lines) {
        window->tabs->setCurrentIndex(index);
        QApplication::processEvents();
        EXPECT_TRUE(reachable(label, qobject_cast<QScrollArea*>(window->tabs->currentWidget()))) << index;
    }
}

TEST_F(SchoolLaptopTest, StoppingTheSiteAsksFirstAndClearsEveryAddress) {
    window->start_web_server(true);
    ASSERT_TRUE(window->server_running());
    generate_page("一个课堂小测验");
    ASSERT_FALSE(window->web_page_qr_label->isHidden());

    // The page tab's button never stops the site; it leads to the publishing tab.
    EXPECT_EQ(window->web_tab_server_btn->text(), "✅ 网站运行中");
    window->web_tab_server_btn->click();
    EXPECT_TRUE(window->server_running());
    EXPECT_EQ(window->tabs->currentIndex(), 4);
    EXPECT_TRUE(platform->questions.empty());

    // A device seen lately: the teacher is asked, and "no" keeps the lesson running.
    const auto port = window->last_start_report().http_port;
    ASSERT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/").status, 200);
    window->server_btn->click();
    ASSERT_EQ(platform->questions.size(), 1u);
    EXPECT_TRUE(platform->questions.front().startsWith("确认停止网站|最近10分钟有 1 台设备访问过课堂网站"))
        << platform->questions.front().toStdString();
    EXPECT_TRUE(window->server_running());
    EXPECT_FALSE(window->web_page_qr_label->isHidden());

    platform->yes_no_answers = {true};
    window->server_btn->click();
    EXPECT_FALSE(window->server_running());
    EXPECT_TRUE(window->web_page_qr_label->isHidden());
    EXPECT_TRUE(window->web_page_address_label->isHidden());
    EXPECT_TRUE(window->page_qr_image().isNull());
    EXPECT_TRUE(window->server_qr_label->isHidden());
    EXPECT_EQ(text_colour(window->publish_status_label), "red");
    EXPECT_EQ(text_colour(window->server_indicator), "red");
    for (ui::LinkLabel* link : {window->website_link_http, window->web_link_http, window->media_link_http,
                                window->chat_link_http, window->web2local_link_https}) {
        EXPECT_EQ(text_colour(link), "red") << link->text().toStdString();
    }
    // The status lines of the other tabs keep their own news.
    EXPECT_EQ(status_text(window->web_status_label), "网页生成完成");
    EXPECT_EQ(status_text(window->chat_status_label), "准备就绪");
}

TEST_F(SchoolLaptopTest, AStoppedSiteWithNoRecentDevicesStopsUnaskedAndAFailureClearsTheQr) {
    window->start_web_server(true);
    window->server_btn->click();
    EXPECT_FALSE(window->server_running());
    EXPECT_TRUE(platform->questions.empty());

    generate_page("一个课堂小测验");
    ASSERT_FALSE(window->web_page_qr_label->isHidden());
    generate_page("再来一个 [[fail]]");
    EXPECT_EQ(status_text(*window), "网页生成失败");
    EXPECT_TRUE(window->web_page_qr_label->isHidden()) << "the earlier page's code must not stay";
    EXPECT_TRUE(window->web_page_address_label->isHidden());
}

TEST_F(SchoolLaptopTest, ChoosingAPageTypeNeverReplacesWhatTheTeacherTyped) {
    auto* new_generate = window->web_template_var->button(1);
    ASSERT_EQ(new_generate->property("templateKey").toString(), "new_generate");
    window->web_prompt_input->setPlainText("我自己写的要求：做一个古诗默写页面");
    new_generate->click();
    ASSERT_EQ(platform->questions.size(), 1u);
    EXPECT_TRUE(platform->questions.front().startsWith("提示|自定义提示词框中已有您写的内容"));
    EXPECT_EQ(window->web_prompt_input->toPlainText(), "我自己写的要求：做一个古诗默写页面");

    // Replacing it is the teacher's choice, and Ctrl+Z brings the text back.
    platform->yes_no_answers = {true};
    window->web_template_var->button(2)->click();
    const auto starter = window->web_prompt_input->toPlainText();
    EXPECT_NE(starter, "我自己写的要求：做一个古诗默写页面");
    EXPECT_FALSE(starter.isEmpty());
    window->web_prompt_input->undo();
    EXPECT_EQ(window->web_prompt_input->toPlainText(), "我自己写的要求：做一个古诗默写页面");

    // A starter prompt left as it was is not the teacher's: the next type replaces it unasked.
    window->web_prompt_input->clear();
    platform->questions.clear();
    new_generate->click();
    const auto first_starter = window->web_prompt_input->toPlainText();
    EXPECT_FALSE(first_starter.isEmpty());
    window->web_template_var->button(2)->click();
    EXPECT_NE(window->web_prompt_input->toPlainText(), first_starter);
    EXPECT_TRUE(platform->questions.empty());

    // Every text box says what belongs in it, in the words the warnings use.
    EXPECT_FALSE(window->web_prompt_input->placeholderText().isEmpty());
    EXPECT_FALSE(window->text_input->placeholderText().isEmpty());
    EXPECT_FALSE(window->ai_input->placeholderText().isEmpty());
    EXPECT_FALSE(window->web2local_url_var->placeholderText().isEmpty());
    window->web_prompt_input->clear();
    window->use_ai_for_web();
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->text, "请在自定义提示词框中输入网页需求");
    bool labelled = false;
    for (auto* label : window->findChildren<QLabel*>())
        labelled = labelled || label->text().startsWith("自定义提示词");
    EXPECT_TRUE(labelled);
}

TEST_F(SchoolLaptopTest, BadStyleFilesAreRefusedAndEveryBuiltInVoiceStillSpeaks) {
    struct Case {
        const char* content;
        const char* field;  // named in the refusal
    };
    const Case cases[] = {
        {R"({"pitch_mean": "high", "speech_rate": 150})", "pitch_mean"},
        {R"({"老师A": {"pitch_mean": 5000}})", "pitch_mean"},
        {R"({"老师B": {"pitch_mean": 180, "speech_rate": -3}})", "speech_rate"},
        {R"([{"name": "乙", "features": {"pitch_mean": true}}])", "pitch_mean"},
        {R"({"丙": {"pitch_mean": 150, "energy_mean": "loud"}})", "energy_mean"},
        {R"({"丁": {"pitch_std": 12}})", "pitch_mean"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.content);
        platform->messages.clear();
        platform->file_answers = {path_text(base.write("style.json", test.content))};
        window->on_voice_style_selected("自定义风格文件");
        ASSERT_NE(platform->last_message(), nullptr);
        EXPECT_EQ(platform->last_message()->title, "错误");
        EXPECT_TRUE(platform->last_message()->text.contains(test.field))
            << platform->last_message()->text.toStdString();
        EXPECT_TRUE(window->features_label->text().contains(test.field));
        EXPECT_EQ(text_colour(window->features_label), "red");
        EXPECT_EQ(text_colour(window->media_status_label), "red");
        EXPECT_EQ(window->voice_style_var(), "温柔女声");
        EXPECT_FALSE(window->current_features().has_value());
    }

    // A good style speaks through "自定义语音" only; the label says it is loaded.
    platform->file_answers = {path_text(base.write("good.json", R"({"老师A": {"pitch_mean": 180}})"))};
    window->on_voice_style_selected("自定义风格文件");
    EXPECT_EQ(window->voice_style_var(), "自定义语音");
    EXPECT_TRUE(window->features_label->text().startsWith("已加载风格: 老师A"));
    EXPECT_TRUE(window->notice_label()->text().contains("老师A"));

    ASSERT_TRUE(ui::core::tts_available()) << "scripts/setup installs the speech engine";
    window->text_input->setPlainText("同学们好");
    for (const auto& style : speech::VOICE_STYLES) {
        SCOPED_TRACE(std::string(style.name));
        window->set_voice_style_var(
            QString::fromUtf8(style.name.data(), static_cast<int>(style.name.size())));
        window->generate_voice();
        wait_idle(JobTab::media);
        EXPECT_EQ(status_text(window->media_status_label), "语音保存完成");
    }

    // "恢复默认" forgets the loaded style.
    window->reset_voice_btn->click();
    EXPECT_FALSE(window->current_features().has_value());
    EXPECT_EQ(window->features_label->text(), "特征: 未提取");
    EXPECT_EQ(window->voice_style_var(), "温柔女声");
}

TEST_F(SchoolLaptopTest, VideoFailuresGiveTheirReasonAndTheBarFollowsTheProvider) {
    struct Case {
        const char* prompt;
        QString reason;  // in the error box
        bool offers_settings;
    };
    const Case cases[] = {
        {"海浪 [[fail:401]]", "AI 服务拒绝了 API 密钥", true},
        {"海浪 [[fail]]", "视频任务创建失败: API错误: 500", false},
        {"海浪 [[video-polls:2]] [[video-failed]]", "模拟视频任务失败：画面内容未通过审核", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.prompt);
        platform->messages.clear();
        window->text_input->setPlainText(test.prompt);
        window->generate_video();
        wait_idle(JobTab::media);
        EXPECT_EQ(status_text(window->media_status_label), "视频生成失败");
        ASSERT_NE(platform->last_message(), nullptr);
        EXPECT_EQ(platform->last_message()->title, "错误");
        EXPECT_TRUE(platform->last_message()->text.contains(test.reason))
            << platform->last_message()->text.toStdString();
        EXPECT_EQ(!window->settings_button(JobTab::media)->isHidden(), test.offers_settings);
    }

    // The bar shows the provider's progress, and the time limit is shown beside the clock.
    std::vector<int> shown;
    QObject::connect(window->media_progress, &QProgressBar::valueChanged, window.get(), [&](int value) {
        if (window->media_progress->maximum() == 100) shown.push_back(value);
    });
    platform->messages.clear();
    window->text_input->setPlainText("海浪 [[video-polls:3]]");
    window->generate_video();
    const bool limit_shown = window->elapsed_label(JobTab::media)->text().contains("最长");
    wait_idle(JobTab::media);
    EXPECT_TRUE(limit_shown) << window->elapsed_label(JobTab::media)->text().toStdString();
    EXPECT_EQ(status_text(window->media_status_label), "视频生成完成");
    EXPECT_NE(std::find(shown.begin(), shown.end(), 33), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), 66), shown.end());
    EXPECT_TRUE(platform->messages.empty()) << "a success asks for no click";
    EXPECT_TRUE(window->notice_label()->text().contains("视频已保存"));
    EXPECT_TRUE(window->media_progress->isHidden()) << "an idle bar is hidden";
}

TEST_F(SchoolLaptopTest, TheResultsButtonListsTheTeachersTasks) {
    // A described task with two records, folders that are no tasks, and a page generated into
    // the default folder.
    const auto teach = courseware() / "teach";
    ASSERT_EQ(write_file_atomically(teach / path_from_utf8("随堂测验") / ".task.json",
                                    R"({"title": "分数的加减法", "pages": []})"),
              "");
    for (const auto* record : {"a.json", "b.json"})
        ASSERT_EQ(write_file_atomically(teach / "data" / path_from_utf8("随堂测验") / record, "{}"), "");
    fs::create_directories(courseware() / "media");
    fs::create_directories(courseware() / path_from_utf8("对话记录"));
    generate_page("一个课堂小测验");
    ASSERT_EQ(window->web_save_path_entry->text(), "teach/newpage");

    window->results_btn->click();
    ASSERT_EQ(platform->offered_items.size(), 1u);
    const QStringList expected{"teach / newpage  —  0 份提交",
                               "teach / 分数的加减法（随堂测验）  —  2 份提交"};
    EXPECT_EQ(platform->offered_items.front(), expected);
    EXPECT_TRUE(platform->opened_urls.empty()) << "cancelled";

    // The generated page is the task's student page, so the board can show its QR code.
    const auto description = read_file_text(teach / "newpage" / ".task.json");
    ASSERT_TRUE(description);
    EXPECT_NE(description->find("\"role\": \"学生作答\""), std::string::npos) << *description;

    platform->item_answers = {1};
    platform->yes_no_answers = {true};
    window->results_btn->click();
    ASSERT_TRUE(window->server_running());
    ASSERT_EQ(platform->opened_urls.size(), 1u);
    const QUrl opened(platform->opened_urls.front());
    const QUrlQuery query(opened);
    EXPECT_EQ(opened.path(), "/results.html");
    EXPECT_EQ(query.queryItemValue("teacher", QUrl::FullyDecoded), "teach");
    EXPECT_EQ(query.queryItemValue("task", QUrl::FullyDecoded), "随堂测验");
}

}  // namespace
}  // namespace tavrin::testing
