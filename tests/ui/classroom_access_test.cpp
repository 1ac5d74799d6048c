// The publishing tab's access panel: the students' AI switch is saved and applied, and the
// pairing address shown to the teacher pairs a device over real HTTP.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QTimer>

#include "app/config.h"
#include "support/http_client.h"
#include "support/window_fixture.h"
#include "ui/classroom_access.h"

namespace tavrin::testing {
namespace {

class ClassroomAccessTest : public WindowTest {};

TEST_F(ClassroomAccessTest, StudentsAiSwitchIsSavedAndPairingAddressPairs) {
    create_window();
    auto* panel = window->classroom_access;
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->pairing_address().isEmpty()) << "no address while the server is stopped";

    panel->students_use_ai_box()->setChecked(true);
    EXPECT_TRUE(current_settings().students_use_ai);
    EXPECT_NE(read_file(base.path() / "config.ini").find("students_use_ai = true"), std::string::npos);
    panel->students_use_ai_box()->setChecked(false);
    EXPECT_FALSE(current_settings().students_use_ai);

    window->toggle_web_server();
    ASSERT_TRUE(window->server_running());
    const auto address = panel->pairing_address().toStdString();
    const auto code_at = address.find("/pair?code=");
    ASSERT_NE(code_at, std::string::npos) << address;
    // The pairing address is the teacher's origin over TLS.
    const auto port = std::to_string(window->last_start_report().teacher_port);
    EXPECT_TRUE(address.starts_with("https://")) << address;
    EXPECT_NE(address.find(":" + port + "/pair?code="), std::string::npos) << address;
    HttpCall pair;
    pair.method = "POST";
    pair.url = "https://127.0.0.1:" + port + "/pair";
    pair.headers = {"Content-Type: application/x-www-form-urlencoded"};
    pair.body = "code=" + address.substr(code_at + 11);
    const auto reply = http_call(pair);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.header("set-cookie").find("tavrin_teacher="), std::string::npos);
    EXPECT_NE(panel->pairing_address().toStdString(), address) << "a used code is replaced";

    // The dialog shows the code in force in large text beside its QR code.
    const auto code = panel->pairing_address().toStdString().substr(code_at + 11);
    QStringList shown;
    QTimer::singleShot(200, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        for (auto* label : dialog->findChildren<QLabel*>()) shown << label->text();
        QDir().mkpath(TAVRIN_BINARY_DIR "/ui-screenshots");
        dialog->grab().save(TAVRIN_BINARY_DIR "/ui-screenshots/pairing_dialog.png");
        dialog->accept();
    });
    panel->show_pairing_dialog();
    EXPECT_TRUE(shown.contains(QString::fromStdString(code))) << shown.join(" | ").toStdString();
    // ... and the certificate's fingerprint, to compare with what the device shows.
    const auto fingerprint = window->last_start_report().certificate_fingerprint;
    ASSERT_EQ(fingerprint.size(), 95u) << "32 bytes as hex pairs joined by colons";
    EXPECT_TRUE(shown.join("|").contains(QString::fromStdString(fingerprint)));
    window->toggle_web_server();
}

}  // namespace
}  // namespace tavrin::testing
