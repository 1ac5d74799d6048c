// What the window asks of the desktop: message boxes, file and folder dialogs, the text-input
// dialog, opening a folder or a web address, and waiting without blocking the window. The
// window goes through this interface only, so that tests can answer every question.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace tavrin::ui {

enum class MessageKind { information, warning, error };

// A file-dialog filter: its name and its space-separated patterns, e.g. {"HTML文件", "*.html"}.
struct FileFilter {
    QString name;
    QString patterns;
};

class DesktopPlatform {
  public:
    virtual ~DesktopPlatform() = default;

    virtual void show_message(MessageKind kind, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(const QString& title, const QString& text) = 0;
    // An existing folder, or nothing when cancelled.
    virtual std::optional<QString> choose_folder(const QString& title, const QString& start_folder) = 0;
    virtual std::optional<QString> choose_file(const QString& title, const QList<FileFilter>& filters) = 0;
    // Empty when cancelled.
    virtual QStringList choose_files(const QString& title, const QList<FileFilter>& filters) = 0;
    // A file to write (the dialog asks before replacing one), starting at `suggested_path`;
    // nothing when cancelled.
    virtual std::optional<QString> choose_save_file(const QString& title, const QString& suggested_path,
                                                    const QList<FileFilter>& filters) = 0;
    virtual std::optional<QString> ask_text(const QString& title, const QString& prompt) = 0;
    // One of `items` shown as a list; its index, or nothing when cancelled.
    virtual std::optional<int> choose_item(const QString& title, const QString& prompt,
                                           const QStringList& items) = 0;
    // Shows the folder in the file manager; an empty text on success, else the failure.
    virtual QString open_folder(const QString& folder) = 0;
    virtual void open_url(const QString& url) = 0;
    // Lets the given time pass while the window keeps handling events.
    virtual void wait(int milliseconds) = 0;
};

// The real desktop: Qt's dialogs and QDesktopServices.
class QtDesktopPlatform : public DesktopPlatform {
  public:
    explicit QtDesktopPlatform(QWidget* parent = nullptr) : parent_(parent) {}
    void set_parent(QWidget* parent) { parent_ = parent; }

    void show_message(MessageKind kind, const QString& title, const QString& text) override;
    bool ask_yes_no(const QString& title, const QString& text) override;
    std::optional<QString> choose_folder(const QString& title, const QString& start_folder) override;
    std::optional<QString> choose_file(const QString& title, const QList<FileFilter>& filters) override;
    QStringList choose_files(const QString& title, const QList<FileFilter>& filters) override;
    std::optional<QString> choose_save_file(const QString& title, const QString& suggested_path,
                                            const QList<FileFilter>& filters) override;
    std::optional<QString> ask_text(const QString& title, const QString& prompt) override;
    std::optional<int> choose_item(const QString& title, const QString& prompt,
                                   const QStringList& items) override;
    QString open_folder(const QString& folder) override;
    void open_url(const QString& url) override;
    void wait(int milliseconds) override;

  private:
    QWidget* parent_;
};

// "HTML文件 (*.html);;所有文件 (*.*)" as a Qt dialog expects it.
QString qt_filter_text(const QList<FileFilter>& filters);

}  // namespace tavrin::ui
