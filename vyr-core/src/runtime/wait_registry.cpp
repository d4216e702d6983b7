#include "runtime/wait_registry.h"

#include <vector>

namespace vyr_core::runtime::detail {

void Registered::register_with(boost::asio::execution_context& context) {
  boost::asio::use_service<WaitRegistry>(context).add(*this);
}

void Registered::unregister() {
  if (registry_ != nullptr) registry_->remove(*this);
}

void WaitRegistry::add(Registered& r) {
  std::lock_guard lock(mutex_);
  r.registry_ = this;
  r.prev_ = nullptr;
  r.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &r;
  head_ = &r;
}

void WaitRegistry::remove(Registered& r) {
  std::lock_guard lock(mutex_);
  if (r.registry_ == nullptr) return;
  (r.prev_ ? r.prev_->next_ : head_) = r.next_;
  if (r.next_ != nullptr) r.next_->prev_ = r.prev_;
  r.registry_ = nullptr;
}

void WaitRegistry::shutdown() {
  std::vector<Registered*> all;
  {
    std::lock_guard lock(mutex_);
    for (Registered* r = head_; r != nullptr; r = r->next_) {
      all.push_back(r);
      r->registry_ = nullptr;
    }
    head_ = nullptr;
  }
  // Unlink every wait before freeing any: freeing one runs destructors of its task, which
  // may release locks or drop channel ends and so try to wake the others.
  for (Registered* r : all) r->orphan();
  for (Registered* r : all) r->destroy();
}

}  // namespace vyr_core::runtime::detail
