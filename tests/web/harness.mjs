// Starts what the browser tests need, on loopback and a private X display: Xvfb, the X test
// client (the desktop), orvi-relay serving the web controller, the real agent, and Chromium.
// Everything started here is stopped by `stop()`.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { createInterface } from 'node:readline';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { readFileSync, readdirSync, readlinkSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const execFileAsync = promisify(execFile);

export function setting(name, fallback) {
  const value = process.env[name] || fallback;
  if (!value || !existsSync(value)) {
    throw new Error(`${name} must name an existing file (got ${value ?? 'nothing'}); ` +
                    'run the tests through ctest, which passes the built programs');
  }
  return value;
}

export async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {
    throw new Error(`playwright-core is not installed: run "npm ci" in ${here} ` +
                    '(scripts/test does it)');
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for `check()` to return a truthy value and returns it.
export async function eventually(check, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// A child process whose output lines are kept and can be waited for.
export class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    this.proc = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    this.pid = this.proc.pid;
    for (const [stream, tag] of [[this.proc.stdout, 'out'], [this.proc.stderr, 'err']]) {
      createInterface({ input: stream }).on('line', (line) => this.onLine(line, tag));
    }
    this.proc.on('exit', (code, signal) => {
      this.exited = { code, signal };
      for (const w of this.waiters.splice(0)) w.reject(new Error(`${name} exited (${code ?? signal})`));
    });
    this.proc.on('error', (e) => {
      this.exited = { error: e };
      for (const w of this.waiters.splice(0)) w.reject(e);
    });
  }

  onLine(line, tag) {
    this.lines.push({ line, tag });
    if (process.env.ORVI_WEB_TEST_VERBOSE) console.error(`[${this.name}:${tag}] ${line}`);
    this.waiters = this.waiters.filter((w) => {
      if (!w.match(line, tag)) return true;
      w.resolve(line);
      return false;
    });
  }

  // Resolves with the first line (already seen or coming) that `match` accepts.
  waitForLine(match, timeoutMs = 15000, from = 0) {
    const test = typeof match === 'function' ? match : (line) => line.includes(match);
    const seen = this.lines.slice(from).find((l) => test(l.line, l.tag));
    if (seen) return Promise.resolve(seen.line);
    if (this.exited) return Promise.reject(new Error(`${this.name} has exited`));
    return new Promise((resolve, reject) => {
      const w = { match: test, resolve, reject };
      this.waiters.push(w);
      setTimeout(() => {
        if (!this.waiters.includes(w)) return;
        this.waiters = this.waiters.filter((x) => x !== w);
        const tail = this.lines.slice(-15).map((l) => `  ${l.tag}: ${l.line}`).join('\n');
        reject(new Error(`${this.name}: no line matching ${match} within ${timeoutMs} ms; last lines:\n${tail}`));
      }, timeoutMs);
    });
  }

  async stop(timeoutMs = 5000) {
    if (this.exited) return;
    const done = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
    await done;
    clearTimeout(timer);
  }
}

export async function startXvfb(geometry) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', geometry, '-nolisten', 'tcp', '-noreset'],
                     { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report its display')), 15000);
    proc.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
  return {
    display,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const done = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGTERM');
      await done;
    },
  };
}

// The X test client's event lines, parsed.
export class Desktop extends Child {
  constructor(display) {
    super('x-client', setting('ORVI_X_TEST_CLIENT'), [], { env: { ...process.env, DISPLAY: display } });
    this.events = [];
  }

  onLine(line, tag) {
    if (tag === 'out') {
      try {
        this.events.push(JSON.parse(line));
      } catch {
        // Not an event line.
      }
    }
    super.onLine(line, tag);
  }

  // Keeps a corner of the picture changing, or leaves it still again: every frame the agent
  // takes then differs from the one before.
  animate(on) {
    this.proc.stdin.write(on ? 'animate on\n' : 'animate off\n');
  }

  // The events after index `from` that `filter` accepts, once `done(list)` holds.
  async waitForEvents(from, filter, done, timeoutMs = 10000, what = 'X events') {
    return eventually(() => {
      const list = this.events.slice(from).filter(filter);
      return done(list) ? list : null;
    }, { timeoutMs, what });
  }
}

export class Stack {
  // relayEnv: more of the relay's environment (secrets, which command lines would show).
  static async start({ screen = '1600x900x24', relayArgs = [], relayEnv = {} } = {}) {
    const s = new Stack();
    s.dir = await mkdtemp(path.join(tmpdir(), 'orvi-web-'));
    try {
      s.xvfb = await startXvfb(screen);
      s.desktop = new Desktop(s.xvfb.display);
      const ready = JSON.parse(await s.desktop.waitForLine((l) => l.includes('"ready"')));
      s.picture = ready;
      s.relayArgs = relayArgs;
      s.relayEnv = relayEnv;
      await s.startRelay(0);
      await s.startAgent();
    } catch (e) {
      await s.stop();
      throw e;
    }
    return s;
  }

  async startRelay(port) {
    this.relay = new Child('relay', setting('ORVI_RELAY_BINARY'), [
      '--port', String(port),
      '--web-root', setting('ORVI_WEB_ROOT', path.join(repo, 'relay/web')),
      '--upload-dir', path.join(this.dir, 'uploads'),
      ...this.relayArgs,
    ], { env: { ...process.env, ...this.relayEnv } });
    const line = await this.relay.waitForLine('orvi-relay listening on ');
    this.url = line.slice(line.indexOf('http'));
    this.port = Number(new URL(this.url).port);
  }

  async restartRelay() {
    await this.relay.stop();
    await this.startRelay(this.port);
  }

  async startAgent() {
    this.agent = new Child('agent', setting('ORVI_AGENT_BINARY'), [
      '--nogui', '--config', path.join(this.dir, 'agent.json'), '--server', this.url,
    ], { env: { ...process.env, HOME: this.dir, DISPLAY: this.xvfb.display } });
    const idLine = await this.agent.waitForLine('设备 ID: ');
    const codeLine = await this.agent.waitForLine('验证码: ');
    this.deviceId = idLine.slice(idLine.indexOf(': ') + 2).trim();
    this.code = codeLine.slice(codeLine.indexOf(': ') + 2).trim();
    await this.agent.waitForLine(`device online id=${this.deviceId}`);
  }

  get receiveDir() {
    return path.join(this.dir, 'Downloads', 'ORVI-Farsee');
  }

  // Names of the agent's threads right now.
  agentThreads() {
    return threadNames(this.agent.pid);
  }

  async metrics() {
    const text = await (await fetch(`${this.url}/metrics`)).text();
    const out = {};
    for (const line of text.split('\n')) {
      const m = /^(orvi_relay_[a-z_]+)(\{[^}]*\})? ([0-9.e+-]+)$/.exec(line);
      if (m) out[m[1] + (m[2] ?? '')] = Number(m[3]);
    }
    return out;
  }

  async stop() {
    for (const part of [this.agent, this.relay, this.desktop, this.xvfb]) {
      try {
        await part?.stop();
      } catch {
        // Keep stopping the rest.
      }
    }
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
  }
}

// The same stack with the host app in the agent's place: orvi-host supervises the agent in
// bridge mode (the real agent on the macOS platform code over fake frameworks), grabs the X
// screen for it and carries out its input through XTEST. The host's window is mapped before the
// X test client's picture, which then covers it; `showHostWindow()` brings it to the front.
export class HostStack extends Stack {
  static async start({ screen = '1600x900x24', relayArgs = [], hostArgs = [], hostEnv = {} } = {}) {
    const s = new HostStack();
    s.dir = await mkdtemp(path.join(tmpdir(), 'orvi-host-web-'));
    try {
      s.xvfb = await startXvfb(screen);
      s.relayArgs = relayArgs;
      s.relayEnv = {};
      await s.startRelay(0);
      await s.startHost(hostArgs, hostEnv);
      s.desktop = new Desktop(s.xvfb.display);
      s.picture = JSON.parse(await s.desktop.waitForLine((l) => l.includes('"ready"')));
    } catch (e) {
      await s.stop();
      throw e;
    }
    return s;
  }

  // HOME is this stack's own folder: a second orvi-host for the same user and home would hand
  // over to the running one and end.
  get hostEnv() {
    return {
      ...process.env,
      HOME: this.dir,
      DISPLAY: this.xvfb.display,
      ORVI_HOST_AGENT: setting('ORVI_MAC_BRIDGE_AGENT'),
      ORVI_HOST_REPORT_FILES: '1',
    };
  }

  async startHost(hostArgs, hostEnv) {
    // The agent keeps its settings where it does on a Mac; the host reads the identity that
    // its "--show-id" run prints, as its window shows it.
    const settings = path.join(this.dir, 'Library', 'Application Support', 'ORVI-Farsee');
    await mkdir(settings, { recursive: true });
    await writeFile(path.join(settings, 'agent.json'), JSON.stringify({ server: this.url }));
    const { stdout } = await execFileAsync(setting('ORVI_MAC_BRIDGE_AGENT'), ['--show-id'],
                                           { env: this.hostEnv, timeout: 15000 });
    const value = (prefix) => stdout.split('\n').find((l) => l.startsWith(prefix))?.slice(prefix.length).trim();
    this.deviceId = value('设备 ID: ');
    this.code = value('验证码: ');
    if (!this.deviceId || !this.code) throw new Error(`no identity in the agent's --show-id output:\n${stdout}`);

    this.host = new Child('host', setting('ORVI_HOST_BINARY'), ['--auto-start', ...hostArgs],
                          { env: { ...this.hostEnv, ...hostEnv } });
    await this.relay.waitForLine(` online device=${this.deviceId}`, 30000);
    // The window is up before the agent starts (the launch shows it, the agent follows half a
    // second later): the first listing of its files tab has been reported.
    await this.host.waitForLine((l) => l.startsWith('host files: '));
  }

  // The pid of the agent the host runs.
  agentPid() {
    for (const pid of readdirSync('/proc')) {
      if (!/^\d+$/.test(pid)) continue;
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === this.host.pid && readlinkSync(`/proc/${pid}/exe`) === setting('ORVI_MAC_BRIDGE_AGENT')) {
          return Number(pid);
        }
      } catch {
        // Gone meanwhile.
      }
    }
    return null;
  }

  // Names of the host's threads right now.
  hostThreads() {
    return threadNames(this.host.pid);
  }

  // A second launch for the same user and home: it hands over to the running host, which
  // shows its window in front of everything, and ends.
  async showHostWindow() {
    const second = new Child('host-2', setting('ORVI_HOST_BINARY'), [], { env: this.hostEnv });
    await new Promise((resolve) => (second.exited ? resolve() : second.proc.once('exit', resolve)));
    if (second.exited?.code !== 0) throw new Error(`the second orvi-host ended with ${JSON.stringify(second.exited)}`);
  }

  // The files tab's listings reported so far, parsed.
  fileListings() {
    return this.host.lines
      .filter((l) => l.tag === 'err' && l.line.startsWith('host files: '))
      .map((l) => JSON.parse(l.line.slice('host files: '.length)));
  }

  async stop() {
    // The host ends its agent itself on SIGTERM.
    for (const part of [this.host, this.relay, this.desktop, this.xvfb]) {
      try {
        await part?.stop(10000);
      } catch {
        // Keep stopping the rest.
      }
    }
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
  }
}

function threadNames(pid) {
  const dir = `/proc/${pid}/task`;
  try {
    return readdirSync(dir).map((tid) => {
      try {
        return readFileSync(`${dir}/${tid}/comm`, 'utf8').trim();
      } catch {
        return '';  // the thread ended meanwhile
      }
    });
  } catch {
    return [];
  }
}

export async function launchChromium() {
  const { chromium } = await loadPlaywright();
  return chromium.launch({
    executablePath: process.env.ORVI_CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// ---------------------------------------------------------------- page helpers

// `query`: added to the page's address, e.g. '?latency-trace'; `device`: more of the browser
// context's options, e.g. a phone's { isMobile, hasTouch, deviceScaleFactor }; `init`: a
// script [function, argument] run in the page before its own.
export async function openController(browser, stack, {
  viewport = { width: 1100, height: 760 }, query = '', device = {}, init = null,
} = {}) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN', ...device });
  if (init) await context.addInitScript(...init);
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  await page.goto(stack.url + '/' + query);
  // Counts drawn frames, for waiting on new ones.
  await page.evaluate(() => {
    window.__drawn = [];
    document.getElementById('canvas').addEventListener('orvi:frame-drawn', (e) => {
      window.__drawn.push({ ...e.detail, at: performance.now() });
    });
  });
  return { context, page };
}

export async function logIn(page, deviceId, code) {
  await page.fill('#device-id', deviceId);
  await page.fill('#code', code);
  await page.click('#connect');
}

export async function drawnCount(page) {
  return page.evaluate(() => window.__drawn.length);
}

export async function waitForFrames(page, count, from = null, timeoutMs = 15000) {
  const start = from ?? (await drawnCount(page));
  await page.waitForFunction(([s, n]) => window.__drawn.length >= s + n, [start, count],
                             { timeout: timeoutMs });
}

// The colour of one pixel of the drawn frame, [r, g, b].
export async function canvasPixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const canvas = document.getElementById('canvas');
    const d = canvas.getContext('2d').getImageData(px, py, 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [x, y]);
}

export function hexRgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function near(rgb, expected, tolerance = 48) {
  return rgb.every((c, i) => Math.abs(c - expected[i]) <= tolerance);
}

// Screenshots kept after the run, for a person to look at: ORVI_TEST_ARTIFACTS, or
// build/test-artifacts/web in the checkout.
// The X test client's picture as a page shows it: its four quadrants and its centre square,
// each read by `pixelAt(screenX, screenY)` from wherever the page shows that screen point.
export async function expectKnownPicture(picture, pixelAt) {
  const { width: W, height: H, quadrants, indicator } = picture;
  const samples = [
    [W / 4, H / 8, quadrants[0]], [(3 * W) / 4, H / 8, quadrants[1]],
    [W / 4, (7 * H) / 8, quadrants[2]], [(3 * W) / 4, (7 * H) / 8, quadrants[3]],
    [W / 2, H / 2, indicator.colour],
  ];
  for (const [sx, sy, colour] of samples) {
    const rgb = await pixelAt(sx, sy);
    assert.ok(near(rgb, hexRgb(colour)), `pixel at screen (${sx}, ${sy}) is ${rgb}, expected ${colour}`);
  }
}

export async function keepScreenshot(page, name) {
  const dir = process.env.ORVI_TEST_ARTIFACTS || path.join(repo, 'build', 'test-artifacts', 'web');
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Touches through the browser's own input pipeline, as a phone's touch screen gives them:
// `fingers` is a list of [x, y] page points, one per finger, for each step.
export class TouchScreen {
  constructor(cdp) {
    this.cdp = cdp;
  }

  static async of(context, page) {
    return new TouchScreen(await context.newCDPSession(page));
  }

  points(fingers) {
    return fingers.map(([x, y], id) => ({ x, y, id, radiusX: 4, radiusY: 4, force: 1 }));
  }

  async start(fingers) {
    await this.cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: this.points(fingers) });
  }

  // Moves all fingers from `from` to `to` in `steps` even steps.
  async move(from, to, steps = 8) {
    for (let i = 1; i <= steps; i++) {
      const at = from.map(([x, y], k) => [x + ((to[k][0] - x) * i) / steps, y + ((to[k][1] - y) * i) / steps]);
      await this.cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: this.points(at) });
    }
  }

  async end() {
    await this.cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  }

  async tap(fingers) {
    await this.start(fingers);
    await this.end();
  }
}

// Where on the page a pixel of the frame is shown (its centre).
export async function pagePointOf(page, fx, fy) {
  return page.evaluate(([x, y]) => {
    const canvas = document.getElementById('canvas');
    const r = canvas.getBoundingClientRect();
    return { x: r.left + ((x + 0.5) * r.width) / canvas.width, y: r.top + ((y + 0.5) * r.height) / canvas.height };
  }, [fx, fy]);
}

// Frame size and the screen point a frame point lands on (the agent scales frame pixels to
// the screen's input pixels).
export async function frameSize(page) {
  return page.evaluate(() => {
    const c = document.getElementById('canvas');
    return { width: c.width, height: c.height };
  });
}
