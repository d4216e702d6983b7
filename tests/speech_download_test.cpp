// Downloads over the loopback HTTPS server and installs from zips built here: statuses,
// redirects, TLS refusal, cut-off and stalled bodies, digests, every zip method, hostile
// entries, and that a failed install never loses what was installed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "async_test.h"
#include "https_test_server.h"
#include "json/write.h"
#include "recorded_interface_events.h"
#include "speech/download.h"
#include "speech/runtime_archive.h"
#include "speech/speech_install.h"
#include "speech/whisper_platform.h"
#include "sync/blobs/blob.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace vyr_core::speech {
namespace {

namespace stdfs = std::filesystem;
using testing::HttpsRoute;
using testing::HttpsTestServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using testing::ZipEntry;
using testing::ZipMethod;

// The texts differ from one another, so a rendered error shows which step failed: "chunk: " for a
// body that broke off, "start: " for a request that got no usable response. The {} receives the
// status with its reason.
constexpr DownloadTexts kTexts{.start = "start",
                               .status = "status {}",
                               .open = "open",
                               .chunk = "chunk",
                               .write = "write",
                               .read_back = "read back"};

// The CA file lets the client accept the loopback server's certificate. The stall limit is short
// so that the silent route ends quickly, but it must stay well above the 250 ms pauses of the slow
// route, or that steady download would be cut off too.
DownloadOptions options_for(const HttpsTestServer& server) {
  return DownloadOptions{.ca_file = server.ca_file(),
                         .connect_timeout = std::chrono::seconds(10),
                         .stall_limit = std::chrono::milliseconds(1500)};
}

using RecordedEvents = testing::RecordedInterfaceEvents;

TEST(SpeechDownload, BodiesStatusesRedirectsAndTls) {
  HttpsTestServer server;
  std::string body(300'000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto with = [&](HttpsRoute::Framing f) {
    HttpsRoute r = testing::body_route(body);
    r.framing = f;
    return r;
  };
  server.route("/length", with(HttpsRoute::Framing::Length));
  server.route("/close", with(HttpsRoute::Framing::Close));
  server.route("/chunked", with(HttpsRoute::Framing::Chunked));
  server.route("/empty", testing::body_route(""));
  server.route("/599", testing::body_route("odd", 599));
  // A mirror down for maintenance: the message gives the status's registered reason phrase.
  server.route("/503", testing::body_route("down", 503));
  // /hop3 needs three redirects to reach /length and mixes absolute locations with a relative one,
  // which the client has to resolve against the URL it just requested.
  server.route("/hop3", testing::redirect_route(server.url("/hop2")));
  server.route("/hop2", testing::redirect_route("/hop1"));
  server.route("/hop1", testing::redirect_route(server.url("/length")));
  // Builds a chain of eleven redirects from /loop0 to /loop11. Following ten of them ends at
  // /loop10 and the eleventh is one too many, so the hit counts checked after the table are 1 for
  // /loop10 and 0 for /loop11.
  for (int i = 0; i < 11; ++i)
    server.route("/loop" + std::to_string(i),
                 testing::redirect_route("/loop" + std::to_string(i + 1)));
  server.route("/loop11", testing::body_route("never"));
  server.route("/to-http",
               testing::redirect_route(fmt::format("http://127.0.0.1:{}/length", server.port())));
  HttpsRoute cut = testing::body_route(body);
  cut.cut_after = 1000;
  server.route("/cut", cut);
  HttpsRoute stall = testing::body_route(body);
  stall.stall_after = 70'000;
  server.route("/stall", stall);

  // Slow but steady: longer in all than the stall limit, never silent for that long.
  HttpsRoute drip = testing::body_route(body);
  // 300,000 / 8 + 1 = 37,501 bytes a piece, which gives eight pieces. Even if the server pauses
  // just between pieces, seven pauses of 250 ms make 1.75 s, over the 1.5 s limit. A limit on the
  // total time would fail this case; a limit on silence lets it through.
  drip.piece = body.size() / 8 + 1;
  drip.pause = std::chrono::milliseconds(250);
  server.route("/drip", drip);

  struct Case {
    std::string path;
    std::string expected;  // the digest of the body, or the rendered error's start
  } cases[] = {
      {"/length", *sync::sha256_hex(as_bytes(body))},
      {"/close", *sync::sha256_hex(as_bytes(body))},
      {"/chunked", *sync::sha256_hex(as_bytes(body))},
      {"/empty", *sync::sha256_hex(as_bytes(""))},
      {"/hop3", *sync::sha256_hex(as_bytes(body))},
      {"/drip", *sync::sha256_hex(as_bytes(body))},
      {"/missing", "status 404 Not Found"},
      {"/599", "status 599 <unknown status code>"},
      {"/503", "status 503 Service Unavailable"},
      {"/loop0", "start: "},
      {"/to-http", "start: "},
      {"/cut", "chunk: "},
      {"/stall", "chunk: no data for 1.5 s"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // The cases share this path, so the remove at the end of the loop is needed: a file left by
    // one case would make a later "not opened" check fail.
    auto temp = tmp / "file.download";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto got = download_to_file(server.url(c.path), temp, kTexts, options_for(server),
                                [&](std::uint64_t w, std::uint64_t t) { seen.emplace_back(w, t); });
    std::string shown = got ? *got : got.error().render();
    EXPECT_EQ(shown.substr(0, c.expected.size()), c.expected) << c.path << ": " << shown;
    if (got) {
      EXPECT_EQ(read_text(temp), c.path == "/empty" ? "" : body);
      // Progress grows and ends at the whole; the declared total only with a length.
      for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
      // Having no progress call is acceptable, and for /empty it is required: a call there would
      // have to report 300,000 bytes to pass the check below.
      if (!seen.empty()) {
        EXPECT_EQ(seen.back().first, body.size());
        // The total is 0 when the server declares no length, as with /close and /chunked. /hop3
        // has one because it ends at /length.
        EXPECT_EQ(seen.back().second,
                  c.path == "/length" || c.path == "/hop3" || c.path == "/drip" ? body.size() : 0u)
            << c.path;
      }
    }
    // The file may be created only once a good status is in. /cut and /stall are left out because
    // they fail in the body, after a good status, when the file may already exist.
    if (c.path == "/missing" || c.path == "/599" || c.path == "/503" || c.path == "/loop0") {
      EXPECT_FALSE(stdfs::exists(temp)) << c.path << ": opened before a 2xx body";
    }
    stdfs::remove(temp);
  }
  EXPECT_EQ(server.hits("/loop10"), 1);
  EXPECT_EQ(server.hits("/loop11"), 0);

  // A server the trusted authority did not sign is refused before any request.
  auto other_ca = tmp / "other.pem";
  testing::write_unrelated_ca(other_ca);
  auto options = options_for(server);
  options.ca_file = other_ca;
  // The table already reached /length, directly and through /hop3, so the count is compared with
  // its value just before the refused attempt and not with zero.
  int before = server.hits("/length");
  auto refused = download_to_file(server.url("/length"), tmp / "x", kTexts, options, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "start");
  EXPECT_EQ(server.hits("/length"), before);
}

TEST(SpeechDownload, StatusTextsUseOurReasonTable) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(0), "0 <unknown status code>");
}

// The stand-in runtime: five small files with distinct contents.
std::vector<ZipEntry> runtime_entries(std::string_view version, ZipMethod method,
                                      std::string_view folder = "whisper-bin/") {
  // The entries keep the order of whisper_runtime_files(), which other tests rely on when they
  // drop the first or the last. Name and version are part of the data, so a file installed under
  // the wrong name or left from another version is noticed.
  std::vector<ZipEntry> out;
  for (auto name : whisper_runtime_files())
    out.push_back({.name = std::string(folder) + std::string(name),
                   .data = std::string(name) + " " + std::string(version) + std::string(2000, 'r'),
                   .method = method});
  return out;
}

// The expected text is put together the same way as in runtime_entries, so the two must change
// together. Files of mixed versions do not pass.
void expect_runtime(const stdfs::path& dir, std::string_view version) {
  for (auto name : whisper_runtime_files()) {
    EXPECT_EQ(read_text(dir / name),
              std::string(name) + " " + std::string(version) + std::string(2000, 'r'))
        << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, whisper_runtime_file_is_program(name) ? 0755u : 0644u) << name;
  }
  for (const auto& e : stdfs::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find(".installing"), std::string::npos) << e.path();
}

TEST(SpeechRuntimeArchive, EveryMethodInstallsWithModes) {
  for (auto method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma,
                      ZipMethod::Xz, ZipMethod::Zstd}) {
    // A new folder for each method, since files left by the previous method would have the same
    // content and hide an install that wrote nothing.
    TempDir tmp;
    auto zip = testing::make_zip(runtime_entries("v1", method));
    auto done = install_runtime_files(as_bytes(zip), tmp.path(), whisper_runtime_files(),
                                      &whisper_runtime_file_is_program);
    ASSERT_TRUE(done) << static_cast<int>(method) << ": " << done.error().render();
    expect_runtime(tmp.path(), "v1");
  }
}

TEST(SpeechRuntimeArchive, HostileOrMissingEntriesLeaveTheOldRuntimeWhole) {
  auto cli = std::string(whisper_cli_file_name());
  // Were the real transcriber still in the zip, the install could succeed by using it. With it
  // gone, rejecting the hostile entry shows up as a missing transcriber.
  auto hostile = [&](ZipEntry bad) {
    auto entries = runtime_entries("v2", ZipMethod::Deflate);
    // The hostile entry takes the transcriber's place; the real one is gone.
    entries.erase(entries.begin());
    entries.insert(entries.begin(), std::move(bad));
    return entries;
  };
  // Entries that climb, start at a root, carry a drive letter or are symlinks count as absent and
  // get no error of their own, so five cases share one message. In the last two the first four
  // files are good, which tests that a late failure does not leave a half-replaced runtime.
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {"climb", hostile({.name = "../" + cli, .data = "evil"}),
       "Whisper runtime archive is missing " + cli},
      {"backslash climb", hostile({.name = "bin\\..\\..\\" + cli, .data = "evil"}),
       "Whisper runtime archive is missing " + cli},
      {"root", hostile({.name = "/tmp/" + cli, .data = "evil"}),
       "Whisper runtime archive is missing " + cli},
      {"drive", hostile({.name = "C:" + cli, .data = "evil"}),
       "Whisper runtime archive is missing " + cli},
      {"symlink", hostile({.name = cli, .data = "/bin/sh", .symlink = true}),
       "Whisper runtime archive is missing " + cli},
      {"missing last",
       [] {
         auto e = runtime_entries("v2", ZipMethod::Stored);
         e.pop_back();
         return e;
       }(),
       "Whisper runtime archive is missing " + std::string(whisper_runtime_files().back())},
      {"damaged last",
       [] {
         auto e = runtime_entries("v2", ZipMethod::Deflate);
         e.back().damaged = true;
         return e;
       }(),
       "extract Whisper runtime file"},
  };
  for (auto& c : cases) {
    TempDir tmp;
    // The empty folder puts these entries at the top of the zip, while runtime_entries otherwise
    // places them under whisper-bin/. Files are matched by name, so both layouts install to the
    // same place.
    auto old_zip = testing::make_zip(runtime_entries("v1", ZipMethod::Stored, ""));
    ASSERT_TRUE(install_runtime_files(as_bytes(old_zip), tmp.path(), whisper_runtime_files(),
                                      &whisper_runtime_file_is_program));
    auto zip = testing::make_zip(c.entries);
    auto done = install_runtime_files(as_bytes(zip), tmp.path(), whisper_runtime_files(),
                                      &whisper_runtime_file_is_program);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().message(), c.error) << c.what << ": " << done.error().render();
    expect_runtime(tmp.path(), "v1");
    EXPECT_FALSE(stdfs::exists(tmp.path().parent_path() / cli)) << c.what;
    EXPECT_FALSE(stdfs::exists("/tmp/" + cli)) << c.what;
  }
  EXPECT_TRUE(archive_entry_path_is_safe("a/b/c"));
  for (std::string_view bad : {"", "/a", "\\a", "C:a", "a/../b", "..", "a\\..\\b"})
    EXPECT_FALSE(archive_entry_path_is_safe(bad)) << bad;
  // The explicit length 3 is needed: built from the literal alone, the view would stop at the NUL
  // and hold just "a", which is an acceptable path.
  EXPECT_FALSE(archive_entry_path_is_safe(std::string_view("a\0b", 3)));
  EXPECT_EQ(archive_entry_file_name("x\\y/z"), "z");
}

// A speech folder's sources over the server: the runtime zip and one model row.
struct ServedSources {
  // Member order matters. Initialisers run in declaration order, and model_url calls server while
  // model_sha reads model, so both must come after what they use. The constructor body runs last,
  // when these members are ready.
  HttpsTestServer server;
  std::string runtime_zip = testing::make_zip(runtime_entries("v1", ZipMethod::Zstd));
  std::string model = "lmgg\ntranscript=hello\n";
  std::vector<SpeechModel> models;
  std::string model_url = server.url("/ggml-tiny.bin");
  std::string model_sha = *sync::sha256_hex(as_bytes(model));

  ServedSources() {
    server.route("/runtime.zip", testing::body_route(runtime_zip));
    server.route("/ggml-tiny.bin", testing::body_route(model));
    models.push_back({.id = "tiny",
                      .label = "Tiny",
                      .url = model_url,
                      .sha256 = model_sha,
                      .approx_bytes = model.size()});
  }
  SpeechSources sources() const {
    return SpeechSources{.runtime_url = server.url("/runtime.zip"),
                         .runtime_sha256 = *sync::sha256_hex(as_bytes(runtime_zip)),
                         .models = models,
                         .download = options_for(server)};
  }
};

TEST(SpeechInstall, RuntimeDigestMismatchAndRefusal) {
  ServedSources served;
  runtime::Runtime rt({.worker_threads = 2});
  TempDir tmp;
  RecordedEvents app;
  auto paths = whisper_paths_new(tmp / "whisper");

  auto wrong = served.sources();
  wrong.runtime_sha256 = std::string(64, '0');
  auto r = testing::run_on(rt, install_whisper_runtime(paths, app, wrong));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Whisper runtime verification failed; expected " +
                                     std::string(64, '0') + ", got " +
                                     *sync::sha256_hex(as_bytes(served.runtime_zip)));
  // The digest can be compared only after the zip has arrived, so an empty folder means that the
  // rejected download was deleted as well.
  EXPECT_FALSE(whisper_runtime_installed(paths));
  EXPECT_TRUE(testing::list_names(paths.dir).empty());

  auto unfilled = served.sources();
  unfilled.runtime_sha256.clear();
  r = testing::run_on(rt, install_whisper_runtime(paths, app, unfilled));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused"), std::string::npos);
  // The one hit is from the mismatch above. An empty digest must be turned down before the zip is
  // requested, since there would be nothing to check its bytes against.
  EXPECT_EQ(served.server.hits("/runtime.zip"), 1);
  EXPECT_TRUE(default_speech_sources().runtime_sha256.empty() ||
              default_speech_sources().runtime_sha256.size() == 64);

  r = testing::run_on(rt, install_whisper_runtime(paths, app, served.sources()));
  ASSERT_TRUE(r) << r.error().render();
  expect_runtime(paths.dir, "v1");
  EXPECT_EQ(read_text(paths.dir / "runtime-version.txt"), kWhisperRuntimeTag);
  EXPECT_EQ(testing::list_names(paths.dir).size(), whisper_runtime_files().size() + 1);
  auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("\"stage\":\"runtime\""), std::string::npos) << events.back();
  EXPECT_NE(events.back().find(fmt::format("\"written\":{}", served.runtime_zip.size())),
            std::string::npos);
}

TEST(SpeechInstall, ModelSwapKeepsTheOldModelOnEveryFailure) {
  ServedSources served;
  runtime::Runtime rt({.worker_threads = 2});
  TempDir tmp;
  RecordedEvents app;
  auto paths = whisper_paths_new(tmp / "whisper");
  stdfs::create_directories(paths.dir);
  write_text(paths.dir / "ggml-tiny.bin", "old model");

  struct Case {
    std::string what;
    HttpsRoute route;
    std::string error;
  } cases[] = {
      {"changed", testing::body_route("other bytes"),
       "speech model verification failed; the download may be incomplete or changed upstream"},
      {"missing", testing::body_route("gone", 404), "model download HTTP 404 Not Found"},
      {"cut",
       [&] {
         auto r = testing::body_route(served.model);
         // The four bytes are "lmgg", so the start of the file looks right and the other 18 of its
         // 22 bytes are absent.
         r.cut_after = 4;
         return r;
       }(),
       "read chunk"},
  };
  for (auto& c : cases) {
    served.server.route("/ggml-tiny.bin", c.route);
    auto r = testing::run_on(
        rt, download_speech_model(paths, "tiny", app, std::nullopt, served.sources()));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what << ": " << r.error().render();
    EXPECT_EQ(read_text(paths.dir / "ggml-tiny.bin"), "old model") << c.what;
    // A .previous file would mean that the old model was moved aside and not cleaned up; a
    // model-id.txt would announce a model that was not installed.
    EXPECT_FALSE(stdfs::exists(paths.dir / "ggml-tiny.bin.previous")) << c.what;
    EXPECT_FALSE(stdfs::exists(paths.dir / "model-id.txt")) << c.what;
  }
  // "changed" leaves no download behind; cut-off and refused ones keep theirs only until
  // the next attempt starts afresh.
  served.server.route("/ggml-tiny.bin", testing::body_route(served.model));
  auto r = testing::run_on(
      rt, download_speech_model(paths, "tiny", app, std::string("model"), served.sources()));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(read_text(paths.dir / "ggml-tiny.bin"), served.model);
  EXPECT_EQ(read_text(paths.dir / "model-id.txt"), "tiny");
  // The exact listing also proves that leftovers of the failed attempts and any set-aside old
  // model are gone.
  EXPECT_EQ(testing::list_names(paths.dir),
            (std::vector<std::string>{"ggml-tiny.bin", "model-id.txt"}));
  auto unknown = testing::run_on(
      rt, download_speech_model(paths, "../x", app, std::nullopt, served.sources()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported speech model: ../x");
}

TEST(SpeechInstall, ModelProgressEvery64KiBAndAtTheEnd) {
  ServedSources served;
  std::string big(200'000, 'm');
  // The row's digest must follow the new body, or verification would fail. Its approx_bytes stays
  // at the 22 of the small model, so a total of 200000 in the last event cannot have come from
  // there.
  served.models[0].sha256 = served.model_sha = *sync::sha256_hex(as_bytes(big));
  served.server.route("/ggml-tiny.bin", testing::body_route(big));
  runtime::Runtime rt({.worker_threads = 2});
  TempDir tmp;
  RecordedEvents app;
  auto paths = whisper_paths_new(tmp / "whisper");
  auto r = testing::run_on(
      rt, download_speech_model(paths, "tiny", app, std::string("model"), served.sources()));
  ASSERT_TRUE(r) << r.error().render();
  auto events = app.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_NE(events.back().find("\"written\":200000"), std::string::npos) << events.back();
  EXPECT_NE(events.back().find("\"total\":200000"), std::string::npos);
  // 200,000 / 65,536 is 3 in whole numbers, for the marks at 65,536, 131,072 and 196,608. Adding
  // two allows for the final event and one to spare, so five at the most.
  EXPECT_LE(events.size(), 200'000 / 65'536 + 2);
}

TEST(SpeechInstall, SecondDownloadInTheSameFolderWaitsForTheFirst) {
  ServedSources served;
  auto stall = testing::body_route(served.model);
  stall.stall_after = 3;
  served.server.route("/slow.bin", stall);
  auto slow = served.sources();
  std::vector<SpeechModel> slow_models = served.models;
  auto slow_url = served.server.url("/slow.bin");
  slow_models[0].url = slow_url;
  slow.models = slow_models;
  slow.download.stall_limit = std::chrono::milliseconds(500);
  runtime::Runtime rt({.worker_threads = 4});
  TempDir tmp;
  RecordedEvents app;
  auto paths = whisper_paths_new(tmp / "whisper");
  // The first holds the folder while it stalls; the second sends no request meanwhile.
  std::thread first([&] {
    auto r = testing::run_on(rt, download_speech_model(paths, "tiny", app, std::nullopt, slow));
    EXPECT_FALSE(r);
  });
  // Once the slow route has a hit, the first download already holds the folder. Starting the
  // second any earlier could let it go first.
  while (served.server.hits("/slow.bin") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Result<> second_result;
  std::thread second([&] {
    second_result = testing::run_on(
        rt, download_speech_model(paths, "tiny", app, std::nullopt, served.sources()));
  });
  // 100 ms is ample for a request over loopback and well within the 500 ms stall, so a second
  // download that did not wait would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(served.server.hits("/ggml-tiny.bin"), 0);
  first.join();
  // second_result is written on the other thread and may be read only after this join. The first
  // download has failed by then, so success here also shows that a failure releases the folder.
  second.join();
  ASSERT_TRUE(second_result) << second_result.error().render();
  EXPECT_EQ(read_text(paths.dir / "ggml-tiny.bin"), served.model);
}

}  // namespace
}  // namespace vyr_core::speech
