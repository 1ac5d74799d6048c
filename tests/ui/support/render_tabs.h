#pragma once

#include <QString>

namespace tavrin::testing {

// Renders each tab of a fresh window into FOLDER/tab_{n}.png; 0 on success.
int render_tabs(const QString& folder);

}  // namespace tavrin::testing
