#!/usr/bin/env node
// WebRTC video against JPEG frames in one run, through the real web page, relay and agent and
// Chromium, at each WebRTC frame rate asked for (a fresh agent per rate, with ORVI_RTC_FPS):
//
// - offer to connected: from the page sending "rtc-offer" to its peer connection reporting
//   "connected", over --sessions sessions switched on and off again, the agent's first one
//   included (it pays for the DTLS certificate unless the loop made it beforehand);
// - click to photon: from the click's pointerdown to the first frame that shows the X test
//   client's centre square in its new colour, --clicks clicks each way: drawn on the canvas
//   (JPEG, the page's `orvi:frame-drawn`) or presented by the <video> (WebRTC, the
//   presentationTime requestVideoFrameCallback gives for it);
// - the agent's CPU a second while it streams for --cpu-seconds, each way, with the screen
//   still but for the X client's animated corner (its window covers the screen; for a screen
//   that changes all over, orvi-bench-rtc-cpu has the figures stage by stage).
// - of the WebRTC click, the input half: from the click sent to the page until the X client's
//   line about the press reaches this script.
//
// libnice leaves loopback alone, so this runs in a network namespace of its own like the
// WebRTC browser tests:
//
//   tests/web/in_netns.sh node bench/rtc/click_to_photon.mjs [--build DIR] [--fps 12,30]
//       [--clicks 50] [--sessions 5] [--codec vp8|h264] [--cpu-seconds 10] [--zero-playout] [--stages]
//
// --zero-playout asks Chromium's receiver for no jitter-buffer delay (jitterBufferTarget and
// playoutDelayHint 0), to see what that would change.

import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { clickOptions, clickAndWatch, monotonicUs, pageClockOffset, percentile, printLoad } from '../web/click_bench.mjs';
import { Stack, launchChromium, openController, logIn, waitForFrames } from '../../tests/web/harness.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

const { clicks } = clickOptions();
const rates = option('--fps', '12,30').split(',').map(Number);
const sessions = Number(option('--sessions', '5'));
const codec = option('--codec', 'vp8');
const cpuSeconds = Number(option('--cpu-seconds', '10'));
const zeroPlayout = process.argv.includes('--zero-playout');
// --stages: the agent traces its WebRTC frames (ORVI_LATENCY_TRACE) and each WebRTC click is
// broken down by stage, from the X client's press to the frame's presentation.
const traceFile = process.argv.includes('--stages')
  ? path.join(mkdtempSync(path.join(tmpdir(), 'orvi-photon-')), 'trace.txt')
  : null;
if (traceFile) process.env.ORVI_LATENCY_TRACE = traceFile;
const TARGET_CONNECT_P50_MS = 1000;
const TARGET_PHOTON_P50_MS = 60;  // WebRTC at 30 fps

// In the page before its own scripts: when the offer went out and when the peer connection
// came up, and the <video>'s frames watched for the click's change.
function watchRtc({ zeroPlayout }) {
  window.__rtc = { offerAt: 0, connectedAt: 0 };
  const wsSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function send(data) {
    if (typeof data === 'string' && data.includes('"rtc-offer"')) {
      window.__rtc = { offerAt: performance.now(), connectedAt: 0 };
    }
    return wsSend.call(this, data);
  };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__pc = this;
      // With --zero-playout: ask the receiver to show each frame at once, without the
      // jitter buffer's wait for late packets.
      if (zeroPlayout) {
        this.addEventListener('track', (e) => {
          e.receiver.jitterBufferTarget = 0;
          e.receiver.playoutDelayHint = 0;
        });
      }
      this.addEventListener('connectionstatechange', () => {
        if (this.connectionState === 'connected' && !window.__rtc.connectedAt) {
          window.__rtc.connectedAt = performance.now();
        }
      });
    }
  };
}

// Clicks the <video> like clickAndWatch clicks the canvas; the end of a sample is the
// presentation of the first video frame whose centre pixel changed.
async function clickAndWatchVideo(page, count, desktop) {
  await page.evaluate(() => {
    const video = document.getElementById('video');
    const probe = document.createElement('canvas');
    probe.width = 1;
    probe.height = 1;
    const g = probe.getContext('2d', { willReadFrequently: true });
    const centre = () => {
      g.drawImage(video, video.videoWidth >> 1, video.videoHeight >> 1, 1, 1, 0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2]];
    };
    window.__bench = { pending: null, results: [] };
    // The video lets pointer events through to the page's input layer: watched on the way down.
    document.addEventListener('pointerdown', (e) => {
      window.__bench.pending = { t0: e.timeStamp, before: centre() };
    }, { capture: true });
    const onFrame = (_, meta) => {
      const p = window.__bench.pending;
      if (p) {
        const called = performance.now();
        const now = centre();
        if (now.reduce((s, c, i) => s + Math.abs(c - p.before[i]), 0) > 120) {
          const at = performance.now();
          const { presentationTime, expectedDisplayTime, receiveTime, rtpTimestamp } = meta;
          window.__bench.results.push({
            // The frame's presentation (handed to the compositor), as the canvas' drawing is
            // for JPEG; the callback comes a display frame later and reading the pixel back
            // costs more, neither of which the JPEG figure has in it.
            ms: presentationTime - p.t0, readMs: at - p.t0, t0: p.t0, at, called,
            frame: { presentationTime, expectedDisplayTime, receiveTime, rtpTimestamp },
          });
          window.__bench.pending = null;
        }
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });
  const at = await page.evaluate(([x, y]) => {
    const v = document.getElementById('video');
    const r = v.getBoundingClientRect();
    return { x: r.left + ((x + 0.5) * r.width) / v.videoWidth, y: r.top + ((y + 0.5) * r.height) / v.videoHeight };
  }, [160, 600]);
  // The input half, seen from here: the click sent to the page until the X client's line
  // about the press arrives.
  const presses = [];
  const onLine = desktop.onLine.bind(desktop);
  desktop.onLine = (line, tag) => {
    if (tag === 'out' && line.includes('button_press')) presses.push({ at: performance.now(), us: monotonicUs() });
    onLine(line, tag);
  };
  const samples = [];
  const input = [];
  const clock = await pageClockOffset(page);
  for (let i = 0; i < count; i++) {
    const sentAt = performance.now();
    await page.mouse.click(at.x, at.y);
    await page.waitForFunction((n) => window.__bench.results.length > n, samples.length, { timeout: 10000 });
    const sample = await page.evaluate(() => window.__bench.results.at(-1));
    const press = presses.find((p) => p.at >= sentAt);
    if (press !== undefined) {
      input.push(press.at - sentAt);
      sample.pressUs = press.us;
    }
    samples.push(sample);
    await sleep(550 + Math.random() * 100);
  }
  desktop.onLine = onLine;
  const after = await pageClockOffset(page);
  const offsetUs = (clock.offsetUs + after.offsetUs) / 2;
  for (const s of samples) s.pageUs = (ms) => offsetUs + ms * 1000;
  return { samples, input };
}

async function rtcOn(page) {
  await page.click('#rtc-toggle');
  await page.waitForFunction(() => {
    const v = document.getElementById('video');
    return window.__rtc.connectedAt && !v.hidden && v.videoWidth > 0;
  }, null, { timeout: 20000 });
  return page.evaluate(() => window.__rtc.connectedAt - window.__rtc.offerAt);
}

async function rtcOff(page) {
  await page.click('#rtc-toggle');
  await page.waitForSelector('#canvas:not([hidden])', { timeout: 20000 });
}

function ticks(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}

// The agent's CPU milliseconds a second over `seconds` (the /proc clock ticks every 10 ms).
async function agentCpu(stack, seconds) {
  const t0 = ticks(stack.agent.pid);
  const w0 = performance.now();
  await sleep(seconds * 1000);
  return ((ticks(stack.agent.pid) - t0) * 10) / ((performance.now() - w0) / 1000);
}

function readTrace() {
  const events = new Map();
  for (const line of readFileSync(traceFile, 'utf8').split('\n')) {
    const [us, name, id] = line.split(' ');
    if (!name || id === undefined) continue;
    if (!events.has(name)) events.set(name, []);
    events.get(name).push([id, Number(us)]);
  }
  return events;
}

// Per WebRTC click, in ms from the pointerdown: the X client's press (seen by this script), the
// first grab started after it, the grab of the frame that showed the change (and how many
// frames after the first one it came), that frame pushed into the pipeline, its first RTP
// packet out, Chromium's receive of it, its presentation and the frame callback.
function printStages(samples) {
  const events = readTrace();
  const grabs = (events.get('agent.rtc-grab-start') ?? []).map(([id, us]) => [Number(id), us]);
  const grabAt = new Map(grabs);
  const byIndex = (name) => new Map((events.get(name) ?? []).map(([id, us]) => [Number(id), us]));
  const pushedAt = byIndex('agent.rtc-frame-pushed');
  const appsrcAt = byIndex('agent.rtc-appsrc-out');
  const encodedAt = byIndex('agent.rtc-encoded');
  const rtpOut = new Map();
  for (const [id, us] of events.get('agent.rtc-rtp-out') ?? []) {
    const [stamp, rtp] = id.split(':').map(Number);
    rtpOut.set(rtp, { stamp, us });
  }
  const rows = [['X press', []], ['first grab after the press', []], ['grab of the shown frame', []],
    ['  its frames after the first', []], ['pushed into appsrc', []], ['out of appsrc', []], ['out of the encoder', []], ['first RTP packet out', []],
    ['received by Chromium', []], ['presented', []], ['expected on screen', []], ['frame callback', []],
    ['pixel read back', []]];
  let unmatched = 0;
  for (const s of samples) {
    const down = s.pageUs(s.t0);
    const ms = (us) => (us - down) / 1000;
    const out = rtpOut.get(s.frame.rtpTimestamp);
    const first = s.pressUs !== undefined ? grabs.find(([, us]) => us >= s.pressUs) : undefined;
    if (!out || !first) {
      unmatched++;
      continue;
    }
    const after = grabs.findIndex(([stamp]) => stamp === out.stamp) - grabs.indexOf(first);
    const values = [ms(s.pressUs), ms(first[1]), ms(grabAt.get(out.stamp)), after,
      ms(pushedAt.get(out.stamp)), ms(appsrcAt.get(out.stamp)), ms(encodedAt.get(out.stamp)), ms(out.us), ms(s.pageUs(s.frame.receiveTime)),
      ms(s.pageUs(s.frame.presentationTime)), ms(s.pageUs(s.frame.expectedDisplayTime)),
      ms(s.pageUs(s.called)), ms(s.pageUs(s.at))];
    values.forEach((v, i) => rows[i][1].push(v));
  }
  console.log(`    stages (p50 from pointerdown, ms; ${unmatched} clicks unmatched):`);
  for (const [name, values] of rows) {
    const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
    if (sorted.length) console.log(`      ${name.padEnd(30)} ${percentile(sorted, 50).toFixed(1)}  (p95 ${percentile(sorted, 95).toFixed(1)})`);
  }
}

function stats(samples) {
  const sorted = samples.map((s) => (typeof s === 'number' ? s : s.ms)).sort((a, b) => a - b);
  return { n: sorted.length, p50: percentile(sorted, 50), p95: percentile(sorted, 95), max: sorted.at(-1) };
}

const fmt = ({ n, p50, p95, max }) => `p50 ${p50.toFixed(1)} ms  p95 ${p95.toFixed(1)} ms  max ${max.toFixed(1)} ms  (${n})`;

printLoad('start');
const browser = await launchChromium();
const verdicts = [];
try {
  for (const fps of rates) {
    process.env.ORVI_RTC_FPS = String(fps);
    const stack = await Stack.start({ screen: '1920x1080x24' });
    try {
      const { page } = await openController(browser, stack, { query: `?codec=${codec}`, init: [watchRtc, { zeroPlayout }] });
      await logIn(page, stack.deviceId, stack.code);
      await waitForFrames(page, 1, 0, 30000);
      console.log(`\nWebRTC at ${fps} fps (${codec}), JPEG at the agent's own pacing`);

      const connect = [];
      for (let i = 0; i < sessions; i++) {
        connect.push(await rtcOn(page));
        if (i + 1 < sessions) await rtcOff(page);
      }
      console.log(`  offer to connected        first ${connect[0].toFixed(0)} ms  ${fmt(stats(connect))}`);
      const watched = await clickAndWatchVideo(page, clicks, stack.desktop);
      const rtc = stats(watched.samples);
      console.log(`  click to photon, WebRTC   ${fmt(rtc)}`);
      console.log(`    to the frame callback with the pixel read back ${fmt(stats(watched.samples.map((x) => x.readMs)))}`);
      if (watched.input.length) console.log(`    of which click to X press (seen by node) ${fmt(stats(watched.input))}`);
      if (traceFile) printStages(watched.samples);
      // Where Chromium's receiving side spends a frame's time, over the whole session.
      const inbound = await page.evaluate(async () => {
        const report = await window.__pc.getStats();
        for (const s of report.values()) {
          if (s.type === 'inbound-rtp' && s.kind === 'video') {
            const per = (total, count) => (count ? (1000 * total) / count : NaN);
            return {
              jitterBuffer: per(s.jitterBufferDelay, s.jitterBufferEmittedCount),
              processing: per(s.totalProcessingDelay, s.framesDecoded),
              decode: per(s.totalDecodeTime, s.framesDecoded),
              fps: s.framesPerSecond,
            };
          }
        }
        return null;
      });
      if (inbound) {
        console.log(`    Chromium per frame: jitter buffer ${inbound.jitterBuffer.toFixed(1)} ms, ` +
                    `first packet to decoded ${inbound.processing.toFixed(1)} ms, decode ` +
                    `${inbound.decode.toFixed(1)} ms, ${inbound.fps ?? '?'} fps`);
      }
      const stopping = [];
      if (cpuSeconds > 0) {
        stack.desktop.animate(true);
        stopping.push(`agent CPU, WebRTC         ${(await agentCpu(stack, cpuSeconds)).toFixed(0)} ms/s`);
      }
      await rtcOff(page);
      await waitForFrames(page, 1);
      if (cpuSeconds > 0) {
        await sleep(1000);
        stopping.push(`agent CPU, JPEG           ${(await agentCpu(stack, cpuSeconds)).toFixed(0)} ms/s`);
        stack.desktop.animate(false);
        await sleep(500);
      }
      const jpeg = stats(await clickAndWatch(page, clicks));
      console.log(`  click to photon, JPEG     ${fmt(jpeg)}`);
      for (const line of stopping) console.log(`  ${line} (a still screen but for a small animated corner)`);
      const connectP50 = stats(connect).p50;
      verdicts.push(`${connectP50 < TARGET_CONNECT_P50_MS ? 'PASS' : 'MISS'} ${fps} fps: offer to connected p50 ${connectP50.toFixed(0)} ms, target under ${TARGET_CONNECT_P50_MS} ms`);
      verdicts.push(`${rtc.p50 < jpeg.p50 ? 'PASS' : 'MISS'} ${fps} fps: WebRTC click to photon p50 ${rtc.p50.toFixed(1)} ms, JPEG ${jpeg.p50.toFixed(1)} ms`);
      if (fps >= 30) {
        verdicts.push(`${rtc.p50 < TARGET_PHOTON_P50_MS ? 'PASS' : 'MISS'} ${fps} fps: WebRTC p50 ${rtc.p50.toFixed(1)} ms, target under ${TARGET_PHOTON_P50_MS} ms`);
      }
    } finally {
      await stack.stop();
    }
  }
} finally {
  await browser.close();
}
console.log('\nVerdicts');
for (const v of verdicts) console.log(`  ${v}`);
printLoad('end');
