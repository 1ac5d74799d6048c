/*
 * Turns a record's JSON into the text that is stored, and reads its upload list back out of a
 * parsed record. Writing is one recursive walk that lays out objects and arrays itself and leaves
 * every scalar except floats to the JSON library. Reading is lenient: a missing or mistyped field
 * becomes an empty value instead of an error. The functions share no state, so they can be called
 * in any order.
 */
#include "records/record_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/number_text.h"

namespace tavrin::records {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// `depth` is the level of the line on which the value starts. The caller has already written that
// line's indent, so only inner lines and the closing bracket are indented here. At depth 0,
// {"a":[1]} puts "a" after 2 spaces, 1 after 4 and "]" after 2.
void write_record_value(std::string& out, const ordered_json& value, int depth) {
    const auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
    switch (value.type()) {
        case ordered_json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ",\n";
                first = false;
                indent(depth + 1);
                // Wrapping the key in a JSON string gives it quotes and escapes. The replace
                // handler substitutes invalid UTF-8, where the default handler would throw.
                out += ordered_json(key).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
                out += ": ";
                write_record_value(out, item, depth + 1);
            }
            out += "\n";
            indent(depth);
            out += "}";
            return;
        }
        case ordered_json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ",\n";
                first = false;
                indent(depth + 1);
                write_record_value(out, item, depth + 1);
            }
            out += "\n";
            indent(depth);
            out += "]";
            return;
        }
        case ordered_json::value_t::number_float:
            out += shortest_float_text(value.get<double>());
            return;
        default:
            out += value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The type is tested first because get<std::string>() throws on a number or null.
std::string text_of(const ordered_json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

bool is_server_key(std::string_view key) {
    return key == FILES_KEY || key == SERVER_TIMESTAMP_KEY || key == DEVICE_KEY || key == SAMPLE_KEY ||
           key == MARKS_KEY;
}

namespace {
template <class Json>
bool sample_mark(const Json& record) {
    if (!record.is_object()) return false;
    const auto found = record.find(std::string(SAMPLE_KEY));
    return found != record.end() && found->is_boolean() && found->template get<bool>();
}
}  // namespace

bool is_sample_record(const ordered_json& record) { return sample_mark(record); }
bool is_sample_record(const nlohmann::json& record) { return sample_mark(record); }

bool is_identity_key(std::string_view key) {
    return key == "teacher" || key == "activity_id" || key == "task_name" || key == "student_id";
}

std::string record_file_text(const ordered_json& record) {
    std::string out;
    write_record_value(out, record, 0);
    return out;
}

std::vector<RecordUpload> record_uploads(const ordered_json& record) {
    std::vector<RecordUpload> uploads;
    if (!record.is_object()) return uploads;
    const auto files = record.find(std::string(FILES_KEY));
    if (files == record.end() || !files->is_array()) return uploads;
    for (const auto& file : *files) {
        if (!file.is_object()) continue;
        RecordUpload upload{text_of(file, "original_name"), text_of(file, "saved_name"), text_of(file, "url"), 0};
        // The entry stays in the list with its name cleared: its size still counts in
        // uploaded_bytes, while remove passes over it.
        if (!is_plain_name(upload.saved_name)) upload.saved_name.clear();
        // A negative size must not reach the conversion: -1 would become 18446744073709551615.
        if (const auto size = file.find("size"); size != file.end() && size->is_number_unsigned())
            upload.size = size->get<std::uint64_t>();
        uploads.push_back(std::move(upload));
    }
    return uploads;
}

}  // namespace tavrin::records
