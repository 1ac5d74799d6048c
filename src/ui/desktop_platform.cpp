/*
 * Puts the window's questions to the user through Qt's modal dialogs, and hands folders and
 * addresses to the desktop. The dialogs share parent_ as their owner window, and the file choosers
 * share qt_filter_text for their type lists. A cancelled choice becomes an empty optional, an
 * empty list or false, so callers need not know how Qt reports it. The dialogs and wait return
 * only after an answer or the elapsed time, and events keep being handled until then.
 */
#include "ui/desktop_platform.h"

#include <QDesktopServices>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

namespace tavrin::ui {

// Puts ";;" only between entries, so one filter gives no separator and an empty list gives an
// empty text.
QString qt_filter_text(const QList<FileFilter>& filters) {
    QStringList parts;
    for (const auto& filter : filters) parts << filter.name + " (" + filter.patterns + ")";
    return parts.join(";;");
}

void QtDesktopPlatform::show_message(MessageKind kind, const QString& title, const QString& text) {
    switch (kind) {
        case MessageKind::information:
            QMessageBox::information(parent_, title, text);
            break;
        case MessageKind::warning:
            QMessageBox::warning(parent_, title, text);
            break;
        case MessageKind::error:
            QMessageBox::critical(parent_, title, text);
            break;
    }
}

bool QtDesktopPlatform::ask_yes_no(const QString& title, const QString& text) {
    // Only an explicit Yes counts; closing the box gives false, just like No.
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<QString> QtDesktopPlatform::choose_folder(const QString& title, const QString& start_folder) {
    const auto folder = QFileDialog::getExistingDirectory(parent_, title, start_folder);
    // Qt reports a cancelled dialog as an empty path, never a valid choice.
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

std::optional<QString> QtDesktopPlatform::choose_file(const QString& title,
                                                      const QList<FileFilter>& filters) {
    const auto file = QFileDialog::getOpenFileName(parent_, title, QString(), qt_filter_text(filters));
    if (file.isEmpty()) return std::nullopt;
    return file;
}

QStringList QtDesktopPlatform::choose_files(const QString& title, const QList<FileFilter>& filters) {
    return QFileDialog::getOpenFileNames(parent_, title, QString(), qt_filter_text(filters));
}

std::optional<QString> QtDesktopPlatform::choose_save_file(const QString& title,
                                                           const QString& suggested_path,
                                                           const QList<FileFilter>& filters) {
    const auto file = QFileDialog::getSaveFileName(parent_, title, suggested_path, qt_filter_text(filters));
    if (file.isEmpty()) return std::nullopt;
    return file;
}

std::optional<QString> QtDesktopPlatform::ask_text(const QString& title, const QString& prompt) {
    bool accepted = false;
    const auto text = QInputDialog::getText(parent_, title, prompt, QLineEdit::Normal, QString(), &accepted);
    // The flag tells a cancel from a confirmed empty text, which is returned as an empty string.
    if (!accepted) return std::nullopt;
    return text;
}

std::optional<int> QtDesktopPlatform::choose_item(const QString& title, const QString& prompt,
                                                  const QStringList& items) {
    QInputDialog dialog(parent_);
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    dialog.setComboBoxItems(items);
    // Without free typing the dialog's text is one of the items, which the lookup below relies on.
    dialog.setComboBoxEditable(false);
    dialog.setOption(QInputDialog::UseListViewForComboBoxItems);
    dialog.setOkButtonText("打开");
    dialog.setCancelButtonText("取消");
    dialog.resize(520, 360);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // The dialog returns text, so the index is found by comparison: "b" in {"a", "b"} gives 1, and
    // of two equal items the first one's index is returned. With no items nothing matches, and the
    // result is empty.
    const auto index = items.indexOf(dialog.textValue());
    if (index < 0) return std::nullopt;
    return index;
}

QString QtDesktopPlatform::open_folder(const QString& folder) {
    // Checked first so that a missing folder gets its own message instead of the one about the
    // file manager.
    if (!QFileInfo(folder).isDir()) return "文件夹不存在: " + folder;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return "没有可用的文件管理器打开: " + folder;
    return {};
}

void QtDesktopPlatform::open_url(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

// Runs a local event loop until the timer ends it. Other handlers of the window can run during the
// call, so the caller's state may have changed when it returns.
void QtDesktopPlatform::wait(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace tavrin::ui
