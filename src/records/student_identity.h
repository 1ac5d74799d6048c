// How a student is named in the records. What a phone's input method types is brought to one
// form, so that "０３０１" (full-width digits) and "0301" are the same student, and a name that
// would break a record's file name, a CSV row or a spreadsheet cell is refused before anything
// is stored.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tavrin::records {

// The most characters a student number or name may have.
inline constexpr std::size_t MAX_IDENTITY_CHARACTERS = 64;

// Why an identity was refused, as the student's page shows it.
struct IdentityRefusal {
    std::string message;
};

// A student number in its one form: NFKC (full-width digits and letters become ASCII, the
// ideographic space a space), spaces trimmed at both ends. Refused when it is not UTF-8, holds
// a control character, is empty after trimming, or has more than MAX_IDENTITY_CHARACTERS.
std::variant<std::string, IdentityRefusal> normalized_student_id(std::string_view text);

// A student's name in the same way, but kept as typed apart from trimming (a name may hold
// full-width letters on purpose). An empty name is allowed.
std::variant<std::string, IdentityRefusal> checked_student_name(std::string_view text);

}  // namespace tavrin::records
