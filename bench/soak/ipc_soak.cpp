// The program's setup in a real application under a virtual display, with a
// page of the soak's own that calls the real dispatcher over the IPC bridge:
// a mix of valid and invalid calls (wrong types, unknown values, an unknown
// command), interleaved with window toggles, each of which sends the page one
// "desktop:window-state" event. It prints whether every call settled, how
// many events arrived, and the process's resident memory through the run.
// Nothing here fails on a figure; a hang or a crash shows as one.
//
// Usage: kestrune-soak-ipc [--batches N]   (N batches of 1,000 mixed calls
// and 1,000 toggles; 100 by default). Run under a display (bench/soak/run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "program/program_harness.hpp"

namespace {

using platform::Json;

// The resident set of this process, the UI process, in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One batch: `count` mixed calls and `count` toggles, `in_flight` of each at a
// time; then a wait (bounded) until the events of the toggles have arrived.
// Answers the batch's counts as JSON.
std::string batch_script(int count, int in_flight) {
  return R"JS(
const ipc = window.__KESTRUNE_IPC__;
const s = window.__soak || (window.__soak = {events: 0, listening: false});
if (!s.listening) {
  await ipc.listen('desktop:window-state', () => { s.events++; });
  s.listening = true;
}
const count = )JS" + std::to_string(count) + R"JS(, inFlight = )JS" + std::to_string(in_flight) + R"JS(;
const mixed = [
  () => ipc.invoke('desktop_set_shell_metrics', {activeAgents: 1, attentionCount: 0, attentionUrgent: false, attentionFailures: 0}),
  () => ipc.invoke('desktop_set_shell_metrics', {activeAgents: -1, attentionCount: 'x', attentionUrgent: false, attentionFailures: 0}),
  () => ipc.invoke('desktop_bootstrap_state', {}),
  () => ipc.invoke('desktop_set_appearance', {preference: 'purple', resolved: 'dark', uiZoom: 1}),
  () => ipc.invoke('desktop_no_such_command', {}),
  () => ipc.invoke('kestrune_window_is_maximized', {}),
  () => ipc.invoke('desktop_set_window_prefs', {keepAwake: 'sometimes'}),
  () => ipc.invoke('desktop_set_snap_maximize_rect', {enabled: 'yes', viewportWidth: 1, viewportHeight: 1, scale: 1}),
  () => ipc.invoke('desktop_set_appearance', {preference: 'system', resolved: 'light', uiZoom: 'big'}),
  () => ipc.invoke('desktop_send_notification', {id: 7}),
];
const r = {calls: 0, resolved: 0, rejected: 0, settledTwice: 0, hung: 0, toggles: 0, toggleFailed: 0};
const eventsBefore = s.events;
function track(promise, isToggle) {
  let settled = 0;
  r.calls++;
  const once = (ok) => {
    settled++;
    if (settled > 1) { r.settledTwice++; return; }
    if (ok) r.resolved++; else r.rejected++;
    if (isToggle) { if (ok) r.toggles++; else r.toggleFailed++; }
  };
  const tracked = Promise.resolve(promise).then(() => once(true), () => once(false));
  // A call that has not settled within 10 s counts as hung.
  return Promise.race([tracked.then(() => true),
                       new Promise((done) => setTimeout(() => done(false), 10000))])
      .then((settledInTime) => { if (!settledInTime) r.hung++; });
}
for (let start = 0; start < count; start += inFlight) {
  const wave = [];
  for (let i = start; i < Math.min(count, start + inFlight); i++) {
    wave.push(track(mixed[i % mixed.length](), false));
    wave.push(track(ipc.invoke('kestrune_window_toggle_maximize', {}), true));
  }
  await Promise.all(wave);
}
const waitUntil = Date.now() + 5000;
while (s.events - eventsBefore < r.toggles && Date.now() < waitUntil) {
  await new Promise((done) => setTimeout(done, 5));
}
r.events = s.events - eventsBefore;
return r;
)JS";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No session bus, whatever the session names: its figures must not depend
  // on the desktop's bus, nor on GTK and WebKit trying to start one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  int batches = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--batches" && i + 1 < argc) {
      batches = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kestrune-soak-ipc [--batches N]\n");
      return 2;
    }
  }
  if (batches < 1) return 2;
  constexpr int kPerBatch = 1000;
  constexpr int kInFlight = 50;
  constexpr int kMemoryMarkBatch = 10;  // after the first 10,000 of each

  kestrune::test::ProgramEnvironment environment;
  environment.SetUp();
  std::printf("IPC soak: %d batches of %d mixed calls and %d window toggles (%d of each in flight)\n",
              batches, kPerBatch, kPerBatch, kInFlight);
  std::fflush(stdout);
  int status = 0;
  {
    kestrune::test::Program program = kestrune::test::start_program({});
    if (!program.main || !kestrune::test::page_ready(program)) {
      std::printf("the program's page did not get ready\n");
      environment.TearDown();
      return 1;
    }
    long calls = 0, resolved = 0, rejected = 0, twice = 0, hung = 0, toggles = 0, toggle_failed = 0;
    long events = 0;
    long missing_events = 0;
    long mark_kib = -1;
    long highest_after_mark = -1;
    const long start_kib = resident_kib();
    const auto started = std::chrono::steady_clock::now();
    const std::string script = batch_script(kPerBatch, kInFlight);
    for (int batch = 1; batch <= batches; ++batch) {
      const Json r = program.run(script);
      if (!r.is_object() || r.contains("error")) {
        std::printf("batch %d failed: %s\n", batch, r.dump().c_str());
        status = 1;
        break;
      }
      calls += r.value("calls", 0L);
      resolved += r.value("resolved", 0L);
      rejected += r.value("rejected", 0L);
      twice += r.value("settledTwice", 0L);
      hung += r.value("hung", 0L);
      toggles += r.value("toggles", 0L);
      toggle_failed += r.value("toggleFailed", 0L);
      events += r.value("events", 0L);
      missing_events += std::max(0L, r.value("toggles", 0L) - r.value("events", 0L));
      const long kib = resident_kib();
      if (batch == kMemoryMarkBatch) mark_kib = kib;
      if (batch > kMemoryMarkBatch) highest_after_mark = std::max(highest_after_mark, kib);
      if (batch % 10 == 0 || batch == batches) {
        std::printf("  after %6d mixed calls: %ld calls settled, %ld events, resident %ld KiB\n",
                    batch * kPerBatch, resolved + rejected, events, kib);
        std::fflush(stdout);
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\nCalls: %ld (%ld resolved, %ld rejected), settled twice %ld, unsettled after 10 s %ld\n",
                calls, resolved, rejected, twice, hung);
    std::printf("Toggles answered: %ld (failed %ld); window-state events received: %ld; "
                "events short of the toggles: %ld\n",
                toggles, toggle_failed, events, missing_events);
    std::printf("Time: %.1f s (%.0f calls/s)\n", seconds, static_cast<double>(calls) / seconds);
    std::printf("Resident memory of the UI process: at start %ld KiB, after %d,000 of each %ld KiB",
                start_kib, kMemoryMarkBatch, mark_kib);
    if (highest_after_mark >= 0) {
      std::printf(", highest afterwards %ld KiB (growth %.2f MiB; within 5 MiB: %s)", highest_after_mark,
                  static_cast<double>(highest_after_mark - mark_kib) / 1024.0,
                  highest_after_mark - mark_kib <= 5 * 1024 ? "yes" : "NO");
    }
    std::printf("\nThe program is still running: %s\n", program.main->url().ok() ? "yes" : "NO");
    std::fflush(stdout);
    // The supervisor waits for a quit that no one sends here: leave without
    // taking the application down piece by piece.
    environment.TearDown();
    std::_Exit(status);
  }
}
