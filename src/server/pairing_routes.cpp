/*
 * Answers the pairing page and two JSON routes, with one AccessControl shared by the handlers
 * through a captured pointer. A GET of /pair only draws a form; the POST passes the typed code and
 * the sender's address to the PairingStore and turns the outcome into a page, with the token in a
 * cookie on success. The HTML comes from page(), which escapes the title but takes the body as
 * finished markup, so the functions that build a body escape their own values.
 */
#include "server/pairing_routes.h"

#include "app/config.h"
#include "server/access.h"

namespace tavrin::server {

namespace {

constexpr std::string_view PAGE_STYLE =
    "body{font-family:system-ui,'Noto Sans CJK "
    "SC',sans-serif;background:#f4f6fb;margin:0;padding:24px;color:#1f2933}"
    "main{max-width:420px;margin:40px auto;background:#fff;border-radius:12px;padding:24px;"
    "box-shadow:0 2px 12px rgba(0,0,0,.08)}h1{font-size:1.4em;margin-top:0}"
    "input{font-size:1.6em;letter-spacing:.2em;width:100%;box-sizing:border-box;padding:8px;"
    "text-transform:uppercase;margin:8px 0}button{font-size:1.1em;padding:10px 20px;border:0;"
    "border-radius:8px;background:#2563eb;color:#fff;width:100%}.hint{color:#6b7280;font-size:.9em}"
    ".ok{color:#15803d}.bad{color:#b91c1c}a{color:#2563eb}";

Response page(std::string_view title, std::string_view body_html, int status) {
    std::string html =
        "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        // No icon to fetch: the teacher's origin answers an unpaired device's requests with 403.
        "<link rel=\"icon\" href=\"data:,\">\n<title>";
    html += escape_html(title);
    html += "</title>\n<style>";
    html += PAGE_STYLE;
    html += "</style>\n</head>\n<body>\n<main>\n<h1>";
    html += escape_html(title);
    html += "</h1>\n";
    html += body_html;
    html += "\n</main>\n</body>\n</html>\n";
    return html_response(std::move(html), status);
}

// `text` is escaped here, but `css_class` goes into the attribute as it stands, so pass only fixed
// names such as the "ok" and "bad" that PAGE_STYLE colours.
Response message_page(std::string_view title, std::string_view css_class, std::string_view text, int status) {
    std::string body = "<p class=\"" + std::string(css_class) + "\">" + escape_html(text) + "</p>\n";
    body += "<p><a href=\"/\">打开教师工具</a></p>";
    return page(title, body, status);
}

// Looks in the parsed form first and falls back to splitting a urlencoded body itself. A request
// without the field yields an empty string, which still goes to pair() as an attempt.
std::string posted_code(const Request& request) {
    if (const auto field = request.form_value("code")) return *field;
    if (request.content_type() == "application/x-www-form-urlencoded") {
        for (const auto& [name, value] : parse_query(request.body)) {
            if (name == "code") return value;
        }
    }
    return {};
}

Response show_pairing_form(const Request& request, AccessControl& access) {
    if (access.role_of(request) == Role::teacher) {
        return message_page("教师设备配对", "ok", "此设备已是教师设备，可以使用教师功能。", 200);
    }
    // A link made by pairing_url fills the field in advance, yet the device is paired only when
    // the form is posted. The value comes from the address, so it is escaped before it lands
    // inside the quoted attribute.
    const auto code = request.query_value("code").value_or("");
    std::string body =
        "<p>输入教师工作台上显示的配对码，此设备即可使用教师功能（设置、删除提交、AI 工具等）。</p>\n"
        "<form method=\"post\" action=\"/pair\">\n"
        "<input name=\"code\" aria-label=\"配对码\" autocomplete=\"off\" autocapitalize=\"characters\" "
        "maxlength=\"16\" required value=\"" +
        escape_html(code) +
        "\">\n<button type=\"submit\">确认配对</button>\n</form>\n"
        "<p class=\"hint\">只在教师自己的设备上配对；学生的设备不要配对。</p>";
    return page("教师设备配对", body, 200);
}

Response pair_device(const Request& request, AccessControl& access) {
    const auto attempt = access.pairing().pair(posted_code(request), request.remote_address);
    switch (attempt.outcome) {
        case PairingStore::Outcome::paired: {
            auto response =
                message_page("配对成功", "ok", "此设备已配对为教师设备，现在可以使用教师功能。", 200);
            // Secure: the token never travels in plain text, where anyone on the class network
            // could read it. Cookies are not kept apart by port, so it reaches the classroom's
            // HTTPS port too; only the teacher's origin gives it any weight.
            std::string cookie = std::string(PAIRING_COOKIE) + "=" + attempt.token +
                                 "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict; Secure";
            // Max-Age counts seconds: 365 days of 86,400 seconds make 31,536,000. The store keeps
            // only a digest, so this reply is the one chance to hand over the token.
            response.set_header("Set-Cookie", std::move(cookie));
            return response;
        }
        case PairingStore::Outcome::wrong_code:
            return message_page("配对失败", "bad", "配对码错误或已过期，请查看教师工作台上显示的新配对码。",
                                403);
        // The 10 minutes in this text are fixed; keep them in step with
        // PairingStore::ATTEMPT_WINDOW and CODE_LIFETIME.
        case PairingStore::Outcome::too_many_attempts:
            return message_page("配对失败", "bad", "尝试次数过多，请 10 分钟后再试。", 429);
        case PairingStore::Outcome::not_saved:
            break;
    }
    return message_page("配对失败", "bad", "无法保存配对信息，请查看教师工作台的提示。", 500);
}

}  // namespace

// The parts are joined without encoding: the code must hold only characters that a query takes as
// they are, and a `server_url` ending in "/" would give "//pair".
std::string pairing_url(std::string_view server_url, std::string_view code) {
    return std::string(server_url) + "/pair?code=" + std::string(code);
}

void register_pairing_routes(Router& router, const RouteContext& context) {
    const auto access = context.access;
    if (!access) return;
    router.get("/pair", [access](const Request& request) { return show_pairing_form(request, *access); });
    // Router::add starts a POST rule as the teacher's, so unpaired devices depend on set_policy
    // giving this one Access::pairing. The plain-text envelope replaces post()'s JSON default
    // because a browser form shows a refusal directly.
    router.post(
        "/pair", [access](const Request& request) { return pair_device(request, *access); },
        Envelope::plain_text);
    router.get(
        "/api/role",
        [access](const Request& request) {
            // Who the device is, so that the home page can show the teacher the way to the
            // teacher's tools; what a request may do is decided by its origin as well.
            const bool teacher = access->is_teacher_device(request);
            return json_response({{"success", true},
                                  {"role", teacher ? "teacher" : "student"},
                                  {"teacher_origin", request.teacher_origin},
                                  {"teacher_url", access->teacher_origin_url(request)},
                                  {"classroom_url", access->classroom_origin_url(request)},
                                  {"student_url", access->student_url()},
                                  {"students_use_ai", current_settings().students_use_ai}});
        },
        Envelope::success_message);
    router.post(
        "/api/pairing/revoke",
        [access](const Request&) {
            // When the file could not be written the reply must not claim success: the old digests
            // may still be on disk.
            if (!access->pairing().revoke_all()) {
                return json_response({{"success", false}, {"message", "无法保存配对信息"}}, 500);
            }
            return json_response({{"success", true}, {"message", "已撤销全部已配对设备"}});
        },
        Envelope::success_message);
}

}  // namespace tavrin::server
