// The page's pure modules, run directly in Node: ID normalisation, coordinate mapping,
// binary frame parsing, key mapping, gesture recognition, wheel notches, back-off, texts, the
// screen wake lock, WebRTC video's signalling and its ways back to JPEG frames.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { normalizeDeviceId, normalizeCode } from '../../relay/web/js/device_id.js';
import { toFramePoint, ScreenView, MAX_PIXEL_SCALE } from '../../relay/web/js/geometry.js';
import { parseBinaryFrame, HEADER_LIMIT } from '../../relay/web/js/binary_frame.js';
import { keyCommand } from '../../relay/web/js/keys.js';
import {
  PointerGestures, WheelNotches, MoveCoalescer, LONG_PRESS_MS,
} from '../../relay/web/js/gestures.js';
import { backoffMs, BACKOFF_MAX_MS, RelayConnection } from '../../relay/web/js/connection.js';
import { refusalText } from '../../relay/web/js/texts.js';
import { ScreenWakeLock } from '../../relay/web/js/wake_lock.js';
import {
  RtcVideo, answerCodec, preferCodec, codecFromQuery, CONNECT_TIMEOUT_MS, DISCONNECTED_GRACE_MS,
} from '../../relay/web/js/rtc.js';

test('device IDs are normalised to XXXX-XXXX, codes trimmed', () => {
  const cases = [
    ['ab12cd34', 'AB12-CD34'], ['AB12-CD34', 'AB12-CD34'], [' ab12 - cd34 ', 'AB12-CD34'],
    ['ab12-cd3', null], ['ab12cd345', null], ['ab!2cd34', null], ['', null], [undefined, null],
  ];
  for (const [input, expected] of cases) assert.equal(normalizeDeviceId(input), expected, String(input));
  assert.equal(normalizeCode(' 042917 '), '042917');
  assert.equal(normalizeCode(''), null);
  assert.equal(normalizeCode('123456789'), null);
  assert.equal(normalizeCode('12 34'), null);
});

test('page points map to frame pixels, held to the frame', () => {
  const rect = { left: 100, top: 50, width: 640, height: 360 };
  const cases = [
    [[100, 50], { x: 0, y: 0 }],
    [[420, 230], { x: 640, y: 360 }],
    [[739.9, 409.9], { x: 1279, y: 719 }],
    [[90, 500], { x: 0, y: 719 }],   // outside: held to the edge
    [[2000, 0], { x: 1279, y: 0 }],
  ];
  for (const [[cx, cy], expected] of cases) assert.deepEqual(toFramePoint(cx, cy, rect, 1280, 720), expected);
  assert.equal(toFramePoint(10, 10, rect, 0, 0), null);
});

test('zoom and pan keep every page point on the frame pixel under it', () => {
  // A 1280 x 720 desktop on a phone's screen box (portrait, 390 x 760 at page (0, 60)).
  const frame = { width: 1280, height: 720 };
  const box = { left: 0, top: 60, width: 390, height: 760 };
  const fit = 390 / 1280;
  // Steps are pinches: [from, to, spread factor] in page points; each case ends with the
  // frame's place and the frame pixels under some page points.
  const cases = [
    { name: 'whole frame, centred', steps: [], zoom: 1, place: { left: 0, top: (760 - 720 * fit) / 2 },
      points: [[[0, 60 + (760 - 720 * fit) / 2 + 1.5 * fit], { x: 0, y: 1 }], [[195, 440], { x: 640, y: 360 }]] },
    { name: 'zoom 3 around the middle', steps: [[[195, 440], [195, 440], 3]], zoom: 3,
      points: [[[195, 440], { x: 640, y: 360 }], [[195 + 3 * fit * 100.5, 440], { x: 740, y: 360 }]] },
    // (At zoom 3 the frame is still less tall than the box: it stays centred up and down.)
    { name: 'zoom 4, then a pan of 100 page pixels left and 50 up', zoom: 4,
      steps: [[[195, 440], [195, 440], 4], [[195, 440], [95, 390], 1]],
      points: [[[95, 390], { x: 640, y: 360 }], [[95 + 4 * fit * 10.5, 390 - 4 * fit * 19.5], { x: 650, y: 340 }]] },
    { name: 'a pan past the left edge stops at it', zoom: 3,
      steps: [[[195, 440], [195, 440], 3], [[0, 440], [5000, 440], 1]],
      place: { left: 0 }, points: [[[0, 440], { x: 0, y: 360 }]] },
    { name: 'pinched shut: back to the whole frame', steps: [[[195, 440], [195, 440], 3], [[195, 440], [50, 50], 0.1]],
      zoom: 1, place: { left: 0, top: (760 - 720 * fit) / 2 }, points: [[[195, 440], { x: 640, y: 360 }]] },
    { name: 'zoom held at the most page pixels per frame pixel', steps: [[[195, 440], [195, 440], 1000]],
      zoom: MAX_PIXEL_SCALE / fit, points: [[[195, 440], { x: 640, y: 360 }], [[195 + 1.5 * MAX_PIXEL_SCALE, 440], { x: 641, y: 360 }]] },
  ];
  for (const c of cases) {
    const view = new ScreenView();
    const inBox = ([x, y]) => ({ x: x - box.left, y: y - box.top });
    for (const [from, to, factor] of c.steps) view.pinch(box, frame, inBox(from), inBox(to), factor);
    const p = view.place(box, frame);
    assert.ok(Math.abs(view.zoom - c.zoom) < 1e-9, `${c.name}: zoom ${view.zoom}`);
    for (const [k, v] of Object.entries(c.place ?? {})) assert.ok(Math.abs(p[k] - v) < 1e-9, `${c.name}: ${k} ${p[k]}`);
    const rect = { left: box.left + p.left, top: box.top + p.top, width: p.width, height: p.height };
    for (const [[cx, cy], expected] of c.points) {
      assert.deepEqual(toFramePoint(cx, cy, rect, frame.width, frame.height), expected, `${c.name} at (${cx}, ${cy})`);
    }
  }

  // The view follows a point (the touchpad's cursor) out of sight, and only as far as needed.
  const view = new ScreenView();
  view.pinch(box, frame, { x: 195, y: 380 }, { x: 195, y: 380 }, 4);
  view.reveal(box, frame, { x: 100, y: 360 }, 40);
  const p = view.place(box, frame);
  assert.ok(Math.abs(p.left + 100 * p.scale - 40) < 1e-9, JSON.stringify(p));
  view.reveal(box, frame, { x: 110, y: 360 }, 40);
  assert.deepEqual(view.place(box, frame), p, 'already in view: no move');
});

function binaryFrame(header, jpeg = [0xff, 0xd8, 0xff, 0xd9], { magic = 'ORVF1', length } = {}) {
  const head = Buffer.from(typeof header === 'string' ? header : JSON.stringify(header));
  const n = Buffer.alloc(4);
  n.writeUInt32LE(length ?? head.length);
  return new Uint8Array(Buffer.concat([Buffer.from(magic), n, head, Buffer.from(jpeg)]));
}

test('binary frames are parsed, malformed ones rejected', () => {
  const header = { frameId: 7, frameKind: 'jpeg', width: 1280, height: 720, timestamp: 1 };
  const ok = parseBinaryFrame(binaryFrame(header).buffer);
  assert.deepEqual(ok.header, header);
  assert.deepEqual([...ok.jpeg], [0xff, 0xd8, 0xff, 0xd9]);

  // A view into a larger buffer (offset not 0) reads the same.
  const frame = binaryFrame(header);
  const big = new Uint8Array(frame.length + 3);
  big.set(frame, 3);
  assert.equal(parseBinaryFrame(big.subarray(3)).header.frameId, 7);

  const bad = {
    'wrong magic': binaryFrame(header, undefined, { magic: 'ORVF2' }),
    'too short': new Uint8Array([0x4f, 0x52, 0x56]),
    'header length past the end': binaryFrame(header, undefined, { length: 5000 }),
    'header over the limit': binaryFrame(header, undefined, { length: HEADER_LIMIT + 1 }),
    'no JPEG bytes': binaryFrame(header, []),
    'header not JSON': binaryFrame('{frameId:'),
    'header an array': binaryFrame([1, 2]),
    'no frameId': binaryFrame({ width: 1, height: 1 }),
    'zero width': binaryFrame({ frameId: 1, width: 0, height: 1 }),
    'header not UTF-8': (() => {
      const f = binaryFrame('{ }');
      f[10] = 0xff;  // inside the header
      return f;
    })(),
  };
  for (const [name, bytes] of Object.entries(bad)) assert.equal(parseBinaryFrame(bytes), null, name);
});

test('key presses: named keys and shortcuts are keys, characters are text', () => {
  const k = (key, extra = {}) => keyCommand({ key, code: '', ctrlKey: false, altKey: false,
                                              shiftKey: false, metaKey: false, ...extra });
  const cases = [
    [k('Enter'), { key: 'enter', modifiers: [] }],
    [k('ArrowLeft', { shiftKey: true }), { key: 'arrowleft', modifiers: ['shift'] }],
    [k('Backspace'), { key: 'backspace', modifiers: [] }],
    [k('F5'), { key: 'f5', modifiers: [] }],
    [k('A', { code: 'KeyA', ctrlKey: true, shiftKey: true }), { key: 'a', modifiers: ['ctrl', 'shift'] }],
    [k('c', { code: 'KeyC', metaKey: true }), { key: 'c', modifiers: ['meta'] }],
    [k('!', { code: 'Digit1', ctrlKey: true, shiftKey: true }), { key: '1', modifiers: ['ctrl', 'shift'] }],
    [k(' ', { code: 'Space', ctrlKey: true }), { key: ' ', modifiers: ['ctrl'] }],
    [k('Tab', { altKey: true }), { key: 'tab', modifiers: ['alt'] }],
    [k('a'), null], [k('A', { shiftKey: true }), null], [k(' '), null], [k('你'), null],
    [k('Shift', { shiftKey: true }), null], [k('Control', { ctrlKey: true }), null],
    [k('Enter', { isComposing: true }), null], [k('Process', { keyCode: 229 }), null],
    [k('@', { ctrlKey: true, altKey: true, altGraph: true }), null],
  ];
  cases.forEach(([got, expected], i) => assert.deepEqual(got, expected, `case ${i}`));
});

// Gestures on a 1:1 mapping (page pixel = frame pixel) with a fake clock; the remote screen
// is x < 1000, the view records pinches, and the touchpad's cursor moves half the finger's way
// (as at zoom 2).
function gestures(mode = 'direct') {
  const sent = [];
  const timers = [];
  const pinches = [];
  const cursor = { x: 500, y: 300 };
  const g = new PointerGestures({
    emit: (c) => sent.push(c),
    toFrame: (cx, cy) => ({ x: Math.floor(cx), y: Math.floor(cy) }),
    onScreen: (cx) => cx < 1000,
    timers: {
      set: (fn, ms) => timers.push({ fn, ms, live: true }) - 1,
      clear: (h) => { timers[h].live = false; },
    },
    view: { pinch: (from, to, factor) => pinches.push({ from, to, factor }) },
    cursor: {
      moveBy: (dx, dy) => { cursor.x += dx / 2; cursor.y += dy / 2; },
      point: () => ({ x: Math.floor(cursor.x), y: Math.floor(cursor.y) }),
    },
  });
  g.mode = mode;
  const fire = () => timers.filter((t) => t.live).forEach((t) => { t.live = false; t.fn(); });
  return { g, sent, fire, pinches, cursor };
}
const mouse = (id, cx, cy, time, button = 0) => ({ id, cx, cy, time, button, pointerType: 'mouse' });
const finger = (id, cx, cy, time) => ({ id, cx, cy, time, button: 0, pointerType: 'touch' });
const actions = (sent) => sent.map((c) => c.action);

test('mouse: click, drag, double click, right and middle buttons', () => {
  {
    const { g, sent } = gestures();
    g.down(mouse(1, 100, 100, 0));
    g.move(mouse(1, 103, 102, 10));  // a shaky click stays a click
    g.up(mouse(1, 103, 102, 80));
    assert.deepEqual(sent, [{ action: 'tap', x: 100, y: 100, button: 'left' }]);
  }
  {
    const { g, sent } = gestures();
    g.down(mouse(1, 100, 100, 0));
    g.move(mouse(1, 120, 100, 10));
    g.move(mouse(1, 150, 110, 20));
    g.up(mouse(1, 160, 110, 30));
    assert.deepEqual(sent, [
      { action: 'dragStart', x: 100, y: 100, button: 'left' },
      { action: 'dragMove', x: 120, y: 100, button: 'left' },
      { action: 'dragMove', x: 150, y: 110, button: 'left' },
      { action: 'dragEnd', x: 160, y: 110, button: 'left' },
    ]);
  }
  {
    // Double click: two taps at the first point, no doubleTap; a third click starts anew.
    const { g, sent } = gestures();
    for (const [t, x] of [[0, 200], [150, 203], [1000, 300]]) {
      g.down(mouse(1, x, 50, t));
      g.up(mouse(1, x, 50, t + 50));
    }
    assert.deepEqual(sent, [
      { action: 'tap', x: 200, y: 50, button: 'left' },
      { action: 'tap', x: 200, y: 50, button: 'left' },
      { action: 'tap', x: 300, y: 50, button: 'left' },
    ]);
  }
  {
    // Two clicks far apart in place are two separate taps.
    const { g, sent } = gestures();
    g.down(mouse(1, 10, 10, 0)); g.up(mouse(1, 10, 10, 50));
    g.down(mouse(1, 90, 10, 100)); g.up(mouse(1, 90, 10, 150));
    assert.deepEqual(sent.map((c) => c.x), [10, 90]);
  }
  {
    const { g, sent } = gestures();
    g.down(mouse(1, 5, 6, 0, 2));
    g.up(mouse(1, 5, 6, 50, 2));
    g.down(mouse(1, 7, 8, 100, 1));
    g.up(mouse(1, 7, 8, 150, 1));
    assert.deepEqual(sent, [
      { action: 'rightClick', x: 5, y: 6 },
      { action: 'tap', x: 7, y: 8, button: 'middle' },
    ]);
  }
  {
    // A drag whose pointer is taken away still ends on the device.
    const { g, sent } = gestures();
    g.down(mouse(1, 0, 0, 0));
    g.move(mouse(1, 50, 0, 10));
    g.cancel(mouse(1, 50, 0, 20));
    assert.deepEqual(actions(sent), ['dragStart', 'dragMove', 'dragEnd']);
  }
});

test('touch: tap, long press, one-finger drag, two-finger scroll', () => {
  {
    const { g, sent, fire } = gestures();
    g.down(finger(1, 40, 40, 0));
    g.up(finger(1, 42, 41, 100));
    fire();  // the long-press timer was cleared: nothing more
    assert.deepEqual(sent, [{ action: 'tap', x: 40, y: 40, button: 'left' }]);
  }
  {
    const { g, sent, fire } = gestures();
    g.down(finger(1, 40, 40, 0));
    fire();  // LONG_PRESS_MS later
    g.up(finger(1, 40, 40, LONG_PRESS_MS + 100));
    assert.deepEqual(sent, [{ action: 'rightClick', x: 40, y: 40 }]);
  }
  {
    const { g, sent, fire } = gestures();
    g.down(finger(1, 40, 40, 0));
    g.move(finger(1, 80, 40, 50));
    fire();
    g.up(finger(1, 90, 40, 100));
    assert.deepEqual(actions(sent), ['dragStart', 'dragMove', 'dragEnd']);
  }
  {
    // Two fingers moving up 100 px: content below comes into view (positive deltaY).
    const { g, sent } = gestures();
    g.down(finger(1, 100, 300, 0));
    g.down(finger(2, 200, 300, 5));
    g.move(finger(1, 100, 250, 20));
    g.move(finger(2, 200, 250, 25));
    g.move(finger(1, 100, 200, 40));
    g.move(finger(2, 200, 200, 45));
    g.up(finger(1, 100, 200, 60));
    g.up(finger(2, 200, 200, 60));
    assert.ok(sent.every((c) => c.action === 'scroll'), JSON.stringify(sent));
    assert.equal(sent.reduce((n, c) => n + c.deltaY, 0), 2);  // 100 px at 40 px a notch
  }
  {
    // A second finger during a one-finger drag ends the drag first.
    const { g, sent } = gestures();
    g.down(finger(1, 0, 0, 0));
    g.move(finger(1, 50, 0, 10));
    g.down(finger(2, 100, 0, 20));
    g.up(finger(1, 50, 0, 30));
    g.up(finger(2, 100, 0, 30));
    assert.deepEqual(actions(sent), ['dragStart', 'dragMove', 'dragEnd']);
  }
});

test('touch: two-finger tap, pinch or scroll, presses beside the screen', () => {
  {
    // Two fingers tapped together: a right click between them; after a slow lift, nothing.
    const { g, sent } = gestures();
    g.down(finger(1, 100, 100, 0)); g.down(finger(2, 140, 100, 30));
    g.up(finger(1, 100, 100, 120)); g.up(finger(2, 140, 100, 130));
    g.down(finger(1, 100, 100, 1000)); g.down(finger(2, 140, 100, 1010));
    g.up(finger(1, 100, 100, 1900)); g.up(finger(2, 140, 100, 1910));
    assert.deepEqual(sent, [{ action: 'rightClick', x: 120, y: 100 }]);
  }
  {
    // Spreading first: the view zooms around the fingers and follows them, nothing is sent;
    // moving together first: a scroll, however they spread later.
    const { g, sent, pinches } = gestures();
    g.down(finger(1, 100, 300, 0)); g.down(finger(2, 200, 300, 5));
    g.move(finger(1, 50, 300, 20)); g.move(finger(2, 250, 300, 25));  // spread 100 → 200
    g.move(finger(1, 0, 300, 40)); g.move(finger(2, 200, 300, 45));   // both 50 left
    g.up(finger(1, 0, 300, 60)); g.up(finger(2, 200, 300, 60));
    assert.deepEqual(sent, []);
    const zoom = pinches.reduce((z, p) => z * p.factor, 1);
    assert.ok(Math.abs(zoom - 2) < 1e-9, JSON.stringify(pinches));
    assert.deepEqual(pinches.at(-1).to, { cx: 100, cy: 300 });
    assert.deepEqual(pinches[0].from, { cx: 150, cy: 300 });
  }
  {
    const { g, sent, pinches } = gestures();
    g.down(finger(1, 100, 300, 0)); g.down(finger(2, 200, 300, 5));
    g.move(finger(1, 100, 200, 20)); g.move(finger(2, 200, 200, 25));
    g.move(finger(1, 60, 100, 40)); g.move(finger(2, 260, 100, 45));
    assert.deepEqual(pinches, []);
    assert.ok(sent.length > 0 && sent.every((c) => c.action === 'scroll'), JSON.stringify(sent));
  }
  {
    // A mouse or a finger beside the remote screen is nothing.
    const { g, sent } = gestures();
    g.down(mouse(1, 1200, 10, 0)); g.up(mouse(1, 1200, 10, 50));
    g.down(finger(2, 1200, 10, 100)); g.up(finger(2, 1200, 10, 150));
    assert.deepEqual(sent, []);
  }
});

test('touchpad: the finger moves the cursor, taps click where it is, hold and move drags', () => {
  const { g, sent, fire, cursor } = gestures('trackpad');
  // A move anywhere, the bands beside the screen included, moves the cursor by half of it.
  g.down(finger(1, 1200, 500, 0));
  g.move(finger(1, 1240, 520, 20));
  g.move(finger(1, 1300, 560, 40));
  fire();  // the hold time passes after moving: still no drag
  g.up(finger(1, 1300, 560, 60));
  assert.deepEqual(cursor, { x: 550, y: 330 });
  assert.deepEqual(sent, []);

  // A tap clicks at the cursor, wherever the finger is; two taps are a double click there.
  g.down(finger(1, 50, 50, 1000)); g.up(finger(1, 50, 50, 1080));
  g.down(finger(1, 52, 51, 1200)); g.up(finger(1, 52, 51, 1260));
  // Two fingers tapped: a right click at the cursor.
  g.down(finger(1, 10, 10, 3000)); g.down(finger(2, 60, 10, 3010));
  g.up(finger(1, 10, 10, 3100)); g.up(finger(2, 60, 10, 3100));
  assert.deepEqual(sent.splice(0), [
    { action: 'tap', x: 550, y: 330, button: 'left' },
    { action: 'tap', x: 550, y: 330, button: 'left' },
    { action: 'rightClick', x: 550, y: 330 },
  ]);

  // Held, then moved: a drag from the cursor, following it, ending where it is.
  g.down(finger(1, 300, 300, 5000));
  fire();
  g.move(finger(1, 320, 300, 5600));
  g.move(finger(1, 340, 310, 5620));
  g.up(finger(1, 340, 310, 5640));
  assert.deepEqual(sent, [
    { action: 'dragStart', x: 550, y: 330, button: 'left' },
    { action: 'dragMove', x: 560, y: 330, button: 'left' },
    { action: 'dragMove', x: 570, y: 335, button: 'left' },
    { action: 'dragEnd', x: 570, y: 335, button: 'left' },
  ]);
});

test('wheel deltas become notches', () => {
  const w = new WheelNotches();
  assert.equal(w.add(300, 0, 0), 3);
  assert.equal(w.add(-120, 0, 1000), -1);   // fresh turn: 1.2 notches up, 0.2 kept
  assert.equal(w.add(-90, 0, 1010), -1);    // 0.2 + 0.9
  assert.equal(w.add(10, 0, 5000), 1);      // a small fresh delta still moves one notch
  assert.equal(w.add(10, 0, 5010), 0);
  assert.equal(w.add(3, 1, 9000), 1);       // lines
  assert.equal(w.add(5000, 0, 20000), 10);  // held to 10 a message
  assert.equal(w.add(0, 0, 30000), 0);
});

test('drag moves: at most one per animation frame, never after the drag end', () => {
  const sent = [];
  let frame = null;
  const c = new MoveCoalescer((m) => sent.push(m), (fn) => { frame = fn; });
  c.push({ action: 'dragStart', x: 0 });
  c.push({ action: 'dragMove', x: 1 });
  c.push({ action: 'dragMove', x: 2 });
  frame();
  c.push({ action: 'dragMove', x: 3 });
  c.push({ action: 'dragEnd', x: 4 });
  frame();
  assert.deepEqual(sent.map((m) => `${m.action}${m.x}`), ['dragStart0', 'dragMove2', 'dragMove3', 'dragEnd4']);
});

test('reconnect back-off grows to its limit', () => {
  const mid = () => 0.5;
  assert.deepEqual([1, 2, 3, 4].map((a) => backoffMs(a, mid)), [1000, 2000, 4000, 8000]);
  assert.equal(backoffMs(20, mid), BACKOFF_MAX_MS);
  assert.ok(backoffMs(1, () => 0) >= 800 && backoffMs(1, () => 0.999) <= 1200);
});

// A WebSocket that the test opens, feeds and closes.
class FakeSocket {
  static OPEN = 1;
  static made = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.made.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close() { this.readyState = 3; }
  opened() {
    this.readyState = FakeSocket.OPEN;
    this.onopen();
  }
  receive(msg) { this.onmessage({ data: JSON.stringify(msg) }); }
  died() {
    this.readyState = 3;
    this.onclose({ code: 1006, reason: '' });
  }
}

test('a page shown again checks an open connection and ends a reconnect back-off at once', (t) => {
  const realSocket = globalThis.WebSocket;
  globalThis.WebSocket = FakeSocket;
  t.after(() => { globalThis.WebSocket = realSocket; });
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const states = [];
  const c = new RelayConnection('ws://relay.test/controller', {
    onState: (s) => states.push(s.state), onAdmitted() {}, onRefused() {}, onMessage() {}, onEnded() {},
  });
  const pings = (ws) => ws.sent.filter((m) => m.type === 'ping').length;

  c.resumeNow();  // never logged in: nothing to resume
  assert.equal(FakeSocket.made.length, 0);
  c.login('AB12-CD34', '123456');
  const first = FakeSocket.made.at(-1);
  first.opened();
  first.receive({ type: 'admitted' });
  first.receive({ type: 'pong' });
  c.resumeNow();
  assert.equal(pings(first), 2, 'an open socket is pinged at once');

  first.died();
  assert.equal(states.at(-1), 'waiting');
  c.resumeNow();
  assert.equal(FakeSocket.made.length, 2, 'the next attempt does not wait for the back-off');
  assert.equal(states.at(-1), 'reconnecting');
  t.mock.timers.tick(BACKOFF_MAX_MS);
  assert.equal(FakeSocket.made.length, 2, 'and the back-off does not start another one');

  c.stop();
  c.resumeNow();
  assert.equal(FakeSocket.made.length, 2, 'nothing after leaving');
});

test('refusals are explained, lock-outs with the wait', () => {
  assert.match(refusalText({ reason: 'wrong_code' }), /验证码错误/);
  assert.match(refusalText({ reason: 'wrong_code', retryAfterMs: 30000 }), /30 秒/);
  assert.match(refusalText({ reason: 'locked_out', retryAfterMs: 120000 }), /2 分钟/);
  assert.match(refusalText({ reason: 'device_offline' }), /不在线/);
  assert.match(refusalText({ reason: 'too_many_controllers' }), /已满/);
});

// A stand-in for the browser's navigator.wakeLock whose answers the test gives.
function fakeWakeLock() {
  const asked = [];
  return {
    asked,
    request(type) {
      return new Promise((resolve, reject) => {
        const sentinel = Object.assign(new EventTarget(), { type, released: false });
        sentinel.release = async () => {
          if (sentinel.released) return;
          sentinel.released = true;
          sentinel.dispatchEvent(new Event('release'));
        };
        asked.push({ sentinel, grant: () => resolve(sentinel), refuse: () => reject(new DOMException('no', 'NotAllowedError')) });
      });
    },
  };
}
const settled = () => new Promise((resolve) => setImmediate(resolve));

test('the screen wake lock: held while wanted, asked for again once the browser let it go, quiet on refusals', async () => {
  new ScreenWakeLock(undefined).want(true);  // a browser without one: nothing happens

  const api = fakeWakeLock();
  const lock = new ScreenWakeLock(api);
  lock.want(true);
  lock.want(true);
  assert.equal(api.asked.length, 1, 'one request at a time');
  api.asked[0].grant();
  await settled();
  assert.equal(lock.held, true);
  assert.equal(api.asked[0].sentinel.type, 'screen');

  // The page was hidden: the browser let go. Shown again, the lock is asked for anew.
  await api.asked[0].sentinel.release();
  assert.equal(lock.held, false);
  lock.want(false);
  lock.want(true);
  assert.equal(api.asked.length, 2);

  // Left while the browser was still answering: the late lock goes straight back.
  lock.want(false);
  api.asked[1].grant();
  await settled();
  assert.equal(lock.held, false);
  assert.equal(api.asked[1].sentinel.released, true);

  // A refusal costs the lock only; the next time it is wanted it is asked for again.
  lock.want(true);
  api.asked[2].refuse();
  await settled();
  assert.equal(lock.held, false);
  lock.want(true);
  assert.equal(api.asked.length, 4);
  api.asked[3].grant();
  await settled();
  assert.equal(lock.held, true);
  lock.want(false);
  assert.equal(api.asked[3].sentinel.released, true);
});

test('Node reads the page\'s scripts as ES modules, declared outside the served folder', () => {
  // Node takes the module type from the nearest package.json above a .js file. Node 18 has
  // no other way to know; and inside relay/web the relay would hand the file out.
  const web = fileURLToPath(new URL('../../relay/web/', import.meta.url));
  let dir = path.join(web, 'js');
  while (!existsSync(path.join(dir, 'package.json'))) {
    assert.notEqual(path.dirname(dir), dir, 'no package.json above relay/web/js');
    dir = path.dirname(dir);
  }
  assert.ok(!(dir + path.sep).startsWith(web), `${dir}/package.json is served by the relay`);
  assert.equal(JSON.parse(readFileSync(path.join(dir, 'package.json'), 'utf8')).type, 'module');
});

// ---------------------------------------------------------------- WebRTC video

class FakeChannel {
  constructor(label) {
    this.label = label;
    this.readyState = 'connecting';
    this.sent = [];
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  open() {
    this.readyState = 'open';
    this.onopen?.();
  }
  close() {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.onclose?.();
  }
}

class FakePeer {
  constructor(config) {
    this.config = config;
    this.transceivers = [];
    this.channels = [];
    this.added = [];
    this.connectionState = 'new';
    this.closed = false;
  }
  addTransceiver(kind, init) {
    this.transceivers.push({ kind, ...init });
    return {};
  }
  createDataChannel(label) {
    const c = new FakeChannel(label);
    this.channels.push(c);
    return c;
  }
  async createOffer() { return { type: 'offer', sdp: 'v=0 offer' }; }
  async setLocalDescription(d) { this.localDescription = d; }
  async setRemoteDescription(d) { this.remoteDescription = d; }
  async addIceCandidate(c) { this.added.push(c); }
  close() { this.closed = true; }
  state(s) {
    this.connectionState = s;
    this.onconnectionstatechange?.();
  }
  localCandidate(candidate) {
    this.onicecandidate({ candidate: candidate && { candidate, toJSON: () => ({ candidate, sdpMid: '0', sdpMLineIndex: 0 }) } });
  }
}

// Timers that run when the test moves the clock.
class FakeTimers {
  constructor() {
    this.now = 0;
    this.pending = new Map();
    this.next = 1;
  }
  set(fn, ms) {
    this.pending.set(this.next, { fn, at: this.now + ms });
    return this.next++;
  }
  clear(h) { this.pending.delete(h); }
  tick(ms) {
    this.now += ms;
    for (const [h, t] of [...this.pending]) {
      if (t.at <= this.now && this.pending.delete(h)) t.fn();
    }
  }
}

const settle = () => new Promise((r) => setImmediate(r));

const ANSWER = 'v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=sendonly\r\na=rtpmap:102 H264/90000\r\n';

// An RtcVideo with fakes around it, started and offered: the device has answered "checking".
async function offeredRtc() {
  const sent = [];
  const notices = [];
  const results = [];
  const peers = [];
  const timers = new FakeTimers();
  const frames = { canvasShown: 0, showCanvas() { this.canvasShown += 1; } };
  const input = { channel: null, useChannel(fn) { this.channel = fn; }, showResult: (m) => results.push(m) };
  const rtc = new RtcVideo({
    connection: { connected: true, send: (m) => sent.push(m) },
    frames, input, video: null, toggle: null, notice: (t) => notices.push(t), timers,
    createPeer: (config) => {
      peers.push(new FakePeer(config));
      return peers.at(-1);
    },
  });
  rtc.setIceServers([{ urls: ['stun:10.99.0.1:3478'] }, 'not an entry']);
  rtc.start();
  rtc.handleMessage({ type: 'rtc-state', state: 'checking' });
  await settle();
  return { rtc, sent, notices, results, peers, pc: peers[0], timers, frames, input };
}

test('WebRTC: request, offer on "checking", trickled candidates both ways, input on the open channel', async () => {
  const { rtc, sent, results, peers, pc, input } = await offeredRtc();
  assert.equal(peers.length, 1);
  assert.deepEqual(pc.config, { iceServers: [{ urls: ['stun:10.99.0.1:3478'] }] });
  assert.deepEqual(pc.transceivers, [{ kind: 'video', direction: 'recvonly' }]);
  assert.deepEqual(pc.channels.map((c) => c.label), ['control']);
  assert.deepEqual(sent, [{ type: 'rtc-request' }, { type: 'rtc-offer', sdp: 'v=0 offer' }]);
  assert.equal(rtc.statusText(), '正在连接…');

  // The device's candidates wait for its answer; the page's own go out, but the end of them.
  const early = { candidate: 'candidate:1 1 udp 1 10.99.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 };
  rtc.handleMessage({ type: 'rtc-ice-candidate', candidate: early });
  assert.deepEqual(pc.added, []);
  rtc.handleMessage({ type: 'rtc-answer', sdp: ANSWER });
  await settle();
  assert.deepEqual(pc.remoteDescription, { type: 'answer', sdp: ANSWER });
  assert.deepEqual(pc.added, [early]);
  pc.localCandidate('candidate:2 1 udp 1 abc.local 6000 typ host');
  pc.localCandidate(null);
  pc.localCandidate('');
  assert.deepEqual(sent.slice(2), [{
    type: 'rtc-ice-candidate',
    candidate: { candidate: 'candidate:2 1 udp 1 abc.local 6000 typ host', sdpMid: '0', sdpMLineIndex: 0 },
  }]);

  // A second "checking" (a repeated request) makes no second peer connection.
  rtc.handleMessage({ type: 'rtc-state', state: 'checking' });
  await settle();
  assert.equal(peers.length, 1);

  rtc.handleMessage({ type: 'rtc-state', state: 'connected', selectedCandidateType: 'host' });
  assert.equal(rtc.statusText(), 'H264 · 直连（host）');

  // Input goes on the channel once it is open, and its results come back there.
  const channel = pc.channels[0];
  assert.equal(input.channel, null);
  channel.open();
  assert.equal(input.channel({ type: 'input', action: 'tap', x: 1, y: 2, inputId: 'in-1' }), true);
  assert.deepEqual(channel.sent, [{ type: 'input', action: 'tap', x: 1, y: 2, inputId: 'in-1' }]);
  channel.onmessage({ data: JSON.stringify({ type: 'input-result', inputId: 'in-1', ok: true }) });
  channel.onmessage({ data: 'not json' });
  assert.deepEqual(results, [{ type: 'input-result', inputId: 'in-1', ok: true }]);
  assert.equal(sent.filter((m) => m.type === 'rtc-stopped').length, 0);
});

test('WebRTC: every way it ends sends rtc-stopped once and shows JPEG frames again', async () => {
  const cases = [
    ['switched off', (c) => c.rtc.stop(), null],
    ['refused by the device', (c) => c.rtc.handleMessage({ type: 'rtc-state', state: 'failed', error: 'too_many_rtc_sessions' }), 'too_many_rtc_sessions'],
    ['"failed" from the device', (c) => c.rtc.handleMessage({ type: 'rtc-state', state: 'failed', error: '' }), 'failed'],
    ['"closed" from the device', (c) => c.rtc.handleMessage({ type: 'rtc-state', state: 'closed' }), 'closed'],
    ['"failed" here', (c) => c.pc.state('failed'), 'failed'],
    ['the channel closed', (c) => c.pc.channels[0].close(), 'channel_closed'],
    ['no "connected" in time', (c) => c.timers.tick(CONNECT_TIMEOUT_MS), 'timeout'],
    ['"disconnected" for a while', (c) => {
      c.pc.state('connected');
      c.pc.state('disconnected');
      c.timers.tick(DISCONNECTED_GRACE_MS - 1);
      assert.equal(c.rtc.active, true, 'ended before the grace time');
      c.timers.tick(1);
    }, 'disconnected'],
  ];
  for (const [what, end, code] of cases) {
    const c = await offeredRtc();
    c.pc.channels[0].open();
    end(c);
    assert.equal(c.rtc.active, false, what);
    assert.deepEqual(c.sent.filter((m) => m.type === 'rtc-stopped'), [{ type: 'rtc-stopped' }], what);
    assert.equal(c.frames.canvasShown, 1, what);
    assert.equal(c.pc.closed, true, what);
    assert.equal(c.input.channel, null, `${what}: input goes through the relay again`);
    if (code) assert.ok(c.notices.length === 1 && c.notices[0].includes(`（${code}）`), `${what}: ${c.notices}`);
    else assert.deepEqual(c.notices, [], what);
    // What comes after belongs to nothing: no second stop, no new peer connection.
    c.timers.tick(CONNECT_TIMEOUT_MS);
    c.rtc.handleMessage({ type: 'rtc-state', state: 'closed' });
    c.rtc.handleMessage({ type: 'rtc-state', state: 'checking' });
    await settle();
    assert.equal(c.sent.filter((m) => m.type === 'rtc-stopped').length, 1, what);
    assert.equal(c.peers.length, 1, what);
    assert.equal(c.rtc.statusText(), '', what);
  }

  // A connection that comes back within the grace time goes on.
  const c = await offeredRtc();
  c.pc.state('connected');
  c.pc.state('disconnected');
  c.timers.tick(DISCONNECTED_GRACE_MS - 1);
  c.pc.state('connected');
  c.timers.tick(DISCONNECTED_GRACE_MS);
  assert.equal(c.rtc.active, true);

  // A relay session that ended took the device's side with it: nothing to tell it.
  c.rtc.dropped();
  assert.equal(c.sent.filter((m) => m.type === 'rtc-stopped').length, 0);
  assert.equal(c.frames.canvasShown, 1);
});

test('WebRTC codecs: the preferred one offered first, the answer\'s one named', () => {
  assert.equal(codecFromQuery('?codec=H264'), 'h264');
  assert.equal(codecFromQuery('?codec=vp8&x=1'), 'vp8');
  assert.equal(codecFromQuery('?codec=av1'), null);
  assert.equal(codecFromQuery(''), null);
  const codecs = [{ mimeType: 'video/VP8' }, { mimeType: 'video/rtx' }, { mimeType: 'video/H264', p: 1 },
    { mimeType: 'video/H264', p: 2 }];
  assert.deepEqual(preferCodec(codecs, 'h264').map((c) => c.mimeType + (c.p ?? '')),
                   ['video/H2641', 'video/H2642', 'video/VP8', 'video/rtx']);
  assert.equal(answerCodec(ANSWER), 'H264');
  assert.equal(answerCodec('v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:97 H264/90000\r\na=rtpmap:96 VP8/90000'), 'VP8');
  assert.equal(answerCodec('v=0\r\n'), null);
});
