// The child side of the service scenarios: a copy of the test executable,
// installed beside the stand-in service, runs the program as its entry does
// (the real setup, the real event loop and its exit code) with a test page,
// and drives it from a thread of its own through one scenario. What it finds
// goes to a report file for the parent test:
//   "FAIL <text>"        a check that did not hold
//   "NOTE <key> <value>" something the parent checks afterwards
//   "CLOSING <ns>"       the steady clock just before the window is closed
//   "CHECKED"            every check before the final close has run
#pragma once

#include <string>
#include <vector>

namespace kestrune::scenario {

// The environment variable that names the report file.
inline constexpr const char* kReportVariable = "KESTRUNE_SCENARIO_REPORT";
// The pid of a service the parent started itself (existing-service scenarios).
inline constexpr const char* kExistingPidVariable = "KESTRUNE_SCENARIO_EXISTING_PID";
// The file the services of the program wait for before they get ready (the
// stand-in's own test option); the child writes it once its page listens.
inline constexpr const char* kReadyGateVariable = "KESTRUNE_WEB_TEST_READY_AFTER_FILE";
// The program's private-state directory (as given on its command line).
inline constexpr const char* kPrivateStateVariable = "KESTRUNE_SCENARIO_PRIVATE_STATE";

// Runs the program through the scenario `name`; never returns when the
// program ends (the event loop ends the process with its exit code). Returns
// 2 at once for an unknown scenario.
int run_child(const std::string& name, double time_scale, std::vector<std::string> program_args);

}  // namespace kestrune::scenario
