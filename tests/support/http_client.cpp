/*
 * Turns an HttpCall into one blocking libcurl transfer and gathers the outcome in an HttpReply.
 * The two callbacks write straight into that reply while curl_easy_perform runs; the GET and JSON
 * helpers just fill an HttpCall and pass it on. Each call has its own curl handle, so neither
 * connections nor cookies carry over from one to the next.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <tuple>

namespace tavrin::testing {
namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // libcurl aborts the transfer when a callback reports a different number of bytes than it was
    // given.
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    // libcurl hands over one complete header line per call, the status line and the closing blank
    // line included. Those normally hold no colon and add no entry.
    auto* reply = static_cast<HttpReply*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) reply->headers.clear();  // a new response (after 100 Continue)
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Lower case makes header() independent of the server's spelling. The unsigned char
        // matters because tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        // Repeated headers, such as several Set-Cookie lines, stay separate entries in the order
        // received.
        reply->headers.emplace_back(name, value);
    }
    return size * count;
}

}  // namespace

// Gives the first match, so later headers of the same name have to be read from `headers`. The
// comparison is exact: a name with capitals finds nothing, and a missing header looks the same as
// an empty one.
std::string HttpReply::header(const std::string& lower_case_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_case_name) return value;
    }
    return "";
}

HttpReply http_call(const HttpCall& call) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, call.timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // An empty string, unlike an unset option, also overrides proxy variables in the environment,
    // so requests go directly to the server.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The "host!" prefix makes libcurl read the rest as an address or host name and not as the
    // name of a network interface.
    const std::string interface = "host!" + call.source_address;
    if (!call.source_address.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
    if (!call.verify_tls) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_slist* headers = nullptr;
    for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    curl_mime* mime = nullptr;
    // Form parts take precedence over `body`, which is then not sent. libcurl makes the request a
    // POST and writes the multipart content type with its boundary itself.
    if (!call.form.empty() || !call.form_files.empty()) {
        mime = curl_mime_init(curl);
        for (const auto& [name, value] : call.form) {
            auto* part = curl_mime_addpart(mime);
            curl_mime_name(part, name.c_str());
            curl_mime_data(part, value.data(), value.size());
        }
        for (const auto& [name, path, filename] : call.form_files) {
            auto* part = curl_mime_addpart(mime);
            curl_mime_name(part, name.c_str());
            curl_mime_filedata(part, path.c_str());
            // Has to follow curl_mime_filedata, which sets the part's file name from the path as a
            // side effect.
            curl_mime_filename(part, filename.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else if (call.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so call.body must stay unchanged until the
        // transfer ends. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    if (call.method == "HEAD") {
        // Tells libcurl to expect no body; changing just the method word to HEAD would leave it
        // waiting for one.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET" && call.method != "POST") {
        // Replaces the method word alone: a PUT with form parts still carries them, but `body`
        // goes out for a plain POST only.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode result = curl_easy_perform(curl);
    // A reply such as 404 still counts as CURLE_OK and lands in `status`. On a transport failure
    // `status` stays 0, though `body` may hold what had arrived by then.
    if (result != CURLE_OK) {
        reply.error = curl_easy_strerror(result);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    // The form and the header list are used during the transfer, so they are freed after it.
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

HttpReply http_get(const std::string& url) {
    HttpCall call;
    call.url = url;
    return http_call(call);
}

HttpReply http_post_json(const std::string& url, const std::string& body) {
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.body = body;
    call.headers = {"Content-Type: application/json"};
    return http_call(call);
}

std::string url_encode(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char raw : text) {
        // Works byte by byte, so a character of several bytes becomes several escapes: "中" (E4 B8
        // AD) turns into "%E4%B8%AD". The unsigned value keeps the shift and the HEX index in
        // range.
        const auto c = static_cast<unsigned char>(raw);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += raw;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

}  // namespace tavrin::testing
