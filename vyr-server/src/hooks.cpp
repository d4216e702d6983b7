#include "hooks.h"

#include <fmt/format.h>

#include "log.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> no_peer_discovery(std::shared_ptr<vyr_core::sync::SyncClientContext>,
                                        std::shared_ptr<vyr_core::runtime::Notify> peers_changed) {
  vyr_core::log::logger("vyr_server::daemon")
      .warn("outbound peer discovery is not available in this build; only inbound devices sync");
  // Nothing fires it: the task stays for the daemon's life, as the real one does.
  for (;;) co_await peers_changed->notified();
}

asio::awaitable<void> no_transcription(TranscriptionInputs) { co_return; }

ServerHooks default_hooks() {
  ServerHooks h;
  h.primary_lan_host = [] { return std::string("127.0.0.1"); };
  h.announce_sync_service_mdns = [](std::string, std::uint16_t, std::string,
                                    std::string) -> Result<MdnsAnnouncement> {
    return vyr_core::fail("mDNS is not available in this build");
  };
  h.run_server_peer_discovery = no_peer_discovery;
  h.spawn_pear_worker = [](const std::filesystem::path& runtime, const std::filesystem::path& bundle)
      -> Result<std::shared_ptr<PearWorkerHandle>> {
    return std::unexpected(
        vyr_core::Error("the Pear transport is not available in this build")
            .context(fmt::format("start Pear runtime {} with bundle {}", runtime.string(),
                                 bundle.string())));
  };
  h.default_pear_paths = [] { return std::optional<PearPaths>(); };
  h.whisper_runtime_installed = [](const std::filesystem::path&) { return false; };
  h.speech_model_present = [](const std::filesystem::path&) { return false; };
  h.run_transcription_dispatcher = no_transcription;
  return h;
}

}  // namespace

ServerHooks& server_hooks() {
  static ServerHooks hooks = default_hooks();
  return hooks;
}

}  // namespace vyr_server
