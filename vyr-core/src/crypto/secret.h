#pragma once
// Secret byte strings, constant-time comparison and the secure random source.
//
// `SecretBytes` is a byte vector whose every buffer is wiped when it is released: when
// the vector dies, is assigned over, shrinks to fit or grows into a new buffer. Keys,
// decoded pairing secrets and shared secrets live in it so that no copy of them stays
// behind in freed memory.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "bytes.h"

namespace vyr_core::crypto {

// Overwrites memory so that the compiler cannot drop the write as dead.
void wipe(void* p, std::size_t n);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes to_secret(ByteView bytes) { return SecretBytes(bytes.begin(), bytes.end()); }

// True when both hold the same bytes. Byte strings of different lengths are unequal at
// once; for equal lengths the time taken does not depend on where they differ.
bool constant_time_equal(ByteView a, ByteView b);

// Fills `out` from the process's cryptographically secure generator (per thread, seeded
// from the operating system). A generator that cannot be seeded leaves no safe way on:
// the process aborts rather than hand out predictable secrets.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
// `n` bytes of that generator as standard base64 with `=` padding; the drawn bytes are
// wiped, so the text may serve as a secret.
std::string random_base64(std::size_t n);

}  // namespace vyr_core::crypto
