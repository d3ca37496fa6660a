// The tray icon on the desktop's status-notifier host, over the session bus.
#include "platform/tray.hpp"

namespace platform {

Result<Tray> create_tray(const App&, TraySpec) { return fail("no tray host on this desktop"); }

}  // namespace platform
