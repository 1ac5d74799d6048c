/*
 * Turns chat conversations into JSON files and back, lists a folder of them and renders one as
 * Markdown. Saving passes the text from conversation_json to an atomic write; loading reads a file
 * and runs parse_conversation on it, and listing loads each .json file in full to get its title,
 * time and message count. Failures travel as the std::string alternative of a variant, so a caller
 * tests for that before taking the value. Nothing is remembered between calls: to keep saving into
 * one file, the caller passes back the path that the first save returned.
 */
#include "aimedia/conversations.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/generated_files.h"
#include "app/console.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/utf8.h"

namespace tavrin::aimedia {
namespace {

std::string_view role_name(ChatRole role) { return role == ChatRole::user ? "user" : "assistant"; }

// An absent member and one of another type both read as "", so a wrong title or time does not make
// a conversation unreadable.
std::string text_member(const nlohmann::ordered_json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return "";
    return found->get<std::string>();
}

// A Markdown line that starts with the text as a quote block, one "> " per line.
std::string quote_block(std::string_view text) {
    std::string out = "> ";
    for (const char c : text) {
        out += c;
        // Each further line needs its own mark to stay in the quote: "a\nb" becomes "> a\n> b".
        if (c == '\n') out += "> ";
    }
    return out;
}

}  // namespace

std::string conversation_time_now() { return local_time_text("%Y-%m-%d %H:%M:%S"); }

std::string conversation_title(std::string_view first_prompt) {
    std::string compact;
    for (const char c : first_prompt) {
        const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (space) {
            // A space is added only after a character that is not one, which also drops leading
            // white space: " a \n b" becomes "a b".
            if (!compact.empty() && compact.back() != ' ') compact += ' ';
            continue;
        }
        compact += c;
    }
    while (!compact.empty() && compact.back() == ' ') compact.pop_back();
    if (compact.empty()) return "新对话";
    // The cut counts characters, not bytes, so a Chinese character is not split. The title is a
    // prefix of the compact text, so comparing byte sizes tells whether anything was cut: exactly
    // 30 characters get no "…".
    std::string title(first_characters(compact, 30));
    if (title.size() < compact.size()) title += "…";
    return title;
}

std::filesystem::path default_conversations_folder(const std::filesystem::path& base_dir) {
    // The folder name is UTF-8 and is converted explicitly, because a path built straight from
    // char text takes the platform's narrow encoding.
    return base_dir / "data" / path_from_utf8(CONVERSATIONS_FOLDER);
}

std::size_t migrate_conversations(const std::filesystem::path& courseware_root,
                                  const std::filesystem::path& destination) {
    namespace fs = std::filesystem;
    const auto old_folder = courseware_root / path_from_utf8(CONVERSATIONS_FOLDER);
    std::error_code error;
    if (!fs::is_directory(old_folder, error)) return 0;
    fs::create_directories(destination, error);
    if (error) {
        console_line("[WARNING] 无法创建对话记录文件夹 " + path_to_utf8(destination) + ": " + error.message());
        return 0;
    }
    // The entries are collected before the first move, since it is unspecified whether a directory
    // iterator notices changes made while it runs. If listing breaks off, the entries found so far
    // are still moved.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(old_folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    std::size_t moved = 0;
    for (const auto& entry : entries) {
        auto target = destination / entry.filename();
        // A rename can silently replace an existing file, so the target name must be free first.
        // symlink_status looks at the link itself, so a dangling link counts as taken too. With
        // "a.json" taken, the next try is "a_" plus random hex plus ".json", tested again by the
        // loop.
        while (fs::exists(fs::symlink_status(target, error))) {
            target = destination / path_from_utf8(path_to_utf8(entry.stem()) + "_" + random_hex8() +
                                                  path_to_utf8(entry.extension()));
        }
        // A rename cannot cross file systems; that and other failures leave the entry in the old
        // folder, and the loop goes on with the rest.
        fs::rename(entry, target, error);
        if (error) {
            console_line("[WARNING] 对话记录未能移出「我的课件」: " + path_to_utf8(entry) + ": " + error.message());
            continue;
        }
        ++moved;
    }
    if (moved > 0) {
        sync_folder(destination);
        console_line("[INFO] 已将 " + std::to_string(moved) + " 个对话记录移到 " + path_to_utf8(destination));
    }
    fs::remove(old_folder, error);  // only when empty
    return moved;
}

std::string conversation_json(const Conversation& conversation) {
    nlohmann::ordered_json file;
    file["title"] = conversation.title;
    file["created"] = conversation.created;
    file["updated"] = conversation.updated;
    // This reference points into the storage of `file`. Adding another key to `file` while it is
    // in use could move that storage and leave the reference dangling, so "messages" comes last.
    auto& messages = file["messages"] = nlohmann::ordered_json::array();
    for (const auto& message : conversation.messages) {
        nlohmann::ordered_json item;
        item["role"] = role_name(message.role);
        item["content"] = message.content;
        item["time"] = message.time;
        // The optional members are written only when set; parse_conversation reads their absence
        // as empty or false, so both sides must keep the same defaults.
        if (!message.attachments.empty()) item["attachments"] = message.attachments;
        if (message.cut_off) item["cut_off"] = true;
        if (message.stopped) item["stopped"] = true;
        if (!message.failure.empty()) item["failure"] = message.failure;
        messages.push_back(std::move(item));
    }
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw and the conversation would not be saved.
    return file.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::variant<Conversation, std::string> parse_conversation(std::string_view text) {
    const auto file = parse_ordered_json_input(text);
    if (file.is_discarded() || !file.is_object()) return std::string("不是有效的JSON对象");
    const auto messages = file.find("messages");
    if (messages == file.end() || !messages->is_array()) return std::string("缺少对话内容（messages）");
    Conversation conversation;
    conversation.title = text_member(file, "title");
    conversation.created = text_member(file, "created");
    conversation.updated = text_member(file, "updated");
    for (const auto& item : *messages) {
        if (!item.is_object()) return std::string("对话中有一条记录不是对象");
        const auto role = text_member(item, "role");
        // A missing role reads as "" and is refused here as well. One such entry refuses the whole
        // file, whereas a missing content or time is accepted as empty.
        if (role != "user" && role != "assistant") return "对话中有未知的角色: " + role;
        ConversationMessage message;
        message.role = role == "user" ? ChatRole::user : ChatRole::assistant;
        message.content = text_member(item, "content");
        message.time = text_member(item, "time");
        message.failure = text_member(item, "failure");
        message.cut_off = item.value("cut_off", false) == true;
        message.stopped = item.value("stopped", false) == true;
        if (const auto names = item.find("attachments"); names != item.end() && names->is_array()) {
            for (const auto& name : *names) {
                if (name.is_string()) message.attachments.push_back(name.get<std::string>());
            }
        }
        conversation.messages.push_back(std::move(message));
    }
    if (conversation.title.empty()) conversation.title = "新对话";
    return conversation;
}

std::variant<std::filesystem::path, std::string> save_conversation(
    const Conversation& conversation, const std::filesystem::path& folder,
    const std::optional<std::filesystem::path>& file) {
    std::filesystem::path target;
    // A given file is written as it stands and `folder` is ignored; only a first save claims a new
    // name.
    if (file) {
        target = *file;
    } else {
        auto claimed = ai::claim_new_file(folder, "对话_" + name_timestamp(std::chrono::system_clock::now()), ".json");
        if (const auto* failure = std::get_if<std::string>(&claimed)) return *failure;
        target = std::get<std::filesystem::path>(claimed);
    }
    const auto failure = write_file_atomically(target, conversation_json(conversation));
    // An empty text from the write means success.
    if (!failure.empty()) return failure;
    return target;
}

std::variant<Conversation, std::string> load_conversation(const std::filesystem::path& file) {
    const auto text = read_file_text(file);
    if (!text) return "无法读取文件 " + path_to_utf8(file);
    auto parsed = parse_conversation(*text);
    if (const auto* failure = std::get_if<std::string>(&parsed)) {
        return path_to_utf8(file.filename()) + " 不是对话记录: " + *failure;
    }
    return parsed;
}

std::vector<ConversationEntry> list_conversations(const std::filesystem::path& folder) {
    std::vector<ConversationEntry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return entries;
    for (const auto& entry : it) {
        // The extension must match exactly, so "a.JSON" is passed over, and subfolders are not
        // searched.
        if (!entry.is_regular_file(error) || entry.path().extension() != ".json") continue;
        auto loaded = load_conversation(entry.path());
        if (const auto* failure = std::get_if<std::string>(&loaded)) {
            console_line("[跳过] " + *failure);
            continue;
        }
        const auto& conversation = std::get<Conversation>(loaded);
        entries.push_back(
            {entry.path(), conversation.title, conversation.updated, conversation.messages.size()});
    }
    // The "%Y-%m-%d %H:%M:%S" form has the largest unit first and fixed widths, so comparing texts
    // compares times; another time format would break the order. An empty time sorts last. Equal
    // times fall back to the file name, so the result does not depend on the order of the
    // directory.
    std::sort(entries.begin(), entries.end(), [](const ConversationEntry& a, const ConversationEntry& b) {
        if (a.updated != b.updated) return a.updated > b.updated;
        return a.file.filename() > b.file.filename();
    });
    return entries;
}

std::string conversation_markdown(const Conversation& conversation) {
    std::string out = "# " + conversation.title + "\n\n";
    if (!conversation.created.empty()) out += "*" + conversation.created + "*\n\n";
    for (const auto& message : conversation.messages) {
        out += message.role == ChatRole::user ? "### 👤 你\n\n" : "### 🤖 AI\n\n";
        if (!message.content.empty()) {
            out += message.content;
            // Content with or without a final newline ends in the same way: "a" and "a\n" both
            // give "a\n\n", the blank line that keeps the next heading apart.
            if (!message.content.ends_with('\n')) out += '\n';
            out += '\n';
        }
        if (!message.attachments.empty()) {
            out += "📎 附件: ";
            for (std::size_t i = 0; i < message.attachments.size(); ++i) {
                if (i > 0) out += ", ";
                out += message.attachments[i];
            }
            out += "\n\n";
        }
        // A stopped answer may carry cut_off as well; the more exact note wins and only one is
        // written.
        if (message.stopped) {
            out += "> （回答已停止）\n\n";
        } else if (message.cut_off) {
            out += "> （回答未完成）\n\n";
        }
        if (!message.failure.empty()) out += quote_block("⚠️ " + message.failure) + "\n\n";
    }
    return out;
}

std::string conversation_export_name(const Conversation& conversation) {
    std::string name = conversation.title.empty() ? "对话" : conversation.title;
    for (auto& c : name) {
        // The cast matters where char is signed: bytes of a Chinese character would be negative
        // there, fall below 0x20 and be replaced. With it only ASCII characters change: "1/2: a?"
        // gives "1_2_ a_.md".
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
            c == '|' || static_cast<unsigned char>(c) < 0x20) {
            c = '_';
        }
    }
    if (name == "." || name == "..") name = "对话";
    return name + ".md";
}

}  // namespace tavrin::aimedia
