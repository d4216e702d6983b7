#pragma once
// A batch handed to a queue in order: what fits goes at once, with one wake-up of the
// receiver, and the rest waits for room, so the queue's back-pressure reaches the sender and
// nothing is dropped while the receiver lives.

#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/queue.h"

namespace vyr_core::sync::pear {

template <class T>
boost::asio::awaitable<void> send_batch(runtime::QueueSender<T>& to, std::span<T> items) {
  for (std::size_t i = to.try_send_some(items); i < items.size(); ++i) {
    auto sent = co_await to.send(std::move(items[i]));
    (void)sent;  // a receiver gone takes nothing more; the batch is dropped as a send would be
  }
}

}  // namespace vyr_core::sync::pear
