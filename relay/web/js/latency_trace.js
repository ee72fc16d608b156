// Latency tracing for bench/web/latency_budget.mjs, off unless the page is opened with
// ?latency-trace. Then each traced event is kept in window.__orviLatencyTrace as
// [name, id, performance.now() milliseconds]; the bench maps those to the wall clock (in
// Chromium, performance.timeOrigin and Date.now() can both be tens of milliseconds off the
// system's clock). Off, a trace point is one test of a constant.

const events = new URLSearchParams(globalThis.location?.search ?? '').has('latency-trace') ? [] : null;
if (events) globalThis.__orviLatencyTrace = events;

export const latencyTracing = events !== null;

// `at`: a performance.now() time, for an event that happened before the call.
export function traceLatency(name, id, at = performance.now()) {
  if (events) events.push([name, id, at]);
}
