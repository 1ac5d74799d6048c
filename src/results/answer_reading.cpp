/*
 * Has an AI model group students' answers into themes and suggest points, batch by batch.
 * read_answers drives it: reading_batches splits the answers, reading_prompt builds the request,
 * the caller's function sends it, check_reading_reply validates the reply and merge_reading adds
 * it to the whole. Titles found so far go into the next prompt, so batches run in order. The
 * progress object is shared with the caller, who can cancel through it. A batch that fails ends
 * the run without a partial reading. reading_json turns a finished reading into JSON.
 */
#include "results/answer_reading.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "app/json_input.h"
#include "base/utf8.h"
#include "webgen/prompts.h"

namespace tavrin::results {
namespace {

using nlohmann::json;

// Added after the cut, so a shortened text is longer than its limit by this mark.
constexpr std::string_view CUT_MARK = "…（后略）";
constexpr std::size_t MAX_TITLE_CHARACTERS = 40;
constexpr std::size_t MAX_DESCRIPTION_CHARACTERS = 200;
// How much of a refused reply the teacher is shown.
constexpr std::size_t REPLY_EXCERPT_CHARACTERS = 300;

std::string number_text(double value) {
    std::ostringstream text;  // 10 as "10", 2.5 as "2.5"
    // The stream's default precision is six significant digits, so 3.33333333 shows as 3.33333.
    // This is for display only; range checks use the double itself.
    text << value;
    return text.str();
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The reply without a Markdown code fence around it, which models add though asked not to.
std::string without_code_fence(std::string_view reply) {
    auto text = trimmed(reply);
    if (!text.starts_with("```")) return text;
    const auto first_line_end = text.find('\n');
    // A fence with no line break after it has no body to unwrap, so the text is left as it is.
    if (first_line_end == std::string::npos) return text;
    // The whole first line goes, including a language tag such as json.
    text.erase(0, first_line_end + 1);
    // The last fence is taken as the closing one, so backticks inside the JSON survive, and
    // remarks after the fence are dropped. A missing closing fence is tolerated.
    const auto closing = text.rfind("```");
    if (closing != std::string::npos) text.erase(closing);
    return trimmed(text);
}

std::string refused(std::string_view reason, std::string_view reply) {
    // The excerpt is taken from the reply as it came, fence included, so the teacher sees what the
    // model really said.
    return std::string(reason) + "。AI 的原话：" + cut_answer(trimmed(reply), REPLY_EXCERPT_CHARACTERS);
}

std::string text_member(const json& object, const char* key) {
    const auto found = object.find(key);
    // A missing member and one of another type both read as empty. Callers refuse that for a title
    // but accept it for a description or feedback.
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The template with each "{{name}}" replaced by its value, in one pass, so that a value that
// itself holds "{{answers}}" stays text.
std::string filled(std::string_view template_text,
                   const std::map<std::string, std::string, std::less<>>& values) {
    std::string out;
    std::size_t position = 0;
    while (position < template_text.size()) {
        const auto open = template_text.find("{{", position);
        if (open == std::string_view::npos) break;
        const auto close = template_text.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        // A name without a value is copied out with its braces, so a mismatch between template and
        // map stays visible in the prompt.
        const auto found = values.find(template_text.substr(open + 2, close - open - 2));
        out.append(template_text.substr(position, open - position));
        if (found != values.end()) {
            out += found->second;
        } else {
            out.append(template_text.substr(open, close + 2 - open));
        }
        position = close + 2;
    }
    // Copies what follows the last placeholder, including a "{{" that is never closed.
    out.append(template_text.substr(position));
    return out;
}

}  // namespace

std::string cut_answer(std::string_view text, std::size_t max_characters) {
    if (count_characters(text) <= max_characters) return std::string(text);
    return std::string(first_characters(text, max_characters)) + std::string(CUT_MARK);
}

std::vector<std::vector<LabelledAnswer>> reading_batches(const std::vector<LabelledAnswer>& answers,
                                                         const ReadingLimits& limits) {
    std::vector<std::vector<LabelledAnswer>> batches;
    std::size_t characters = 0;
    for (const auto& answer : answers) {
        LabelledAnswer sent{answer.label, cut_answer(answer.text, limits.characters_per_answer)};
        // Measured after cutting, so the cut mark counts towards the batch's size.
        const auto size = count_characters(sent.text);
        // Answers keep their order and are never split over batches. With limits of 10 answers and
        // 100 characters, sizes 40, 50 and 30 give two batches: 40 + 50 = 90 fits, but 90 + 30 =
        // 120 does not. An answer larger than the character limit still gets a batch, because the
        // limit only decides whether to open a new one.
        const bool full = !batches.empty() && (batches.back().size() >= limits.answers_per_batch ||
                                               characters + size > limits.characters_per_batch);
        if (batches.empty() || full) {
            batches.emplace_back();
            characters = 0;
        }
        batches.back().push_back(std::move(sent));
        characters += size;
    }
    return batches;
}

std::string reading_prompt(const ReadingQuestion& question, const std::vector<LabelledAnswer>& batch,
                           const std::vector<std::string>& known_themes) {
    json rubric = json::array();
    for (const auto& item : question.rubric)
        rubric.push_back({{"criterion", item.criterion}, {"points", item.points}});
    json answers = json::array();
    // Answers travel as JSON strings, so quotes and line breaks in a student's text are escaped
    // and cannot run into the next answer.
    for (const auto& answer : batch) answers.push_back({{"label", answer.label}, {"answer", answer.text}});
    const auto dumped = [](const json& value) {
        // An indent of -1 gives compact text on one line. Invalid UTF-8 is replaced, where the
        // default handler would throw.
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // The keys must match the placeholder names in the template, since filled leaves an unknown
    // placeholder as it stands.
    return filled(webgen::ANSWER_READING_PROMPT_TEMPLATE(),
                  {{"question", question.text.empty() ? "（老师没有写出题目）" : question.text},
                   {"reference", question.reference.empty() ? "（无）" : question.reference},
                   {"max_points", number_text(question.max_points)},
                   {"rubric", dumped(rubric)},
                   {"known_themes", dumped(json(known_themes))},
                   {"answers", dumped(answers)}});
}

std::variant<Reading, std::string> check_reading_reply(std::string_view reply,
                                                       const std::vector<LabelledAnswer>& batch,
                                                       double max_points) {
    // Structural errors refuse the whole reply, so that read_answers can ask again, while harmless
    // slips such as a label placed twice are repaired below. An answer without a suggestion is
    // accepted.
    const auto value = parse_json_input(without_code_fence(reply));
    if (value.is_discarded() || !value.is_object()) return refused("AI 的回答不是约定的 JSON", reply);
    const auto themes = value.find("themes");
    const auto suggestions = value.find("suggestions");
    if (themes == value.end() || !themes->is_array() || suggestions == value.end() ||
        !suggestions->is_array())
        return refused("AI 的回答缺少 themes 或 suggestions", reply);

    std::set<std::string> sent;
    for (const auto& answer : batch) sent.insert(answer.label);
    // A label of the batch, or the reason to refuse the reply.
    std::string problem;
    const auto label_of = [&](const json& item) -> std::optional<std::string> {
        if (!item.is_string()) {
            problem = "AI 的回答中有不是文字的答案编号";
            return std::nullopt;
        }
        const auto label = item.get<std::string>();
        if (!sent.contains(label)) {
            problem = "AI 的回答提到了不存在的答案编号 " + cut_answer(label, 20);
            return std::nullopt;
        }
        return label;
    };
    // A missing or null list counts as empty. One bad label fails the whole list, with the reason
    // left in problem for the caller to report.
    const auto labels_of = [&](const json& object,
                               const char* key) -> std::optional<std::vector<std::string>> {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) return std::vector<std::string>{};
        if (!found->is_array()) {
            problem = std::string("AI 的回答中 ") + key + " 不是编号列表";
            return std::nullopt;
        }
        std::vector<std::string> labels;
        for (const auto& item : *found) {
            const auto label = label_of(item);
            if (!label) return std::nullopt;
            labels.push_back(*label);
        }
        return labels;
    };

    Reading reading;
    std::set<std::string> placed;
    for (const auto& item : *themes) {
        if (!item.is_object() || trimmed(text_member(item, "title")).empty())
            return refused("AI 的回答中有主题缺少标题", reply);
        const auto misconception = item.find("misconception");
        // Absent and null both mean false, but a string such as "true" is refused rather than
        // interpreted.
        if (misconception != item.end() && !misconception->is_boolean() && !misconception->is_null())
            return refused("AI 的回答中 misconception 不是 true 或 false", reply);
        const auto labels = labels_of(item, "labels");
        if (!labels) return refused(problem, reply);
        const auto examples = labels_of(item, "examples");
        if (!examples) return refused(problem, reply);
        ReadingTheme theme{
            cut_answer(trimmed(text_member(item, "title")), MAX_TITLE_CHARACTERS),
            cut_answer(trimmed(text_member(item, "description")), MAX_DESCRIPTION_CHARACTERS),
            misconception != item.end() && misconception->is_boolean() && misconception->get<bool>(),
            {},
            {}};
        for (const auto& label : *labels) {
            // The first theme to claim an answer keeps it. If A1 is listed under two themes, it
            // stays in the earlier one, so theme counts never include an answer twice.
            if (placed.insert(label).second) theme.labels.push_back(label);
        }
        for (const auto& label : *examples) {
            // Examples are checked against the labels the theme kept, not those the model listed,
            // so an answer claimed by an earlier theme can't serve as an example here.
            const bool in_theme =
                std::find(theme.labels.begin(), theme.labels.end(), label) != theme.labels.end();
            if (in_theme && theme.examples.size() < 3) theme.examples.push_back(label);
        }
        // A theme left without answers is dropped, even though its title was valid.
        if (!theme.labels.empty()) reading.themes.push_back(std::move(theme));
    }
    // The model's own list is only checked for valid labels. The result is worked out from the
    // batch instead, so an answer the model forgot, or listed both here and in a theme, is still
    // reported correctly.
    const auto unthemed = labels_of(value, "unthemed");
    if (!unthemed) return refused(problem, reply);
    for (const auto& answer : batch) {
        if (!placed.contains(answer.label)) reading.unthemed.push_back(answer.label);
    }

    std::set<std::string> suggested;
    for (const auto& item : *suggestions) {
        if (!item.is_object()) return refused("AI 的回答中有评分建议不是对象", reply);
        const auto label_value = item.find("label");
        const auto label = label_value == item.end() ? std::nullopt : label_of(*label_value);
        // problem is still empty only if the label member is missing, since label_of sets it for
        // each label it rejects.
        if (!label) return refused(problem.empty() ? "AI 的回答中有评分建议缺少答案编号" : problem, reply);
        if (!suggested.insert(*label).second)
            return refused("AI 对答案 " + *label + " 给了两次评分建议", reply);
        const auto points = item.find("points");
        const auto range =
            "AI 给答案 " + *label + " 的分数不在本题的 0 到 " + number_text(max_points) + " 分之间";
        if (points == item.end() || !points->is_number()) return refused(range, reply);
        const auto value_points = points->get<double>();
        // Both ends are allowed: with 10 points, 0 and 10 pass and 10.5 is refused. The negated
        // form also refuses NaN, for which every comparison is false.
        if (!(value_points >= 0 && value_points <= max_points)) return refused(range, reply);
        reading.suggestions.push_back(
            {*label, value_points,
             cut_answer(trimmed(text_member(item, "feedback")), MAX_FEEDBACK_CHARACTERS)});
    }
    return reading;
}

void merge_reading(Reading& whole, Reading batch) {
    for (auto& theme : batch.themes) {
        // Themes are joined only on exactly equal titles, which were already trimmed and cut in
        // check_reading_reply. The first batch's description is kept, and new themes go at the
        // end.
        const auto same = std::find_if(whole.themes.begin(), whole.themes.end(),
                                       [&](const ReadingTheme& known) { return known.title == theme.title; });
        if (same == whole.themes.end()) {
            whole.themes.push_back(std::move(theme));
            continue;
        }
        // One batch calling the theme a misconception is enough to mark it for the whole class.
        same->misconception = same->misconception || theme.misconception;
        same->labels.insert(same->labels.end(), theme.labels.begin(), theme.labels.end());
        for (auto& example : theme.examples) {
            // The limit of three holds across batches: with two examples already kept, a batch
            // offering three adds only its first.
            if (same->examples.size() < 3) same->examples.push_back(std::move(example));
        }
    }
    whole.unthemed.insert(whole.unthemed.end(), batch.unthemed.begin(), batch.unthemed.end());
    whole.suggestions.insert(whole.suggestions.end(), batch.suggestions.begin(), batch.suggestions.end());
}

ReadingOutcome read_answers(const ReadingQuestion& question, const std::vector<LabelledAnswer>& answers,
                            const ReadingLimits& limits, const ReadingCall& call, ReadingProgress& progress) {
    using State = ReadingOutcome::State;
    // Set before any call, so a watcher sees the full total from the start. With no answers the
    // loop is skipped and an empty reading comes back as done.
    progress.total = answers.size();
    progress.done = 0;
    Reading whole;
    for (const auto& batch : reading_batches(answers, limits)) {
        std::vector<std::string> known;
        // Showing the model the earlier titles lets it reuse them word for word, which
        // merge_reading needs to join themes across batches.
        for (const auto& theme : whole.themes) known.push_back(theme.title);
        const auto prompt = reading_prompt(question, batch, known);
        std::optional<Reading> checked;
        std::string problem;
        // A reply of the wrong shape is asked for once more: models slip now and then.
        for (int attempt = 0; attempt < 2 && !checked; ++attempt) {
            // Checked on both sides of the call: before it to avoid starting another request, and
            // after it because cancelling may happen while the request runs. A cancelled run
            // reports that even if the call also failed.
            if (progress.cancelled) return {State::cancelled, {}, ""};
            const auto outcome = call(prompt);
            ++progress.calls;
            if (progress.cancelled) return {State::cancelled, {}, ""};
            // A failed call ends the run at once; only a reply that arrived but did not pass the
            // check gets the second attempt.
            if (outcome.failed) return {State::failed, {}, "AI 服务调用失败：" + outcome.failure};
            auto result = check_reading_reply(outcome.text, batch, question.max_points);
            if (auto* reading = std::get_if<Reading>(&result)) {
                checked = std::move(*reading);
            } else {
                problem = std::get<std::string>(result);
            }
        }
        // The message is that of the latest refused attempt.
        if (!checked) return {State::failed, {}, problem};
        merge_reading(whole, std::move(*checked));
        // Counts answers, not batches, and only once their batch is merged; calls, by contrast,
        // includes repeated attempts.
        progress.done += batch.size();
    }
    return {State::done, std::move(whole), ""};
}

json reading_json(const Reading& reading) {
    json themes = json::array();
    for (const auto& theme : reading.themes) {
        // count is taken from the labels here, so it can't disagree with the list beside it.
        themes.push_back({{"title", theme.title},
                          {"description", theme.description},
                          {"misconception", theme.misconception},
                          {"count", theme.labels.size()},
                          {"labels", theme.labels},
                          {"examples", theme.examples}});
    }
    json suggestions = json::array();
    for (const auto& suggestion : reading.suggestions) {
        suggestions.push_back(
            {{"label", suggestion.label}, {"points", suggestion.points}, {"feedback", suggestion.feedback}});
    }
    return {{"themes", std::move(themes)},
            {"unthemed", reading.unthemed},
            {"suggestions", std::move(suggestions)}};
}

}  // namespace tavrin::results
