// Page generation without widgets: composing the prompt of the window's page tab and of the
// web route, saving the model's answer as a page below the courseware root, and fetching the
// submitted data of a task. The window's page tab calls these; the route "/api/web/generate"
// uses the same pieces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::webgen {

// The text without leading and trailing white space.
std::string trim(std::string_view text);

// What the window's generation starts from.
struct WindowPromptInput {
    std::string type_key;        // web_template_var: "simple_web", "new_generate", …
    std::string prompt;          // the prompt box's text, already trimmed and not empty
    std::string server_address;  // server_address_text(get_local_ips(), http_port)
    // The records of the chosen task when the data box is ticked (see fetch_submissions_for_task).
    nlohmann::json submissions = nlohmann::json::array();
    bool add_qr_instruction = false;  // web_add_qr_var
};

// use_ai_for_web's prompt: the prefix or the filled interactive template, "__SERVER_URL__"
// replaced, then the submitted-data section (when there are records) and the QR appendix.
std::string compose_window_prompt(const WindowPromptInput& input);

// Two line feeds, "【已提交数据（共N条）】", the records as indented JSON, and the closing request.
std::string submitted_data_section(const nlohmann::json& records);

// The route's prompt and label: "常规网页" gives the regular prefix, any other type the
// interactive template with only {{prompt}} filled (label "交互网页").
struct RoutePrompt {
    std::string prompt;
    std::string label;
};
RoutePrompt compose_route_prompt(std::string_view type, std::string_view prompt);

// The page text: the answer from its first "<" on (or the whole answer without one). Text
// after the last "</html>" (any case) other than white space is dropped, and without that tag
// a closing Markdown fence ("```") at the end; a cut page ends with one line break.
std::string page_text_from_answer(std::string_view answer);

// The save folder: `value` (or `default_folder` when it is empty) below the courseware root; an
// absolute value is used as it stands. Resolved (links followed); "路径越界" when it is not the
// root or below it.
std::variant<std::filesystem::path, std::string> resolve_save_folder(
    const std::filesystem::path& courseware_root, std::string_view value, std::string_view default_folder);

struct SavedPage {
    std::filesystem::path file;   // absolute path of the written page
    std::string file_name;        // "web_{label}_{timestamp}.html" (or with "_1", … when taken)
    std::string folder_text;      // the save folder as the caller named it (or the default)
    std::string relative_folder;  // the folder relative to the courseware root, "" for the root
    std::string text;             // the page text written
};

// Saves the page text of `answer` into the save folder as "web_{label}_{timestamp}.html",
// never replacing an existing file. Returns the page or the failure's text ("路径越界" for a
// folder outside the root).
std::variant<SavedPage, std::string> save_generated_page(const std::filesystem::path& courseware_root,
                                                         std::string_view save_path_value,
                                                         std::string_view default_folder,
                                                         std::string_view label, std::string_view answer,
                                                         std::string_view timestamp);

// What _on_web_generated shows for an answer.
enum class WindowPageResult {
    saved,         // status "网页生成完成", then the yes/no box to open the page
    empty_answer,  // status "网页生成失败", box "网页生成失败，请检查API配置"
    failed,        // the answer was the client's failure text: it is in `error`, no page written
    save_failed,   // status "网页保存失败: {error}", box "保存失败: {error}"
};

struct WindowPageOutcome {
    WindowPageResult result = WindowPageResult::saved;
    std::string error;
    std::optional<SavedPage> page;
    // "http://{address}:8000/我的课件/{folder}/{file}" to open after the teacher's yes.
    std::string page_address;
};

// The non-widget part of _on_web_generated: checks the answer, saves the page into the
// window's save folder (default "newpage") and builds the address to open. `local_address` is
// the first LAN address, or "localhost".
WindowPageOutcome finish_window_generation(const std::filesystem::path& courseware_root,
                                           std::string_view save_path_value, std::string_view label,
                                           std::string_view answer, std::string_view local_address,
                                           std::string_view timestamp);

// fetch_submissions_for_task: asks this PC's own server for the records of a task (a path
// relative to the courseware root whose first component is the teacher). An empty list when
// there are none or the server cannot be asked; failures print "获取提交数据失败: …".
struct SubmissionsQuery {
    std::string server_origin = "http://localhost:8000";
    long timeout_seconds = 10;
};
nlohmann::json fetch_submissions_for_task(std::string_view task_path, const SubmissionsQuery& query = {});

}  // namespace tavrin::webgen
