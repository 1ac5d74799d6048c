/*
 * Builds a table of students and their attempts from record files in two passes. The constructor
 * reads the records once, keeps only file name, time and points per attempt, sorts them and picks
 * the one that counts. The row methods open the folder again, reread one record at a time through
 * read_again and hand each row to the caller's sink. Both tables share question_headers and
 * add_question_cells, which must agree on the columns and their order. gradebook_json uses only
 * what the first pass kept and touches no file.
 */
#include "results/gradebook.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "app/json_input.h"
#include "records/record_format.h"
#include "records/record_store.h"
#include "server/router.h"

namespace tavrin::results {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view RIGHT = "✓";
constexpr std::string_view WRONG = "✗";
constexpr std::string_view AWAITING_MARK = "待评分";

// Whole values lose their decimal part (7.0 gives "7"); others get the shortest digits that read
// back to the same value. The bound keeps the cast within long long, and infinities and NaN skip
// it because casting them is undefined.
std::string number_text(double value) {
    if (std::isfinite(value) && value == std::round(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc{} ? std::string(buffer, end) : json(value).dump();
}

ResultCell number_cell(double value) { return ResultCell{number_text(value), value}; }

// The negated test gives an empty cell for a full mark of zero, below zero or NaN. The text is
// rounded to one decimal while the value keeps the exact share: 17 of 24 points gives "70.8%"
// beside 0.70833.
ResultCell percent_cell(double points, double full_mark) {
    if (!(full_mark > 0)) return {};
    const double share = points / full_mark;
    return ResultCell{number_text(std::round(share * 1000) / 10) + "%", share, CellStyle::percent};
}

ResultCell text_cell(std::string_view text) { return ResultCell{spreadsheet_text(text), std::nullopt}; }

// The student number of a record as text, the way listings filter by it.
std::optional<std::string> student_text(const ordered_json& record) {
    const auto found = record.find("student_id");
    if (found == record.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    // A whole number is written as its digits, so 2023001 and "2023001" name the same student; a
    // fraction counts as no student number.
    if (found->is_number_integer() || found->is_number_unsigned()) return found->dump();
    return std::nullopt;
}

std::string string_at(const ordered_json& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An answer as the page sent it, readable: texts as they are, lists joined with ",".
std::string answer_text(const ordered_json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string joined;
        for (const auto& item : value) {
            if (!joined.empty()) joined += ',';
            // The replace handler substitutes invalid UTF-8, where the default one would throw
            // while the row is being built.
            joined += item.is_string() ? item.get<std::string>()
                                       : item.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        }
        return joined;
    }
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Null in gives null out, so lookups can be chained without a check at each level. The result
// points into the object and is valid only while that record lives unchanged.
const ordered_json* member(const ordered_json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    const auto found = object->find(std::string(key));
    return found == object->end() ? nullptr : &*found;
}

// Keeps one directory descriptor open while a table is written. Copying is deleted because two
// owners would close it twice. When open fails the constructor throws, so the destructor never
// sees the invalid descriptor.
class OpenFolder {
  public:
    explicit OpenFolder(const fs::path& path)
        : descriptor_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_ < 0)
            throw std::runtime_error("无法读取数据目录: " + std::string(std::strerror(errno)));
    }
    ~OpenFolder() { ::close(descriptor_); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int descriptor() const { return descriptor_; }

  private:
    int descriptor_;
};

// The attempt that counts: the first, the last, or the one with the most points (the earliest
// of equal ones; attempts without points count only when none has points).
std::optional<std::size_t> counted_attempt(const std::vector<Gradebook::Attempt>& attempts,
                                           records::CountedAttempt counts) {
    if (attempts.empty()) return std::nullopt;
    switch (counts) {
        case records::CountedAttempt::first:
            return 0;
        case records::CountedAttempt::last:
            return attempts.size() - 1;
        case records::CountedAttempt::best: {
            std::optional<std::size_t> best;
            for (std::size_t i = 0; i < attempts.size(); ++i) {
                if (!attempts[i].points) continue;
                // The strict comparison keeps the earlier of equals, provided the attempts are
                // already in time order: points 6, 8, 8 give index 1.
                if (!best || *attempts[i].points > *attempts[*best].points) best = i;
            }
            return best ? best : std::optional<std::size_t>(attempts.size() - 1);
        }
    }
    return attempts.size() - 1;
}

}  // namespace

std::string_view standing_text(Standing standing) {
    switch (standing) {
        case Standing::submitted:
            return "已提交";
        case Standing::missing:
            return "未提交";
        case Standing::not_in_roster:
            return "不在名单";
    }
    return "";
}

Gradebook::Gradebook(fs::path data_folder, records::AnswerKey key,
                     const std::vector<records::RosterEntry>& roster, records::CountedAttempt counts,
                     std::string upload_origin)
    : data_folder_(std::move(data_folder)),
      key_(std::move(key)),
      counts_(counts),
      upload_origin_(std::move(upload_origin)) {
    for (const auto& question : key_.questions) full_mark_ += question.points;

    // Positions in students_ by student number. They hold only until the sort below moves the
    // students off the roster, so later lookups go by the number itself.
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& entry : roster) {
        // A number listed twice in the roster keeps its first entry and gets one row.
        if (index.contains(entry.student_id)) continue;
        index.emplace(entry.student_id, students_.size());
        students_.push_back(Student{entry.student_id, entry.name, Standing::missing, {}, std::nullopt});
    }
    // Marks where the roster ends, so that the sort below leaves the roster's own order alone.
    const auto roster_size = students_.size();
    // The name each student's newest attempt gave, with that attempt's time.
    std::map<std::string, std::pair<std::string, std::string>> names_given;

    std::error_code error;
    if (fs::is_directory(data_folder_, error)) {
        for (auto& file : records::read_record_files(data_folder_)) {
            // An unreadable file becomes a null value, which is not an object, and so ends in the
            // skipped count below, as does a record without a usable student number.
            const auto record = file.readable ? parse_ordered_json_input(file.text) : ordered_json();
            // The shipped samples show how records look; they are nobody's work.
            if (record.is_object() && records::is_sample_record(record)) continue;
            const auto student = record.is_object() ? student_text(record) : std::nullopt;
            if (!student) {
                ++skipped_;
                continue;
            }
            // emplace adds only a number not seen before, with the position the next push_back
            // will fill. The reference to the student is taken after that push, since growing the
            // vector would invalidate an earlier one.
            auto [place, added] = index.emplace(*student, students_.size());
            if (added) {
                const auto standing = roster.empty() ? Standing::submitted : Standing::not_in_roster;
                students_.push_back(Student{*student, "", standing, {}, std::nullopt});
            }
            auto& entry = students_[place->second];
            if (entry.standing == Standing::missing) entry.standing = Standing::submitted;
            entry.attempts.push_back(Attempt{std::move(file.name),
                                             string_at(record, records::SERVER_TIMESTAMP_KEY),
                                             records::record_points(record)});
            // An attempt without a name never replaces a name already given. Times are compared as
            // text, and on equal times the record read later wins.
            if (const auto name = string_at(record, "student_name"); !name.empty()) {
                auto& given = names_given[*student];
                if (given.second.empty() || entry.attempts.back().stamp >= given.first)
                    given = {entry.attempts.back().stamp, name};
            }
        }
    }
    // Students off the roster in the order of their numbers.
    std::sort(students_.begin() + static_cast<std::ptrdiff_t>(roster_size), students_.end(),
              [](const Student& a, const Student& b) { return a.student_id < b.student_id; });
    for (auto& student : students_) {
        // Attempts without a time come first, as an empty text sorts before others. The file name
        // settles equal times, so the order does not depend on how the files were read.
        std::stable_sort(student.attempts.begin(), student.attempts.end(),
                         [](const Attempt& a, const Attempt& b) {
                             return a.stamp != b.stamp ? a.stamp < b.stamp : a.file_name < b.file_name;
                         });
        // Must follow the sort, because counted is an index into the sorted attempts.
        student.counted = counted_attempt(student.attempts, counts_);
        if (student.name.empty()) {
            const auto given = names_given.find(student.student_id);
            if (given != names_given.end()) student.name = given->second.second;
        }
    }
}

// A file that is gone, no longer parses or is not an object adds to skipped_ and gives nothing;
// the caller decides whether the row stays with blanks or is dropped.
std::optional<ordered_json> Gradebook::read_again(int folder, const std::string& file_name) {
    const auto text = records::read_record_text(folder, file_name);
    auto record = text ? parse_ordered_json_input(*text) : ordered_json();
    if (!text || record.is_discarded() || !record.is_object()) {
        ++skipped_;
        return std::nullopt;
    }
    return record;
}

namespace {

// Two columns per question, three for a text question. add_question_cells pushes its cells in the
// same pattern; changing one alone would shift the columns that follow.
std::vector<std::string> question_headers(const records::AnswerKey& key) {
    std::vector<std::string> header;
    for (const auto& question : key.questions) {
        const auto id = spreadsheet_text(question.id);
        header.push_back(id + " 答案");
        header.push_back(id + " 得分");
        if (question.type == "text") header.push_back(id + " 评语");
    }
    return header;
}

std::string total_header(double full_mark) { return "总分（满分 " + number_text(full_mark) + "）"; }

}  // namespace

// A null record still pushes the full number of cells, all blank, so that the columns after the
// questions stay in place.
void Gradebook::add_question_cells(const ordered_json* record, std::vector<ResultCell>& cells) const {
    const auto* answers = member(record, "answers");
    const auto* points = member(record, "points");
    const auto* marks = member(record, records::MARKS_KEY);
    // Right and wrong as the server scores them, for questions that give no points.
    std::optional<records::QuizScore> scored;
    for (std::size_t i = 0; i < key_.questions.size(); ++i) {
        const auto& question = key_.questions[i];
        const auto* answer = member(answers, question.id);
        cells.push_back(answer ? text_cell(answer_text(*answer)) : ResultCell{});
        const auto* earned = member(points, question.id);
        // Tested first, because without a record a question worth no points would otherwise show
        // as wrong though nothing was handed in.
        if (!record) {
            cells.emplace_back();
        } else if (question.type == "text") {
            // Recorded points are shown even when they are 0; an answer without points awaits a
            // mark, and no answer leaves the cell blank.
            const bool answered = answer && !answer_text(*answer).empty();
            cells.push_back(earned && earned->is_number() ? number_cell(earned->get<double>())
                            : answered                    ? text_cell(AWAITING_MARK)
                                                          : ResultCell{});
        } else if (question.points > 0) {
            cells.push_back(earned && earned->is_number() ? number_cell(earned->get<double>())
                                                          : ResultCell{});
        } else {
            // Scored at the first question that needs it and reused for the rest of the record.
            // The result is read by the question's position in the key, and whatever is not true
            // shows as wrong.
            if (!scored) scored = records::score_answers(key_, answers ? *answers : ordered_json());
            cells.push_back(text_cell(scored->correct[i] == true ? RIGHT : WRONG));
        }
        if (question.type == "text") {
            const auto* mark = member(marks, question.id);
            const auto* comment = member(mark, "comment");
            cells.push_back(comment && comment->is_string() ? text_cell(comment->get<std::string>())
                                                            : ResultCell{});
        }
    }
}

std::vector<std::string> Gradebook::grade_header() const {
    std::vector<std::string> header{"学号", "姓名", "状态"};
    for (auto& title : question_headers(key_)) header.push_back(std::move(title));
    for (const auto* title : {"", "得分率", "提交次数", "计分的提交时间"}) header.push_back(title);
    // The total's title depends on the full mark, so it replaces the empty placeholder fourth from
    // the end: one text question makes 3 + 3 + 4 = 10 titles, and the total lands at index 6.
    header[header.size() - 4] = total_header(full_mark_);
    return header;
}

// Every student gets a row, even without a folder or a readable record. The cells are reused for
// the next row, so a sink that keeps them must copy.
void Gradebook::for_each_grade_row(const RowSink& row) {
    std::optional<OpenFolder> folder;
    std::error_code error;
    if (fs::is_directory(data_folder_, error)) folder.emplace(data_folder_);
    std::vector<ResultCell> cells;
    for (const auto& student : students_) {
        cells.clear();
        cells.push_back(text_cell(student.student_id));
        cells.push_back(text_cell(student.name));
        cells.push_back(text_cell(standing_text(student.standing)));
        std::optional<ordered_json> record;
        if (student.counted && folder)
            record = read_again(folder->descriptor(), student.attempts[*student.counted].file_name);
        add_question_cells(record ? &*record : nullptr, cells);
        const auto* attempt = student.counted ? &student.attempts[*student.counted] : nullptr;
        // The total comes from the first reading and the answers from the second; if the second
        // fails, the total stays blank too. A record implies a counted attempt, so the pointer is
        // not null here.
        if (record && attempt->points) {
            cells.push_back(number_cell(*attempt->points));
            cells.push_back(percent_cell(*attempt->points, full_mark_));
        } else {
            cells.emplace_back();
            cells.emplace_back();
        }
        cells.push_back(number_cell(static_cast<double>(student.attempts.size())));
        cells.push_back(attempt ? text_cell(attempt->stamp) : ResultCell{});
        row(cells);
    }
}

std::vector<std::string> Gradebook::attempt_header() const {
    std::vector<std::string> header{"学号", "姓名", "提交时间", "第几次", "计入成绩"};
    for (auto& title : question_headers(key_)) header.push_back(std::move(title));
    header.push_back(total_header(full_mark_));
    header.push_back("得分率");
    header.push_back("附件");
    return header;
}

void Gradebook::for_each_attempt_row(const RowSink& row) {
    std::error_code error;
    if (!fs::is_directory(data_folder_, error)) return;
    const OpenFolder folder(data_folder_);
    std::vector<ResultCell> cells;
    for (const auto& student : students_) {
        for (std::size_t i = 0; i < student.attempts.size(); ++i) {
            const auto& attempt = student.attempts[i];
            const auto record = read_again(folder.descriptor(), attempt.file_name);
            // A record that cannot be reread gets no row, but the others keep their numbers: with
            // the second of three gone, the rows say 1 and 3.
            if (!record) continue;
            cells.clear();
            cells.push_back(text_cell(student.student_id));
            cells.push_back(text_cell(student.name));
            cells.push_back(text_cell(attempt.stamp));
            cells.push_back(number_cell(static_cast<double>(i + 1)));
            cells.push_back(text_cell(student.counted == i ? "是" : "否"));
            add_question_cells(&*record, cells);
            if (attempt.points) {
                cells.push_back(number_cell(*attempt.points));
                cells.push_back(percent_cell(*attempt.points, full_mark_));
            } else {
                cells.emplace_back();
                cells.emplace_back();
            }
            std::string uploads;
            for (const auto& upload : records::record_uploads(*record)) {
                // Only a path starting with "/" can follow upload_origin_; others are left out.
                // The empty test comes first because front() on an empty string is undefined.
                if (upload.url.empty() || upload.url.front() != '/') continue;
                if (!uploads.empty()) uploads += '\n';
                uploads += upload_origin_ + server::percent_encode_path(upload.url);
            }
            cells.push_back(text_cell(uploads));
            row(cells);
        }
    }
}

json gradebook_json(const Gradebook& gradebook) {
    json students = json::array();
    for (const auto& student : gradebook.students()) {
        // The nulls give each student the same keys, whether or not an attempt counts.
        json entry = {{"student_id", student.student_id},
                      {"name", student.name},
                      {"status", std::string(standing_text(student.standing))},
                      {"attempts", student.attempts.size()},
                      {"counted", nullptr},
                      {"total", nullptr},
                      {"percent", nullptr}};
        if (student.counted) {
            const auto& attempt = student.attempts[*student.counted];
            entry["counted"] = attempt.file_name;
            if (attempt.points) {
                entry["total"] = *attempt.points;
                // Not rounded, unlike the table's percent text: 17 of 24 gives 70.8333. Without a
                // positive full mark the percent stays null, which also avoids dividing by zero.
                if (gradebook.full_mark() > 0)
                    entry["percent"] = 100 * *attempt.points / gradebook.full_mark();
            }
        }
        students.push_back(std::move(entry));
    }
    json questions = json::array();
    for (const auto& question : gradebook.key().questions)
        questions.push_back({{"id", question.id}, {"type", question.type}, {"points", question.points}});
    // The rule is taken from the task settings' own JSON, so that both spell it the same way.
    return {{"full_mark", gradebook.full_mark()},
            {"counts",
             records::task_settings_json(records::TaskSettings{.counts = gradebook.counts()})["counts"]},
            {"questions", std::move(questions)},
            {"students", std::move(students)}};
}

}  // namespace tavrin::results
