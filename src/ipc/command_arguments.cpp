/*
 * Finds a command by its name in command_arguments::kAll and reads its named arguments through
 * read_arguments. The values are discarded; only success or the first failure's text is kept.
 */
#include "ipc/command_arguments.hpp"

namespace kestrune {

namespace {

template <class... Specs>
platform::Result<void> read_listed(const platform::IpcCall& call,
                                   const std::tuple<Specs...>& specs) {
  // Expands the command's tuple of argument kinds into read_arguments.
  auto values =
      std::apply([&](const auto&... spec) { return read_arguments(call, spec...); }, specs);
  if (!values) return platform::fail(values.error());
  return platform::success();
}

}  // namespace

std::optional<platform::Result<void>> read_command_arguments(const platform::IpcCall& call) {
  std::optional<platform::Result<void>> read;
  std::apply(
      [&](const auto&... command) {
        // Exact bytes, as the dispatcher matches them; the first match reads.
        (void)((command.name == call.command && (read = read_listed(call, command.specs), true)) ||
               ...);
      },
      command_arguments::kAll);
  return read;
}

}  // namespace kestrune
