// tavrin-server as a newcomer runs it: an empty application folder, ports of its own.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/config.h"
#include "server/http.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "webgen/prompts.h"

// POSIX leaves the declaration of this variable to the program; it hands the test's own
// environment to the server.
extern char** environ;

namespace tavrin {
namespace {

using testing::TempDir;

// Owns one running server process: the constructor starts it, terminate() ends it politely, and
// the destructor kills it if a failed assertion left the test early.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& base_dir, const std::filesystem::path& log) {
        const std::string executable = std::string(TAVRIN_BINARY_DIR) + "/tavrin-server";
        // Port 0 lets the system choose free ports, so the real port has to be read from the log.
        std::vector<std::string> arguments{executable, "--base-dir", base_dir.string(), "--http-port", "0",
                                           "--https-port", "0", "--bind", "127.0.0.1"};
        // argv points into the strings of arguments, so that vector must not change until the
        // process is spawned. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the order they are added: descriptor 1 is opened on the log first,
        // then 2 is made a copy of it, so errors land in the same file.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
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
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marks the process as collected, so the destructor does not signal a number the system
        // may have given to another process.
        pid_ = -1;
        // A server that simply dies of the signal counts as -1; 0 means it caught SIGTERM and
        // exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

TEST(ServerExecutable, RestoresIntoAnEmptyFolderAndAnswersTheSettingsAndTemplate) {
    TempDir dir;
    // The application folder is not created here, and the log lies beside it rather than in it.
    const auto base = dir.path() / "app";
    const auto log = dir.path() / "server.log";
    ServerProcess process(base, log);

    std::smatch match;
    std::string console;
    const std::regex listening("HTTP 服务已启动[^\n]*: http://127\\.0\\.0\\.1:([0-9]+)");
    // Waits up to 300 times 100 ms, about 30 seconds, for the line that names the port.
    for (int attempt = 0; attempt < 300; ++attempt) {
        console = testing::read_file(log);
        // match refers into console, so console must stay unchanged after the break. A failed
        // search leaves match empty, which the assertion below relies on.
        if (std::regex_search(console, match, listening)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(match.empty()) << console;
    const std::string url = "http://127.0.0.1:" + match[1].str();

    EXPECT_NE(console.find("配置文件搜索路径: ['" + (base / "config.ini").string()), std::string::npos);
    EXPECT_NE(console.find("[OK] 恢复 index.html：" + (base / "index.html").string()), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(base / "index.html"));

    const auto config = testing::http_get(url + "/api/ai/config");
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(config.header("content-type"), "application/json");
    // The body is compared as text, with the expected reply written by the same json_reply_text
    // from settings derived without a configuration.
    EXPECT_EQ(config.body, server::json_reply_text(
                               {{"success", true}, {"config", build_ai_config(derive_settings(std::nullopt))}}));

    const auto info = testing::http_get(url + "/api/deepseek-info");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, server::json_reply_text(
                             {{"success", true}, {"template", std::string(webgen::INTERACTIVE_WEB_PROMPT_TEMPLATE())}}));
    // Parsing the reply back must give as many bytes as the original, so escaping lost nothing.
    EXPECT_EQ(nlohmann::json::parse(info.body)["template"].get<std::string>().size(),
              webgen::INTERACTIVE_WEB_PROMPT_TEMPLATE().size());

    EXPECT_EQ(process.terminate(), 0);
}

TEST(PromptTexts, KeepTheirExactShape) {
    const auto interactive = webgen::INTERACTIVE_WEB_PROMPT_TEMPLATE();
    // With the final newline checked next, 137 newlines mean 137 complete lines.
    EXPECT_EQ(std::count(interactive.begin(), interactive.end(), '\n'), 137);
    EXPECT_EQ(interactive.back(), '\n');
    // Sizes are in UTF-8 bytes: four Chinese characters of three bytes each make 12.
    EXPECT_EQ(interactive.substr(0, interactive.find('\n')).substr(0, 12), "你是一个");
    const auto qr = webgen::QR_CODE_INSTRUCTION();
    EXPECT_EQ(std::count(qr.begin(), qr.end(), '\n'), 11);
    const auto simple = webgen::SIMPLE_WEB_PROMPT_PREFIX();
    EXPECT_EQ(simple.find('\n'), std::string_view::npos);
    // Five characters, the full-width colon included, make 15 bytes. The prefix ends with them and
    // has no newline.
    EXPECT_EQ(simple.substr(simple.size() - 15), "用户需求：");
}

}  // namespace
}  // namespace tavrin
