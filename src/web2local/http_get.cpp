/*
 * Performs one blocking GET through libcurl's easy interface and reports every libcurl failure in
 * the returned HttpGetResult. http_get configures a fresh handle and hands libcurl a Transfer on
 * its own stack, which open_checked_socket and on_body receive back as their user pointer. A
 * callback that stops the transfer records the reason in a flag there, since libcurl itself
 * reports just a general error code. After curl_easy_perform returns, http_get reads those flags
 * before the code to choose the outcome, and moves the body out on success.
 */
#include "web2local/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tavrin::web2local {
namespace {

// State of a single transfer. The handle and policy pointers are borrowed, so both targets must
// outlive curl_easy_perform.
struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    bool reserved = false;
    std::uint64_t limit = 0;
    bool too_large = false;
    const AddressPolicy* policy = nullptr;
    bool refused = false;
};

// Opens each socket only after checking the address it will connect to, so that neither the
// first address nor any address a redirect leads to can be this machine.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    // Sockets for any other purpose skip the policy and are opened directly.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* numeric = nullptr;
        if (address->family == AF_INET) {
            numeric = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
        } else if (address->family == AF_INET6) {
            numeric = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
        }
        // A family other than IPv4 or IPv6 leaves numeric null and is refused, so the policy sees
        // nothing but valid numeric text.
        if (numeric == nullptr || inet_ntop(address->family, numeric, text, sizeof text) == nullptr ||
            !transfer->policy->allows(text)) {
            // The flag is read only if the whole transfer fails, so a host that also has an
            // allowed address can still succeed.
            transfer->refused = true;
            return CURL_SOCKET_BAD;
        }
    }
    return socket(address->family, address->socktype, address->protocol);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!transfer->reserved) {
        // A body of announced length is held in one allocation of that size, not grown by
        // doubling copies (a 50 MB page would otherwise pass through 64 MB and 32 MB at once).
        transfer->reserved = true;
        // Stays -1 when the server announces no length; the body then grows as it arrives.
        curl_off_t length = -1;
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && static_cast<std::uint64_t>(length) <= transfer->limit)
            transfer->body.reserve(static_cast<std::size_t>(length));
    }
    // A body of exactly the limit passes: with a limit of 100 and 90 bytes held, a chunk of 10 is
    // kept and one of 11 stops. Returning 0 for a non-empty chunk makes libcurl abort with a write
    // error.
    if (transfer->body.size() + bytes > transfer->limit) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpGetResult http_get(const std::string& url, const std::vector<std::string>& headers,
                       const NetworkLimits& limits) {
    // libcurl's global set-up must run before any handle exists; concurrent first callers wait
    // here until it is done.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpGetResult result;
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) {
        result.error = "curl_easy_init failed";
        return result;
    }
    std::unique_ptr<curl_slist, ListDeleter> header_list;
    for (const auto& header : headers) {
        // Appending to a null list creates its head, so ownership is given up for the call and
        // taken back from the returned pointer. libcurl copies the text.
        header_list.reset(curl_slist_append(header_list.release(), header.c_str()));
    }
    Transfer transfer;
    transfer.limit = limits.max_body_bytes;
    transfer.policy = &limits.address_policy;
    CURL* curl = handle.get();
    transfer.handle = curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.max_redirects);
    // Redirects may lead only to web addresses, never to local files or other protocols.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.idle_timeout.count()));
    // "Each wait for data": a transfer that receives nothing for the whole idle time ends.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds here and treats 0 as off, hence rounding up and a minimum of 1:
    // 1500 ms gives 2, 0 ms gives 1.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, (limits.idle_timeout.count() + 999) / 1000)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.transfer_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    // A refusal is tested first, because libcurl reports it as an ordinary connection failure.
    if (code != CURLE_OK) {
        if (transfer.refused) {
            result.outcome = HttpGetResult::Outcome::refused;
            result.error = std::string(LOCAL_ADDRESS_REFUSAL);
            return result;
        }
        if (transfer.too_large) {
            result.error = "response body exceeds " + std::to_string(limits.max_body_bytes) + " bytes";
        } else {
            result.error = curl_easy_strerror(code);
        }
        // The same curl code covers the connecting, idle and whole-transfer limits, so all three
        // end as timed_out.
        result.outcome = code == CURLE_OPERATION_TIMEDOUT && !transfer.too_large
                             ? HttpGetResult::Outcome::timed_out
                             : HttpGetResult::Outcome::failed;
        return result;
    }
    // Completed means that an answer arrived, not that it was a success: a 404 also comes here,
    // with its status and body.
    result.outcome = HttpGetResult::Outcome::completed;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    const char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    // The pointer belongs to the handle, so the text is copied before the handle is cleaned up; it
    // is null when no type was sent.
    if (content_type != nullptr) result.content_type = content_type;
    result.body = std::move(transfer.body);
    return result;
}

}  // namespace tavrin::web2local
