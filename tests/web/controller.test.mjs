// The web controller in Chromium against the real relay and the real agent, on a private
// Xvfb whose desktop is the X test client (a known picture that changes colour on clicks and
// reports the input it gets).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

import {
  Stack, launchChromium, openController, logIn, waitForFrames, canvasPixel, hexRgb, near,
  pagePointOf, frameSize, eventually, keepScreenshot, TouchScreen, drawnCount, sleep, expectKnownPicture,
} from './harness.mjs';

const XK_Return = 0xff0d;
const XK_F9 = 0xffc6;
const XK_Escape = 0xff1b;
const XK_Left = 0xff51;
const XK_Delete = 0xffff;
const ControlMask = 4;
const Mod1Mask = 8;

let stack;
let browser;
let main;  // { context, page }: the controller most tests use
const PHONE = { isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

before(async () => {
  stack = await Stack.start({ screen: '1600x900x24' });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// The screen point a frame pixel stands for (the agent sends 1280 x 720 of a 1600 x 900 screen).
function screenPoint(frame, fx, fy) {
  return {
    x: Math.round((fx * stack.picture.width) / frame.width),
    y: Math.round((fy * stack.picture.height) / frame.height),
  };
}

// The frame pixel for a screen point.
function framePoint(frame, sx, sy) {
  return {
    x: Math.floor((sx * frame.width) / stack.picture.width),
    y: Math.floor((sy * frame.height) / stack.picture.height),
  };
}

// The desktop's events since index `from`, up to a marker key pressed now. The page sends
// input in order, the relay forwards it in order and the agent carries it out one command
// after another, so once the marker has arrived nothing sent before it is still on its way:
// this is everything the input under test did.
async function eventsBeforeMarker(page, from) {
  const isMarker = (e) => e.kind === 'key_press' && e.keysym === XK_F9;
  await page.focus('#keyboard');
  await page.keyboard.press('F9');
  await stack.desktop.waitForEvents(from, isMarker, (l) => l.length > 0, 10000, 'the marker key (F9)');
  const since = stack.desktop.events.slice(from);
  return since.slice(0, since.findIndex(isMarker));
}

async function noCodeKept(page) {
  const kept = await page.evaluate(() => ({
    local: JSON.stringify({ ...localStorage }),
    session: JSON.stringify({ ...sessionStorage }),
    cookie: document.cookie,
    url: location.href,
    field: document.getElementById('code').value,
  }));
  for (const [where, text] of Object.entries(kept)) {
    assert.ok(!text.includes(stack.code), `the code is kept in ${where}: ${text}`);
  }
}

test('login refusals are explained on the page', async () => {
  const { context, page } = await openController(browser, stack);
  try {
    const wrong = stack.code === '000000' ? '111111' : '000000';
    await logIn(page, stack.deviceId.toLowerCase().replace('-', ''), wrong);
    await page.waitForFunction(() => document.getElementById('login-message').textContent.includes('验证码错误'));
    assert.ok(await page.isVisible('#login-view'));
    // The ID was normalised (and may be remembered); the code is gone from the page.
    assert.equal(await page.inputValue('#device-id'), stack.deviceId);
    assert.equal(await page.evaluate(() => localStorage.getItem('orvi.deviceId')), stack.deviceId);
    await noCodeKept(page);

    await logIn(page, 'zzzz-zzzz', '123456');
    await page.waitForFunction(() => document.getElementById('login-message').textContent.includes('设备不在线'));

    await logIn(page, 'abc', '123456');
    assert.match(await page.textContent('#login-message'), /8 位字母或数字/);
  } finally {
    await context.close();
  }
});

// Headless Chromium keeps every page visible whatever happens around it (another page brought
// to the front, the window minimised, the page frozen), so the page hears that it was hidden
// or shown the way the browser would tell it.
async function setPageHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

// The frame number in the header of a binary frame message.
function binaryFrameId(payload) {
  const bytes = Buffer.from(payload);
  const length = bytes.readUInt32LE(5);
  return JSON.parse(bytes.subarray(9, 9 + length).toString('utf8')).frameId;
}

// Every wake lock the page asks for, and whether it is still held.
async function recordWakeLocks(page) {
  await page.evaluate(() => {
    window.__locks = [];
    const request = navigator.wakeLock.request.bind(navigator.wakeLock);
    navigator.wakeLock.request = async (type) => {
      const lock = await request(type);
      window.__locks.push(lock);
      return lock;
    };
  });
}
const heldWakeLocks = (page) => page.evaluate(() => window.__locks.filter((l) => !l.released).length);
const wakeLocksAsked = (page) => page.evaluate(() => window.__locks.length);

// Before the main controller logs in: the relay's frame counters count this page's frames alone.
test('on a phone, a page in the background stops the frames and the wake lock, and comes back at once', async () => {
  const { context, page } = await openController(browser, stack, { viewport: { width: 390, height: 844 }, device: PHONE });
  const acks = [];
  const received = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      const m = JSON.parse(f.payload);
      if (m.type === 'frame-ack') acks.push(m.frameId);
    });
    ws.on('framereceived', (f) => {
      if (typeof f.payload !== 'string') received.push(binaryFrameId(f.payload));
    });
  });
  const forwarded = async () => (await stack.metrics()).orvi_relay_frames_forwarded_total ?? 0;
  stack.desktop.animate(true);
  try {
    await recordWakeLocks(page);
    await logIn(page, stack.deviceId, stack.code);
    await waitForFrames(page, 5, 0);
    await eventually(async () => (await heldWakeLocks(page)) === 1, { what: 'a wake lock while the screen is shown' });

    await setPageHidden(page, true);
    const hiddenAt = Date.now();
    const [drawn0, acks0, received0, forwarded0] = [await drawnCount(page), acks.length, received.length, await forwarded()];
    assert.equal(await page.textContent('#screen-message'), '页面在后台，画面已暂停');
    assert.ok(await page.isVisible('#screen-message'));
    await eventually(async () => (await heldWakeLocks(page)) === 0, { what: 'the wake lock to go with the page' });

    // A window to count in: the desktop changes all the while, and a page that went on
    // acknowledging would be sent ten frames a second.
    await sleep(6000);
    const seconds = (Date.now() - hiddenAt) / 1000;
    // Without acknowledgements only what the pacing writes off gets through: at most two
    // frames per 2 s ack time-out, after the (at most two) frames that were being drawn as the
    // page went away.
    const sent = (await forwarded()) - forwarded0;
    assert.ok(sent <= 4 + 2 * Math.ceil(seconds / 2), `${sent} frames forwarded in ${seconds} s in the background`);
    assert.ok(received.length > received0, 'the frames written off still reach the page');
    assert.ok((await drawnCount(page)) - drawn0 <= 2, 'frames that arrive in the background are not drawn');
    assert.ok(acks.length - acks0 <= 2, `${acks.length - acks0} frames acknowledged in the background`);
    assert.equal(await page.textContent('#screen-message'), '页面在后台，画面已暂停');

    // Shown again: the newest frame that came meanwhile is drawn at once, and its
    // acknowledgement gets the stream going again.
    const newest = received.at(-1);
    const drawn1 = await drawnCount(page);
    const forwarded1 = await forwarded();
    await setPageHidden(page, false);
    await waitForFrames(page, 1, drawn1);
    assert.equal(await page.evaluate((n) => window.__drawn[n].frameId, drawn1), newest);
    assert.ok(!(await page.isVisible('#screen-message')));
    await waitForFrames(page, 5, drawn1);
    assert.ok((await forwarded()) - forwarded1 >= 4);
    await eventually(async () => (await heldWakeLocks(page)) === 1, { what: 'the wake lock asked for again' });
    assert.ok((await wakeLocksAsked(page)) >= 2);

    // Leaving lets it go.
    await page.tap('#menu');
    await page.tap('#disconnect');
    await eventually(async () => (await heldWakeLocks(page)) === 0, { what: 'the wake lock to go on leaving' });
  } finally {
    stack.desktop.animate(false);
    await context.close();
  }
});

test('the page names its web app manifest, and each icon it names loads at its stated size', async () => {
  const { context, page } = await openController(browser, stack, { viewport: { width: 390, height: 844 }, device: PHONE });
  try {
    const href = await page.evaluate(() => document.querySelector('link[rel="manifest"]').href);
    const answer = await fetch(href);
    assert.equal(answer.status, 200);
    assert.equal(answer.headers.get('content-type'), 'application/manifest+json');
    const manifest = await answer.json();
    // The browser's own reading of it, with its complaints.
    const cdp = await context.newCDPSession(page);
    const read = await cdp.send('Page.getAppManifest');
    assert.equal(read.url, href);
    assert.deepEqual(read.errors, []);

    assert.equal(manifest.name, 'ORVI Farsee 远程控制');
    assert.equal(manifest.display, 'fullscreen');
    assert.equal(new URL(manifest.start_url, href).href, `${stack.url}/`);
    assert.equal(new URL(manifest.scope, href).href, `${stack.url}/`);
    const theme = await page.getAttribute('meta[name="theme-color"]', 'content');
    assert.deepEqual([manifest.theme_color, manifest.background_color], [theme, theme]);
    const purposes = manifest.icons.map((i) => i.purpose ?? 'any');
    assert.ok(purposes.includes('maskable') && manifest.icons.some((i) => i.type === 'image/svg+xml'), JSON.stringify(manifest.icons));

    const appleIcon = await page.evaluate(() => document.querySelector('link[rel="apple-touch-icon"]').href);
    const icons = [...manifest.icons.map((i) => ({ ...i, url: new URL(i.src, href).href })),
                   { url: appleIcon, type: 'image/png', sizes: '180x180' }];
    for (const icon of icons) {
      const got = await fetch(icon.url);
      assert.equal(got.status, 200, icon.url);
      assert.equal(got.headers.get('content-type'), icon.type, icon.url);
      const size = await page.evaluate(async (url) => {
        const img = new Image();
        img.src = url;
        await img.decode();
        return `${img.naturalWidth}x${img.naturalHeight}`;
      }, icon.url);
      if (icon.sizes !== 'any') assert.equal(size, icon.sizes, icon.url);
    }
  } finally {
    await context.close();
  }
});

test('the right code shows the device and its screen on the canvas', async () => {
  main = await openController(browser, stack);
  const { page } = main;
  await logIn(page, stack.deviceId, stack.code);
  await page.waitForSelector('#viewer-view:not([hidden])');
  await waitForFrames(page, 2, 0);
  await noCodeKept(page);

  const frame = await frameSize(page);
  assert.deepEqual(frame, { width: 1280, height: 720 });
  await expectKnownPicture(stack.picture, (sx, sy) => {
    const p = framePoint(frame, sx, sy);
    return canvasPixel(page, p.x, p.y);
  });
  // Scaled to fit: the canvas is shown smaller than the frame, with the frame's proportions,
  // in the middle of the screen's room.
  const [shown, room] = await page.evaluate(() => ['canvas', 'screen'].map(
    (id) => document.getElementById(id).getBoundingClientRect().toJSON()));
  assert.ok(shown.width < 1280 && Math.abs(shown.width / shown.height - 16 / 9) < 0.01, JSON.stringify(shown));
  const centre = (r) => [r.left + r.width / 2, r.top + r.height / 2];
  assert.ok(centre(shown).every((v, i) => Math.abs(v - centre(room)[i]) <= 1), JSON.stringify([shown, room]));
  await keepScreenshot(page, 'desktop');

  assert.equal(await page.textContent('#connection-state'), '已连接');
  assert.equal(await page.textContent('#device-platform'), 'Linux');
  assert.match(await page.textContent('#device-permissions'), /屏幕录制：已允许/);
  assert.ok((await page.textContent('#device-name')).length > 0);
  // Frames a second, or, once the desktop has not changed for a while, that its screen is still.
  await page.waitForFunction(() => /^([1-9]\d* 帧\/秒|画面静止)$/.test(document.getElementById('fps').textContent));
  await page.waitForFunction(() => /^延迟 \d+ ms$/.test(document.getElementById('latency').textContent));
});

test('a still screen costs a keep-alive frame now and then, shown as still', async () => {
  const { context, page } = await openController(browser, stack);
  const sent = [];
  const frames = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => sent.push(f.payload));
    ws.on('framereceived', (f) => {
      if (typeof f.payload !== 'string') frames.push(performance.now());
      else assert.notEqual(JSON.parse(f.payload).type, 'frame', 'frames come as binary messages');
    });
  });
  try {
    await logIn(page, stack.deviceId, stack.code);
    await waitForFrames(page, 1, 0);
    await page.waitForFunction(() => document.getElementById('fps').textContent === '画面静止', null,
                               { timeout: 10000 });
    const hello = JSON.parse(sent.find((p) => p.includes('hello-controller')));
    assert.deepEqual(hello.extensions, ['binary-frames', 'early-frame']);
    // The device goes on at ten frames a second; the page gets a keep-alive every 3 s. The
    // relay counts what it held back (for both pages watching): 80 such frames are 4 s or more.
    const before = frames.length;
    const unchanged = async () => (await stack.metrics()).orvi_relay_frames_unchanged_total ?? 0;
    const from = await unchanged();
    await eventually(async () => (await unchanged()) >= from + 80,
                     { timeoutMs: 20000, intervalMs: 200, what: 'the relay to hold back 80 still frames' });
    assert.ok(frames.length - before <= 2, `${frames.length - before} frames of a still screen`);

    // A click asks for its picture at once; the drag's moves do not.
    const at = await pagePointOf(page, 300, 300);
    await page.mouse.click(at.x, at.y);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 60, at.y + 30, { steps: 5 });
    await page.mouse.up();
    const inputs = () => sent.map((p) => JSON.parse(p)).filter((m) => m.type === 'input');
    await eventually(() => inputs().some((m) => m.action === 'dragEnd'), { what: 'the drag to be sent' });
    const early = Object.fromEntries(inputs().map((m) => [m.action, m.earlyFrame === true]));
    assert.deepEqual(early, { tap: true, dragStart: false, dragMove: false, dragEnd: true });
  } finally {
    await context.close();
  }
});

test('on phones and tablets the remote screen takes the room there is, and the page never scrolls', async () => {
  const touch = { isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
  const sizes = [
    { name: 'phone, portrait', shot: 'phone-portrait', viewport: { width: 390, height: 844 }, fills: 'width' },
    { name: 'phone, landscape', shot: 'phone-landscape', viewport: { width: 844, height: 390 }, fills: 'height' },
    { name: 'tablet, portrait', shot: 'tablet-portrait', viewport: { width: 820, height: 1180 }, fills: 'width' },
  ];
  for (const { name, shot, viewport, fills } of sizes) {
    const { context, page } = await openController(browser, stack, { viewport, device: touch });
    try {
      await logIn(page, stack.deviceId, stack.code);
      await waitForFrames(page, 1, 0);
      const m = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
        const root = document.scrollingElement;
        return {
          canvas: box('canvas'), screen: box('screen'), bar: document.querySelector('.bar').getBoundingClientRect().height,
          scroll: [root.scrollWidth - innerWidth, root.scrollHeight - innerHeight],
        };
      });
      const where = `${name}: ${JSON.stringify(m)}`;
      await keepScreenshot(page, shot);
      assert.deepEqual(m.scroll, [0, 0], where);
      assert.ok(m.screen.width >= viewport.width - 1, where);
      assert.ok(Math.abs(m.canvas[fills] - m.screen[fills]) <= 1, where);
      assert.ok(m.bar <= 60, `one compact bar; ${where}`);
      const buttons = await page.$$eval('.bar > button', (bs) => bs.map((b) => b.getBoundingClientRect().right));
      assert.ok(buttons.every((right) => right <= viewport.width), `the bar's buttons fit: ${buttons}; ${where}`);

      // The actions sit in the menu, with touch-sized buttons.
      assert.ok(!(await page.isVisible('#disconnect')), where);
      await page.tap('#menu');
      assert.ok(await page.isVisible('#disconnect'), where);
      const button = await page.evaluate(() => document.getElementById('home').getBoundingClientRect().height);
      assert.ok(button >= 44, `buttons ${button} px high; ${where}`);
      await page.tap('#menu');
      assert.ok(!(await page.isVisible('#disconnect')), where);
    } finally {
      await context.close();
    }
  }
});

test('pointer input reaches the desktop at the mapped screen points', async () => {
  const { page } = main;
  const frame = await frameSize(page);
  const presses = (from, done) => stack.desktop.waitForEvents(
    from, (e) => e.kind === 'button_press' || e.kind === 'button_release', done);

  // A click: one press and one release where the frame pixel is on the screen, and the
  // picture's change comes back in a later frame.
  let mark = stack.desktop.events.length;
  const target = framePoint(frame, 1000, 300);
  let at = await pagePointOf(page, target.x, target.y);
  await page.mouse.click(at.x, at.y);
  let got = (await eventsBeforeMarker(page, mark)).filter((e) => e.kind.startsWith('button'));
  assert.deepEqual(got.map((e) => [e.kind, e.button]), [['button_press', 1], ['button_release', 1]]);
  const expected = screenPoint(frame, target.x, target.y);
  assert.ok(Math.abs(got[0].x - expected.x) <= 1 && Math.abs(got[0].y - expected.y) <= 1,
            `click landed at (${got[0].x}, ${got[0].y}), expected (${expected.x}, ${expected.y})`);
  const newColour = hexRgb(got[0].indicator);
  const centre = framePoint(frame, stack.picture.width / 2, stack.picture.height / 2);
  await eventually(async () => near(await canvasPixel(page, centre.x, centre.y), newColour),
                   { what: 'the repainted centre in the canvas' });

  // A double click: two clicks at one point, nothing more (no doubled-up taps).
  mark = stack.desktop.events.length;
  at = await pagePointOf(page, 200, 500);
  await page.mouse.dblclick(at.x, at.y);
  got = (await eventsBeforeMarker(page, mark)).filter((e) => e.kind === 'button_press');
  assert.equal(got.length, 2, JSON.stringify(got));
  assert.ok(got[0].x === got[1].x && got[0].y === got[1].y);

  // Right click.
  mark = stack.desktop.events.length;
  await page.mouse.click(at.x, at.y, { button: 'right' });
  got = await presses(mark, (l) => l.length >= 2);
  assert.deepEqual(got.map((e) => e.button), [3, 3]);

  // A drag: press at the start, release at the end, no click besides.
  mark = stack.desktop.events.length;
  const from = await pagePointOf(page, 100, 100);
  const to = await pagePointOf(page, 400, 200);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 12 });
  await page.mouse.up();
  got = (await eventsBeforeMarker(page, mark)).filter((e) => e.kind.startsWith('button'));
  assert.deepEqual(got.map((e) => e.kind), ['button_press', 'button_release']);
  const start = screenPoint(frame, 100, 100);
  const end = screenPoint(frame, 400, 200);
  assert.ok(Math.abs(got[0].x - start.x) <= 2 && Math.abs(got[0].y - start.y) <= 2, JSON.stringify(got[0]));
  assert.ok(Math.abs(got[1].x - end.x) <= 2 && Math.abs(got[1].y - end.y) <= 2, JSON.stringify(got[1]));

  // The wheel: 300 pixels down is three notches down (button 5).
  mark = stack.desktop.events.length;
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, 300);
  got = await stack.desktop.waitForEvents(mark, (e) => e.kind === 'button_press', (l) => l.length >= 3);
  assert.deepEqual(got.map((e) => e.button), [5, 5, 5]);
});

test('keys, typed text and composed text arrive', async () => {
  const { page } = main;
  await page.focus('#keyboard');
  const pastes = (from, want) => stack.desktop.waitForEvents(
    from, (e) => e.kind === 'paste', (l) => l.map((e) => e.text).join('') === want, 15000,
    `pasted text "${want}"`);

  let mark = stack.desktop.events.length;
  await page.keyboard.type('Hi 你好');
  await pastes(mark, 'Hi 你好');

  // Composition (an input method): only the committed text is sent.
  mark = stack.desktop.events.length;
  const cdp = await main.context.newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
  await cdp.send('Input.imeSetComposition', { text: '中', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.insertText', { text: '中文' });
  await pastes(mark, '中文');

  mark = stack.desktop.events.length;
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+a');
  const keys = await stack.desktop.waitForEvents(mark, (e) => e.kind === 'key_press',
    (l) => l.some((e) => e.keysym === 0x61));
  assert.ok(keys.some((e) => e.keysym === XK_Return), JSON.stringify(keys));
  const a = keys.find((e) => e.keysym === 0x61);
  assert.ok(a.state & ControlMask, 'a pressed with Control held');
  // Nothing was typed as text on the way.
  const pasted = (await eventsBeforeMarker(page, mark)).filter((e) => e.kind === 'paste');
  assert.deepEqual(pasted, []);
});

test('on a phone the keyboard button brings up the keyboard and a row of the keys it lacks', async () => {
  const { context, page } = await openController(browser, stack, {
    viewport: { width: 390, height: 844 }, device: { isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
  });
  try {
    await logIn(page, stack.deviceId, stack.code);
    await waitForFrames(page, 1, 0);
    await page.evaluate(() => document.activeElement.blur());
    await page.tap('#show-keys');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'keyboard');
    assert.ok(await page.isVisible('#key-row'));
    await keepScreenshot(page, 'phone-keyboard-row');
    const heights = await page.$$eval('#key-row button', (bs) => bs.map((b) => b.getBoundingClientRect().height));
    assert.ok(heights.every((h) => h >= 44), JSON.stringify(heights));
    // Still no page scroll with the row shown.
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight - innerHeight), 0);

    const key = (name) => page.tap(`#key-row button:text-is("${name}")`);
    const mark = stack.desktop.events.length;
    await key('Ctrl');
    await page.keyboard.insertText('a');  // the phone keyboard's "a" with the row's Ctrl held
    await key('Esc');
    await key('←');
    await key('Ctrl+Alt+Del');
    await page.keyboard.insertText('你好 abc');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'keyboard', 'the keys keep the focus');
    const events = await eventsBeforeMarker(page, mark);
    const presses = events.filter((e) => e.kind === 'key_press');
    const pressed = (keysym) => presses.find((e) => e.keysym === keysym);
    assert.ok(pressed(0x61) && pressed(0x61).state & ControlMask, `Ctrl+A as one chord: ${JSON.stringify(presses)}`);
    assert.ok(pressed(XK_Escape) && !(pressed(XK_Escape).state & ControlMask), 'Esc alone: Ctrl was let go');
    assert.ok(pressed(XK_Left));
    const del = pressed(XK_Delete);
    assert.ok(del && del.state & ControlMask && del.state & Mod1Mask, `Ctrl+Alt+Del: ${JSON.stringify(del)}`);
    assert.deepEqual(events.filter((e) => e.kind === 'paste').map((e) => e.text).join(''), '你好 abc');
  } finally {
    await context.close();
  }
});

// The page's canvas box and frame size.
async function canvasBox(page) {
  return page.evaluate(() => {
    const c = document.getElementById('canvas');
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, frameWidth: c.width, frameHeight: c.height };
  });
}

test('on a phone, taps land where they are shown at any zoom, and the touchpad clicks at its cursor', async () => {
  const phone = { isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
  const { context, page } = await openController(browser, stack, { viewport: { width: 390, height: 844 }, device: phone });
  const presses = async (from, count) => (await stack.desktop.waitForEvents(
    from, (e) => e.kind === 'button_press', (l) => l.length >= count, 10000, `${count} button presses`));
  const near2 = (got, want) => Math.abs(got.x - want.x) <= 2 && Math.abs(got.y - want.y) <= 2;
  try {
    await logIn(page, stack.deviceId, stack.code);
    await waitForFrames(page, 1, 0);
    const touch = await TouchScreen.of(context, page);
    const fit = await canvasBox(page);
    const frame = { width: fit.frameWidth, height: fit.frameHeight };
    const s = fit.width / frame.width;  // page pixels per frame pixel at zoom 1
    const mid = [fit.left + fit.width / 2, fit.top + fit.height / 2];

    // Each case: the pinch [from spread, to spread] around the canvas' middle, the pan
    // after it, and the page point tapped; the frame pixel expected under it is worked out
    // here from the zoom-1 box alone.
    const cases = [
      { name: 'zoom 1', tapAt: [fit.left + 0.25 * fit.width, fit.top + 0.75 * fit.height] },
      { name: 'zoom 3 after a pan', spread: [60, 180], pan: [-100, 0], tapAt: [120, mid[1] + 40] },
    ];
    for (const c of cases) {
      let zoom = 1;
      let anchor = { page: mid, frame: { x: frame.width / 2, y: frame.height / 2 } };
      if (c.spread) {
        const [a, b] = c.spread;
        const fingers = (spread, [dx, dy] = [0, 0]) => [
          [mid[0] - spread / 2 + dx, mid[1] + dy], [mid[0] + spread / 2 + dx, mid[1] + dy]];
        await touch.start(fingers(a));
        await touch.move(fingers(a), fingers(b));
        await touch.move(fingers(b), fingers(b, c.pan));
        await touch.end();
        zoom = b / a;
        // The frame point under the fingers' middle at the start is under it at the end.
        anchor = { page: [mid[0] + c.pan[0], mid[1] + c.pan[1]], frame: anchor.frame };
        await keepScreenshot(page, 'phone-zoomed');
      }
      const want = {
        x: Math.floor(anchor.frame.x + (c.tapAt[0] - anchor.page[0]) / (s * zoom)),
        y: Math.floor(anchor.frame.y + (c.tapAt[1] - anchor.page[1]) / (s * zoom)),
      };
      const mark = stack.desktop.events.length;
      await touch.tap([c.tapAt]);
      const [got] = await presses(mark, 1);
      const expected = screenPoint(frame, want.x, want.y);
      assert.ok(near2(got, expected), `${c.name}: the tap reached (${got.x}, ${got.y}), expected (${expected.x}, ${expected.y})`);
    }
    // The fit button shows the whole screen again.
    assert.ok(await page.isVisible('#fit'));
    await page.tap('#fit');
    assert.deepEqual(await canvasBox(page), fit);
    assert.ok(!(await page.isVisible('#fit')));

    // The touchpad: switched on in the menu, remembered on this browser.
    await page.tap('#menu');
    await page.tap('#touch-mode');
    assert.ok(await page.isVisible('#cursor'));
    // The cursor starts in the middle; a finger moving in the band under the canvas moves it
    // as far on the screen as the finger went.
    const from = [200, fit.top + fit.height + 150];
    const to = [from[0] + 60, from[1] - 30];
    await touch.start([from]);
    await touch.move([from], [to], 6);
    await touch.end();
    const cursor = { x: Math.floor(frame.width / 2 + 60 / s), y: Math.floor(frame.height / 2 - 30 / s) };
    let mark = stack.desktop.events.length;
    await touch.tap([[30, fit.top + fit.height + 100]]);
    let got = await presses(mark, 1);
    let expected = screenPoint(frame, cursor.x, cursor.y);
    assert.ok(near2(got[0], expected) && got[0].button === 1,
              `the touchpad's tap: ${JSON.stringify(got[0])}, expected (${expected.x}, ${expected.y})`);
    await keepScreenshot(page, 'phone-touchpad');
    // Two fingers tapped together: the right button, at the cursor too.
    mark = stack.desktop.events.length;
    await touch.tap([[100, 600], [160, 600]]);
    got = await presses(mark, 1);
    assert.ok(near2(got[0], expected) && got[0].button === 3, `two-finger tap: ${JSON.stringify(got[0])}`);

    await page.reload();
    assert.equal(await page.getAttribute('#touch-mode', 'aria-pressed'), 'true', 'the touchpad is remembered');
  } finally {
    await context.close();
  }
});

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

async function savedItem(page, name) {
  const item = page.locator('#transfers li', { hasText: name });
  await item.locator('.state', { hasText: '已保存' }).waitFor({ timeout: 20000 });
  assert.equal(await item.getAttribute('data-status'), 'saved');
  return (await item.locator('.detail').textContent()).trim();
}

test('pushed files land in the receive folder, whole', async () => {
  const { page } = main;
  const content = Buffer.alloc(300 * 1024);
  for (let i = 0; i < content.length; i++) content[i] = (i * 2654435761) >>> 24;
  await page.setInputFiles('#file-input', { name: '报告 1.bin', mimeType: 'application/octet-stream', buffer: content });
  const saved = await savedItem(page, '报告 1.bin');
  assert.equal(path.dirname(saved), stack.receiveDir);
  assert.equal(sha256(await readFile(saved)), sha256(content));

  // Dropped onto the screen.
  const dropped = 'dropped file ✓\n'.repeat(1000);
  const transfer = await page.evaluateHandle((text) => {
    const dt = new DataTransfer();
    dt.items.add(new File([text], 'notes.txt', { type: 'text/plain' }));
    return dt;
  }, dropped);
  await page.dispatchEvent('#screen', 'dragover', { dataTransfer: transfer });
  await page.dispatchEvent('#screen', 'drop', { dataTransfer: transfer });
  const savedDrop = await savedItem(page, 'notes.txt');
  assert.equal(sha256(await readFile(savedDrop)), sha256(Buffer.from(dropped)));

  // An empty file is refused by the page itself.
  await page.setInputFiles('#file-input', { name: 'empty.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(0) });
  const empty = page.locator('#transfers li', { hasText: 'empty.bin' });
  await empty.locator('.detail', { hasText: '空文件' }).waitFor();
  assert.equal(await empty.getAttribute('data-status'), 'failed');
});

test('on a phone the menu\'s file button opens the picker, and the push shows its progress to the end', async () => {
  const { context, page } = await openController(browser, stack, { viewport: { width: 390, height: 844 }, device: PHONE });
  try {
    await logIn(page, stack.deviceId, stack.code);
    await waitForFrames(page, 1, 0);
    // What the transfer's toast shows, as it changes: its state and whether its bar is seen.
    await page.evaluate(() => {
      window.__toast = [];
      new MutationObserver(() => {
        const li = document.querySelector('#transfers li');
        if (!li) return;
        const bar = li.querySelector('progress').getBoundingClientRect();
        const shown = `${li.querySelector('.state').textContent}${bar.height > 0 ? ' [bar]' : ''}`;
        if (window.__toast.at(-1) !== shown) window.__toast.push(shown);
      }).observe(document.getElementById('transfers'), { subtree: true, childList: true, characterData: true });
    });

    await page.tap('#menu');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.tap('#send-file')]);
    assert.ok(chooser.isMultiple());
    assert.equal(await page.getAttribute('#file-input', 'accept'), null, 'photos and every other kind of file');
    assert.ok(!(await page.isVisible('#actions')), 'the menu closed');

    const photo = Buffer.alloc(2 * 1024 * 1024);
    for (let i = 0; i < photo.length; i++) photo[i] = (i * 2246822519) >>> 24;
    await chooser.setFiles({ name: 'IMG_2041.jpg', mimeType: 'image/jpeg', buffer: photo });
    const saved = await savedItem(page, 'IMG_2041.jpg');
    assert.equal(sha256(await readFile(saved)), sha256(photo));

    const toast = await page.evaluate(() => window.__toast);
    assert.match(toast[0], /^上传中 \d+% \[bar\]$/, JSON.stringify(toast));
    assert.equal(toast.at(-1), '已保存', JSON.stringify(toast));
    const box = await page.locator('#transfers li', { hasText: 'IMG_2041.jpg' }).boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 844 && box.x >= 0 && box.x + box.width <= 390,
              `the toast is on the screen: ${JSON.stringify(box)}`);
  } finally {
    await context.close();
  }
});

test('the page reconnects by itself when the relay goes away', async () => {
  const { page } = main;
  await stack.restartRelay();
  await page.waitForFunction(() => document.getElementById('connection-state').textContent.includes('重连'),
                             null, { timeout: 15000 });
  // The agent re-registers with the restarted relay; the page gets back in with the code it
  // kept in memory only.
  await page.waitForFunction(() => document.getElementById('connection-state').textContent === '已连接',
                             null, { timeout: 45000 });
  await waitForFrames(page, 2, null, 20000);
  await noCodeKept(page);
});

test('two controllers at once both see frames; the last one leaving stops capture', async () => {
  const second = await openController(browser, stack);
  try {
    await logIn(second.page, stack.deviceId, stack.code);
    const [a, b] = await Promise.all([main.page, second.page].map((p) => p.evaluate(() => window.__drawn.length)));
    await Promise.all([waitForFrames(main.page, 1, a), waitForFrames(second.page, 1, b)]);
    assert.ok(stack.agentThreads().includes('agent::capture'), 'capturing while controllers watch');

    await second.context.close();
    await eventually(async () => (await stack.metrics()).orvi_relay_controllers === 1,
                     { what: 'the relay to count one controller' });
    // The relay told the agent about the one that left before it forwards this controller's
    // next input, so once that input has arrived the agent has acted on the leaving.
    await eventsBeforeMarker(main.page, stack.desktop.events.length);
    assert.ok(stack.agentThreads().includes('agent::capture'), 'still capturing for the first controller');
    await waitForFrames(main.page, 1);
  } finally {
    await second.context.close();
  }

  await main.context.close();
  await eventually(async () => (await stack.metrics()).orvi_relay_controllers === 0,
                   { what: 'the relay to count no controllers' });
  await eventually(() => !stack.agentThreads().includes('agent::capture'),
                   { what: 'the agent to end its capture worker' });
});
