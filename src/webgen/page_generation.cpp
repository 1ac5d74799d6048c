/*
 * Builds the prompts for generating a page with a model, and turns the model's answer into an HTML
 * file below the courseware folder. A prompt is composed from a template and the teacher's text,
 * optionally with submitted records such as fetch_submissions_for_task() returns. Afterwards
 * finish_window_generation() sorts out empty and failed answers and hands the rest to
 * save_generated_page(), which resolves the folder, trims the answer to the page, claims a file
 * name and writes the file. Saving reports its errors as text in a variant instead of throwing,
 * and fetching falls back to an empty array. The functions share no state.
 */
#include "webgen/page_generation.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "ai/deviv_api_client.h"
#include "ai/generated_files.h"
#include "ai/http_transfer.h"
#include "app/console.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/percent_coding.h"
#include "webgen/prompts.h"

namespace tavrin::webgen {
namespace {

// Covers the six ASCII white-space characters without consulting the locale, and accepts negative
// char values, as bytes of UTF-8 text may be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The position of the last occurrence of `needle` (ASCII letters in any case), or npos.
std::size_t find_last_ignoring_case(std::string_view text, std::string_view needle) {
    // Without this check the unsigned subtraction below would wrap around for a text shorter than
    // the needle.
    if (needle.size() > text.size()) return std::string_view::npos;
    // The decrement in the condition lets the loop reach position 0 with an unsigned index. For 10
    // bytes of text and a needle of 7 it tries 3, 2, 1 and 0.
    for (std::size_t at = text.size() - needle.size() + 1; at-- > 0;) {
        bool same = true;
        for (std::size_t i = 0; i < needle.size() && same; ++i) {
            // The casts are required because std::tolower is undefined for negative values other
            // than EOF, which bytes of non-ASCII text can be.
            same = std::tolower(static_cast<unsigned char>(text[at + i])) ==
                   std::tolower(static_cast<unsigned char>(needle[i]));
        }
        if (same) return at;
    }
    return std::string_view::npos;
}

// The relative path of `folder` below `root` (both resolved) in "/" form; "" for the root.
std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& folder) {
    std::string generic;
    // Works on the path text alone, so both paths must already be resolved. Equal paths give ".",
    // which is skipped and leaves the result empty.
    for (const auto& part : folder.lexically_relative(root)) {
        const auto piece = path_to_utf8(part);
        if (piece.empty() || piece == ".") continue;
        if (!generic.empty()) generic += "/";
        generic += piece;
    }
    return generic;
}

}  // namespace

std::string trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string submitted_data_section(const nlohmann::json& records) {
    return "\n\n【已提交数据（共" + std::to_string(records.size()) + "条）】\n" +
           records.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n\n请基于以上提交数据进行分析和处理。";
}

std::string compose_window_prompt(const WindowPromptInput& input) {
    std::string composed;
    if (input.type_key == "simple_web") {
        composed = std::string(SIMPLE_WEB_PROMPT_PREFIX()) + "\n" + input.prompt;
    } else {
        composed = replace_all(std::string(INTERACTIVE_WEB_PROMPT_TEMPLATE()), "{{prompt}}", input.prompt);
        composed = replace_all(std::move(composed), "{{page_type}}", page_type_label(input.type_key));
        composed = replace_all(std::move(composed), "{{ref_content}}", "");
    }
    // Runs before the submissions are appended, so a "__SERVER_URL__" inside submitted data stays
    // as it was sent.
    composed = replace_all(std::move(composed), "__SERVER_URL__", input.server_address);
    // A null value or an empty array adds no section, so the prompt never announces zero records.
    if (input.submissions.is_array() && !input.submissions.empty())
        composed += submitted_data_section(input.submissions);
    if (input.add_qr_instruction) composed += "\n\n" + std::string(QR_CODE_INSTRUCTION());
    return composed;
}

// Any type other than "常规网页" is treated as interactive. The second member of the result names the
// type actually used, which may differ from the one passed in.
RoutePrompt compose_route_prompt(std::string_view type, std::string_view prompt) {
    if (type == "常规网页")
        return {std::string(SIMPLE_WEB_PROMPT_PREFIX()) + "\n" + std::string(prompt), "常规网页"};
    return {replace_all(std::string(INTERACTIVE_WEB_PROMPT_TEMPLATE()), "{{prompt}}", prompt), "交互网页"};
}

// Text before the first "<" is dropped, which also removes an opening fence: "```html", a page and
// a closing "```" come out as the page ending in "</html>" and a line break. An answer without "<"
// is kept from its beginning.
std::string page_text_from_answer(std::string_view answer) {
    const auto first = answer.find('<');
    std::string_view page = first == std::string_view::npos ? answer : answer.substr(first);
    // Models wrap pages in a Markdown fence or add a remark after the page; students must see
    // neither. The page ends at its last closing html tag; without one, a trailing fence goes.
    const auto close = find_last_ignoring_case(page, "</html>");
    if (close != std::string_view::npos) {
        // 7 is the length of "</html>", so end lies just behind the tag.
        const auto end = close + 7;
        const auto rest = page.substr(end);
        const bool only_space = std::all_of(rest.begin(), rest.end(), is_space);
        // A page followed by nothing but white space is returned with that white space intact;
        // anything else after the tag is cut off and replaced by one line break.
        return only_space ? std::string(page) : std::string(page.substr(0, end)) + "\n";
    }
    auto trimmed = page;
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
    // Handles fragments without a closing html tag: "<p>a</p>", a line break and "```" become
    // "<p>a</p>" and a line break. White space goes first, because the fence is recognised only at
    // the very end.
    if (trimmed.ends_with("```")) {
        trimmed.remove_suffix(3);
        while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
        return std::string(trimmed) + "\n";
    }
    return std::string(page);
}

// Returns the resolved folder, or an error text when the value leads outside the courseware root.
// An empty value selects the default folder, which passes through the same checks.
std::variant<std::filesystem::path, std::string> resolve_save_folder(
    const std::filesystem::path& courseware_root, std::string_view value, std::string_view default_folder) {
    const std::string_view chosen = value.empty() ? default_folder : value;
    const auto given = path_from_utf8(chosen);
    std::error_code error;
    // Follows links in the part of the path that exists, so the root need not exist yet. Both
    // branches below compare against this resolved form.
    const auto root = std::filesystem::weakly_canonical(courseware_root, error);
    if (error) return std::string("路径越界");
    if (!given.is_absolute()) {
        // The shared containment rule: ".." first, then links followed, whole components.
        auto contained = contained_path(root, chosen);
        if (!contained) return std::string("路径越界");
        return *contained;
    }
    // An absolute value is accepted only inside the root. With the root "/srv/c", the value
    // "/srv/c/../x" becomes "/srv/x" and is refused.
    const auto folder = std::filesystem::weakly_canonical(given.lexically_normal(), error);
    if (error || !is_within(root, folder)) return std::string("路径越界");
    return folder;
}

// Each failure, including a standard exception, comes back as text, so a caller has only the
// variant to examine.
std::variant<SavedPage, std::string> save_generated_page(const std::filesystem::path& courseware_root,
                                                         std::string_view save_path_value,
                                                         std::string_view default_folder,
                                                         std::string_view label, std::string_view answer,
                                                         std::string_view timestamp) {
    try {
        const auto resolved = resolve_save_folder(courseware_root, save_path_value, default_folder);
        if (const auto* failure = std::get_if<std::string>(&resolved)) return *failure;
        const auto& folder = std::get<std::filesystem::path>(resolved);
        SavedPage page;
        page.text = page_text_from_answer(answer);
        // Keeps the folder as it was asked for, while relative_folder below is taken from the
        // resolved path.
        page.folder_text = std::string(save_path_value.empty() ? default_folder : save_path_value);
        std::error_code error;
        // The root is resolved again because folder already is: relative_text() compares text
        // only, and a root reached through a link would not match.
        page.relative_folder =
            relative_text(std::filesystem::weakly_canonical(courseware_root, error), folder);
        const auto claimed =
            ai::claim_new_file(folder, "web_" + std::string(label) + "_" + std::string(timestamp), ".html");
        if (const auto* failure = std::get_if<std::string>(&claimed)) return *failure;
        page.file = std::get<std::filesystem::path>(claimed);
        // Taken from the claimed path and not from the requested name, so it names the file that
        // is really used.
        page.file_name = path_to_utf8(page.file.filename());
        if (const auto failure = write_file_atomically(page.file, page.text); !failure.empty()) {
            // Removes the claimed file after a failed write. The error code keeps a failing
            // removal from replacing the write's own message.
            std::filesystem::remove(page.file, error);
            return failure;
        }
        return page;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

WindowPageOutcome finish_window_generation(const std::filesystem::path& courseware_root,
                                           std::string_view save_path_value, std::string_view label,
                                           std::string_view answer, std::string_view local_address,
                                           std::string_view timestamp) {
    WindowPageOutcome outcome;
    if (answer.empty()) {
        outcome.result = WindowPageResult::empty_answer;
        return outcome;
    }
    // A failed chat arrives as ordinary answer text, so it has to be recognised before saving or
    // the message would be stored as a page.
    if (ai::is_chat_failure_text(answer)) {
        outcome.result = WindowPageResult::failed;
        outcome.error = std::string(answer);
        return outcome;
    }
    // Trimming comes first so that a value of blanks counts as empty and selects "newpage".
    auto saved =
        save_generated_page(courseware_root, trim(save_path_value), "newpage", label, answer, timestamp);
    if (auto* failure = std::get_if<std::string>(&saved)) {
        outcome.result = WindowPageResult::save_failed;
        outcome.error = *failure;
        return outcome;
    }
    outcome.page = std::move(std::get<SavedPage>(saved));
    std::string path(COURSEWARE_DIR_NAME);
    // The folder is added only when there is one, which avoids a double slash for a page directly
    // in the root. With the folder "a/b" and the file "p.html" the path ends in "/a/b/p.html".
    if (!outcome.page->relative_folder.empty()) path += "/" + outcome.page->relative_folder;
    path += "/" + outcome.page->file_name;
    outcome.page_address = "http://" + std::string(local_address) + ":8000/" + path;
    return outcome;
}

nlohmann::json fetch_submissions_for_task(std::string_view task_path, const SubmissionsQuery& query) {
    auto empty = nlohmann::json::array();
    try {
        // The teacher is the first component of the task path (pages live at
        // /我的课件/{teacher}/{task}/…); the data platform needs it to find the records.
        std::string_view teacher = task_path;
        while (!teacher.empty() && (teacher.front() == '/' || teacher.front() == '\\'))
            teacher.remove_prefix(1);
        // "/li/task1" gives "li". Without a further separator the whole remaining text is taken.
        teacher = teacher.substr(0, teacher.find_first_of("/\\"));
        ai::HttpTransfer transfer;
        transfer.method = ai::HttpMethod::get;
        transfer.url = query.server_origin +
                       "/api/submissions?activity_id=" + percent_encode(task_path, "/") +
                       "&limit=500&teacher=" + percent_encode(teacher, "/");
        transfer.timeout_seconds = query.timeout_seconds;
        const auto result = ai::perform_transfer(transfer);
        // Thrown so that the handler below logs it like a parsing error and returns the empty
        // array.
        if (!result.ok()) throw std::runtime_error(result.error);
        const auto reply = parse_json_input(result.body);
        // Only the JSON value true counts as success; a missing field reads as null, and a number
        // 1 does not match. Such replies give the empty array without a log line.
        if (!reply.is_object() || reply.value("success", nlohmann::json()) != true) return empty;
        const auto found = reply.find("submissions");
        if (found == reply.end() || !found->is_array() || found->empty()) return empty;
        return *found;
    } catch (const std::exception& error) {
        console_line(std::string("获取提交数据失败: ") + error.what());
        return empty;
    }
}

}  // namespace tavrin::webgen
