#pragma once
// Putting the transcriber and the speech models into the speech folder: download, check
// against a built-in SHA-256 and install, reporting progress as "transcription-event"
// values of kind "download-progress". The final "download-complete" or "download-error"
// is the calling command's.
//
// Temporaries: "whisper-runtime.zip.download" and "ggml-model.bin.download" while a file
// arrives and is checked, "<name>.installing" while a runtime file is extracted,
// "ggml-<id>.bin.previous" while a model is swapped in. A download whose digest differs
// is deleted; nothing is installed from it.
//
// One download or install at a time per speech folder: a second call waits for the
// first, since both would share the fixed temporary names.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "speech/download.h"
#include "speech/interface_events.h"
#include "speech/speech_models.h"

namespace vyr_core::speech {

inline constexpr std::string_view kWhisperRuntimeTag = "v1.8.3";

// Where the runtime and the models come from, and how downloads are made. The defaults
// are the built-in ones; tests pass loopback addresses, their digests and their CA.
struct SpeechSources {
  std::string runtime_url;
  std::string runtime_sha256;  // empty: the runtime download is refused
  std::span<const SpeechModel> models = speech_models();
  DownloadOptions download;
};
SpeechSources default_speech_sources();

// Downloads, checks and installs the runtime; progress events carry stage "runtime".
boost::asio::awaitable<Result<>> install_whisper_runtime(WhisperPaths paths, InterfaceEvents& app,
                                                         SpeechSources sources);
// Downloads, checks and installs the model `id` and selects it; progress events carry
// `stage` when given.
boost::asio::awaitable<Result<>> download_speech_model(WhisperPaths paths, std::string id,
                                                       InterfaceEvents& app,
                                                       std::optional<std::string> stage,
                                                       SpeechSources sources);
// The runtime unless all its files are there, then the selected model unless the active
// model file exists.
boost::asio::awaitable<Result<>> install_whisper_runtime_and_model(WhisperPaths paths,
                                                                   InterfaceEvents& app,
                                                                   SpeechSources sources);

}  // namespace vyr_core::speech
