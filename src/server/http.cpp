/*
 * Builds and reads the plain values that handlers exchange with a listener. Single-value lookups
 * on a request give a copy or nothing, so a caller can tell an absent field from an empty one. The
 * reply builders fill in status, body and headers, the last through set_header, which replaces an
 * entry whose name differs only in case. An event reply carries a producer instead of a body;
 * collect_body can run it against an in-memory stream and waits on a state the two share.
 */
#include "server/http.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

namespace tavrin::server {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // std::tolower is undefined for a negative value, which a plain char above 127 can be, so
        // both sides are cast first.
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> Request::query_value(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::optional<std::string> Request::form_value(std::string_view name) const {
    for (const auto& field : form) {
        if (field.name == name) return field.value;
    }
    return std::nullopt;
}

std::vector<const UploadedFile*> Request::files_named(std::string_view field_name) const {
    std::vector<const UploadedFile*> found;
    for (const auto& file : files) {
        // The pointers refer into files, so they hold only while the request lives and that vector
        // is unchanged.
        if (file.field_name == field_name) found.push_back(&file);
    }
    return found;
}

std::optional<std::string> Request::header(std::string_view name) const {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::string Request::content_type() const {
    auto value = header("Content-Type").value_or("");
    // Without a ';' find gives npos and the whole value stays. "Text/HTML ; charset=utf-8" becomes
    // "Text/HTML " here, loses the blank below and ends as "text/html".
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

void Response::set_header(std::string_view name, std::string value) {
    for (auto& [key, current] : headers) {
        // Two names are equal when neither sorts before the other, as in the Headers map. Setting
        // "content-type" thus replaces the value of "Content-Type" and keeps the older spelling
        // and place.
        if (!CaseInsensitiveLess{}(key, name) && !CaseInsensitiveLess{}(name, key)) {
            current = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (!CaseInsensitiveLess{}(key, name) && !CaseInsensitiveLess{}(name, key)) return value;
    }
    return std::nullopt;
}

std::string json_reply_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

Response json_response(const nlohmann::json& value, int status) {
    Response response;
    response.status = status;
    response.body = json_reply_text(value);
    response.set_header("Content-Type", "application/json");
    return response;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Response html_response(std::string html, int status, std::string_view content_security_policy) {
    Response response;
    response.status = status;
    response.body = std::move(html);
    response.set_header("Content-Type", "text/html; charset=utf-8");
    response.set_header("Content-Security-Policy", std::string(content_security_policy));
    return response;
}

Response text_response(std::string text, int status) { return html_response(escape_html(text), status); }

Response redirect_response(std::string location, int status) {
    Response response;
    response.status = status;
    response.set_header("Location", std::move(location));
    response.set_header("Content-Type", "text/html; charset=utf-8");
    response.body = "<!doctype html>\n<title>Redirecting...</title>\n<p>Redirecting...</p>\n";
    return response;
}

Response event_stream_response(StreamProducer producer) {
    Response response;
    response.set_header("Content-Type", "text/event-stream; charset=utf-8");
    response.set_header("Cache-Control", "no-cache");
    response.set_header("X-Accel-Buffering", "no");
    response.stream = std::move(producer);
    return response;
}

std::string sse_event(std::string_view data) {
    std::string out;
    out.reserve(data.size() + 8);
    // A raw line break would end the field, so each line of the text gets its own prefix: "a\nb"
    // gives "data: a\ndata: b\n\n". Empty data still gives one "data: " line. The blank line at
    // the end is what makes a client deliver the event.
    std::size_t start = 0;
    while (true) {
        const auto end = data.find('\n', start);
        out += "data: ";
        out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out += '\n';
    return out;
}

namespace {

// Gathers a streamed body in memory; done once finished or released.
class CollectingStream final : public ResponseStream {
public:
    // Owned jointly by the stream and collect_body, so the mutex and body stay valid for whichever
    // of them ends last.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string body;
        bool done = false;
    };
    explicit CollectingStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Covers a producer that drops the stream without calling finish; collect_body would otherwise
    // wait forever. A second finish merely sets done again.
    ~CollectingStream() override { finish(); }
    bool write(std::string_view piece) override {
        std::lock_guard lock(state_->mutex);
        if (state_->done) return false;
        state_->body += piece;
        return true;
    }
    bool closed() const override {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }
    void finish() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->done = true;
        }
        state_->changed.notify_all();
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

std::string collect_body(const Response& response) {
    if (!response.stream) return response.body;
    auto state = std::make_shared<CollectingStream::State>();
    // The stream is passed as a temporary and only its state is kept here. A reference held in
    // this function would keep the destructor from running when the producer lets go.
    response.stream(std::make_shared<CollectingStream>(state));
    std::unique_lock lock(state->mutex);
    // The predicate is tested before sleeping, so a producer that finished during the call above
    // is not missed.
    state->changed.wait(lock, [&] { return state->done; });
    return state->body;
}

}  // namespace tavrin::server
