// The bench page: one IPC call as soon as this script runs (the first call,
// whose arrival the native side times), then sequential round trips timed
// here, then one last call carrying the figures.
(function () {
  "use strict";
  const ROUND_TRIPS = 1000;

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
      await invoke("bench_report", { firstCallAtMs: firstCallAtMs, samples: samples });
    })
    .catch(fail);
})();
