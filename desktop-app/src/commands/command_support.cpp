/*
 * Gives the chat commands their common steps: recording events from the app state, loading chat
 * metadata, quoting a reply, reading a picked file under a size cap and collecting unused blobs
 * later. Failures travel back as `vc::Result` errors, so a command can pass on or prefix the text.
 * Blob collection is the exception: it runs after the command has answered, and its outcome goes
 * to the log.
 */
#include "commands/command_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/write.h"
#include "log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "storage/chat_facts.h"
#include "storage/materialize.h"
#include "sync/blobs/blob_gc_report.h"
#include "sync/blobs/blob_refs.h"
#include "text/utf8.h"

namespace vyr_desktop {

namespace {

constexpr std::string_view kFrameTarget = "vyr_desktop_lib::commands";

}  // namespace

// Members are initialised in the order the class declares them, so `bus_` and `events_` must stay
// declared before `recorder_`, which is built from them.
StateRecorder::StateRecorder(const AppState& state)
    : bus_(state.event_bus),
      events_(state.sync_events),
      recorder_{*state.clock, *state.event_log, bus_, events_} {}

// The answer is JSON text, so the string goes out quoted and escaped: abc becomes "abc" with its
// quotes.
CommandOutcome outcome_string(std::string_view text) {
  std::string out;
  vc::json::write(std::string(text), out);
  return out;
}

vc::Result<vc::ChatMetadata> load_chat_metadata(vc::storage::EventLog& log,
                                                std::string_view chat_id) {
  auto facts = vc::storage::event_log_chat_facts(log, chat_id);
  // A log that cannot be read keeps its own error, so it is not mistaken for a chat that does not
  // exist.
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (!facts->exists()) return vc::fail("chat not found");
  return std::move(facts->metadata);
}

vc::Result<> author_message_event(const AppState& state, std::string_view chat_id,
                                  vc::ChatEventKind kind, const vc::Message& message) {
  // A named local because the author works through it; it must outlive the `author_message_event`
  // call.
  StateRecorder recorder(state);
  vc::storage::StoreMessageAuthor author(recorder.get(), *state.keystore, state.device_id);
  return author.author_message_event(chat_id, kind, message);
}

// A reply must not stop a message from being sent. A missing or blank ID returns the message
// unchanged, and a target that cannot be loaded, for example one that is gone, leaves the bare ID
// without a preview.
vc::Message attach_reply_to_new_message(const AppState& state, std::string_view chat_id,
                                        vc::Message message,
                                        const std::optional<std::string>& reply_to_id) {
  if (!reply_to_id || vc::is_blank(*reply_to_id)) return message;
  auto key = vc::storage::protection_keystore_get(*state.keystore, chat_id);
  auto replied = vc::storage::load_chat_message(*state.event_log, chat_id, *reply_to_id, key);
  if (replied) return vc::storage::attach_reply_preview(std::move(message), *replied);
  message.replyToId = *reply_to_id;
  return message;
}

namespace {

// An open descriptor, closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The descriptor is handed to the caller's `Fd` before any check, so it is closed on the failing
// returns too. `size` is set only once the file has proved to be regular.
vc::Result<> open_regular(const std::filesystem::path& path, Fd& out, std::uint64_t& size) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (out.fd < 0) return vc::fail(std::error_code(errno, std::generic_category()));
  // Asks the open descriptor and not the path, so type and size belong to the very file that will
  // be read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return vc::fail(std::error_code(errno, std::generic_category()));
  // A folder can be opened for reading, so it gets this far and is refused here, as is a FIFO.
  if (!S_ISREG(st.st_mode)) return vc::fail("not a regular file");
  size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxSourceFileBytes) return vc::fail("blob exceeds 1 GiB safety limit");
  return {};
}

}  // namespace

// Opens and closes the file without reading its contents. The answer holds for that moment only,
// which is why `read_source_file` repeats the checks.
vc::Result<> check_source_file(const std::filesystem::path& path) {
  Fd fd;
  std::uint64_t size = 0;
  return open_regular(path, fd, size);
}

vc::Result<vc::Bytes> read_source_file(const std::filesystem::path& path) {
  Fd fd;
  std::uint64_t size = 0;
  if (auto ok = open_regular(path, fd, size); !ok) return std::unexpected(std::move(ok.error()));
  vc::Bytes bytes;
  bytes.reserve(size);
  std::uint8_t buf[64 * 1024];
  for (;;) {
    auto n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost, so the read is tried again.
      if (errno == EINTR) continue;
      return vc::fail(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    // The size was taken before reading and the file may have grown since, so the cap is applied
    // again before each piece is added.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxSourceFileBytes)
      return vc::fail("blob exceeds 1 GiB safety limit");
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

namespace {

// Owns its share of the log and keystore, which keeps both alive while the job runs away from the
// coroutine.
struct CollectUnused {
  std::shared_ptr<vc::storage::EventLog> log;
  std::filesystem::path blob_dir;
  std::shared_ptr<vc::storage::ProtectionKeystore> keystore;
  vc::Result<vc::BlobGcReport> operator()() const {
    return vc::sync::blob_store_collect_unused(*log, blob_dir, *keystore, false);
  }
};

// Takes its arguments by value because the coroutine outlives the call that started it; references
// could dangle across the wait.
boost::asio::awaitable<void> blob_gc_debounce_task(
    std::shared_ptr<std::atomic<bool>> pending, std::shared_ptr<vc::storage::EventLog> log,
    std::filesystem::path blob_dir, std::shared_ptr<vc::storage::ProtectionKeystore> keystore,
    std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  boost::system::error_code ec;
  // With `redirect_error` a cancelled wait does not throw. The code is not looked at, so
  // collection follows either way.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Lowered before the collection starts, so a request made while it runs schedules another one
  // instead of being dropped.
  pending->store(false);
  CollectUnused job{std::move(log), std::move(blob_dir), std::move(keystore)};
  auto ran = co_await vc::runtime::run_blocking(std::move(job));
  if (!ran) co_return;  // the job itself did not finish
  auto& logger = vc::log::logger(kFrameTarget);
  // Two results are nested: the outer says whether the job ran to its end, the inner whether the
  // collection succeeded.
  if (!*ran) {
    logger.warn("blob gc failed: {}", ran->error().message());
  } else if ((*ran)->deleted > 0) {
    logger.info("blob gc: reclaimed {} bytes across {} files", (*ran)->reclaimedBytes,
                (*ran)->deleted);
  } else if (!(*ran)->lockedChats.empty()) {
    logger.debug("blob gc: skipped, {} protected chat(s) locked", (*ran)->lockedChats.size());
  }
}

}  // namespace

void schedule_blob_gc(const std::shared_ptr<AppState>& state,
                      const boost::asio::any_io_executor& ex) {
  // The exchange lets one caller through even if several arrive at once. Later requests join the
  // waiting run without restarting its timer: with a 100 ms wait, requests at 0 and 60 ms lead to
  // one run at 100 ms.
  if (state->blob_gc_pending->exchange(true)) return;
  vc::runtime::spawn(
      ex, blob_gc_debounce_task(state->blob_gc_pending, state->event_log, state->blob_store,
                                state->keystore, state->blob_gc_wait));
}

}  // namespace vyr_desktop
