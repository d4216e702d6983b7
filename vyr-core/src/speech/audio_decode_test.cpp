/*
 * Checks the audio decoder piece by piece: mixing to mono, resampling, the WAV bytes, and the
 * error text when nothing can decode the input. The first three call the internal helpers with
 * small hand-worked inputs, so most expected values can be compared exactly. The last goes through
 * decode_audio_to_wav with no decoder program, so the built-in path's failure is what reaches the
 * caller.
 */
#include "speech/audio_decode.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstring>

#include "speech/audio_decode_internal.h"
#include "temp_dir.h"

namespace vyr_core::speech::detail {
namespace {

// Lays the same two channels out as the format demands, one plane per channel or interleaved L R L
// R, so a single expectation serves both layouts. `left` and `right` must have equal length.
template <class T>
std::vector<float> mix(AVSampleFormat fmt, std::vector<T> left, std::vector<T> right) {
  std::vector<float> out;
  if (av_sample_fmt_is_planar(fmt)) {
    const std::uint8_t* planes[2] = {reinterpret_cast<const std::uint8_t*>(left.data()),
                                     reinterpret_cast<const std::uint8_t*>(right.data())};
    EXPECT_TRUE(mix_down(fmt, planes, static_cast<int>(left.size()), 2, out));
  } else {
    std::vector<T> packed;
    for (std::size_t i = 0; i < left.size(); ++i) {
      packed.push_back(left[i]);
      packed.push_back(right[i]);
    }
    const std::uint8_t* planes[1] = {reinterpret_cast<const std::uint8_t*>(packed.data())};
    EXPECT_TRUE(mix_down(fmt, planes, static_cast<int>(left.size()), 2, out));
  }
  return out;
}

TEST(AudioMixDown, EachSampleFormatPackedAndPlanar) {
  for (bool planar : {false, true}) {
    auto f = [&](AVSampleFormat packed) {
      return planar ? av_get_planar_sample_fmt(packed) : packed;
    };
    // Unsigned 8-bit is centred on 128 and divided by 128: 128 gives 0 and 0 gives -1, so the
    // second frame averages to -0.5.
    EXPECT_EQ(mix<std::uint8_t>(f(AV_SAMPLE_FMT_U8), {255, 128}, {1, 0}),
              (std::vector<float>{0.0f, -0.5f}));
    // 16-bit samples are divided by 32767, so -32768 lands slightly below -1 and is not clamped at
    // this stage.
    EXPECT_EQ(mix<std::int16_t>(f(AV_SAMPLE_FMT_S16), {32767, -32768}, {32767, 0}),
              (std::vector<float>{1.0f, -32768.0f / 32767.0f / 2.0f}));
    // 32-bit samples are divided by 2^31: 0.5 and 0.25 average to 0.375.
    EXPECT_EQ(mix<std::int32_t>(f(AV_SAMPLE_FMT_S32), {1 << 30, 0}, {1 << 29, -(1 << 30)}),
              (std::vector<float>{0.375f, -0.25f}));
    EXPECT_EQ(mix<float>(f(AV_SAMPLE_FMT_FLT), {0.5f, 0.25f}, {-0.5f, 0.75f}),
              (std::vector<float>{0.0f, 0.5f}));
    EXPECT_EQ(mix<double>(f(AV_SAMPLE_FMT_DBL), {0.1, 1.0}, {0.1, 0.0}),
              (std::vector<float>{static_cast<float>(0.1), 0.5f}));
  }
  std::vector<float> out;
  // With no frames and a null plane there is nothing to read, so the false result comes from the
  // format alone.
  const std::uint8_t* none[1] = {nullptr};
  EXPECT_FALSE(mix_down(AV_SAMPLE_FMT_NONE, none, 0, 1, out));
}

TEST(AudioResample, LengthsAndValues) {
  struct Case {
    std::uint32_t rate;
    // The expected length is frames * 16000 / rate rounded down: 3 frames at 48000 give 1, and 2
    // give 0.
    std::size_t frames;
    std::size_t expected;
  } cases[] = {{48000, 48000, 16000}, {44100, 44100, 16000}, {8000, 100, 200},
               {48000, 3, 1},         {48000, 2, 0},         {16000, 5, 5}};
  for (const auto& c : cases) {
    std::vector<float> x(c.frames);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) / 1000.0f;
    auto y = resample_to_16k(x, c.rate);
    ASSERT_EQ(y.size(), c.expected) << c.rate << " " << c.frames;
    if (c.rate == 48000) {
      for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], x[3 * i]);
    }
    if (c.rate == 8000) {
      EXPECT_EQ(y[0], x[0]);
      EXPECT_FLOAT_EQ(y[1], (x[0] + x[1]) / 2);
      // Output 199 falls at source position 99.5, past the last input sample, so that sample is
      // repeated.
      EXPECT_EQ(y.back(), x.back());
    }
  }
}

TEST(AudioWav, HeaderBytesAndSampleConversion) {
  auto h = wav_header(3);
  const std::uint8_t expected[44] = {'R', 'I', 'F',  'F',  42,  0,   0,    0,    'W', 'A', 'V',
                                     'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                     1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d, 0,   0,   2,
                                     0,   16,  0,    'd',  'a', 't', 'a',  6,    0,   0,   0};
  EXPECT_EQ(std::memcmp(h.data(), expected, 44), 0);
  EXPECT_EQ(wav_sample(2.0f), 32767);
  EXPECT_EQ(wav_sample(-1.0f), -32767);
  // Both this value and -1 end at -32767; -32768 is never produced.
  EXPECT_EQ(wav_sample(-32768.0f / 32767.0f), -32767);
  EXPECT_EQ(wav_sample(0.5f), 16383);
  // -0.99999 * 32767 is about -32766.67, which truncation moves toward zero.
  EXPECT_EQ(wav_sample(-0.99999f), -32766);

  testing::TempDir tmp;
  ASSERT_TRUE(write_wav(tmp / "empty.wav", {}));
  auto bytes = testing::read_text(tmp / "empty.wav");
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 36);
  EXPECT_EQ(static_cast<unsigned char>(bytes[40]), 0);
  // The parent directory does not exist, so creating the file fails.
  EXPECT_EQ(write_wav(tmp / "no" / "such.wav", {}).error().message(), "create wav");
}

TEST(AudioDecode, GarbageWithoutDecoderProgramNamesTheProbeAndTheMissingProgram) {
  testing::TempDir tmp;
  // An empty recording must fail with the same message as unreadable bytes.
  for (std::string_view bytes : {std::string_view("not audio at all"), std::string_view()}) {
    auto r = decode_audio_to_wav(as_bytes(bytes), tmp / "out.wav", std::nullopt);
    ASSERT_FALSE(r);
    auto text = r.error().render();
    EXPECT_TRUE(text.starts_with("built-in decoder could not read the container: ")) << text;
    EXPECT_NE(text.find("(unsupported container? webm/opus is not yet supported) \u2014 and ffmpeg "
                        "was not found."),
              std::string::npos)
        << text;
    // The program names are this platform's.
    EXPECT_TRUE(
        text.ends_with("Install ffmpeg (put ffmpeg next to whisper-cli, or on PATH) so "
                       "the desktop can decode webm/opus voice messages"))
        << text;
  }
}

}  // namespace
}  // namespace vyr_core::speech::detail
