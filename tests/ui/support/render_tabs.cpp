#include "support/render_tabs.h"

#include <QApplication>
#include <QDir>
#include <QTabWidget>

#include "app/paths.h"
#include "support/scripted_platform.h"
#include "support/temp_dir.h"
#include "ui/ai_media_generator_app.h"

namespace tavrin::testing {

int render_tabs(const QString& folder) {
    TempDir base;
    AppPaths paths{RunKind::development, base.path(), base.path(), base.path()};
    set_app_paths(paths);
    QDir().mkpath(folder);
    ui::WorkbenchEnvironment environment;
    environment.platform = std::make_shared<ScriptedPlatform>();
    ui::AIMediaGeneratorApp window(environment);
    window.show();
    for (int index = 0; index < window.tabs->count(); ++index) {
        window.tabs->setCurrentIndex(index);
        QApplication::processEvents();
        const auto file = QDir(folder).filePath(QString("tab_%1.png").arg(index + 1));
        if (!window.grab().save(file)) return 1;
    }
    return 0;
}

}  // namespace tavrin::testing
