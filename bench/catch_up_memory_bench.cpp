// The server's memory during a catch-up past a log line far too long for a frame: a chat of
// 10 small events with a 200 MB line among them, served to a device joining with no `since`
// by the test server in process. Two ways through the catch-up: the chat's log streamed
// (its lines in stamp order), and the same log read whole, which a line the first pass
// cannot read sends it down (a line that is not UTF-8 here, before the long one). The
// figure is the peak growth of this process's resident memory over the catch-up (VmHWM,
// reset just before it, less the resident memory then; the peak itself is printed too).
// The reference, in the same run, is the read-whole catch-up of the same chat without the
// long line. Each catch-up runs in a process of its own, so that none reuses the memory
// another freed, and the log is written in pieces, so that the long line is never held by
// this program. `--line-mb=N` sizes the line.
// Run by hand: build/release/bench/catch_up_memory_bench

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "records/chat_event.h"
#include "storage/eventlog.h"
#include "sync_test_peer.h"

namespace {

using namespace vyr_core;
namespace vt = vyr_core::testing;

constexpr std::int64_t kStartMs = 1'700'000'000'000;  // the test clock's start

// A field of /proc/self/status, in bytes.
double status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtod(line.c_str() + key.size() + 1, nullptr) * 1024;
  }
  return 0;
}

void reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::string line_of(const ChatEventWire& e) {
  std::string out;
  chat_event_wire_write_json(e, out);
  out.push_back('\n');
  return out;
}

// The chat's log: five events, optionally a line that is not UTF-8 and the long line, five
// more. Returns the identifiers a device gets.
std::vector<std::string> write_log(const std::filesystem::path& path, bool damaged,
                                   std::size_t long_bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::string> ids;
  auto small = [&](std::string id, std::int64_t at) {
    out << line_of(vt::test_event("c", id, vt::stamp(at), "other"));
    ids.push_back(std::move(id));
  };
  for (int i = 0; i < 5; ++i) small(fmt::format("before-{}", i), kStartMs - 30'000 + i);
  if (damaged) out << "\xff\n";
  if (long_bytes > 0) {
    ChatEventWire e = vt::test_event("c", "long", vt::stamp(kStartMs - 20'000), "other");
    e.payload.put("text", "@");
    const std::string line = line_of(e);
    const std::size_t at = line.find("\"@\"") + 1;
    out << line.substr(0, at);
    const std::string piece(1 << 20, 'x');
    for (std::size_t left = long_bytes; left > 0;) {
      const std::size_t n = std::min(left, piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out << line.substr(at + 1);
  }
  for (int i = 0; i < 5; ++i) small(fmt::format("after-{}", i), kStartMs - 10'000 + i);
  return ids;
}

boost::asio::awaitable<std::vector<std::string>> catch_up(vt::TestServer* srv, std::string secret,
                                                          std::size_t want) {
  vt::TestPeer peer(srv->rt.executor());
  co_await peer.join(srv->port, secret, "phone-1");
  std::vector<std::string> got;
  while (got.size() < want) {
    auto event = co_await peer.read_sealed_as<sync::wire::Event>();
    got.push_back(event.event.find("eventId")->as_string());
  }
  co_await peer.close();
  co_return got;
}

struct Peak {
  double peak = 0;    // bytes resident at the most during the catch-up
  double growth = 0;  // the peak less the resident bytes just before it
  bool complete = false;
};

Peak measure_here(bool damaged, std::size_t long_bytes) {
  const Pairing p = vt::test_pairing("pair-1");
  vt::TestServer srv({p});
  srv.start();
  const auto want =
      write_log(storage::event_log_chat_path(*srv.ctx->event_log, "c"), damaged, long_bytes);
  reset_peak_resident();
  const double before = status_bytes("VmRSS");
  const auto got = vt::run_on(srv.rt, catch_up(&srv, p.secretB64, want.size()));
  const double peak = status_bytes("VmHWM");
  return {peak, peak - before, got == want};
}

// measure_here in a child process, forked while this one has no threads yet.
Peak measure(bool damaged, std::size_t long_bytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(fds[0]);
    const Peak peak = measure_here(damaged, long_bytes);
    const bool written = ::write(fds[1], &peak, sizeof peak) == sizeof peak;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  Peak peak;
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak.complete = false;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t line_mb = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--line-mb=")) {
      line_mb = std::strtoul(arg.data() + 10, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--line-mb=N]\n", argv[0]);
      return 2;
    }
  }
  const std::size_t long_bytes = line_mb << 20;
  const Peak reference = measure(true, 0);
  const Peak streamed = measure(false, long_bytes);
  const Peak read_whole = measure(true, long_bytes);
  if (!reference.complete || !streamed.complete || !read_whole.complete) {
    std::fprintf(stderr, "a catch-up did not deliver the chat's events\n");
    return 1;
  }
  const double mb = 1 << 20;
  std::printf(
      "peak resident growth, line of %zu MB: streamed %.1f MB, read whole %.1f MB; "
      "reference (read whole, no long line) %.1f MB\n",
      line_mb, streamed.growth / mb, read_whole.growth / mb, reference.growth / mb);
  std::printf("peak resident: streamed %.1f MB, read whole %.1f MB, reference %.1f MB\n",
              streamed.peak / mb, read_whole.peak / mb, reference.peak / mb);
  std::printf("ratio streamed / reference = %.2f\n", streamed.growth / reference.growth);
  std::printf("ratio read whole / reference = %.2f\n", read_whole.growth / reference.growth);
  return 0;
}
