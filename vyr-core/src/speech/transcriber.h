#pragma once
// Turning a voice recording into transcript text: decode it into a scratch WAV of the
// speech folder, run the transcriber on it, collect the text, remove the scratch files.
//
// Scratch files of one run, in <speech folder>/scratch: in_<n>.wav (the decoded audio),
// in_<n>.txt (the transcriber's text), in_<n>.in.tmp (the decoder program's input, only
// during its run). <n> starts at the run's start in nanoseconds since the epoch; the WAV
// is created exclusively and a taken name moves on to the next number, so runs at the
// same time never share files. The folder itself stays.
//
// The transcriber is started with exactly: -m <model> -f <wav> -otxt -of <stem> -nt -l
// auto, in the speech folder, standard input empty, both outputs captured (1 MiB each).
// Every call blocks its thread (run it on the blocking pool).

#include <filesystem>
#include <optional>
#include <string>

#include "bytes.h"
#include "errors.h"
#include "speech/audio_decode.h"
#include "speech/speech_models.h"

namespace vyr_core::speech {

// The decoder program: the speech folder's own (a regular, executable file), else the bare
// name when "ffmpeg -version" runs and exits 0 from PATH, else none. Never fails.
std::optional<std::filesystem::path> find_ffmpeg(const WhisperPaths& paths);

// Runs the transcriber on a 16 kHz mono 16-bit WAV and returns its text, trimmed.
Result<std::string> run_whisper_cli(const WhisperPaths& paths,
                                    const std::filesystem::path& wav_path,
                                    const SpeechRunLimits& limits = {});

// Decodes and transcribes; the scratch files are gone afterwards, whatever the outcome.
Result<std::string> transcribe_audio(const WhisperPaths& paths, Bytes audio,
                                     const SpeechRunLimits& limits = {});

}  // namespace vyr_core::speech
