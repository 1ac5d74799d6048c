/*
 * Turns a folder of JSON record files into a table with a row per record and a column per answer
 * key. The constructor scans the files for their keys and times of storing, and from these fixes
 * the row order, the columns and the header. for_each_row then reads the files again one at a
 * time, so that names and keys stay in memory but not the records. Both passes add to one count of
 * skipped records.
 */
#include "results/result_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/json_input.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "records/record_store.h"
#include "server/router.h"

namespace tavrin::results {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Keys the store writes into every record; they have columns of their own or none.
bool is_store_key(std::string_view key) { return records::is_identity_key(key) || records::is_server_key(key); }

// Spreadsheet programs can take a cell beginning with one of these characters as a formula, so
// spreadsheet_text puts an apostrophe before such text.
bool starts_formula(std::string_view text) {
    if (text.empty()) return false;
    switch (text.front()) {
        case '=':
        case '+':
        case '-':
        case '@':
        case '\t':
        case '\r':
            return true;
        default:
            return false;
    }
}

// UTF-16 units of the UTF-8 sequence that starts with `lead`.
std::size_t utf16_units(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

// The top-level keys of a record in their order and its time of storing, read without
// building the record.
struct KeyScan : nlohmann::json_sax<json> {
    bool is_object = false;
    // Counts the open objects and arrays. At 1 the scan is directly inside the record, where its
    // keys and time of storing are found.
    int depth = 0;
    std::vector<std::string> keys;
    std::string current_key;
    std::string stamp;
    bool sample = false;  // the record is one of the shipped samples

    // Receives the text of a string value and null for other values, so a time of storing that is
    // not a string leaves stamp empty. Returning true lets the parser go on.
    bool top(const std::string* text) {
        if (depth == 1 && current_key == records::SERVER_TIMESTAMP_KEY) stamp = text ? *text : std::string();
        return true;
    }
    bool null() override { return top(nullptr); }
    bool boolean(bool value) override {
        if (depth == 1 && current_key == records::SAMPLE_KEY) sample = value;
        return top(nullptr);
    }
    bool number_integer(number_integer_t) override { return top(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return top(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return top(nullptr); }
    bool string(string_t& value) override { return top(&value); }
    bool binary(binary_t&) override { return top(nullptr); }
    bool start_object(std::size_t) override {
        // At depth 0 the value is the whole file, so an array of objects is not taken for a
        // record.
        if (depth == 0) is_object = true;
        // Runs before depth is raised, so that an object stored under a top-level key is still
        // seen as that key's value.
        top(nullptr);
        ++depth;
        return true;
    }
    bool key(string_t& value) override {
        // Nested keys are left out: {"a": {"b": 1}, "c": 2} gives a and c.
        if (depth == 1) {
            current_key = value;
            keys.push_back(value);
        }
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override {
        top(nullptr);
        ++depth;
        return true;
    }
    bool end_array() override { return --depth, true; }
    // Returning false ends the scan without an exception; sax_parse then returns false and the
    // file is counted as skipped.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

class Folder {
  public:
    explicit Folder(const fs::path& path) : directory_(::opendir(path.c_str())) {
        if (!directory_) throw std::runtime_error("无法读取数据目录: " + std::string(std::strerror(errno)));
    }
    ~Folder() { ::closedir(directory_); }
    // A copy would close the same directory a second time. The descriptor belongs to the DIR as
    // well, so users of descriptor() must not close it.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int descriptor() const { return ::dirfd(directory_); }

  private:
    DIR* directory_;
};

ResultCell value_cell(const ordered_json& value) {
    ResultCell cell;
    switch (value.type()) {
        case ordered_json::value_t::null:
            return cell;
        case ordered_json::value_t::string:
            cell.text = spreadsheet_text(value.get_ref<const std::string&>());
            return cell;
        case ordered_json::value_t::boolean:
            cell.text = value.get<bool>() ? "true" : "false";
            return cell;
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
        case ordered_json::value_t::number_float: {
            // Numbers the data platform stored are plain numbers; a workbook keeps them as
            // numbers when a double holds them exactly.
            cell.text = value.dump();
            const auto number = value.get<double>();
            // An integer such as 123456789012345678 lies past this bound, so number stays unset
            // and the workbook gets its digits as text.
            const bool exact = value.is_number_float() || std::fabs(number) <= 9007199254740992.0;
            if (std::isfinite(number) && exact) cell.number = number;
            return cell;
        }
        default:
            cell.text = spreadsheet_text(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
            return cell;
    }
}

}  // namespace

std::string spreadsheet_text(std::string_view text) {
    std::string out;
    if (starts_formula(text)) out += '\'';
    // Walk as far as the limit allows; only a text that goes past it is cut.
    std::size_t units = out.size();
    // Were the limit 10, ten plain letters would be kept whole. With eleven, cut_end is set at 4,
    // where a further letter would use the room kept for the marker, and the last letter goes past
    // the limit: the result is four letters and the marker.
    std::size_t end = 0;
    std::size_t cut_end = std::string_view::npos;  // where the text ends when it must be cut
    const std::size_t marker_units = 6;
    while (end < text.size()) {
        const auto lead = static_cast<unsigned char>(text[end]);
        std::size_t length = 1;
        // Steps over a whole UTF-8 sequence, so that a cut never falls inside a character.
        while (end + length < text.size() && is_continuation_byte(text[end + length]))
            ++length;
        const auto added = utf16_units(lead);
        if (cut_end == std::string_view::npos && units + added > MAX_CELL_CHARACTERS - marker_units)
            cut_end = end;
        if (units + added > MAX_CELL_CHARACTERS) {
            out.append(text.substr(0, cut_end));
            out.append(CUT_MARKER);
            return out;
        }
        units += added;
        end += length;
    }
    out.append(text);
    return out;
}

std::string skipped_note(std::size_t skipped) {
    return "已跳过 " + std::to_string(skipped) + " 条无法读取的记录";
}

ResultTable::ResultTable(fs::path data_folder, std::string upload_origin)
    : data_folder_(std::move(data_folder)), upload_origin_(std::move(upload_origin)) {
    const Folder folder(data_folder_);
    std::unordered_map<std::string, std::uint32_t> key_ids;
    std::vector<std::string> key_names;
    std::vector<std::vector<std::uint32_t>> record_keys;
    for (auto& name : records::record_file_names(data_folder_)) {
        const auto text = records::read_record_text(folder.descriptor(), name);
        KeyScan scan;
        // A bad file is counted and passed over, so it does not stop the table. The depth check
        // comes first and keeps deeply nested text from the parser.
        if (!text || !json_depth_within(*text) || !json::sax_parse(*text, &scan) || !scan.is_object) {
            ++skipped_;
            continue;
        }
        // Made-up students of the starter courseware are no part of the class's results.
        if (scan.sample) continue;
        std::vector<std::uint32_t> ids;
        for (auto& key : scan.keys) {
            if (is_store_key(key)) continue;
            // Each key name gets a number at its first appearance, and emplace leaves a number
            // already given unchanged. Records then hold small numbers instead of repeated
            // strings.
            const auto [found, added] = key_ids.emplace(key, static_cast<std::uint32_t>(key_names.size()));
            if (added) key_names.push_back(key);
            ids.push_back(found->second);
        }
        records_.push_back(Record{std::move(name), std::move(scan.stamp)});
        record_keys.push_back(std::move(ids));
    }

    // Newest first; records without a time go last, ties keep the folder's order.
    std::vector<std::size_t> order(records_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // The times are compared as text. An empty one is less than any other and so ends up last
        // in this falling order.
        return records_[a].sort_key > records_[b].sort_key;
    });
    std::vector<Record> sorted;
    sorted.reserve(records_.size());
    // Columns take the key order of the newest record, and older records append what is new: q1,
    // q3 in the newest and q1, q2 in the next give q1, q3, q2.
    std::vector<bool> placed(key_names.size(), false);
    for (const auto index : order) {
        sorted.push_back(std::move(records_[index]));
        for (const auto id : record_keys[index]) {
            if (placed[id]) continue;
            placed[id] = true;
            keys_.push_back(key_names[id]);
        }
    }
    records_ = std::move(sorted);

    // for_each_row fills its cells by position in this same order, so a column added or moved here
    // must be added or moved there too.
    header_.push_back("student_id");
    header_.push_back("提交时间");
    for (const auto& key : keys_) header_.push_back(spreadsheet_text(key));
    header_.push_back("附件");
}

void ResultTable::for_each_row(const std::function<void(const std::vector<ResultCell>&)>& row) {
    const Folder folder(data_folder_);
    // One buffer serves all rows, so the callback must copy what it wants to keep. Every slot is
    // assigned again for each record, or a missing key would show the previous record's value.
    std::vector<ResultCell> cells(header_.size());
    for (const auto& record : records_) {
        const auto text = records::read_record_text(folder.descriptor(), record.file_name);
        const auto value = text ? parse_ordered_json_input(*text) : ordered_json(nullptr);
        // A file can vanish or change after the constructor has scanned it. It then gives no row
        // and adds to the count the constructor began, which is not reset between calls.
        if (!text || value.is_discarded() || !value.is_object()) {
            ++skipped_;
            continue;
        }
        std::size_t column = 0;
        const auto field = [&](std::string_view key) -> const ordered_json* {
            const auto found = value.find(std::string(key));
            return found == value.end() ? nullptr : &*found;
        };
        const auto* student = field("student_id");
        cells[column++] = student ? value_cell(*student) : ResultCell{};
        const auto* stamp = field(records::SERVER_TIMESTAMP_KEY);
        cells[column++] = stamp ? value_cell(*stamp) : ResultCell{};
        for (const auto& key : keys_) {
            const auto* item = field(key);
            cells[column++] = item ? value_cell(*item) : ResultCell{};
        }
        std::string uploads;
        for (const auto& upload : records::record_uploads(value)) {
            // The origin can be put only before a path that starts with a slash, so other uploads
            // are left out.
            if (upload.url.empty() || upload.url.front() != '/') continue;
            // Addresses go one to a line, and the line break makes the workbook writer wrap the
            // cell.
            if (!uploads.empty()) uploads += '\n';
            uploads += upload_origin_ + server::percent_encode_path(upload.url);
        }
        cells[column++] = ResultCell{spreadsheet_text(uploads), std::nullopt};
        row(cells);
    }
}

}  // namespace tavrin::results
