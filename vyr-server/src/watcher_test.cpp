/*
 * Tests the watcher on real files in a temporary folder, with the captured log as a second
 * witness. The fixture's registry and writer are shared by all calls of one test, and its helpers
 * build a file's text from ids, take one look, and read back the ids and log counts. Single looks
 * and reloads run to their end before the test goes on and need no waiting; one case spawns the
 * polling loop and waits for its log lines. The seed file has a test of its own, without the
 * fixture.
 */
#include "watcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "async_test.h"
#include "log.h"
#include "temp_dir.h"

namespace vyr_server {
namespace {

using vyr_core::Pairing;
using vyr_core::log::Level;
using vyr_core::testing::awaitable;
using vyr_core::testing::read_text;
using vyr_core::testing::run_on;
using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;
namespace stdfs = std::filesystem;

class WatcherTest : public ::testing::Test {
 protected:
  // With nullopt the writer starts without an accepted text, so the first valid file counts as
  // new.
  WatcherTest()
      : path(dir / "pairings.json"),
        registry(std::make_shared<PairingRegistry>()),
        writer(new_daemon_pairing_writer(path, std::nullopt)) {}

  std::vector<std::string> registry_ids() {
    std::vector<std::string> out;
    for (const Pairing& p : run_on(rt, read_registry())) out.push_back(p.id);
    return out;
  }
  // Copies the list while the read lock is held; the caller's copy stays valid after the lock is
  // gone.
  awaitable<std::vector<Pairing>> read_registry() { co_return *co_await registry->read(); }
  void check() { run_on(rt, check_pairing_file(path, registry, writer)); }
  std::string text_with(std::vector<std::string> ids) {
    std::vector<Pairing> list;
    for (auto& id : ids) {
      Pairing p = vyr_core::new_pairing_slot("L");
      // A chosen id replaces the new slot's own, so that the tests can name what they expect.
      p.id = id;
      list.push_back(p);
    }
    return vyr_core::pairing_file_to_json(list);
  }
  std::size_t count(const vyr_core::log::Capture& cap, Level level, std::string_view prefix) {
    std::size_t n = 0;
    // Each match adds 1. The prefix sets how narrow the count is: "pairing registry reloaded"
    // takes in all reloads, with "(1 pairing(s))" only those of a single slot.
    for (const auto& t : cap.texts(kDaemonLogTarget, level)) n += t.starts_with(prefix);
    return n;
  }

  // The order matters: members are initialized as declared, path is made from dir and writer from
  // path. They are destroyed in reverse, so the folder goes last.
  TempDir dir;
  stdfs::path path;
  vyr_core::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<PairingRegistry> registry;
  std::shared_ptr<vyr_core::PairingFileWriter> writer;
};

TEST_F(WatcherTest, ReloadsOnlyNewValidText) {
  vyr_core::log::Capture cap;
  check();  // no file: nothing
  const std::string one = text_with({"a"});
  write_text(path, one);
  check();
  check();  // the same text again: no second reload
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(count(cap, Level::info, "pairing registry reloaded (1 pairing(s))"), 1u);

  // A torn JSON text and an empty file, each looked at twice, give the 4 warnings expected below.
  // The check refuses the empty file, which the console's reload would accept.
  for (const std::string bad : {"{\"pairings\": [", ""}) {
    write_text(path, bad);
    check();
    check();  // warned at every look until mended
  }
  EXPECT_EQ(count(cap, Level::warn, "ignored invalid pairing file update: "), 4u);
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"a"});

  stdfs::remove(path);
  check();  // deleted: the list stays, nothing logged
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"a"});
  write_text(path, text_with({"a", "b"}));
  check();
  EXPECT_EQ(registry_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(writer->accepted_text(), read_text(path));
  // One reload for "a" and one for "a" with "b"; the bad texts and the deletion added none.
  EXPECT_EQ(count(cap, Level::info, "pairing registry reloaded"), 2u);

  stdfs::remove(path);
  // A directory in the file's place makes the read fail in a way that is not "missing", which
  // leads to the other warning.
  stdfs::create_directory(path);
  check();
  EXPECT_EQ(count(cap, Level::warn, "could not check pairing updates: "), 1u);
}

// Another process changes the file, and a session's save takes the change before the
// watcher looks: the save reports the reload, and the watcher, finding the text it took,
// reports nothing more. One report per change, whichever path takes it.
TEST_F(WatcherTest, ASaveThatTakesAChangedFileReportsTheReload) {
  vyr_core::log::Capture cap;
  write_text(path, text_with({"a", "b"}));
  check();
  EXPECT_EQ(count(cap, Level::info, "pairing registry reloaded (2 pairing(s))"), 1u);

  write_text(path, text_with({"b"}));  // `server revoke` of "a" in another process
  // The pointers are parameters and not captures: a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object.
  run_on(rt,
         [](std::shared_ptr<PairingRegistry> registry,
            std::shared_ptr<vyr_core::PairingFileWriter> writer) -> awaitable<void> {
           auto list = co_await registry->write();
           // The registry still holds "a" and "b" while the file holds only "b". The save must
           // start from the file's list, or the revoked "a" would come back. It changes the list
           // in place, hence the write lock.
           EXPECT_TRUE(writer->save(*list, [](std::vector<Pairing>& l) {
             for (Pairing& p : l) p.lastSeenAt = 42;
           }));
         }(registry, writer));
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(count(cap, Level::info, "pairing registry reloaded (1 pairing(s))"), 1u);
  check();
  check();
  // The first check and the save make the 2; the last two checks find the text that the writer
  // already accepted.
  EXPECT_EQ(count(cap, Level::info, "pairing registry reloaded"), 2u);
}

TEST_F(WatcherTest, ConsoleReloadIsStrict) {
  write_text(path, text_with({"a"}));
  ASSERT_TRUE(run_on(rt, reload_pairing_registry(path, registry, writer)));
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"a"});

  write_text(path, "not json");
  auto bad = run_on(rt, reload_pairing_registry(path, registry, writer));
  ASSERT_FALSE(bad);
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"a"});  // kept

  stdfs::remove(path);
  // Here a missing file empties the list, whereas a check would have kept "a".
  ASSERT_TRUE(run_on(rt, reload_pairing_registry(path, registry, writer)));
  EXPECT_TRUE(registry_ids().empty());
}

TEST_F(WatcherTest, RunsAtOnceThenEveryPeriod) {
  write_text(path, text_with({"a"}));
  vyr_core::log::Capture cap;
  auto task =
      rt.spawn(run_pairing_file_watcher(path, registry, writer, std::chrono::milliseconds(10)));
  auto wait_for = [&](std::size_t n) {
    // Gives up after 2000 pauses of 5 ms, about 10 seconds, without failing by itself; the
    // comparison of ids at the end shows whether the reload came.
    for (int i = 0; i < 2000 && count(cap, Level::info, "pairing registry reloaded") < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // The first reload must be seen before the file changes again. Otherwise the loop might read
  // only the second text, and the count would stay at 1.
  wait_for(1);
  write_text(path, text_with({"a", "b"}));
  wait_for(2);
  // The loop has no end of its own, so the test stops it.
  task.abort();
  EXPECT_EQ(registry_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST(PearSeed, MadeOnlyWhenAbsentOrBlank) {
  TempDir dir;
  const auto path = dir / "pear-seed.txt";
  auto made = load_or_create_pear_seed(path);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 44u);
  // The file holds exactly the returned seed, with no newline added.
  EXPECT_EQ(read_text(path), *made);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*load_or_create_pear_seed(path), *made);

  // A newline after the seed, as an editor may leave, is not part of it.
  write_text(path, *made + "\n");
  EXPECT_EQ(*load_or_create_pear_seed(path), *made);
  // Blanks alone count as no seed, so a new one is made and differs from the first.
  write_text(path, "  \n");
  auto fresh = load_or_create_pear_seed(path);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *made);
  EXPECT_EQ(fresh->size(), 44u);

  // A seed that cannot be read is not replaced: the worker's identity is in it.
  stdfs::remove(path);
  // The path exists but cannot be read as a file, so the call must fail and leave it in place.
  stdfs::create_directory(path);
  EXPECT_FALSE(load_or_create_pear_seed(path));
  EXPECT_TRUE(stdfs::is_directory(path));
}

}  // namespace
}  // namespace vyr_server
