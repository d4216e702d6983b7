#pragma once
// Turning the bytes of a voice recording into the input the transcriber takes: a 16-bit
// PCM WAV file, one channel, 16000 samples a second.
//
// The built-in path decodes with the container readers and decoders of the media library
// over the bytes in memory: the first audio track with a known codec, every channel mixed
// down to one, resampled to 16 kHz by linear interpolation (no low-pass), written as a
// plain 44-byte-header WAV. Recordings come from peers, so the reader is held to the
// containers in scope (MP4/M4A, Ogg, FLAC, WAV, Matroska/WebM) and may open no other file
// or address. When the built-in path fails and a decoder program is known, that program
// converts the bytes instead.
//
// WAV layout, little-endian: "RIFF", 36 + 2n, "WAVE", "fmt ", 16, 1 (PCM), 1 channel,
// 16000 Hz, 32000 bytes/s, 2 bytes a frame, 16 bits, "data", 2n, then n signed 16-bit
// samples. The size fields are 32-bit.
//
// Blocks the calling thread for the whole decode (and the program's run); touches only the
// files derived from the WAV path.

#include <chrono>
#include <filesystem>
#include <optional>

#include "bytes.h"
#include "errors.h"

namespace vyr_core::speech {

// Limits of one transcription run's outside programs; tests shrink them.
struct SpeechRunLimits {
  std::chrono::steady_clock::duration ffmpeg = std::chrono::minutes(30);
  std::chrono::steady_clock::duration whisper = std::chrono::minutes(30);
};

// Writes the WAV at `wav_path` (created or truncated). With `ffmpeg` (a path, or the bare
// name searched through PATH), a failed built-in decode is retried by running it on
// "<stem>.in.tmp", which is removed afterwards. A partial WAV may remain on failure; the
// caller removes it.
Result<> decode_audio_to_wav(ByteView audio, const std::filesystem::path& wav_path,
                             const std::optional<std::filesystem::path>& ffmpeg,
                             const SpeechRunLimits& limits = {});

}  // namespace vyr_core::speech
