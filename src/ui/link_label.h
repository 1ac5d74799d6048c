// A label that behaves like a web link: coloured text, a hand cursor, and a signal on a left
// click.
#pragma once

#include <QLabel>

namespace tavrin::ui {

class LinkLabel : public QLabel {
    Q_OBJECT

  public:
    LinkLabel(const QString& text, const QString& colour, const QFont& font, QWidget* parent = nullptr);
    void set_link(const QString& text, const QString& colour);

  signals:
    void clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace tavrin::ui
