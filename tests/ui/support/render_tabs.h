#pragma once

#include <QString>

namespace tavrin::testing {

// Renders each tab of a fresh window into FOLDER/tab_{n}.png; 0 on success.
int render_tabs(const QString& folder);

// Renders each tab of a window of the given size after work against a fake provider (a page,
// a conversion, a picture and a video, a chat answer, the running server) into FOLDER/laptop_*.png.
int render_laptop_tabs(const QString& folder, int width, int height);

}  // namespace tavrin::testing
