// What a failed call to an AI provider means for a teacher: the common failures (a refused
// key, an address that cannot be reached, no answer in time, too many requests) get a plain
// explanation that says where to look; the technical detail is kept beside it.
#pragma once

#include <string>
#include <string_view>

#include "ai/http_transfer.h"

namespace tavrin::ai {

enum class ProviderProblem {
    none,          // the call succeeded
    rejected_key,  // 401 or 403
    unreachable,   // refused connection or unknown host
    timed_out,     // no answer within the time-out
    rate_limited,  // 429
    broken_off,    // the connection broke in the middle of an answer that had begun
    other,         // any other failure: the detail alone
};

// The problem behind a transfer's result (a transport failure, or the reply's status).
ProviderProblem classify_provider_result(const HttpResult& result);
ProviderProblem problem_for_status(long status);

// The plain explanation of a problem; empty for none and other. `timeout_seconds` is the
// time-out of the call that timed out.
std::string provider_problem_explanation(ProviderProblem problem, long timeout_seconds);

// "{explanation}\n详情: {detail}", or the detail alone when the problem has no explanation.
std::string explained_provider_failure(ProviderProblem problem, long timeout_seconds,
                                       std::string_view detail);

// Whether the problem is one the AI settings can fix (the button that opens them is offered).
bool settings_can_fix(ProviderProblem problem);

}  // namespace tavrin::ai
