/*
 * Turns a recording held in memory into a mono 16-bit PCM WAV file. The FFmpeg libraries are tried
 * first: packets are read through a memory source, decoded, mixed down to mono floats, resampled
 * and written out. If any step up to the mono samples fails, the recording is handed to an
 * external ffmpeg program, when one was given, which writes the WAV itself. Errors travel as
 * Result values, and the built-in decoder's message is kept so that a failure of both routes
 * reports both causes.
 */
#include "speech/audio_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include "log.h"
#include "os/file_handle.h"
#include "os/files.h"
#include "os/process_capture.h"
#include "speech/audio_decode_internal.h"
#include "speech/whisper_platform.h"
#include "text/utf8.h"

namespace vyr_core::speech {

namespace {

constexpr std::string_view kLogTarget = "vyr_core::speech::audio_decode";
constexpr std::size_t kReadBufferBytes = 64 * 1024;
constexpr std::size_t kWavBufferBytes = 8 * 1024;
// Containers in scope; anything else goes to the decoder program.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,ogg,flac,wav,matroska,webm";

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Passes the library's messages to our logger. A message that is longer than the line buffer is
// cut off.
void forward_av_log(void* avcl, int level, const char* fmt, va_list args) {
  // A custom callback receives messages of all levels, so the threshold has to be applied here.
  if (level > av_log_get_level()) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
  std::string_view text = trim_white_space(line);
  if (text.empty()) return;
  auto& logger = log::logger(kLogTarget);
  // With the threshold at AV_LOG_WARNING, errors and worse become warnings here, and the library's
  // own warnings become debug lines.
  if (level <= AV_LOG_ERROR) {
    logger.warn("{}", text);
  } else {
    logger.debug("{}", text);
  }
}

void install_av_log() {
  // Level and callback are global to the process, so they are set once however many threads
  // decode.
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(forward_av_log);
  });
}

// The recording in memory as a seekable source.
struct MemorySource {
  ByteView bytes;
  std::int64_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<MemorySource*>(opaque);
    auto left = static_cast<std::int64_t>(s->bytes.size()) - s->pos;
    // The end must be reported as AVERROR_EOF; a read of 0 bytes does not mean end of data to the
    // library.
    if (left <= 0) return AVERROR_EOF;
    auto n = static_cast<int>(std::min<std::int64_t>(left, size));
    std::memcpy(buf, s->bytes.data() + s->pos, static_cast<std::size_t>(n));
    s->pos += n;
    return n;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<MemorySource*>(opaque);
    auto size = static_cast<std::int64_t>(s->bytes.size());
    // AVSEEK_FORCE is a flag that may be combined with the mode, so it is masked off before the
    // comparison.
    switch (whence & ~AVSEEK_FORCE) {
      // A question about the size, not a move: pos stays where it is.
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += s->pos;
        break;
      case SEEK_END:
        offset += size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    // An offset equal to the size is allowed, and the next read then reports the end. A refused
    // seek leaves pos unchanged.
    if (offset < 0 || offset > size) return AVERROR(EINVAL);
    s->pos = offset;
    return offset;
  }
};

// A container that names other files or addresses (references, playlists) gets none.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
  log::logger(kLogTarget).warn("refused to open {} named inside a recording", url ? url : "");
  return AVERROR(EPERM);
}

// Owns the library objects of one decoding run. The free functions accept null, so an early return
// at any stage of the setup releases exactly what exists by then.
struct Demuxer {
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Demuxer() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    // The format context goes before the I/O context it reads through. Because of
    // AVFMT_FLAG_CUSTOM_IO it does not free that one itself.
    avformat_close_input(&fmt);
    // The library may have replaced the buffer it was given, so the current one is freed through
    // io. avio_context_free does not release it.
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// Mono samples, nominally from -1 to 1, at `rate` per second. A rate of 0 means that no frame has
// told it yet.
struct Decoded {
  std::vector<float> mono;
  std::uint32_t rate = 0;
};

// Drains the decoder, appending each frame's mono mix to `out`. Success means that it needs
// another packet or, after the flush, that it has nothing left.
Result<> take_frames(Demuxer& d, Decoded& out) {
  for (;;) {
    int r = avcodec_receive_frame(d.codec, d.frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    // A damaged frame is skipped and the rest of the recording is still decoded.
    if (r == AVERROR_INVALIDDATA) continue;
    if (r < 0) return fail("decode: {}", av_error_text(r));
    // The first frame with a rate decides; it is preferred to the container's figure, which
    // decode_builtin uses only when no frame gave one.
    if (out.rate == 0 && d.frame->sample_rate > 0)
      out.rate = static_cast<std::uint32_t>(d.frame->sample_rate);
    int channels = d.frame->ch_layout.nb_channels;
    if (channels > 0 && !detail::mix_down(d.frame->format, d.frame->extended_data,
                                          d.frame->nb_samples, channels, out.mono)) {
      return fail("decode: unsupported sample format {}", d.frame->format);
    }
    av_frame_unref(d.frame);
  }
}

// Decodes the first audio track to mono at its own rate. It fails if there is no usable track or
// not a single sample came out; damage in the middle merely shortens the result.
Result<Decoded> decode_builtin(ByteView audio) {
  install_av_log();
  Demuxer d;
  MemorySource source{audio};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferBytes));
  d.io = avio_alloc_context(buffer, kReadBufferBytes, 0, &source, &MemorySource::read, nullptr,
                            &MemorySource::seek);
  d.fmt = avformat_alloc_context();
  if (!buffer || !d.io || !d.fmt) {
    // Without an I/O context nothing owns the buffer yet. Otherwise the Demuxer frees it.
    if (!d.io) av_free(buffer);
    return fail("built-in decoder: out of memory");
  }
  d.fmt->pb = d.io;
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.fmt->io_open = refuse_io_open;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
  av_dict_set(&opts, "protocol_whitelist", "", 0);
  // On failure this frees the format context and sets d.fmt to null, so the destructor does not
  // free it again.
  int r = avformat_open_input(&d.fmt, nullptr, nullptr, &opts);
  // The library leaves options it did not use in the dictionary, so it is freed on both outcomes.
  av_dict_free(&opts);
  if (r < 0) {
    return fail(
        "built-in decoder could not read the container: {} (unsupported container? webm/opus "
        "is not yet supported)",
        av_error_text(r));
  }
  (void)avformat_find_stream_info(d.fmt, nullptr);

  const AVStream* track = nullptr;
  // The first audio stream with a known codec wins. Packets of video, cover art or further audio
  // streams are dropped in the read loop.
  for (unsigned i = 0; i < d.fmt->nb_streams; ++i) {
    const AVStream* s = d.fmt->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        s->codecpar->codec_id != AV_CODEC_ID_NONE) {
      track = s;
      break;
    }
  }
  if (!track) return fail("no decodable audio track");
  // A rate of 0 would make the resampled length unbounded.
  if (track->codecpar->sample_rate <= 0) return fail("audio track has no sample rate");

  const AVCodec* decoder = avcodec_find_decoder(track->codecpar->codec_id);
  if (!decoder) return fail("no decoder: {}", avcodec_get_name(track->codecpar->codec_id));
  d.codec = avcodec_alloc_context3(decoder);
  if (!d.codec) return fail("no decoder: out of memory");
  r = avcodec_parameters_to_context(d.codec, track->codecpar);
  if (r >= 0) r = avcodec_open2(d.codec, decoder, nullptr);
  if (r < 0) return fail("no decoder: {}", av_error_text(r));
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) return fail("decode: out of memory");

  Decoded out;
  // Room for four seconds of mono samples; longer recordings let the vector grow.
  out.mono.reserve(static_cast<std::size_t>(track->codecpar->sample_rate) * 4);
  for (;;) {
    r = av_read_frame(d.fmt, d.packet);
    if (r == AVERROR_EOF || r == AVERROR(EAGAIN)) break;
    if (r < 0) {
      // A source that runs dry mid-packet ends the stream like its end.
      if (r == AVERROR(EIO) && avio_feof(d.io)) break;
      return fail("packet read: {}", av_error_text(r));
    }
    if (d.packet->stream_index != track->index) {
      av_packet_unref(d.packet);
      continue;
    }
    r = avcodec_send_packet(d.codec, d.packet);
    // The decoder keeps its own reference to the data, so the packet can be released before the
    // result is checked.
    av_packet_unref(d.packet);
    // Invalid data in one packet does not end the run, but other decoder errors do.
    if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN))
      return fail("decode: {}", av_error_text(r));
    // Frames are taken after each packet because one packet may yield none or several, and a
    // decoder whose output is not collected stops accepting input.
    if (auto taken = take_frames(d, out); !taken) return std::unexpected(std::move(taken.error()));
  }
  // A null packet starts draining: codecs that hold frames back deliver them now. Without it the
  // end of the recording could be missing.
  if (avcodec_send_packet(d.codec, nullptr) >= 0) {
    if (auto taken = take_frames(d, out); !taken) return std::unexpected(std::move(taken.error()));
  }
  if (out.mono.empty()) return fail("decoded audio is empty");
  if (out.rate == 0) out.rate = static_cast<std::uint32_t>(track->codecpar->sample_rate);
  return out;
}

// Lets the ffmpeg program write the WAV. The recording reaches it through a temporary file next to
// the target, so voice.wav uses voice.in.tmp.
Result<> run_ffmpeg(ByteView audio, const std::filesystem::path& wav_path,
                    const std::filesystem::path& ffmpeg, const SpeechRunLimits& limits) {
  auto input = wav_path;
  input.replace_extension("in.tmp");
  auto written = files::write_file_all(input, as_chars(audio));
  if (!written) return std::unexpected(std::move(written.error()).context("write ffmpeg input"));
  // Arguments are passed as a list. The -y lets ffmpeg overwrite an existing target instead of
  // asking, and the output options request 16-bit mono at 16000 Hz.
  process::Command cmd{
      .program = ffmpeg,
      .args = {"-y", "-hide_banner", "-loglevel", "error", "-i", input.string(), "-ar", "16000",
               "-ac", "1", "-c:a", "pcm_s16le", wav_path.string()}};
  auto run = process::run_captured_blocking(cmd, limits.ffmpeg);
  std::error_code ignored;
  // Removed before the outcome is looked at, so the input goes away on failure and timeout too. An
  // error in removing it does not affect the result.
  std::filesystem::remove(input, ignored);
  if (!run) return std::unexpected(std::move(run.error()).context("spawn ffmpeg"));
  // The outer result tells whether the program could be run; an empty inner value means that it
  // hit the time limit.
  if (!*run) {
    return fail("ffmpeg did not finish within {} minutes",
                std::chrono::duration_cast<std::chrono::minutes>(limits.ffmpeg).count());
  }
  if (!(*run)->exit.success()) {
    auto err = utf8_replace_invalid((*run)->err);
    return fail("ffmpeg exit {}: {}", ffmpeg_exit_status_text((*run)->exit), trim_white_space(err));
  }
  return {};
}

}  // namespace

namespace detail {

namespace {
// Appends one averaged sample per frame. Planar data has an array for each channel; interleaved
// data has all of them in data[0], so channel 1 of stereo frame 3 is sample 3 * 2 + 1 = 7. Samples
// are copied out with memcpy because the byte pointers promise no alignment for T.
template <class T, class F>
void mix_typed(const std::uint8_t* const* data, bool planar, int frames, int channels, F convert,
               std::vector<float>& out) {
  const float c = static_cast<float>(channels);
  for (int f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (int ch = 0; ch < channels; ++ch) {
      T s;
      if (planar) {
        std::memcpy(&s, data[ch] + sizeof(T) * static_cast<std::size_t>(f), sizeof s);
      } else {
        std::memcpy(&s, data[0] + sizeof(T) * (static_cast<std::size_t>(f) * channels + ch),
                    sizeof s);
      }
      sum += convert(s);
    }
    // Dividing by the channel count keeps the mix in range: 0.5 and 1.0 give 0.75, where the plain
    // sum would be 1.5.
    out.push_back(sum / c);
  }
}
}  // namespace

// Converts `frames` samples per channel to floats and appends their mean to `out`. The packed
// format picks the sample type, and planar only changes where samples are read. Returns false,
// with `out` untouched, for a format not listed here.
bool mix_down(int format, const std::uint8_t* const* data, int frames, int channels,
              std::vector<float>& out) {
  auto fmt = static_cast<AVSampleFormat>(format);
  bool planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      mix_typed<std::uint8_t>(
          data, planar, frames, channels,
          [](std::uint8_t s) { return (static_cast<float>(s) - 128.0f) * 0x1p-7f; }, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      mix_typed<std::int16_t>(
          data, planar, frames, channels,
          [](std::int16_t s) { return static_cast<float>(s) / 32767.0f; }, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      mix_typed<std::int32_t>(
          data, planar, frames, channels,
          [](std::int32_t s) { return static_cast<float>(s) * 0x1p-31f; }, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      mix_typed<std::int64_t>(
          data, planar, frames, channels,
          [](std::int64_t s) { return static_cast<float>(s) * 0x1p-63f; }, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      mix_typed<float>(
          data, planar, frames, channels, [](float s) { return s; }, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      mix_typed<double>(
          data, planar, frames, channels, [](double s) { return static_cast<float>(s); }, out);
      return true;
    default:
      return false;
  }
}

// Resamples by linear interpolation between neighbouring input samples, without a low-pass filter.
// `rate` must not be 0, which decode_builtin ensures. Empty input gives empty output.
std::vector<float> resample_to_16k(std::span<const float> x, std::uint32_t rate) {
  if (rate == kWavRate) return {x.begin(), x.end()};
  const double ratio = static_cast<double>(rate) / kWavRate;
  const double length = std::floor(static_cast<double>(x.size()) / ratio);
  // Saturating: NaN and negatives give 0; nothing past what a vector can hold.
  std::size_t n = 0;
  if (length > 0) {
    n = length >= static_cast<double>(std::numeric_limits<std::size_t>::max())
            ? std::numeric_limits<std::size_t>::max()
            : static_cast<std::size_t>(length);
  }
  std::vector<float> y;
  y.reserve(n);
  const std::size_t m = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    // At half the target rate the ratio is 0.5, so output 3 lies at input position 1.5: k is 1, t
    // is 0.5, and the result is the mean of x[1] and x[2].
    double pos = static_cast<double>(i) * ratio;
    auto k = static_cast<std::size_t>(std::floor(pos));
    float a = k < m ? x[k] : 0.0f;
    // Past the last input sample its value is held, so the end does not slide towards zero.
    float b = k + 1 < m ? x[k + 1] : a;
    auto t = static_cast<float>(pos - static_cast<double>(k));
    y.push_back((b - a) * t + a);
  }
  return y;
}

// Builds the RIFF header for `n` mono 16-bit samples. The sizes are fixed up front, so exactly `n`
// samples must follow it.
std::array<std::uint8_t, 44> wav_header(std::uint32_t n) {
  std::array<std::uint8_t, 44> h{};
  auto put = [&](std::size_t at, std::uint32_t v, int width) {
    // Lowest byte first, as RIFF demands: 0x1234 in two bytes is stored as 34 12.
    for (int i = 0; i < width; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::memcpy(h.data(), "RIFF", 4);
  // Counts what follows this field, which is the other 36 header bytes and the samples. Three
  // samples give 42 here and 6 in the data size.
  put(4, 36u + 2u * n, 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, 1, 2);
  put(24, kWavRate, 4);
  put(28, kWavRate * 2, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  std::memcpy(h.data() + 36, "data", 4);
  put(40, 2u * n, 4);
  return h;
}

// Clamping comes first because a value outside the 16-bit range must not reach the cast. The cast
// drops the fraction: 0.5 gives 16383.5 and is stored as 16383.
std::int16_t wav_sample(float y) {
  float clamped = std::clamp(y, -1.0f, 1.0f);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// Writes header and samples through a small buffer, so the file never exists in memory as a whole.
// The first failed write ends the work and is returned.
Result<> write_wav(const std::filesystem::path& path, std::span<const float> samples) {
  auto file = files::FileHandle::create_write(path);
  if (!file) return std::unexpected(std::move(file.error()).context("create wav"));
  std::vector<std::uint8_t> buf;
  buf.reserve(kWavBufferBytes);
  auto header = wav_header(static_cast<std::uint32_t>(samples.size()));
  buf.insert(buf.end(), header.begin(), header.end());
  for (float y : samples) {
    // The unsigned type keeps the bit pattern of negative samples for the split into bytes: -2 is
    // 0xFFFE and is written as FE FF.
    auto v = static_cast<std::uint16_t>(wav_sample(y));
    buf.push_back(static_cast<std::uint8_t>(v));
    buf.push_back(static_cast<std::uint8_t>(v >> 8));
    // Header and samples have even lengths, so the buffer fills to exactly 8192 bytes and does not
    // outgrow its reservation.
    if (buf.size() >= kWavBufferBytes) {
      if (auto w = file->write_all(buf); !w) return w;
      buf.clear();
    }
  }
  if (auto w = file->write_all(buf); !w) return w;
  // The result of closing is passed on, so an error that shows up only then still reaches the
  // caller.
  return file->close();
}

}  // namespace detail

Result<> decode_audio_to_wav(ByteView audio, const std::filesystem::path& wav_path,
                             const std::optional<std::filesystem::path>& ffmpeg,
                             const SpeechRunLimits& limits) {
  auto decoded = decode_builtin(audio);
  if (decoded) {
    auto resampled = detail::resample_to_16k(decoded->mono, decoded->rate);
    decoded->mono = {};
    // A failure to write is returned as it is. The ffmpeg route is for recordings that could not
    // be decoded, not for a target that cannot be written.
    return detail::write_wav(wav_path, resampled);
  }
  // Rendered early because both failure messages below include it.
  const std::string builtin = decoded.error().render();
  if (!ffmpeg) {
    return fail(
        "{} \u2014 and ffmpeg was not found. Install ffmpeg (put {} next to {}, or on PATH) so "
        "the desktop can decode webm/opus voice messages",
        builtin, ffmpeg_file_name(), whisper_cli_file_name());
  }
  auto converted = run_ffmpeg(audio, wav_path, *ffmpeg, limits);
  if (!converted) {
    return std::unexpected(std::move(converted.error())
                               .context(fmt::format("built-in decoding failed ({}); ffmpeg "
                                                    "fallback also failed",
                                                    builtin)));
  }
  return {};
}

}  // namespace vyr_core::speech
