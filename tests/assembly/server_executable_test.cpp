// tavrin-server as a newcomer runs it: an empty application folder, ports of its own.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "app/config.h"
#include "server/http.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "webgen/prompts.h"

extern char** environ;

namespace tavrin {
namespace {

using testing::TempDir;

// A child process with its output (stdout and stderr) in a log file.
class ServerProcess {
public:
  ServerProcess(std::string executable, std::vector<std::string> arguments, const std::filesystem::path& log)
      : log_(log) {
      arguments.insert(arguments.begin(), executable);
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      if (posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&actions);
  }
  // tavrin-server of the build tree, on free ports of 127.0.0.1 without HTTPS.
  static std::unique_ptr<ServerProcess> server(const std::filesystem::path& base_dir,
                                               const std::filesystem::path& log) {
      return std::make_unique<ServerProcess>(
          std::string(TAVRIN_BINARY_DIR) + "/tavrin-server",
          std::vector<std::string>{"--base-dir", base_dir.string(), "--http-port", "0", "--https-port", "0", "--teacher-port", "0",
                                   "--bind", "127.0.0.1"},
          log);
  }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Sends SIGTERM and returns the exit status.
    int terminate() {
        ::kill(pid_, SIGTERM);
        return wait();
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Waits for the server's "本机访问" line and returns its address; empty when it never came.
    std::string local_url() { return printed_url("本机访问: (http://127\\.0\\.0\\.1:[0-9]+)"); }
    // The same for the teacher's origin on this machine.
    std::string teacher_url() { return printed_url("教师入口（本机）: (http://127\\.0\\.0\\.1:[0-9]+)"); }
    std::string printed_url(const std::string& pattern) {
        const std::regex listening(pattern);
        std::smatch match;
        for (int attempt = 0; attempt < 600; ++attempt) {
            const auto text = console();
            if (std::regex_search(text, match, listening)) return match[1].str();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }
    std::string console() const { return testing::read_file(log_); }

  private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(ServerExecutable, RestoresIntoAnEmptyFolderAndAnswersTheTemplate) {
    TempDir dir;
    const auto base = dir.path() / "app";
    auto process = ServerProcess::server(base, dir.path() / "server.log");
    const auto url = process->local_url();
    ASSERT_NE(url, "") << process->console();
    const auto console = process->console();

    EXPECT_NE(console.find("配置文件搜索路径: ['" + (base / "config.ini").string()), std::string::npos);
    EXPECT_NE(console.find("[OK] 恢复 index.html：" + (base / "index.html").string()), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(base / "index.html"));

    const auto info = testing::http_get(url + "/api/deepseek-info");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, server::json_reply_text(
                             {{"success", true}, {"template", std::string(webgen::INTERACTIVE_WEB_PROMPT_TEMPLATE())}}));
    EXPECT_EQ(nlohmann::json::parse(info.body)["template"].get<std::string>().size(),
              webgen::INTERACTIVE_WEB_PROMPT_TEMPLATE().size());

    EXPECT_EQ(process->terminate(), 0);
}

TEST(ServerExecutable, AnswersTheSettingsOfItsConfigurationFile) {
    TempDir dir;
    const auto base = dir.path() / "app";
    // VISION is absent: it borrows the text service's address and key, with its own model.
    dir.write("app/config.ini",
              "[TEXT]\nbase_url = http://text.example/v1\napi_key = sk-text-abcd1234\nmodel = 文本-模型\n\n"
              "[IMAGE]\nbase_url = http://media.example/v1\napi_key = sk-img-9876\nmodel =\n\n"
              "[VIDEO]\nbase_url = http://media.example/v1\napi_key = abc\nmodel = video-x\n");
    auto process = ServerProcess::server(base, dir.path() / "server.log");
    const auto url = process->local_url();
    ASSERT_NE(url, "") << process->console();

    const auto config = testing::http_get(process->teacher_url() + "/api/ai/config");
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(config.header("content-type"), "application/json");
    EXPECT_EQ(
        config.body,
        "{\"config\":{"
        "\"VL_model\":{\"api_key\":\"****1234\",\"available_models\":[\"deviv-1.5-flash\"],"
        "\"base_url\":\"http://text.example/v1\",\"model\":\"deviv-1.5-flash\"},"
        "\"image_model\":{\"api_key\":\"****9876\",\"available_models\":[],"
        "\"base_url\":\"http://media.example/v1\",\"model\":\"\"},"
        "\"text_model\":{\"api_key\":\"****1234\",\"available_models\":[\"\\u6587\\u672c-\\u6a21\\u578b\"],"
        "\"base_url\":\"http://text.example/v1\",\"model\":\"\\u6587\\u672c-\\u6a21\\u578b\"},"
        "\"video_model\":{\"api_key\":\"****\",\"available_models\":[\"video-x\"],"
        "\"base_url\":\"http://media.example/v1\",\"model\":\"video-x\"}"
        "},\"success\":true}\n");
    EXPECT_EQ(process->terminate(), 0);
}

// The folder that `cmake --install` makes is the packaged build: started from there it restores
// the shipped files into its own folder and serves the front end from its resources.
TEST(PackagedFolder, RestoresTheShippedFilesAtEveryStart) {
    TempDir dir;
    const auto prefix = dir.path() / "Tavrin";
    ServerProcess install(TAVRIN_CMAKE_COMMAND, {"--install", TAVRIN_BINARY_DIR, "--prefix", prefix.string()},
                          dir.path() / "install.log");
    ASSERT_EQ(install.wait(), 0) << testing::read_file(dir.path() / "install.log");
    const auto executable = (prefix / "tavrin-server").string();
    const std::vector<std::string> arguments{"--http-port", "0", "--https-port", "0", "--teacher-port", "0", "--bind", "127.0.0.1"};
    const auto courseware = prefix / path_from_utf8(COURSEWARE_DIR_NAME);
    const auto starter_home = courseware / "teach/index.html";
    const auto starter_quiz = courseware / path_from_utf8("teach/随堂测验/随堂测验.html");

    {
        ServerProcess first(executable, arguments, dir.path() / "first.log");
        const auto url = first.local_url();
        ASSERT_NE(url, "") << first.console();
        const auto console = first.console();
        EXPECT_NE(console.find("[OK] 恢复 index.html：" + (prefix / "index.html").string() + "\n"),
                  std::string::npos)
            << console;
        EXPECT_NE(console.find("[OK] 恢复 config.ini：" + (prefix / "config.ini").string() + "\n"),
                  std::string::npos)
            << console;
        EXPECT_NE(console.find("[OK] 恢复 我的课件：" + starter_home.string() + "\n"), std::string::npos)
            << console;
        EXPECT_TRUE(std::filesystem::is_regular_file(starter_quiz));

        const auto home = testing::http_get(url + "/");
        EXPECT_EQ(home.status, 200);
        EXPECT_EQ(home.body, testing::read_file(prefix / "resources/index.html"));
        // The front end is served from the resources and never copied beside the executable.
        EXPECT_EQ(testing::http_get(first.teacher_url() + "/tavrinai.html").status, 200);
        EXPECT_FALSE(std::filesystem::exists(prefix / "web"));
        EXPECT_EQ(first.terminate(), 0);
    }

    // The teacher deletes one starter page and edits another.
    std::filesystem::remove(starter_home);
    { std::ofstream(starter_quiz, std::ios::trunc) << "edited"; }

    ServerProcess second(executable, arguments, dir.path() / "second.log");
    ASSERT_NE(second.local_url(), "") << second.console();
    const auto console = second.console();
    EXPECT_NE(console.find("[跳过] index.html 已存在，保留现有文件\n"), std::string::npos) << console;
    EXPECT_NE(
        console.find("[跳过] config.ini 已存在，保留用户配置: " + (prefix / "config.ini").string() + "\n"),
        std::string::npos)
        << console;
    EXPECT_EQ(count_of(console, "[OK] 恢复"), 1u) << console;
    EXPECT_NE(console.find("[OK] 恢复 我的课件：" + starter_home.string() + "\n"), std::string::npos)
        << console;
    EXPECT_TRUE(std::filesystem::is_regular_file(starter_home));
    EXPECT_EQ(testing::read_file(starter_quiz), "edited");
    EXPECT_EQ(second.terminate(), 0);
}

TEST(PromptTexts, KeepTheirExactShape) {
    const auto interactive = webgen::INTERACTIVE_WEB_PROMPT_TEMPLATE();
    EXPECT_EQ(std::count(interactive.begin(), interactive.end(), '\n'), 137);
    EXPECT_EQ(interactive.back(), '\n');
    EXPECT_EQ(interactive.substr(0, interactive.find('\n')).substr(0, 12), "你是一个");
    const auto qr = webgen::QR_CODE_INSTRUCTION();
    EXPECT_EQ(std::count(qr.begin(), qr.end(), '\n'), 11);
    const auto simple = webgen::SIMPLE_WEB_PROMPT_PREFIX();
    EXPECT_EQ(simple.find('\n'), std::string_view::npos);
    EXPECT_EQ(simple.substr(simple.size() - 15), "用户需求：");
}

}  // namespace
}  // namespace tavrin
