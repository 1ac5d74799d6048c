// The gradebook of a task the server scores (a quiz with its key): one row per student of the
// teacher's roster, those who did not submit included, each with the attempt that counts under
// the task's rule (first, last or best), its answers and points per question, the total, the
// percent of the full mark and the number of attempts; and the list of every attempt. The
// records are read once for who tried when with what total, and again row by row while a
// table is written, so that a task of any size is exported with little memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/assessment.h"
#include "records/roster.h"
#include "results/result_table.h"

namespace tavrin::results {

// Where a student stands: handed in, on the roster without an attempt, or handed in under a
// number the roster does not have (only said when there is a roster).
enum class Standing { submitted, missing, not_in_roster };
std::string_view standing_text(Standing standing);

class Gradebook {
  public:
    struct Attempt {
        std::string file_name;
        std::string stamp;             // the time of storing, empty when missing
        std::optional<double> points;  // the points the record earned (teacher's marks included)
    };
    struct Student {
        std::string student_id;
        std::string name;  // the roster's, else the name the last attempt gave
        Standing standing = Standing::missing;
        std::vector<Attempt> attempts;       // oldest first
        std::optional<std::size_t> counted;  // the attempt that counts
    };
    using RowSink = std::function<void(const std::vector<ResultCell>&)>;

    // Reads the attempts in `data_folder` (a missing folder holds none). `upload_origin` is put
    // before the uploads' addresses in the list of attempts. Throws when the folder cannot be
    // read.
    Gradebook(std::filesystem::path data_folder, records::AnswerKey key,
              const std::vector<records::RosterEntry>& roster, records::CountedAttempt counts,
              std::string upload_origin);

    // Roster students in the roster's order, then the others in the order of their numbers.
    const std::vector<Student>& students() const { return students_; }
    const records::AnswerKey& key() const { return key_; }
    double full_mark() const { return full_mark_; }
    records::CountedAttempt counts() const { return counts_; }

    // The table of students: header and rows (the counted attempts are read again).
    std::vector<std::string> grade_header() const;
    void for_each_grade_row(const RowSink& row);
    // The table of every attempt, student by student, oldest first.
    std::vector<std::string> attempt_header() const;
    void for_each_attempt_row(const RowSink& row);

    // Records skipped so far: not JSON, not an object, unreadable or gone since the first
    // reading.
    std::size_t skipped() const { return skipped_; }

  private:
    std::optional<nlohmann::ordered_json> read_again(int folder, const std::string& file_name);
    void add_question_cells(const nlohmann::ordered_json* record, std::vector<ResultCell>& cells) const;

    std::filesystem::path data_folder_;
    records::AnswerKey key_;
    records::CountedAttempt counts_;
    std::string upload_origin_;
    double full_mark_ = 0;
    std::vector<Student> students_;
    std::size_t skipped_ = 0;
};

// The gradebook as the board reads it: the full mark, the rule, and per student the number,
// name, standing, attempts, the counted attempt's file name, total and percent.
nlohmann::json gradebook_json(const Gradebook& gradebook);

}  // namespace tavrin::results
