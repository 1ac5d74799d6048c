// The fixed prompt texts that page generation wraps around the teacher's request, and the
// catalogue of page types with their starter prompts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::webgen {

// The prompt prefix for regular pages (one line, no final line break).
std::string_view SIMPLE_WEB_PROMPT_PREFIX();
// The prompt template for interactive pages, placeholders such as "{{prompt}}" unfilled.
std::string_view INTERACTIVE_WEB_PROMPT_TEMPLATE();
// The appendix asking for a button that shows a QR code of the page's own address.
std::string_view QR_CODE_INSTRUCTION();
// The prompt with which the text service reads a class's answers to one free-text question,
// placeholders such as "{{answers}}" unfilled (see results/answer_reading.h).
std::string_view ANSWER_READING_PROMPT_TEMPLATE();

struct PageType {
    std::string_view key;             // "simple_web", "new_generate", ...
    std::string_view radio_label;     // the radio button's text
    std::string_view page_type_label; // used for {{page_type}} and in file names
    std::string_view starter_prompt;  // empty when the type has none
};

// The six page types in the order the window offers them.
const std::vector<PageType>& page_types();

// The page-type label of a key; "常规网页" for an unknown key.
std::string_view page_type_label(std::string_view key);

// The starter prompt of a key with every "__SERVER_URL__" replaced; empty for none.
std::string starter_prompt(std::string_view key, std::string_view server_address_text);

// The server address text: the first LAN address (or "localhost"), then ":" and the port
// unless the port is 80.
std::string server_address_text(const std::vector<std::string>& local_ips, int http_port);

// Replaces every occurrence of `from` in `text` by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace tavrin::webgen
