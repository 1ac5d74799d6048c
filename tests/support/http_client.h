// A small HTTP client for tests, speaking real HTTP through libcurl.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

struct HttpReply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string error;  // set when the request failed at the transport level

    std::string header(const std::string& lower_case_name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    // File parts of a multipart form: (field, file path, file name); text parts in `form`.
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<std::tuple<std::string, std::string, std::string>> form_files;
    bool verify_tls = false;
    // The address of this machine to send from (a loopback address such as 127.0.0.2 plays
    // another device); empty for the default.
    std::string source_address;
    long timeout_seconds = 30;
};

HttpReply http_call(const HttpCall& call);
HttpReply http_get(const std::string& url);
HttpReply http_post_json(const std::string& url, const std::string& body);

// Percent-encodes UTF-8 text for use in a URL path or query (keeps "/").
std::string url_encode(const std::string& text);

}  // namespace tavrin::testing
