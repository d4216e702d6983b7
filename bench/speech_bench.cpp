// Speech hot paths against references measured in the same run:
// - decoding a 5-minute 48 kHz stereo AAC recording to the 16 kHz mono WAV, against the
//   decoder program's own conversion of the same file (goal: at most 1.5x its time);
// - a 200 MB HTTPS download over loopback with SHA-256 verification, against the same
//   libcurl fetch into nothing without hashing (goal: at least half its throughput).
// Peak memory is the process's maximum resident size after each run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

#include "https_test_server.h"
#include "os/files.h"
#include "os/process_capture.h"
#include "speech/audio_decode.h"
#include "speech/download.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using namespace vyr_core;

// Linux gives ru_maxrss in KiB, so 204,800 becomes 200 MiB. It is a high-water mark that never
// falls, so a figure also covers whatever ran earlier in the process; run one benchmark alone to
// isolate it.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

testing::TempDir& scratch() {
  static testing::TempDir dir;
  return dir;
}

// Encoded by ffmpeg on the first call and reused afterwards. Callers ask for it before their timed
// loop, which keeps the encoding out of the measurement.
const stdfs::path& recording() {
  static const stdfs::path path = [] {
    auto out = scratch() / "five-minutes.m4a";
    // A 440 Hz tone and pink noise are joined as the two channels, so left and right differ and
    // the mix down to mono has two distinct signals to combine.
    process::Command cmd{
        .program = "ffmpeg",
        .args = {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000:duration=300", "-f", "lavfi", "-i",
                 "anoisesrc=color=pink:sample_rate=48000:duration=300:amplitude=0.2",
                 "-filter_complex", "[0:a][1:a]join=inputs=2:channel_layout=stereo", "-c:a", "aac",
                 "-b:a", "128k", out.string()}};
    auto run = process::run_captured_blocking(cmd, std::chrono::minutes(5));
    if (!run || !*run || !(*run)->exit.success()) throw std::runtime_error("ffmpeg fixture");
    return out;
  }();
  return path;
}

// CPU seconds used by ended children (the decoder program), user and system.
double children_cpu_s() {
  rusage usage{};
  // The total runs from the start of the process and includes the ffmpeg run that made the
  // recording, so callers must take a difference. Only children already waited for are counted.
  getrusage(RUSAGE_CHILDREN, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

void BM_DecodeBuiltIn(benchmark::State& state) {
  // The compressed file is read before the loop, so the timed part decodes from memory, while the
  // ffmpeg command opens and reads the file itself.
  auto bytes = files::read_file(recording()).value();
  auto wav = scratch() / "built-in.wav";
  for (auto _ : state) {
    auto done = speech::decode_audio_to_wav(as_bytes(bytes), wav, std::nullopt);
    if (!done) state.SkipWithError(done.error().render().c_str());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
// Wall time is the basis for comparison, because in the command benchmark the work happens in a
// child process that this process's CPU time does not include.
BENCHMARK(BM_DecodeBuiltIn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DecodeFfmpegCommand(benchmark::State& state) {
  auto wav = scratch() / "command.wav";
  (void)recording();
  // Taken after the recording exists, or its encoding would be charged to the decoder. With three
  // iterations, a growth of 1.5 s gives 500 ms per run.
  double cpu_before = children_cpu_s();
  for (auto _ : state) {
    // The -y flag lets the second and third iterations overwrite the WAV left by the one before.
    process::Command cmd{
        .program = "ffmpeg",
        .args = {"-y", "-hide_banner", "-loglevel", "error", "-i", recording().string(), "-ar",
                 "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()}};
    auto run = process::run_captured_blocking(cmd, std::chrono::minutes(5));
    if (!run || !*run || !(*run)->exit.success()) state.SkipWithError("ffmpeg failed");
  }
  // The program's own CPU time per run, to set against the built-in decoder's CPU column.
  state.counters["child_cpu_ms"] =
      (children_cpu_s() - cpu_before) * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeFfmpegCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr std::size_t kDownloadBytes = 200'000'000;

// Both download benchmarks share one server and one body. The static flag makes the first call
// generate the body and add the route, before any timed loop.
testing::HttpsTestServer& server() {
  static testing::HttpsTestServer s;
  static bool routed = [] {
    auto body = std::make_shared<std::string>(kDownloadBytes, '\0');
    std::uint32_t x = 1;
    for (auto& c : *body) {
      // A linear congruential generator that wraps at 32 bits; the fixed seed gives the same bytes
      // in every run. The top byte is used because the low bits repeat with short periods. From x
      // = 1 the next x is 1,015,568,748, whose top byte is 60.
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    testing::HttpsRoute r;
    r.body = body;
    s.route("/big.bin", r);
    return true;
  }();
  (void)routed;
  return s;
}

void BM_DownloadVerified(benchmark::State& state) {
  auto& s = server();
  constexpr speech::DownloadTexts texts{.start = "start",
                                        .status = "status {}",
                                        .open = "open",
                                        .chunk = "chunk",
                                        .write = "write",
                                        .read_back = "read back"};
  speech::DownloadOptions options{.ca_file = s.ca_file()};
  auto temp = scratch() / "big.download";
  for (auto _ : state) {
    auto digest = speech::download_to_file(s.url("/big.bin"), temp, texts, options, {});
    if (!digest) state.SkipWithError(digest.error().render().c_str());
    benchmark::DoNotOptimize(digest);
    // Each iteration starts without the previous file. The removal is inside the timed loop, so it
    // counts towards the measured time.
    stdfs::remove(temp);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
  // The served body lives in this same process, so the peak includes its 200,000,000 bytes, about
  // 191 MiB, besides what the download itself needs.
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DownloadVerified)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// libcurl takes any return value other than the full byte count as a write error and ends the
// transfer, so the product must be returned even though nothing is stored.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_CurlToNowhere(benchmark::State& state) {
  auto& s = server();
  auto url = s.url("/big.bin");
  auto ca = s.ca_file().string();
  for (auto _ : state) {
    // A new handle per iteration has no connection to reuse, so every fetch pays for its own TCP
    // and TLS handshake.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Certificate checking is on by default in libcurl, so the test server's CA must be named or
    // the transfer fails.
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // Asks for a 524,288-byte receive buffer. The L suffix matters: the option is read as a long
    // through a variadic call.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}
BENCHMARK(BM_CurlToNowhere)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// Benchmarks run in the order registered, so the built-in decode normally reads its peak memory
// before the 200 MB body exists. Registering a download ahead of it would raise that figure.
BENCHMARK_MAIN();
