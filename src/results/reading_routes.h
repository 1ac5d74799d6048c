// The teacher's routes of the AI reading of a quiz's free-text answers (see answer_reading.h).
// Each names the question by JSON body or query {teacher, activity_id, question}.
//
//   POST "/api/reading/start"     reads the question's answers on the slow pool and answers
//                                 when the reading has ended: the themes, unthemed answers and
//                                 suggestions with the records their labels stand for, or the
//                                 failure (502, with the provider's words) or the cancellation
//   GET  "/api/reading/progress"  the state, answers done of the total, where the answers are
//                                 sent, and the last finished reading
//   POST "/api/reading/cancel"    ends the running reading before its next call
//   POST "/api/reading/accept"    {…, "items": [{"label", "points"?, "feedback"?}]}: stores the
//                                 suggestions (or the teacher's edits of them) as the teacher's
//                                 marks of the records, as the mark route does
#pragma once

#include <memory>

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::results {

void register_reading_routes(server::Router& router, const server::RouteContext& context);

}  // namespace tavrin::results
