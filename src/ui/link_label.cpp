/*
 * Draws coloured text as a link and emits clicked when the left button is released.
 */
#include "ui/link_label.h"

#include <QMouseEvent>

#include "ui/theme.h"

namespace tavrin::ui {

LinkLabel::LinkLabel(const QString& text, const QString& colour, const QFont& font, QWidget* parent)
    : QLabel(text, parent) {
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    set_text_colour(this, colour);
}

void LinkLabel::set_link(const QString& text, const QString& colour) {
    setText(text);
    set_text_colour(this, colour);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // The signal goes out before the base class handles the event, so a directly connected slot
    // must not delete the label.
    if (event->button() == Qt::LeftButton) emit clicked();
    QLabel::mouseReleaseEvent(event);
}

}  // namespace tavrin::ui
