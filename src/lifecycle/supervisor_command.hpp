// Messages to the supervisor thread, the sole receiver of its command channel.
#pragma once

#include <string>
#include <variant>

#include "platform/channel.hpp"

namespace kestrune {

namespace supervisor_command {
struct Shutdown {};
struct NavigationFailed {};
struct PageRendered {};
struct ExistingServiceChoice {
  std::string prompt_id;
  bool use_existing = false;
};
}  // namespace supervisor_command

using SupervisorCommand =
    std::variant<supervisor_command::Shutdown, supervisor_command::NavigationFailed,
                 supervisor_command::PageRendered, supervisor_command::ExistingServiceChoice>;

using CommandSender = platform::Sender<SupervisorCommand>;
using CommandReceiver = platform::Receiver<SupervisorCommand>;

}  // namespace kestrune
