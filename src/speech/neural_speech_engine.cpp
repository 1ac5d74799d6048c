// The cloud engine: one HTTPS POST of SSML per synthesis to the service's text-to-speech REST
// interface, answered with MP3 bytes. The subscription key travels only in its request header
// and never appears in a failure text or on the console.
#include "speech/neural_speech_engine.h"

#include <curl/curl.h>

#include <memory>

#include "speech/speech_text.h"

namespace tavrin::speech {
namespace {

// A spoken MP3 of any sensible text is far below this; more means the reply is not speech.
constexpr std::size_t MAX_REPLY_BYTES = 64 * 1024 * 1024;

// Lets unique_ptr release the handle on the early returns of synthesize as well.
struct CurlCloser {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl calls this once per received piece. Returning a number other than the piece's size makes
// curl_easy_perform end with CURLE_WRITE_ERROR, which synthesize reports as an oversized reply.
// The limit is tested before appending, so the reply never grows past it.
size_t collect_reply(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    if (reply->size() + bytes > MAX_REPLY_BYTES) return 0;  // aborts the transfer
    reply->append(data, bytes);
    return bytes;
}

// Keeps what stands before the second hyphen. An id with fewer than two hyphens counts as having
// no locale and gets "zh-CN".
std::string language_of(std::string_view voice) {
    // "zh-CN-XiaoxiaoNeural" -> "zh-CN"
    const auto first = voice.find('-');
    if (first == std::string_view::npos) return "zh-CN";
    const auto second = voice.find('-', first + 1);
    if (second == std::string_view::npos) return "zh-CN";
    return std::string(voice.substr(0, second));
}

// Accepts an ID3 tag or an MPEG frame header, which opens with eleven set bits: FF, then a byte
// whose top three bits are set. For FF FB, FB & E0 is E0, so it passes; a JSON or HTML error page
// does not.
bool looks_like_mp3(std::string_view bytes) {
    if (bytes.size() < 4) return false;
    if (bytes.starts_with("ID3")) return true;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    return first == 0xFF && (second & 0xE0) == 0xE0;
}

std::string status_failure(long status) {
    switch (status) {
        case 400:
            return "语音服务拒绝了请求 (HTTP 400)，请检查语音名称、语速和音调";
        case 401:
        case 403:
            return "语音服务拒绝了密钥 (HTTP " + std::to_string(status) +
                   ")，请检查 config.ini 的 [SPEECH] api_key";
        case 429:
            return "语音服务请求过于频繁 (HTTP 429)，请稍后再试";
        default:
            return "语音服务返回错误 (HTTP " + std::to_string(status) + ")";
    }
}

class NeuralSpeechEngine final : public SpeechEngine {
  public:
    // curl's process-wide setup has to come before the handles that synthesize creates.
    explicit NeuralSpeechEngine(SpeechEngineSettings settings) : settings_(std::move(settings)) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    Outcome<std::string> synthesize(const SpeechRequest& request) override {
        if (speakable_text(request.text).empty()) return Outcome<std::string>::failure("文本内容不能为空");
        std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
        if (!curl) return Outcome<std::string>::failure("无法创建 HTTP 连接");
        // This string has to outlive curl_easy_perform, because CURLOPT_POSTFIELDS stores the
        // pointer and does not copy the body.
        const std::string ssml = build_ssml(request);
        const std::string url = neural_endpoint(settings_);
        // curl_slist_append copies its text, so the temporary strings built here may vanish after
        // each call. The header list itself is not copied by the handle and must stay alive until
        // the transfer is over.
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/ssml+xml");
        headers = curl_slist_append(
            headers, ("X-Microsoft-OutputFormat: " + std::string(NEURAL_OUTPUT_FORMAT)).c_str());
        headers = curl_slist_append(headers, ("Ocp-Apim-Subscription-Key: " + settings_.api_key).c_str());
        headers = curl_slist_append(headers, "User-Agent: Tavrin");
        std::unique_ptr<curl_slist, HeaderListCloser> header_list(headers);

        std::string reply;
        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // The endpoint can come from the settings, so curl is held to these two schemes and
        // refuses others it may support, such as file.
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
        // several threads.
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, ssml.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(ssml.size()));
        // Connecting gets at most 10 seconds of the whole allowance: with a timeout of 30 it is
        // 10, with a timeout of 5 it is 5.
        curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, std::min(10L, settings_.timeout_seconds));
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, settings_.timeout_seconds);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_reply);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
        const CURLcode code = curl_easy_perform(curl.get());
        // Transport errors are sorted out before the status is read, since a failed transfer may
        // have none. The timeout and the write error get their own texts; the rest use curl's
        // description.
        if (code == CURLE_OPERATION_TIMEDOUT) {
            return Outcome<std::string>::failure("语音服务在 " + std::to_string(settings_.timeout_seconds) +
                                                 " 秒内没有应答");
        }
        if (code == CURLE_WRITE_ERROR) return Outcome<std::string>::failure("语音服务的应答过大");
        if (code != CURLE_OK) {
            // curl does not fill the buffer for each error, so an empty one falls back to the
            // general text for the code.
            return Outcome<std::string>::failure(std::string("无法连接语音服务: ") +
                                                 (error_text[0] ? error_text : curl_easy_strerror(code)));
        }
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return Outcome<std::string>::failure(status_failure(status));
        // A 200 reply is still checked by its first bytes, so that a text or error page is not
        // passed on as audio.
        if (!looks_like_mp3(reply)) return Outcome<std::string>::failure("语音服务返回的数据不是 MP3 音频");
        return Outcome<std::string>::success(std::move(reply));
    }

  private:
    SpeechEngineSettings settings_;
};

}  // namespace

// Escaping comes last, after speakable_text, so that characters such as < or & in the request stay
// text and cannot break the document or add elements to it.
std::string build_ssml(const SpeechRequest& request) {
    const std::string language = xml_escape(language_of(request.voice));
    return "<speak version=\"1.0\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"" + language +
           "\"><voice name=\"" + xml_escape(speakable_text(request.voice)) + "\"><prosody rate=\"" +
           xml_escape(speakable_text(request.rate)) + "\" pitch=\"" +
           xml_escape(speakable_text(request.pitch)) + "\">" + xml_escape(speakable_text(request.text)) +
           "</prosody></voice></speak>";
}

// A configured endpoint is used exactly as written, and the region then plays no part.
std::string neural_endpoint(const SpeechEngineSettings& settings) {
    if (!settings.endpoint.empty()) return settings.endpoint;
    return "https://" + settings.region + ".tts.speech.microsoft.com/cognitiveservices/v1";
}

std::shared_ptr<SpeechEngine> make_neural_speech_engine(const SpeechEngineSettings& settings) {
    return std::make_shared<NeuralSpeechEngine>(settings);
}

}  // namespace tavrin::speech
