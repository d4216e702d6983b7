/*
 * Downloads a URL over HTTPS into a temporary file and returns the SHA-256 of what was stored, as
 * lower-case hex. download_to_file fills a Transfer and runs libcurl, whose callbacks write the
 * chunks and note in that Transfer why they stopped. After the run those notes are examined before
 * libcurl's own result code, which could say only that a callback gave up. The finished file is
 * then closed and read back for the hash.
 */
#include "speech/download.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "crypto/digest.h"
#include "os/file_handle.h"
#include "sync/blobs/blob.h"

namespace vyr_core::speech {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's global set-up should happen once, before the first handle is made; call_once also
// makes threads that arrive together wait for it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one download, shared by the callbacks through their user pointer. They run on the
// thread inside curl_easy_perform, so no lock is needed. The raw pointers borrow from
// download_to_file and its arguments.
struct Transfer {
  CURL* curl = nullptr;
  const std::filesystem::path* temp_file = nullptr;
  const ChunkObserver* on_chunk = nullptr;
  std::chrono::milliseconds stall_limit{};

  files::FileHandle file;
  std::uint64_t written = 0;
  // 0 means the length is not known.
  std::uint64_t total = 0;
  long refused_status = 0;           // a status outside 2xx seen with its body
  std::optional<Error> open_error;   // the temporary file could not be created
  std::optional<Error> write_error;  // a chunk could not be written
  bool stalled = false;
  bool head_done = false;  // the final response's head arrived
  // No real byte count is -1, so the first progress call counts as activity.
  curl_off_t last_now = -1;
  SteadyClock::time_point last_activity = SteadyClock::now();

  // Call only after the final response's head has arrived, since the length comes from it. libcurl
  // gives -1 for an unknown length, which becomes 0 in `total`.
  Result<> open_file() {
    auto f = files::FileHandle::create_write(*temp_file);
    if (!f) return std::unexpected(std::move(f.error()));
    file = std::move(*f);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    return {};
  }
};

// 0 when no response has been received.
long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->last_activity = SteadyClock::now();
  // Headers arrive line by line, and an empty line closes a head. With a 302 followed by a 200,
  // `head_done` is set to false at the first empty line and to true at the second.
  if (line == "\r\n" || line == "\n") {
    long code = response_code(t->curl);
    // A redirect's head is followed by the next request's; a 1xx by the real head.
    t->head_done = code >= 200 && !(code >= 300 && code < 400);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = SteadyClock::now();
  long code = response_code(t->curl);
  // The body of a refused response is never written, and since the file is opened only below, such
  // a response does not create or truncate it.
  if (code < 200 || code > 299) {
    t->refused_status = code;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->file.is_open()) {
    if (auto opened = t->open_file(); !opened) {
      // The reason is kept here because libcurl would report no more than a write error.
      t->open_error = std::move(opened.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (n == 0) {
    t->write_error = Error("write accepted no bytes");
    return CURL_WRITEFUNC_ERROR;
  }
  auto w = t->file.write_all({reinterpret_cast<const std::uint8_t*>(data), n});
  if (!w) {
    t->write_error = std::move(w.error());
    return CURL_WRITEFUNC_ERROR;
  }
  t->written += n;
  // The observer may be empty. It is told the running total after the chunk was written, not the
  // chunk's size.
  if (*t->on_chunk) (*t->on_chunk)(t->written, t->total);
  return n;
}

// libcurl calls this repeatedly even when no data moves, which lets it notice silence. Any change
// in the byte count, or a header or body callback, restarts the clock; once `stall_limit` passes
// without one, the non-zero return aborts the transfer. Waiting for the first header counts as
// silence too.
int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto at = SteadyClock::now();
  if (now != t->last_now) {
    t->last_now = now;
    t->last_activity = at;
  } else if (at - t->last_activity >= t->stall_limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Reads in 1 MiB pieces, so memory use does not grow with the file. A read of zero bytes marks the
// end.
Result<std::string> hash_file(const std::filesystem::path& path) {
  auto file = files::FileHandle::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  crypto::Sha256 sha;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = file->read_some(buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    sha.update({buf.data(), *n});
  }
  auto digest = sha.finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  return sync::hex_lower_32(*digest);
}

// The connection's socket, close-on-exec from the start: the library opens its own without
// the flag, and a program started meanwhile would keep the connection.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // On success the descriptor belongs to libcurl, which closes it.
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Frees the handle on every return path. `curl` is null when libcurl could not create one, so
// check it before use.
struct EasyHandle {
  CURL* curl = curl_easy_init();
  ~EasyHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::string http_status_text(long code) {
  // The registry's reason phrases, which a failed download's message names. The HTTP
  // library's own table differs from it (no 103 or 418, "Non-Authoritative", names for
  // the unregistered 444, 499 and 599), so it is not used.
  static constexpr std::array<std::pair<long, std::string_view>, 61> kReasons = {{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  }};
  // A code outside the table keeps its number: 299 gives "299 <unknown status code>". Keep the
  // array size equal to the number of rows, because a spare zeroed row would match code 0.
  for (const auto& [c, reason] : kReasons)
    if (c == code) return fmt::format("{} {}", code, reason);
  return fmt::format("{} <unknown status code>", code);
}

// Blocks until the transfer ends. Each kind of failure is worded by its own entry in `texts`.
// Nothing here deletes the temporary file, so a failed download can leave a partial one.
Result<std::string> download_to_file(const std::string& url, const std::filesystem::path& temp_file,
                                     const DownloadTexts& texts, const DownloadOptions& options,
                                     const ChunkObserver& on_chunk) {
  init_curl_once();
  EasyHandle easy;
  if (!easy.curl) return fail("cannot create an HTTP client");
  Transfer t;
  t.curl = easy.curl;
  t.temp_file = &temp_file;
  t.on_chunk = &on_chunk;
  t.stall_limit = options.stall_limit;

  // libcurl writes into this buffer during the transfer, so it must stay alive until the transfer
  // is over.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = easy.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are limited separately, so an https address cannot lead on to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec_socket);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this on_progress would not run and a stall would go
  // unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());

  CURLcode rc = curl_easy_perform(c);
  // The buffer holds the more detailed message but may be empty, in which case the general text
  // for the code is used.
  auto curl_error = [&] {
    return Error(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
  };
  // The order of these checks decides which cause is reported. Failures noted by the callbacks
  // come first, since `rc` would hide them behind a general write error.
  if (t.open_error)
    return std::unexpected(std::move(*t.open_error).context(std::string(texts.open)));
  if (t.write_error)
    return std::unexpected(std::move(*t.write_error).context(std::string(texts.write)));
  long code = t.refused_status ? t.refused_status : response_code(c);
  // A refused status outranks the abort it caused: for a 404 with a body, on_body stops the
  // transfer, yet the caller sees "404 Not Found".
  if (t.head_done && (code < 200 || code > 299)) {
    return fail(fmt::runtime(texts.status), http_status_text(code));
  }
  // Must come before the `rc` check, where a stall would look like an ordinary callback abort. A
  // limit of 1500 ms reads "no data for 1.5 s".
  if (t.stalled) {
    return std::unexpected(
        Error(fmt::format("no data for {} s", options.stall_limit.count() / 1000.0))
            .context(std::string(texts.chunk)));
  }
  if (rc != CURLE_OK) {
    // A failure before the final head is worded as a failed start, a later one as a failed chunk.
    auto what = t.head_done ? texts.chunk : texts.start;
    return std::unexpected(curl_error().context(std::string(what)));
  }
  // Catches a transfer that libcurl calls successful but that ended on a redirect-class status,
  // such as a 304, for which `head_done` stays false.
  if (!t.head_done || code < 200 || code > 299) {
    return fail(fmt::runtime(texts.status), http_status_text(code));
  }
  // A successful response without a body never opened the file. Creating it here gives an empty
  // file to hash instead of a missing or older one.
  if (!t.file.is_open()) {
    if (auto opened = t.open_file(); !opened)
      return std::unexpected(std::move(opened.error()).context(std::string(texts.open)));
  }
  // Closing first reports an error that shows up only at close, and lets the hash cover the
  // finished file.
  if (auto closed = t.file.close(); !closed) return std::unexpected(std::move(closed.error()));
  return with_context(hash_file(temp_file), std::string(texts.read_back));
}

}  // namespace vyr_core::speech
