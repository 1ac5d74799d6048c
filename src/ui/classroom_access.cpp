/*
 * Lays out a one-row panel: a checkbox that saves a setting, a button that opens a modal pairing
 * dialog, and a label with the number of paired devices. The pairing object inside the server owns
 * the code, its remaining seconds and the paired count, so the panel asks for them again when it
 * redraws. An empty result from pairing_address() is what keeps the dialog from opening. While the
 * dialog is open, a timer repeats the query each second.
 */
#include "ui/classroom_access.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "assembly/classroom_server.h"
#include "app/config.h"
#include "app/paths.h"
#include "server/pairing_routes.h"
#include "ui/desktop_platform.h"
#include "ui/qr_code.h"
#include "ui/theme.h"

namespace tavrin::ui {

namespace {

// Zero gets its own sentence; otherwise the number replaces %1, so 3 gives "已配对教师设备: 3 台".
QString paired_text(std::size_t count) {
    return count == 0 ? QString("尚无已配对的教师设备") : QString("已配对教师设备: %1 台").arg(count);
}

}  // namespace

// The server and platform are held by reference, so both must outlive the panel. The address
// function is stored and called again for each pairing address.
ClassroomAccessPanel::ClassroomAccessPanel(ClassroomServer& server, DesktopPlatform& platform,
                                           std::function<QString()> server_url, QWidget* parent)
    : QWidget(parent), server_(server), platform_(platform), server_url_(std::move(server_url)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    students_use_ai_ = new QCheckBox("允许学生使用 AI 工具");
    students_use_ai_->setToolTip(
        "勾选后，学生设备也能使用 AI 工具箱（对话、改图、语音、视频），费用记在老师的密钥上");
    // Set before the signal is connected, so showing the stored value does not trigger a save.
    students_use_ai_->setChecked(current_settings().students_use_ai);
    connect(students_use_ai_, &QCheckBox::toggled, this,
            [this](bool allowed) { apply_students_use_ai(allowed); });
    row->addWidget(students_use_ai_);

    auto* pair_button = new QPushButton("📱 配对教师设备");
    pair_button->setToolTip("让老师自己的手机或笔记本也能使用教师功能");
    connect(pair_button, &QPushButton::clicked, this, [this] { show_pairing_dialog(); });
    row->addWidget(pair_button);
    paired_count_ = new QLabel(paired_text(server_.access().pairing().paired_count()));
    row->addWidget(paired_count_);
    row->addStretch(1);
}

void ClassroomAccessPanel::apply_students_use_ai(bool allowed) {
    // A returned value is the failure text; no value means the setting was saved.
    if (const auto failure = save_students_use_ai(allowed, app_paths())) {
        // Without the blocker, setting the box back would emit toggled and start a second save
        // with the opposite value. After a failed tick (allowed = true) the box silently returns
        // to unticked.
        const QSignalBlocker blocker(students_use_ai_);
        students_use_ai_->setChecked(!allowed);
        platform_.show_message(MessageKind::error, "保存失败",
                               "无法保存设置: " + QString::fromStdString(*failure));
    }
}

QString ClassroomAccessPanel::pairing_address() const {
    const auto url = server_url_();
    if (url.isEmpty() || !server_.running()) return {};
    const auto code = server_.access().pairing().current_code();
    return QString::fromStdString(server::pairing_url(url.toStdString(), code));
}

void ClassroomAccessPanel::show_pairing_dialog() {
    // The address serves only as a check here; refresh fetches it again for display.
    if (pairing_address().isEmpty()) {
        platform_.show_message(MessageKind::warning, "配对教师设备", "请先启动网站服务，再配对教师设备。");
        return;
    }
    // The dialog lives on the stack. Widgets added to its layouts become its children and are
    // destroyed with it, so they need no delete.
    QDialog dialog(this);
    dialog.setWindowTitle("配对教师设备");
    auto* layout = new QVBoxLayout(&dialog);
    auto* hint = new QLabel(
        "用老师自己的手机扫码，打开后点「确认配对」；也可以在设备上打开下面的地址并输入配对码。\n"
        "配对码 10 分钟内有效，只能用一次。不要让学生扫这个码。");
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* picture = new QLabel;
    picture->setAlignment(Qt::AlignCenter);
    layout->addWidget(picture);
    auto* code_label = new QLabel;
    code_label->setAlignment(Qt::AlignCenter);
    code_label->setFont(ui_font(28));
    code_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(code_label);
    auto* address_label = new QLabel;
    address_label->setAlignment(Qt::AlignCenter);
    address_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(address_label);
    auto* expiry_label = new QLabel;
    expiry_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(expiry_label);
    // The device warns about the server's own certificate: the teacher compares this
    // fingerprint with the one the device shows before trusting it.
    const auto fingerprint = server_.last_report().certificate_fingerprint;
    // Read once per opening and not by the timer, so this text stays fixed while the dialog is
    // shown.
    auto* fingerprint_label = new QLabel(
        fingerprint.empty() ? QString("没有证书：设备无法通过 HTTPS 配对")
                            : "证书指纹 (SHA-256)：\n" + QString::fromStdString(fingerprint));
    fingerprint_label->setObjectName("certificateFingerprint");
    fingerprint_label->setAlignment(Qt::AlignCenter);
    fingerprint_label->setWordWrap(true);
    fingerprint_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fingerprint_label->setFont(ui_font(9));
    layout->addWidget(fingerprint_label);

    auto* buttons = new QHBoxLayout;
    auto* revoke = new QPushButton("撤销全部已配对设备");
    connect(revoke, &QPushButton::clicked, &dialog, [this] { revoke_paired_devices(); });
    auto* close = new QPushButton("关闭");
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    buttons->addWidget(revoke);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    // The code changes once used or expired: the dialog follows it.
    QString shown;
    // Captures locals by reference, which is valid because exec() blocks until the dialog closes.
    // The copy held by the timer connection therefore shares the same `shown`.
    const auto refresh = [&] {
        const auto address = pairing_address();
        auto& pairing = server_.access().pairing();
        // The countdown and the count come before the early return, so they keep moving while the
        // address is unchanged.
        expiry_label->setText(QString("剩余 %1 秒").arg(pairing.seconds_left()));
        paired_count_->setText(paired_text(pairing.paired_count()));
        // The QR image is rebuilt only when the address differs from the last one drawn. An empty
        // address leaves the previous picture and code in place.
        if (address == shown || address.isEmpty()) return;
        shown = address;
        picture->setPixmap(QPixmap::fromImage(qr_code_image(address, 6)));
        code_label->setText(QString::fromStdString(pairing.current_code()));
        address_label->setText(address);
    };
    // Fills the labels at once; the first timer tick comes a second later.
    refresh();
    // Declared after the dialog and so destroyed before it: no tick can reach deleted labels.
    QTimer timer;
    connect(&timer, &QTimer::timeout, &dialog, refresh);
    timer.start(1000);
    dialog.exec();
    // Picks up a change made since the last tick.
    paired_count_->setText(paired_text(server_.access().pairing().paired_count()));
}

void ClassroomAccessPanel::revoke_paired_devices() {
    if (!platform_.ask_yes_no("撤销配对",
                              "撤销后，所有已配对设备都需要重新配对才能使用教师功能。确定撤销吗？"))
        return;
    // On failure the label keeps its old count, and the error replaces the success message.
    if (!server_.access().pairing().revoke_all()) {
        platform_.show_message(MessageKind::error, "撤销失败",
                               "无法保存配对信息，请检查程序文件夹的写入权限。");
        return;
    }
    paired_count_->setText(paired_text(0));
    platform_.show_message(MessageKind::information, "撤销配对", "已撤销全部已配对设备。");
}

}  // namespace tavrin::ui
