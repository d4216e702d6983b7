/*
 * Serves scripted HTTPS responses on the loopback address with certificates made at start. The
 * constructor signs a server certificate with a new authority, binds a free port and starts an
 * accept thread, which gives each connection a thread of its own for the handshake, one request
 * and one response. These threads share the routes, hit counts, open descriptors and stop flag
 * under one mutex, which is not held while a response is sent. The destructor sets the flag,
 * breaks blocked transfers, and joins the accept thread before the connection threads.
 */
#include "https_test_server.h"

#include <sys/socket.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace vyr_core::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test certificate: {}", what));
}

struct Key {
  EVP_PKEY* p = EVP_EC_gen("P-256");
  ~Key() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* p = X509_new();
  ~Cert() { X509_free(p); }
};

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension made here is freed afterwards. Call this before X509_sign, since the
// signature covers the extensions.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void fill(X509* cert, EVP_PKEY* key, const char* cn, long serial) {
  // The version field counts from zero, so 2 means X.509 v3, which extensions need. Validity runs
  // from an hour ago to seven days ahead, so a clock slightly behind still accepts the
  // certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
}

// A self-signed authority.
void make_ca(Cert& ca, Key& ca_key, const char* cn) {
  check(ca_key.p && ca.p, "allocate");
  fill(ca.p, ca_key.p, cn, 1);
  // Issuer and subject are the same name, as a root needs. fill has to come first, because it sets
  // the subject copied here.
  X509_set_issuer_name(ca.p, X509_get_subject_name(ca.p));
  add_ext(ca.p, ca.p, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.p, ca.p, NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca.p, ca_key.p, EVP_sha256()) > 0, "sign authority");
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open PEM file");
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  check(ok, "write PEM");
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO owns the memory behind data, so the text is copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Whatever";
  }
}

}  // namespace

HttpsRoute body_route(std::string body, int status) {
  HttpsRoute r;
  r.status = status;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

HttpsRoute redirect_route(std::string location) {
  HttpsRoute r;
  r.status = 302;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

void write_unrelated_ca(const std::filesystem::path& pem) {
  Cert ca;
  Key key;
  make_ca(ca, key, "unrelated test authority");
  write_pem(pem, ca.p);
}

struct HttpsTestServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::map<std::string, HttpsRoute, std::less<>> routes;
  std::map<std::string, int, std::less<>> hits;
  std::vector<std::thread> connections;
  std::set<int> open_fds;

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      // The flag is read under the same lock that records the descriptor: either the destructor
      // finds the descriptor and shuts it down, or this loop sees the flag and drops the socket.
      // The destructor's wake-up connection ends here too.
      if (stopping) return;
      if (ec) continue;
      open_fds.insert(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // Waits until the server stops (a stalled body).
  void hold() {
    std::unique_lock lock(mutex);
    // The predicate covers a stop that came before the wait began, when the notification is
    // already past.
    stopped_cv.wait(lock, [&] { return stopping; });
  }

  void serve(tcp::socket socket) {
    int fd = socket.native_handle();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) respond(stream);
    // Forgetting the descriptor and closing it happen under one lock. Otherwise the destructor
    // could call shutdown on a number already closed and reused for something else.
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  void respond(asio::ssl::stream<tcp::socket>& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    boost::system::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    std::string path(request.target());
    HttpsRoute route;
    {
      // The route is copied under the lock, so a later route() call doesn't change a response
      // under way. The key is the request target as sent, query included, and a hit counts even
      // when the answer is 404.
      std::lock_guard lock(mutex);
      ++hits[path];
      auto it = routes.find(path);
      route = it != routes.end() ? it->second : body_route("no such file", 404);
    }
    const std::string& body = *route.body;
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", route.status, reason(route.status));
    for (const auto& [k, v] : route.headers) head += fmt::format("{}: {}\r\n", k, v);
    // The length announced is that of the full body even when cut_after or stall_after sends less,
    // so the client can tell that bytes are missing.
    if (route.framing == HttpsRoute::Framing::Length)
      head += fmt::format("Content-Length: {}\r\n", body.size());
    if (route.framing == HttpsRoute::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    if (asio::write(stream, asio::buffer(head), ec); ec) return;

    // The smaller limit wins. With a body of 1000 bytes, cut_after 300 and piece 128, the loop
    // sends 128, 128 and 44 bytes. A piece of 0 is raised to 1, or the loop would never advance.
    std::size_t limit = body.size();
    if (route.cut_after) limit = std::min(limit, *route.cut_after);
    if (route.stall_after) limit = std::min(limit, *route.stall_after);
    const std::size_t piece = std::max<std::size_t>(route.piece, 1);
    for (std::size_t at = 0; at < limit; at += piece) {
      std::size_t n = std::min(piece, limit - at);
      if (at > 0 && route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
      if (route.framing == HttpsRoute::Framing::Chunked) {
        std::string size = fmt::format("{:x}\r\n", n);
        asio::write(stream, asio::buffer(size), ec);
        if (!ec) asio::write(stream, asio::buffer(body.data() + at, n), ec);
        if (!ec) asio::write(stream, asio::buffer("\r\n", 2), ec);
      } else {
        asio::write(stream, asio::buffer(body.data() + at, n), ec);
      }
      if (ec) return;
    }
    if (route.stall_after) {
      hold();
      return;
    }
    if (route.cut_after) return;  // closed without finishing the body or the TLS session
    // A chunk of size zero ends a chunked body; without it the client would see a truncated
    // transfer.
    if (route.framing == HttpsRoute::Framing::Chunked)
      asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec);
    // Announce the end without waiting for the client's reply.
    SSL_shutdown(stream.native_handle());
  }
};

HttpsTestServer::HttpsTestServer() : impl_(std::make_unique<Impl>()) {
  Cert ca, leaf;
  Key ca_key, leaf_key;
  make_ca(ca, ca_key, "vyr test authority");
  check(leaf.p && leaf_key.p, "allocate");
  fill(leaf.p, leaf_key.p, "127.0.0.1", 2);
  X509_set_issuer_name(leaf.p, X509_get_subject_name(ca.p));
  add_ext(leaf.p, ca.p, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.p, ca.p, NID_subject_alt_name, "IP:127.0.0.1");
  add_ext(leaf.p, ca.p, NID_ext_key_usage, "serverAuth");
  check(X509_sign(leaf.p, ca_key.p, EVP_sha256()) > 0, "sign server certificate");
  ca_file_ = dir_ / "test-ca.pem";
  write_pem(ca_file_, ca.p);

  auto cert = to_pem(leaf.p);
  auto key = key_pem(leaf_key.p);
  impl_->tls.use_certificate_chain(asio::buffer(cert));
  impl_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);

  // Port 0 lets the system choose, so the number is known only after bind. The accept thread
  // starts last, when the TLS context is loaded and the socket is listening.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Shutting down leaves the descriptor for its own thread to close, but makes a handshake, read
    // or write blocked on it return.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  // Wake the blocked accept with a connection of our own.
  {
    boost::system::error_code ignored;
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    // With the accept thread joined, no new connection can be added. The threads are moved out
    // because each takes the mutex in serve before it ends, so joining them under the lock would
    // deadlock.
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
}

void HttpsTestServer::route(std::string path, HttpsRoute route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::move(route);
}

std::string HttpsTestServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

int HttpsTestServer::hits(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace vyr_core::testing
