// The route table. Patterns are paths with variables that fill whole segments:
// "<filename>" and "<task_id>" match one segment, "<path>" matches the rest of the path (one
// or more characters, not starting with "/"). Fixed segments beat variables in the same place
// whatever the order of registration; a GET rule also answers HEAD; a POST for a path without
// a POST rule answers 405.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace tavrin::server {

using Handler = std::function<Response(const Request&)>;

enum class Method { get, post };

// The reply family a route uses for failures the listener detects before the handler runs
// (a body that is too large or malformed).
enum class Envelope {
    success_message,  // {"success": false, "message": text}
    success_error,    // {"success": false, "error": text}
    error_only,       // {"error": text}
    plain_text,       // a short text page
};

// Who may use a route. On the teacher's origin, requests from this machine and from paired
// devices are the teacher's; on the classroom's origin every request has a student's rights,
// whoever sends it, because any page of the courseware may have sent it.
enum class Access {
    everyone,
    teacher,
    ai_tool,  // the teacher's, and students' too while the teacher lets students use the AI tools
    pairing,  // anyone on the teacher's origin: it is how a device becomes the teacher's
};

// Which origin serves a route. The classroom's origin (8000 and 8080) serves the courseware
// and the students' routes; the teacher's origin (its own port) serves the shipped teacher
// pages and the teacher's routes, plus the reads those pages need. A route asked for on the
// other origin answers 404, or for a page a redirect to the origin that serves it.
enum class Served { classroom, teacher, both };

// The body types a state-changing route accepts. Browsers send only form types and text/plain
// across sites without asking first, so a JSON route that insists on application/json cannot
// be reached by another site's form.
enum class BodyType { any, json, form, json_or_form };

// How long a route's handler may take. Slow routes (those that wait for an AI provider, the
// localizer, speech, document reading) run on their own bounded pool, so that a class waiting
// for AI answers never holds up page loads and submissions. Immediate routes never wait for
// anything but the local disk (published files and folder pages): the listener runs them on
// the connection's own I/O thread, without the hop to a pool and back.
enum class Pace { quick, slow, immediate };

struct RoutePolicy {
    Access access = Access::everyone;
    BodyType body = BodyType::any;
    Pace pace = Pace::quick;
    // Whether the route changes something or spends the teacher's money; POST routes always do.
    bool changes_state = false;
    Served served = Served::classroom;
    // A page a browser opens (rather than a route a script calls): asked for on the wrong
    // origin, it redirects to the right one.
    bool page = false;
};

// A request that the gate turns away before its handler runs: a failure in the route's
// envelope, or a redirect to `location` when one is set.
struct Refusal {
    int status;
    std::string text;
    std::string location = {};
};

// Decides, before a route's handler runs, whether the request may use it.
using Gate = std::function<std::optional<Refusal>(const Request&, Method, const RoutePolicy&)>;

class Router {
  public:
    void add(Method method, std::string_view pattern, Handler handler, Envelope envelope);
    void get(std::string_view pattern, Handler handler, Envelope envelope = Envelope::plain_text) {
        add(Method::get, pattern, std::move(handler), envelope);
    }
    void post(std::string_view pattern, Handler handler, Envelope envelope = Envelope::success_message) {
        add(Method::post, pattern, std::move(handler), envelope);
    }

    // Sets the policy of an added rule; throws when no rule has that method and pattern, so a
    // misspelt table fails at start-up rather than leaving a route open.
    void set_policy(Method method, std::string_view pattern, RoutePolicy policy);
    void set_gate(Gate gate) { gate_ = std::move(gate); }

    // The gate's verdict for the request, as a reply in the envelope of its rule; nothing when
    // it may go on. The listener asks before it reads a body, so a refused upload is not stored.
    std::optional<Response> admission(const Request& request) const;

    // The pace of the rule that would handle the request (quick when there is none).
    Pace pace_of(const Request& request) const;
    // Called with every request before it is dispatched, on the thread that runs its handler.
    void set_observer(std::function<void(const Request&)> observer) { observer_ = std::move(observer); }

    // Finds the rule for the request (whose `path` is already decoded), fills its
    // path_params, passes it through the gate and runs the handler. A handler's exception becomes the generic
    // 500 page.
    Response dispatch(Request& request) const;

    // A failure reply in the envelope of the rule that would handle the request.
    Response rejection(const Request& request, int status, const std::string& text) const;

    struct Segment {
        enum class Kind { variable_rest, variable, fixed } kind;
        std::string text;  // the fixed text or the variable's name
    };
    struct Rule {
        Method method;
        std::string pattern;
        std::vector<Segment> segments;
        Handler handler;
        Envelope envelope;
        RoutePolicy policy;
    };
    // The rule that handles the request (whose `path` is decoded), or nothing; fills its
    // path_params. A caller that asks several questions about one request finds the rule once
    // and passes it to the overloads below, which answer as the ones above.
    const Rule* route(Request& request) const;
    std::optional<Response> admission(const Request& request, const Rule* rule) const;
    static Pace pace_of(const Rule* rule) { return rule ? rule->policy.pace : Pace::quick; }
    Response dispatch(Request& request, const Rule* rule) const;

    // Every rule in the order of registration.
    const std::vector<Rule>& rules() const { return rules_; }

  private:
    const Rule* find(Method method, const std::string& path,
                     std::map<std::string, std::string>& params) const;
    std::vector<Rule> rules_;
    Gate gate_;
    std::function<void(const Request&)> observer_;
};

// Percent-decoding of a path ("+" stays "+"). Nothing when an escape is malformed or the
// result is not valid UTF-8 or holds a NUL.
std::optional<std::string> percent_decode_path(std::string_view text);

// application/x-www-form-urlencoded pairs ("+" is a space); undecodable bytes are replaced.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Percent-encodes everything but unreserved characters and "/" (for Location headers).
std::string percent_encode_path(std::string_view text);

}  // namespace tavrin::server
