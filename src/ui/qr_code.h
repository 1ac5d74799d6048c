// QR codes drawn in the window (the publishing tab shows the server's address as one, so that
// students can scan it from the projector).
#pragma once

#include <QImage>
#include <QString>

namespace tavrin::ui {

// The QR code of `text` (UTF-8, error correction M) with a quiet zone of four modules, each
// module `module_pixels` wide. A null image when the text cannot be encoded.
QImage qr_code_image(const QString& text, int module_pixels);

}  // namespace tavrin::ui
