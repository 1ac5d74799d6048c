// The publishing tab's classroom access panel: whether students may use the AI tools page,
// and pairing a device (the teacher's phone or laptop) so that it may use the teacher's tools.
// The pairing dialog shows the pairing address as a QR code and the short code in large text.
#pragma once

#include <functional>

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;

namespace tavrin {
class ClassroomServer;
}

namespace tavrin::ui {

class DesktopPlatform;

class ClassroomAccessPanel : public QWidget {
  public:
    // `server_url` gives the address students open ("http://192.168.1.5:8000"), or an empty text
    // while the server is stopped.
    ClassroomAccessPanel(ClassroomServer& server, DesktopPlatform& platform,
                         std::function<QString()> server_url, QWidget* parent = nullptr);

    QCheckBox* students_use_ai_box() const { return students_use_ai_; }

    // Opens the pairing dialog (modal); also used by tests with the offscreen platform.
    void show_pairing_dialog();

    // The pairing address for the code in force, or an empty text while the server is stopped.
    QString pairing_address() const;

  private:
    void apply_students_use_ai(bool allowed);
    void revoke_paired_devices();

    ClassroomServer& server_;
    DesktopPlatform& platform_;
    std::function<QString()> server_url_;
    QCheckBox* students_use_ai_ = nullptr;
    QLabel* paired_count_ = nullptr;
};

}  // namespace tavrin::ui
