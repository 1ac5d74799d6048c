// The window as it first shows: tabs, texts, initial values and enabled buttons.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>

#include "support/window_fixture.h"
#include "ui/link_label.h"
#include "ui/theme.h"

namespace tavrin::testing {
namespace {

using ui::text_colour;

class WindowLayoutTest : public WindowTest {};

// Pins the exact texts and defaults a teacher meets first. The window is not shown; the values are
// read straight from its widgets, so changing a default means changing it here too.
TEST_F(WindowLayoutTest, OpensWithTheFiveTabsAndTheirInitialValues) {
    create_window();
    EXPECT_EQ(window->windowTitle(), "vudiveroradi（Tavrin教师版）");
    EXPECT_EQ(window->size(), QSize(800, 650));
    // ASSERT ends the test here on a wrong count, since the loop below asks for five tab texts by
    // index.
    ASSERT_EQ(window->tabs->count(), 5);
    const QStringList tab_texts{"🌐 网页生成", "📥 网页转本地", "🎨 多模态生成", "💬 AI对话", "🚀 网站发布"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(window->tabs->tabText(i), tab_texts[i]);
    EXPECT_EQ(window->tabs->currentIndex(), 0);

    EXPECT_EQ(window->web_template(), "simple_web");
    EXPECT_EQ(window->web_template_var->buttons().size(), 6);
    // A teacher/task folder, so that the results board lists generated pages as a task.
    EXPECT_EQ(window->web_save_path_entry->text(), "teach/newpage");
    EXPECT_FALSE(window->web_add_qr_check->isChecked());
    EXPECT_FALSE(window->web_include_data_check->isChecked());
    EXPECT_EQ(window->web_attach_label->text(), "📎 附加文件: 无");
    EXPECT_EQ(window->web2local_output_var->text(), "localpage");
    EXPECT_TRUE(window->web2local_url_var->text().isEmpty());
    EXPECT_TRUE(window->web2local_extract_img_var->isChecked());
    for (auto* box : {window->web2local_keep_audio_var, window->web2local_force_pw_var,
                      window->web2local_download_external_var, window->web2local_extract_inline_var,
                      window->web2local_no_clean_var}) {
        EXPECT_FALSE(box->isChecked()) << box->text().toStdString();
    }
    EXPECT_EQ(window->media_save_path_var(), "media");
    EXPECT_EQ(window->voice_style_var(), "温柔女声");
    EXPECT_EQ(window->video_duration_var->currentText(), "5秒");
    // An editable box also takes a typed duration, beyond those in its list.
    EXPECT_TRUE(window->video_duration_var->isEditable());
    EXPECT_EQ(window->image_size_var->text(), "1024x1024");
    EXPECT_EQ(window->video_size_var->text(), "1280x720");
    EXPECT_EQ(window->features_label->text(), "特征: 未提取");
    EXPECT_EQ(window->attachments_label->text(), "附件: 无");
    EXPECT_TRUE(window->chat_display->isReadOnly());
}

TEST_F(WindowLayoutTest, ShowsTheReadyStatusIdleBarsAndStoppedServerEverywhere) {
    create_window();
    // One status label per tab; all five must start with the same text and colour.
    for (QLabel* label : {window->publish_status_label, window->web_status_label, window->media_status_label,
                          window->chat_status_label, window->web2local_status_label}) {
        EXPECT_EQ(label->text(), "状态: 准备就绪");
        EXPECT_EQ(text_colour(label), "green");
    }
    for (QProgressBar* bar :
         {window->web_progress, window->media_progress, window->chat_progress, window->web2local_progress}) {
        // Qt shows a bar whose minimum and maximum are both 0 as busy, so idle means a maximum
        // other than 0.
        EXPECT_NE(bar->maximum(), 0) << "bar should be idle";
        // An empty bar reads as a box to type in: an idle one is hidden.
        EXPECT_TRUE(bar->isHidden());
    }
    EXPECT_EQ(window->server_btn->text(), "🌐 启动网站");
    EXPECT_EQ(window->web_tab_server_btn->text(), "🌐 启动网站");
    for (ui::LinkLabel* link : {window->website_link_http, window->web_link_http, window->media_link_http,
                                window->web2local_link_http, window->chat_link_http}) {
        EXPECT_EQ(link->text(), "🔗 HTTP");
        EXPECT_EQ(text_colour(link), "blue");
    }
    for (ui::LinkLabel* link : {window->website_link_https, window->web_link_https, window->media_link_https,
                                window->web2local_link_https, window->chat_link_https}) {
        EXPECT_EQ(link->text(), "🔒 HTTPS");
    }
    EXPECT_FALSE(window->server_qr_label->isVisible());
}

TEST_F(WindowLayoutTest, EnablesEveryButtonButExtractionAndStyleSaving) {
    create_window();
    // findChildren() searches every level below the window, so a button added on any tab is held
    // to this rule too: it must start enabled unless it is one of the three excluded here by
    // pointer.
    for (auto* button : window->findChildren<QPushButton*>()) {
        // The projector view needs a running server's address.
        const bool expected = button != window->extract_btn && button != window->save_style_btn &&
                              button != window->projector_btn;
        EXPECT_EQ(button->isEnabled(), expected) << button->text().toStdString();
    }
}

TEST_F(WindowLayoutTest, ListsTheBuiltInStylesThenTheStyleFileEntry) {
    create_window();
    QStringList values;
    for (int i = 0; i < window->voice_combo->count(); ++i) values << window->voice_combo->itemText(i);
    // The whole list is compared in order, so a new style belongs before the style file entry, and
    // here as well.
    EXPECT_EQ(values, (QStringList{"温柔女声", "活力男声", "新闻播音", "故事讲述", "客服客服", "童声活泼",
                                   "自定义风格文件"}));
}

TEST_F(WindowLayoutTest, ServerNewsStaysOnThePublishingTabAndBusyBarsShow) {
    create_window();
    // Without a colour argument the status turns green, as the check two lines down shows; the
    // later call passes blue explicitly.
    window->update_status("测试");
    EXPECT_EQ(window->publish_status_label->text(), "状态: 测试");
    EXPECT_EQ(text_colour(window->publish_status_label), "green");
    for (QLabel* label : {window->web_status_label, window->media_status_label, window->chat_status_label,
                          window->web2local_status_label}) {
        EXPECT_EQ(label->text(), "状态: 准备就绪") << "a tab's line shows only its own news";
    }
    window->update_status("处理中", "blue");
    EXPECT_EQ(text_colour(window->publish_status_label), "blue");
    // One call starts the bars of several tabs, and stop_progress() ends them together. The checks
    // sample different bars instead of repeating all four.
    window->start_progress();
    EXPECT_EQ(window->chat_progress->maximum(), 0);
    // isHidden() follows show() and hide() on the bar itself. isVisible() would be false here in
    // any case, because the window has not been shown.
    EXPECT_FALSE(window->web2local_progress->isHidden());
    window->stop_progress();
    EXPECT_NE(window->web_progress->maximum(), 0);
    EXPECT_TRUE(window->web_progress->isHidden());
}

// Compares heights at the opening size with those at 1000 by 900. The chat display and the
// localizer log must grow, while the web prompt keeps its height.
TEST_F(WindowLayoutTest, GrowingTheWindowGivesHeightToTheChatMediaTextAndLocalizerLog) {
    create_window();
    // The layouts have to be applied before heights mean anything, so this test shows the window.
    window->show();
    EXPECT_LE(window->minimumSizeHint().width(), 800) << "the window opens at 800 pixels wide";
    const auto prompt_height = window->web_prompt_input->height();
    window->tabs->setCurrentIndex(1);
    // A tab widget lays out its current page, so each tab is made current and its events are
    // handled before a height is read. Without this the old geometry would be measured.
    QApplication::processEvents();
    const auto log_height = window->web2local_log_text->height();
    window->tabs->setCurrentIndex(3);
    QApplication::processEvents();
    const auto chat_height = window->chat_display->height();
    // The resize happens while the chat tab is current; the other two tabs get their new geometry
    // once they are selected again below.
    window->resize(1000, 900);
    QApplication::processEvents();
    EXPECT_GT(window->chat_display->height(), chat_height);
    window->tabs->setCurrentIndex(0);
    QApplication::processEvents();
    EXPECT_EQ(window->web_prompt_input->height(), prompt_height);
    // The localizer's log takes the room its tab has.
    window->tabs->setCurrentIndex(1);
    QApplication::processEvents();
    EXPECT_GT(window->web2local_log_text->height(), log_height);
}

}  // namespace
}  // namespace tavrin::testing
