// The stored form of a submission: one JSON object per file, written by the record store
// alone. The keys the store writes itself are named here once; every reader of records (the
// list route, the results board, the exports, the upload archive) takes them from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/local_time.h"

namespace tavrin::records {

// Written by the store into every record: when the server stored it, and the uploads it kept.
inline constexpr std::string_view SERVER_TIMESTAMP_KEY = "_server_timestamp";
inline constexpr std::string_view FILES_KEY = "_files";
// The digest of the token of the device that sent the record (see student_devices.h): a
// private task shows a student only the records of its own device.
inline constexpr std::string_view DEVICE_KEY = "_device";
// Set to true in the sample records that the starter courseware ships, so that a made-up
// student never counts in the class's figures, exports or archives. Only the shipped files
// carry it: a submission's own value is dropped like every key the store writes.
inline constexpr std::string_view SAMPLE_KEY = "_sample";
// The teacher's marks of free-text answers, {"q3": {"points": 8, "comment": "…"}}: written by
// the mark route alone, so a student cannot hand in a mark of their own.
inline constexpr std::string_view MARKS_KEY = "_marks";
// Added to each record of a listing (never stored): the record's file name, by which it is
// deleted.
inline constexpr std::string_view FILE_NAME_KEY = "_filename";

// Keys only the store writes. A client's values would let a record point the teacher at a
// planted file or fake its time, so a submission's own values for them are dropped.
bool is_server_key(std::string_view key);
// Whether a record is one of the shipped samples (its SAMPLE_KEY is true).
bool is_sample_record(const nlohmann::ordered_json& record);
bool is_sample_record(const nlohmann::json& record);

// The identity the store writes into every record: teacher, activity_id, task_name, student_id.
bool is_identity_key(std::string_view key);

// A stored record's text: 2-space indent, ": " after keys, non-ASCII as it is, no final line
// break; floats as the shortest text that reads back as the same value.
std::string record_file_text(const nlohmann::ordered_json& record);

// A record's SERVER_TIMESTAMP_KEY is its `iso_local_timestamp`, and record and upload names
// begin with their `name_timestamp` (base/local_time.h).

// One upload as a record lists it under FILES_KEY. Fields that are missing or not text are
// empty (a size that is not a whole number counts as 0); `saved_name` is also empty unless it is a plain file name of the task's uploads
// folder (no separator, not "." or "..", no NUL), so that a hand-edited record cannot name a
// file elsewhere.
struct RecordUpload {
    std::string original_name;
    std::string saved_name;
    std::string url;
    std::uint64_t size = 0;
};
std::vector<RecordUpload> record_uploads(const nlohmann::ordered_json& record);

}  // namespace tavrin::records
