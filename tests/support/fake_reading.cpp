/*
 * Answers a prompt by plain text matching. The two JSON lines, answers and rubric, are cut out of
 * the prompt, then one pass over the answers matches each against the rubric and fills themes,
 * unthemed labels and suggestions together. Nothing is kept between calls, so the same prompt
 * gives the same reply.
 */
#include "support/fake_reading.h"

#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::testing {
namespace {

using nlohmann::json;

constexpr std::string_view ANSWERS_HEADING = "学生答案（JSON）：\n";
// Left open at its end, unlike ANSWERS_HEADING: json_after skips whatever else stands on the
// heading's line.
constexpr std::string_view RUBRIC_HEADING = "评分标准（JSON";
constexpr std::string_view FULL_MARK = "本题满分 ";

// The JSON on the line after the first line that holds `heading`.
json json_after(const std::string& prompt, std::string_view heading) {
    const auto at = prompt.find(heading);
    if (at == std::string::npos) return nullptr;
    // A heading that ends with a newline is searched from that newline, another from just past its
    // text. Without the step back by one, the search for ANSWERS_HEADING would run over the JSON
    // line and return the line below it.
    const auto start = prompt.find('\n', at + heading.size() - (heading.ends_with('\n') ? 1 : 0));
    if (start == std::string::npos) return nullptr;
    const auto end = prompt.find('\n', start + 1);
    // With exceptions off, bad JSON gives a discarded value. Like the null returned above, it is
    // no array, so the caller's is_array() check catches both.
    return json::parse(
        prompt.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1), nullptr,
        false);
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "不会" has six bytes but
    // counts as 2 and stays unthemed, while "不知道" counts as 3 and gets the misconception theme.
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

std::optional<std::string> fake_reading_answer(const std::string& prompt) {
    if (prompt.find(ANSWERS_HEADING) == std::string::npos) return std::nullopt;
    const auto answers = json_after(prompt, ANSWERS_HEADING);
    const auto rubric = json_after(prompt, RUBRIC_HEADING);
    double full_mark = 0;
    // strtod stops at the first character that is no part of a number. Without the marker
    // full_mark stays 0, and the cap below brings positive points down to 0.
    if (const auto at = prompt.find(FULL_MARK); at != std::string::npos)
        full_mark = std::strtod(prompt.c_str() + at + FULL_MARK.size(), nullptr);
    if (!answers.is_array() || !rubric.is_array()) return std::string("模拟服务读不懂这份答案清单。");

    std::vector<std::string> order;
    std::map<std::string, json> themes;
    json unthemed = json::array();
    json suggestions = json::array();
    for (const auto& answer : answers) {
        const auto label = answer.value("label", "");
        const auto text = answer.value("answer", "");
        double points = 0;
        std::string met;
        std::string first;
        for (const auto& item : rubric) {
            const auto criterion = item.value("criterion", "");
            // An empty criterion would be found in any text and earn its points for everyone.
            if (criterion.empty() || text.find(criterion) == std::string::npos) continue;
            points += item.value("points", 0.0);
            met += (met.empty() ? "" : "、") + criterion;
            if (first.empty()) first = criterion;
        }
        if (points > full_mark) points = full_mark;
        std::string title;
        if (!first.empty()) {
            title = "提到" + first;
        } else if (characters(text) > 2) {
            title = "没有答到要点";
        }
        if (title.empty()) {
            unthemed.push_back(label);
        } else {
            // Answers with the same title also share `first`, so the description written for the
            // first of them fits the later ones.
            if (!themes.contains(title)) {
                order.push_back(title);
                themes[title] = {
                    {"title", title},
                    {"description", first.empty() ? "答案没有提到评分要点" : "答案提到了" + first},
                    {"misconception", first.empty()},
                    {"labels", json::array()},
                    {"examples", json::array()}};
            }
            auto& theme = themes[title];
            theme["labels"].push_back(label);
            if (theme["examples"].size() < 2) theme["examples"].push_back(label);
        }
        suggestions.push_back({{"label", label},
                               {"points", points},
                               {"feedback", met.empty() ? "没有答到要点。" : "答到了：" + met + "。"}});
    }
    json reply{{"themes", json::array()}, {"unthemed", unthemed}, {"suggestions", suggestions}};
    // The map iterates by key; `order` brings the themes out as they first appeared among the
    // answers.
    for (const auto& title : order) reply["themes"].push_back(themes[title]);
    return reply.dump();
}

}  // namespace tavrin::testing
