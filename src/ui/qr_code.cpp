/*
 * Encodes text with libqrencode and paints each dark module as a black square on a white image.
 */
#include "ui/qr_code.h"

#include <memory>

#include <qrencode.h>

namespace tavrin::ui {

QImage qr_code_image(const QString& text, int module_pixels) {
    const auto bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest code that fits; the pointer frees it on every
    // return.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code || module_pixels <= 0) return {};
    constexpr int QUIET_ZONE = 4;
    // The margin counts on both sides: 21 modules become 29, or 116 pixels at 4 pixels each.
    const int modules = code->width + 2 * QUIET_ZONE;
    QImage image(modules * module_pixels, modules * module_pixels, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte tells whether the module is dark.
            if (!(code->data[y * code->width + x] & 1)) continue;
            for (int dy = 0; dy < module_pixels; ++dy) {
                for (int dx = 0; dx < module_pixels; ++dx) {
                    // At 4 pixels per module, column 0 covers pixels 16 to 19, just after the
                    // margin.
                    image.setPixel((x + QUIET_ZONE) * module_pixels + dx,
                                   (y + QUIET_ZONE) * module_pixels + dy, qRgb(0, 0, 0));
                }
            }
        }
    }
    return image;
}

}  // namespace tavrin::ui
