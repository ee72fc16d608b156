// The controller's WebSocket to the relay: login, messages, keep-alive and reconnection.
//
// The verification code lives only in this object's memory, for reconnecting; it is never
// written to storage, the address or a cookie.

import { latencyTracing } from './latency_trace.js';

export const BACKOFF_FIRST_MS = 1000;
export const BACKOFF_MAX_MS = 30000;
const PING_INTERVAL_MS = 15000;
const PONG_TIMEOUT_MS = 10000;
// What this page asks of our relay beyond the plain protocol (relay/README.md): frames as
// binary messages, with no Base64 or JSON to unpack, and an early frame after an input.
const EXTENSIONS = ['binary-frames', 'early-frame'];

// The growing wait before reconnect attempt `attempt` (1, 2, ...), with a little spread so
// that many pages do not come back at the same moment.
export function backoffMs(attempt, random = Math.random) {
  const base = Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** Math.max(0, attempt - 1));
  return Math.round(base * (0.85 + 0.3 * random()));
}

// Refusals that another attempt with the same code cannot fix.
const FINAL_REFUSALS = new Set(['wrong_code', 'locked_out', 'bad_request', 'too_many_controllers']);

export function controllerUrl(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/controller`;
}

export class RelayConnection {
  // handlers: onState({state, attempt, delayMs}), onAdmitted(msg, {reconnected}),
  // onRefused(msg), onMessage(msg, receivedAt), onFrameBytes(ArrayBuffer, receivedAt),
  // onEnded(reason), and optionally onRtt() when a ping's answer came. receivedAt: the message's performance.now() time while latency tracing,
  // else 0.
  constructor(url, handlers) {
    this.url = url;
    this.h = handlers;
    this.ws = null;
    this.deviceId = null;
    this.code = null;
    this.admittedOnce = false;
    this.attempt = 0;
    this.retryTimer = null;
    this.pingTimer = null;
    this.pongTimer = null;
    this.pingSentAt = 0;
    this.rttMs = null;
    this.closedByUser = false;
    // The extensions the relay granted this session.
    this.extensions = new Set();
  }

  login(deviceId, code) {
    this.stop();
    this.closedByUser = false;
    this.deviceId = deviceId;
    this.code = code;
    this.admittedOnce = false;
    this.attempt = 0;
    this.open();
  }

  open() {
    this.h.onState({ state: this.admittedOnce ? 'reconnecting' : 'connecting', attempt: this.attempt });
    const ws = new WebSocket(this.url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    let admitted = false;
    let refused = null;
    ws.onopen = () => {
      ws.send(JSON.stringify({
        type: 'hello-controller', deviceId: this.deviceId, verificationCode: this.code, extensions: EXTENSIONS,
      }));
    };
    ws.onmessage = (event) => {
      if (this.ws !== ws) return;
      const receivedAt = latencyTracing ? performance.now() : 0;
      if (typeof event.data !== 'string') {
        if (admitted) this.h.onFrameBytes(event.data, receivedAt);
        return;
      }
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!msg || typeof msg !== 'object') return;
      if (!admitted) {
        if (msg.type === 'admitted') {
          admitted = true;
          this.extensions = new Set(Array.isArray(msg.extensions) ? msg.extensions : []);
          const reconnected = this.admittedOnce;
          this.admittedOnce = true;
          this.attempt = 0;
          this.startPings();
          this.h.onState({ state: 'connected' });
          this.h.onAdmitted(msg, { reconnected });
        } else if (msg.type === 'refused') {
          refused = msg;
        }
        return;
      }
      if (msg.type === 'pong') {
        this.onPong();
        return;
      }
      this.h.onMessage(msg, receivedAt);
    };
    ws.onclose = (event) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.stopPings();
      if (this.closedByUser) return;
      const reason = refused?.reason ?? (event.reason || null);
      if (refused && (FINAL_REFUSALS.has(refused.reason) || !this.admittedOnce)) {
        this.forget();
        this.h.onRefused(refused);
        return;
      }
      if (!this.admittedOnce) {
        // Never got in: nothing to come back to.
        this.forget();
        this.h.onEnded(reason ?? 'unreachable');
        return;
      }
      this.scheduleRetry(reason);
    };
  }

  scheduleRetry(reason) {
    this.attempt += 1;
    const delayMs = backoffMs(this.attempt);
    this.h.onState({ state: 'waiting', attempt: this.attempt, delayMs, reason });
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.open();
    }, delayMs);
  }

  // The page is shown again after a while in the background, where the browser may have
  // slowed its timers to a crawl: a connection waiting out its back-off tries at once, and an
  // open one is checked with a ping, since a phone that slept may hold a socket that died
  // without a word.
  resumeNow() {
    if (this.closedByUser || !this.code) return;
    if (this.retryTimer) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
      this.open();
    } else if (this.connected) {
      this.ping();
    }
  }

  startPings() {
    this.stopPings();
    this.pingTimer = setInterval(() => this.ping(), PING_INTERVAL_MS);
    this.ping();
  }

  ping() {
    if (!this.ws || this.pongTimer) return;
    this.pingSentAt = performance.now();
    this.send({ type: 'ping' });
    const ws = this.ws;
    // No answer: the connection is dead even if the browser has not noticed yet.
    this.pongTimer = setTimeout(() => {
      this.pongTimer = null;
      if (this.ws === ws) ws.close(4000, 'no pong');
    }, PONG_TIMEOUT_MS);
  }

  onPong() {
    if (this.pongTimer) clearTimeout(this.pongTimer);
    this.pongTimer = null;
    this.rttMs = performance.now() - this.pingSentAt;
    this.h.onRtt?.();
  }

  stopPings() {
    if (this.pingTimer) clearInterval(this.pingTimer);
    if (this.pongTimer) clearTimeout(this.pongTimer);
    this.pingTimer = null;
    this.pongTimer = null;
  }

  send(msg) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  get connected() {
    return !!this.ws && this.ws.readyState === WebSocket.OPEN;
  }

  forget() {
    this.code = null;
  }

  stop() {
    this.closedByUser = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.stopPings();
    const ws = this.ws;
    this.ws = null;
    if (ws) ws.close(1000, 'bye');
    this.forget();
  }
}
