/*
 * Assembles the application context, and can run a context builder on a thread with a larger
 * stack. The builder is passed in as a function, so the thread code does not depend on
 * generate_app_context. Job and result travel through one struct on the caller's stack, which the
 * caller keeps alive by joining the thread before it returns.
 */
#include "app_context.h"

#include <pthread.h>

#include <memory>
#include <utility>

namespace vyr_desktop {
namespace {

constexpr std::size_t kContextStack = 8u << 20;

// A 32 x 32 disc in the accent colour on transparency: the icon has no file to come from
// until the page's bundle brings its own.
WindowIcon make_default_icon() {
  WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Doubled coordinates keep the centre, 15.5, in whole numbers; the radius of 15 becomes 30.
      // In row 15, x = 0 gives 961 + 1, above 900, and stays transparent, while x = 1 gives 841 +
      // 1 and is painted.
      int dx = 2 * x - 31, dy = 2 * y - 31;
      if (dx * dx + dy * dy > 30 * 30) continue;
      std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      p[0] = 0x7c, p[1] = 0x3a, p[2] = 0xed, p[3] = 0xff;
    }
  }
  return icon;
}

struct ThreadJob {
  std::function<vc::Result<ApplicationContext>()> make;
  std::optional<vc::Result<ApplicationContext>> result;
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  job->result.emplace(job->make());
  return nullptr;
}

}  // namespace

ApplicationContext generate_app_context() {
  ApplicationContext ctx;
  ctx.windows.push_back(WindowConfig{});
  ctx.csp = std::string(kPageCsp);
  ctx.default_window_icon = make_default_icon();
  ctx.grants = context::resolve_grant_table(context::permission_catalogs());
  return ctx;
}

vc::Result<ApplicationContext> build_context_on_big_stack(
    std::function<vc::Result<ApplicationContext>()> make) {
  ThreadJob job{std::move(make), std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return vc::fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  bool made = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
              pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return vc::fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // run_job fills the result before its thread ends, so after the join the optional holds a value.
  return std::move(*job.result);
}

std::optional<std::size_t> current_thread_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::nullopt;
  std::size_t size = 0;
  int rc = pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return size;
}

}  // namespace vyr_desktop
