/*
 * Splits patterns into segments, picks the most specific rule for a request and runs its handler
 * behind the gate. A caller can find the rule once with route() and pass it to admission(),
 * pace_of() and dispatch(), while the overloads without a rule look it up themselves. Rule
 * pointers lead into `rules_`, so adding a rule can leave earlier ones dangling, and as nothing
 * here locks, the table, gate and observer must be complete before several threads use the router.
 */
#include "server/router.h"

#include "app/console.h"
#include "base/percent_coding.h"
#include "base/utf8.h"

#include <stdexcept>

namespace tavrin::server {

using tavrin::is_valid_utf8;
using tavrin::replace_invalid_utf8;

namespace {

// Drops the first character unseen, so a pattern must start with "/". "/task/<id>" becomes fixed
// "task" and variable "id"; "/" becomes an empty list, which match() treats as the root path
// alone.
std::vector<Router::Segment> split_pattern(std::string_view pattern) {
    std::vector<Router::Segment> segments;
    if (pattern == "/") return segments;
    std::size_t position = 1;
    // With `<=`, a trailing slash yields one more, empty fixed segment: "/a/" becomes "a" and "",
    // and so matches "/a/" but not "/a".
    while (position <= pattern.size()) {
        auto end = pattern.find('/', position);
        if (end == std::string_view::npos) end = pattern.size();
        const auto text = pattern.substr(position, end - position);
        if (text.size() > 2 && text.front() == '<' && text.back() == '>') {
            const std::string name(text.substr(1, text.size() - 2));
            segments.push_back(
                {name == "path" ? Router::Segment::Kind::variable_rest : Router::Segment::Kind::variable,
                 name});
        } else {
            segments.push_back({Router::Segment::Kind::fixed, std::string(text)});
        }
        position = end + 1;
    }
    return segments;
}

// Matches the path against the segments; fills params. The path starts with "/".
// The values a rule's variables take: views into the path, named by the rule's segments.
using Captures = std::vector<std::pair<const std::string*, std::string_view>>;

// Walks path and segments together. The captures point into both, so both must outlive them, and
// after a false result they may hold leftovers. An empty path makes substr(1) throw when the rule
// has segments.
bool match(const std::vector<Router::Segment>& segments, std::string_view path, Captures& captures) {
    captures.clear();
    if (segments.empty()) return path == "/";
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        // Takes everything left, slashes included, and ends the match, so segments after "<path>"
        // in a pattern would never be compared.
        if (segment.kind == Router::Segment::Kind::variable_rest) {
            if (rest.empty() || rest.front() == '/') return false;
            captures.emplace_back(&segment.text, rest);
            return true;
        }
        const auto end = rest.find('/');
        const auto text = rest.substr(0, end);
        if (segment.kind == Router::Segment::Kind::fixed) {
            if (text != segment.text) return false;
        } else {
            if (text.empty()) return false;
            captures.emplace_back(&segment.text, text);
        }
        const bool last = i + 1 == segments.size();
        // The last segment must also end the path: "/task/<id>" refuses "/task/7/x" because a
        // slash follows the "7".
        if (last) return end == std::string_view::npos;
        if (end == std::string_view::npos) return false;
        rest = rest.substr(end + 1);
    }
    return false;
}

// Whether rule a is more specific than rule b: at the first place where their kinds differ,
// the fixed segment wins over a variable, and a one-segment variable over the rest variable.
bool more_specific(const Router::Rule& a, const Router::Rule& b) {
    const auto count = std::min(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Relies on the order in which Segment::Kind declares its values, from variable_rest up to
        // fixed; reordering that enum changes which rule wins. For "/task/new", the rule
        // "/task/new" beats "/task/<id>" at the second segment.
        if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind > b.segments[i].kind;
    }
    return a.segments.size() > b.segments.size();
}

// GET and HEAD share the GET rules; other methods than these and POST have no rules.
std::optional<Method> method_of(const std::string& name) {
    if (name == "GET" || name == "HEAD") return Method::get;
    if (name == "POST") return Method::post;
    return std::nullopt;
}

std::string decode_form_component(std::string_view text) {
    return replace_invalid_utf8(percent_decode(text, PlusSign::space));
}

}  // namespace

std::optional<std::string> percent_decode_path(std::string_view text) {
    auto out = percent_decode_strict(text);
    // The checks need the decoded text, since "%00" becomes a NUL only there, and a NUL would cut
    // the path short in a C file call.
    if (!out || out->find('\0') != std::string::npos || !is_valid_utf8(*out)) return std::nullopt;
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t position = 0;
    // The last item sets `position` to size + 1, which ends the loop. Empty items, as in
    // "a=1&&b=2", are skipped.
    while (position <= query.size() && !query.empty()) {
        auto end = query.find('&', position);
        if (end == std::string_view::npos) end = query.size();
        const auto item = query.substr(position, end - position);
        if (!item.empty()) {
            const auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                pairs.emplace_back(decode_form_component(item), "");
            } else {
                // Splitting comes before decoding, so an escaped separator stays in its value:
                // "a=x%26y" gives "a" and "x&y". Only the first "=" divides, so "a=b=c" gives "a"
                // and "b=c".
                pairs.emplace_back(decode_form_component(item.substr(0, equals)),
                                   decode_form_component(item.substr(equals + 1)));
            }
        }
        position = end + 1;
    }
    return pairs;
}

std::string percent_encode_path(std::string_view text) { return percent_encode(text, "/"); }

void Router::add(Method method, std::string_view pattern, Handler handler, Envelope envelope) {
    // Until the route table says otherwise, a POST route is the teacher's.
    RoutePolicy policy;
    policy.changes_state = method == Method::post;
    if (method == Method::post) policy.access = Access::teacher;
    rules_.push_back(
        Rule{method, std::string(pattern), split_pattern(pattern), std::move(handler), envelope, policy});
}

void Router::set_policy(Method method, std::string_view pattern, RoutePolicy policy) {
    // `pattern` is compared with the registered text, not matched as a path, so "<id>" and
    // "<name>" are different here.
    for (auto& rule : rules_) {
        if (rule.method != method || rule.pattern != pattern) continue;
        policy.changes_state = policy.changes_state || method == Method::post;
        // The whole policy is replaced, including the teacher-only default that add() gave a POST:
        // a RoutePolicy whose `access` was left unset opens the route to everyone. Only
        // `changes_state` is kept true for a POST.
        rule.policy = policy;
        return;
    }
    throw std::logic_error("no route " + std::string(pattern) + " to set a policy for");
}

Pace Router::pace_of(const Request& request) const {
    const auto method = method_of(request.method);
    if (!method) return Pace::quick;
    std::map<std::string, std::string> params;
    return pace_of(find(*method, request.path, params));
}

const Router::Rule* Router::route(Request& request) const {
    const auto method = method_of(request.method);
    if (!method) return nullptr;
    return find(*method, request.path, request.path_params);
}

// Nothing is also the answer for an unknown method or an unmatched path; dispatch() then replies
// with 405 or 404.
std::optional<Response> Router::admission(const Request& request) const {
    const auto method = method_of(request.method);
    if (!gate_ || !method) return std::nullopt;
    std::map<std::string, std::string> params;
    return admission(request, find(*method, request.path, params));
}

std::optional<Response> Router::admission(const Request& request, const Rule* rule) const {
    if (!gate_ || !rule) return std::nullopt;
    const auto refusal = gate_(request, rule->method, rule->policy);
    if (!refusal) return std::nullopt;
    if (!refusal->location.empty()) return redirect_response(refusal->location, refusal->status);
    return rejection(request, refusal->status, refusal->text);
}

Response Router::rejection(const Request& request, int status, const std::string& text) const {
    std::map<std::string, std::string> params;
    // An unknown method borrows the envelope of the path's GET rule, and a path without a rule
    // gets plain text.
    const Rule* rule = find(method_of(request.method).value_or(Method::get), request.path, params);
    const auto envelope = rule ? rule->envelope : Envelope::plain_text;
    switch (envelope) {
        case Envelope::success_message:
            return json_response({{"success", false}, {"message", text}}, status);
        case Envelope::success_error:
            return json_response({{"success", false}, {"error", text}}, status);
        case Envelope::error_only:
            return json_response({{"error", text}}, status);
        case Envelope::plain_text:
            break;
    }
    return text_response(text, status);
}

// Tries every rule of the method. The two capture buffers are swapped when a better rule turns up,
// so the winner's values survive the next match(), which clears its buffer, and strings are built
// for the winner only.
const Router::Rule* Router::find(Method method, const std::string& path,
                                 std::map<std::string, std::string>& params) const {
    const Rule* best = nullptr;
    Captures best_captures;
    Captures candidate;
    for (const auto& rule : rules_) {
        if (rule.method != method) continue;
        if (!match(rule.segments, path, candidate)) continue;
        // Of two equally specific rules, the one registered first stays, because more_specific()
        // is false for a tie.
        if (!best || more_specific(rule, *best)) {
            best = &rule;
            std::swap(best_captures, candidate);
        }
    }
    params.clear();
    // A variable name used twice in one pattern keeps its last value.
    for (const auto& [name, value] : best_captures) params[*name] = std::string(value);
    return best;
}

Response Router::dispatch(Request& request) const { return dispatch(request, route(request)); }

// `rule` must come from route() on this same request, because only that fills the `path_params`
// the handler reads.
Response Router::dispatch(Request& request, const Rule* rule) const {
    // Runs even for requests that end in 404, 405 or a refusal. The observer and the gate stand
    // outside the try block, so their exceptions reach the caller.
    if (observer_) observer_(request);
    const auto known = method_of(request.method);
    if (!known) {
        auto response = html_response(
            "<!doctype html>\n<title>405 Method Not Allowed</title>\n<h1>Method Not Allowed</h1>\n", 405);
        response.set_header("Allow", "GET, HEAD, POST");
        return response;
    }
    const Method method = *known;
    if (!rule) {
        if (method == Method::post) {
            auto response = html_response(
                "<!doctype html>\n<title>405 Method Not Allowed</title>\n<h1>Method Not Allowed</h1>\n"
                "<p>The method is not allowed for the requested URL.</p>\n",
                405);
            response.set_header("Allow", "GET, HEAD");
            return response;
        }
        return html_response("<!doctype html>\n<title>404 Not Found</title>\n<h1>Not Found</h1>\n", 404);
    }
    if (gate_) {
        // The gate is asked here even if admission() has already asked it, so it must bear two
        // calls for one request.
        if (const auto refusal = gate_(request, method, rule->policy)) {
            if (!refusal->location.empty()) return redirect_response(refusal->location, refusal->status);
            return rejection(request, refusal->status, refusal->text);
        }
    }
    // The error's text goes to the console only; the client gets the generic page below. The
    // second catch covers thrown values that are not std::exception.
    try {
        return rule->handler(request);
    } catch (const std::exception& error) {
        tavrin::console_line(std::string("[ERROR] ") + request.method + " " + request.path + ": " +
                             error.what());
    } catch (...) {
        tavrin::console_line("[ERROR] " + request.method + " " + request.path + ": unknown failure");
    }
    return html_response(
        "<!doctype html>\n<title>500 Internal Server Error</title>\n<h1>Internal Server Error</h1>\n"
        "<p>The server encountered an internal error and was unable to complete your request.</p>\n",
        500);
}

}  // namespace tavrin::server
