#pragma once
// Every wait parked in a runtime primitive is registered with its io_context, so that
// destroying the context frees the parked waits and with them the suspended tasks that
// own them: a task's destructors run even when the runtime ends while it waits.
//
// Nothing here completes a wait; a registered wait unregisters itself when it completes.

#include <mutex>

#include <boost/asio/execution_context.hpp>

namespace vyr_core::runtime::detail {

class WaitRegistry;

class Registered {
 public:
  // Unlinks the wait from its primitive, so that nothing wakes it any more.
  virtual void orphan() = 0;
  // Frees the wait without completing it (its handler is destroyed, not called).
  virtual void destroy() = 0;

 protected:
  Registered() = default;
  ~Registered() = default;
  void register_with(boost::asio::execution_context& context);
  void unregister();

 private:
  friend class WaitRegistry;
  WaitRegistry* registry_ = nullptr;
  Registered* prev_ = nullptr;
  Registered* next_ = nullptr;
};

class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(Registered& r);
  void remove(Registered& r);

 private:
  void shutdown() override;

  std::mutex mutex_;
  Registered* head_ = nullptr;
};

}  // namespace vyr_core::runtime::detail
