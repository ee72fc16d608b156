#!/usr/bin/env node
// Where click-to-picture time goes in the web controller: the set-up of click_latency.mjs
// (real relay, real agent at its 10 fps pacing, Chromium, the browser tests' X client as the
// desktop, all on loopback), with latency tracing switched on in every part:
//
//   - agent and relay: ORVI_LATENCY_TRACE names a file they append "<µs> <event> <id>" lines
//     to (common/latency_trace.h), on CLOCK_MONOTONIC, one clock for all processes;
//   - page: opened with ?latency-trace, it keeps its events in window.__orviLatencyTrace
//     (relay/web/js/latency_trace.js), at performance.now(); the bench finds what that clock
//     reads against CLOCK_MONOTONIC (process.hrtime) through a few page.evaluate round trips.
//
// For each click the events are tied together by the input's inputId and by the first frame
// whose grab started after the agent executed the input. Prints p50 and p95 per stage, then
// the click-to-picture figure of click_latency.mjs.
//
//   node bench/web/latency_budget.mjs [--build DIR] [--clicks N]
//
// DIR is a build folder with orvi-relay, orvi-agent-helper and orvi_x_test_client built
// (default: build). Needs Xvfb, /usr/bin/chromium and tests/web/node_modules (npm ci there).

import path from 'node:path';
import { tmpdir } from 'node:os';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';

import { clickOptions, clickAndWatch, pageClockOffset, percentile, printClickToPicture, printLoad } from './click_bench.mjs';
import { Stack, launchChromium, openController, logIn, waitForFrames } from '../../tests/web/harness.mjs';

const { clicks } = clickOptions();
// Inherited by the relay and the agent the harness starts.
const traceDir = mkdtempSync(path.join(tmpdir(), 'orvi-latency-'));
const traceFile = path.join(traceDir, 'trace.txt');
process.env.ORVI_LATENCY_TRACE = traceFile;

// The stages, each from the event before it; the frame events are those of the frame the
// click is tied to.
const STAGES = [
  ['page.pointerdown', 'page: pointerdown → input sent (on pointerup)'],
  ['page.input-sent', 'page → relay: input forwarded by the relay'],
  ['relay.input-forwarded', 'relay → agent: input received'],
  ['agent.input-received', 'agent: input executed (XTest)'],
  ['agent.input-executed', 'agent: wait for the next grab'],
  ['agent.grab-start', 'agent: grab, scale, encode → frame to socket'],
  ['agent.frame-queued', 'agent → relay: frame received'],
  ['relay.frame-received', 'relay: frame forwarded'],
  ['relay.frame-forwarded', 'relay → page: frame received'],
  ['page.frame-received', 'page: JPEG decoded'],
  ['page.frame-decoded', 'page: drawn'],
  ['page.frame-drawn', null],
];

// Times in µs by event, then by ID.
function indexEvents(lines) {
  const byEvent = new Map();
  for (const [name, id, us] of lines) {
    if (!byEvent.has(name)) byEvent.set(name, new Map());
    const ids = byEvent.get(name);
    if (!ids.has(id)) ids.set(id, us);  // the first, should an ID repeat
  }
  return byEvent;
}

function readTraceFile() {
  if (!existsSync(traceFile)) {
    throw new Error(`nothing in ${traceFile}: orvi-relay and orvi-agent-helper were built without latency tracing`);
  }
  const out = [];
  for (const line of readFileSync(traceFile, 'utf8').split('\n')) {
    const [us, name, id] = line.split(' ');
    if (name && id !== undefined) out.push([name, id, Number(us)]);
  }
  return out;
}

function fmt(ms) {
  return ms.toFixed(1).padStart(8);
}

printLoad('start');
const stack = await Stack.start({ screen: '1600x900x24' });
const browser = await launchChromium();
try {
  const { page } = await openController(browser, stack, { query: '?latency-trace' });
  await logIn(page, stack.deviceId, stack.code);
  await waitForFrames(page, 1, 0, 30000);  // a still desktop sends few frames: the first is enough
  const clockBefore = await pageClockOffset(page);
  const samples = await clickAndWatch(page, clicks);
  const clockAfter = await pageClockOffset(page);

  const offsetUs = (clockBefore.offsetUs + clockAfter.offsetUs) / 2;
  const pageUs = (ms) => offsetUs + ms * 1000;
  const pageEvents = (await page.evaluate(() => window.__orviLatencyTrace))
    .map(([name, id, ms]) => [name, String(id), pageUs(ms)]);
  const events = indexEvents([...readTraceFile(), ...pageEvents]);
  const inputsSent = [...(events.get('page.input-sent') ?? new Map())].sort((a, b) => a[1] - b[1]);
  const grabs = [...(events.get('agent.grab-start') ?? new Map())]
    .map(([id, us]) => [Number(id), us]).sort((a, b) => a[0] - b[0]);

  // Per click with no gap: the time of every event of the chain, in µs. Gaps are counted by
  // the first missing event.
  const chains = [];
  let shownIsTied = 0;
  const gaps = new Map();
  for (const s of samples) {
    const downUs = pageUs(s.downAt);
    const sent = inputsSent.find(([, us]) => us >= downUs);
    const inputId = sent?.[0];
    const executed = inputId && events.get('agent.input-executed')?.get(inputId);
    const frame = executed && grabs.find(([, us]) => us >= executed)?.[0];
    if (frame === s.shownFrame) shownIsTied++;
    const times = [downUs];
    let gap = null;
    for (const [name] of STAGES.slice(1)) {
      const id = name.includes('input') ? inputId : String(frame);
      const us = id === undefined ? undefined : events.get(name)?.get(id);
      if (us === undefined) {
        gap = name;
        break;
      }
      times.push(us);
    }
    if (gap) {
      gaps.set(gap, (gaps.get(gap) ?? 0) + 1);
      continue;
    }
    chains.push({ times, frame });
  }

  console.log(`clicks traced end to end: ${chains.length} of ${samples.length}`);
  for (const [name, n] of gaps) console.log(`  ${n} click(s) without ${name} for their frame or input`);
  console.log(`page clock to CLOCK_MONOTONIC: ±${(Math.max(clockBefore.spreadUs, clockAfter.spreadUs) / 1000).toFixed(2)} ms, ` +
              `moved ${((clockAfter.offsetUs - clockBefore.offsetUs) / 1000).toFixed(2)} ms during the clicks`);
  console.log(`tied frame (first grab after the input ran) is the first frame showing the change ` +
              `in ${shownIsTied} of ${samples.length} clicks`);
  console.log('');
  console.log(`${'stage'.padEnd(50)}  p50 ms    p95 ms`);
  const rows = STAGES.slice(0, -1).map(([, label], i) => {
    const values = chains.map((c) => (c.times[i + 1] - c.times[i]) / 1000).sort((a, b) => a - b);
    return [label, values];
  });
  const wholes = chains.map((c) => (c.times.at(-1) - c.times[0]) / 1000).sort((a, b) => a - b);
  rows.push(['pointerdown → tied frame drawn (sum of the above)', wholes]);
  // Not a stage of the chain: the agent's own write of the frame, within "agent → relay".
  const writes = chains.map((c) => {
    const w = events.get('agent.frame-written')?.get(String(c.frame));
    return w === undefined ? null : (w - c.times[6]) / 1000;
  }).filter((v) => v !== null).sort((a, b) => a - b);
  let sumOfMedians = 0;
  for (const [label, values] of rows) {
    if (!values.length) continue;
    const p50 = percentile(values, 50);
    if (!label.startsWith('pointerdown')) sumOfMedians += p50;
    else console.log('-'.repeat(68));
    console.log(`${label.padEnd(50)}${fmt(p50)}  ${fmt(percentile(values, 95))}`);
  }
  console.log(`${'(sum of the stage medians)'.padEnd(50)}${fmt(sumOfMedians)}`);
  if (writes.length) {
    console.log(`${'(agent: frame to socket → written out)'.padEnd(50)}${fmt(percentile(writes, 50))}  ` +
                `${fmt(percentile(writes, 95))}`);
  }
  console.log('');

  printClickToPicture(samples);
} finally {
  await browser.close();
  await stack.stop();
  rmSync(traceDir, { recursive: true, force: true });
  printLoad('end');
}
