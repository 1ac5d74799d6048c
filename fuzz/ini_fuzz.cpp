// Feeds arbitrary bytes to the INI reader and reads every key of every section back, so that
// interpolation runs on whatever the parser accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config.h"
#include "app/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = tavrin::parse_ini(text, "fuzz.ini");
    if (!parsed.document) return 0;
    for (const auto& section : parsed.document->sections()) {
        for (const auto& [key, value] : section.entries) {
            (void)parsed.document->get(section.name, key);
            (void)tavrin::check_ini_value(value);
        }
    }
    (void)parsed.document->write();
    (void)tavrin::derive_settings(parsed.document);
    return 0;
}
