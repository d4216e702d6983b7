/*
 * Picks a uniform index below n, which must be nonzero, from a generator private to each thread.
 */
#include "runtime/select.h"

#include <random>

namespace vyr_core::runtime::detail {

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace vyr_core::runtime::detail
