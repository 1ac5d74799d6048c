// Page generation: prompt composition, saving pages below the courseware root, the route
// "/api/web/generate" in both request forms, and fetching a task's submitted data.
#include <gtest/gtest.h>

#include "ai/deviv_api_client.h"
#include "app/config.h"
#include "support/fake_provider.h"
#include "support/temp_dir.h"
#include "webgen/page_generation.h"
#include "webgen/prompts.h"
#include "webgen/routes.h"

namespace tavrin::testing {
namespace {

using namespace tavrin::webgen;

TEST(WindowPrompt, ComposesPlaceholdersServerAddressDataAndQrAppendix) {
    // The simple type is just the fixed prefix, a line break and the request, with __SERVER_URL__
    // in the user's text replaced by the given address.
    WindowPromptInput simple{"simple_web", "做一个时钟 __SERVER_URL__", "192.168.1.20:8000"};
    EXPECT_EQ(compose_window_prompt(simple),
              std::string(SIMPLE_WEB_PROMPT_PREFIX()) + "\n做一个时钟 192.168.1.20:8000");

    // The user's own text contains a template placeholder. It is replaced by nothing, so the line
    // ends in the space that stood before it.
    WindowPromptInput interactive{"new_generate", "问卷 {{ref_content}}", "localhost:8000"};
    interactive.submissions = nlohmann::json::array({{{"student_id", "S1"}, {"answer", "甲"}}});
    interactive.add_qr_instruction = true;
    const auto prompt = compose_window_prompt(interactive);
    EXPECT_NE(prompt.find("【页面类型】\n全新生成（交互式数据采集）\n"), std::string::npos);
    EXPECT_NE(prompt.find("用户具体要求：\n问卷 \n"), std::string::npos);
    // These two placeholders must survive composition, so the returned prompt still has them in
    // braces.
    EXPECT_NE(prompt.find("{{task}}"), std::string::npos);
    EXPECT_NE(prompt.find("{{teacher}}"), std::string::npos);
    EXPECT_EQ(prompt.find("{{ref_content}}"), std::string::npos);
    // The records are printed with two spaces of indent and their keys in alphabetical order, as
    // nlohmann::json keeps them, so "answer" comes first although the record was built with
    // "student_id" first.
    const std::string data_section =
        "\n\n【已提交数据（共1条）】\n[\n  {\n    \"answer\": \"甲\",\n    \"student_id\": \"S1\"\n  }\n]\n\n"
        "请基于以上提交数据进行分析和处理。";
    // The order at the end is fixed: the data section first, then the QR instruction as the last
    // part.
    EXPECT_TRUE(prompt.ends_with(data_section + "\n\n" + std::string(QR_CODE_INSTRUCTION())));

    // An empty array must add no data section at all, not one that announces zero records, so the
    // prompt ends with the template's own last line.
    interactive.submissions = nlohmann::json::array();
    interactive.add_qr_instruction = false;
    EXPECT_TRUE(compose_window_prompt(interactive)
                    .ends_with("只返回完整的 HTML 代码，不要包含任何额外解释或 Markdown "
                               "包裹，必须是一个单独的 HTML 文件。\n"));
}

TEST(RoutePrompt, RegularOnlyForTheExactRegularLabel) {
    EXPECT_EQ(compose_route_prompt("常规网页", "p").prompt, std::string(SIMPLE_WEB_PROMPT_PREFIX()) + "\np");
    EXPECT_EQ(compose_route_prompt("常规网页", "p").label, "常规网页");
    // Whatever is not exactly the regular label counts as interactive, even "simple_web", which
    // the window prompt does treat as the simple type, and even an empty string.
    for (const std::string type : {"simple_web", "交互网页", ""}) {
        const auto composed = compose_route_prompt(type, "p");
        EXPECT_EQ(composed.label, "交互网页");
        // Unlike the window prompt, this one leaves {{page_type}} and {{ref_content}} unfilled.
        EXPECT_NE(composed.prompt.find("{{page_type}}"), std::string::npos);
        EXPECT_NE(composed.prompt.find("{{ref_content}}"), std::string::npos);
        EXPECT_NE(composed.prompt.find("用户具体要求：\np\n"), std::string::npos);
    }
}

class PageSavingTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(root_); }
    TempDir temp_;
    // This initializer reads temp_, so temp_ has to be declared first: members are initialized in
    // the order of their declaration.
    std::filesystem::path root_ = temp_.path() / "我的课件";
};

TEST_F(PageSavingTest, SavesFromTheFirstAngleBracketIntoTheRightFolder) {
    // The answer has a remark and an opening fence before the page and a closing fence after it.
    // The saved text runs from the first "<" to the line break before the closing fence.
    const std::string fenced = "下面是页面：\n```html\n<!DOCTYPE html><p>x</p>\n```";
    struct Case {
        const char* name;
        std::string save_path;
        std::string answer;
        std::filesystem::path folder;
        std::string text;
    };
    // A relative path is taken below the root, an empty one means the default folder that the
    // caller passes in, and an absolute one is accepted when it lies inside the root. An answer
    // without "<" is saved whole.
    const std::vector<Case> cases{
        {"fenced answer", "teach/task1", fenced, root_ / "teach/task1", "<!DOCTYPE html><p>x</p>\n"},
        {"no angle bracket", "", "只有文字", root_ / "newpage", "只有文字"},
        {"absolute inside the root", path_to_utf8(root_ / "abs"), "<b>", root_ / "abs", "<b>"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto saved =
            save_generated_page(root_, test.save_path, "newpage", "常规网页", test.answer, "20250321_143000");
        // Failure comes back as a string in the same variant, so the kind is asserted before the
        // page is taken out.
        ASSERT_TRUE(std::holds_alternative<SavedPage>(saved));
        const auto& page = std::get<SavedPage>(saved);
        // The expected folder is resolved as well, because the temporary directory itself may be
        // reached through a symbolic link.
        EXPECT_EQ(page.file.parent_path(), std::filesystem::weakly_canonical(test.folder));
        EXPECT_EQ(page.file_name, "web_常规网页_20250321_143000.html");
        EXPECT_EQ(read_file(page.file), test.text);
    }
}

TEST(PageText, DropsTheFencesAndRemarksModelsPutAroundAPage) {
    const std::string page = "<!DOCTYPE html>\n<html><body>你好</body></html>";
    struct Case {
        const char* name;
        std::string answer;
        std::string text;
    };
    // A page without a fence keeps its ending, with or without a line break. When a fence or
    // remark is cut off after the page, the text ends in exactly one "\n", even if the answer used
    // CRLF there. Backticks inside a fragment are content, and with two closing html tags the cut
    // comes after the last.
    const Case cases[] = {
        {"bare page", page, page},
        {"bare page with a final line break", page + "\n", page + "\n"},
        {"html fence", "```html\n" + page + "\n```", page + "\n"},
        {"fence with a remark before and after", "好的：\n```html\n" + page + "\n```\n希望对你有帮助！",
         page + "\n"},
        {"fence without a language, CRLF", "```\r\n" + page + "\r\n```\r\n", page + "\n"},
        {"upper-case closing tag", "```HTML\n<HTML><BODY>x</BODY></HTML>\n```",
         "<HTML><BODY>x</BODY></HTML>\n"},
        {"fragment in a fence", "```html\n<div>x</div>\n```  \n", "<div>x</div>\n"},
        {"fragment with backticks inside", "<pre>```</pre><p>x</p>", "<pre>```</pre><p>x</p>"},
        {"the last closing tag counts", "<html>a</html><html>b</html>\n```",
         "<html>a</html><html>b</html>\n"},
    };
    for (const auto& test : cases) EXPECT_EQ(page_text_from_answer(test.answer), test.text) << test.name;
}

TEST_F(PageSavingTest, RefusesFoldersOutsideTheRootAndNeverReplacesAPage) {
    // This sibling's name begins with the whole name of the root, so comparing paths as plain
    // strings would take it for a folder inside.
    std::filesystem::create_directories(temp_.path() / "我的课件备份");
    std::filesystem::create_directories(temp_.path() / "outside");
    std::filesystem::create_directories(root_ / "teach");
    // The link lies inside the root but leads outside, so its target has to be checked and not
    // just its place.
    std::filesystem::create_directory_symlink(temp_.path() / "outside", root_ / "teach" / "link_out");
    // The paths that pass through a missing folder are the subtle ones.
    // std::filesystem::weakly_canonical follows links only in the leading part that exists; behind
    // "nonexistent/.." it merely tidies the text, so link_out would still look like a folder
    // inside the root.
    for (const std::string& outside : std::vector<std::string>{
             "../elsewhere", path_to_utf8(temp_.path() / "我的课件备份"), "/etc", "teach/link_out",
             "nonexistent/../teach/link_out", path_to_utf8(root_ / "nothing/../teach/link_out")}) {
        const auto saved = save_generated_page(root_, outside, "localpage", "交互网页", "<p>", "t");
        ASSERT_TRUE(std::holds_alternative<std::string>(saved)) << outside;
        EXPECT_EQ(std::get<std::string>(saved), "路径越界");
    }
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "elsewhere"));
    // Nothing may have been written through the link either, even if the call had reported the
    // error afterwards.
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path() / "outside"));
    const auto first =
        std::get<SavedPage>(save_generated_page(root_, "", "localpage", "交互网页", "<a>", "t"));
    // Same folder, label and time stamp as the first page, so the plain name is taken and the new
    // file gets "_1". The first page must keep its text.
    const auto second =
        std::get<SavedPage>(save_generated_page(root_, "", "localpage", "交互网页", "<b>", "t"));
    EXPECT_EQ(first.file_name, "web_交互网页_t.html");
    EXPECT_EQ(second.file_name, "web_交互网页_t_1.html");
    EXPECT_EQ(read_file(first.file), "<a>");
}

TEST_F(PageSavingTest, WindowCompletionTreatsFailureTextsAsFailuresAndBuildsTheAddress) {
    // The spaces around the folder are trimmed. The address is put together from the host, port
    // 8000, the root folder's own name and the path below it, and is not percent-encoded.
    const auto saved = finish_window_generation(root_, " teach/t1 ", "全新生成（交互式数据采集）", "<html>",
                                                "192.168.1.20", "20250321_143000");
    ASSERT_EQ(saved.result, WindowPageResult::saved);
    EXPECT_EQ(
        saved.page_address,
        "http://192.168.1.20:8000/我的课件/teach/t1/web_全新生成（交互式数据采集）_20250321_143000.html");

    EXPECT_EQ(finish_window_generation(root_, "", "l", "", "h", "t").result, WindowPageResult::empty_answer);
    // A provider failure arrives as ordinary answer text with this beginning. It must be reported
    // word for word and not saved as a page.
    const auto failed = finish_window_generation(root_, "", "l", "API错误: 401 - denied", "h", "t");
    EXPECT_EQ(failed.result, WindowPageResult::failed);
    EXPECT_EQ(failed.error, "API错误: 401 - denied");
    const auto outside = finish_window_generation(root_, "../x", "l", "<p>", "h", "t");
    EXPECT_EQ(outside.result, WindowPageResult::save_failed);
    EXPECT_EQ(outside.error, "路径越界");
    // The empty and the failed answer above named no folder and so would have used this default
    // one; its absence shows that folders are created only once there is a page to save.
    EXPECT_FALSE(std::filesystem::exists(root_ / "newpage"));
}

class GenerateRouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings are shared by the whole process. They are saved before the change and put
        // back in TearDown, or later tests would run with this model name.
        saved_ = current_settings();
        auto settings = saved_;
        settings.vision.model = "vision-model";
        replace_settings(settings);
        context_.templates_dir = temp_.path() / "我的课件";
        std::filesystem::create_directories(context_.templates_dir);
    }
    void TearDown() override { replace_settings(saved_); }

    // Calls the route function directly, so no HTTP server is involved and the request holds only
    // what is set here.
    server::Response post_json(const std::string& body) {
        server::Request request;
        request.method = "POST";
        request.headers.emplace("Content-Type", "application/json");
        request.body = body;
        return api_web_generate(request, context_, client_);
    }

    static nlohmann::json body_of(const server::Response& response) {
        return nlohmann::json::parse(response.body);
    }

    FakeProvider provider_;
    TempDir temp_;
    server::RouteContext context_;
    // Takes its address from provider_, which therefore has to be declared, and so constructed,
    // before it.
    ai::DevivAPIClient client_{"web-key", provider_.base_url()};

  private:
    Settings saved_;
};

TEST_F(GenerateRouteTest, JsonFormGeneratesAnInteractivePageWithAttachmentsBelowTheRoot) {
    // The first file lies inside the courseware root. The second lies one level above it, where
    // "../x.pdf" points.
    temp_.write("我的课件/teach/a.png", "PNG");
    temp_.write("x.pdf", "%PDF");
    // A leading slash means the courseware root, not the root of the disk. The path outside and
    // the empty one are left out without failing the request, so just one attachment is sent.
    const auto response = post_json(
        R"({"prompt":"投票页面","save_path":"teach/vote","attachment_paths":["/teach/a.png","../x.pdf",""]})");
    ASSERT_EQ(response.status, 200) << response.body;
    const auto reply = body_of(response);
    const std::string filename = reply["filename"];
    // The middle of the name is a time stamp that the test cannot know, so only its two ends are
    // checked.
    EXPECT_TRUE(filename.starts_with("web_交互网页_") && filename.ends_with(".html")) << filename;
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], "网页生成完成");
    EXPECT_EQ(reply["path"], "teach/vote/" + filename);
    EXPECT_EQ(reply["url"], "/teach/vote/" + filename);
    EXPECT_EQ(reply["html"], fake_classroom_page());
    EXPECT_EQ(read_file(path_from_utf8(reply["full_path"].get<std::string>())), fake_classroom_page());

    const auto sent = provider_.requests_to("/v1/chat/completions").at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer web-key");
    const auto body = sent.json();
    EXPECT_EQ(body["model"], "vision-model");
    // This refers into the parsed body above, which has to stay alive as long as it is used.
    const auto& parts = body["messages"][0]["content"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["text"],
              replace_all(std::string(INTERACTIVE_WEB_PROMPT_TEMPLATE()), "{{prompt}}", "投票页面"));
    // "UE5H" is base64 for the three letters "PNG". They are not a real picture, so the image type
    // can only come from the file name.
    EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,UE5H");
}

TEST_F(GenerateRouteTest, FormRequestUsesTheRegularPrefixAndRemovesTemporaryCopies) {
    const auto upload = temp_.write("upload.tmp", "学生名单");
    server::Request request;
    request.method = "POST";
    request.headers.emplace("Content-Type", "multipart/form-data; boundary=b");
    request.is_multipart = true;
    request.form = {{"prompt", "名单页面"}};
    // The size is 12 because four Chinese characters take three bytes each. The second entry has
    // no name, as a browser sends for an empty file field, and must add no part to the message.
    request.files = {{"files", "名单.txt", "text/plain", upload, 12}, {"files", "", "", upload, 12}};
    // Counts by name prefix in the system's shared temporary directory, so the comparison holds
    // only while no other process makes or removes such copies.
    const auto count_copies = [] {
        int count = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
            if (entry.path().filename().string().starts_with("tavrin-attachment-")) ++count;
        }
        return count;
    };
    const int before = count_copies();
    const auto response = api_web_generate(request, context_, client_);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(count_copies(), before);
    const auto reply = body_of(response);
    EXPECT_TRUE(reply["filename"].get<std::string>().starts_with("web_常规网页_"));
    // The form named neither a page type nor a folder, so the regular label and the localpage
    // folder are the route's defaults here.
    EXPECT_EQ(reply["url"], "/localpage/" + reply["filename"].get<std::string>());
    const auto parts = provider_.requests_to("/v1/chat/completions").at(0).json()["messages"][0]["content"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["text"], std::string(SIMPLE_WEB_PROMPT_PREFIX()) + "\n名单页面");
    const std::string document = parts[1]["text"];
    // The heading shows the name of the temporary copy, not the uploaded name; only the extension
    // carries over.
    EXPECT_TRUE(document.starts_with("\n\n【文档附件: tavrin-attachment-")) << document;
    EXPECT_TRUE(document.ends_with(".txt】\n学生名单")) << document;
}

TEST_F(GenerateRouteTest, AnswersFailuresWithoutWritingAPage) {
    struct Case {
        const char* name;
        std::string body;
        // Set only for cases that script an answer; without one the request is meant to fail on
        // its own content.
        std::optional<FakeReply> reply;
        int status;
        std::string error;
    };
    FakeReply provider_error;
    provider_error.status = 500;
    provider_error.body = "down";
    // Problems with the request give 400, while an empty answer and a provider failure give 500.
    // The provider's own status and text appear in the error message.
    const std::vector<Case> cases{
        {"empty prompt", R"({"prompt":""})", std::nullopt, 400, "请输入网页需求描述"},
        {"prompt not text", R"({"prompt":5})", std::nullopt, 400, "prompt必须是文本"},
        {"not JSON", "{", std::nullopt, 400, "无效的请求数据"},
        {"outside the root", R"({"prompt":"p","save_path":"../x"})", chat_reply("<p>"), 400, "路径越界"},
        {"empty answer", R"({"prompt":"p"})", chat_reply(""), 500, "生成失败，请重试"},
        {"provider failure", R"({"prompt":"p"})", provider_error, 500, "API错误: 500 - down"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.reply) provider_.script("/v1/chat/completions", *test.reply);
        const auto response = post_json(test.body);
        EXPECT_EQ(response.status, test.status);
        // Comparing the whole object also shows that a failure carries no further fields, such as
        // a path or a page.
        EXPECT_EQ(body_of(response), nlohmann::json({{"success", false}, {"error", test.error}}));
    }
    // Checked once after the loop, so it covers all the cases: not even an empty folder may be
    // left behind.
    EXPECT_TRUE(std::filesystem::is_empty(context_.templates_dir));
}

TEST(FetchSubmissions, AsksForTheTeachersTaskAndReturnsItsRecords) {
    FakeProvider local_server;
    local_server.script(
        "/api/submissions",
        json_reply({{"success", true}, {"submissions", {{{"student_id", "S1"}}}}, {"total", 1}}));
    SubmissionsQuery query;
    query.server_origin = local_server.origin();
    // The teacher is the part of the task before the slash, here "teach", and is sent as a
    // parameter of its own beside the full activity id.
    const auto records = fetch_submissions_for_task("teach/任务 1", query);
    EXPECT_EQ(records, nlohmann::json::array({{{"student_id", "S1"}}}));
    const auto request = local_server.requests_to("/api/submissions").at(0);
    EXPECT_EQ(request.method, "GET");
    // The slash in the id stays as it is, the space becomes %20 and the Chinese characters are
    // encoded byte by byte as UTF-8.
    EXPECT_EQ(request.target,
              "/api/submissions?activity_id=teach/%E4%BB%BB%E5%8A%A1%201&limit=500&teacher=teach");

    // A refusal by the server and, below, a port where nothing is expected to listen both give an
    // empty array. The caller gets no exception, but it cannot tell failure from a task without
    // records.
    local_server.script("/api/submissions",
                        json_reply({{"success", false}, {"message", "缺少teacher"}}, 400));
    EXPECT_EQ(fetch_submissions_for_task("teach/x", query), nlohmann::json::array());
    query.server_origin = "http://127.0.0.1:1";
    EXPECT_EQ(fetch_submissions_for_task("teach/x", query), nlohmann::json::array());
}

}  // namespace
}  // namespace tavrin::testing
