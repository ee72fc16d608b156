#!/usr/bin/env node
// Our web controller against the stack a user would otherwise pick, x11vnc + websockify +
// noVNC, on the same X test client, the same screen (1600x900x24), the same Chromium and the
// same click-to-picture measure as click_latency.mjs. Runs alternate, ours then the peer, each
// on a fresh stack and a fresh browser; every run also measures the CPU of every process of
// its stack and, after the clicks, a still screen: the browser's CPU and the bytes sent to the
// page. The page reaches each stack through the bench's own delaying proxy (delay_proxy.mjs),
// which counts the bytes of both stacks the same way.
//
//   node bench/web/peer_compare.mjs [--build DIR] [--rounds N] [--clicks N] [--rtt MS] [--static S]
//
// --rounds: runs of each stack (default 2); --clicks: clicks a run (default 50); --rtt: the
// round trip the proxy adds, half each way (default 0); --static: seconds of the still-screen
// phase (default 10). Installs x11vnc, websockify and novnc with apt-get when missing.

import { clickOptions, clickAndWatch, percentile, printLoad } from './click_bench.mjs';
import { DelayProxy } from './delay_proxy.mjs';
import { PeerStack, installPeer, peerVersions } from './peer_stack.mjs';
import { childrenNamed, cpuSeconds } from './proc_cpu.mjs';
import { Stack, launchChromium, openController, logIn, waitForFrames, sleep } from '../../tests/web/harness.mjs';
import { loadavg } from 'node:os';
import { performance } from 'node:perf_hooks';

const SCREEN = '1600x900x24';
const VIEWPORT = { width: 1100, height: 760 };  // openController's, for both pages
const SETTLE_MS = 2000;  // after the last click, before the still screen is measured

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return Number(i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback);
}

const { clicks } = clickOptions();
const rounds = option('--rounds', 2);
const rttMs = option('--rtt', 0);
const staticSeconds = option('--static', 10);

// noVNC draws a framebuffer update into a hidden canvas and copies the changed part to the
// visible one in Display.flip(); flip() is where its pixels reach the page's canvas, as the end
// of our page's draw is where ours do. The hook below wraps flip() and, after a flip that drew
// (one that only queued itself behind a pending image decode draws later), sends the same
// `orvi:frame-drawn` event our page sends after its draw, so that clickAndWatch reads the centre
// pixel at the same point of both pipelines and with the same code. A requestAnimationFrame or
// timer poll of the pixel instead would add its period to the peer's figures only.
function hookNoVncFlip() {
  if (!location.pathname.endsWith('/vnc_lite.html')) return;
  import('/core/display.js').then(({ default: Display }) => {
    const flip = Display.prototype.flip;
    let frameId = 0;
    Display.prototype.flip = function hookedFlip(fromQueue) {
      const queuesItself = this._renderQ.length !== 0 && !fromQueue;
      flip.call(this, fromQueue);
      if (!queuesItself) {
        this._target.dispatchEvent(new CustomEvent('orvi:frame-drawn', { detail: { frameId: ++frameId } }));
      }
    };
  });
}

const ours = {
  name: 'ours',
  async start() {
    const stack = await Stack.start({ screen: SCREEN });
    return {
      stop: () => stack.stop(),
      target: { host: '127.0.0.1', port: stack.port },
      processes: { 'orvi-agent-helper': stack.agent.pid, 'orvi-relay': stack.relay.pid },
      async open(browser, proxy) {
        const { page } = await openController(browser, { url: `http://127.0.0.1:${proxy.port}` },
                                              { viewport: VIEWPORT });
        await logIn(page, stack.deviceId, stack.code);
        await waitForFrames(page, 1, 0, 30000);  // a still desktop sends few frames: the first is enough
        return page;
      },
    };
  },
};

const peer = {
  name: 'peer',
  async start() {
    const stack = await PeerStack.start({ screen: SCREEN });
    return {
      stop: () => stack.stop(),
      target: { host: '127.0.0.1', port: stack.port },
      processes: { x11vnc: stack.x11vnc.pid, websockify: stack.websockify.pid },
      commands: [stack.x11vncCommand, stack.websockifyCommand],
      async open(browser, proxy) {
        const context = await browser.newContext({ viewport: VIEWPORT });
        await context.addInitScript(hookNoVncFlip);
        const page = await context.newPage();
        page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
        // vnc_lite.html connects on load to the WebSocket of the server it came from; scale=true
        // fits the screen into the window, as our page does.
        await page.goto(`http://127.0.0.1:${proxy.port}/vnc_lite.html?scale=true`);
        // clickAndWatch and pagePointOf find the picture by the id of our page's canvas.
        await page.evaluate(() => { document.querySelector('#screen canvas').id = 'canvas'; });
        // Connected and drawn: the whole screen, its centre square still white.
        await page.waitForFunction(() => {
          const c = document.getElementById('canvas');
          if (c.width !== 1600) return false;
          const d = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
          return d[0] > 200 && d[1] > 200 && d[2] > 200;
        }, null, { timeout: 30000 });
        return page;
      },
    };
  },
};

let printedCommands = false;
const chromiumPids = () => childrenNamed(process.pid, 'chromium');
const xServerPids = () => childrenNamed(process.pid, 'Xvfb');

function loadText() {
  return loadavg().map((l) => l.toFixed(2)).join(' ');
}

// CPU seconds of each tree between two readings, and their share of one core over `seconds`.
function cpuLine(before, after, seconds) {
  return Object.keys(after).map((label) => {
    const s = after[label] - (before[label] ?? 0);
    return `${label} ${s.toFixed(2)} s (${((100 * s) / seconds).toFixed(1)}%)`;
  }).join('  ');
}

function spread(ms) {
  const sorted = [...ms].sort((a, b) => a - b);
  return { n: sorted.length, min: sorted[0], p50: percentile(sorted, 50), p95: percentile(sorted, 95) };
}

function spreadText(ms) {
  const s = spread(ms);
  return `clicks ${s.n}  min ${s.min.toFixed(1)}  p50 ${s.p50.toFixed(1)}  p95 ${s.p95.toFixed(1)} ms`;
}

function ratioText(oursMs, peerMs) {
  const a = spread(oursMs);
  const b = spread(peerMs);
  return `ours/peer  p50 ${(a.p50 / b.p50).toFixed(2)}  p95 ${(a.p95 / b.p95).toFixed(2)}`;
}

async function run(kind, label) {
  const stack = await kind.start();
  let proxy;
  let browser;
  try {
    proxy = await new DelayProxy(stack.target, rttMs).listen();
    browser = await launchChromium();
    if (stack.commands && !printedCommands) {
      for (const c of stack.commands) console.log(`peer command: ${c.join(' ')}`);
      printedCommands = true;
    }
    const roots = { ...stack.processes, chromium: chromiumPids(), 'X server': xServerPids() };
    const cpuNow = () => cpuSeconds(roots);
    const page = await stack.open(browser, proxy);

    const cpu0 = cpuNow();
    const t0 = performance.now();
    const samples = await clickAndWatch(page, clicks);
    const clickSeconds = (performance.now() - t0) / 1000;
    const cpu1 = cpuNow();

    await sleep(SETTLE_MS);
    const still0 = cpuNow();
    const bytes0 = proxy.counts();
    const s0 = performance.now();
    await sleep(staticSeconds * 1000);
    const stillSeconds = (performance.now() - s0) / 1000;
    const still1 = cpuNow();
    const bytes1 = proxy.counts();

    const ms = samples.map((s) => s.ms);
    const toPage = bytes1.toClient - bytes0.toClient;
    const fromPage = bytes1.toServer - bytes0.toServer;
    const chromiumStill = still1.chromium - still0.chromium;
    console.log(`${label} ${kind.name}: ${spreadText(ms)}  load ${loadText()}`);
    console.log(`  CPU over the clicks (${clickSeconds.toFixed(1)} s): ${cpuLine(cpu0, cpu1, clickSeconds)}`);
    console.log(`  still screen (${stillSeconds.toFixed(1)} s): ${cpuLine(still0, still1, stillSeconds)}`);
    console.log(`  still screen: to the page ${toPage} B (${(toPage / stillSeconds / 1024).toFixed(1)} KiB/s), ` +
                `from the page ${fromPage} B`);
    return {
      ms,
      clickSeconds,
      cpu: Object.fromEntries(Object.keys(cpu1).map((k) => [k, cpu1[k] - cpu0[k]])),
      chromiumStillPercent: (100 * chromiumStill) / stillSeconds,
      toPagePerSecond: toPage / stillSeconds,
    };
  } finally {
    await browser?.close();
    await proxy?.close();
    await stack.stop();
  }
}

function pooledCpu(results) {
  const seconds = results.reduce((s, r) => s + r.clickSeconds, 0);
  const labels = Object.keys(results[0].cpu);
  return labels.map((label) => {
    const s = results.reduce((sum, r) => sum + r.cpu[label], 0);
    return `${label} ${((100 * s) / seconds).toFixed(1)}%`;
  }).join('  ');
}

installPeer();
console.log(`rtt ${rttMs} ms (proxy adds ${rttMs / 2} ms each way), ${rounds} rounds of ${clicks} clicks, ` +
            `still screen ${staticSeconds} s, screen ${SCREEN}, window ${VIEWPORT.width}x${VIEWPORT.height}`);
console.log(`peer packages: ${peerVersions()}`);
printLoad('start');
const results = { ours: [], peer: [] };
for (let round = 1; round <= rounds; round++) {
  const a = await run(ours, `round ${round}`);
  const b = await run(peer, `round ${round}`);
  results.ours.push(a);
  results.peer.push(b);
  console.log(`round ${round} ${ratioText(a.ms, b.ms)}`);
}

console.log(`pooled over ${rounds} round(s):`);
const oursMs = results.ours.flatMap((r) => r.ms);
const peerMs = results.peer.flatMap((r) => r.ms);
for (const [name, ms] of [['ours', oursMs], ['peer', peerMs]]) {
  const rs = results[name];
  const mean = (f) => rs.reduce((s, r) => s + f(r), 0) / rs.length;
  console.log(`  ${name}: ${spreadText(ms)}`);
  console.log(`  ${name} CPU over the clicks, % of one core: ${pooledCpu(rs)}`);
  console.log(`  ${name} still screen: chromium ${mean((r) => r.chromiumStillPercent).toFixed(1)}%, ` +
              `to the page ${(mean((r) => r.toPagePerSecond) / 1024).toFixed(1)} KiB/s`);
}
console.log(`  ${ratioText(oursMs, peerMs)}`);
printLoad('end');
