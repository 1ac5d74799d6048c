/*
 * Performs HTTP requests with libcurl, either in one blocking call or as a stream that can be
 * cancelled. Both ways start with prepare(), which sets every option except where the body goes,
 * and then install their own write callback with a sink. The callbacks enforce the size limit and
 * leave the reason for a stop in the sink, because libcurl itself reports only a write error.
 * After the transfer those flags are looked at before libcurl's code, which describe_failure()
 * turns into a failure kind and a text.
 */
#include "ai/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "base/utf8.h"

namespace tavrin::ai {
namespace {

// libcurl's global set-up must run once before threads use it.
void ensure_curl_initialised() {
    // A static local is initialised once even when several threads arrive together; the others
    // wait until it is done.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

// Where receive_body() puts the reply: into `file` when it is set, else into `memory`. The two
// flags tell afterwards why the callback stopped the transfer.
struct Sink {
    std::string* memory = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    bool write_failed = false;
};

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    sink->received += bytes;
    // Tested before anything is stored: with a limit of 100 and 80 bytes received, a chunk of 30
    // is refused whole, while one of 20 still fits.
    if (sink->received > sink->limit) {
        sink->too_large = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    if (sink->file) {
        // A short write is recorded apart from the size limit, since libcurl reports the same code
        // for both.
        if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
            sink->write_failed = true;
            return 0;
        }
        return bytes;
    }
    sink->memory->append(data, bytes);
    return bytes;
}

// Separates timeouts and broken or refused connections from the rest, so that callers can tell
// them apart without knowing libcurl's codes.
TransferFailure classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransferFailure::timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
            return TransferFailure::connection;
        default:
            return TransferFailure::other;
    }
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
// Serves the early exits only; perform_transfer() closes the file itself to learn whether that
// worked.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

namespace {

// An easy handle with every option of the transfer set, and what must live as long as it.
struct PreparedTransfer {
    std::unique_ptr<CURL, CurlDeleter> curl;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // libcurl keeps the address of this buffer, so the struct must stay in place while the handle
    // is in use.
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// Sets up the handle; false (with the failure in `result`) when that is not possible.
bool prepare(const HttpTransfer& transfer, PreparedTransfer& prepared, HttpResult& result) {
    ensure_curl_initialised();
    prepared.curl.reset(curl_easy_init());
    if (!prepared.curl) {
        result.failure = TransferFailure::other;
        result.error = "无法初始化HTTP客户端";
        return false;
    }
    CURL* handle = prepared.curl.get();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, prepared.error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, transfer.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, transfer.timeout_seconds);
    // Connecting gets at most 30 seconds of the whole time: a timeout of 120 gives 30, one of 10
    // gives 10.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, std::min<long>(transfer.timeout_seconds, 30L));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    // Redirects are followed for GET only; a POST gets the redirect reply itself as its result.
    if (transfer.redirects == Redirects::follow && transfer.method == HttpMethod::get) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
        // Redirect targets have a protocol list of their own, so it is set here too.
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    }

    auto& headers = prepared.headers;
    for (const auto& header : transfer.headers) {
        // On failure libcurl returns null and leaves the old list alone, so `headers` still owns
        // it and frees it.
        curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
        if (!extended) {
            result.failure = TransferFailure::other;
            result.error = "无法设置请求头";
            return false;
        }
        (void)headers.release();
        // The new list contains the old nodes. Without the release before it, reset() would free
        // the nodes it is about to own.
        headers.reset(extended);
    }
    // A large POST body goes out without libcurl's "Expect: 100-continue" round trip.
    if (transfer.method == HttpMethod::post) {
        // A header name with nothing after the colon tells libcurl to leave that header out. A
        // failed append is ignored, since the request also works with the round trip.
        curl_slist* extended = curl_slist_append(headers.get(), "Expect:");
        if (extended) {
            (void)headers.release();
            headers.reset(extended);
        }
    }
    // libcurl does not copy the list, so it lives in `prepared` until the transfer is over.
    if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    if (transfer.method == HttpMethod::post) {
        // Form parts win over `body`, which is not sent when there are any.
        if (!transfer.multipart.empty()) {
            prepared.mime.reset(curl_mime_init(handle));
            for (const auto& part : transfer.multipart) {
                curl_mimepart* added = curl_mime_addpart(prepared.mime.get());
                curl_mime_name(added, part.name.c_str());
                if (part.file_path.empty()) {
                    // The length is passed along, so a value may contain zero bytes.
                    curl_mime_data(added, part.value.data(), part.value.size());
                } else {
                    if (curl_mime_filedata(added, part.file_path.c_str()) != CURLE_OK) {
                        result.failure = TransferFailure::other;
                        result.error = "无法读取上传文件";
                        return false;
                    }
                    // Replaces the local file's name, which libcurl would otherwise send.
                    curl_mime_filename(added, part.filename.c_str());
                    if (!part.content_type.empty()) curl_mime_type(added, part.content_type.c_str());
                }
            }
            curl_easy_setopt(handle, CURLOPT_MIMEPOST, prepared.mime.get());
        } else {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            // libcurl keeps only the pointer, so `transfer.body` must stay unchanged until the
            // transfer ends. The explicit size below allows zero bytes in the body.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, transfer.body.data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(transfer.body.size()));
        }
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    return true;
}

// The failure of a finished transfer whose code is not CURLE_OK and whose sink did not stop it.
void describe_failure(CURLcode code, const PreparedTransfer& prepared, const HttpTransfer& transfer,
                      HttpResult& result) {
    result.failure = classify(code);
    // The buffer holds the more detailed message but can be empty, in which case the general text
    // for the code is used.
    result.error =
        prepared.error_buffer[0] ? std::string(prepared.error_buffer) : std::string(curl_easy_strerror(code));
    if (result.failure == TransferFailure::timeout) {
        result.error = "请求超时（" + std::to_string(transfer.timeout_seconds) + "秒）: " + result.error;
    }
}

std::string too_large_text(std::uint64_t limit) {
    // Whole MiB, rounded down: a limit of 10485760 bytes is shown as 10.
    return "响应内容过大（超过 " + std::to_string(limit / (1024 * 1024)) + " MiB），已停止读取";
}

// Where a streamed transfer's body goes: to the receiver while the status is 200, else into
// the result (an error reply is read whole, like any other call).
struct StreamSink {
    CURL* handle = nullptr;
    const BodyReceiver* receive = nullptr;
    std::string* error_body = nullptr;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    bool stopped = false;
    // Set with the first piece of the body, when status and media type are read once for all later
    // pieces.
    bool reply_known = false;
    StreamedReply reply;
};

// Reduces a Content-Type value to what can be compared directly: "Text/HTML; charset=utf-8" gives
// "text/html", and a null pointer gives an empty string.
std::string lower_media_type(const char* content_type) {
    std::string media;
    if (!content_type) return media;
    for (const char* c = content_type; *c && *c != ';'; ++c) {
        if (*c == ' ' || *c == '\t') continue;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values.
        media += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return media;
}

std::size_t receive_stream(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<StreamSink*>(user);
    const std::size_t bytes = size * count;
    sink->received += bytes;
    // The limit counts all bytes of the reply, those already passed to the receiver included.
    if (sink->received > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    if (!sink->reply_known) {
        sink->reply_known = true;
        // The headers are complete when the first body bytes arrive, so both values are known
        // here. A reply without a body never gets this far, and the receiver is then not called.
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->reply.status);
        const char* content_type = nullptr;
        curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_TYPE, &content_type);
        sink->reply.content_type = lower_media_type(content_type);
    }
    if (sink->reply.status != 200) {
        sink->error_body->append(data, bytes);
        return bytes;
    }
    // The receiver ends the transfer by returning false. The flag lets the caller report that as
    // cancelled and not as a write error.
    if (!(*sink->receive)(sink->reply, std::string_view(data, bytes))) {
        sink->stopped = true;
        return 0;
    }
    return bytes;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

HttpResult perform_transfer(const HttpTransfer& transfer) {
    HttpResult result;
    PreparedTransfer prepared;
    if (!prepare(transfer, prepared, result)) return result;
    CURL* handle = prepared.curl.get();

    Sink sink;
    sink.memory = &result.body;
    sink.limit = transfer.max_body_bytes;
    std::unique_ptr<std::FILE, FileCloser> file;
    if (transfer.body_file) {
        // Opened before the request is sent, so an unwritable path costs no transfer. An existing
        // file is emptied even if the transfer then fails.
        file.reset(std::fopen(transfer.body_file->c_str(), "wb"));
        if (!file) {
            result.failure = TransferFailure::other;
            result.error = "无法写入文件: " + transfer.body_file->string();
            return result;
        }
        sink.file = file.get();
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = curl_easy_perform(handle);
    if (file) {
        // Buffered bytes may be written only now, so a full disk can show up here first. release()
        // keeps the deleter from closing the file again.
        const bool closed = std::fclose(file.release()) == 0;
        // A transfer that failed already keeps its own, earlier reason.
        if (!closed && code == CURLE_OK) {
            result.failure = TransferFailure::other;
            result.error = "无法写入文件: " + transfer.body_file->string();
        }
    }
    // Read for failed transfers too, so the status is available when a reply broke off midway.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    // Also the way out after a failed close, with the failure set above.
    if (code == CURLE_OK) return result;

    if (sink.too_large) {
        result.failure = TransferFailure::too_large;
        result.error = too_large_text(transfer.max_body_bytes);
    } else if (sink.write_failed) {
        result.failure = TransferFailure::other;
        result.error = "无法写入文件: " + transfer.body_file->string();
    } else {
        describe_failure(code, prepared, transfer, result);
    }
    // A partial body in memory is not handed out as if it were a reply.
    result.body.clear();
    return result;
}

HttpResult perform_streamed_transfer(const HttpTransfer& transfer, const BodyReceiver& receive,
                                     const CancelCheck& cancelled) {
    HttpResult result;
    PreparedTransfer prepared;
    if (!prepare(transfer, prepared, result)) return result;
    CURL* handle = prepared.curl.get();

    StreamSink sink;
    sink.handle = handle;
    sink.receive = &receive;
    sink.error_body = &result.body;
    sink.limit = transfer.max_body_bytes;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive_stream);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

    // The multi interface lets the loop look at the cancel check between short waits, so that
    // a transfer waiting for the provider's next bytes ends as soon as it is no longer wanted.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
        result.failure = TransferFailure::other;
        result.error = "无法初始化HTTP客户端";
        return result;
    }
    CURLcode code = CURLE_OK;
    bool finished = false;
    bool cancelled_by_caller = false;
    while (!finished) {
        int running = 0;
        // Does what can be done without waiting; receive_stream() and through it the receiver run
        // inside this call, on the caller's thread.
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        // The end of the transfer and its result code are reported only through this queue.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                code = message->data.result;
                finished = true;
            }
        }
        // Comes before the cancel check, so a transfer that is already complete is not reported as
        // cancelled.
        if (finished) break;
        if (cancelled && cancelled()) {
            cancelled_by_caller = true;
            break;
        }
        // Returns as soon as there is network activity and at the latest after the poll time,
        // which bounds how long a cancel goes unnoticed on a silent connection.
        if (curl_multi_poll(multi.get(), nullptr, 0, STREAM_CANCEL_POLL_MILLISECONDS, nullptr) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    // The easy handle has to leave the multi handle before either of them is cleaned up.
    curl_multi_remove_handle(multi.get(), handle);

    // Must come before the code is looked at: a stop by the receiver arrives as a write error, and
    // a cancel from the loop leaves `code` at CURLE_OK.
    if (cancelled_by_caller || sink.stopped) {
        result.failure = TransferFailure::cancelled;
        result.error = "已取消";
        return result;
    }
    if (finished && code == CURLE_OK) return result;
    if (sink.too_large) {
        result.failure = TransferFailure::too_large;
        result.error = too_large_text(transfer.max_body_bytes);
    } else {
        describe_failure(code, prepared, transfer, result);
    }
    return result;
}

// `count` is in characters, not bytes: two characters of "héllo" are the three bytes of "hé".
std::string utf8_prefix(std::string_view bytes, std::size_t count) {
    // Keeps whole valid sequences and drops every byte that does not belong to one.
    std::string out;
    std::size_t characters = 0;
    std::size_t i = 0;
    while (i < bytes.size() && characters < count) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        }
        if (length == 0 || i + length > bytes.size() || !is_valid_utf8(bytes.substr(i, length))) {
            // Moves on by one byte, not by the expected length, so valid text after a broken lead
            // survives: 61 E4 62 gives "ab". Dropped bytes do not count as characters.
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
        ++characters;
    }
    return out;
}

}  // namespace tavrin::ai
