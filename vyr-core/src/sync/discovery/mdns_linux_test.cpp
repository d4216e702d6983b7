#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "sync/discovery/mdns.h"

namespace vyr_core::sync {
namespace {

// The responder's thread posts its last browse event on the caller's executor. Once
// `wait_ended` says it has ended, the responder must hold nothing of that executor any
// more: its owner may then let the runtime go before the responder's last reference does
// (the release thread can hold that last reference after it has ended).
TEST(MdnsResponder, AnEndedResponderHoldsNothingOfTheCallersExecutor) {
  std::shared_ptr<MdnsResponder> responder;
  {
    boost::asio::io_context io;
    auto made = create_mdns_responder();
    ASSERT_TRUE(made) << made.error().render();
    responder = std::move(*made);
    auto browse = responder->browse(std::string(kSyncServiceType), boost::asio::make_strand(io));
    ASSERT_TRUE(browse) << browse.error().render();
    responder->release();
    ASSERT_TRUE(responder->wait_ended(std::chrono::seconds(2)));
  }
  // Let the release thread finish, then drop the last reference after the runtime is gone:
  // anything of the runtime still held would be touched after it was freed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  responder.reset();
}

}  // namespace
}  // namespace vyr_core::sync
