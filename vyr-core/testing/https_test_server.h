#pragma once
// An HTTPS server on 127.0.0.1 (a free port) for download tests, with a certificate
// authority made when it starts: clients trust `ca_file()` and nothing else. Each path
// answers as its route says; every response closes its connection.
//
// Runs on threads of its own, so the code under test may block on a transfer. Stalled
// bodies stay open until the server is destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace vyr_core::testing {

struct HttpsRoute {
  enum class Framing {
    Length,   // Content-Length
    Close,    // no length: the body ends when the connection closes
    Chunked,  // Transfer-Encoding: chunked
  };
  int status = 200;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  Framing framing = Framing::Length;
  std::vector<std::pair<std::string, std::string>> headers;
  // Close the connection (no TLS close) after this many body bytes.
  std::optional<std::size_t> cut_after;
  // Send this many body bytes, then nothing more until the server stops.
  std::optional<std::size_t> stall_after;
  // Send the body in pieces of `piece` bytes with this pause before each one after the first.
  std::chrono::milliseconds pause{0};
  std::size_t piece = 256 * 1024;
};

// A route of status `status` answering `body` with a length.
HttpsRoute body_route(std::string body, int status = 200);
// A redirect (302) to `location`.
HttpsRoute redirect_route(std::string location);

class HttpsTestServer {
 public:
  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Sets (or replaces) what `path` (starting with '/') answers; others answer 404.
  void route(std::string path, HttpsRoute route);
  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  // PEM of the authority that signed the server's certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Requests seen for `path`.
  int hits(std::string_view path) const;

  struct Impl;

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// Writes the PEM of a fresh authority that signed nothing the server shows.
void write_unrelated_ca(const std::filesystem::path& pem);

}  // namespace vyr_core::testing
