// The bench page. In order:
// 1. one IPC call as soon as this script runs (the first call, whose arrival
//    the native side times), then 1,000 sequential round trips of bench_ping;
// 2. in the layer only (the bare program has no desktop commands): one lead
//    call and 1,000 sequential calls each of desktop_bootstrap_state and
//    desktop_set_shell_metrics, answered by the program's real dispatcher;
// 3. 1,000 "desktop:window-state" events sent by the native side at once,
//    counted by the page's listener;
// 4. 100 rounds of 100 commands and 100 events, with the native side noting
//    its peak memory after the first round and after the last;
// then one last call carrying the page's own round-trip samples.
(function () {
  "use strict";
  const ROUND_TRIPS = 1000;
  const DESKTOP_CALLS = 1000;
  const EVENTS = 1000;
  const MEMORY_ROUNDS = 100;
  const MEMORY_ROUND_SIZE = 100;

  // The program's bridge where there is one; otherwise the same request the
  // bridge makes (a bare program has no bridge of its own).
  const bridge = window.__KESTRUNE_IPC__;
  const invoke = bridge
    ? bridge.invoke
    : function (command, args) {
        const init = { method: "POST", cache: "no-store", body: JSON.stringify(args || {}) };
        return fetch("ipc://localhost/" + encodeURIComponent(command), init).then(function (response) {
          return response.text().then(function (text) {
            const value = text.length > 0 ? JSON.parse(text) : null;
            if (response.ok) return value;
            throw value;
          });
        });
      };

  function fail(error) {
    // Tell the native side, which then exits with an error instead of waiting.
    invoke("bench_failed", { message: String(error && error.message ? error.message : error) });
  }

  // The window-state events: through the bridge's listener in the layer; in
  // the bare program, a function the native side calls by script evaluation.
  // Both end in onWindowState with the event's payload.
  let expectedEvents = 0;
  let receivedEvents = 0;
  let eventsDone = null;
  function onWindowState(payload) {
    if (!payload || typeof payload.maximized !== "boolean" || typeof payload.focused !== "boolean") {
      fail(new Error("unexpected window-state payload " + JSON.stringify(payload)));
      return;
    }
    receivedEvents += 1;
    if (receivedEvents === expectedEvents && eventsDone) {
      const done = eventsDone;
      eventsDone = null;
      done();
    }
  }
  function startListening() {
    if (bridge) {
      return bridge.listen("desktop:window-state", function (event) {
        onWindowState(event.payload);
      });
    }
    Object.defineProperty(window, "__benchWindowState", { value: onWindowState });
    return Promise.resolve();
  }
  // Asks the native side for `count` events sent at once; resolves when the
  // last has reached the listener, after telling the native side so.
  function receiveEvents(count) {
    return new Promise(function (resolve) {
      receivedEvents = 0;
      expectedEvents = count;
      eventsDone = resolve;
      invoke("bench_emit", { count: count }).catch(fail);
    }).then(function () {
      return invoke("bench_events_done", { count: count });
    });
  }

  const metrics = { activeAgents: 1, attentionCount: 0, attentionUrgent: false, attentionFailures: 0 };

  async function desktopCalls(command, args, check) {
    // The lead call, from whose arrival the native side times the first of the 1,000.
    check(await invoke(command, args));
    for (let n = 1; n <= DESKTOP_CALLS; n++) check(await invoke(command, args));
  }
  function checkBootstrap(answer) {
    if (!answer || !answer.capabilities || !answer.connection) {
      throw new Error("unexpected bootstrap state " + JSON.stringify(answer));
    }
  }
  function checkNull(answer) {
    if (answer !== null) throw new Error("unexpected answer " + JSON.stringify(answer));
  }

  async function memoryRound() {
    for (let n = 0; n < MEMORY_ROUND_SIZE; n++) {
      if (!bridge) {
        const answer = await invoke("bench_ping", { n: n });
        if (!answer || answer.pong !== n) throw new Error("unexpected answer to a ping");
      } else if (n % 2 === 0) {
        checkBootstrap(await invoke("desktop_bootstrap_state"));
      } else {
        checkNull(await invoke("desktop_set_shell_metrics", metrics));
      }
    }
    await receiveEvents(MEMORY_ROUND_SIZE);
  }

  const firstCallAtMs = performance.now();
  invoke("bench_ping", { n: 0 })
    .then(async function () {
      const samples = new Array(ROUND_TRIPS);
      for (let n = 1; n <= ROUND_TRIPS; n++) {
        const started = performance.now();
        const answer = await invoke("bench_ping", { n: n });
        samples[n - 1] = performance.now() - started;
        if (!answer || answer.pong !== n) throw new Error("unexpected answer to call " + n);
      }
      if (bridge) {
        await desktopCalls("desktop_bootstrap_state", {}, checkBootstrap);
        await desktopCalls("desktop_set_shell_metrics", metrics, checkNull);
      }
      await startListening();
      await receiveEvents(EVENTS);
      for (let round = 1; round <= MEMORY_ROUNDS; round++) {
        await memoryRound();
        if (round === 1) await invoke("bench_memory_mark", { rounds: round });
      }
      await invoke("bench_memory_mark", { rounds: MEMORY_ROUNDS });
      await invoke("bench_report", { firstCallAtMs: firstCallAtMs, samples: samples });
    })
    .catch(fail);
})();
