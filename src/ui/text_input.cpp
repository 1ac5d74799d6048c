/*
 * Trims user input by moving an index inward from each end, so blanks inside the text stay and
 * all-blank text becomes empty.
 */
#include "ui/text_input.h"

namespace tavrin::ui {

namespace {

bool is_blank(QChar c) { return c.isSpace() || c == QChar(0x200B) || c == QChar(0xFEFF); }

}  // namespace

QString trimmed_input(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && is_blank(text[start])) ++start;
    while (end > start && is_blank(text[end - 1])) --end;
    return text.mid(start, end - start);
}

}  // namespace tavrin::ui
