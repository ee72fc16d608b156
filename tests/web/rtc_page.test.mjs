// The web page's WebRTC video against the real relay and agent, in a network namespace of its
// own (run through in_netns.sh): the switch turns the canvas into a <video> with the desktop's
// picture (VP8 and H264), pointer input and Chinese text go on the "control" channel and land
// where they are shown (zoomed in too, on a phone), switching off or a refused peer brings the
// JPEG frames back on the canvas, and with a TURN server both sides gather relay candidates.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  Stack, Child, openController, logIn, waitForFrames, drawnCount, canvasPixel, eventually,
  hexRgb, near, TouchScreen, keepScreenshot,
} from './harness.mjs';
import { videoPixel } from './rtc_client.mjs';
import { sharedRtcStack } from './rtc_stack.mjs';

const shared = sharedRtcStack();

// In the page before its own scripts: notes which way each input and each WebRTC message went
// (the relay's WebSocket or the data channel), and with `spoilOffer` sends the offer with
// another certificate's fingerprint, as a peer the device must turn away.
function watchTraffic({ spoilOffer = false } = {}) {
  window.__sent = [];
  const wsSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function send(data) {
    let msg = null;
    try {
      msg = JSON.parse(data);
    } catch {
      // Not ours to look at.
    }
    if (msg?.type === 'rtc-offer' && spoilOffer) {
      msg.sdp = msg.sdp.replace(/(a=fingerprint:\S+ )([0-9A-F]{2})/gi,
                                (_, head, byte) => head + (byte.toUpperCase() === '00' ? '01' : '00'));
      data = JSON.stringify(msg);
    }
    if (msg?.type) window.__sent.push({ via: 'relay', type: msg.type, action: msg.action, candidate: msg.candidate?.candidate });
    return wsSend.call(this, data);
  };
  // The device's candidates, as the page hands them to its peer connection.
  window.__added = [];
  const addIceCandidate = RTCPeerConnection.prototype.addIceCandidate;
  RTCPeerConnection.prototype.addIceCandidate = function add(candidate, ...rest) {
    window.__added.push(candidate?.candidate);
    return addIceCandidate.call(this, candidate, ...rest);
  };
  const channelSend = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function send(data) {
    const msg = JSON.parse(data);
    window.__sent.push({ via: 'channel', type: msg.type, action: msg.action });
    return channelSend.call(this, data);
  };
}

const sentInputs = (page, from = 0) => page.evaluate(
  (f) => window.__sent.slice(f).filter((m) => m.type === 'input'), from);

async function openRtcPage({ query = '', viewport, device, spoilOffer = false, on = shared.stack } = {}) {
  const opened = await openController(shared.browser, on, {
    query, viewport, device, init: [watchTraffic, { spoilOffer }],
  });
  await logIn(opened.page, on.deviceId, on.code);
  await waitForFrames(opened.page, 1, 0);
  return opened;
}

// The video's place on the page and its picture's size, once it shows one instead of the canvas.
async function videoBox(page) {
  return eventually(() => page.evaluate(() => {
    const v = document.getElementById('video');
    const c = document.getElementById('canvas');
    if (v.hidden || !c.hidden || !v.videoWidth) return null;
    const r = v.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, frameWidth: v.videoWidth, frameHeight: v.videoHeight };
  }), { timeoutMs: 20000, what: 'the video in the canvas\' place' });
}

// The screen point a pixel of a `frameWidth` × `frameHeight` picture stands for.
function screenPoint(box, fx, fy) {
  return {
    x: Math.round((fx * shared.stack.picture.width) / box.frameWidth),
    y: Math.round((fy * shared.stack.picture.height) / box.frameHeight),
  };
}

// The page point that shows a pixel of the video at zoom 1 (its centre).
function pagePoint(box, fx, fy) {
  return {
    x: box.left + ((fx + 0.5) * box.width) / box.frameWidth,
    y: box.top + ((fy + 0.5) * box.height) / box.frameHeight,
  };
}

const near2 = (got, want) => Math.abs(got.x - want.x) <= 2 && Math.abs(got.y - want.y) <= 2;

// The canvas is back, and JPEG frames are drawn on it again.
async function jpegAgain(page) {
  const from = await drawnCount(page);
  await page.waitForSelector('#canvas:not([hidden])');
  assert.ok(await page.isHidden('#video'));
  await waitForFrames(page, 1, from);
  assert.equal(await page.getAttribute('#rtc-toggle', 'aria-pressed'), 'false');
  assert.equal(await page.isVisible('#rtc-status'), false);
}

const QUADRANT_CENTRES = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];

for (const codec of ['vp8', 'h264']) {
  test(`${codec}: the switch shows the desktop in a <video>; input goes on the channel; off brings JPEG back`, async () => {
    const { context, page } = await openRtcPage({ query: `?codec=${codec}` });
    try {
      await page.click('#rtc-toggle');
      assert.equal(await page.getAttribute('#rtc-toggle', 'aria-pressed'), 'true');
      const box = await videoBox(page);
      // 1366 × 768 scaled to 1280 wide; H264 takes even sides only.
      assert.deepEqual([box.frameWidth, box.frameHeight], codec === 'h264' ? [1280, 718] : [1280, 719]);
      await page.waitForFunction((c) => document.getElementById('rtc-status').textContent === `WebRTC · ${c} · 直连（host）`,
                                 codec.toUpperCase(), { timeout: 20000 });
      for (let i = 0; i < 4; ++i) {
        const want = hexRgb(shared.stack.picture.quadrants[i]);
        await eventually(async () => near(await page.evaluate(videoPixel, QUADRANT_CENTRES[i]) ?? [-99, -99, -99], want),
                         { timeoutMs: 10000, what: `quadrant ${i} in ${shared.stack.picture.quadrants[i]}` });
      }
      await page.waitForFunction(() => /^[1-9]\d* 帧\/秒$/.test(document.getElementById('fps').textContent));
      const sentBefore = await page.evaluate(() => window.__sent.length);

      // A click where the video shows screen point (1000, 300).
      let mark = shared.stack.desktop.events.length;
      const target = { x: Math.floor((1000 * box.frameWidth) / 1366), y: Math.floor((300 * box.frameHeight) / 768) };
      const at = pagePoint(box, target.x, target.y);
      await page.mouse.click(at.x, at.y);
      const [press] = await shared.stack.desktop.waitForEvents(mark, (e) => e.kind === 'button_press', (l) => l.length >= 1);
      assert.ok(near2(press, screenPoint(box, target.x, target.y)), `clicked at ${press.x},${press.y}`);
      // The picture shows what the click did.
      await eventually(async () => near(await page.evaluate(videoPixel, [0.5, 0.5]) ?? [-99, -99, -99], hexRgb(press.indicator)),
                       { timeoutMs: 10000, what: `the centre square in ${press.indicator} in the video` });

      // A drag: pressed at its start, released at its end.
      mark = shared.stack.desktop.events.length;
      const from = pagePoint(box, 100, 100);
      const to = pagePoint(box, 400, 200);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(to.x, to.y, { steps: 10 });
      await page.mouse.up();
      const buttons = await shared.stack.desktop.waitForEvents(mark, (e) => e.kind.startsWith('button'), (l) => l.length >= 2);
      assert.deepEqual(buttons.map((e) => e.kind), ['button_press', 'button_release']);
      assert.ok(near2(buttons[0], screenPoint(box, 100, 100)), JSON.stringify(buttons[0]));
      assert.ok(near2(buttons[1], screenPoint(box, 400, 200)), JSON.stringify(buttons[1]));

      // Chinese text.
      mark = shared.stack.desktop.events.length;
      await page.focus('#keyboard');
      await page.keyboard.insertText('你好，世界');
      await shared.stack.desktop.waitForEvents(mark, (e) => e.kind === 'paste',
                                        (l) => l.map((e) => e.text).join('') === '你好，世界', 10000, 'the pasted text');

      // All of it on the channel, none through the relay; and every result came back.
      const inputs = await sentInputs(page, sentBefore);
      assert.ok(inputs.length >= 4 && inputs.every((m) => m.via === 'channel'), JSON.stringify(inputs));
      assert.ok(inputs.some((m) => m.action === 'dragStart') && inputs.some((m) => m.action === 'text'));
      await page.waitForFunction(() => /^延迟 \d+ ms$/.test(document.getElementById('latency').textContent));
      assert.equal(await page.locator('#notices li').count(), 0);

      // Off: JPEG frames on the canvas again, showing the desktop as it is now.
      await page.click('#rtc-toggle');
      await jpegAgain(page);
      const stops = await page.evaluate(() => window.__sent.filter((m) => m.type === 'rtc-stopped').map((m) => m.via));
      assert.deepEqual(stops, ['relay']);
      const size = await page.evaluate(() => [document.getElementById('canvas').width, document.getElementById('canvas').height]);
      const lastPress = shared.stack.desktop.events.filter((e) => e.kind === 'button_press').at(-1);
      await eventually(async () => near(await canvasPixel(page, size[0] / 2, size[1] / 2), hexRgb(lastPress.indicator)),
                       { what: 'the centre square on the canvas' });
      // And input through the relay again.
      const before = await page.evaluate(() => window.__sent.length);
      mark = shared.stack.desktop.events.length;
      const canvasBox = await page.evaluate(() => document.getElementById('canvas').getBoundingClientRect().toJSON());
      await page.mouse.click(canvasBox.left + 20, canvasBox.top + 20);
      await shared.stack.desktop.waitForEvents(mark, (e) => e.kind === 'button_press', (l) => l.length >= 1);
      assert.deepEqual((await sentInputs(page, before)).map((m) => m.via), ['relay']);
    } finally {
      await context.close();
    }
  });
}

test('a peer the device turns away: a notice with the code, and JPEG frames again', async () => {
  const { context, page } = await openRtcPage({ spoilOffer: true });
  try {
    await page.click('#rtc-toggle');
    await page.waitForFunction(() => [...document.querySelectorAll('#notices li')]
      .some((li) => li.textContent.includes('（dtls_fingerprint_mismatch）')), null, { timeout: 20000 });
    await jpegAgain(page);
    assert.equal(await page.evaluate(() => window.__sent.filter((m) => m.type === 'rtc-stopped').length), 1);
  } finally {
    await context.close();
  }
});

test('on a phone the menu holds the switch, and taps on the zoomed-in video land where they are shown', async () => {
  const { context, page } = await openRtcPage({
    viewport: { width: 390, height: 844 }, device: { isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
  });
  try {
    assert.ok(await page.isHidden('#rtc-toggle'), 'the switch is in the closed menu');
    await page.tap('#menu');
    await page.tap('#rtc-toggle');
    const fit = await videoBox(page);
    // The compact bar keeps its room for the device's name; the menu's switch tells how the
    // video comes.
    assert.ok(await page.isHidden('#rtc-status'));
    await page.tap('#menu');
    await page.waitForFunction(() => /^(VP8|H264) · 直连（host）$/.test(document.getElementById('rtc-menu-detail').textContent));
    assert.ok(await page.isVisible('#rtc-menu-detail'));
    await keepScreenshot(page, 'phone-webrtc-menu');
    await page.tap('#menu');
    const touch = await TouchScreen.of(context, page);
    const mid = [fit.left + fit.width / 2, fit.top + fit.height / 2];
    const fingers = (spread, dx = 0) => [[mid[0] - spread / 2 + dx, mid[1]], [mid[0] + spread / 2 + dx, mid[1]]];
    // Zoom 3 around the middle, then a pan to the left.
    await touch.start(fingers(60));
    await touch.move(fingers(60), fingers(180));
    await touch.move(fingers(180), fingers(180, -100));
    await touch.end();
    const zoomed = await page.evaluate(() => document.getElementById('video').getBoundingClientRect().toJSON());
    assert.ok(Math.abs(zoomed.width / fit.width - 3) < 0.01, `zoomed to ${zoomed.width / fit.width}`);

    // The frame point under the fingers' middle at the start is under it at the end.
    const s = fit.width / fit.frameWidth;
    const tapAt = [120, mid[1] + 40];
    const want = {
      x: Math.floor(fit.frameWidth / 2 + (tapAt[0] - (mid[0] - 100)) / (s * 3)),
      y: Math.floor(fit.frameHeight / 2 + (tapAt[1] - mid[1]) / (s * 3)),
    };
    const mark = shared.stack.desktop.events.length;
    await touch.tap([tapAt]);
    const [got] = await shared.stack.desktop.waitForEvents(mark, (e) => e.kind === 'button_press', (l) => l.length >= 1);
    const expected = screenPoint(fit, want.x, want.y);
    assert.ok(near2(got, expected), `the tap reached (${got.x}, ${got.y}), expected (${expected.x}, ${expected.y})`);
    assert.deepEqual((await sentInputs(page)).map((m) => m.via), ['channel']);
  } finally {
    await context.close();
  }
});

test('with the relay\'s TURN server both sides gather relay candidates', async () => {
  // coturn on the namespace's own address, with the shared secret of per-session credentials.
  const secret = randomBytes(16).toString('hex');
  const dir = await mkdtemp(path.join(tmpdir(), 'orvi-turn-'));
  // The secret goes in its configuration file, not on a command line every user can read.
  const config = path.join(dir, 'turnserver.conf');
  await writeFile(config, [
    'listening-ip=10.99.0.1', 'relay-ip=10.99.0.1', 'listening-port=3478', 'realm=orvi.test',
    'use-auth-secret', `static-auth-secret=${secret}`, 'no-tls', 'no-dtls', 'no-cli', 'log-file=stdout',
    'simple-log', `userdb=${path.join(dir, 'turndb')}`, `pidfile=${path.join(dir, 'turn.pid')}`, '',
  ].join('\n'), { mode: 0o600 });
  const turn = new Child('coturn', 'turnserver', ['-c', config]);
  let turnStack;
  try {
    // Its UDP listeners are open once its servers are.
    await turn.waitForLine('Total General servers');
    turnStack = await Stack.start({
      screen: '1366x768x24',
      relayArgs: ['--turn', 'turn:10.99.0.1:3478?transport=udp'],
      relayEnv: { ORVI_RELAY_TURN_SECRET: secret },
    });
    const { context, page } = await openRtcPage({ on: turnStack });
    try {
      await page.click('#rtc-toggle');
      await videoBox(page);
      const typRelay = (c) => / typ relay( |$)/.test(c ?? '');
      await eventually(() => page.evaluate(() => window.__added).then((added) => added.some(typRelay)),
                       { timeoutMs: 15000, what: 'a relay candidate from the device' });
      await eventually(() => page.evaluate(() => window.__sent.filter((m) => m.type === 'rtc-ice-candidate'))
        .then((sent) => sent.some((m) => typRelay(m.candidate))), { timeoutMs: 15000, what: 'a relay candidate from the page' });
    } finally {
      await context.close();
    }
  } finally {
    await turnStack?.stop();
    await turn.stop();
    await rm(dir, { recursive: true, force: true });
  }
});
