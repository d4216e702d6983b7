/*
 * Starts and stops the worker threads and the blocking pool around one io_context, and turns
 * exceptions into Error values. The pool is a service of the io_context, so code holding only an
 * executor can reach it. The work guard keeps idle workers inside run() until the destructor
 * releases it.
 */
#include "runtime/runtime.h"

#include <algorithm>

namespace vyr_core::runtime {

Runtime::Runtime(RuntimeOptions options) : work_(io_.get_executor()) {
  // Registered before any worker starts, so a later use_service finds this pool rather than
  // creating one with the default thread count.
  boost::asio::make_service<detail::BlockingPool>(io_, std::max(1u, options.blocking_threads));
  unsigned n = options.worker_threads;
  // hardware_concurrency() may return 0 when the count is unknown; the result is then 2.
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // The blocking pool first: its finishing jobs still complete into a running loop.
  boost::asio::use_service<detail::BlockingPool>(io_).stop();
  work_.reset();
  io_.stop();
  // Workers must be joined before the members go: destroying a joinable std::thread terminates the
  // program, and io_ must not be destroyed while run() is using it.
  for (auto& t : workers_) t.join();
}

namespace detail {

BlockingPool::BlockingPool(boost::asio::execution_context& context, unsigned threads)
    : boost::asio::execution_context::service(context), pool_(threads) {}

void BlockingPool::stop() {
  // Reached from ~Runtime and again from shutdown() when io_ is destroyed; the second call finds
  // no threads left to join.
  pool_.stop();
  pool_.join();
}

Error error_of_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error(x.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

Error task_error(std::exception_ptr e, bool aborted) {
  // An abort takes precedence over whatever exception ended the task.
  if (aborted) return Error(ErrorKind::kStopping, "task was aborted");
  return error_of_exception(e);
}

boost::asio::io_context& context_of(const boost::asio::any_io_executor& ex) {
  // Every executor handed to the runtime's functions belongs to its io_context.
  return static_cast<boost::asio::io_context&>(
      boost::asio::query(ex, boost::asio::execution::context));
}

}  // namespace detail
}  // namespace vyr_core::runtime
