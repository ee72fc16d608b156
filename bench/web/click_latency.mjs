#!/usr/bin/env node
// Click-to-picture latency of the web controller: from a click on the page's canvas to the
// first drawn frame that shows its effect, with the real relay, the real agent at its 10 fps
// pacing and Chromium, all on loopback. The desktop is the browser tests' X client, which
// changes the colour of its centre square on every button press.
//
//   node bench/web/click_latency.mjs [--build DIR] [--clicks N]
//
// DIR is a build folder with orvi-relay, orvi-agent-helper and orvi_x_test_client built
// (default: build). Needs Xvfb, /usr/bin/chromium and tests/web/node_modules (npm ci there).

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadavg } from 'node:os';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}
const build = path.resolve(repo, option('--build', 'build'));
const clicks = Number(option('--clicks', '50'));
const TARGET_P50_MS = 150;

process.env.ORVI_RELAY_BINARY ||= path.join(build, 'relay/orvi-relay');
process.env.ORVI_AGENT_BINARY ||= path.join(build, 'agent/orvi-agent-helper');
process.env.ORVI_X_TEST_CLIENT ||= path.join(build, 'tests/web/orvi_x_test_client');
process.env.ORVI_WEB_ROOT ||= path.join(repo, 'relay/web');

const { Stack, launchChromium, openController, logIn, waitForFrames, pagePointOf, sleep } =
  await import('../../tests/web/harness.mjs');

function percentile(sorted, p) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

console.log(`load average at start: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
const stack = await Stack.start({ screen: '1600x900x24' });
const browser = await launchChromium();
try {
  const { page } = await openController(browser, stack);
  await logIn(page, stack.deviceId, stack.code);
  await waitForFrames(page, 10, 0, 30000);

  // In the page: the time of each press, and the first drawn frame after it whose centre
  // pixel differs from the colour it had at the press.
  await page.evaluate(() => {
    const canvas = document.getElementById('canvas');
    const g = canvas.getContext('2d');
    const centre = () => {
      const d = g.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
      return [d[0], d[1], d[2]];
    };
    window.__bench = { pending: null, results: [] };
    canvas.addEventListener('pointerdown', (e) => {
      window.__bench.pending = { t0: e.timeStamp, before: centre() };
    }, { capture: true });
    canvas.addEventListener('orvi:frame-drawn', () => {
      const p = window.__bench.pending;
      if (!p) return;
      const now = centre();
      const moved = now.reduce((s, c, i) => s + Math.abs(c - p.before[i]), 0);
      if (moved > 120) {
        window.__bench.results.push(performance.now() - p.t0);
        window.__bench.pending = null;
      }
    });
  });

  const at = await pagePointOf(page, 160, 600);
  const samples = [];
  for (let i = 0; i < clicks; i++) {
    await page.mouse.click(at.x, at.y);
    await page.waitForFunction((n) => window.__bench.results.length > n, samples.length, { timeout: 10000 });
    samples.push(await page.evaluate(() => window.__bench.results.at(-1)));
    // A spread of waits so that clicks fall at every point of the 100 ms capture cycle,
    // longer than a double click so that the device sees single clicks.
    await sleep(550 + Math.random() * 100);
  }
  const sorted = [...samples].sort((a, b) => a - b);
  const mean = samples.reduce((s, v) => s + v, 0) / samples.length;
  const p50 = percentile(sorted, 50);
  const p95 = percentile(sorted, 95);
  console.log(`clicks: ${samples.length}`);
  console.log(`click to picture  min ${sorted[0].toFixed(1)} ms  p50 ${p50.toFixed(1)} ms  ` +
              `p95 ${p95.toFixed(1)} ms  max ${sorted.at(-1).toFixed(1)} ms  mean ${mean.toFixed(1)} ms`);
  console.log(`${p50 < TARGET_P50_MS ? 'PASS' : 'MISS'} p50 ${p50.toFixed(1)} ms, target under ${TARGET_P50_MS} ms`);
} finally {
  await browser.close();
  await stack.stop();
  console.log(`load average at end: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
}
