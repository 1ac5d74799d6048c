/*
 * Builds the JSON lists of tasks by walking the courseware tree, and adds pages to a task's
 * description file. A listing first searches the teacher's folder recursively for descriptions,
 * then adds the folders under "data" that hold records and whose name the search did not yield,
 * and sorts both kinds together. Listing is lenient: a description it cannot use gives way to the
 * folder's name and empty texts. Updating is strict: such a description stops the write, so the
 * teacher's text survives. Nothing is kept here between calls; each one reads the disk again.
 */
#include "results/task_catalog.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <system_error>
#include <vector>

#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/local_time.h"
#include "records/record_store.h"
#include "server/router.h"

namespace tavrin::results {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How deep below a teacher's folder task folders are looked for, and the largest description
// read: enough for any real courseware, and a bound on what a strange tree can cost.
constexpr int MAX_TASK_DEPTH = 8;
// The limit is inclusive: a description of exactly 1048576 bytes is read, one byte more counts as
// unreadable. Updating applies the same limit, so a file too large to list is not rewritten
// either.
constexpr std::uintmax_t MAX_TASK_FILE_BYTES = 1024 * 1024;

// The match is exact and case-sensitive: "data" is skipped, "Data" is walked like any other
// folder. Listing and updating share this test, so a page is not recorded below a folder whose
// name the listing passes over.
bool is_skipped_folder(const std::string& name) {
    return name.empty() || name.front() == '.' || name == "data" || name == "uploads";
}

std::string text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The name is joined to the task folder and to the page's URL, so it must stay a single component:
// "sub/page.html" and ".." are refused. A NUL is refused because system calls would end the path
// there.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The task of a folder holding a description; a description that cannot be read still makes
// the folder a task, titled with its name.
json described_task(const fs::path& folder, const std::string& url_folder, const fs::path& teacher_folder) {
    const auto task = path_to_utf8(folder.filename());
    json description = json::object();
    std::error_code error;
    const auto file = folder / path_from_utf8(TASK_FILE_NAME);
    // On failure file_size returns the largest uintmax_t, which already fails the comparison;
    // `error` is tested after the call because && works from left to right.
    if (fs::file_size(file, error) <= MAX_TASK_FILE_BYTES && !error) {
        if (const auto text = read_file_text(file)) {
            auto parsed = parse_json_input(*text);
            // Broken JSON, or valid JSON such as an array, leaves `description` the empty object,
            // so the lookups below find nothing and use their fallbacks.
            if (!parsed.is_discarded() && parsed.is_object()) description = std::move(parsed);
        }
    }
    auto title = text_of(description, "title");
    if (title.empty()) title = task;
    json pages = json::array();
    if (const auto listed = description.find("pages"); listed != description.end() && listed->is_array()) {
        for (const auto& page : *listed) {
            if (!page.is_object()) continue;
            const auto name = text_of(page, "file");
            // A listed page whose file is gone is left out of the reply only; the description on
            // disk keeps it.
            if (!is_plain_file_name(name) || !fs::is_regular_file(folder / path_from_utf8(name), error))
                continue;
            // Encoding happens once, on the complete path. `url_folder` comes down the recursion
            // unencoded, and encoding it there as well would escape the percent signs again.
            pages.push_back({{"file", name},
                             {"role", text_of(page, "role")},
                             {"url", server::percent_encode_path(url_folder + "/" + name)}});
        }
    }
    // Records are found by the teacher's folder and the last folder name alone, so "unit1/quiz"
    // and "unit2/quiz" report the same count.
    return {{"task", task},
            {"title", std::move(title)},
            {"description", text_of(description, "description")},
            {"pages", std::move(pages)},
            {"count", records::count_record_files(records::TaskPlace{teacher_folder, {}, task}.data_folder())}};
}

// Appends a folder's own task before those of its children. The teacher's folder is depth 0 and is
// examined too; a folder at depth 8 is still examined, but its children are not.
void find_described_tasks(const fs::path& folder, const std::string& url_folder,
                          const fs::path& teacher_folder, int depth, json& tasks) {
    std::error_code error;
    if (fs::is_regular_file(folder / path_from_utf8(TASK_FILE_NAME), error))
        tasks.push_back(described_task(folder, url_folder, teacher_folder));
    if (depth >= MAX_TASK_DEPTH) return;
    std::vector<std::string> children;
    // A folder that cannot be opened yields an end iterator, so it simply has no children and the
    // rest of the walk goes on.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // Linked folders are not followed: a link may lead back up and round in circles.
        std::error_code kind_error;
        if (entry.is_symlink(kind_error) || !entry.is_directory(kind_error)) continue;
        auto name = path_to_utf8(entry.path().filename());
        if (!is_skipped_folder(name)) children.push_back(std::move(name));
    }
    // Directory order is unspecified. Sorting here fixes the order of the walk, which the stable
    // sort in teacher_tasks keeps for tasks of the same name.
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
        find_described_tasks(folder / path_from_utf8(child), url_folder + "/" + child, teacher_folder,
                             depth + 1, tasks);
}

}  // namespace

json teacher_tasks(const fs::path& teacher_folder, const std::string& teacher) {
    json tasks = json::array();
    find_described_tasks(teacher_folder, "/" + std::string(COURSEWARE_DIR_NAME) + "/" + teacher,
                         teacher_folder, 0, tasks);
    // Names the walk has found, so that a described task with records does not get a second entry
    // from its folder under "data".
    std::set<std::string> described;
    for (const auto& task : tasks) described.insert(task["task"].get<std::string>());

    std::error_code error;
    for (const auto& entry : fs::directory_iterator(teacher_folder / "data", error)) {
        std::error_code kind_error;
        if (!entry.is_directory(kind_error)) continue;
        const auto task = path_to_utf8(entry.path().filename());
        if (task.empty() || task.front() == '.' || described.contains(task)) continue;
        const auto count = records::count_record_files(entry.path());
        // An empty record folder is no evidence of a task, so without a description it stays out
        // of the list.
        if (count == 0) continue;
        tasks.push_back({{"task", task},
                         {"title", task},
                         {"description", ""},
                         {"pages", json::array()},
                         {"count", count}});
    }
    // Comparing the UTF-8 bytes gives code-point order. Equal names keep the order of the walk:
    // the "quiz" of "unit1" stays before that of "unit2".
    std::stable_sort(tasks.begin(), tasks.end(), [](const json& a, const json& b) {
        return a["task"].get_ref<const std::string&>() < b["task"].get_ref<const std::string&>();
    });
    return {{"teacher", teacher}, {"tasks", std::move(tasks)}};
}

namespace {
std::string write_task_page(const fs::path& courseware_root, const std::vector<std::string>& parts,
                            const std::string& file, const std::string& role);
}  // namespace

std::string record_task_page(const fs::path& courseware_root, const std::string& relative_folder,
                             const std::string& file, const std::string& role) {
    std::vector<std::string> parts;
    std::string part;
    // The added slash flushes the last part. "T//unit/./quiz" becomes T, unit, quiz; ".." is kept
    // as a part so that write_task_page can refuse it.
    for (const char c : relative_folder + "/") {
        if (c != '/' && c != '\\') {
            part += c;
            continue;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
    }
    // Callers take an empty string as success, so an exception, such as dump() throws on invalid
    // UTF-8, is turned into its text.
    try {
        return write_task_page(courseware_root, parts, file, role);
    } catch (const std::exception& error) {
        return error.what();
    }
}

namespace {

std::string write_task_page(const fs::path& courseware_root, const std::vector<std::string>& parts,
                            const std::string& file, const std::string& role) {
    // One part is a teacher's folder and none is the root; neither takes a page. These refusals
    // return the empty string, which the caller can't tell from a completed write.
    if (parts.size() < 2 || !is_plain_file_name(file)) return {};
    // Each level is checked, not just the last, so "T/data/quiz" is refused as well as "T/data".
    for (const auto& name : parts) {
        if (is_skipped_folder(name) || name == "..") return {};
    }
    fs::path folder = courseware_root;
    for (const auto& name : parts) folder /= path_from_utf8(name);
    const auto description_file = folder / path_from_utf8(TASK_FILE_NAME);
    nlohmann::ordered_json description;
    std::error_code error;
    if (fs::exists(description_file, error)) {
        // A description the teacher wrote by hand and broke is not overwritten.
        if (fs::file_size(description_file, error) > MAX_TASK_FILE_BYTES || error) return {};
        const auto text = read_file_text(description_file);
        if (!text) return {};
        // The ordered parser keeps the teacher's own key order when the file is written back.
        description = parse_ordered_json_input(*text);
        if (description.is_discarded() || !description.is_object()) return {};
    } else {
        const auto date = local_time_text("%Y-%m-%d");
        // For "T/unit/quiz" the teacher is "T", and both task and title are "quiz"; the folders
        // between are not recorded.
        description = {{"version", 1},         {"teacher", parts.front()},
                       {"task", parts.back()}, {"title", parts.back()},
                       {"description", ""},    {"pages", nlohmann::ordered_json::array()},
                       {"created", date}};
    }
    // The lookup inserts null when the key is missing, and the next line turns null or any other
    // non-array into an empty list.
    auto& pages = description["pages"];
    if (!pages.is_array()) pages = nlohmann::ordered_json::array();
    for (const auto& page : pages) {
        // A file already listed keeps its role even if `role` differs, and the description is not
        // rewritten.
        if (page.is_object() && page.value("file", "") == file) return {};
    }
    pages.push_back({{"file", file}, {"role", role}});
    return write_file_atomically(description_file, description.dump(2) + "\n");
}

}  // namespace

json all_teacher_tasks(const fs::path& courseware_root) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(courseware_root, error)) {
        std::error_code kind_error;
        // This test follows links, so a linked teacher folder is listed, unlike linked folders
        // further down.
        if (!entry.is_directory(kind_error)) continue;
        auto name = path_to_utf8(entry.path().filename());
        if (!is_skipped_folder(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    json teachers = json::array();
    for (const auto& name : names)
        teachers.push_back(teacher_tasks(courseware_root / path_from_utf8(name), name));
    return teachers;
}

}  // namespace tavrin::results
