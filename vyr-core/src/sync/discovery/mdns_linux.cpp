#include "sync/discovery/mdns.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/bind_executor.hpp>

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include "log.h"
#include "sync/discovery/net_interfaces.h"

namespace vyr_core::sync {
namespace {

namespace ip = boost::asio::ip;

// How long a release lets the responder's thread send the goodbye records.
constexpr std::chrono::milliseconds kGoodbyeLinger{1000};

spdlog::logger& mdns_log() { return log::logger(kMdnsLogTarget); }

void log_from_avahi(AvahiLogLevel, const char* text) { mdns_log().debug("avahi: {}", text); }

std::string avahi_error_text(int code) { return avahi_strerror(code); }

// "_vyr-sync._tcp.local." as avahi wants it: type "_vyr-sync._tcp", domain "local".
std::pair<std::string, std::string> split_service_type(std::string_view full) {
  while (full.ends_with('.')) full.remove_suffix(1);
  auto dot = full.rfind('.');
  if (dot == std::string_view::npos) return {std::string(full), "local"};
  return {std::string(full.substr(0, dot)), std::string(full.substr(dot + 1))};
}

std::string without_trailing_dot(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

std::optional<ip::address> address_of(const AvahiAddress* a) {
  if (!a) return std::nullopt;
  if (a->proto == AVAHI_PROTO_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a->data.ipv4.address, b.size());
    return ip::address_v4(b);
  }
  if (a->proto == AVAHI_PROTO_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a->data.ipv6.address, b.size());
    return ip::address_v6(b);
  }
  return std::nullopt;
}

AvahiAddress avahi_address_of(const ip::address& a) {
  AvahiAddress out{};
  if (a.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    auto b = a.to_v4().to_bytes();
    std::memcpy(&out.data.ipv4.address, b.data(), b.size());
  } else {
    out.proto = AVAHI_PROTO_INET6;
    auto b = a.to_v6().to_bytes();
    std::memcpy(out.data.ipv6.address, b.data(), b.size());
  }
  return out;
}

std::map<std::string, std::string> txt_pairs(AvahiStringList* list) {
  std::map<std::string, std::string> out;
  for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
    out.emplace(key, value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  return out;
}

// This process's descriptors and what each refers to ("pipe:[123]", "socket:[4]", a path).
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0)
      out.emplace(std::atoi(entry->d_name), std::string(target, static_cast<std::size_t>(n)));
  }
  ::closedir(dir);
  return out;
}

// The library opens its event loop's wake-up pipe and its netlink socket without
// close-on-exec and has no way to ask for it, so a program started by another thread would
// inherit them. Held around a library call, this marks what the call opened as it returns.
// A descriptor another thread opened meanwhile is marked too, which it wants anyway. New
// means a number that now names another file than before: a number closed and reused
// meanwhile (the sanitizers' memory probe opens and closes pipes all the time) is new too.
class MarkNewDescriptorsCloseOnExec {
 public:
  MarkNewDescriptorsCloseOnExec() : before_(open_descriptors()) {}
  ~MarkNewDescriptorsCloseOnExec() {
    for (const auto& [fd, target] : open_descriptors()) {
      if (auto old = before_.find(fd); old != before_.end() && old->second == target) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  MarkNewDescriptorsCloseOnExec(const MarkNewDescriptorsCloseOnExec&) = delete;
  MarkNewDescriptorsCloseOnExec& operator=(const MarkNewDescriptorsCloseOnExec&) = delete;

 private:
  std::map<int, std::string> before_;
};

using ResolverKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

// Everything the responder's thread touches; guarded by the threaded poll's lock until the
// thread has stopped, then owned by whoever stopped it.
struct State {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* group = nullptr;
  AvahiSServiceBrowser* browser = nullptr;
  std::map<ResolverKey, AvahiSServiceResolver*> resolvers;
  std::map<std::string, std::map<ResolverKey, ip::address>> heard;  // by full name
  std::optional<runtime::QueueSender<MdnsBrowseEvent>> events;
  std::optional<boost::asio::any_io_executor> events_ex;
  bool restricted = false;
  std::string allowed_interface;
  AvahiIfIndex interface_index = AVAHI_IF_UNSPEC;
  std::optional<MdnsServiceDescription> service;
  bool released = false;
  std::promise<void> ended;
  // Held by callers around the poll's lock, and by the release while it frees the poll.
  std::mutex life;

  void push(MdnsBrowseEvent event) {
    // Never waits: a full queue holds the send until the browser catches up.
    if (events)
      events->send(std::move(event), boost::asio::bind_executor(*events_ex, [](auto&&...) {}));
  }
};

void publish_service(State& st, AvahiServer* s);

void on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* data) {
  auto& st = *static_cast<State*>(data);
  if (state == AVAHI_ENTRY_GROUP_COLLISION && st.service) {
    // Renaming would advertise a name that peers do not know; the clash is left to the user.
    mdns_log().warn("mDNS name collision for {}; the service is not announced",
                    st.service->instance_name);
  }
}

void on_server(AvahiServer* s, AvahiServerState state, void* data) {
  auto& st = *static_cast<State*>(data);
  if (state == AVAHI_SERVER_RUNNING && st.service && !st.group) publish_service(st, s);
  if (state == AVAHI_SERVER_COLLISION) mdns_log().warn("mDNS host name collision");
  if (state == AVAHI_SERVER_FAILURE) mdns_log().warn("mDNS responder failed");
}

void publish_service(State& st, AvahiServer* s) {
  const MdnsServiceDescription& svc = *st.service;
  auto [type, domain] = split_service_type(svc.service_type);
  const std::string host = without_trailing_dot(svc.host_name);
  const AvahiProtocol proto = svc.address.is_v4() ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
  AvahiAddress address = avahi_address_of(svc.address);
  AvahiStringList* txt = nullptr;
  for (const auto& [k, v] : svc.txt) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());

  st.group = avahi_s_entry_group_new(s, on_group, &st);
  int rc = st.group ? 0 : avahi_server_errno(s);
  if (rc == 0)
    rc = avahi_server_add_address(s, st.group, st.interface_index, proto, AVAHI_PUBLISH_NO_REVERSE,
                                  host.c_str(), &address);
  if (rc == 0)
    rc = avahi_server_add_service_strlst(
        s, st.group, st.interface_index, proto, static_cast<AvahiPublishFlags>(0),
        svc.instance_name.c_str(), type.c_str(), domain.c_str(), host.c_str(), svc.port, txt);
  if (rc == 0) rc = avahi_s_entry_group_commit(st.group);
  avahi_string_list_free(txt);
  if (rc != 0) mdns_log().warn("mDNS register {}: {}", svc.instance_name, avahi_error_text(rc));
}

std::string full_name(const char* name, const char* type, const char* domain) {
  return fmt::format("{}.{}.{}.", name, type, domain);
}

void on_resolved(AvahiSServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto,
                 AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                 const char* host_name, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                 AvahiLookupResultFlags, void* data) {
  auto& st = *static_cast<State*>(data);
  if (event != AVAHI_RESOLVER_FOUND) return;
  const std::string fullname = full_name(name, type, domain);
  auto address = address_of(a);
  auto& by_key = st.heard[fullname];
  if (address) by_key[ResolverKey{iface, proto, fullname}] = *address;
  MdnsServiceResolved resolved{.fullname = fullname,
                               .host_name = host_name ? host_name : "",
                               .port = port,
                               .txt = txt_pairs(txt)};
  for (const auto& [key, heard] : by_key)
    if (std::find(resolved.addresses.begin(), resolved.addresses.end(), heard) ==
        resolved.addresses.end())
      resolved.addresses.push_back(heard);
  st.push(std::move(resolved));
}

void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* data) {
  auto& st = *static_cast<State*>(data);
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  const std::string fullname = full_name(name, type, domain);
  ResolverKey key{iface, proto, fullname};
  if (event == AVAHI_BROWSER_NEW) {
    st.push(MdnsServiceFound{fullname});
    if (st.resolvers.contains(key)) return;
    auto* r = avahi_s_service_resolver_new(st.server, iface, proto, name, type, domain,
                                           AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
                                           on_resolved, &st);
    if (r) st.resolvers.emplace(key, r);
    return;
  }
  if (auto it = st.resolvers.find(key); it != st.resolvers.end()) {
    avahi_s_service_resolver_free(it->second);
    st.resolvers.erase(it);
  }
  auto& by_key = st.heard[fullname];
  by_key.erase(key);
  const bool still_heard =
      std::any_of(st.resolvers.begin(), st.resolvers.end(),
                  [&](const auto& r) { return std::get<2>(r.first) == fullname; });
  if (!still_heard) {
    st.heard.erase(fullname);
    st.push(MdnsServiceRemoved{fullname});
  }
}

class AvahiResponder final : public MdnsResponder {
 public:
  explicit AvahiResponder(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~AvahiResponder() override { release(); }

  Result<> disable_all_interfaces() override {
    Lock lock(*st_);
    if (st_->released) return fail("the responder was released");
    if (st_->server) return fail("the responder is already running");
    st_->restricted = true;
    st_->allowed_interface.clear();
    st_->interface_index = AVAHI_IF_UNSPEC;
    return {};
  }

  Result<> enable_interface_of(const ip::address& address) override {
    auto entries = system_interface_addresses();
    if (!entries) return fail("no interface carries {}", address.to_string());
    auto plain = [](const ip::address& a) {
      return a.is_v6() ? ip::address(ip::make_address_v6(a.to_v6().to_bytes())) : a;
    };
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const auto& e) { return plain(e.address) == plain(address); });
    const unsigned index = it == entries->end() ? 0 : ::if_nametoindex(it->interface_name.c_str());
    if (index == 0) return fail("no interface carries {}", address.to_string());
    Lock lock(*st_);
    if (st_->released) return fail("the responder was released");
    if (st_->server) return fail("the responder is already running");
    st_->allowed_interface = it->interface_name;
    st_->interface_index = static_cast<AvahiIfIndex>(index);
    return {};
  }

  Result<> register_service(const MdnsServiceDescription& service) override {
    Lock lock(*st_);
    if (st_->released) return fail("the responder was released");
    if (st_->service) return fail("a service is already registered");
    if (st_->restricted && st_->allowed_interface.empty()) return fail("no interface is enabled");
    st_->service = service;
    if (auto started = start_server(service.address.is_v4(), service.address.is_v6()); !started) {
      st_->service.reset();
      return started;
    }
    if (avahi_server_get_state(st_->server) == AVAHI_SERVER_RUNNING && !st_->group)
      publish_service(*st_, st_->server);
    return {};
  }

  Result<runtime::QueueReceiver<MdnsBrowseEvent>> browse(std::string service_type,
                                                         boost::asio::any_io_executor ex) override {
    Lock lock(*st_);
    if (st_->released) return fail("the responder was released");
    if (st_->browser) return fail("already browsing");
    if (auto started = start_server(true, true); !started) return std::unexpected(started.error());
    auto [type, domain] = split_service_type(service_type);
    auto [tx, rx] = runtime::make_queue<MdnsBrowseEvent>(256);
    st_->events.emplace(std::move(tx));
    st_->events_ex = std::move(ex);
    st_->browser = avahi_s_service_browser_new(
        st_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain.c_str(),
        static_cast<AvahiLookupFlags>(0), on_browse, st_.get());
    if (!st_->browser) {
      st_->events.reset();
      return fail("browse {}: {}", service_type, avahi_error_text(avahi_server_errno(st_->server)));
    }
    return std::move(rx);
  }

  void release() override {
    bool linger = false;
    {
      Lock lock(*st_);
      if (st_->released) return;
      st_->released = true;
      // Freeing the group withdraws its records: the thread sends their goodbyes.
      if (st_->group) {
        avahi_s_entry_group_free(st_->group);
        st_->group = nullptr;
        linger = true;
      }
      for (auto& [key, r] : st_->resolvers) avahi_s_service_resolver_free(r);
      st_->resolvers.clear();
      if (st_->browser) avahi_s_service_browser_free(st_->browser);
      st_->browser = nullptr;
    }
    // Stopping joins the responder's thread, which may take up to the linger: done aside so
    // that release returns at once, on any thread (never the responder's own).
    std::thread([st = st_, linger] {
      if (linger) std::this_thread::sleep_for(kGoodbyeLinger);
      std::lock_guard life(st->life);
      avahi_threaded_poll_stop(st->poll);
      if (st->server) avahi_server_free(st->server);
      st->server = nullptr;
      avahi_threaded_poll_free(st->poll);
      st->poll = nullptr;
      st->push(MdnsBrowseEnded{});
      // The queue and the executor belong to the caller's runtime, which may go as soon as
      // `ended` is set, before this thread's reference to the state is dropped.
      st->events.reset();
      st->events_ex.reset();
      st->ended.set_value();
    }).detach();
  }

  bool wait_ended(std::chrono::milliseconds limit) override {
    return ended_.wait_for(limit) == std::future_status::ready;
  }

 private:
  // The poll's lock, or nothing once the release has freed the poll (then `released` is
  // set, and every method returns before touching avahi).
  struct Lock {
    explicit Lock(State& s) : life(s.life), poll(s.poll) {
      if (poll) avahi_threaded_poll_lock(poll);
    }
    ~Lock() {
      if (poll) avahi_threaded_poll_unlock(poll);
    }
    std::unique_lock<std::mutex> life;
    AvahiThreadedPoll* poll;
  };

  // Under the lock. The server publishes nothing of its own: no host addresses, HINFO,
  // workstation service or domain, no reflector, no wide area.
  Result<> start_server(bool v4, bool v6) {
    if (st_->server) return {};
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = v4;
    config.use_ipv6 = v6;
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_a_on_ipv6 = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.enable_reflector = 0;
    config.enable_wide_area = 0;
    config.add_service_cookie = 0;
    config.disallow_other_stacks = 0;
    if (st_->service) {
      config.host_name = avahi_strdup(host_label(st_->service->host_name).c_str());
    }
    if (st_->restricted)
      config.allow_interfaces = avahi_string_list_add(nullptr, st_->allowed_interface.c_str());
    int error = 0;
    {
      MarkNewDescriptorsCloseOnExec marked;
      st_->server = avahi_server_new(avahi_threaded_poll_get(st_->poll), &config, on_server,
                                     st_.get(), &error);
    }
    avahi_server_config_free(&config);
    if (!st_->server) return fail("{}", avahi_error_text(error));
    // The thread starts only now: a socket watch added while its poll() waits would be
    // dispatched before being polled, which the event loop treats as a broken invariant.
    // It takes the poll's lock first, so it runs once the caller lets go of it.
    if (avahi_threaded_poll_start(st_->poll) < 0) {
      avahi_server_free(st_->server);
      st_->server = nullptr;
      return fail("the responder's thread could not be started");
    }
    return {};
  }

  static std::string host_label(std::string_view host_name) {
    auto dot = host_name.find('.');
    return std::string(host_name.substr(0, dot));
  }

  std::shared_ptr<State> st_;
  std::shared_future<void> ended_ = st_->ended.get_future().share();
};

}  // namespace

Result<std::shared_ptr<MdnsResponder>> create_mdns_responder() {
  static std::once_flag log_once;
  std::call_once(log_once, [] { avahi_set_log_function(log_from_avahi); });
  auto st = std::make_shared<State>();
  {
    MarkNewDescriptorsCloseOnExec marked;
    st->poll = avahi_threaded_poll_new();
  }
  if (!st->poll) return fail("the responder's event loop could not be made");
  return std::shared_ptr<MdnsResponder>(std::make_shared<AvahiResponder>(std::move(st)));
}

}  // namespace vyr_core::sync
