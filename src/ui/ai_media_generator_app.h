// AIMediaGeneratorApp: the workbench window. It owns the window's widgets, the AI client, the
// voice recorder and feature extractor, the attachment lists and the web server's state; every
// button of the five tabs calls one of its methods. Slow work runs on worker threads that hand
// their results back with queued calls, so only the window thread ever touches a widget.
//
// The page, media and chat tabs each run one job at a time and show that job's own state:
// status, elapsed time, progress, a cancel button and, after a provider failure the AI
// settings can fix, a button that opens them. A cancelled job's late result is dropped.
#pragma once

#include <array>
#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "aimedia/conversations.h"
#include "aimedia/window_flows.h"
#include "assembly/classroom_server.h"
#include "speech/audio_recorder.h"
#include "speech/voice_feature_extractor.h"
#include "speech/voice_styles.h"
#include "speech/window_support.h"
#include "ui/core_calls.h"
#include "ui/desktop_platform.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QGridLayout;
class QTimer;

namespace tavrin::ui {

class LinkLabel;
class ClassroomAccessPanel;

inline constexpr const char* WINDOW_TITLE = "vudiveroradi（Tavrin教师版）";
inline constexpr const char* LOAD_STYLE_FILE_ENTRY = "自定义风格文件";
inline constexpr const char* LOADED_STYLE_NAME = "自定义语音";
inline constexpr const char* DEFAULT_VOICE_STYLE = "温柔女声";
inline constexpr const char* DEFAULT_PAGE_FOLDER = "teach/newpage";

// Everything outside the window that a test replaces: the desktop, the server's listening
// options, the audio device and the pacing of the video polling.
struct WorkbenchEnvironment {
    std::shared_ptr<DesktopPlatform> platform;
    ServerStartOptions server_options;
    std::shared_ptr<speech::AudioDevices> audio_devices;  // null: the sound card (PortAudio)
    int video_poll_interval_ms = 10000;
    int video_poll_limit = 60;
    ai::ClientTimeouts ai_timeouts;
};

// The tabs whose work runs as a job with its own state.
enum class JobTab { web, media, chat };

// A cancelled job's flag, shared with its worker.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The results board's address below `origin` for a folder relative to the courseware root:
// "{origin}/results.html?teacher=T&task=A" (values percent-encoded; no task for a teacher
// folder, neither for the root ".").
QString results_board_url(const QString& origin, const QString& folder);

class AIMediaGeneratorApp : public QWidget {
    Q_OBJECT

  public:
    explicit AIMediaGeneratorApp(WorkbenchEnvironment environment, QWidget* parent = nullptr);
    ~AIMediaGeneratorApp() override;

    // News of the web server and the folders: the publishing tab's status line (each other tab's
    // line shows only its own work), and the busy indicator of the tabs that run no job.
    void update_status(const QString& text, const QString& colour = "green");
    void start_progress();
    void stop_progress();
    // A success shown as a notice at the foot of the window that fades after a few seconds;
    // nothing needs to be clicked.
    void show_notice(const QString& text);
    QLabel* notice_label() const { return notice_; }

    // One tab's job: its status line, elapsed time, progress and buttons.
    void set_tab_status(JobTab tab, const QString& text, const QString& colour = "green");
    void set_localizer_status(const QString& text, const QString& colour = "green");
    bool job_running(JobTab tab) const;
    void cancel_job(JobTab tab);
    QLabel* status_label(JobTab tab) const;
    QProgressBar* progress_bar(JobTab tab) const;
    QLabel* elapsed_label(JobTab tab) const;
    QPushButton* cancel_button(JobTab tab) const;
    QPushButton* settings_button(JobTab tab) const;
    // Opens the AI settings page of this PC's server (starting the server after asking).
    void open_ai_settings();

    // Web server (publishing tab and the links on every tab).
    void start_web_server(bool silent = false);
    void stop_web_server();
    void toggle_web_server();
    void open_website(const QString& protocol = "http");
    void auto_start_server();
    bool server_running() const { return server_running_; }
    const ServerStartReport& last_start_report() const { return last_report_; }
    // The indicator above the tabs: running or stopped, the student address and the devices
    // that reached the server in the last ten minutes.
    void refresh_server_indicator();
    // A full-screen QR code of the student address with the address in large text.
    void show_projector_view();
    QWidget* projector_view() const { return projector_view_; }
    // Offers the list of the teachers' tasks (with their numbers of submissions) and opens the
    // results board of the chosen one in the browser.
    void open_results_board();
    // The list's lines, "teacher / title — n 份提交", and the folder of each.
    QStringList results_board_tasks(std::vector<QString>* folders = nullptr) const;

    // Folder helpers.
    void open_output_folder();
    void open_media_folder();
    void select_media_save_path();
    void browse_web2local_input();
    void browse_web2local_output();
    void clear_web2local_log();
    void open_web2local_output();

    // Page generation.
    void on_web_type_selected();
    void use_ai_for_web();
    void select_web_save_path();
    void on_web_include_data_changed(bool checked);
    std::optional<QString> select_task_folder();
    void attach_web_file();
    void clear_web_attachments();
    void update_web_attach_label();
    void open_deepseek_page();
    QString web_template() const;
    void set_web_template(const QString& key);

    // Localizer.
    void run_web2local_conversion();

    // Media: speech, pictures, videos, voice cloning.
    void generate_voice();
    void speak_text();
    void generate_image();
    void generate_video();
    void toggle_recording();
    void load_audio_file();
    void extract_features();
    void save_voice_style();
    void load_custom_voice_styles();
    void on_voice_style_selected(const QString& value);
    // "恢复默认": forgets extracted and loaded features, so every voice is as built in.
    void reset_voice_styles();

    // Chat.
    void send_ai_message();
    void clear_chat();
    void add_chat_attachments();
    void clear_chat_attachments();
    void update_attachments_label();
    // Ends the answer being written: the provider request is closed, the pieces received stay
    // and are saved, marked as stopped.
    void stop_chat_answer();
    // Kept conversations: the list of the conversations folder, reopening one, choosing the
    // folder, and writing the open conversation as a Markdown file.
    void refresh_chat_conversations();
    void open_chat_conversation(const std::filesystem::path& file);
    void choose_chat_conversations_folder();
    void export_chat();
    std::filesystem::path chat_conversations_folder() const;
    const aimedia::Conversation& chat_conversation() const { return chat_conversation_; }
    const std::optional<std::filesystem::path>& chat_conversation_file() const {
        return chat_conversation_file_;
    }

    // State read by the tests and the flows.
    bool is_recording() const { return is_recording_; }
    const std::optional<core::FeatureObject>& current_features() const { return current_features_; }
    const speech::CustomVoiceStyles& custom_voice_styles() const { return custom_voice_styles_; }
    const std::vector<core::Attachment>& chat_attachments() const { return chat_attachments_; }
    const std::vector<core::Attachment>& web_attachments() const { return web_attachments_; }
    const std::optional<QString>& web_selected_task() const { return web_selected_task_; }
    const std::optional<QString>& temp_audio() const { return temp_audio_; }
    const QImage& server_qr_image() const { return server_qr_image_; }
    const QImage& page_qr_image() const { return page_qr_image_; }
    // The exchanges of the conversation that got an answer (a failed request is not one).
    struct ChatExchange {
        std::string prompt;
        std::string answer;
    };
    const std::vector<ChatExchange>& chat_history() const { return chat_history_; }
    int running_workers() const { return running_workers_; }

    // Widgets that the flows read and change (names as the teacher's manual calls them).
    QTabWidget* tabs = nullptr;
    // page tab
    QButtonGroup* web_template_var = nullptr;
    QLineEdit* web_save_path_entry = nullptr;
    QCheckBox* web_add_qr_check = nullptr;
    QCheckBox* web_include_data_check = nullptr;
    QLabel* web_selected_task_label = nullptr;
    QTextEdit* web_prompt_input = nullptr;
    QLabel* web_attach_label = nullptr;
    QPushButton* web_tab_server_btn = nullptr;
    QPushButton* web_generate_btn = nullptr;
    // after a page is generated: the address students open and its QR code
    LinkLabel* web_page_address_label = nullptr;
    QLabel* web_page_qr_label = nullptr;
    // localizer tab
    QLineEdit* web2local_url_var = nullptr;
    QLineEdit* web2local_output_var = nullptr;
    QCheckBox* web2local_extract_img_var = nullptr;
    QCheckBox* web2local_keep_audio_var = nullptr;
    QCheckBox* web2local_force_pw_var = nullptr;
    QCheckBox* web2local_download_external_var = nullptr;
    QCheckBox* web2local_extract_inline_var = nullptr;
    QCheckBox* web2local_no_clean_var = nullptr;
    QPushButton* web2local_convert_btn = nullptr;
    QTextEdit* web2local_log_text = nullptr;
    // media tab
    QTextEdit* text_input = nullptr;
    QLineEdit* media_save_path_entry = nullptr;
    QComboBox* voice_combo = nullptr;
    QComboBox* video_duration_var = nullptr;
    QLineEdit* image_size_var = nullptr;
    QLineEdit* video_size_var = nullptr;
    QPushButton* record_btn = nullptr;
    QPushButton* load_audio_btn = nullptr;
    QPushButton* extract_btn = nullptr;
    QPushButton* save_style_btn = nullptr;
    QPushButton* reset_voice_btn = nullptr;
    LinkLabel* image_preview = nullptr;  // the last picture generated
    QLabel* features_label = nullptr;
    QPushButton* voice_btn = nullptr;
    QPushButton* image_btn = nullptr;
    QPushButton* video_btn = nullptr;
    QPushButton* speak_btn = nullptr;
    // chat tab
    QTextEdit* chat_display = nullptr;              // a QTextBrowser: answers drawn from Markdown
    QListWidget* chat_conversation_list = nullptr;  // the kept conversations, newest first
    QPushButton* chat_folder_btn = nullptr;
    QPushButton* chat_export_btn = nullptr;
    QLineEdit* ai_input = nullptr;
    QLabel* attachments_label = nullptr;
    QPushButton* chat_send_btn = nullptr;
    // publishing tab
    QPushButton* server_btn = nullptr;
    QLabel* server_qr_label = nullptr;
    // Whether students may use the AI tools, and pairing the teacher's own devices.
    ClassroomAccessPanel* classroom_access = nullptr;
    QLabel* qr_photo_label = nullptr;
    QLabel* server_qr_caption = nullptr;
    QPushButton* projector_btn = nullptr;
    QPushButton* results_btn = nullptr;
    std::vector<LinkLabel*> download_links;  // the links shown (a link without an address is not)
    // above the tabs
    QLabel* server_indicator = nullptr;
    // status labels and progress bars
    QLabel* publish_status_label = nullptr;
    QLabel* web_status_label = nullptr;
    QLabel* media_status_label = nullptr;
    QLabel* chat_status_label = nullptr;
    QLabel* web2local_status_label = nullptr;
    QProgressBar* web_progress = nullptr;
    QProgressBar* media_progress = nullptr;
    QProgressBar* chat_progress = nullptr;
    QProgressBar* web2local_progress = nullptr;
    // address links
    LinkLabel* web_link_http = nullptr;
    LinkLabel* web_link_https = nullptr;
    LinkLabel* web2local_link_http = nullptr;
    LinkLabel* web2local_link_https = nullptr;
    LinkLabel* media_link_http = nullptr;
    LinkLabel* media_link_https = nullptr;
    LinkLabel* chat_link_http = nullptr;
    LinkLabel* chat_link_https = nullptr;
    LinkLabel* website_link_http = nullptr;
    LinkLabel* website_link_https = nullptr;

    // The media save path and the current voice style, as bound values.
    QString media_save_path_var() const;
    QString voice_style_var() const;
    void set_voice_style_var(const QString& value);

  protected:
    void closeEvent(QCloseEvent* event) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void setup_ui();
    void place_notice();
    QWidget* build_web_tab();
    QWidget* build_web2local_tab();
    QWidget* build_media_tab();
    QWidget* build_chat_tab();
    QWidget* build_publish_tab();
    // The status label, progress bar and address row shared by four tabs.
    QWidget* build_status_rows(QLabel*& status_label, QProgressBar*& progress, LinkLabel*& http_link,
                               LinkLabel*& https_link, const QString& caption, bool centred_links);
    // A centred row of buttons, each calling one method of the window.
    using ButtonAction = std::pair<const char*, void (AIMediaGeneratorApp::*)()>;
    QHBoxLayout* build_button_row(std::initializer_list<ButtonAction> actions,
                                  std::vector<QPushButton*>* created = nullptr);

    std::vector<LinkLabel*> http_links() const;
    std::vector<LinkLabel*> https_links() const;
    void reset_links();
    void set_server_buttons(const QString& text);
    void show_server_qr(const QString& url);

    // The state of one tab's job.
    struct TabJob {
        QLabel* status = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* elapsed = nullptr;
        QPushButton* cancel = nullptr;
        QPushButton* settings = nullptr;
        std::vector<QPushButton*> buttons;  // disabled while the job runs
        bool running = false;
        int limit_seconds = 0;  // shown beside the elapsed time when known
        QElapsedTimer clock;
        CancelFlag cancelled;
    };
    TabJob& job(JobTab tab) { return jobs_[static_cast<std::size_t>(tab)]; }
    const TabJob& job(JobTab tab) const { return jobs_[static_cast<std::size_t>(tab)]; }
    // Starts the tab's job: status in blue, bars and clock running, its buttons disabled.
    CancelFlag begin_job(JobTab tab, const QString& text, bool cancellable, int limit_seconds = 0);
    // Ends the tab's job with its final status.
    void end_job(JobTab tab, const QString& text, const QString& colour);
    void tick_jobs();
    // After a provider failure: the settings button when the settings can fix it.
    void offer_settings(JobTab tab, ai::ProviderProblem problem);
    void show_page_address(const QString& url);

    // Completion methods, always run on the window thread.
    void _on_web_generated(const ai::ChatOutcome& answer, const QString& label);
    void _on_ai_response(const ai::ChatOutcome& answer, const std::string& prompt);
    void _on_ai_piece(std::string_view piece);
    // Draws the conversation anew, or only the answer being written.
    void render_chat_conversation();
    void render_chat_answer();
    void append_chat_failure(const ai::ChatOutcome& answer);
    // Adds the answer (or failure) to the open conversation and saves it; the failure's text
    // when saving failed.
    QString keep_chat_answer(const ai::ChatOutcome& answer);
    void _on_image_generated(const ai::ImageResult& result);
    void _on_video_generated(const aimedia::VideoCycleOutcome& generated);
    void _on_speech_saved(const QString& path);
    void _on_speech_error(const QString& error);
    void _on_recording_done(bool success);
    void _on_features_done(const std::optional<core::FeatureObject>& features);
    void _load_external_style_file();
    void show_image_preview(const QString& file);

    // Queues a call to run on the window thread, dropped when the window is gone by then.
    // Safe to copy into and call from worker threads.
    using Poster = std::function<void(std::function<void()>)>;
    Poster window_poster();
    // The addresses the running server answers on, as its start reported them (only the bound
    // one for a server bound to one address); the machine's LAN addresses while it is stopped.
    std::vector<std::string> served_addresses() const;
    // Runs `work` on a worker thread.
    void run_worker(std::function<void()> work);

    QString courseware_root_text() const;
    std::filesystem::path media_folder() const;
    // The origin of this PC's own server for fetching a task's submissions.
    std::string own_server_origin() const;
    void message(MessageKind kind, const QString& title, const QString& text);

    WorkbenchEnvironment environment_;
    std::shared_ptr<DesktopPlatform> platform_;
    std::shared_ptr<speech::AudioDevices> audio_devices_;
    std::shared_ptr<ai::DevivAPIClient> api_client_;
    std::shared_ptr<speech::AudioRecorder> recorder_;
    std::shared_ptr<speech::VoiceFeatureExtractor> feature_extractor_;
    std::unique_ptr<ClassroomServer> server_;
    std::array<TabJob, 3> jobs_;
    // Status rows made by build_status_rows, by their status label, until a tab's job takes them.
    std::map<QLabel*, TabJob> status_rows_;
    QTimer* job_clock_ = nullptr;
    QLabel* notice_ = nullptr;
    QTimer* notice_clock_ = nullptr;
    QTimer* indicator_clock_ = nullptr;
    QPointer<QWidget> projector_view_;
    QImage page_qr_image_;
    std::vector<ChatExchange> chat_history_;
    aimedia::Conversation chat_conversation_;
    std::optional<std::filesystem::path> chat_conversation_file_;  // once saved
    std::filesystem::path chat_folder_choice_;                     // empty: 我的课件/对话记录
    std::string chat_answer_;                                      // the pieces of the answer being written
    int chat_answer_start_ = -1;                                   // where its text begins in the display
    bool chat_render_queued_ = false;
    QString server_failure_;       // why the last start did not serve, shown by the indicator
    bool server_stopped_ = false;  // the teacher stopped the site (not merely not started yet)

    bool is_recording_ = false;
    std::optional<core::FeatureObject> current_features_;
    speech::FeaturesSource features_source_ = speech::FeaturesSource::extracted;
    speech::CustomVoiceStyles custom_voice_styles_;
    bool server_running_ = false;
    std::optional<QString> current_http_url_;
    std::optional<QString> current_https_url_;
    ServerStartReport last_report_;
    std::vector<core::Attachment> chat_attachments_;
    std::vector<core::Attachment> web_attachments_;
    std::optional<QString> web_selected_task_;
    std::optional<QString> temp_audio_;
    int http_port_ = 8000;
    QPixmap qr_photo_;
    QImage server_qr_image_;
    int running_workers_ = 0;
    bool extraction_running_ = false;
    // Lets queued calls know whether the window is still there.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin::ui
