// The live screen: frames from the relay, binary or JSON with a Base64 image, are decoded and
// drawn on the canvas, which keeps the frame's shape in the room the page gives it. During
// WebRTC video (rtc.js) the <video> takes the canvas' place: it is laid out, zoomed and mapped
// to the device's pixels the same way, by its own size.
//
// One frame is decoded at a time; frames that arrive meanwhile replace each other, so a slow
// page shows the newest picture instead of working through a backlog. Every drawn frame is
// acknowledged, which also covers any skipped before it.

import { ScreenView, toFramePoint, insideRect } from './geometry.js';
import { parseBinaryFrame } from './binary_frame.js';
import { ui, showScreenMessage } from './page.js';
import { latencyTracing, traceLatency } from './latency_trace.js';

function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The relay sends an unchanged picture again every 3 seconds; a page that drew one within
// this long is looking at a still screen, not at a stalled connection.
const STILL_SCREEN_MS = 5000;

function sameBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export class FrameView {
  // ack(frameId): the frame has been drawn.
  constructor({ ack }) {
    this.ack = ack;
    this.ctx = ui.canvas.getContext('2d', { alpha: false });
    // The size of the frame on the canvas, in the device's pixels; 0 before the first.
    this.frameWidth = 0;
    this.frameHeight = 0;
    this.drawnTimes = [];
    this.lastDrawnAt = null;
    this.decoding = false;
    this.useImageDecoder = typeof ImageDecoder === 'function';
    // The decoded pixels, kept for the next frame of the same size, and the JPEG they came from.
    this.pixels = null;
    this.shownJpeg = null;
    this.waitingFrame = null;
    // Zoom and pan, and the touchpad's cursor (a frame point; null while not shown).
    this.view = new ScreenView();
    this.cursor = null;
    // The element that shows the screen: the canvas, or the video while WebRTC shows it.
    this.surface = ui.canvas;
    ui.fit.addEventListener('click', () => {
      this.view.fit();
      this.layout();
    });
    new ResizeObserver(() => this.layout()).observe(ui.screen);
  }

  // A new session: nothing drawn for it yet.
  reset() {
    this.frameWidth = 0;
    this.frameHeight = 0;
    this.lastDrawnAt = null;
    this.shownJpeg = null;
    this.view.fit();
    showScreenMessage('正在等待画面…');
  }

  // receivedAt: see RelayConnection.
  showBinaryFrame(data, receivedAt = 0) {
    const frame = parseBinaryFrame(data);
    if (frame) {
      if (latencyTracing) traceLatency('page.frame-received', frame.header.frameId, receivedAt);
      this.queue(frame.header.frameId, frame.header.width, frame.header.height, frame.jpeg);
    }
  }

  showJsonFrame(msg, receivedAt = 0) {
    if (typeof msg.image !== 'string' || !Number.isSafeInteger(msg.frameId)) return;
    if (latencyTracing) traceLatency('page.frame-received', msg.frameId, receivedAt);
    let bytes;
    try {
      bytes = base64Bytes(msg.image);
    } catch {
      return;
    }
    this.queue(msg.frameId, msg.width, msg.height, bytes);
  }

  // A point of the page as a point of the frame, held to the frame's edge; null before a frame.
  toFramePoint(cx, cy) {
    return toFramePoint(cx, cy, this.surface.getBoundingClientRect(), this.frameWidth, this.frameHeight);
  }

  // Whether a point of the page shows the remote screen (not the bands beside it).
  onScreen(cx, cy) {
    return this.frameWidth > 0 && insideRect(cx, cy, this.surface.getBoundingClientRect());
  }

  get showingVideo() {
    return this.surface !== ui.canvas;
  }

  // The video shows the screen from now on, `width` × `height` of the device's pixels.
  showVideo(video, width, height) {
    if (this.surface !== video) {
      this.surface = video;
      video.hidden = false;
      ui.canvas.hidden = true;
    }
    this.showFrameSize(width, height);
    this.layout();
  }

  // Back to the canvas, with the last JPEG frame it drew (a screen that did not change meanwhile
  // is not sent again at once) or, without one, the wait for the first.
  showCanvas() {
    if (this.surface === ui.canvas) return;
    this.surface.hidden = true;
    this.surface = ui.canvas;
    ui.canvas.hidden = false;
    if (this.shownJpeg) {
      this.showFrameSize(ui.canvas.width, ui.canvas.height);
    } else {
      this.showFrameSize(0, 0);
      showScreenMessage('正在等待画面…');
    }
    this.layout();
  }

  frame() {
    return { width: this.frameWidth, height: this.frameHeight };
  }

  // Two fingers moved from page point `from` to `to`, spreading by `factor`.
  pinch(from, to, factor) {
    const box = ui.screen.getBoundingClientRect();
    const inBox = (p) => ({ x: p.cx - box.left, y: p.cy - box.top });
    this.view.pinch(box, this.frame(), inBox(from), inBox(to), factor);
    this.layout();
  }

  // The touchpad's cursor: shown from the middle of the screen, or put away.
  showCursor(show) {
    this.cursor = show ? { x: this.frameWidth / 2, y: this.frameHeight / 2 } : null;
    this.layout();
  }

  // Moves the cursor as far on the remote screen as the finger moved on the page, so it
  // keeps pace with the finger at any zoom; the view follows it.
  moveCursorBy(dx, dy) {
    const box = ui.screen.getBoundingClientRect();
    const place = this.view.place(box, this.frame());
    if (!place || !this.cursor) return;
    const clamp = (v, size) => Math.min(size - 1, Math.max(0, v));
    this.cursor = {
      x: clamp(this.cursor.x + dx / place.scale, this.frameWidth),
      y: clamp(this.cursor.y + dy / place.scale, this.frameHeight),
    };
    this.view.reveal(box, this.frame(), this.cursor, 40);
    this.layout();
  }

  cursorPoint() {
    const c = this.cursor ?? { x: this.frameWidth / 2, y: this.frameHeight / 2 };
    return { x: Math.floor(c.x), y: Math.floor(c.y) };
  }

  // Frames drawn in the last second.
  framesPerSecond() {
    this.forgetOldDrawings(performance.now());
    return this.drawnTimes.length;
  }

  // Nothing new to draw for a second, while the relay's keep-alive pictures still come: the
  // device's screen is not changing.
  screenStill() {
    return this.framesPerSecond() === 0 && this.stillEndsInMs() !== null;
  }

  // How long a still screen can go on without another picture; null when none was drawn
  // within that time.
  stillEndsInMs() {
    if (this.lastDrawnAt === null) return null;
    const left = this.lastDrawnAt + STILL_SCREEN_MS - performance.now();
    return left > 0 ? left : null;
  }

  queue(frameId, width, height, jpeg) {
    this.waitingFrame = { frameId, width, height, jpeg };
    if (!this.decoding) this.drawNext();
  }

  async drawNext() {
    const frame = this.waitingFrame;
    this.waitingFrame = null;
    if (!frame) return;
    this.decoding = true;
    try {
      // The relay's keep-alive repeats the picture on the canvas: it is shown already.
      if (!sameBytes(frame.jpeg, this.shownJpeg)) {
        await this.decodeAndDraw(frame);
        this.shownJpeg = frame.jpeg;
      } else {
        this.noteDrawn({ repeated: true });
      }
      if (latencyTracing) traceLatency('page.frame-drawn', frame.frameId);
      this.ack(frame.frameId);
      ui.canvas.dispatchEvent(new CustomEvent('orvi:frame-drawn', {
        detail: { frameId: frame.frameId, width: frame.width, height: frame.height },
      }));
    } catch {
      // A frame that does not decode is skipped; the next one acknowledges it.
    } finally {
      this.decoding = false;
    }
    if (this.waitingFrame) this.drawNext();
  }

  // WebCodecs' ImageDecoder handing out RGBA pixels is the quicker way where the browser has
  // it (on a software canvas about 12 ms a 1280 x 720 frame quicker than createImageBitmap,
  // whose bitmap is converted again when drawn); createImageBitmap everywhere else. A browser
  // whose ImageDecoder fails on a frame that createImageBitmap takes is left on the latter.
  async decodeAndDraw(frame) {
    if (this.useImageDecoder) {
      try {
        await this.drawDecodedPixels(frame);
        return;
      } catch {
        const bitmap = await this.decodeBitmap(frame);
        this.useImageDecoder = false;
        this.drawBitmap(frame, bitmap);
        return;
      }
    }
    this.drawBitmap(frame, await this.decodeBitmap(frame));
  }

  async drawDecodedPixels(frame) {
    const decoder = new ImageDecoder({ data: frame.jpeg, type: 'image/jpeg' });
    try {
      const { image } = await decoder.decode();
      try {
        const width = image.displayWidth;
        const height = image.displayHeight;
        if (this.pixels?.width !== width || this.pixels?.height !== height) {
          this.pixels = new ImageData(width, height);
        }
        await image.copyTo(this.pixels.data, { format: 'RGBA' });
      } finally {
        image.close();
      }
    } finally {
      decoder.close();
    }
    if (latencyTracing) traceLatency('page.frame-decoded', frame.frameId);
    this.fitCanvas(this.pixels.width, this.pixels.height);
    this.ctx.putImageData(this.pixels, 0, 0);
    this.noteDrawn();
  }

  async decodeBitmap(frame) {
    const bitmap = await createImageBitmap(new Blob([frame.jpeg], { type: 'image/jpeg' }));
    if (latencyTracing) traceLatency('page.frame-decoded', frame.frameId);
    return bitmap;
  }

  drawBitmap(frame, bitmap) {
    try {
      this.fitCanvas(bitmap.width, bitmap.height);
      this.ctx.drawImage(bitmap, 0, 0);
    } finally {
      bitmap.close();
    }
    this.noteDrawn();
  }

  fitCanvas(width, height) {
    if (ui.canvas.width !== width || ui.canvas.height !== height) {
      ui.canvas.width = width;
      ui.canvas.height = height;
    }
    if (this.surface === ui.canvas) this.showFrameSize(width, height);
  }

  showFrameSize(width, height) {
    if (this.frameWidth !== width || this.frameHeight !== height) {
      // Another screen size: show it whole, the cursor in its middle.
      this.frameWidth = width;
      this.frameHeight = height;
      this.view.fit();
      if (this.cursor) this.cursor = { x: width / 2, y: height / 2 };
      this.layout();
    }
  }

  // A repeated picture counts for the still screen, not as a frame a second.
  noteDrawn({ repeated = false } = {}) {
    if (!ui.screenMessage.hidden) showScreenMessage('');
    const now = performance.now();
    this.lastDrawnAt = now;
    if (repeated) return;
    this.drawnTimes.push(now);
    this.forgetOldDrawings(now);
  }

  forgetOldDrawings(now) {
    while (this.drawnTimes.length && now - this.drawnTimes[0] > 1000) this.drawnTimes.shift();
  }

  layout() {
    const box = ui.screen.getBoundingClientRect();
    const place = this.view.place(box, this.frame()) ?? { left: 0, top: 0, width: 0, height: 0, scale: 0 };
    const style = this.surface.style;
    style.left = `${place.left}px`;
    style.top = `${place.top}px`;
    style.width = `${place.width}px`;
    style.height = `${place.height}px`;
    ui.fit.hidden = this.view.zoom === 1;
    ui.cursor.hidden = !this.cursor || !place.scale;
    if (!ui.cursor.hidden) {
      const x = place.left + (Math.floor(this.cursor.x) + 0.5) * place.scale;
      const y = place.top + (Math.floor(this.cursor.y) + 0.5) * place.scale;
      ui.cursor.style.transform = `translate(${x}px, ${y}px)`;
    }
  }
}
