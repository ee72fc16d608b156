#!/usr/bin/env node
// Click-to-picture latency of the web controller with the host app's capture and input
// (orvi-host's Linux stand-in supervising the agent in bridge mode) against the agent's own
// (orvi-agent-helper grabbing and clicking by itself), in one run: the two take turns, each on
// a fresh stack and a fresh browser, with the measure of click_latency.mjs.
//
//   node bench/web/host_click_latency.mjs [--build DIR] [--rounds N] [--clicks N]
//
// DIR is a build folder with orvi-relay, orvi-agent-helper, orvi-host, orvi-agent-mac-bridge
// and orvi_x_test_client built (default: build). Needs Xvfb, /usr/bin/chromium and
// tests/web/node_modules (npm ci there).

import { clickOptions, clickAndWatch, percentile, printLoad } from './click_bench.mjs';
import { Stack, HostStack, launchChromium, openController, logIn, waitForFrames } from '../../tests/web/harness.mjs';

const TARGET_MS = 150;
const HOST_MARGIN_MS = 20;

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

const { clicks } = clickOptions();
const rounds = Number(option('--rounds', '2'));

const kinds = {
  agent: { label: "agent's own capture", start: () => Stack.start({ screen: '1600x900x24' }) },
  host: { label: 'orvi-host capture', start: () => HostStack.start({ screen: '1600x900x24' }) },
};

function summary(samples) {
  const sorted = samples.map((s) => s.ms).sort((a, b) => a - b);
  return { n: sorted.length, min: sorted[0], p50: percentile(sorted, 50), p95: percentile(sorted, 95), max: sorted.at(-1) };
}

function line(label, s) {
  return `${label.padEnd(22)} clicks ${String(s.n).padStart(3)}  min ${s.min.toFixed(1)}  p50 ${s.p50.toFixed(1)}  ` +
         `p95 ${s.p95.toFixed(1)}  max ${s.max.toFixed(1)} ms`;
}

async function runOnce(kind) {
  const stack = await kinds[kind].start();
  const browser = await launchChromium();
  try {
    const { page } = await openController(browser, stack);
    await logIn(page, stack.deviceId, stack.code);
    await waitForFrames(page, 1, 0, 30000);
    return await clickAndWatch(page, clicks);
  } finally {
    await browser.close();
    await stack.stop();
  }
}

printLoad('start');
const pooled = { agent: [], host: [] };
for (let round = 1; round <= rounds; round++) {
  for (const kind of ['agent', 'host']) {
    const samples = await runOnce(kind);
    pooled[kind].push(...samples);
    console.log(line(`round ${round} ${kind}`, summary(samples)));
  }
}
printLoad('end');

const agent = summary(pooled.agent);
const host = summary(pooled.host);
console.log('\nclick to picture, pooled over all rounds:');
console.log(line(kinds.agent.label, agent));
console.log(line(kinds.host.label, host));
console.log(`host - agent p50 ${(host.p50 - agent.p50).toFixed(1)} ms`);
console.log(`${host.p50 <= agent.p50 + HOST_MARGIN_MS ? 'PASS' : 'MISS'} host p50 ${host.p50.toFixed(1)} ms, ` +
            `target at most the agent's ${agent.p50.toFixed(1)} + ${HOST_MARGIN_MS} ms`);
for (const kind of ['agent', 'host']) {
  const s = kind === 'agent' ? agent : host;
  console.log(`${s.p50 < TARGET_MS ? 'PASS' : 'MISS'} ${kind} p50 ${s.p50.toFixed(1)} ms, target under ${TARGET_MS} ms`);
}
