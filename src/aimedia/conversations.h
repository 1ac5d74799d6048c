// The window's chat conversations kept as files: one JSON file per conversation in
// "{BASE_DIR}/data/对话记录/" (or a folder the teacher picks), saved after every answer, listed
// newest first to be reopened, and written out as Markdown for the teacher's notes. They are the
// teacher's alone: the folder lies outside the published courseware, where they were kept once.
//
// A file holds {"title", "created", "updated", "messages": [...]}, each message
// {"role": "user" | "assistant", "content", "time"} with, for a teacher's turn, the names of the
// files sent ("attachments"), and for an answer that ended early "cut_off": true, "stopped"
// (the teacher stopped it) and the failure shown with it ("failure"). UTF-8, indented by two
// spaces, non-ASCII characters as they are.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::aimedia {

inline constexpr std::string_view CONVERSATIONS_FOLDER = "对话记录";

enum class ChatRole { user, assistant };

struct ConversationMessage {
    ChatRole role = ChatRole::user;
    std::string content;
    std::string time;                      // local "%Y-%m-%d %H:%M:%S"
    std::vector<std::string> attachments;  // a teacher's turn: the names of the files sent
    bool cut_off = false;                  // an answer that ended early
    bool stopped = false;                  // ... because the teacher stopped it
    std::string failure;                   // the failure shown with an answer (or in its place)
    bool operator==(const ConversationMessage&) const = default;
};

struct Conversation {
    std::string title;
    std::string created;
    std::string updated;
    std::vector<ConversationMessage> messages;
    bool operator==(const Conversation&) const = default;
};

// The local time as "%Y-%m-%d %H:%M:%S".
std::string conversation_time_now();

// A title from the first prompt: white space runs made one space, at most 30 characters
// followed by "…" when longer; "新对话" for an empty prompt.
std::string conversation_title(std::string_view first_prompt);

// "{base_dir}/data/对话记录".
std::filesystem::path default_conversations_folder(const std::filesystem::path& base_dir);

// Moves what an older version kept in "{courseware root}/对话记录" into `destination`, so that
// no conversation stays in the published tree. A name already taken there gets a new one; an
// entry that cannot be moved stays where it was (and is reported), so nothing is lost. The old
// folder goes once it is empty. Returns how many entries moved.
std::size_t migrate_conversations(const std::filesystem::path& courseware_root,
                                  const std::filesystem::path& destination);

// The file's text, and a file's text read back (the failure's text when it is not a
// conversation).
std::string conversation_json(const Conversation& conversation);
std::variant<Conversation, std::string> parse_conversation(std::string_view text);

// Writes the conversation to `file` when given, else to a new file "对话_{%Y%m%d_%H%M%S}.json"
// in `folder` (created when missing). The write replaces the file whole, so a reader never
// meets half a conversation. Returns the file, or the failure's text.
std::variant<std::filesystem::path, std::string> save_conversation(
    const Conversation& conversation, const std::filesystem::path& folder,
    const std::optional<std::filesystem::path>& file = std::nullopt);

std::variant<Conversation, std::string> load_conversation(const std::filesystem::path& file);

struct ConversationEntry {
    std::filesystem::path file;
    std::string title;
    std::string updated;
    std::size_t messages = 0;
};

// The conversations of the folder, the most recently updated first; files that are not
// conversations are left out. Empty for a missing folder.
std::vector<ConversationEntry> list_conversations(const std::filesystem::path& folder);

// The conversation as a Markdown document: the title, then each turn under "### 👤 你" or
// "### 🤖 AI", an answer's text as the model wrote it (formulas and code untouched), a note
// for attachments and for an answer that ended early.
std::string conversation_markdown(const Conversation& conversation);

// "{title}.md" with the characters that file systems refuse replaced by "_".
std::string conversation_export_name(const Conversation& conversation);

}  // namespace tavrin::aimedia
