#include "ipc/invoke_handler.hpp"

namespace kestrune {

platform::InvokeHandler make_invoke_handler() {
  // The desktop commands join this table as they are built.
  return [](platform::IpcCall) { return false; };
}

}  // namespace kestrune
