/*
 * Runs the voice feature extractor on synthesised audio whose pitch, loudness and rhythm can be
 * worked out by hand. Signals are built in memory, written to a temporary folder and read back
 * through the extractor's file entry points. Most tests use the full analysis; others switch
 * facilities off to reach the simpler zero-crossing path or no analysis at all. The extractor
 * keeps one record between calls, so several tests check which fields a file replaces and which
 * survive from the defaults or an earlier file.
 */
#include "speech/voice_feature_extractor.h"

#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "speech/audio_file.h"
#include "support/temp_dir.h"

namespace tavrin::speech {
namespace {

using testing::Signal;
using testing::write_audio;
using testing::write_wav16;

// 10 bursts of 220 Hz (0.4 s each, one per second) with a click in every other pause:
// 15 sound events in 10 s, and quiet for a little more than half the time.
Signal bursts_with_clicks() {
    Signal signal;
    for (int i = 0; i < 10; ++i) {
        signal.tone(220, 0.4);
        if (i % 2 == 0) {
            signal.click(0.25);
            // The 2 ms taken off make up for the click, so both branches last one second: 0.4 +
            // 0.25 + 0.002 + 0.348 = 1.0 and 0.4 + 0.6 = 1.0.
            signal.silence(0.35 - 0.002);
        } else {
            signal.silence(0.6);
        }
    }
    return signal;
}

TEST(VoiceFeatureExtractor, MeasuresPitchPausesAndOnsetsOfAKnownSignal) {
    tavrin::testing::TempDir dir;
    const auto path = dir.path() / "bursts.wav";
    write_wav16(path, bursts_with_clicks());

    VoiceFeatureExtractor extractor;
    const auto features = extractor.extract_from_file(path);
    ASSERT_TRUE(features);
    EXPECT_NEAR(features->pitch_mean, 220.0, 1.0);
    // The tone never changes, so a wider spread would mean that clicks or burst edges were counted
    // as pitch.
    EXPECT_LT(features->pitch_std, 2.0);
    // 15 onsets in 10 s are 90 per minute.
    EXPECT_NEAR(static_cast<double>(features->speech_rate), 90.0, 12.0);
    // The tone fills 40 % of the time; frames that straddle an edge count as loud.
    EXPECT_NEAR(features->pause_frequency, 0.55, 0.1);
    // A 0.5 sine has an RMS of 0.354 over 40 % of the frames.
    EXPECT_NEAR(features->energy_mean, 0.354 * 0.42, 0.03);
    // Frames at about 0.354 for 40 % of the time and near 0 for the rest spread by 0.354 × √(0.4 ×
    // 0.6), about 0.17.
    EXPECT_GT(features->energy_std, 0.1);
}

TEST(VoiceFeatureExtractor, ReadsEveryCommonFormatAndRate) {
    tavrin::testing::TempDir dir;
    // Neither rate is the fixture's default of 22050, and both signals must still come out at 200
    // Hz; a rate that was ignored would scale the pitch.
    Signal at_8k;
    at_8k.sample_rate = 8000;
    at_8k.tone(200, 1.0).silence(0.5).tone(200, 1.0);
    Signal at_44k;
    at_44k.sample_rate = 44100;
    at_44k.tone(200, 1.0).silence(0.5).tone(200, 1.0);
    struct Case {
        const char* name;
        const Signal* signal;
        int format;
        int channels;
    };
    // The MP3 row needs a libsndfile that can encode MPEG. Without it write_audio throws and the
    // test fails before the extractor is reached.
    const Case cases[] = {
        {"pcm8.wav", &at_44k, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},
        {"pcm24.wav", &at_44k, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1},
        {"float.wav", &at_44k, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
        {"stereo.wav", &at_44k, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
        {"8khz.wav", &at_8k, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
        {"tone.flac", &at_44k, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1},
        {"tone.ogg", &at_44k, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1},
        {"tone.mp3", &at_44k, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        // The second channel of the stereo file carries the same tone.
        write_audio(path, *c.signal, c.format, c.channels, c.signal->samples);
        VoiceFeatureExtractor extractor;
        const auto features = extractor.extract(path);
        ASSERT_TRUE(features) << features.error;
        EXPECT_NEAR(features.value->pitch_mean, 200.0, 2.0);
        // Two seconds of tone in 2.5 s give about 0.354 × 0.8 = 0.28, so the bound leaves room for
        // lossy formats.
        EXPECT_GT(features.value->energy_mean, 0.1);
    }
}

TEST(VoiceFeatureExtractor, BadInputFailsWithATextAndLeavesTheRecordAlone) {
    tavrin::testing::TempDir dir;
    Signal tone;
    tone.tone(220, 1.0);
    write_wav16(dir.path() / "good.wav", tone);
    // The first 44 bytes are the usual PCM WAV header (12 for RIFF, 24 for the format chunk, 8 for
    // the data chunk's start), so header-only.wav announces samples that never follow.
    const auto good = tavrin::testing::read_file(dir.path() / "good.wav");
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty.wav", ""},
        {"text.wav", "this is not audio at all"},
        {"header-only.wav", good.substr(0, 44)},
        {"garbage.mp3", std::string(4096, '\x5A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write(c.name, c.content);
        // A fresh extractor for each case, so the defaults checked below cannot have been altered
        // by an earlier file.
        VoiceFeatureExtractor extractor;
        const auto outcome = extractor.extract(path);
        EXPECT_FALSE(outcome);
        EXPECT_FALSE(outcome.error.empty());
        // This entry point reports failure without a text; extract() is the one that carries the
        // error message.
        EXPECT_FALSE(extractor.extract_from_file(path));
        // 150 is the starting value of both fields, so seeing it after two failed calls shows that
        // neither wrote to the record.
        EXPECT_EQ(extractor.features().pitch_mean, 150.0);
        EXPECT_EQ(extractor.features().speech_rate, 150);
    }
    VoiceFeatureExtractor extractor;
    EXPECT_FALSE(extractor.extract_from_file(dir.path() / "missing.wav"));
}

TEST(VoiceFeatureExtractor, TruncatedAudioIsMeasuredOnWhatIsThere) {
    tavrin::testing::TempDir dir;
    Signal tone;
    tone.tone(220, 2.0);
    write_wav16(dir.path() / "full.wav", tone);
    const auto bytes = tavrin::testing::read_file(dir.path() / "full.wav");
    // The header still announces 2 s. The file has 44 + 88200 bytes, so half of it leaves about
    // one second of samples.
    const auto path = dir.write("cut.wav", bytes.substr(0, bytes.size() / 2));
    VoiceFeatureExtractor extractor;
    const auto features = extractor.extract(path);
    ASSERT_TRUE(features) << features.error;
    EXPECT_NEAR(features.value->pitch_mean, 220.0, 1.0);
}

TEST(VoiceFeatureExtractor, SilenceKeepsTheEarlierPitch) {
    tavrin::testing::TempDir dir;
    Signal tone;
    tone.tone(300, 1.0);
    Signal silence;
    silence.silence(2.0);
    write_wav16(dir.path() / "tone.wav", tone);
    write_wav16(dir.path() / "silence.wav", silence);
    VoiceFeatureExtractor extractor;
    // The tone must come first: it puts a measured pitch into the record, which differs from the
    // default and can be recognised after the silent file.
    ASSERT_TRUE(extractor.extract_from_file(dir.path() / "tone.wav"));
    // auto makes a copy here, so the next extraction cannot change the values compared against.
    const auto after_tone = extractor.features();
    const auto features = extractor.extract_from_file(dir.path() / "silence.wav");
    ASSERT_TRUE(features);
    EXPECT_EQ(features->pitch_mean, after_tone.pitch_mean);
    EXPECT_EQ(features->pitch_std, after_tone.pitch_std);
    // Silence has no pitch to measure, so the pitch fields stay, but energy and speech rate are
    // real measurements of zero and replace the old values.
    EXPECT_EQ(features->energy_mean, 0.0);
    EXPECT_EQ(features->speech_rate, 0);
}

TEST(VoiceFeatureExtractor, PitchOutsideTheSpeechRangeIsNotCounted) {
    tavrin::testing::TempDir dir;
    Signal signal;
    // Only the middle tone lies in the speech range. Averaging all three would give about 393 Hz,
    // far outside the tolerance.
    signal.tone(1000, 1.0).tone(150, 1.0).tone(30, 1.0);
    write_wav16(dir.path() / "mixed.wav", signal);
    VoiceFeatureExtractor extractor;
    const auto features = extractor.extract_from_file(dir.path() / "mixed.wav");
    ASSERT_TRUE(features);
    EXPECT_NEAR(features->pitch_mean, 150.0, 2.0);
}

TEST(WaveformPath, GivesTheZeroCrossingMeasureOfTheFirstChannel) {
    tavrin::testing::TempDir dir;
    Signal tone;
    tone.sample_rate = 44100;
    // A phase offset keeps samples off exact zeros, each of which would count twice.
    tone.tone(100, 1.0, 0.5, 0.3);
    // The second channel is a loud 1 kHz tone that must not be measured.
    Signal other;
    other.sample_rate = 44100;
    other.tone(1000, 1.0, 0.9);
    write_audio(dir.path() / "stereo.wav", tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, other.samples);

    // Turning the first facility off selects the waveform path, while the other two stay on.
    VoiceFeatureExtractor extractor(AnalysisFacilities{false, true, true});
    const auto features = extractor.extract_from_file(dir.path() / "stereo.wav");
    ASSERT_TRUE(features);
    // About 200 crossings in 44100 samples, times 500: about 2.27, not 100.
    EXPECT_NEAR(features->pitch_mean, 200.0 * 500 / 44100, 0.03);
    // The mean of |0.5 sin| is 0.5 × 2/π.
    EXPECT_NEAR(features->energy_mean, 0.5 * 2 / std::numbers::pi, 0.002);
    // This path does not measure speech rate, pauses or pitch spread, so a new extractor still
    // shows its defaults.
    EXPECT_EQ(features->speech_rate, 150);
    EXPECT_EQ(features->pause_frequency, 0.2);
    EXPECT_EQ(features->pitch_std, 20.0);

    // Starts like a WAV file but has no valid chunks after that, so the reader must refuse it.
    EXPECT_FALSE(extractor.extract_from_file(dir.write("x.wav", "RIFF....WAVEjunk")));
    // An MP3 is not a WAV file for this path.
    write_audio(dir.path() / "tone.mp3", tone, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    EXPECT_FALSE(extractor.extract_from_file(dir.path() / "tone.mp3"));
}

TEST(WaveformPath, KeepsWhatAnEarlierAnalysisComputed) {
    tavrin::testing::TempDir dir;
    write_wav16(dir.path() / "bursts.wav", bursts_with_clicks());
    Signal tone;
    tone.sample_rate = 44100;
    tone.tone(100, 1.0, 0.5, 0.3);
    write_wav16(dir.path() / "tone.wav", tone);

    VoiceFeatureExtractor extractor;
    const auto first = extractor.extract_from_file(dir.path() / "bursts.wav");
    ASSERT_TRUE(first);
    // The same extractor is kept on purpose: changing its facilities must not reset the record.
    extractor.set_facilities({false, true, true});
    const auto second = extractor.extract_from_file(dir.path() / "tone.wav");
    ASSERT_TRUE(second);
    EXPECT_NEAR(second->pitch_mean, 2.27, 0.03);
    EXPECT_EQ(second->pitch_std, first->pitch_std);
    // The first analysis gave roughly 90 here, not the default 150, so equality proves that the
    // earlier value was kept and not reset. The same goes for the pauses, about 0.55 against 0.2.
    EXPECT_EQ(second->speech_rate, first->speech_rate);
    EXPECT_EQ(second->pause_frequency, first->pause_frequency);
    EXPECT_NE(second->energy_mean, first->energy_mean);
}

TEST(VoiceFeatureExtractor, WithoutAnyFacilityReturnsTheRecordUnchanged) {
    tavrin::testing::TempDir dir;
    const auto path = dir.write("anything.bin", "not audio");
    VoiceFeatureExtractor extractor(AnalysisFacilities{false, false, false});
    const auto features = extractor.extract_from_file(path);
    // Succeeds although the content is not audio: with every facility off, nothing judges the
    // file.
    ASSERT_TRUE(features);
    // The text pins the order of the keys and the number types too: speech_rate is an integer, the
    // others are floats.
    EXPECT_EQ(
        features->to_json().dump(),
        R"({"pitch_mean":150.0,"pitch_std":20.0,"speech_rate":150,"pause_frequency":0.2,"energy_mean":0.5,"energy_std":0.1})");
}

TEST(LoadMono, ReadsAtMostTheGivenDuration) {
    tavrin::testing::TempDir dir;
    Signal tone;
    tone.sample_rate = 44100;
    tone.tone(220, 3.0);
    write_wav16(dir.path() / "three.wav", tone);
    const auto audio = load_mono(dir.path() / "three.wav", 22050, 1.0);
    ASSERT_TRUE(audio);
    // The limit is in seconds and the count is at the target rate: one second at 22050, not the
    // 66150 samples of the whole file. The tolerance of 64 samples is about 3 ms.
    EXPECT_NEAR(static_cast<double>(audio.value->samples.size()), 22050.0, 64.0);
}

}  // namespace
}  // namespace tavrin::speech
