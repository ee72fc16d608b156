// Turns pointer events (mouse, pen, touch) into the device's input commands and the view's
// zoom. Pure: the page hands in positions and times, and the clock for long presses comes
// through `timers`.
//
// Mouse: press and release without moving is a `tap` (left or middle button); moving more
//   than DRAG_THRESHOLD_PX while pressed is a drag (`dragStart` at the press point, then
//   `dragMove`s, `dragEnd` at the release point), so a click never also sends a drag. The
//   right button is a `rightClick` at once. Presses beside the remote screen do nothing.
// Touch, in either of two modes:
//   direct: the finger is the pointer. A tap is a `tap`; a press held LONG_PRESS_MS without
//     moving is a `rightClick`; one finger moving is a drag.
//   trackpad: the screen is a touchpad moving a cursor of our own (a finger hides what it
//     points at; a cursor does not), anywhere on the screen. One finger moves the cursor, a
//     tap clicks where the cursor is, a finger held LONG_PRESS_MS then moved drags.
//   In both: two fingers tapped together are a `rightClick`; two fingers moving together
//   scroll (`scroll`, in notches), spreading or closing them zooms the view around them and
//   moving them then pans it (one gesture, decided by which they do first).
//
// Double clicks: every click goes out as a `tap` at once, and the second click of a double
// click (within DOUBLE_CLICK_MS and DOUBLE_CLICK_SLOP_PX of the first) is a `tap` at the
// first one's point. The device's own double-click detection pairs the two taps, just as
// two clicks of a local mouse. `doubleTap` is not sent for it: by the time the browser
// knows a click was the first of two, that first `tap` is already on its way, and a
// `doubleTap` after it would reach the device as a triple click. Holding every click back
// until the double-click time has passed would add that time to every single click. For
// the same reason a double tap never zooms: it is the device's double click.

export const DRAG_THRESHOLD_PX = 5;
export const TOUCH_SLOP_PX = 10;
export const PINCH_SLOP_PX = 24;
export const LONG_PRESS_MS = 550;
export const TWO_FINGER_TAP_MS = 350;
export const DOUBLE_CLICK_MS = 500;
export const DOUBLE_CLICK_SLOP_PX = 6;
export const SCROLL_PX_PER_NOTCH = 40;

const BUTTONS = { 0: 'left', 1: 'middle' };

function distance(a, b) {
  return Math.hypot(a.cx - b.cx, a.cy - b.cy);
}

export class PointerGestures {
  // emit(command): command without inputId. toFrame(cx, cy) → {x, y} or null.
  // onScreen(cx, cy): whether a page point is on the remote screen (not beside it).
  // timers: { set(fn, ms) → handle, clear(handle) }.
  // view: { pinch(from, to, factor) } with page points { cx, cy }.
  // cursor (trackpad): { moveBy(dx, dy) in page pixels, point() → frame point }.
  constructor({ emit, toFrame, onScreen = () => true, timers, view = null, cursor = null }) {
    this.emit = emit;
    this.toFrame = toFrame;
    this.onScreen = onScreen;
    this.timers = timers;
    this.view = view;
    this.cursor = cursor;
    this.mode = 'direct';
    this.mouse = null;   // { id, start, last, button, dragging }
    this.touches = new Map();  // id → { start, last }
    this.touch = null;   // { id, start, last, moving, dragging, held, consumed, timer } for one finger
    this.two = null;     // { start, kind, lastMid, lastSpread, rest } while two fingers are down
    this.lastTap = null; // { cx, cy, time, button, point }
  }

  point(p) {
    return this.toFrame(p.cx, p.cy);
  }

  // The point a touch acts on: the finger's, or the cursor's on the touchpad.
  touchPoint(p) {
    return this.mode === 'trackpad' ? { ...p, point: this.cursor.point() } : p;
  }

  send(action, p, extra = {}) {
    const at = p.point ?? this.point(p);
    if (!at) return;
    this.emit({ action, x: at.x, y: at.y, ...extra });
  }

  tap(p, button) {
    const prev = this.lastTap;
    const second = prev && p.time - prev.time <= DOUBLE_CLICK_MS && prev.button === button &&
      distance(prev, p) <= DOUBLE_CLICK_SLOP_PX;
    const point = second ? prev.point : p.point ?? this.point(p);
    if (!point) return;
    this.emit({ action: 'tap', x: point.x, y: point.y, button });
    // A third click starts a new pair.
    this.lastTap = second ? null : { cx: p.cx, cy: p.cy, time: p.time, button, point };
  }

  // p: { id, cx, cy, time, pointerType, button }
  down(p) {
    if (p.pointerType === 'touch') return this.touchDown(p);
    if (this.mouse || !this.onScreen(p.cx, p.cy)) return;
    if (p.button === 2) {
      this.send('rightClick', p);
      return;
    }
    const button = BUTTONS[p.button];
    if (!button) return;  // back/forward side buttons
    this.mouse = { id: p.id, start: p, last: p, button, dragging: false };
  }

  move(p) {
    if (p.pointerType === 'touch') return this.touchMove(p);
    const m = this.mouse;
    if (!m || m.id !== p.id) return;
    m.last = p;
    if (!m.dragging) {
      if (distance(m.start, p) <= DRAG_THRESHOLD_PX) return;
      m.dragging = true;
      this.send('dragStart', m.start, { button: m.button });
    }
    this.send('dragMove', p, { button: m.button });
  }

  up(p) {
    if (p.pointerType === 'touch') return this.touchUp(p);
    const m = this.mouse;
    if (!m || m.id !== p.id) return;
    this.mouse = null;
    if (m.dragging) {
      this.send('dragEnd', p, { button: m.button });
      this.lastTap = null;
    } else {
      this.tap({ ...m.start, time: p.time }, m.button);
    }
  }

  // The pointer was taken away (lost capture, window left): a drag in progress is finished
  // where it last was, so the device never keeps a button held.
  cancel(p) {
    if (p.pointerType === 'touch') return this.touchUp(p, true);
    const m = this.mouse;
    if (!m || m.id !== p.id) return;
    this.mouse = null;
    if (m.dragging) this.send('dragEnd', m.last, { button: m.button });
  }

  touchDown(p) {
    this.touches.set(p.id, { start: p, last: p });
    if (this.touches.size === 1 && !this.two) {
      // A finger beside the remote screen is nothing to a pointer, but the touchpad is all of it.
      if (this.mode === 'direct' && !this.onScreen(p.cx, p.cy)) return;
      const t = {
        id: p.id, start: p, last: p, moving: false, dragging: false, held: false, consumed: false, timer: null,
      };
      t.timer = this.timers.set(() => {
        t.timer = null;
        if (this.touch !== t || t.moving) return;
        if (this.mode === 'trackpad') {
          t.held = true;  // the next move drags
          return;
        }
        t.consumed = true;
        this.send('rightClick', t.start);
      }, LONG_PRESS_MS);
      this.touch = t;
      return;
    }
    // A second finger: whatever one finger was doing ends, a two-finger gesture begins (a
    // tap of two fingers only if the first one had done nothing yet).
    const first = this.touch;
    this.endOneFinger();
    if (this.touches.size === 2 && !this.two) {
      const [a, b] = this.fingers();
      const busy = first && (first.moving || first.consumed || first.held);
      this.two = {
        start: { time: first ? first.start.time : p.time, mid: midpoint(a, b), spread: distance(a, b) },
        kind: busy ? 'done' : null, lastMid: midpoint(a, b), lastSpread: distance(a, b), rest: 0,
      };
    }
  }

  // The first two fingers down, where they are now.
  fingers() {
    const [a, b] = [...this.touches.values()];
    return [a.last, b.last];
  }

  endOneFinger() {
    const t = this.touch;
    if (!t) return;
    if (t.timer !== null) this.timers.clear(t.timer);
    if (t.dragging) this.send('dragEnd', this.touchPoint(t.last), { button: 'left' });
    this.touch = null;
  }

  touchMove(p) {
    const known = this.touches.get(p.id);
    if (!known) return;
    known.last = p;
    if (this.two) {
      if (this.touches.size >= 2) this.twoFingerMove(p);
      return;
    }
    const t = this.touch;
    if (!t || t.id !== p.id || t.consumed) return;
    const previous = t.last;
    t.last = p;
    if (!t.moving) {
      if (distance(t.start, p) <= TOUCH_SLOP_PX) return;
      if (t.timer !== null) this.timers.clear(t.timer);
      t.timer = null;
      t.moving = true;
      if (this.mode === 'direct' || t.held) {
        t.dragging = true;
        this.send('dragStart', this.touchPoint(t.start), { button: 'left' });
      }
      if (this.mode === 'trackpad') this.cursor.moveBy(p.cx - t.start.cx, p.cy - t.start.cy);
    } else if (this.mode === 'trackpad') {
      this.cursor.moveBy(p.cx - previous.cx, p.cy - previous.cy);
    }
    if (t.dragging) this.send('dragMove', this.touchPoint(p), { button: 'left' });
  }

  twoFingerMove(p) {
    const g = this.two;
    const [a, b] = this.fingers();
    const mid = midpoint(a, b);
    const spread = distance(a, b);
    if (!g.kind) {
      const spreadChange = Math.abs(spread - g.start.spread);
      const midMove = distance(mid, g.start.mid);
      if (spreadChange >= PINCH_SLOP_PX && spreadChange >= midMove && this.view) g.kind = 'view';
      else if (midMove >= TOUCH_SLOP_PX) g.kind = 'scroll';
      else return;
    }
    if (g.kind === 'done') return;
    if (g.kind === 'view') {
      this.view.pinch(g.lastMid, mid, g.lastSpread > 0 ? spread / g.lastSpread : 1);
    } else {
      // Fingers moving up bring the content below into view: a positive (downward) scroll.
      const total = (g.lastMid.cy - mid.cy) / SCROLL_PX_PER_NOTCH + g.rest;
      const notches = Math.trunc(total);
      g.rest = total - notches;
      if (notches !== 0) {
        const at = this.mode === 'trackpad' ? this.touchPoint(p) : { ...p, cx: mid.cx, cy: mid.cy };
        this.send('scroll', at, { deltaY: Math.max(-10, Math.min(10, notches)) });
      }
    }
    g.lastMid = mid;
    g.lastSpread = spread;
  }

  touchUp(p, cancelled = false) {
    if (!this.touches.delete(p.id)) return;
    const t = this.touch;
    if (t && t.id === p.id) {
      if (t.timer !== null) this.timers.clear(t.timer);
      this.touch = null;
      if (t.dragging) {
        this.send('dragEnd', this.touchPoint(cancelled ? t.last : p), { button: 'left' });
      } else if (!t.moving && !t.consumed && !cancelled) {
        this.tap(this.touchPoint({ ...t.start, time: p.time }), 'left');
      }
    }
    const g = this.two;
    if (g && this.touches.size === 0) {
      this.two = null;
      if (!g.kind && !cancelled && p.time - g.start.time <= TWO_FINGER_TAP_MS) {
        this.send('rightClick', this.touchPoint({ ...p, cx: g.start.mid.cx, cy: g.start.mid.cy }));
      }
    }
  }
}

function midpoint(a, b) {
  return { cx: (a.cx + b.cx) / 2, cy: (a.cy + b.cy) / 2 };
}

// Wheel deltas in notches. Pixel deltas: WHEEL_PX_PER_NOTCH to a notch; a small delta that
// starts a new turn of the wheel still counts as one notch, so a slow touchpad scroll moves.
export const WHEEL_PX_PER_NOTCH = 100;
export const WHEEL_LINES_PER_NOTCH = 3;
const WHEEL_IDLE_MS = 250;

export class WheelNotches {
  constructor() {
    this.rest = 0;
    this.lastTime = -Infinity;
  }

  // deltaMode 0 pixels, 1 lines, 2 pages. Returns whole notches to send (0 for none yet).
  add(deltaY, deltaMode, time) {
    const fresh = time - this.lastTime > WHEEL_IDLE_MS;
    this.lastTime = time;
    if (!deltaY) return 0;
    if (fresh) this.rest = 0;
    const perNotch = deltaMode === 1 ? WHEEL_LINES_PER_NOTCH : deltaMode === 2 ? 0.1 : WHEEL_PX_PER_NOTCH;
    let total = this.rest + deltaY / perNotch;
    if (fresh && Math.abs(total) < 1) total = Math.sign(deltaY);
    const notches = Math.trunc(total);
    this.rest = total - notches;
    return Math.max(-10, Math.min(10, notches));
  }
}

// At most one drag move per animation frame: later moves replace the one waiting; anything
// else first sends the waiting move (so a dragEnd never overtakes it).
export class MoveCoalescer {
  // schedule(fn): runs fn on the next animation frame.
  constructor(send, schedule) {
    this.sendNow = send;
    this.schedule = schedule;
    this.waiting = null;
    this.scheduled = false;
  }

  push(command) {
    if (command.action !== 'dragMove') {
      this.flush();
      this.sendNow(command);
      return;
    }
    this.waiting = command;
    if (!this.scheduled) {
      this.scheduled = true;
      this.schedule(() => {
        this.scheduled = false;
        this.flush();
      });
    }
  }

  flush() {
    const w = this.waiting;
    this.waiting = null;
    if (w) this.sendNow(w);
  }
}
