// Unescaping of HTML character references by the rules of HTML5: numeric references (with
// the replacements of the Windows-1252 range and of invalid code points) and the whole table
// of named references, including the legacy names that may stand without a semicolon.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::web2local {

std::string unescape_html(std::string_view text);

}  // namespace tavrin::web2local
