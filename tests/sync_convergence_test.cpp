// Convergence of real stores over real sessions: devices in a star, a line, a ring and around
// two hubs live through a seeded schedule of what users and networks do (connections that
// come and go, cuts, freezes, writes while away stamped up to days earlier, deletions,
// compactions at restarts, a restore, a reissued pairing, restarts with appends in flight,
// bursts into different chats at once), then heal: every link up, no faults. Every event
// written anywhere must then be in every store once, or its message deleted everywhere
// with none of its content left.
//
// A freeze ends as it does on a real network: each side's silence bound (kMeshLiveness)
// ends the frozen sessions, or the thaw comes first and they go on.
//
// Each shape runs the fixed seeds, chosen among those that found faults; VYR_CHAOS_SEED=<n>
// runs seeds n .. n+VYR_CHAOS_COUNT-1 (count 1 by default) in their place. A failure names
// its shape and seed, and the schedule's restarts, restores and deletions.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "backup/backup_export.h"
#include "backup/backup_restore.h"
#include "storage/compaction.h"
#include "storage/eventlog.h"
#include "storage/log_append.h"
#include "sync_mesh.h"
#include "sync_test_peer.h"

namespace vyr_core {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;
using testing::MeshDevice;
using testing::MeshLink;

constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr int kSteps = 70;
constexpr std::array<std::string_view, 4> kChatIds = {"c0", "c1", "c2", "c3"};
// From the heal to convergence; far beyond what it takes when it converges at all.
constexpr auto kHealPatience = 30s;

enum class Shape { kStar, kLine, kRing, kTwoHubs };

std::string_view shape_name(Shape s) {
  switch (s) {
    case Shape::kStar:
      return "star";
    case Shape::kLine:
      return "line";
    case Shape::kRing:
      return "ring";
    case Shape::kTwoHubs:
      return "two hubs";
  }
  return "?";
}

// Every device of a shape, and who dials whom.
void build_shape(Mesh& mesh, Shape shape) {
  auto dev = [&](std::string id) -> MeshDevice& { return mesh.add_device(std::move(id)); };
  switch (shape) {
    case Shape::kStar: {
      MeshDevice& hub = dev("hub");
      for (int i = 0; i < 5; ++i) mesh.link(dev(fmt::format("leaf{}", i)), hub);
      break;
    }
    case Shape::kLine:
    case Shape::kRing: {
      std::vector<MeshDevice*> line;
      for (int i = 0; i < 5; ++i) line.push_back(&dev(fmt::format("d{}", i)));
      for (int i = 0; i + 1 < 5; ++i) mesh.link(*line[i], *line[i + 1]);
      if (shape == Shape::kRing) mesh.link(*line[4], *line[0]);
      break;
    }
    case Shape::kTwoHubs: {
      MeshDevice& h1 = dev("hub1");
      MeshDevice& h2 = dev("hub2");
      mesh.link(dev("a1"), h1);
      mesh.link(dev("a2"), h1);
      mesh.link(dev("b1"), h2);
      mesh.link(dev("b2"), h2);
      MeshDevice& both = dev("both");
      mesh.link(both, h1);
      mesh.link(both, h2);
      break;
    }
  }
}

// What was written, the expectation every store is held to.
struct Written {
  std::map<std::string, std::string> message_of_created;  // created event id -> message id
  std::map<std::string, std::string> tombstone_of;        // message id -> tombstone event id
  std::map<std::string, std::string> origin_of;           // event id -> writing device
  std::map<std::string, std::int64_t> age_of;             // event id -> how stale its stamp
};

class Chaos {
 public:
  Chaos(Shape shape, std::uint64_t seed) : shape_(shape), rng_(seed) { build_shape(mesh_, shape); }

  void run() {
    seed_bulk_and_early_deletion();
    for (int step = 0; step < kSteps; ++step) {
      if (step == kSteps / 3) take_backup();
      if (step == 2 * kSteps / 3) restore_backup();
      if (step == kSteps / 2) {
        MeshLink& l = any_link();
        note("reissue of " + l.from->id());
        mesh_.reissue(l);
      }
      act();
    }
  }

  // Every link up, no faults; true once every store holds what it must.
  bool heal_and_converge(std::string& report) {
    for (auto& l : mesh_.links) mesh_.thaw(*l);
    for (auto& l : mesh_.links) connect_and_wait(*l);
    const auto until = std::chrono::steady_clock::now() + kHealPatience;
    for (;;) {
      report = differences();
      if (report.empty()) return true;
      if (std::chrono::steady_clock::now() > until) {
        report += fmt::format("schedule: {}\n", fmt::join(notes_, "; "));
        return false;
      }
      // A session found silent since (a link that was frozen) is dialled again, as a
      // device's supervisor would.
      for (auto& l : mesh_.links) mesh_.connect(*l);
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  MeshLink& any_link() { return *mesh_.links[pick(mesh_.links.size())]; }
  MeshDevice& any_device() { return *mesh_.devices[pick(mesh_.devices.size())]; }
  std::int32_t logical() const { return static_cast<std::int32_t>(serial_); }
  // What a failure's report lists of the schedule: the steps that change a store.
  void note(std::string what) { notes_.push_back(std::move(what)); }

  // A new message on `d`: half of them written while away, stamped up to three days back.
  ChatEventWire new_message(MeshDevice& d, std::string_view chat) {
    const std::int64_t age = chance(0.5) ? static_cast<std::int64_t>(pick(3 * kDayMs)) : 0;
    const std::string id = fmt::format("{}-{}", d.id(), ++serial_);
    ChatEventWire e =
        testing::test_event(std::string(chat), id,
                            testing::stamp(mesh_.clock.wall_ms() - age, logical(), d.id()), d.id());
    written_.message_of_created[id] = e.payload.find("id")->as_string();
    written_.origin_of[id] = d.id();
    written_.age_of[id] = age;
    return e;
  }

  void write(MeshDevice& d, std::string_view chat) { d.record(new_message(d, chat)); }

  void delete_message(MeshDevice& d, const std::string& chat, const std::string& message_id) {
    if (written_.tombstone_of.contains(message_id)) return;
    const std::string id = fmt::format("{}-del-{}", d.id(), ++serial_);
    ChatEventWire e = testing::test_event(
        chat, id, testing::stamp(mesh_.clock.wall_ms(), logical(), d.id()), d.id());
    e.type = "MessageTombstoned";
    e.payload = json::Value::object();
    e.payload.put("messageId", message_id);
    written_.tombstone_of[message_id] = id;
    written_.origin_of[id] = d.id();
    d.record(e);
  }

  // A chat past the compaction threshold, compacted at every restart of its device, and a
  // message deleted before any session could relay it.
  void seed_bulk_and_early_deletion() {
    MeshDevice& bulk = any_device();
    std::vector<ChatEventWire> events;
    for (std::size_t i = 0; i < storage::kCompactionThreshold; ++i)
      events.push_back(new_message(bulk, "bulk"));
    ASSERT_TRUE(storage::event_log_append_all(*bulk.store(), events));
    mesh_.restart(bulk);
    MeshDevice& early = any_device();
    note("bulk on " + bulk.id() + ", deletion before any relay on " + early.id());
    const ChatEventWire gone = new_message(early, "c0");
    early.record(gone);
    delete_message(early, "c0", written_.message_of_created[gone.eventId]);
  }

  void connect_and_wait(MeshLink& l) {
    mesh_.connect(l);
    if (l.frozen || l.refused) return;
    const auto until = std::chrono::steady_clock::now() + testing::kMeshPatience;
    while (!mesh_.connected(l) && l.from->dialling(l.to->id())) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("connect hung");
      std::this_thread::sleep_for(5ms);
    }
  }

  // Devices writing into different chats at the same moment.
  void burst() {
    std::vector<std::pair<MeshDevice*, ChatEventWire>> writes;
    for (std::string_view chat : kChatIds) {
      MeshDevice& d = any_device();
      writes.emplace_back(&d, new_message(d, chat));
    }
    std::vector<std::jthread> writers;
    for (auto& w : writes) writers.emplace_back([&w] { w.first->record(w.second); });
  }

  // Deletes a message the device holds, from wherever it came.
  void delete_held(MeshDevice& d) {
    const std::string chat(kChatIds[pick(kChatIds.size())]);
    auto events = storage::event_log_read_chat(*d.store(), chat);
    if (!events) return;
    std::vector<std::string> messages;
    for (const ChatEventWire& e : *events)
      if (e.type == "MessageCreated") messages.push_back(written_.message_of_created[e.eventId]);
    if (messages.empty()) return;
    note("deletion on " + d.id());
    delete_message(d, chat, messages[pick(messages.size())]);
  }

  void act() {
    const std::size_t what = pick(100);
    if (what < 25) {
      connect_and_wait(any_link());
    } else if (what < 33) {
      mesh_.disconnect(any_link());
    } else if (what < 41) {
      mesh_.cut(any_link());
    } else if (what < 44) {
      mesh_.freeze(any_link());
    } else if (what < 46) {
      mesh_.refuse(any_link());
    } else if (what < 50) {
      mesh_.thaw(any_link());
    } else if (what < 72) {
      write(any_device(), kChatIds[pick(kChatIds.size())]);
    } else if (what < 79) {
      burst();
    } else if (what < 85) {
      delete_held(any_device());
    } else if (what < 92) {
      // A write and, at once, the end of the device's stack while its sessions relay it.
      MeshDevice& d = any_device();
      write(d, kChatIds[pick(kChatIds.size())]);
      note("write and restart of " + d.id());
      mesh_.restart(d);
    } else {
      MeshDevice& d = any_device();
      note("restart of " + d.id());
      mesh_.restart(d);
    }
  }

  // A backup of one device, later merged into another as a restore does: its sessions
  // ended, its watermarks cleared, the archive's events offered to its store.
  void take_backup() {
    MeshDevice& d = any_device();
    note("backup of " + d.id());
    backup_ = d.dir().parent_path() / "backup.zip";
    const backup::BackupSources sources{
        .events_dir = d.dir() / "events", .blob_dir = d.dir() / "blobs", .log = d.store().get()};
    ASSERT_TRUE(backup::write_backup_zip(backup_, sources, mesh_.clock.wall_ms()));
  }

  void restore_backup() {
    MeshDevice& d = any_device();
    note("restore into " + d.id());
    ASSERT_TRUE(backup::backup_check(backup_, mesh_.clock.wall_ms()));
    d.stop();
    d.clear_watermarks();
    d.start();
    const backup::RestoreTargets targets{.log = d.store().get(),
                                         .clock = d.server()->clock.get(),
                                         .blob_dir = d.dir() / "blobs",
                                         .time = &mesh_.clock};
    auto merged = backup::backup_merge(backup_, targets);
    ASSERT_FALSE(merged.error) << merged.error->render();
  }

  // What each store lacks or holds wrongly; empty when every store is as it must be.
  std::string differences() {
    std::string out;
    for (auto& d : mesh_.devices) {
      auto held = testing::read_store_contents(*d->store());
      if (!held) {
        out += fmt::format("{}: {}\n", d->id(), held.error().render());
        continue;
      }
      std::vector<std::string> lacking, twice, revived;
      std::size_t late = 0;
      auto expect_once = [&](const std::string& id) {
        auto it = held->count_by_event.find(id);
        if (it == held->count_by_event.end()) {
          lacking.push_back(id);
          late += written_.age_of[id] > 0;
        } else if (it->second > 1) {
          twice.push_back(id);
        }
      };
      for (const auto& [id, message] : written_.message_of_created) {
        if (auto deleted = written_.tombstone_of.find(message);
            deleted != written_.tombstone_of.end()) {
          // Until its tombstone arrives a store may hold the message (the tombstone counts
          // as lacking then); beside it, the content is a deletion undone.
          if (held->count_by_event.contains(deleted->second) &&
              (held->count_by_event.contains(id) || held->messages_in_logs.contains(message)))
            revived.push_back(id);
        } else {
          expect_once(id);
        }
      }
      for (const auto& [message, id] : written_.tombstone_of) expect_once(id);
      if (lacking.empty() && twice.empty() && revived.empty()) continue;
      auto first = [](const std::vector<std::string>& ids) {
        std::vector<std::string> some(ids.begin(),
                                      ids.begin() + std::min<std::size_t>(ids.size(), 6));
        return fmt::format("{}", fmt::join(some, " "));
      };
      out += fmt::format(
          "{}: lacks {} ({} stamped earlier than written) [{}], holds twice {} [{}], deleted "
          "content {} [{}]\n",
          d->id(), lacking.size(), late, first(lacking), twice.size(), first(twice), revived.size(),
          first(revived));
    }
    return out;
  }

  Shape shape_;
  std::mt19937_64 rng_;
  Mesh mesh_;
  Written written_;
  std::uint64_t serial_ = 0;
  std::filesystem::path backup_;
  std::vector<std::string> notes_;
};

// A count from the environment; none (the test failing, naming it) when it is not one.
std::optional<std::uint64_t> environment_number(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  if (!text) return otherwise;
  std::uint64_t n = 0;
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), n);
  if (ec != std::errc() || end != view.data() + view.size()) {
    ADD_FAILURE() << name << " is not a whole number: \"" << text << "\"";
    return std::nullopt;
  }
  return n;
}

// The fixed seeds, or those the environment asks for.
std::vector<std::uint64_t> chaos_seeds() {
  if (!std::getenv("VYR_CHAOS_SEED")) return {7, 10};
  auto first = environment_number("VYR_CHAOS_SEED", 0);
  auto count = environment_number("VYR_CHAOS_COUNT", 1);
  std::vector<std::uint64_t> seeds;
  if (!first || !count) return seeds;
  for (std::uint64_t i = 0; i < std::max<std::uint64_t>(*count, 1); ++i)
    seeds.push_back(*first + i);
  return seeds;
}

class SyncConvergence : public ::testing::TestWithParam<Shape> {};

TEST_P(SyncConvergence, EveryStoreEndsWithEveryEventOnceAfterASeededSchedule) {
  for (const std::uint64_t seed : chaos_seeds()) {
    const std::string where =
        fmt::format("shape {} seed {} (VYR_CHAOS_SEED={})", shape_name(GetParam()), seed, seed);
    SCOPED_TRACE(where);
    try {
      Chaos chaos(GetParam(), seed);
      ASSERT_NO_FATAL_FAILURE(chaos.run());
      std::string report;
      EXPECT_TRUE(chaos.heal_and_converge(report)) << where << ": not converged:\n" << report;
    } catch (const std::exception& e) {
      ADD_FAILURE() << where << ": " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SyncConvergence,
                         ::testing::Values(Shape::kStar, Shape::kLine, Shape::kRing,
                                           Shape::kTwoHubs),
                         [](const auto& info) {
                           std::string name(shape_name(info.param));
                           std::erase(name, ' ');
                           return name;
                         });

}  // namespace
}  // namespace vyr_core
