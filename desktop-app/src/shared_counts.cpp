// The executable exports its copies of the shared-pointer count functions, and the web
// engine's library, loaded by the window shell, then releases its own shared pointers
// through them. That library is built without run-time type information, so the
// sanitizer's vptr check in those copies reports each of its objects as invalid. This
// object and main's come first at the link, so theirs are the copies kept: both are compiled
// without that one check (desktop-app/CMakeLists.txt), and this one uses both release paths
// so that each copy exists here.
#include <memory>

namespace vyr_desktop {

// Never called: its uses alone make the compiler emit the functions.
void emit_shared_count_functions(std::shared_ptr<int>& strong, std::weak_ptr<int>& weak) {
  strong.reset();
  weak.reset();
}

}  // namespace vyr_desktop
