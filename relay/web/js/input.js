// Input forwarding: pointer gestures, the wheel, keys and typed text on the screen, and the
// back and home buttons, become the device's input commands, sent through the relay or, during
// WebRTC video, on its "control" channel. Each command carries an inputId; its input-result
// gives the round trip, and a failure becomes a notice.

import { keyCommand } from './keys.js';
import { PointerGestures, WheelNotches, MoveCoalescer } from './gestures.js';
import { ACTION_NAMES } from './texts.js';
import { $, ui, notice } from './page.js';
import { traceLatency } from './latency_trace.js';

// Commands whose effect the page asks to see at once, when the relay grants it: every one but
// a drag's start and moves, which the device already follows at its faster drag pace.
const NO_EARLY_FRAME = new Set(['dragStart', 'dragMove']);
const MODIFIER_ORDER = ['ctrl', 'alt', 'shift', 'meta'];

function pointerOf(e) {
  return {
    id: e.pointerId, cx: e.clientX, cy: e.clientY, time: e.timeStamp,
    pointerType: e.pointerType, button: e.button,
  };
}

const TOUCH_MODE_KEY = 'orvi.touchMode';

export class InputForwarder {
  // frames: the FrameView, which maps page points to frame points and holds the view's zoom
  // and the touchpad's cursor.
  constructor(connection, frames) {
    this.connection = connection;
    this.inputSeq = 0;
    this.sendOnChannel = null;
    this.inputsInFlight = new Map();  // inputId → performance.now() when sent
    // The last input round trip, or null before the first result.
    this.rttMs = null;

    const moves = new MoveCoalescer((command) => this.send(command), (fn) => requestAnimationFrame(fn));
    const toFrame = (cx, cy) => frames.toFramePoint(cx, cy);
    const gestures = new PointerGestures({
      emit: (command) => moves.push(command),
      toFrame,
      onScreen: (cx, cy) => frames.onScreen(cx, cy),
      timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h) },
      view: { pinch: (from, to, factor) => frames.pinch(from, to, factor) },
      cursor: { moveBy: (dx, dy) => frames.moveCursorBy(dx, dy), point: () => frames.cursorPoint() },
    });
    this.touchModeSwitch(gestures, frames);

    // The whole screen takes pointers, bands beside the frame included: fingers of a pinch
    // and the touchpad land there too. Its buttons (fit) keep their own.
    const screen = ui.screen;
    const onButton = (e) => e.target instanceof Element && e.target.closest('button');
    screen.addEventListener('pointerdown', (e) => {
      if (onButton(e)) return;
      e.preventDefault();
      // A mouse's keys go to the screen it clicks; on a phone, focusing the text field would
      // bring up the keyboard at every tap, so there the keyboard button does it.
      if (e.pointerType !== 'touch') ui.keyboard.focus({ preventScroll: true });
      try {
        screen.setPointerCapture(e.pointerId);
      } catch {
        // The pointer may already be gone.
      }
      gestures.down(pointerOf(e));
    });
    screen.addEventListener('pointermove', (e) => gestures.move(pointerOf(e)));
    screen.addEventListener('pointerup', (e) => gestures.up(pointerOf(e)));
    screen.addEventListener('pointercancel', (e) => gestures.cancel(pointerOf(e)));
    screen.addEventListener('lostpointercapture', (e) => gestures.cancel(pointerOf(e)));
    // Keep the keyboard focus in the text field, and the browser's own menu out of the way.
    screen.addEventListener('mousedown', (e) => {
      if (!onButton(e)) e.preventDefault();
    });
    screen.addEventListener('contextmenu', (e) => e.preventDefault());

    const wheel = new WheelNotches();
    screen.addEventListener('wheel', (e) => {
      e.preventDefault();
      if (!frames.onScreen(e.clientX, e.clientY)) return;
      const notches = wheel.add(e.deltaY, e.deltaMode, e.timeStamp);
      if (notches === 0) return;
      const at = toFrame(e.clientX, e.clientY);
      if (at) moves.push({ action: 'scroll', x: at.x, y: at.y, deltaY: notches });
    }, { passive: false });

    ui.keyboard.addEventListener('keydown', (e) => {
      const command = keyCommand({
        key: e.key, code: e.code, ctrlKey: e.ctrlKey, altKey: e.altKey, shiftKey: e.shiftKey,
        metaKey: e.metaKey, isComposing: e.isComposing, keyCode: e.keyCode,
        altGraph: e.getModifierState('AltGraph'),
      });
      if (!command) return;
      e.preventDefault();
      // The row's held modifiers join the key's own.
      moves.push({ action: 'key', key: command.key, modifiers: this.withHeldModifiers(command.modifiers) });
    });

    const sendTypedText = () => {
      const text = ui.keyboard.value;
      ui.keyboard.value = '';
      if (!text) return;
      // A character typed while the row's modifiers are down is a shortcut (Ctrl + A).
      if (this.heldModifiers.size && [...text].length === 1) {
        moves.push({ action: 'key', key: text.toLowerCase(), modifiers: this.withHeldModifiers([]) });
      } else {
        moves.push({ action: 'text', text });
      }
    };
    ui.keyboard.addEventListener('input', (e) => {
      // During composition the text is not final; compositionend sends it.
      if (!e.isComposing) sendTypedText();
    });
    ui.keyboard.addEventListener('compositionend', (e) => {
      if (!ui.keyboard.value && e.data) ui.keyboard.value = e.data;
      sendTypedText();
    });

    this.heldModifiers = new Set();
    this.keyRow($('key-row'), $('show-keys'), (command) => moves.push(command));

    $('back').addEventListener('click', () => this.send({ action: 'back' }));
    $('home').addEventListener('click', () => this.send({ action: 'home' }));
  }

  // Direct touch or the touchpad, remembered on this browser.
  touchModeSwitch(gestures, frames) {
    const button = $('touch-mode');
    const use = (mode) => {
      gestures.mode = mode;
      button.setAttribute('aria-pressed', String(mode === 'trackpad'));
      frames.showCursor(mode === 'trackpad');
    };
    let remembered = null;
    try {
      remembered = localStorage.getItem(TOUCH_MODE_KEY);
    } catch {
      // Storage may be off; the mode is then for this visit.
    }
    use(remembered === 'trackpad' ? 'trackpad' : 'direct');
    button.addEventListener('click', () => {
      const mode = gestures.mode === 'trackpad' ? 'direct' : 'trackpad';
      use(mode);
      try {
        localStorage.setItem(TOUCH_MODE_KEY, mode);
      } catch {
        // See above.
      }
    });
  }

  // The keyboard button shows the special keys and brings up the phone's keyboard: focusing
  // the text field inside the tap is what lets the browser open it. The row's buttons never
  // take the focus, so the keyboard stays up while they are used.
  keyRow(row, toggle, push) {
    toggle.addEventListener('click', () => {
      const show = row.hidden;
      row.hidden = !show;
      toggle.setAttribute('aria-pressed', String(show));
      if (show) ui.keyboard.focus({ preventScroll: true });
    });
    row.addEventListener('pointerdown', (e) => e.preventDefault());
    row.addEventListener('mousedown', (e) => e.preventDefault());
    row.addEventListener('click', (e) => {
      const button = e.target instanceof Element ? e.target.closest('button') : null;
      if (!button) return;
      const modifier = button.dataset.modifier;
      if (modifier) {
        if (this.heldModifiers.has(modifier)) this.heldModifiers.delete(modifier);
        else this.heldModifiers.add(modifier);
        button.setAttribute('aria-pressed', String(this.heldModifiers.has(modifier)));
        return;
      }
      const chord = button.dataset.chord ? button.dataset.chord.split(' ') : [];
      push({ action: 'key', key: button.dataset.key, modifiers: this.withHeldModifiers(chord) });
    });
    this.modifierButtons = [...row.querySelectorAll('[data-modifier]')];
  }

  // `modifiers` and the row's held ones, in the order the device presses them; the held ones
  // are let go by this.
  withHeldModifiers(modifiers) {
    const out = MODIFIER_ORDER.filter((m) => modifiers.includes(m) || this.heldModifiers.has(m));
    if (this.heldModifiers.size) {
      this.heldModifiers.clear();
      for (const b of this.modifierButtons) b.setAttribute('aria-pressed', 'false');
    }
    return out;
  }

  // sendOnChannel(message) → whether it went: WebRTC's "control" channel, which carries input
  // straight to the device while it is open; null: the relay again.
  useChannel(sendOnChannel) {
    this.sendOnChannel = sendOnChannel;
  }

  send(command) {
    const inputId = `in-${++this.inputSeq}`;
    const message = { type: 'input', ...command, inputId };
    const early = !NO_EARLY_FRAME.has(command.action);
    // On the channel the video's next frame comes early, as the JPEG stream's does through the
    // relay where the device takes the field.
    let sent = this.sendOnChannel?.(early ? { ...message, earlyFrame: true } : message) ?? false;
    if (!sent && this.connection.connected) {
      if (early && this.connection.extensions.has('early-frame')) message.earlyFrame = true;
      sent = this.connection.send(message);
    }
    if (sent) {
      traceLatency('page.input-sent', inputId);
      this.inputsInFlight.set(inputId, performance.now());
      // Results that never come (a dropped connection) must not pile up.
      if (this.inputsInFlight.size > 200) {
        this.inputsInFlight.delete(this.inputsInFlight.keys().next().value);
      }
    }
  }

  showResult(msg) {
    const sentAt = this.inputsInFlight.get(msg.inputId);
    if (sentAt !== undefined) {
      this.inputsInFlight.delete(msg.inputId);
      this.rttMs = performance.now() - sentAt;
    }
    if (msg.ok === false) {
      const action = ACTION_NAMES[msg.action] ?? String(msg.action ?? '');
      const error = String(msg.error ?? '').slice(0, 400);
      notice(`${action}失败：${error || '未知错误'}`);
    }
  }
}
