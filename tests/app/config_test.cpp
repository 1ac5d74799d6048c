/*
 * Follows the settings from config.ini into the process and back: which candidate file is read,
 * where changes are saved and how a save request is answered. Most tests write files into a
 * temporary folder, load them through the fixture, install the derived settings and then save, so
 * that file and process agree before the request arrives. The settings are shared by the whole
 * process, and the fixture therefore resets them around each test. The last test goes through the
 * HTTP route instead, to check who may save at all.
 */
#include "app/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

#include "server/config_routes.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using testing::TempDir;

// A development run has all its folders in one place, here the temporary folder.
AppPaths development_paths(const TempDir& dir) {
    return AppPaths{RunKind::development, dir.path(), dir.path(), dir.path()};
}

// Differs from the development layout in the kind and in the separate resources folder.
AppPaths packaged_paths(const TempDir& dir) {
    return AppPaths{RunKind::packaged, dir.path(), dir.path() / "resources", dir.path()};
}

// Every test starts from the settings of the file it names (or the defaults).
class ConfigTest : public ::testing::Test {
protected:
    // Deriving from no document yields the defaults, whatever an earlier test left behind.
    void SetUp() override { replace_settings(derive_settings(std::nullopt)); }
    void TearDown() override { replace_settings(derive_settings(std::nullopt)); }

    // Loads the configuration while capturing what it prints. Each call overwrites console, so the
    // checks see the messages of the latest load only.
    std::optional<IniDocument> load(const AppPaths& paths) {
        ::testing::internal::CaptureStdout();
        auto document = load_config(paths);
        console = ::testing::internal::GetCapturedStdout();
        return document;
    }

    std::string console;
};

TEST_F(ConfigTest, DevelopmentRunReadsWebDataFirstButSavesTopLevel) {
    TempDir dir;
    dir.write("config.ini", "[TEXT]\nmodel = top\n");
    // The two files name different models, so the derived model tells which of them was read.
    dir.write("web/data/config.ini", "[TEXT]\nmodel = web\n");
    const auto paths = development_paths(dir);
    const auto document = load(paths);
    EXPECT_EQ(derive_settings(document).text.model, "web");
    EXPECT_NE(console.find("配置文件加载成功: " + (dir.path() / "web/data/config.ini").string()), std::string::npos);
    EXPECT_NE(console.find("配置文件包含的section: ['TEXT']"), std::string::npos);
    // Reading and saving differ here: the values came from web/data, yet the path for saving is
    // the top-level file.
    EXPECT_EQ(find_config_ini_path(paths), dir.path() / "config.ini");
}

TEST_F(ConfigTest, PackagedBuildReadsAndSavesTheFileBesideTheExecutable) {
    TempDir dir;
    dir.write("config.ini", "[TEXT]\nmodel = top\n");
    dir.write("web/data/config.ini", "[TEXT]\nmodel = web\n");
    const auto paths = packaged_paths(dir);
    // The same two files as in the development test, but a packaged run passes over web/data and
    // takes the top-level one.
    EXPECT_EQ(derive_settings(load(paths)).text.model, "top");
    EXPECT_EQ(find_config_ini_path(paths), dir.path() / "config.ini");
}

TEST_F(ConfigTest, SkipsEmptyAndBrokenCandidates) {
    TempDir dir;
    // A file with comments alone parses but has no sections, which counts as empty; with no other
    // candidate the load returns nothing.
    dir.write("web/data/config.ini", "# only comments\n");
    const auto paths = development_paths(dir);
    EXPECT_FALSE(load(paths));
    EXPECT_NE(console.find("配置文件为空: "), std::string::npos);
    EXPECT_NE(console.find("未找到有效配置文件，使用默认配置"), std::string::npos);

    // The repeated section makes this file unparsable, so now both candidates are skipped, each
    // for its own reason.
    dir.write("config.ini", "[TEXT]\n[TEXT]\n");
    EXPECT_FALSE(load(paths));
    EXPECT_NE(console.find("配置文件读取失败: " + (dir.path() / "config.ini").string() + ", 错误: "), std::string::npos);
    // Position 0 means the output opens with the search list, with web/data ahead of the top-level
    // file.
    EXPECT_EQ(console.find("配置文件搜索路径: ['" + (dir.path() / "web/data/config.ini").string() + "', '" +
                           (dir.path() / "config.ini").string() + "']"),
              0u);
}

TEST_F(ConfigTest, SaveWritesTheWrittenFormAndUpdatesTheProcess) {
    TempDir dir;
    // The comment and the capital key are there to show what a save does to them: the file is
    // written anew from the parsed document, so the comment goes and MODEL becomes model.
    dir.write("config.ini", "# my notes\n[IMAGE]\nMODEL = img\n\n[TEXT]\nmodel = t\n");
    const auto paths = development_paths(dir);
    replace_settings(derive_settings(load(paths)));
    // Of these values, the empty model, the null key and available_models are ignored; the other
    // three are stored. VL_model belongs to the [VISION] section.
    const auto outcome = save_ai_config(
        R"({"config": {"VL_model": {"model": "vl", "available_models": ["x"]},
                       "text_model": {"api_key": "sk-new-key-1234", "model": ""},
                       "video_model": {"base_url": "http://v/", "api_key": null}}})",
        paths);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.message, "配置已保存");
    // Sections already in the file keep their place and new ones follow. VIDEO comes before VISION
    // although the request names VL_model first.
    EXPECT_EQ(testing::read_file(dir.path() / "config.ini"),
              "[IMAGE]\nmodel = img\n\n[TEXT]\nmodel = t\napi_key = sk-new-key-1234\n\n"
              "[VIDEO]\nbase_url = http://v/\n\n[VISION]\nmodel = vl\n\n");
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "config.ini").c_str(), &info), 0);
    // The file holds keys in plain text, so only its owner may read or write it. The mask drops
    // the file type bits from st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto settings = current_settings();
    EXPECT_EQ(settings.text.api_key, "sk-new-key-1234");
    // The general key follows the text model's key, so it changes along with it.
    EXPECT_EQ(settings.api_key, "sk-new-key-1234");
    EXPECT_EQ(settings.vision.model, "vl");
    EXPECT_EQ(settings.video.base_url, "http://v/");
    EXPECT_EQ(settings.text.model, "t");

    // The masked key sent back unchanged is no change.
    const auto config = build_ai_config(settings);
    // The page gets four stars and the last four characters. Sending that back must not store the
    // stars as the key.
    EXPECT_EQ(config["text_model"]["api_key"], "****1234");
    EXPECT_EQ(save_ai_config(nlohmann::json{{"config", config}}.dump(), paths).message, "无变更");
}

// One request body with the expected answer; in all these cases the file and the settings stay as
// they were.
struct SaveCase {
    const char* name;
    const char* body;
    int status;
    const char* message;  // empty: any failure text
};

// Takes load() and the resetting of the settings from ConfigTest and adds only the parameter.
class SaveReplies : public ConfigTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveReplies, AnswerWithoutTouchingTheFileUnlessSaved) {
    TempDir dir;
    const std::string original = "[TEXT]\nmodel = keep\n";
    dir.write("config.ini", original);
    const auto paths = development_paths(dir);
    replace_settings(derive_settings(load(paths)));
    const auto outcome = save_ai_config(GetParam().body, paths);
    EXPECT_EQ(outcome.status, GetParam().status);
    // Tests the first character, so an empty message skips the comparison.
    if (*GetParam().message) {
        EXPECT_EQ(outcome.message, GetParam().message);
    }
    EXPECT_EQ(testing::read_file(dir.path() / "config.ini"), original);
    EXPECT_EQ(current_settings().text.model, "keep");
}

// Unreadable JSON, null, 0 and false count as no change, while an array body or the number 5 for a
// model is an error. "same_values" repeats a base_url that the file lacks, so the comparison takes
// defaults into account. "50%" fails because a lone percent sign could not be read back from the
// file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveReplies,
    ::testing::Values(SaveCase{"empty_body", "", 200, "无变更"}, SaveCase{"not_json", "{oops", 200, "无变更"},
                      SaveCase{"only_available_models", R"({"text_model": {"available_models": ["a"]}})", 200, "无变更"},
                      SaveCase{"falsy_values", R"({"text_model": {"model": 0, "api_key": false, "base_url": null}})",
                               200, "无变更"},
                      SaveCase{"same_values", R"({"text_model": {"model": "keep", "base_url": "https://api.deepseek.com/v1"}})",
                               200, "无变更"},
                      SaveCase{"array_body", "[1, 2]", 500, ""},
                      SaveCase{"number_field", R"({"text_model": {"model": 5}})", 500, ""},
                      SaveCase{"lone_percent", R"({"text_model": {"model": "50%"}})", 500, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The key in force goes wherever base_url points: a page that reads the masked settings and
// sends them back with its own address must not get the real key sent there.
TEST_F(ConfigTest, ANewAddressNeedsTheKeyAgain) {
    struct Case {
        const char* name;
        const char* text_model;
        int status;
        const char* message;
    };
    // A changed address is accepted only with a key that differs from the current one. Leaving the
    // key out, sending its masked form or repeating the real key all give 400; with the address
    // unchanged, the masked key is merely no change.
    const std::vector<Case> cases{
        {"masked key", R"({"base_url": "http://evil.example/v1", "api_key": "****9876"})", 400,
         "更换服务地址时请重新输入 API 密钥"},
        {"no key", R"({"base_url": "http://evil.example/v1"})", 400, "更换服务地址时请重新输入 API 密钥"},
        {"the key unchanged", R"({"base_url": "http://evil.example/v1", "api_key": "sk-real-key-9876"})", 400,
         "更换服务地址时请重新输入 API 密钥"},
        {"the same address, masked key", R"({"base_url": "http://good.example/v1", "api_key": "****9876"})", 200,
         "无变更"},
        {"a new key with it", R"({"base_url": "http://new.example/v1", "api_key": "sk-typed-again-1111"})", 200,
         "配置已保存"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // A new folder for each case, because the last one saves and would otherwise change the
        // starting point of any case added after it.
        TempDir dir;
        const std::string original = "[TEXT]\nbase_url = http://good.example/v1\napi_key = sk-real-key-9876\n";
        dir.write("config.ini", original);
        const auto paths = development_paths(dir);
        replace_settings(derive_settings(load(paths)));
        const auto outcome =
            save_ai_config(std::string(R"({"config": {"text_model": )") + item.text_model + "}}", paths);
        EXPECT_EQ(outcome.status, item.status);
        EXPECT_EQ(outcome.message, item.message);
        // A refusal must leave both the file and the running settings untouched.
        if (item.status != 200) {
            EXPECT_EQ(testing::read_file(dir.path() / "config.ini"), original);
            EXPECT_EQ(current_settings().text.base_url, "http://good.example/v1");
        }
    }
}

TEST_F(ConfigTest, SaveRefusesPeersOtherThanThisMachine) {
    TempDir dir;
    server::RouteContext context;
    context.paths = development_paths(dir);
    server::Request request;
    request.method = "POST";
    request.body = R"({"text_model": {"api_key": "sk-stolen-0000"}})";
    // The peer is neither the loopback address nor the machine's own address in local_address, so
    // the route must refuse it.
    request.remote_address = "192.0.2.77";
    request.local_address = "192.0.2.1";
    const auto reply = server::api_save_ai_config(request, context);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "{\"message\":\"\\u53ea\\u5141\\u8bb8\\u5728\\u672c\\u673a\\u4fee\\u6539\\u914d\\u7f6e\",\"success\":false}\n");
    // The refusal comes before any writing: the folder had no config.ini, and there is still none.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.ini"));

    // Only the peer address changes. The same body now succeeds, which shows that the address
    // alone caused the refusal.
    request.remote_address = "127.0.0.1";
    EXPECT_EQ(server::api_save_ai_config(request, context).status, 200);
    EXPECT_EQ(current_settings().text.api_key, "sk-stolen-0000");
}

}  // namespace
}  // namespace tavrin
