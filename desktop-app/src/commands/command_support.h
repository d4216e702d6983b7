#pragma once
// What the chat, authoring, protection and settings commands share: the recorder built
// from the state, the authoring path that turns a new or changed message into an event,
// the reading of a chat's metadata or one of its messages, the reading of a file the page
// chose, and the deferred collection of unused blobs.
//
// Every body answers with JSON text or the outermost text of its error. A chat's metadata
// and one of its messages are read through the chat's kept facts (storage/chat_facts.h),
// which every call checks against the log first, so they cost the same in a long chat.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app_state.h"
#include "errors.h"
#include "records/chat_metadata.h"
#include "records/message.h"
#include "shell/dispatcher.h"
#include "storage/authoring.h"
#include "storage/recording.h"

namespace vyr_desktop {

// The state's clock, log and broadcasts as recording takes them.
class StateRecorder {
 public:
  explicit StateRecorder(const AppState& state);
  const vc::storage::Recorder& get() const { return recorder_; }

 private:
  vc::storage::BroadcastEventBus bus_;
  vc::storage::BroadcastSyncEvents events_;
  vc::storage::Recorder recorder_;
};

// The page's answer for an error: its outermost text.
inline CommandOutcome outcome_error(const vc::Error& e) { return std::unexpected(e.message()); }
inline CommandOutcome outcome_error(std::string text) { return std::unexpected(std::move(text)); }
// JSON null, the answer of an operation without a value.
inline CommandOutcome outcome_null() { return std::string("null"); }
// A JSON string.
CommandOutcome outcome_string(std::string_view text);

// The chat's metadata as folded without a key; "chat not found" when it does not exist.
vc::Result<vc::ChatMetadata> load_chat_metadata(vc::storage::EventLog& log,
                                                std::string_view chat_id);

// Records `message` as an event of `kind`: sealed under the chat's key when the chat is
// protected ("chat is locked — unlock it before sending" without one).
vc::Result<> author_message_event(const AppState& state, std::string_view chat_id,
                                  vc::ChatEventKind kind, const vc::Message& message);

// Fills the reply fields of a message being sent from the message `reply_to_id` names; a
// blank id is dropped, one that cannot be loaded is kept alone. Never fails.
vc::Message attach_reply_to_new_message(const AppState& state, std::string_view chat_id,
                                        vc::Message message,
                                        const std::optional<std::string>& reply_to_id);

// Whole-file reads of page-chosen paths are capped like blobs.
inline constexpr std::uint64_t kMaxSourceFileBytes = 1ull << 30;

// The bytes of a regular file of at most 1 GiB. The file is opened without blocking and
// judged by its open descriptor, so a FIFO, a device or a directory is refused, never read.
vc::Result<vc::Bytes> read_source_file(const std::filesystem::path& path);
// The same check without reading: for a file that is imported in pieces afterwards.
vc::Result<> check_source_file(const std::filesystem::path& path);

// Schedules one collection of unused blobs `state.blob_gc_wait` from now, unless one is
// already waiting. Returns at once; the collection runs on the blocking pool.
void schedule_blob_gc(const std::shared_ptr<AppState>& state,
                      const boost::asio::any_io_executor& ex);

}  // namespace vyr_desktop

namespace vyr_desktop {

// A body that runs inline in the command's task, on a runtime thread, from start to end:
// its file work is brief (one chat's log and facts), never a wait.
using InlineCommand = CommandOutcome (*)(const std::shared_ptr<AppState>& state,
                                         const CommandArgs& args,
                                         const boost::asio::any_io_executor& ex);

template <InlineCommand F>
boost::asio::awaitable<CommandOutcome> run_inline_command(CommandContext ctx, CommandArgs args) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return F(ctx.state, args, ex);
}

// The families' registrations, called by register_chat_commands.
void register_chat_read_commands(CommandRegistry& registry);
void register_chat_meta_commands(CommandRegistry& registry);
void register_authoring_commands(CommandRegistry& registry);
void register_protection_commands(CommandRegistry& registry);
void register_settings_commands(CommandRegistry& registry);

}  // namespace vyr_desktop
