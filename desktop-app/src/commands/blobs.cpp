// The page's access to the media blobs: reading, presence, eviction, saving a copy, asking
// the connected devices for one, and collecting the blobs no record names any more.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "commands/blob_helpers.h"
#include "commands/device_families.h"
#include "json/codec.h"
#include "os/file_handle.h"
#include "runtime/runtime.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_gc_report.h"
#include "sync/blobs/blob_refs.h"
#include "text/base64.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;

// The reference every blob command names; the hash is judged first.
struct BlobRefArgs {
  // References and not copies, so the CommandArgs must outlive this struct. The handlers take
  // their arguments by value, which keeps them in the coroutine frame until the answer is given.
  const std::string& hash;
  const std::string& media_type;
};

// Reads and checks the reference in one step. The error is the plain message, which the handlers
// pass on as their own answer.
std::expected<BlobRefArgs, std::string> blob_ref_args(const CommandArgs& args) {
  const auto& hash = args.get<std::string>("hash");
  const auto& media = args.get<std::string>("mediaType");
  if (auto valid = validate_blob_ref(hash, media); !valid) {
    return std::unexpected(valid.error().message());
  }
  return BlobRefArgs{hash, media};
}

// The path is taken without a check, so the reference must have passed blob_ref_args first.
stdfs::path blob_path(const AppState& state, const BlobRefArgs& ref) {
  return *vc::sync::blob_store_path(state.blob_store, ref.hash, ref.media_type);
}

boost::asio::awaitable<CommandOutcome> read_blob(CommandContext ctx, CommandArgs args) {
  auto ref = blob_ref_args(args);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  const auto& state = *ctx.state;
  // An absent blob is no error here: the page gets null, and can tell that from a failed read,
  // which names the path.
  if (!vc::sync::blob_store_contains(state.blob_store, ref->hash, ref->media_type)) {
    co_return CommandOutcome("null");
  }
  auto bytes = vc::sync::blob_store_read(state.blob_store, ref->hash, ref->media_type);
  if (!bytes) co_return std::unexpected("read blob " + blob_path(state, *ref).string());
  // Base64 has no character that JSON needs to escape, so the quotes go straight around it and the
  // text is appended in place.
  std::string out = "\"";
  vc::base64_encode_append(*bytes, out);
  out += '"';
  co_return out;
}

boost::asio::awaitable<CommandOutcome> blob_exists(CommandContext ctx, CommandArgs args) {
  auto ref = blob_ref_args(args);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  bool present = vc::sync::blob_store_contains(ctx.state->blob_store, ref->hash, ref->media_type);
  co_return CommandOutcome(present ? "true" : "false");
}

// Answers for the mark an eviction leaves, not for absence: a blob that is missing without that
// mark gives false here and in blob_exists alike.
boost::asio::awaitable<CommandOutcome> blob_evicted(CommandContext ctx, CommandArgs args) {
  auto ref = blob_ref_args(args);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  bool marked = vc::sync::blob_store_is_evicted(ctx.state->blob_store, ref->hash, ref->media_type);
  co_return CommandOutcome(marked ? "true" : "false");
}

boost::asio::awaitable<CommandOutcome> evict_blob(CommandContext ctx, CommandArgs args) {
  auto ref = blob_ref_args(args);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  // The answer is the number of bytes freed, as a bare JSON number. A blob that is not held gives
  // 0 and is marked as evicted all the same.
  auto freed = vc::sync::blob_store_evict(ctx.state->blob_store, ref->hash, ref->media_type);
  if (!freed) co_return std::unexpected(freed.error().cause());
  co_return std::to_string(*freed);
}

boost::asio::awaitable<CommandOutcome> save_blob(CommandContext ctx, CommandArgs args) {
  auto ref = blob_ref_args(args);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  if (!vc::sync::blob_store_contains(ctx.state->blob_store, ref->hash, ref->media_type)) {
    co_return std::unexpected(std::string("file not on this device yet"));
  }
  // The copy is the user's file outside the profile: it takes the usual mode for a new
  // file (0666 less the umask), not the blob's owner-only one.
  auto copied = [&]() -> vc::Result<> {
    // The source is opened before the destination is created, so a blob that cannot be opened
    // leaves a file already at dest as it was.
    auto from = vc::files::FileHandle::open_read(blob_path(*ctx.state, *ref));
    if (!from) return std::unexpected(std::move(from.error()));
    auto to =
        vc::files::FileHandle::create_write(args.get<std::string>("dest"), vc::files::kUserFile);
    if (!to) return std::unexpected(std::move(to.error()));
    // Copied in pieces of up to 65,536 bytes (1 << 16), so the memory needed does not grow with
    // the blob.
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
      auto n = from->read_some(chunk);
      if (!n) return std::unexpected(std::move(n.error()));
      // A read of zero bytes means the end of the blob; an empty blob ends here at once and gives
      // an empty copy.
      if (*n == 0) break;
      if (auto w = to->write_all(vc::ByteView(chunk.data(), *n)); !w) return w;
    }
    // The close is part of the result, so an error it reports fails the command as well.
    return to->close();
  }();
  // The cause is the system's own text, such as "No such file or directory", without the step that
  // failed.
  if (!copied) co_return std::unexpected(copied.error().cause());
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> download_blob_anyway(CommandContext ctx, CommandArgs args) {
  auto ref = blob_ref_args(args);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  auto& state = *ctx.state;
  if (vc::sync::blob_store_contains(state.blob_store, ref->hash, ref->media_type)) {
    co_return CommandOutcome("null");
  }
  // The mark is cleared before the request goes out, so it stays cleared even when the command
  // then fails for want of a device.
  vc::sync::blob_store_clear_evicted(state.blob_store, ref->hash, ref->media_type);
  vc::sync::BlobDownloadRequest request{ref->hash, ref->media_type, false};
  // The send counts as failed when no session is subscribed, and that is what the page is told.
  if (!state.blob_requests.send(std::move(request))) {
    co_return std::unexpected(std::string("no connected device is available to provide this file"));
  }
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> cancel_blob_download(CommandContext ctx, CommandArgs args) {
  auto ref = blob_ref_args(args);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  vc::sync::BlobDownloadRequest request{ref->hash, ref->media_type, true};
  // The result is left aside on purpose: a cancel succeeds even when no session is listening.
  ctx.state->blob_requests.send(std::move(request));
  co_return CommandOutcome("null");
}

// One collection on the blocking pool. A blob folder that does not exist holds nothing to
// collect; one that exists but cannot be listed is an error, not an empty report.
struct CollectJob {
  // The shared pointers are copied into the job, so the log and the keystore stay alive for as
  // long as it runs on the pool.
  std::shared_ptr<vc::storage::EventLog> log;
  stdfs::path blob_dir;
  std::shared_ptr<vc::storage::ProtectionKeystore> keystore;
  bool dry_run = true;

  std::expected<vc::BlobGcReport, std::string> operator()() const {
    std::error_code ec;
    // An error from the exists call also leads to the probe, whose own result then decides. Only a
    // clear "not there" skips it, and the collection then runs and reports zeros.
    if (stdfs::exists(blob_dir, ec) || ec) {
      stdfs::directory_iterator probe(blob_dir, ec);
      if (ec) return std::unexpected(vc::error_from(ec).message());
    }
    auto report = vc::sync::blob_store_collect_unused(*log, blob_dir, *keystore, dry_run);
    if (!report) return std::unexpected(report.error().message());
    return std::move(*report);
  }
};

boost::asio::awaitable<CommandOutcome> collect_unused_blobs(CommandContext ctx, CommandArgs args) {
  const auto& state = *ctx.state;
  CollectJob job{state.event_log, state.blob_store, state.keystore, args.get<bool>("dryRun")};
  auto done = co_await vc::runtime::run_blocking(std::move(job));
  // Two layers can fail: the outer result is about running the job on the pool, the inner one is
  // the job's own answer.
  if (!done) co_return std::unexpected(done.error().message());
  if (!*done) co_return std::unexpected(std::move(done->error()));
  std::string out;
  vc::json::write(**done, out);
  co_return out;
}

}  // namespace

// Ties the command names the page uses to the handlers above. Apart from collect_unused_blobs,
// each expects both hash and mediaType.
void register_blob_commands(CommandRegistry& registry) {
  registry.add("read_blob", read_blob);
  registry.add("blob_exists", blob_exists);
  registry.add("blob_evicted", blob_evicted);
  registry.add("evict_blob", evict_blob);
  registry.add("save_blob", save_blob);
  registry.add("download_blob_anyway", download_blob_anyway);
  registry.add("cancel_blob_download", cancel_blob_download);
  registry.add("collect_unused_blobs", collect_unused_blobs);
}

}  // namespace vyr_desktop
