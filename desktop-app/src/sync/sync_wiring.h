#pragma once
// The sync stack's and the Pear transport's collaborators as a real desktop runs them: the
// peer supervisor with mDNS browsing, the mDNS announcement, the LAN address, and the
// worker process with its hub. Tests give their own in place of these.
#include <memory>

#include "app/app_state.h"
#include "sync/pear/start.h"

namespace vyr_desktop {

SyncStackDeps default_sync_deps();
PearDeps default_pear_deps();

// A launched worker process (the core's one launch) as the transport control sees it.
class PearProcessWorker final : public PearWorker {
 public:
  explicit PearProcessWorker(vc::sync::pear::PearProcess process) : process_(std::move(process)) {}
  // `pid` is the worker's process, or 0 when its streams are not a process of ours.
  PearProcessWorker(std::shared_ptr<vc::sync::pear::PearWorker> worker, pid_t pid)
      : process_(std::move(worker), pid) {}

  // False once the worker reported a failure or its stop, or its process has exited.
  bool usable() const override { return process_.usable(); }
  const vc::sync::pear::PearProcess& process() const { return process_; }
  const std::shared_ptr<vc::sync::pear::PearWorker>& worker() const { return process_.worker(); }

 private:
  vc::sync::pear::PearProcess process_;
};

}  // namespace vyr_desktop
