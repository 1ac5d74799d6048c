// Runs the localizer's text stages (iframe unwrapping, inline extraction, clean-up, image
// decoding, beautification) and its address helpers on arbitrary page text. Nothing is
// fetched or written: the processor has no address and downloads are off.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web2local/html_entities.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tavrin::web2local::WebPageOptions options;
    options.extract_inline = true;
    tavrin::web2local::WebPageProcessor processor("", "/nonexistent-output", options,
                                                  [](std::string_view) {});
    processor.html = text;
    processor.extract_iframe();
    processor._extract_css();
    processor._clean_css_content();
    processor._add_css_reference();
    processor._replace_cdn();
    processor._extract_js();
    processor.cleanup();
    processor._extract_images();
    processor.beautify_html();
    (void)tavrin::web2local::unescape_html(text);
    (void)tavrin::web2local::resolve_reference("https://a.b/c/d?e", text);
    (void)processor._url_to_local_name(text);
    (void)processor._resolve_url(text);
    return 0;
}
