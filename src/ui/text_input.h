// What the window takes from an entry or text area: the text without white space at either
// end, where white space is any Unicode space (the ideographic space U+3000 and the no-break
// space included) or a zero-width space or byte-order mark that an input method left behind.
#pragma once

#include <QString>

namespace tavrin::ui {

QString trimmed_input(const QString& text);

}  // namespace tavrin::ui
