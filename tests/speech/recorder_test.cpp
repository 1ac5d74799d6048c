/*
 * Drives a capture loop and read-aloud playback against fake sound devices; only the last test
 * reaches for the machine's own. start_recording() blocks its caller while it pulls blocks from
 * the stream, and returns once stop_recording() is called or a read reports an error; after that
 * the captured blocks can be counted or saved as a WAV. The fake, its stream and the test share
 * the same counters and scripted errors, so a test sets them before the call they are meant to
 * steer. Read-aloud takes an engine's MP3 through decoding to play().
 */
#include "speech/audio_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "speech/audio_file.h"
#include "speech/speech_output.h"
#include "support/temp_dir.h"

namespace tavrin::speech {
namespace {

// A scripted sound card: the input delivers numbered blocks (each sample is the block's number)
// until `fail_after` blocks, then reports the device gone; `open_error` makes opening fail.
class FakeDevices final : public AudioDevices {
  public:
    bool available = true;
    std::string open_error;
    int fail_after = -1;  // -1: never
    // Atomic because one test polls it while the capture runs on another thread. It also numbers
    // the blocks and is compared with fail_after, and it carries over from one capture to the next
    // unless a test resets it.
    std::atomic<int> blocks_read{0};
    std::atomic<int> streams_open{0};
    CaptureFormat opened_with;
    std::vector<DecodedAudio> played;
    std::string play_error;
    // Called after every read; lets a test stop the recorder from "another thread".
    std::function<void(int)> after_read;

    bool input_available() const override { return available; }

    OpenedInput open_default_input(const CaptureFormat& format) override {
        opened_with = format;
        if (!open_error.empty()) return {nullptr, open_error};
        ++streams_open;
        return {std::make_unique<Stream>(*this), ""};
    }

    std::string play(const DecodedAudio& audio) override {
        played.push_back(audio);
        return play_error;
    }

  private:
    class Stream final : public AudioInputStream {
      public:
        explicit Stream(FakeDevices& devices) : devices_(devices) {}
        // Undoes the increment made in open_default_input, so streams_open returns to zero only if
        // the recorder really destroys its stream. The stream holds a reference to the fake, which
        // must outlive it.
        ~Stream() override { --devices_.streams_open; }
        std::string read(std::int16_t* samples, int frames) override {
            const int number = devices_.blocks_read.load();
            // Checked before the block is filled or counted: with fail_after = 4, blocks 0 to 3
            // succeed and the fifth read fails, leaving blocks_read at 4.
            if (devices_.fail_after >= 0 && number >= devices_.fail_after) return "Device unavailable";
            std::fill(samples, samples + frames, static_cast<std::int16_t>(number + 1));
            ++devices_.blocks_read;
            // Runs on the capturing thread, inside the read and after the block is counted. A stop
            // requested here therefore arrives while a good block is still on its way back to the
            // recorder.
            if (devices_.after_read) devices_.after_read(number + 1);
            return "";
        }

      private:
        FakeDevices& devices_;
    };
};

TEST(AudioRecorder, CapturesBlocksUntilStoppedAndWritesAWav) {
    auto devices = std::make_shared<FakeDevices>();
    AudioRecorder recorder(devices);
    // 3 seconds of 1024-frame blocks at 44100 Hz.
    const int blocks = (3 * 44100 + 1023) / 1024;
    // Rounding up gives 133323 / 1024 = 130 blocks, or 133120 samples; 129 blocks would fall short
    // of 132300. The stop comes inside read number 130, and that block must still be kept for the
    // size check below to hold.
    devices->after_read = [&recorder, blocks](int count) {
        if (count == blocks) recorder.stop_recording();
    };
    EXPECT_TRUE(recorder.start_recording());
    EXPECT_EQ(devices->opened_with.sample_rate, 44100);
    EXPECT_EQ(devices->opened_with.channels, 1);
    EXPECT_EQ(devices->opened_with.frames_per_buffer, 1024);
    EXPECT_EQ(devices->streams_open.load(), 0) << "the stream is closed when the capture ends";
    ASSERT_EQ(static_cast<int>(recorder.frames().size()), blocks);

    tavrin::testing::TempDir dir;
    const auto path = dir.path() / "temp_recording.wav";
    ASSERT_TRUE(recorder.save_recording(path));
    const auto bytes = tavrin::testing::read_file(path);
    // 44 bytes is the size of a plain PCM WAV header, so what follows it is sample data: 130 *
    // 1024 * 2 = 266240 bytes.
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.size() - 44, static_cast<std::size_t>(blocks) * 1024 * 2);  // about 132,300 samples
    const auto audio = load_mono(path, 44100);
    ASSERT_TRUE(audio);
    // Loading scales 16-bit samples to floats, so multiplying by 32768 recovers the block number:
    // 1 in the first block, 130 in the last. This shows that the order of the blocks survives the
    // round trip.
    EXPECT_NEAR(audio.value->samples.front() * 32768, 1.0, 1e-3);
    EXPECT_NEAR(audio.value->samples.back() * 32768, blocks, 1e-2);
}

TEST(AudioRecorder, StopsFromAnotherThread) {
    auto devices = std::make_shared<FakeDevices>();
    AudioRecorder recorder(devices);
    std::atomic<bool> result{false};
    std::thread capture([&] { result = recorder.start_recording(); });
    while (devices->blocks_read.load() < 5) std::this_thread::yield();
    // Five blocks have been read by now, so the capture is known to be running and the stop can't
    // come before the start. Joining before the checks means that the frames are read only after
    // the capturing thread has finished with them.
    recorder.stop_recording();
    capture.join();
    EXPECT_TRUE(result.load());
    EXPECT_FALSE(recorder.recording());
    EXPECT_GE(recorder.frames().size(), 5u);
}

TEST(AudioRecorder, ReportsWhatCouldNotStartAndKeepsWhatABrokenCaptureGot) {
    tavrin::testing::TempDir dir;
    {
        auto devices = std::make_shared<FakeDevices>();
        devices->available = false;
        AudioRecorder recorder(devices);
        EXPECT_FALSE(recorder.start_recording());
        EXPECT_FALSE(recorder.save_recording(dir.path() / "none.wav"));
    }
    {
        auto devices = std::make_shared<FakeDevices>();
        devices->open_error = "Device unavailable";
        AudioRecorder recorder(devices);
        EXPECT_FALSE(recorder.start_recording());
        EXPECT_FALSE(recorder.recording());
        EXPECT_FALSE(recorder.save_recording(dir.path() / "none.wav"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.wav"));
    }
    {
        // The device goes away after 4 blocks: the capture still counts, with what it got.
        auto devices = std::make_shared<FakeDevices>();
        devices->fail_after = 4;
        AudioRecorder recorder(devices);
        // A device lost in mid-capture counts as a normal end, so the result is true, unlike a
        // device that is missing or can't be opened.
        EXPECT_TRUE(recorder.start_recording());
        EXPECT_EQ(recorder.frames().size(), 4u);
        EXPECT_TRUE(recorder.save_recording(dir.path() / "partial.wav"));
    }
    {
        // Stopped before the first block: nothing to save.
        auto devices = std::make_shared<FakeDevices>();
        devices->fail_after = 0;
        AudioRecorder recorder(devices);
        // The stream opened, so starting succeeds even though the very first read fails. Saving is
        // what reports that there are no frames.
        EXPECT_TRUE(recorder.start_recording());
        EXPECT_FALSE(recorder.save_recording(dir.path() / "empty.wav"));
    }
}

TEST(AudioRecorder, ANewCaptureStartsEmpty) {
    auto devices = std::make_shared<FakeDevices>();
    devices->fail_after = 3;
    AudioRecorder recorder(devices);
    EXPECT_TRUE(recorder.start_recording());
    // The first capture left the counter at 3, where the fake would fail at once. Set back to 1,
    // it delivers two more blocks before reaching 3, so a recorder that kept its old frames would
    // hold 5 instead of 2.
    devices->blocks_read = 1;
    EXPECT_TRUE(recorder.start_recording());
    EXPECT_EQ(recorder.frames().size(), 2u);
}

TEST(AudioRecorder, SavingIntoAFolderThatCannotBeWrittenFails) {
    auto devices = std::make_shared<FakeDevices>();
    devices->fail_after = 2;
    AudioRecorder recorder(devices);
    ASSERT_TRUE(recorder.start_recording());
    tavrin::testing::TempDir dir;
    // A regular file stands where a folder is needed, so creating "sub" beneath it fails whatever
    // permissions the test runs with.
    const auto blocker = dir.write("file", "x");
    EXPECT_FALSE(recorder.save_recording(blocker / "sub" / "x.wav"));
}

// A speech engine stand-in that returns a fixed MP3 (reading aloud is about the devices here).
class FixedEngine final : public SpeechEngine {
  public:
    Outcome<std::string> synthesize(const SpeechRequest&) override { return mp3; }
    Outcome<std::string> mp3;
};

TEST(SpeakAloud, PlaysTheDecodedSpeechOrReportsWhyNot) {
    auto devices = std::make_shared<FakeDevices>();
    FixedEngine engine;
    auto local = make_local_speech_engine();
    ASSERT_TRUE(local) << local.error;
    // The local engine supplies a real MP3 once; from here on the test swaps the stored outcome to
    // steer each branch.
    engine.mp3 = (*local.value)->synthesize({"你好", "zh-CN-XiaoxiaoNeural", "+0%", "+0Hz"});
    ASSERT_TRUE(engine.mp3);
    EXPECT_EQ(speak_aloud(engine, *devices, {"你好", "v", "+0%", "+0Hz"}), "");
    ASSERT_EQ(devices->played.size(), 1u);
    EXPECT_GT(devices->played.front().seconds(), 0.2);

    devices->play_error = "没有可用的音频输出设备";
    EXPECT_EQ(speak_aloud(engine, *devices, {"你好", "v", "+0%", "+0Hz"}), "没有可用的音频输出设备");
    // play_error is still set, so getting the engine's message back shows that a failed synthesis
    // is reported ahead of the device's error.
    engine.mp3 = Outcome<std::string>::failure("语音服务请求过于频繁 (HTTP 429)");
    EXPECT_EQ(speak_aloud(engine, *devices, {"你好", "v", "+0%", "+0Hz"}), "语音服务请求过于频繁 (HTTP 429)");
    engine.mp3 = Outcome<std::string>::success("not an mp3");
    EXPECT_NE(speak_aloud(engine, *devices, {"你好", "v", "+0%", "+0Hz"}), "");
}

TEST(PortAudioDevices, AMachineWithoutASoundCardFailsCleanly) {
    // On machines with a sound card this only checks that the calls return.
    auto devices = portaudio_devices();
    EXPECT_TRUE(devices->input_available());
    auto opened = devices->open_default_input({});
    if (!opened.stream) {
        EXPECT_FALSE(opened.error.empty());
    }
    // A tenth of a second of mono silence: 2205 samples at 22050 Hz.
    DecodedAudio silence{std::vector<float>(2205, 0.0f), 22050, 1};
    (void)devices->play(silence);
}

}  // namespace
}  // namespace tavrin::speech
