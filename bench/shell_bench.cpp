// The window shell's overheads, on a private display (run under xvfb-run -a), each as a
// ratio to the bare toolkit path measured in the same run:
//   command round trip  page -> shell -> dispatcher -> runtime -> reply, against a handler
//                       that answers on the main thread (limit 1.3)
//   events              1,000 emits against 1,000 direct calls of the page's receiver
//                       (limit 1.2)
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "dispatcher.h"
#include "json/read.h"
#include "runtime/runtime.h"
#include "shell.h"
#include "test_page.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEvents = 1000;
// Each kind of phase is timed this many times. Phases alternate, so emits and bare calls meet
// similar conditions, and the report takes the best of each kind.
constexpr int kRounds = 5;
// A function body, not a whole script: event, id and payload are its arguments, filled from the
// dictionary built in bare_emit, so the names must match those keys. The payload crosses as text
// and is parsed in the page.
constexpr const char* kReceiver =
    "const r = window.__vyrReceive; if (typeof r === 'function') r({event, id, payload: "
    "JSON.parse(payload)});";

// Walks GTK's toplevel windows and returns the first whose direct child is a web view, or null if
// there is none. Only the list is freed, because GTK keeps ownership of the windows in it. GTK
// calls belong on the main thread.
WebKitWebView* find_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

void bare_emit(WebKitWebView* view, std::uint64_t id) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string("bench"));
  g_variant_builder_add(&b, "{sv}", "id", g_variant_new_uint64(id));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(R"({"n":1})"));
  // The length -1 marks a null-terminated body, and the null world name selects the page's own
  // script world, where window.__vyrReceive is visible. With no callback the result is dropped, so
  // the call does not wait for the page.
  webkit_web_view_call_async_javascript_function(view, kReceiver, -1, g_variant_builder_end(&b),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A JSON number may be held as an unsigned integer or as a double, so both kinds are accepted.
// Anything else counts as 0.
double number(const vyr_core::json::Value& v) {
  switch (v.kind()) {
    case vyr_core::json::Kind::kU64:
      return static_cast<double>(v.as_u64());
    case vyr_core::json::Kind::kDouble:
      return v.as_double();
    default:
      return 0;
  }
}

// Smallest number in the array under the key: [5.5, 4, 6] gives 4. A missing key or an empty array
// leaves 1e300.
double best_ms(const vyr_core::json::Value& v, const char* key) {
  double best = 1e300;
  if (const auto* list = v.find(key)) {
    for (const auto& x : list->as_array()) best = std::min(best, number(x));
  }
  return best;
}

}  // namespace

int main() {
  // RTLD_NOW resolves the module's symbols here, so an unresolved function fails at load with a
  // message rather than in the middle of a measurement. The module is never closed, since the
  // shell's code lives in it.
  void* module = dlopen(VYR_SHELL_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<vyr_shell::ShellEntry>(dlsym(module, vyr_shell::kShellEntryName));
  vyr_shell::ShellConfig config;
  config.window_label = "main";
  config.window_title = "Vyr";
  config.csp = vyr_desktop::testing::page_policy();
  config.assets = vyr_desktop::testing::test_page_lookup();
  config.start_path = "/test/bench.html";
  // A phase sends its 1,000 events in one loop without returning to the main loop, so the queue
  // must hold at least that burst; 4,000 leaves room to spare.
  config.max_queued_events = 4 * kEvents;
  vyr_shell::Shell* shell = entry(&config);
  if (shell == nullptr) return 1;

  vyr_core::runtime::Runtime runtime;
  auto registry = std::make_shared<vyr_desktop::CommandRegistry>();
  registry->add(
      "list_lan_ips",
      [](vyr_desktop::CommandContext,
         vyr_desktop::CommandArgs) -> boost::asio::awaitable<vyr_desktop::CommandOutcome> {
        // The same text as the bare answer, with no work before it, so the two round trips differ
        // by the path and not by the handler.
        co_return std::string("null");
      });
  vyr_desktop::CommandDispatcher dispatcher(registry, runtime.executor(), shell);

  double bare_rt = 0, dispatched_rt = 0;
  int n = 0;
  std::vector<double> emit_ms, bare_ms;
  int phase = 0;  // even: shell emits, odd: bare calls
  Clock::time_point started;
  std::uint64_t next_id = 1u << 20;
  WebKitWebView* view = nullptr;

  // Restarts the clock before the first event, so a phase's time includes the sending. Both paths
  // carry the same name and payload. Odd phases use the view, which must have been found by then.
  auto start_phase = [&] {
    started = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      if (phase % 2 == 0) {
        shell->emit("bench", R"({"n":1})");
      } else {
        bare_emit(view, next_id++);
      }
    }
  };

  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [] { return std::optional<std::string>(); };
  // Answers the bench's own three commands here and hands every other name to the dispatcher.
  // Returning true marks the call as taken.
  handlers.on_command = [&](vyr_shell::CommandCall& call) {
    if (call.name == "bare") {
      call.reply(true, "null");
      return true;
    }
    if (call.name == "round-trips") {
      auto v = vyr_core::json::parse_json(call.args_json);
      if (v) {
        // The page reports how many calls each batch made and the batch times in milliseconds. If
        // the arguments do not parse, n stays 0 and main reports failure at the end.
        n = static_cast<int>(number(*v->find("n")));
        bare_rt = best_ms(*v, "bare");
        dispatched_rt = best_ms(*v, "dispatched");
      }
      call.reply(true, "null");
      // The page says ready right after this answer; the event phases start then.
      std::thread([&] {
        // The wait happens on a thread of its own so that the main loop keeps running meanwhile;
        // post then hands the GTK work back to the shell.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shell->post([&] {
          view = find_view();
          start_phase();
        });
      }).detach();
      return true;
    }
    if (call.name == "count") {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      (phase % 2 == 0 ? emit_ms : bare_ms).push_back(ms);
      call.reply(true, "null");
      // The increment comes before start_phase, which reads the parity to choose the next path.
      // Phases 0 to 9 run, five of each kind, and the tenth count brings phase to 10 and ends the
      // run.
      if (++phase < 2 * kRounds) {
        start_phase();
      } else {
        shell->exit(0);
      }
      return true;
    }
    return dispatcher.invoke_command_dispatch(call);
  };
  int code = shell->run(std::move(handlers));
  // These checks also guard the lines below: min_element needs a non-empty list, and the per-call
  // figures divide by n.
  if (code != 0 || emit_ms.empty() || bare_ms.empty() || n == 0) {
    std::fprintf(stderr, "the bench page did not finish\n");
    return 1;
  }
  // The minimum is used because interference from the rest of the machine only adds time.
  double emit_best = *std::min_element(emit_ms.begin(), emit_ms.end());
  double bare_best = *std::min_element(bare_ms.begin(), bare_ms.end());
  // The times are for n calls together: 50 ms for 200 calls prints as 1000 * 50 / 200 = 250 us.
  // The limits are only printed; exceeding them does not change the exit code.
  std::printf("command round trip: bare %.1f us, dispatched %.1f us, ratio %.2f (limit 1.30)\n",
              1000 * bare_rt / n, 1000 * dispatched_rt / n, dispatched_rt / bare_rt);
  std::printf("1,000 events: bare calls %.2f ms, emits %.2f ms, ratio %.2f (limit 1.20)\n",
              bare_best, emit_best, emit_best / bare_best);
  return 0;
}
