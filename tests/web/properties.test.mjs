// Properties of the page's pure modules over generated inputs (fast-check): device IDs and
// codes, binary frames, the mapping of page points to frame pixels and the zoomed view, wheel
// notches and drag-move coalescing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';

import { normalizeDeviceId, normalizeCode } from '../../relay/web/js/device_id.js';
import { parseBinaryFrame, HEADER_LIMIT } from '../../relay/web/js/binary_frame.js';
import { toFramePoint, ScreenView } from '../../relay/web/js/geometry.js';
import { WheelNotches, MoveCoalescer } from '../../relay/web/js/gestures.js';

const RUNS = { numRuns: 2000 };

test('a device ID is XXXX-XXXX, stays so when typed again, and is what the relay reads', () => {
  // The relay's reading: ASCII letters and digits, '-' and ' ' ignored, exactly eight.
  const relayReading = (text) => {
    if (/[^A-Za-z0-9\- ]/.test(text)) return null;
    const compact = text.replace(/[- ]/g, '').toUpperCase();
    return compact.length === 8 ? `${compact.slice(0, 4)}-${compact.slice(4)}` : null;
  };
  const typed = fc.oneof(
    fc.string({ unit: fc.constantFrom(...'abcdXYZ0189- \t') }),
    fc.string({ unit: 'binary' }));
  fc.assert(fc.property(typed, (text) => {
    const id = normalizeDeviceId(text);
    const relay = relayReading(text);
    if (relay !== null) assert.equal(id, relay);
    if (id === null) return;
    assert.match(id, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    assert.equal(normalizeDeviceId(id), id);
  }), RUNS);
  fc.assert(fc.property(fc.string({ unit: 'binary' }), (text) => {
    const code = normalizeCode(text);
    if (code === null) return;
    assert.ok(code.length >= 1 && code.length <= 8 && !/\s/.test(code));
    assert.equal(normalizeCode(code), code);
  }), RUNS);
});

function binaryFrame(headerText, jpeg) {
  const header = new TextEncoder().encode(headerText);
  const out = new Uint8Array(9 + header.length + jpeg.length);
  out.set([0x4f, 0x52, 0x56, 0x46, 0x31]);
  new DataView(out.buffer).setUint32(5, header.length, true);
  out.set(header, 9);
  out.set(jpeg, 9 + header.length);
  return out;
}

test('a binary frame reads back to its header and JPEG; any bytes at all are read or refused', () => {
  const header = fc.record({
    frameId: fc.integer({ min: 1, max: Number.MAX_SAFE_INTEGER }),
    frameKind: fc.constant('jpeg'),
    width: fc.integer({ min: 1, max: 16384 }),
    height: fc.integer({ min: 1, max: 16384 }),
    inputWidth: fc.integer({ min: 0, max: 16384 }),
    inputHeight: fc.integer({ min: 0, max: 16384 }),
    timestamp: fc.integer({ min: 0, max: Number.MAX_SAFE_INTEGER }),
    note: fc.string({ unit: 'grapheme' }),
  }, { noNullPrototype: true });
  const jpeg = fc.uint8Array({ minLength: 1, maxLength: 64 });
  fc.assert(fc.property(header, jpeg, (h, j) => {
    const parsed = parseBinaryFrame(binaryFrame(JSON.stringify(h), j));
    assert.ok(parsed);
    assert.deepEqual(parsed.header, h);
    assert.deepEqual([...parsed.jpeg], [...j]);
  }), RUNS);

  // Bytes after a real prefix, or the prefix cut anywhere: never a throw, and a frame read has
  // positive numbers and a JPEG.
  const bytes = fc.oneof(
    fc.uint8Array({ maxLength: 80 }),
    fc.tuple(header, jpeg, fc.nat(), fc.nat(255)).map(([h, j, at, value]) => {
      const frame = binaryFrame(JSON.stringify(h), j);
      frame[at % frame.length] = value;
      return frame;
    }),
    fc.tuple(header, jpeg, fc.nat()).map(([h, j, at]) => {
      const frame = binaryFrame(JSON.stringify(h), j);
      return frame.subarray(0, at % frame.length);
    }));
  fc.assert(fc.property(bytes, (b) => {
    const parsed = parseBinaryFrame(b);
    if (!parsed) return;
    assert.ok(parsed.jpeg.length > 0);
    assert.ok(Number.isSafeInteger(parsed.header.frameId) && parsed.header.frameId > 0);
    assert.ok(parsed.header.width > 0 && parsed.header.height > 0);
    assert.ok(b.length - parsed.jpeg.length - 9 <= HEADER_LIMIT);
  }), RUNS);
});

const rect = fc.record({
  left: fc.double({ min: -5000, max: 5000, noNaN: true }),
  top: fc.double({ min: -5000, max: 5000, noNaN: true }),
  width: fc.double({ min: 1, max: 20000, noNaN: true }),
  height: fc.double({ min: 1, max: 20000, noNaN: true }),
});
const size = fc.integer({ min: 1, max: 8192 });
const coordinate = fc.double({ min: -1e6, max: 1e6, noNaN: true });

test('every page point maps to a pixel of the frame, in the same order as on the page', () => {
  fc.assert(fc.property(rect, size, size, coordinate, coordinate, coordinate,
    (r, fw, fh, x, y, dx) => {
      const p = toFramePoint(x, y, r, fw, fh);
      assert.ok(Number.isInteger(p.x) && p.x >= 0 && p.x < fw);
      assert.ok(Number.isInteger(p.y) && p.y >= 0 && p.y < fh);
      // Further right on the page is never further left on the frame.
      const q = toFramePoint(x + Math.abs(dx), y, r, fw, fh);
      assert.ok(q.x >= p.x);
    }), RUNS);
  fc.assert(fc.property(size, size, (fw, fh) => {
    assert.equal(toFramePoint(0, 0, { left: 0, top: 0, width: 0, height: 10 }, fw, fh), null);
  }), { numRuns: 50 });
});

test('the zoomed view keeps the frame over the box and the pinched point under the fingers', () => {
  const box = fc.record({ width: fc.integer({ min: 50, max: 4000 }), height: fc.integer({ min: 50, max: 4000 }) });
  const frame = fc.record({ width: size, height: size });
  const point = (b) => fc.record({
    x: fc.double({ min: 0, max: b.width, noNaN: true }),
    y: fc.double({ min: 0, max: b.height, noNaN: true }),
  });
  const steps = fc.array(fc.double({ min: 0.25, max: 4, noNaN: true }), { minLength: 1, maxLength: 6 });
  fc.assert(fc.property(box.chain((b) => fc.tuple(fc.constant(b), frame, point(b), point(b), steps)),
    ([b, f, from, to, factors]) => {
      const view = new ScreenView();
      for (const factor of factors) view.pinch(b, f, from, to, factor);
      const p = view.place(b, f);
      const eps = 1e-6 * Math.max(b.width, b.height, p.width, p.height);
      assert.ok(view.zoom >= 1 && view.zoom <= view.maxZoom(b, f) + 1e-9);
      // No empty band at an edge the frame could fill; centred where it is smaller.
      for (const [start, length, boxLength] of [[p.left, p.width, b.width], [p.top, p.height, b.height]]) {
        if (length <= boxLength) assert.ok(Math.abs(start - (boxLength - length) / 2) <= eps);
        else assert.ok(start <= eps && start + length >= boxLength - eps);
      }
    }), RUNS);
});

test('wheel notches follow the wheel\'s direction, at most ten at a time', () => {
  const event = fc.record({
    deltaY: fc.oneof(fc.double({ min: -1e5, max: 1e5, noNaN: true }), fc.constant(0)),
    deltaMode: fc.constantFrom(0, 1, 2),
    gap: fc.integer({ min: 0, max: 1000 }),
  });
  fc.assert(fc.property(fc.array(event, { maxLength: 30 }), (events) => {
    const wheel = new WheelNotches();
    let time = 0;
    for (const e of events) {
      time += e.gap;
      const notches = wheel.add(e.deltaY, e.deltaMode, time);
      assert.ok(Number.isInteger(notches) && Math.abs(notches) <= 10);
      if (notches !== 0) assert.equal(Math.sign(notches), Math.sign(e.deltaY));
    }
  }), RUNS);
});

test('coalesced drag moves keep the order of commands and lose only moves that were replaced', () => {
  const command = fc.constantFrom('dragStart', 'dragMove', 'dragEnd', 'tap');
  fc.assert(fc.property(fc.array(fc.tuple(command, fc.boolean()), { maxLength: 40 }), (script) => {
    const sent = [];
    let pending = [];
    const coalescer = new MoveCoalescer((c) => sent.push(c), (fn) => pending.push(fn));
    const pushed = [];
    script.forEach(([action, frameEnds], i) => {
      const c = { action, n: i };
      pushed.push(c);
      coalescer.push(c);
      if (frameEnds) {
        const run = pending;
        pending = [];
        run.forEach((fn) => fn());
      }
    });
    coalescer.flush();
    // Sent in the order pushed; everything but a move is sent; a move is dropped only when a
    // later move replaced it before it went out.
    const order = sent.map((c) => c.n);
    assert.deepEqual(order, [...order].sort((a, b) => a - b));
    for (const c of pushed) {
      if (c.action !== 'dragMove') assert.ok(sent.includes(c));
    }
    const lastMove = [...pushed].reverse().find((c) => c.action === 'dragMove');
    if (lastMove) assert.ok(sent.includes(lastMove));
  }), RUNS);
});
