#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include "async_test.h"
#include "runtime/sync.h"

namespace vyr_core::runtime {
namespace {
using testing::run_on;
TEST(Runtime, Smoke) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  EXPECT_EQ(run_on(rt, []() -> boost::asio::awaitable<int> { co_return 3; }()), 3);
}
}  // namespace
}  // namespace vyr_core::runtime
