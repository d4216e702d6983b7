#include "profile/pairing_file_writer.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_core {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

Pairing slot_with_id(std::string id) {
  Pairing p = new_pairing_slot("L");
  p.id = std::move(id);
  return p;
}

std::vector<std::string> ids(const std::vector<Pairing>& list) {
  std::vector<std::string> out;
  for (const Pairing& p : list) out.push_back(p.id);
  return out;
}

std::vector<std::string> ids_in(const std::filesystem::path& path) {
  return ids(*pairing_file_from_json_str(read_text(path)));
}

TEST(PairingFileWriter, AChangeFromAnotherProcessIsAdoptedBeforeOurs) {
  TempDir dir;
  const auto path = dir / "pairings.json";
  std::vector<Pairing> list{slot_with_id("a"), slot_with_id("b")};
  ASSERT_TRUE(save_pairing_file(path, list));
  PairingFileWriter writer(path, read_text(path));

  // Another process revokes "a" and adds "c"; our stamp of "a" and of "b" must not undo it.
  ASSERT_TRUE(save_pairing_file(path, {list[1], slot_with_id("c")}));
  auto stamp = [](std::vector<Pairing>& l) {
    for (Pairing& p : l) p.lastSeenAt = 42;
  };
  ASSERT_TRUE(writer.save(list, stamp));
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids_in(path), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(pairing_file_from_json_str(read_text(path))->at(0).lastSeenAt, 42);
  EXPECT_EQ(writer.accepted_text(), read_text(path));

  // Our own last write is not "someone else's": the in-memory list stays authoritative.
  list.push_back(slot_with_id("d"));
  ASSERT_TRUE(writer.save(list, [](std::vector<Pairing>&) {}));
  EXPECT_EQ(ids_in(path), (std::vector<std::string>{"b", "c", "d"}));

  // A file nobody can parse is replaced by the list in memory, the last valid one.
  write_text(path, "{\"pairings\": [");
  ASSERT_TRUE(writer.save(list, [](std::vector<Pairing>&) {}));
  EXPECT_EQ(ids_in(path), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(PairingFileWriter, OneShotUpdatesKeepWhatTheyCannotRead) {
  TempDir dir;
  const auto path = dir / "sub" / "pairings.json";
  auto append = [](std::vector<Pairing>& l) -> Result<bool> {
    l.push_back(slot_with_id("n"));
    return true;
  };
  ASSERT_TRUE(update_pairing_file(path, true, append));  // missing file, folder made
  EXPECT_EQ(ids_in(path), std::vector<std::string>{"n"});

  const std::string broken = "{\"pairings\": [ {\"id\": \"x\"";
  write_text(path, broken);
  auto strict = update_pairing_file(path, true, append);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().message().starts_with("pairings file " + path.string()))
      << strict.error().render();
  EXPECT_EQ(read_text(path), broken);

  // The lenient form sees no slots; a change that fails writes nothing.
  auto not_found = update_pairing_file(path, false, [](std::vector<Pairing>& l) -> Result<bool> {
    if (l.empty()) return fail("pairing ID not found: x");
    return true;
  });
  ASSERT_FALSE(not_found);
  EXPECT_EQ(read_text(path), broken);

  // A file that cannot be read at all is never written over.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(update_pairing_file(path, false, append));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(PairingFileWriter, ConcurrentWritersLoseNoSlot) {
  TempDir dir;
  const auto path = dir / "pairings.json";
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&path, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = update_pairing_file(path, true, [&](std::vector<Pairing>& l) -> Result<bool> {
          l.push_back(slot_with_id(std::to_string(t * 100 + i)));
          return true;
        });
        ASSERT_TRUE(r) << r.error().render();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids_in(path).size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(std::filesystem::exists(pairing_lock_path(path)));
}

}  // namespace
}  // namespace vyr_core
