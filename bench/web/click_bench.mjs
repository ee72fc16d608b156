// What the click benches of this folder share: their options, the stack they run on, the
// clicks and the click-to-picture figure.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadavg } from 'node:os';

import { pagePointOf, sleep } from '../../tests/web/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const TARGET_P50_MS = 150;

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

// --build DIR (default build) names the programs the harness starts; returns --clicks N.
export function clickOptions() {
  const build = path.resolve(repo, option('--build', 'build'));
  process.env.ORVI_RELAY_BINARY ||= path.join(build, 'relay/orvi-relay');
  process.env.ORVI_AGENT_BINARY ||= path.join(build, 'agent/orvi-agent-helper');
  process.env.ORVI_X_TEST_CLIENT ||= path.join(build, 'tests/web/orvi_x_test_client');
  process.env.ORVI_HOST_BINARY ||= path.join(build, 'host/shell/orvi-host');
  process.env.ORVI_MAC_BRIDGE_AGENT ||= path.join(build, 'tests/orvi-agent-mac-bridge');
  process.env.ORVI_WEB_ROOT ||= path.join(repo, 'relay/web');
  return { clicks: Number(option('--clicks', '50')) };
}

export function percentile(sorted, p) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

// CLOCK_MONOTONIC in µs, the clock of the agent's and the relay's trace lines.
export function monotonicUs() {
  return Number(process.hrtime.bigint() / 1000n);
}

// The CLOCK_MONOTONIC µs at the page's performance.now() 0, from the round trip that took
// least time, and that round trip's half (the figure's uncertainty).
export async function pageClockOffset(page) {
  let best = null;
  for (let i = 0; i < 30; i++) {
    const before = monotonicUs();
    const at = await page.evaluate(() => performance.now());
    const after = monotonicUs();
    if (!best || after - before < best.spreadUs * 2) {
      best = { offsetUs: (before + after) / 2 - at * 1000, spreadUs: (after - before) / 2 };
    }
  }
  return best;
}

export function printLoad(when) {
  console.log(`load average at ${when}: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
}

// Clicks the canvas `clicks` times and returns, per click, { ms, downAt, shownFrame }: from the
// `pointerdown` to the end of drawing the first frame whose centre pixel changed (the X client
// changes the colour of its centre square on every press), the press's performance.now()
// time in the page, and that frame's number.
export async function clickAndWatch(page, clicks) {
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
    canvas.addEventListener('orvi:frame-drawn', (e) => {
      const p = window.__bench.pending;
      if (!p) return;
      const now = centre();
      const moved = now.reduce((s, c, i) => s + Math.abs(c - p.before[i]), 0);
      if (moved > 120) {
        window.__bench.results.push({
          ms: performance.now() - p.t0,
          downAt: p.t0,
          shownFrame: e.detail.frameId,
        });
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
  return samples;
}

// min, p50, p95, max and mean of the samples, and the verdict on p50.
export function printClickToPicture(samples) {
  const sorted = samples.map((s) => s.ms).sort((a, b) => a - b);
  const mean = sorted.reduce((s, v) => s + v, 0) / sorted.length;
  const p50 = percentile(sorted, 50);
  const p95 = percentile(sorted, 95);
  console.log(`clicks: ${sorted.length}`);
  console.log(`click to picture  min ${sorted[0].toFixed(1)} ms  p50 ${p50.toFixed(1)} ms  ` +
              `p95 ${p95.toFixed(1)} ms  max ${sorted.at(-1).toFixed(1)} ms  mean ${mean.toFixed(1)} ms`);
  console.log(`${p50 < TARGET_P50_MS ? 'PASS' : 'MISS'} p50 ${p50.toFixed(1)} ms, target under ${TARGET_P50_MS} ms`);
}
