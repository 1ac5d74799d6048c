#include "support/fake_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include "app/console.h"
#include "server/router.h"
#include "server/web_server.h"

namespace tavrin::testing {
namespace {

constexpr std::string_view PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4n8YARAwQCgArFgWVjjyH6QAAAABJRU5ErkJggg==";

// Not a playable film: a file that begins like an MP4 so that a saved video can be recognised.
constexpr std::string_view FAKE_MP4 = std::string_view(
    "\x00\x00\x00\x18"
    "ftypmp42\x00\x00\x00\x00mp42isom"
    "fake video from tavrin-fake-provider\n",
    24 + 37);

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

FakeReply json_reply(const nlohmann::json& body, int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

FakeReply chat_reply(const std::string& content) {
    return json_reply({{"id", "chatcmpl-fake"},
                       {"object", "chat.completion"},
                       {"choices",
                        {{{"index", 0},
                          {"message", {{"role", "assistant"}, {"content", content}}},
                          {"finish_reason", "stop"}}}}});
}

std::string RecordedRequest::header(std::string_view name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::optional<std::string> RecordedRequest::form_value(std::string_view name) const {
    for (const auto& field : form) {
        if (field.name == name) return field.value;
    }
    return std::nullopt;
}

nlohmann::ordered_json RecordedRequest::json() const {
    return nlohmann::ordered_json::parse(body, nullptr, false);
}

const std::string& fake_png_bytes() {
    static const std::string bytes(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08"
        "\x02"
        "\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\x9f\xc6\x00\x44\x0c\x10"
        "\x0a"
        "\x00\x2b\x16\x05\x95\x8e\x3c\x87\xe9\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        73);
    return bytes;
}

std::string fake_markdown_answer() {
    return "**勾股定理**：直角三角形的两条直角边 $a$、$b$ 与斜边 $c$ 满足 $a^2+b^2=c^2$。\n\n"
           "面积公式：\n\n$$S=\\frac{1}{2}ab$$\n\n"
           "用 Python 验证：\n\n"
           "```python\ndef is_right(a, b, c):\n    return a * a + b * b == c * c\n\n"
           "print(is_right(3, 4, 5))  # True\n```\n\n"
           "- 例：\\(3^2+4^2=5^2\\)\n- 记住：\\[c=\\sqrt{a^2+b^2}\\]\n";
}

std::string fake_classroom_page() {
    return R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>课堂练习（模拟生成）</title>
<style>
body { font-family: sans-serif; max-width: 640px; margin: 2em auto; padding: 0 1em; }
.card { border: 1px solid #ddd; border-radius: 12px; padding: 1.5em; }
label { display: block; margin: .8em 0 .3em; }
input[type=text], textarea { width: 100%; padding: .5em; box-sizing: border-box; }
button { margin-top: 1em; padding: .6em 2em; border: none; border-radius: 20px; background: #667eea; color: #fff; }
#result { margin-top: 1em; }
</style>
</head>
<body>
<div class="card">
<h1>课堂练习</h1>
<p>这是模拟AI服务生成的示例页面。</p>
<form id="answerForm">
<input type="hidden" name="teacher" id="teacher">
<input type="hidden" name="activity_id" id="activity_id">
<label for="student_id">学号</label>
<input type="text" id="student_id" name="student_id" required>
<label for="answer1">你的答案</label>
<textarea id="answer1" name="answer1" rows="3"></textarea>
<button type="submit" id="submitBtn">提交</button>
</form>
<div id="result"></div>
</div>
<script>
const pathParts = window.location.pathname.split('/');
const teacher = decodeURIComponent(pathParts[2]);
const activityId = decodeURIComponent(pathParts[pathParts.length - 2]);
document.getElementById('teacher').value = teacher;
document.getElementById('activity_id').value = activityId;
document.getElementById('answerForm').addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = document.getElementById('submitBtn');
  const result = document.getElementById('result');
  button.disabled = true;
  result.textContent = '提交中...';
  try {
    const response = await fetch('/api/submit', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        teacher: teacher,
        activity_id: activityId,
        student_id: document.getElementById('student_id').value,
        answer1: document.getElementById('answer1').value
      })
    });
    const data = await response.json();
    result.textContent = response.ok && data.success ? '提交成功' : '提交失败: ' + (data.message || response.status);
  } catch (error) {
    result.textContent = '提交失败: ' + error;
  } finally {
    button.disabled = false;
  }
});
</script>
</body>
</html>
)PAGE";
}

struct FakeProvider::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool verbose = false;
    std::map<std::string, std::vector<FakeReply>> scripts;
    std::map<std::string, std::size_t> script_positions;
    std::vector<RecordedRequest> recorded;
    int image_count = 0;
    int video_count = 0;
    int polls_until_complete = 3;
    std::map<std::string, int> video_polls;
    std::filesystem::path scratch_dir;
    std::string origin;
    server::WebServer web_server;

    // Waits for `delay` unless the provider stops first.
    void wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, delay, [this] { return stopping; });
    }

    server::Response to_response(const FakeReply& reply) {
        if (reply.delay.count() > 0) wait(reply.delay);
        server::Response response;
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        if (!reply.content_type.empty()) response.set_header("Content-Type", reply.content_type);
        if (reply.zero_body_bytes > 0) {
            const auto file = scratch_dir / ("zeros-" + std::to_string(reply.zero_body_bytes));
            const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (descriptor >= 0) {
                if (::ftruncate(descriptor, static_cast<off_t>(reply.zero_body_bytes)) != 0) {
                    console_line("[fake-provider] ftruncate failed");
                }
                ::close(descriptor);
            }
            response.file = server::FileBody{file, 0, reply.zero_body_bytes};
            return response;
        }
        response.body = reply.body;
        return response;
    }

    server::Response handle(const server::Request& request) {
        RecordedRequest record;
        record.method = request.method;
        record.path = request.path;
        record.target = request.target;
        record.headers = request.headers;
        record.body = request.body;
        record.form = request.form;
        for (const auto& file : request.files) {
            record.files.push_back(
                {file.field_name, file.filename, file.content_type, read_whole(file.temp_path)});
        }
        std::optional<FakeReply> scripted;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(record);
            const auto found = scripts.find(request.path);
            if (found != scripts.end() && !found->second.empty()) {
                auto& position = script_positions[request.path];
                scripted = found->second[std::min(position, found->second.size() - 1)];
                ++position;
            }
            if (verbose) console_line("[fake-provider] " + request.method + " " + request.path);
        }
        if (scripted) return to_response(*scripted);
        return demo_response(request, record);
    }

    server::Response demo_response(const server::Request& request, const RecordedRequest& record) {
        const auto& path = request.path;
        if (request.method == "POST" && path == "/v1/chat/completions") return to_response(demo_chat(record));
        if (request.method == "POST" && (path == "/v1/images/generations" || path == "/v1/images/edits")) {
            int number;
            {
                std::lock_guard lock(mutex);
                number = image_count++;
            }
            if (number % 2 == 0) {
                return to_response(json_reply(
                    {{"created", std::time(nullptr)}, {"data", {{{"url", origin + "/files/fake.png"}}}}}));
            }
            return to_response(json_reply(
                {{"created", std::time(nullptr)}, {"data", {{{"b64_json", std::string(PNG_BASE64)}}}}}));
        }
        if (request.method == "POST" && path == "/v1/videos") {
            std::string id;
            {
                std::lock_guard lock(mutex);
                id = "video_fake_" + std::to_string(++video_count);
                video_polls[id] = 0;
            }
            return to_response(json_reply({{"id", id}, {"object", "video"}, {"status", "queued"}}));
        }
        if (request.method != "POST" && path.starts_with("/v1/videos/")) {
            const auto id = path.substr(std::string_view("/v1/videos/").size());
            int polls = 0;
            int needed = 0;
            {
                std::lock_guard lock(mutex);
                const auto found = video_polls.find(id);
                if (found == video_polls.end()) {
                    return to_response(json_reply({{"error", {{"message", "task not found"}}}}, 404));
                }
                polls = ++found->second;
                needed = polls_until_complete;
            }
            if (polls < needed) {
                return to_response(json_reply({{"id", id},
                                               {"object", "video"},
                                               {"status", "in_progress"},
                                               {"progress", 100 * polls / needed}}));
            }
            return to_response(json_reply({{"id", id},
                                           {"object", "video"},
                                           {"status", "completed"},
                                           {"progress", 100},
                                           {"video_url", origin + "/files/fake.mp4"}}));
        }
        if (request.method != "POST" && path == "/files/fake.png") {
            FakeReply reply;
            reply.body = fake_png_bytes();
            reply.content_type = "image/png";
            return to_response(reply);
        }
        if (request.method != "POST" && path == "/files/fake.mp4") {
            FakeReply reply;
            reply.body = std::string(FAKE_MP4);
            reply.content_type = "video/mp4";
            return to_response(reply);
        }
        return to_response(json_reply({{"error", {{"message", "not found: " + path}}}}, 404));
    }

    FakeReply demo_chat(const RecordedRequest& record) {
        const auto body = nlohmann::json::parse(record.body, nullptr, false);
        std::string prompt;
        if (body.is_object() && body.contains("messages") && body["messages"].is_array() &&
            !body["messages"].empty()) {
            const auto& content = body["messages"].back().value("content", nlohmann::json());
            if (content.is_string()) prompt = content.get<std::string>();
            if (content.is_array()) {
                for (const auto& part : content) {
                    if (part.is_object() && part.value("type", "") == "text")
                        prompt += part.value("text", "");
                }
            }
        }
        if (prompt.find("HTML") != std::string::npos) {
            return chat_reply("好的，下面是完整的页面：\n" + fake_classroom_page());
        }
        if (prompt.find("公式") != std::string::npos) return chat_reply(fake_markdown_answer());
        return chat_reply("这是模拟AI服务的回答：已收到你的消息（" + std::to_string(prompt.size()) +
                          " 字节）。");
    }
};

FakeProvider::FakeProvider(unsigned short port, std::string bind_address)
    : state_(std::make_shared<State>()) {
    char scratch_template[] = "/tmp/tavrin-fake-provider-XXXXXX";
    if (!::mkdtemp(scratch_template)) throw std::runtime_error("cannot create a scratch folder");
    state_->scratch_dir = scratch_template;
    auto router = std::make_shared<server::Router>();
    State* state = state_.get();
    router->get("/<path>", [state](const server::Request& request) { return state->handle(request); });
    router->post("/<path>", [state](const server::Request& request) { return state->handle(request); });
    server::WebServerOptions options;
    options.bind_address = std::move(bind_address);
    options.http_port = port;
    options.start_https = false;
    options.io_threads = 1;
    options.handler_threads = 8;
    options.listen_backlog = 128;
    state_->web_server.start(router, options);
    if (state_->web_server.http_port() == 0) throw std::runtime_error("the fake provider cannot listen");
    state_->origin = "http://127.0.0.1:" + std::to_string(state_->web_server.http_port());
}

FakeProvider::~FakeProvider() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->web_server.stop();
    std::error_code error;
    std::filesystem::remove_all(state_->scratch_dir, error);
}

unsigned short FakeProvider::port() const { return state_->web_server.http_port(); }

std::string FakeProvider::origin() const { return state_->origin; }

std::string FakeProvider::base_url() const { return state_->origin + "/v1"; }

void FakeProvider::script(const std::string& path, std::vector<FakeReply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->scripts[path] = std::move(replies);
    state_->script_positions[path] = 0;
}

void FakeProvider::script(const std::string& path, FakeReply reply) {
    script(path, std::vector<FakeReply>{std::move(reply)});
}

void FakeProvider::reset() {
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
    state_->script_positions.clear();
    state_->recorded.clear();
}

std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

std::vector<RecordedRequest> FakeProvider::requests_to(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> found;
    for (const auto& request : state_->recorded) {
        if (request.path == path) found.push_back(request);
    }
    return found;
}

void FakeProvider::set_polls_until_complete(int polls) {
    std::lock_guard lock(state_->mutex);
    state_->polls_until_complete = polls;
}

void FakeProvider::set_verbose(bool verbose) {
    std::lock_guard lock(state_->mutex);
    state_->verbose = verbose;
}

}  // namespace tavrin::testing
