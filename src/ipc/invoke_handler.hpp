// The command dispatcher: the page's IPC commands by name.
#pragma once

#include "platform/ipc.hpp"

namespace kestrune {

// The one dispatcher registered with the application. Unknown names are left
// unanswered and reported as not handled, so the IPC layer rejects them.
platform::InvokeHandler make_invoke_handler();

}  // namespace kestrune
