// The event store under crashes: a child process appends events and is killed with SIGKILL
// at a random moment, again and again on the same folder. After every kill the store must
// open, hold every event whose append had returned, and have no corrupt line; a line torn
// by the kill may only stand last, and the next append repairs it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "storage/eventlog.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;

constexpr int kRounds = 60;
constexpr int kChats = 3;
// Appends per child; then it waits to be killed. Keeps the logs, which every round opens
// and checks, small.
constexpr int kAppendsPerRound = 40;

std::string chat_name(int i) { return fmt::format("chat-{}", i); }

// The child: opens the store, says so on `ready`, then appends, noting each event whose
// append returned in `acks` (one write per line, after the append). Exits 2 or 3 on an
// error of its own.
[[noreturn]] void append_until_killed(const stdfs::path& dir, const stdfs::path& acks, int round,
                                      unsigned seed, int ready) {
  auto log = event_store_open(dir);
  if (!log) _exit(2);
  if (::write(ready, "r", 1) != 1) _exit(2);
  int fd = ::open(acks.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) _exit(2);
  std::mt19937 rng(seed);
  for (int i = 0; i < kAppendsPerRound; ++i) {
    std::string chat = chat_name(i % kChats);
    std::string id = fmt::format("r{}-{}", round, i);
    json::Value payload = testing::object_of("id", json::Value(id));
    payload.put("text", json::Value(std::string(
                            std::uniform_int_distribution<std::size_t>(0, 600)(rng), 'x')));
    auto stored =
        event_log_append(**log, testing::make_event("MessageCreated", id, chat, 1000 + i, payload));
    if (!stored || !*stored) _exit(3);
    id.push_back('\n');
    if (::write(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(3);
  }
  while (true) ::pause();
}

// The complete lines of a file from `offset` on; `offset` moves past the last of them.
std::vector<std::string> new_lines(const stdfs::path& path, std::uint64_t& offset) {
  std::vector<std::string> lines;
  if (!stdfs::exists(path)) return lines;
  std::string text = testing::read_text(path);
  std::size_t start = offset;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  offset = start;
  return lines;
}

TEST(EventLogCrash, AppendsSurviveSigkillAtRandomMoments) {
  testing::TempDir dir;
  const stdfs::path events = dir / "events";
  const stdfs::path acks = dir / "acks";
  std::mt19937 rng(20240611);
  // A child forked from a sanitized test binary takes tens of milliseconds to open the
  // store: most kills come at a random time after it has, every fourth at any time.
  std::uniform_int_distribution<int> delay_us(0, 12000);
  std::set<std::string> stored;         // the events of the verified lines
  std::uint64_t verified[kChats] = {};  // per log: the bytes checked so far
  std::uint64_t acks_read = 0;
  int torn = 0;
  for (int round = 0; round < kRounds; ++round) {
    unsigned child_seed = static_cast<unsigned>(rng());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) append_until_killed(events, acks, round, child_seed, ready[1]);
    ::close(ready[1]);
    char byte = 0;
    bool any_time = round % 4 == 0;
    if (!any_time) {
      ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "round " << round;
    }
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng) * (any_time ? 6 : 1)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "round " << round << ": the child ended by itself, status " << WEXITSTATUS(status);

    auto log = event_store_open(events);
    ASSERT_TRUE(log) << log.error().render();
    // Lines only ever get added, and a torn last line is not yet checked: each round
    // checks the lines completed since the last one.
    for (int c = 0; c < kChats; ++c) {
      stdfs::path path = event_log_chat_path(**log, chat_name(c));
      for (const std::string& line : new_lines(path, verified[c])) {
        auto event = chat_event_wire_parse_line(line);
        ASSERT_TRUE(event) << "round " << round << ": corrupt line in " << path << ": "
                           << event.error().render();
        ASSERT_TRUE(stored.insert(event->eventId).second) << "stored twice: " << event->eventId;
      }
      if (stdfs::exists(path) && stdfs::file_size(path) > verified[c]) ++torn;
    }
    for (const std::string& id : new_lines(acks, acks_read))
      ASSERT_TRUE(stored.contains(id)) << "round " << round << ": acknowledged " << id << " lost";
  }
  // How often a kill tore a line, so that a run shows whether the repair was exercised.
  ::testing::Test::RecordProperty("torn_last_lines", torn);
  ::testing::Test::RecordProperty("events", static_cast<int>(stored.size()));
}

}  // namespace
}  // namespace vyr_core::storage
