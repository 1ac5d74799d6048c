// The media tab: speech, pictures, videos and the voice cloning rows.
#include <chrono>
#include <cmath>
#include <thread>

#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "aimedia/window_flows.h"
#include "app/console.h"
#include "app/paths.h"
#include "speech/custom_styles.h"
#include "speech/reading_text.h"
#include "speech/speech_engine.h"
#include "speech/window_support.h"
#include "ui/ai_media_generator_app.h"
#include "ui/folder_choice.h"
#include "ui/link_label.h"
#include "ui/text_input.h"
#include "ui/theme.h"

namespace tavrin::ui {

// Builds the media tab, runs its speech, picture and video jobs, and turns a voice sample into
// features for speech. A handler checks the input, copies what it needs into a worker lambda, and
// the worker posts its result back to the window, where a completion step ends the job and updates
// the widgets. Speech, pictures and videos share the tab's single job slot, while recording and
// feature extraction are guarded by their own flags. Cloning goes from temp_audio_ to
// current_features_; features_source_ says where those came from, and both are handed to
// features_for_voice when a speech job starts.
QWidget* AIMediaGeneratorApp::build_media_tab() {
    auto* tab = new QWidget;
    auto* tab_layout = new QVBoxLayout(tab);
    tab_layout->setContentsMargins(0, 0, 0, 0);

    auto* upper = new QWidget;
    auto* layout = new QVBoxLayout(upper);
    layout->setContentsMargins(10, 10, 10, 10);
    // The box that the warnings call "多模态生成提示词".
    layout->addWidget(new QLabel("多模态生成提示词（要朗读的文字，或图片、视频的描述）："));
    text_input = new QTextEdit;
    text_input->setAcceptRichText(false);
    text_input->setPlaceholderText(
        "例如：一只在荷叶上休息的青蛙，水彩画风格。\n朗读或生成语音时，这里写要读的文字。");
    // Room for eight lines of text plus 12 pixels: a line spacing of 16 gives 8 * 16 + 12 = 140
    // pixels.
    text_input->setMinimumHeight(text_input->fontMetrics().lineSpacing() * 8 + 12);
    layout->addWidget(text_input, 1);

    auto* path_row = new QHBoxLayout;
    path_row->addWidget(new QLabel("保存路径（任务文件夹）："), 1);
    media_save_path_entry = new QLineEdit("media");
    media_save_path_entry->setMinimumWidth(width_in_characters(media_save_path_entry, 60));
    path_row->addWidget(media_save_path_entry);
    auto* choose = new QPushButton("📁 选择文件夹");
    connect(choose, &QPushButton::clicked, this, [this] { select_media_save_path(); });
    path_row->addWidget(choose);
    layout->addLayout(path_row);

    auto* parameters = new QGridLayout;
    parameters->addWidget(new QLabel("声音风格:"), 0, 0);
    voice_combo = new QComboBox;
    // Shown read-only: the teacher picks from the list, but the window may show a name that
    // is not in it ("自定义语音" after loading a style file).
    voice_combo->setEditable(true);
    // This has to follow setEditable(true), because a combo box that is not editable has no line
    // edit and lineEdit() returns null.
    voice_combo->lineEdit()->setReadOnly(true);
    voice_combo->setInsertPolicy(QComboBox::NoInsert);
    voice_combo->setMinimumContentsLength(12);
    parameters->addWidget(voice_combo, 0, 1);
    // textActivated fires only when the user picks an entry. Changes made in code, as in
    // set_voice_style_var, therefore never open the style file dialog through
    // on_voice_style_selected.
    connect(voice_combo, &QComboBox::textActivated, this,
            [this](const QString& value) { on_voice_style_selected(value); });
    parameters->addWidget(new QLabel("视频时长:"), 0, 2);
    video_duration_var = new QComboBox;
    video_duration_var->setEditable(true);
    // A length typed by hand can be used without being added to the list; generate_video reads the
    // current text, whether picked or typed.
    video_duration_var->setInsertPolicy(QComboBox::NoInsert);
    video_duration_var->addItems({"5秒", "10秒", "15秒", "20秒"});
    video_duration_var->setMinimumContentsLength(8);
    parameters->addWidget(video_duration_var, 0, 3);
    parameters->addWidget(new QLabel("图片分辨率:"), 1, 0);
    image_size_var = new QLineEdit("1024x1024");
    image_size_var->setFixedWidth(width_in_characters(image_size_var, 10));
    parameters->addWidget(image_size_var, 1, 1);
    parameters->addWidget(new QLabel("视频分辨率:"), 1, 2);
    video_size_var = new QLineEdit("1280x720");
    video_size_var->setFixedWidth(width_in_characters(video_size_var, 10));
    parameters->addWidget(video_size_var, 1, 3);
    auto* centred_parameters = new QHBoxLayout;
    // Equal stretches on both sides keep the grid centred when the window is wider than its
    // fields.
    centred_parameters->addStretch(1);
    centred_parameters->addLayout(parameters);
    centred_parameters->addStretch(1);
    layout->addLayout(centred_parameters);
    // Needs voice_combo to exist, since it fills the list. The box is still empty on this first
    // call, so there is no earlier choice to restore and the default name is set right after.
    load_custom_voice_styles();
    voice_combo->setEditText(DEFAULT_VOICE_STYLE);

    std::vector<QPushButton*> buttons;
    layout->addLayout(build_button_row(
        {
            {"🔊 生成语音", &AIMediaGeneratorApp::generate_voice},
            {"🖼️ 生成图片", &AIMediaGeneratorApp::generate_image},
            {"🎬 生成视频", &AIMediaGeneratorApp::generate_video},
            {"🔊 朗读", &AIMediaGeneratorApp::speak_text},
            {"📁 打开目录", &AIMediaGeneratorApp::open_media_folder},
        },
        &buttons));
    // The indices follow the order of the list above, so moving or inserting an entry there means
    // changing them here too. The folder button, buttons[4], is not stored and is not among the
    // job's buttons.
    voice_btn = buttons[0];
    image_btn = buttons[1];
    video_btn = buttons[2];
    speak_btn = buttons[3];
    job(JobTab::media).buttons = {voice_btn, image_btn, video_btn, speak_btn};
    // The last picture generated, small; a click opens it.
    image_preview = new LinkLabel("", "blue", ui_font(9));
    image_preview->setAlignment(Qt::AlignCenter);
    image_preview->setToolTip("点击打开图片");
    image_preview->hide();
    // The path is read from the property at the moment of the click, so this one connection serves
    // each later picture that show_image_preview puts in.
    connect(image_preview, &LinkLabel::clicked, this, [this] {
        const auto file = image_preview->property("imageFile").toString();
        if (!file.isEmpty()) platform_->open_url(QUrl::fromLocalFile(file).toString());
    });
    layout->addWidget(image_preview);
    layout->addWidget(build_status_rows(media_status_label, media_progress, media_link_http, media_link_https,
                                        "网站地址：", false));
    // The stretch of 1 gives spare height to this part; the voice cloning rows below are added
    // without a stretch.
    tab_layout->addWidget(upper, 1);

    auto* lower = new QWidget;
    auto* clone = new QVBoxLayout(lower);
    clone->setContentsMargins(10, 10, 10, 10);
    clone->addWidget(new QLabel("录制或加载一段讲话，提取声音特征来模拟原声"));
    auto* clone_buttons = new QHBoxLayout;
    record_btn = new QPushButton("开始录音");
    load_audio_btn = new QPushButton("加载音频");
    extract_btn = new QPushButton("提取特征");
    save_style_btn = new QPushButton("保存声音风格");
    // Extraction needs an audio file and saving needs features, so both buttons start disabled.
    // Recording or loading audio enables the first; an extraction or a loaded style file enables
    // the second.
    extract_btn->setEnabled(false);
    save_style_btn->setEnabled(false);
    connect(record_btn, &QPushButton::clicked, this, [this] { toggle_recording(); });
    connect(load_audio_btn, &QPushButton::clicked, this, [this] { load_audio_file(); });
    connect(extract_btn, &QPushButton::clicked, this, [this] { extract_features(); });
    connect(save_style_btn, &QPushButton::clicked, this, [this] { save_voice_style(); });
    reset_voice_btn = new QPushButton("恢复默认");
    reset_voice_btn->setToolTip("清除提取或加载的声音特征，所有声音恢复为内置的样子");
    connect(reset_voice_btn, &QPushButton::clicked, this, [this] { reset_voice_styles(); });
    for (auto* button : {record_btn, load_audio_btn, extract_btn, save_style_btn, reset_voice_btn})
        clone_buttons->addWidget(button);
    clone_buttons->addStretch(1);
    clone->addLayout(clone_buttons);
    features_label = new QLabel("特征: 未提取");
    set_text_colour(features_label, "gray");
    clone->addWidget(features_label);
    tab_layout->addWidget(lower);
    return tab;
}

QString AIMediaGeneratorApp::media_save_path_var() const { return media_save_path_entry->text(); }

// Returns the text shown, which may be a name that has no entry in the list. Code that needs the
// voice should use this rather than the current index.
QString AIMediaGeneratorApp::voice_style_var() const { return voice_combo->currentText(); }

// Selects the entry if the list has one and then sets the text in either case. For a name that is
// not in the list the index stays where it was and only the text changes, so index and text can
// differ.
void AIMediaGeneratorApp::set_voice_style_var(const QString& value) {
    const auto index = voice_combo->findText(value);
    if (index >= 0) voice_combo->setCurrentIndex(index);
    voice_combo->setEditText(value);
}

// Reads the entry anew on each call. Speech jobs call it when they start, but pictures and videos
// call it when their result arrives, so a path edited during such a job decides where that result
// is stored.
std::filesystem::path AIMediaGeneratorApp::media_folder() const {
    return aimedia::media_folder(courseware_root(),
                                 trimmed_input(media_save_path_entry->text()).toStdString());
}

// --- speech ------------------------------------------------------------------------------------

void AIMediaGeneratorApp::generate_voice() {
    // One media job at a time: a second request is dropped silently while another speech, picture
    // or video job runs.
    if (job_running(JobTab::media)) return;
    const auto text = trimmed_input(text_input->toPlainText());
    if (text.isEmpty()) {
        message(MessageKind::warning, "提示", "请输入多模态生成提示词");
        return;
    }
    if (!core::tts_available()) {
        message(MessageKind::error, "错误", QString::fromStdString(speech::tts_component_name()) + "未安装");
        return;
    }
    begin_job(JobTab::media, "正在生成语音...", false);
    auto post = window_poster();
    // The captures are evaluated here, before the worker starts, so widgets are read on the
    // window's side only. The job keeps the text, voice, features and folder it started with, even
    // if the user changes them or resets the voice meanwhile.
    run_worker([this, post, folder = media_folder(), text = text.toStdString(),
                style = voice_style_var().toStdString(), custom = custom_voice_styles_,
                features = speech::features_for_voice(voice_style_var().toStdString(), current_features_,
                                                      features_source_)] {
        // Every failure, a thrown one included (a style whose features are not numbers), ends
        // in the error path, so the tab never stays busy.
        core::SavedFile saved;
        try {
            saved = core::synthesize_to_file(text, style, custom, features, folder);
        } catch (const std::exception& error) {
            saved.error = error.what();
        }
        // An empty error text is the sign of success, for the returned result as well as for the
        // catch branch above.
        if (saved.error.empty()) {
            post([this, path = QString::fromStdString(path_to_utf8(saved.path))] { _on_speech_saved(path); });
            return;
        }
        console_line("生成语音异常: " + saved.error);
        post([this, error = QString::fromStdString(saved.error)] { _on_speech_error(error); });
    });
}

void AIMediaGeneratorApp::_on_speech_saved(const QString& path) {
    // The job is ended before the notice is shown, so the tab is already out of its busy state by
    // then.
    end_job(JobTab::media, "语音保存完成", "green");
    show_notice("语音文件已保存:\n" + path);
}

void AIMediaGeneratorApp::_on_speech_error(const QString& error) {
    end_job(JobTab::media, "语音生成失败", "red");
    message(MessageKind::error, "错误", "语音生成失败:\n" + error);
}

// Reads the text aloud through the audio devices instead of writing a file. It follows the same
// steps as generate_voice, but a failed reading appears only in the status row, without a message
// box.
void AIMediaGeneratorApp::speak_text() {
    if (job_running(JobTab::media)) return;
    const auto text = trimmed_input(text_input->toPlainText());
    if (text.isEmpty()) {
        message(MessageKind::warning, "提示", "请输入文字");
        return;
    }
    if (!core::tts_available()) {
        message(MessageKind::error, "错误",
                QString::fromStdString(speech::tts_component_name()) +
                    "未安装\n请运行: " + QString::fromStdString(speech::tts_install_command()));
        return;
    }
    begin_job(JobTab::media, "正在朗读...", false);
    auto post = window_poster();
    run_worker([this, post, devices = audio_devices_, text = text.toStdString(),
                style = voice_style_var().toStdString(),
                features = speech::features_for_voice(voice_style_var().toStdString(), current_features_,
                                                      features_source_)] {
        std::string failure;
        try {
            // speak reports a failure as text and success as an empty string; it may also throw,
            // which the catch turns into the same kind of text.
            failure = core::speak(*devices, text, style, features);
        } catch (const std::exception& error) {
            failure = error.what();
            // An exception may carry an empty message, which would be taken for success below, so
            // it is given a text here.
            if (failure.empty()) failure = "未知错误";
        }
        if (failure.empty()) {
            post([this] { end_job(JobTab::media, "朗读完成", "green"); });
            return;
        }
        // A failed reading is reported rather than leaving "正在朗读..." standing.
        console_line("朗读异常: " + failure);
        post([this, error = QString::fromStdString(failure)] {
            end_job(JobTab::media, "朗读失败: " + error, "red");
        });
    });
}

// --- pictures and videos --------------------------------------------------------------------------

void AIMediaGeneratorApp::generate_image() {
    // Checked before the input, so pressing the button during a running job brings up no warnings.
    if (job_running(JobTab::media)) return;
    const auto prompt = trimmed_input(text_input->toPlainText());
    if (prompt.isEmpty()) {
        message(MessageKind::warning, "提示", "请输入多模态生成提示词");
        return;
    }
    auto size = trimmed_input(image_size_var->text());
    // An emptied size field falls back to the same value the tab starts with.
    if (size.isEmpty()) size = "1024x1024";
    // begin_job returns the job's shared cancel flag, and the last argument is the longest
    // expected wait in seconds. The flag is captured by both the worker and the posted step, so it
    // outlives this method.
    const auto cancelled =
        begin_job(JobTab::media, "正在生成图片...", true, static_cast<int>(api_client_->timeouts().image));
    auto post = window_poster();
    // The worker uses its own copy of the client pointer and of the two strings, so it touches
    // neither the entry fields nor api_client_ while it waits for the answer.
    run_worker([this, post, cancelled, client = api_client_, prompt = prompt.toStdString(),
                size = size.toStdString()] {
        auto result = client->generate_image(prompt, size);
        post([this, cancelled, result = std::move(result)] {
            // The flag is tested when the result reaches the window, so a cancel that comes while
            // the request is under way still counts. Since storing happens in _on_image_generated,
            // a cancelled picture is not written to the media folder either.
            if (*cancelled) return;
            _on_image_generated(result);
        });
    });
}

// Stores the picture first and lets the outcome choose the ending: generation failed, saving
// failed, or saved. Each branch ends the job before it shows a message, so the tab does not stay
// busy behind a dialog.
void AIMediaGeneratorApp::_on_image_generated(const ai::ImageResult& result) {
    const auto outcome =
        aimedia::store_generated_image(*api_client_, result, media_folder(), core::file_timestamp_now());
    switch (outcome.result) {
        case aimedia::ImageStoreResult::generation_failed:
            end_job(JobTab::media, "图片生成失败", "red");
            offer_settings(JobTab::media, result.problem);
            message(MessageKind::error, "错误",
                    "图片生成失败:\n" + QString::fromStdString(ai::explained_provider_failure(
                                            result.problem, api_client_->timeouts().image, outcome.error)));
            return;
        case aimedia::ImageStoreResult::save_failed:
            end_job(JobTab::media, "图片保存失败", "red");
            message(MessageKind::error, "错误", "图片保存失败，请检查文件路径");
            return;
        case aimedia::ImageStoreResult::saved: {
            end_job(JobTab::media, "图片生成完成", "green");
            const auto file = QString::fromStdString(path_to_utf8(outcome.file));
            show_image_preview(file);
            show_notice("图片已保存: " + file);
            return;
        }
    }
}

// Shows the picture scaled to fit 160 by 120 with its proportions kept: 1024x1024 becomes 120x120
// and 1280x720 becomes 160x90. A picture whose longer side is under 80 pixels takes the unsmoothed
// path.
void AIMediaGeneratorApp::show_image_preview(const QString& file) {
    const QImage picture(file);
    if (picture.isNull()) {
        // If the new file cannot be read, the preview is hidden; otherwise the previous picture
        // would stay and be taken for the new one.
        image_preview->hide();
        return;
    }
    // Small pictures are enlarged without smoothing so that they stay sharp.
    const auto shown = picture.scaled(
        QSize(160, 120), Qt::KeepAspectRatio,
        std::max(picture.width(), picture.height()) < 80 ? Qt::FastTransformation : Qt::SmoothTransformation);
    image_preview->setPixmap(QPixmap::fromImage(shown));
    // The click handler set up in build_media_tab opens this path, so it has to change together
    // with the pixmap.
    image_preview->setProperty("imageFile", file);
    image_preview->show();
}

void AIMediaGeneratorApp::generate_video() {
    if (job_running(JobTab::media)) return;
    const auto prompt = trimmed_input(text_input->toPlainText());
    if (prompt.isEmpty()) {
        message(MessageKind::warning, "提示", "请输入多模态生成提示词");
        return;
    }
    const auto seconds = aimedia::video_length_text(video_duration_var->currentText().toStdString());
    const auto size = aimedia::video_size_text(trimmed_input(video_size_var->text()).toStdString());
    // The longest wait: every query of the task, one interval apart.
    const auto limit_seconds =
        std::max<long long>(1, static_cast<long long>(environment_.video_poll_interval_ms) *
                                   environment_.video_poll_limit / 1000);
    // The product above is worked out in long long so that a large interval and limit do not
    // overflow int. With an interval of 5000 ms and 120 queries it gives 600 seconds; 200 ms and 3
    // queries give 600 / 1000 = 0, which is raised to 1.
    const auto cancelled =
        begin_job(JobTab::media, "正在创建视频任务...", true, static_cast<int>(limit_seconds));
    auto post = window_poster();
    aimedia::VideoCycleHooks hooks;
    const auto interval = std::chrono::milliseconds(environment_.video_poll_interval_ms);
    // The seconds passed in are ignored and the configured milliseconds are slept instead, because
    // whole seconds would lose the fraction. An interval of 1500 ms sleeps 1500 ms here, while the
    // cast on the next line cuts it to 1 second, and 500 ms to 0.
    hooks.wait = [interval](std::chrono::seconds) { std::this_thread::sleep_for(interval); };
    hooks.interval = std::chrono::duration_cast<std::chrono::seconds>(interval);
    hooks.max_polls = environment_.video_poll_limit;
    // The hooks are handed to the task that runs on the worker, so they may not touch widgets
    // directly and post to the window instead. The cancel flag is tested inside the posted part,
    // at the time the status would actually change.
    hooks.on_task_created = [this, post, cancelled] {
        post([this, cancelled] {
            if (!*cancelled) set_tab_status(JobTab::media, "视频生成中，请稍候...", "blue");
        });
    };
    // The bar shows the provider's own progress once it reports one; until then it only moves.
    hooks.on_progress = [this, post, cancelled](int percent) {
        post([this, cancelled, percent] {
            // A progress report can still be waiting when the job is cancelled or over; without
            // this test it would overwrite the final status and move the bar again.
            if (*cancelled || !job_running(JobTab::media)) return;
            // A fixed range turns the bar from its moving state into a percentage. Setting it
            // again with each report changes nothing after the first.
            media_progress->setRange(0, 100);
            media_progress->setValue(percent);
            set_tab_status(JobTab::media, QString("视频生成中 %1%，请稍候...").arg(percent), "blue");
        });
    };
    // Gives the worker a view of the same flag the window's side holds, so the running task can
    // learn of a cancel between its steps.
    hooks.cancelled = [cancelled] { return cancelled->load(); };
    run_worker(
        [this, post, cancelled, client = api_client_, prompt = prompt.toStdString(), seconds, size, hooks] {
            auto outcome = aimedia::run_video_task(*client, prompt, seconds, size, hooks);
            // The outcome is moved into the posted step because it may hold a whole video, which
            // would otherwise be copied once more.
            post([this, cancelled, outcome = std::move(outcome)] {
                if (*cancelled) return;
                _on_video_generated(outcome);
            });
        });
}

// Runs on the window's side after the task has finished without a cancel. The video is stored
// here, with the folder and timestamp of this moment and not those of the job's start.
void AIMediaGeneratorApp::_on_video_generated(const aimedia::VideoCycleOutcome& generated) {
    const auto outcome =
        aimedia::store_generated_video(generated.video, media_folder(), core::file_timestamp_now());
    switch (outcome.result) {
        // The braces are needed: without them the later case labels would jump past the
        // initialisation of reason, which C++ does not allow.
        case aimedia::VideoStoreResult::generation_failed: {
            end_job(JobTab::media, "视频生成失败", "red");
            offer_settings(JobTab::media, generated.problem);
            const auto reason = ai::explained_provider_failure(
                generated.problem, api_client_->timeouts().video_create, generated.failure);
            message(MessageKind::error, "错误", "视频生成失败:\n" + QString::fromStdString(reason));
            return;
        }
        case aimedia::VideoStoreResult::save_failed: {
            // A download answered with another status than 200 reads "HTTP {status}" here.
            auto error = QString::fromStdString(outcome.error);
            const QString status_prefix = "下载失败，HTTP状态码 ";
            // For example "下载失败，HTTP状态码 404" becomes "HTTP 404". Error texts that start
            // differently are shown unchanged, so this depends on the exact wording of the prefix.
            if (error.startsWith(status_prefix)) error = "HTTP " + error.mid(status_prefix.size());
            end_job(JobTab::media, "视频保存失败: " + error, "red");
            return;
        }
        // The two ways a video can arrive, decoded or downloaded, end alike: the file is in place
        // and its path is shown.
        case aimedia::VideoStoreResult::decoded:
        case aimedia::VideoStoreResult::downloaded:
            end_job(JobTab::media, "视频生成完成", "green");
            show_notice("视频已保存: " + QString::fromStdString(path_to_utf8(outcome.file)));
            return;
    }
}

// --- voice cloning ---------------------------------------------------------------------------------

void AIMediaGeneratorApp::toggle_recording() {
    // The same button starts and stops. Stopping only tells the recorder; the flag and the
    // button's text change later, in _on_recording_done, once start_recording has returned on the
    // worker.
    if (is_recording_) {
        recorder_->stop_recording();
        return;
    }
    if (!audio_devices_->input_available()) {
        message(MessageKind::error, "错误", "PortAudio未安装，无法录音");
        return;
    }
    // Set before the worker starts, so a second press is taken as a stop and cannot start another
    // recording.
    is_recording_ = true;
    record_btn->setText("停止录音");
    set_tab_status(JobTab::media, "正在录音...", "red");
    // The passage to be read aloud replaces whatever stood in the prompt box.
    text_input->setPlainText(QString::fromStdString(std::string(speech::REFERENCE_READING_TEXT())));
    auto post = window_poster();
    run_worker([this, post, recorder = recorder_] {
        bool success = false;
        // A thrown error is only logged and success stays false, so the post below still runs.
        // Without it is_recording_ would stay true and the button could no longer start a
        // recording.
        try {
            success = recorder->start_recording();
        } catch (const std::exception& error) {
            console_line(std::string("录音线程异常: ") + error.what());
        }
        post([this, success] { _on_recording_done(success); });
    });
}

// Resets the flag and the button first, whatever the result, and then saves the recording. Saving
// can fail by returning false or by throwing, and both end in a red status; only a saved recording
// enables extraction.
void AIMediaGeneratorApp::_on_recording_done(bool success) {
    is_recording_ = false;
    record_btn->setText("开始录音");
    if (!success) {
        set_tab_status(JobTab::media, "录音失败或已停止", "red");
        return;
    }
    // A relative name, the same for each recording. It takes the place of any file chosen earlier
    // with load_audio_file, since temp_audio_ holds just one sample.
    temp_audio_ = "temp_recording.wav";
    try {
        if (recorder_->save_recording(path_from_utf8(temp_audio_->toStdString()))) {
            set_tab_status(JobTab::media, "录音完成", "green");
            extract_btn->setEnabled(true);
        } else {
            set_tab_status(JobTab::media, "录音保存失败", "red");
        }
    } catch (const std::exception& error) {
        console_line(std::string("保存录音异常: ") + error.what());
        set_tab_status(JobTab::media, "录音保存出错", "red");
    }
}

void AIMediaGeneratorApp::load_audio_file() {
    const auto file =
        platform_->choose_file("选择音频文件", {{"音频文件", "*.wav *.mp3 *.flac"}, {"所有文件", "*.*"}});
    // A cancelled dialog leaves the earlier sample and the status as they were.
    if (!file) return;
    temp_audio_ = *file;
    set_tab_status(JobTab::media, "已加载: " + QFileInfo(*file).fileName(), "green");
    extract_btn->setEnabled(true);
}

void AIMediaGeneratorApp::extract_features() {
    if (!temp_audio_) {
        message(MessageKind::warning, "警告", "请先录制或加载音频");
        return;
    }
    // The window's extractor measures one file at a time.
    if (extraction_running_) return;
    // The flag, and not the disabled button, keeps this to one run: loading or recording audio
    // during an extraction enables the button again. It is cleared in _on_features_done.
    extraction_running_ = true;
    extract_btn->setEnabled(false);
    set_tab_status(JobTab::media, "正在提取特征...", "blue");
    auto post = window_poster();
    run_worker(
        [this, post, extractor = feature_extractor_, file = path_from_utf8(temp_audio_->toStdString())] {
            std::optional<core::FeatureObject> features;
            // If nothing could be measured, features stays empty, and that is how
            // _on_features_done recognises a failure.
            if (const auto measured = extractor->extract_from_file(file)) features = measured->to_json();
            post([this, features = std::move(features)] { _on_features_done(features); });
        });
}

// Frees the extractor and the button before looking at the result, so a failed run can be
// repeated. On failure the earlier features, their label and the save button are left alone.
void AIMediaGeneratorApp::_on_features_done(const std::optional<core::FeatureObject>& features) {
    extraction_running_ = false;
    extract_btn->setEnabled(true);
    if (!features) {
        set_tab_status(JobTab::media, "特征提取失败", "red");
        return;
    }
    current_features_ = features;
    // The source must change together with the features, because features_for_voice receives both
    // as a pair.
    features_source_ = speech::FeaturesSource::extracted;
    const double pitch = features->value("pitch_mean", 150.0);
    // dump() gives the JSON text of the value, so a stored 182 is shown as "182". A missing rate
    // is shown as 150, just as a missing pitch counts as 150.0.
    const auto rate =
        features->contains("speech_rate") ? features->at("speech_rate").dump() : std::string("150");
    // nearbyint rounds to the nearest whole number and, in the default rounding mode, takes halves
    // to the even one: 182.5 is shown as 182 and 183.5 as 184.
    features_label->setText(QString("特征提取成功! 音高%1Hz 语速%2字/分")
                                .arg(static_cast<long long>(std::nearbyint(pitch)))
                                .arg(QString::fromStdString(rate)));
    set_text_colour(features_label, "green");
    save_style_btn->setEnabled(true);
    set_tab_status(JobTab::media, "特征提取完成", "green");
}

void AIMediaGeneratorApp::save_voice_style() {
    if (!current_features_) {
        message(MessageKind::warning, "警告", "请先提取声音特征");
        return;
    }
    // A cancelled dialog and a name of nothing but blanks both end the method quietly, with
    // nothing saved.
    const auto answer = platform_->ask_text("保存声音风格", "请输入声音风格名称：");
    if (!answer) return;
    const auto name = trimmed_input(*answer);
    if (name.isEmpty()) return;
    std::optional<std::filesystem::path> sample;
    if (temp_audio_) {
        const auto audio = path_from_utf8(temp_audio_->toStdString());
        // The sample is optional. If the audio file has since been moved or deleted, or none was
        // ever chosen, the style is saved from the features alone.
        if (std::filesystem::exists(audio)) sample = audio;
    }
    const auto saved = core::save_voice_style(name.toStdString(), *current_features_, sample);
    if (!saved.error.empty()) {
        message(MessageKind::error, "错误", "保存声音风格失败: " + QString::fromStdString(saved.error));
        return;
    }
    // Reads the styles again so that the new name appears in the list; the voice shown at the
    // moment stays selected.
    load_custom_voice_styles();
    // The name is taken from the folder actually written, as it can differ from what was typed. If
    // "老师:1" was stored as "老师1", the two differ and the note below tells the user.
    const auto saved_name = QString::fromStdString(path_to_utf8(saved.path.filename()));
    QString note;
    if (saved_name != name) note = "\n\n名称中不能用于文件夹名的字符已去掉，保存为「" + saved_name + "」。";
    show_notice("声音风格「" + saved_name +
                "」已保存! 保存位置: " + QString::fromStdString(path_to_utf8(saved.path)) + note);
}

// Refreshes both custom_voice_styles_, which generate_voice passes on, and the names in the list,
// so the two always match.
void AIMediaGeneratorApp::load_custom_voice_styles() {
    custom_voice_styles_ = speech::load_custom_voice_styles(core::styles_folder());
    QStringList values;
    for (const auto& name : speech::voice_style_names(custom_voice_styles_))
        values << QString::fromStdString(name);
    // Taken before clear(), which wipes the text. It is put back through set_voice_style_var, so
    // even a name without an entry, such as that of a loaded style file, survives the refill.
    const auto current = voice_combo->currentText();
    // Keeps the combo box silent until the method returns, so emptying and refilling it does not
    // look like a series of choices.
    const QSignalBlocker blocker(voice_combo);
    voice_combo->clear();
    voice_combo->addItems(values);
    if (!current.isEmpty()) set_voice_style_var(current);
}

// Only the entry for loading a file needs action here. Other voices take effect by themselves,
// since speech jobs read the shown text when they start.
void AIMediaGeneratorApp::on_voice_style_selected(const QString& value) {
    if (value == LOAD_STYLE_FILE_ENTRY) _load_external_style_file();
}

void AIMediaGeneratorApp::_load_external_style_file() {
    const auto file = platform_->choose_file("选择风格文件", {{"JSON文件", "*.json"}, {"所有文件", "*.*"}});
    if (!file) {
        // Picking the entry has already put its own text in the box. Going back to the default
        // keeps that text from being used as the name of a voice.
        set_voice_style_var(DEFAULT_VOICE_STYLE);
        return;
    }
    const auto loaded = speech::load_style_file(path_from_utf8(file->toStdString()));
    if (loaded.status != speech::StyleFile::Status::loaded) {
        // The file is refused as a whole; the features in force stay as they were.
        QString reason;
        switch (loaded.status) {
            case speech::StyleFile::Status::no_features:
                reason = "无法解析风格文件格式";
                message(MessageKind::warning, "警告", reason);
                break;
            case speech::StyleFile::Status::invalid_json:
                reason = "JSON文件格式错误";
                message(MessageKind::error, "错误", reason);
                break;
            case speech::StyleFile::Status::invalid_features:
                reason = QString::fromStdString(loaded.error);
                message(MessageKind::error, "错误", "风格文件不能使用: " + reason);
                break;
            // Covers the remaining failures with the loader's own text; the loaded status cannot
            // get here because of the test above.
            default:
                reason = QString::fromStdString(loaded.error);
                message(MessageKind::error, "错误", "加载失败: " + reason);
                break;
        }
        features_label->setText("风格文件未加载: " + reason);
        set_text_colour(features_label, "red");
        set_tab_status(JobTab::media, "风格文件未加载: " + QFileInfo(*file).fileName(), "red");
        set_voice_style_var(DEFAULT_VOICE_STYLE);
        return;
    }
    // From here on the file is accepted, and its features replace those extracted or loaded
    // before. The shown name is switched as well, so the next speech job asks features_for_voice
    // for the loaded style.
    current_features_ = loaded.features;
    features_source_ = speech::FeaturesSource::style_file;
    save_style_btn->setEnabled(true);
    set_voice_style_var(LOADED_STYLE_NAME);
    const auto name = QString::fromStdString(loaded.name);
    // Converted only for the label, so the user sees the rate and pitch the features lead to;
    // current_features_ keeps the values from the file.
    const auto rate_pitch = speech::features_to_rate_pitch(loaded.features);
    // The four values go into a single arg call, which fills the places in one pass. With chained
    // calls a style name containing "%2" would itself be replaced by the next value.
    features_label->setText(QString("已加载风格: %1（语速 %2，音高 %3，用于“%4”）")
                                .arg(name, QString::fromStdString(rate_pitch.rate),
                                     QString::fromStdString(rate_pitch.pitch), QString(LOADED_STYLE_NAME)));
    set_text_colour(features_label, "green");
    show_notice("已加载风格特征：" + name + "\n该特征将用于“" + LOADED_STYLE_NAME + "”的语音输出。");
    set_tab_status(JobTab::media, "已加载自定义风格: " + name, "green");
}

// Drops the current features and returns to the default voice. Saved styles stay in the list, and
// temp_audio_ is kept, so the same sample can be measured again without loading it anew.
void AIMediaGeneratorApp::reset_voice_styles() {
    current_features_.reset();
    features_source_ = speech::FeaturesSource::extracted;
    save_style_btn->setEnabled(false);
    set_voice_style_var(DEFAULT_VOICE_STYLE);
    features_label->setText("特征: 未提取");
    set_text_colour(features_label, "gray");
    // A running job keeps its own status line. A speech job is not affected by the reset either,
    // as it took its copy of the features when it started.
    if (!job_running(JobTab::media)) set_tab_status(JobTab::media, "已恢复默认声音");
}

}  // namespace tavrin::ui
