#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>

#include "os/files.h"
#include "sync/pear/bridge.h"

namespace vyr_core::sync::pear {

namespace {

// "0100007F:1F90" for 127.0.0.1:8080, as the kernel lists IPv4 sockets.
std::string proc_net_address(const boost::asio::ip::tcp::endpoint& e) {
  auto bytes = e.address().to_v4().to_bytes();
  char out[16];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X:%04X", bytes[3], bytes[2], bytes[1], bytes[0],
                e.port());
  return out;
}

}  // namespace

bool loopback_peer_is_this_process(const boost::asio::ip::tcp::endpoint& local,
                                   const boost::asio::ip::tcp::endpoint& remote) {
  if (!local.address().is_v4() || !remote.address().is_v4()) return false;
  // The peer's socket has our remote as its local address and our local as its remote.
  std::string want_local = proc_net_address(remote);
  std::string want_remote = proc_net_address(local);
  // Read through our own reader: a stream opened by the library is not close-on-exec.
  auto text = files::read_file("/proc/net/tcp");
  if (!text) return false;
  std::istringstream table(std::move(*text));
  std::string line;
  std::string inode;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    char sl[16], loc[64], rem[64], st[8], queues[64], timer[64], retr[16];
    unsigned uid = 0, timeout = 0;
    unsigned long ino = 0;
    if (std::sscanf(line.c_str(), " %15s %63s %63s %7s %63s %63s %15s %u %u %lu", sl, loc, rem, st,
                    queues, timer, retr, &uid, &timeout, &ino) != 10)
      continue;
    if (want_local == loc && want_remote == rem) {
      inode = "socket:[" + std::to_string(ino) + "]";
      break;
    }
  }
  if (inode.empty()) return false;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return false;
  bool found = false;
  while (dirent* d = ::readdir(fds)) {
    std::string link = std::string("/proc/self/fd/") + d->d_name;
    std::array<char, 64> target{};
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n > 0 && inode == std::string_view(target.data(), static_cast<std::size_t>(n))) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace vyr_core::sync::pear
