// The transcriber run against a shell stand-in and a real loader refusal, and the decoder
// program's fallback with the real ffmpeg and with a fake one.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "os/process_capture.h"
#include "speech/audio_decode.h"
#include "speech/transcriber.h"
#include "speech/whisper_platform.h"
#include "temp_dir.h"

namespace vyr_core::speech {
namespace {

namespace stdfs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A speech folder with the stand-in as the transcriber and the given model lines.
WhisperPaths standin_folder(const stdfs::path& dir, const std::string& model_lines) {
  // The shell transcriber becomes the first runtime file; the others just need to exist, so any
  // text will do. The model file doubles as its script: after the "lmgg" line come mode lines such
  // as "exit=3". copy_file fails if its target exists, so each call needs a new folder.
  stdfs::create_directories(dir);
  auto files = whisper_runtime_files();
  stdfs::copy_file(VYR_WHISPER_STANDIN, dir / files[0]);
  for (std::size_t i = 1; i < files.size(); ++i) write_text(dir / files[i], "lib");
  write_text(dir / "ggml-tiny.bin", "lmgg\n" + model_lines);
  return whisper_paths_new(dir);
}

// Writes half a second of a 440 Hz sine at 48 kHz. The extension of the name picks the container,
// codec_args the codec. A failed ffmpeg run is reported with EXPECT, since ASSERT cannot be used
// in a function that returns a value.
stdfs::path tone(const stdfs::path& dir, const std::string& name, const std::string& codec_args) {
  auto out = dir / name;
  process::Command cmd{.program = "ffmpeg",
                       .args = {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=0.5"}};
  std::istringstream words(codec_args);
  for (std::string w; words >> w;) cmd.args.push_back(w);
  cmd.args.push_back(out.string());
  auto run = process::run_captured_blocking(cmd, std::chrono::seconds(60));
  EXPECT_TRUE(run && *run && (*run)->exit.success());
  return out;
}

Bytes bytes_of(const stdfs::path& p) {
  auto text = read_text(p);
  return Bytes(text.begin(), text.end());
}

TEST(SpeechTranscriber, StandInModesGiveTheirResults) {
  // An empty transcript file is a valid result, while no file and no printed text is an error.
  // Without a file the printed text is used, but a non-zero exit fails the run even when text was
  // printed, as in the exit=3 case.
  struct Case {
    std::string model;
    std::string expected;  // the transcript, or the error text
    bool ok;
  } cases[] = {
      {"transcript=  hello there  \n", "hello there", true},
      {"transcript=\n", "", true},
      {"nofile\nstdout=one line\n", "one line", true},
      {"exit=1\n", "", false},
      {"exit=3\nstderr=bad model\nstdout=partial\n", "", false},
      {"signal=KILL\n", "", false},
      {"nofile\n", "", false},
  };
  TempDir tmp;
  auto wav_source = tone(tmp.path(), "in.wav", "-c:a pcm_s16le");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto paths = standin_folder(tmp / std::to_string(i), cases[i].model);
    auto r = transcribe_audio(paths, bytes_of(wav_source));
    ASSERT_EQ(r.has_value(), cases[i].ok) << cases[i].model << (r ? *r : r.error().render());
    if (r) {
      EXPECT_EQ(*r, cases[i].expected);
    }
    // This holds after failures too, the killed run included, so cleaning up cannot be left to the
    // transcriber.
    EXPECT_TRUE(testing::list_names(paths.dir / "scratch").empty());
    auto log = read_text(paths.dir / "invocations.log");
    EXPECT_NE(log.find("cwd=" + paths.dir.string()), std::string::npos);
    EXPECT_NE(log.find("argc=10"), std::string::npos);
  }
  auto paths = standin_folder(tmp / "exit1", "exit=1\n");
  auto r = transcribe_audio(paths, bytes_of(wav_source));
  auto text = r.error().render();
  EXPECT_TRUE(text.starts_with("whisper-cli exited 1. cmd: " + paths.cli.string() + " -m " +
                               paths.model.string() + " -f "))
      << text;
  EXPECT_TRUE(text.ends_with(" -nt -l auto. stderr: (empty). stdout: (empty)")) << text;
  auto killed = standin_folder(tmp / "kill", "signal=KILL\n");
  // A process ended by a signal has no exit code of its own. The message uses the shells'
  // convention, 128 plus the signal number, so KILL (9) gives 137.
  EXPECT_TRUE(transcribe_audio(killed, bytes_of(wav_source))
                  .error()
                  .render()
                  .starts_with("whisper-cli exited 137."));
  auto silent = standin_folder(tmp / "silent", "nofile\n");
  text = transcribe_audio(silent, bytes_of(wav_source)).error().render();
  EXPECT_TRUE(text.starts_with("whisper-cli produced no output file (" +
                               (silent.dir / "scratch").string() + "/in_"))
      << text;
}

TEST(SpeechTranscriber, HangingTranscriberIsKilledAtTheLimit) {
  TempDir tmp;
  auto paths = standin_folder(tmp / "w", "sleep\n");
  auto wav = tone(tmp.path(), "in.wav", "-c:a pcm_s16le");
  // The limit is cut to 300 ms to keep the test short. The message counts whole minutes, which is
  // why it says 0.
  SpeechRunLimits limits{.whisper = std::chrono::milliseconds(300)};
  auto r = transcribe_audio(paths, bytes_of(wav), limits);
  EXPECT_EQ(r.error().render(), "whisper-cli did not finish within 0 minutes");
}

TEST(SpeechTranscriber, MissingRuntimeFileAndModel) {
  TempDir tmp;
  auto paths = standin_folder(tmp / "w", "transcript=x\n");
  // Index 4 is the last library, libggml-cpu.so.0. One absent file is enough to refuse the run,
  // and the message lists the full set, not just the absent one.
  stdfs::remove(paths.dir / whisper_runtime_files()[4]);
  auto wav = tone(tmp.path(), "in.wav", "-c:a pcm_s16le");
  EXPECT_EQ(transcribe_audio(paths, bytes_of(wav)).error().render(),
            "whisper-cli not installed. Put whisper-cli, libwhisper.so.1, libggml.so.0, "
            "libggml-base.so.0, libggml-cpu.so.0 in " +
                paths.dir.string());
  auto no_model = standin_folder(tmp / "m", "");
  stdfs::remove(no_model.model);
  EXPECT_EQ(run_whisper_cli(no_model, wav).error().render(),
            "ggml-tiny.bin model not downloaded \u2014 enable in Settings first");
}

TEST(SpeechTranscriber, LoaderRefusalsMapToTheirMessages) {
  TempDir tmp;
  auto paths = standin_folder(tmp / "w", "");
  // Replaces the shell script with a real program that needs a shared library, because the
  // refusals tested here come from the system's loader.
  stdfs::copy_file(VYR_LOADER_PROBE, paths.cli, stdfs::copy_options::overwrite_existing);
  auto lib = paths.dir / stdfs::path(VYR_LOADER_PROBE_LIB).filename();
  stdfs::copy_file(VYR_LOADER_PROBE_LIB, lib, stdfs::copy_options::overwrite_existing);
  auto wav = tone(tmp.path(), "in.wav", "-c:a pcm_s16le");
  // The probe exits 0 without writing anything: the library loads.
  auto loaded = run_whisper_cli(paths, wav);
  EXPECT_TRUE(!loaded && loaded.error().render().starts_with("whisper-cli produced no"))
      << (loaded ? *loaded : loaded.error().render());
  // Ten bytes are less than an ELF header, so the library is found but cannot be loaded. The run
  // before, with the library whole, proves that the damage is what stops the start.
  stdfs::resize_file(lib, 10);
  EXPECT_EQ(run_whisper_cli(paths, wav).error().render(),
            "whisper-cli couldn't start \u2014 a shared library it needs is damaged or not built "
            "for this system. Usually means a corrupted download, or files of a runtime for "
            "another platform. Run the setup again, or re-extract the Whisper runtime archive "
            "for Linux.");
  stdfs::remove(lib);
  auto text = run_whisper_cli(paths, wav).error().render();
  EXPECT_EQ(text,
            "whisper-cli couldn't start \u2014 a shared library it needs is missing. Extract "
            "every file of the Whisper runtime archive for Linux into " +
                paths.dir.string() +
                " (whisper-cli, libwhisper.so.1, libggml.so.0, libggml-base.so.0, "
                "libggml-cpu.so.0), or run the setup again.");
}

TEST(SpeechDecode, FallbackRunsTheDecoderProgramOnContainersOutsideTheList) {
  TempDir tmp;
  auto mp3 = tone(tmp.path(), "in.mp3", "-c:a libmp3lame");
  auto r = decode_audio_to_wav(bytes_of(mp3), tmp / "out.wav", stdfs::path("ffmpeg"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_GT(stdfs::file_size(tmp / "out.wav"), 44u);
  EXPECT_FALSE(stdfs::exists(tmp / "out.in.tmp"));

  // The fake decoder writes its arguments, one a line, to a file beside itself, then complains and
  // exits with 3. The spaces around "boom" check that its error output is trimmed in the message.
  write_text(tmp / "fake",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\necho ' boom ' >&2\nexit 3\n");
  stdfs::permissions(tmp / "fake", stdfs::perms(0755));
  auto failed = decode_audio_to_wav(as_bytes("garbage"), tmp / "g.wav", tmp / "fake");
  auto text = failed.error().render();
  EXPECT_TRUE(text.starts_with("built-in decoding failed (built-in decoder could not read"))
      << text;
  EXPECT_TRUE(text.ends_with("; ffmpeg fallback also failed: ffmpeg exit exit code: 3: boom"))
      << text;
  EXPECT_EQ(read_text(tmp / "fake.args"),
            "-y\n-hide_banner\n-loglevel\nerror\n-i\n" + (tmp / "g.in.tmp").string() +
                "\n-ar\n16000\n-ac\n1\n-c:a\npcm_s16le\n" + (tmp / "g.wav").string() + "\n");
  EXPECT_FALSE(stdfs::exists(tmp / "g.in.tmp"));

  // exec replaces the shell by sleep in the same process, so killing it at the limit leaves no
  // sleeping child behind.
  write_text(tmp / "hang", "#!/bin/sh\nexec sleep 600\n");
  stdfs::permissions(tmp / "hang", stdfs::perms(0755));
  SpeechRunLimits limits{.ffmpeg = std::chrono::milliseconds(300)};
  text = decode_audio_to_wav(as_bytes("garbage"), tmp / "h.wav", tmp / "hang", limits)
             .error()
             .render();
  EXPECT_TRUE(text.ends_with("ffmpeg fallback also failed: ffmpeg did not finish within 0 minutes"))
      << text;
}

TEST(SpeechDecode, FixturesMatchTheDecoderProgramsConversion) {
  TempDir tmp;
  struct Fixture {
    const char* name;
    const char* args;
  } fixtures[] = {{"a.m4a", "-ac 2 -c:a aac"},
                  {"a.ogg", "-c:a libvorbis"},
                  {"a.flac", "-c:a flac"},
                  {"p.wav", "-c:a pcm_s16le"},
                  {"d.wav", "-c:a adpcm_ms"},
                  {"a.webm", "-c:a libopus"},
                  // The first track is video; the audio track is the one decoded.
                  {"v.mp4",
                   "-f lavfi -i color=c=black:s=32x32:d=0.5 -map 1:v -map 0:a -c:v mpeg4 "
                   "-c:a aac"}};
  for (const auto& f : fixtures) {
    auto src = tone(tmp.path(), f.name, f.args);
    auto ours = tmp / (std::string(f.name) + ".ours.wav");
    // With no fallback program given, a container the built-in decoder cannot read fails here and
    // is not rescued by ffmpeg.
    auto r = decode_audio_to_wav(bytes_of(src), ours, std::nullopt);
    ASSERT_TRUE(r) << f.name << ": " << r.error().render();
    auto ref = tmp / (std::string(f.name) + ".ref.wav");
    process::Command cmd{.program = "ffmpeg",
                         .args = {"-y", "-loglevel", "error", "-i", src.string(), "-ar", "16000",
                                  "-ac", "1", "-c:a", "pcm_s16le", ref.string()}};
    ASSERT_TRUE(process::run_captured_blocking(cmd, std::chrono::seconds(60)));
    auto a = read_text(ours).substr(44);
    auto b = read_text(ref);
    // Our header is a fixed 44 bytes, but ffmpeg may put other chunks before the samples. So the
    // reference is cut after the "data" chunk's name and its size field, four bytes each.
    b = b.substr(b.find("data") + 8);
    auto n = std::min(a.size(), b.size()) / 2;
    EXPECT_LE(std::max(a.size(), b.size()) / 2 - n, 1u) << f.name;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Joins two little-endian bytes into a signed sample. The inner casts keep a negative char
      // from spreading its sign; the outer one gives the sample its own: bytes 00 80 make 0x8000,
      // which becomes -32768.
      double x = static_cast<std::int16_t>(static_cast<std::uint8_t>(a[2 * i]) |
                                           static_cast<std::uint8_t>(a[2 * i + 1]) << 8);
      double y = static_cast<std::int16_t>(static_cast<std::uint8_t>(b[2 * i]) |
                                           static_cast<std::uint8_t>(b[2 * i + 1]) << 8);
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    // The ratio is 1 for equal shapes whatever the volume, so gain is not tested. Timing is: one
    // sample off at 16 kHz turns a 440 Hz tone by 9.9 degrees and gives about 0.985, which fails.
    // Silent output makes it 0 / 0, a NaN, and fails as well.
    EXPECT_GE(ab / std::sqrt(aa * bb), 0.99) << f.name;
  }
}

TEST(SpeechDecode, RecordingsThatPointElsewhereAreNotFollowed) {
  TempDir tmp;
  // The target exists and can be decoded, so a decoder that followed one of the pointers would
  // succeed. That makes the failure proof that it did not.
  auto real = tone(tmp.path(), "real.wav", "-c:a pcm_s16le");
  std::string pointers[] = {
      "#EXTM3U\n#EXTINF:1,\nfile://" + real.string() + "\n",
      "ffconcat version 1.0\nfile '" + real.string() + "'\n",
      "[playlist]\nFile1=" + real.string() + "\nNumberOfEntries=1\n",
  };
  for (const auto& bytes : pointers) {
    auto r = decode_audio_to_wav(as_bytes(bytes), tmp / "out.wav", std::nullopt);
    EXPECT_FALSE(r) << bytes;
  }
}

TEST(SpeechTranscriber, ParallelRunsNeverShareScratchFiles) {
  TempDir tmp;
  auto paths = standin_folder(tmp / "w", "transcript=same\n");
  auto wav = bytes_of(tone(tmp.path(), "in.wav", "-c:a pcm_s16le"));
  constexpr int kRuns = 4;
  // Sized before the threads start, so each can write its own element without a lock, and filled
  // with an error, so a run that stored nothing cannot pass.
  std::vector<Result<std::string>> results(kRuns, fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] { results[i] = transcribe_audio(paths, wav); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r ? *r : r.error().render(), "same");
  std::istringstream log(read_text(paths.dir / "invocations.log"));
  std::set<std::string> inputs;
  std::string line, previous;
  // previous is updated after the body, so while a line is examined it still holds the one before.
  // The line after "arg=-f" is the input path; two runs sharing a name would leave fewer than four
  // in the set.
  for (; std::getline(log, line); previous = line)
    if (previous == "arg=-f") inputs.insert(line);
  EXPECT_EQ(inputs.size(), static_cast<std::size_t>(kRuns));
  EXPECT_TRUE(testing::list_names(paths.dir / "scratch").empty());
}

}  // namespace
}  // namespace vyr_core::speech
