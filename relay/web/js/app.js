// The web controller: login, the live screen, input and file push.

import { normalizeDeviceId, normalizeCode } from './device_id.js';
import { fitSize, toFramePoint } from './geometry.js';
import { parseBinaryFrame } from './binary_frame.js';
import { keyCommand } from './keys.js';
import { PointerGestures, WheelNotches, MoveCoalescer } from './gestures.js';
import { RelayConnection, controllerUrl } from './connection.js';
import { uploadFile } from './upload.js';
import {
  refusalText, UPLOAD_ERRORS, TRANSFER_STATES, PLATFORM_NAMES, ACTION_NAMES,
} from './texts.js';

const $ = (id) => document.getElementById(id);
const DEVICE_ID_KEY = 'orvi.deviceId';
const MAX_NOTICES = 5;

const ui = {
  loginView: $('login-view'), loginForm: $('login-form'), deviceId: $('device-id'),
  code: $('code'), connect: $('connect'), loginMessage: $('login-message'),
  viewerView: $('viewer-view'), deviceName: $('device-name'), deviceIdShown: $('device-id-shown'),
  platform: $('device-platform'), permissions: $('device-permissions'),
  state: $('connection-state'), fps: $('fps'), latency: $('latency'),
  screen: $('screen'), canvas: $('canvas'), screenMessage: $('screen-message'),
  dropHint: $('drop-hint'), keyboard: $('keyboard'), transfers: $('transfers'),
  notices: $('notices'), fileInput: $('file-input'),
};
const ctx = ui.canvas.getContext('2d', { alpha: false });

const session = {
  deviceId: null,
  uploadToken: null,
  maxFileBytes: 0,
  frameWidth: 0,
  frameHeight: 0,
  drawnTimes: [],
  inputSeq: 0,
  inputsInFlight: new Map(),  // inputId → performance.now() when sent
  inputRttMs: null,
};

// ---------------------------------------------------------------- login

try {
  const remembered = localStorage.getItem(DEVICE_ID_KEY);
  if (remembered) ui.deviceId.value = remembered;
} catch {
  // Storage may be off; remembering the ID is only a convenience.
}

const connection = new RelayConnection(controllerUrl(window.location), {
  onState: showState,
  onAdmitted,
  onRefused(msg) {
    showLogin(refusalText(msg));
  },
  onMessage,
  onFrameBytes(data) {
    const frame = parseBinaryFrame(data);
    if (frame) {
      queueFrame(frame.header.frameId, frame.header.width, frame.header.height, frame.jpeg);
    }
  },
  onEnded(reason) {
    showLogin(reason === 'device_offline' ? refusalText({ reason }) : '无法连接到中继服务器，请检查网络后重试。');
  },
});

ui.loginForm.addEventListener('submit', (e) => {
  e.preventDefault();
  const id = normalizeDeviceId(ui.deviceId.value);
  const code = normalizeCode(ui.code.value);
  if (!id) {
    ui.loginMessage.textContent = '设备 ID 应为 8 位字母或数字，例如 AB12-CD34。';
    return;
  }
  if (!code) {
    ui.loginMessage.textContent = '请输入设备上显示的验证码。';
    return;
  }
  ui.deviceId.value = id;
  // The code stays only in the connection's memory.
  ui.code.value = '';
  try {
    localStorage.setItem(DEVICE_ID_KEY, id);
  } catch {
    // See above.
  }
  session.deviceId = id;
  ui.loginMessage.textContent = '正在连接…';
  ui.connect.disabled = true;
  connection.login(id, code);
});

function showLogin(message) {
  ui.connect.disabled = false;
  ui.loginMessage.textContent = message ?? '';
  ui.viewerView.hidden = true;
  ui.loginView.hidden = false;
  session.uploadToken = null;
  ui.code.focus();
}

function onAdmitted(msg, { reconnected }) {
  session.uploadToken = typeof msg.uploadToken === 'string' ? msg.uploadToken : null;
  session.maxFileBytes = Number(msg.maxFileBytes) || 0;
  ui.deviceIdShown.textContent = typeof msg.deviceId === 'string' ? msg.deviceId : session.deviceId;
  if (msg.device && typeof msg.device === 'object') showDevice(msg.device);
  ui.loginMessage.textContent = '';
  ui.connect.disabled = false;
  ui.loginView.hidden = true;
  ui.viewerView.hidden = false;
  if (!reconnected) {
    session.frameWidth = 0;
    session.frameHeight = 0;
    showScreenMessage('正在等待画面…');
    ui.transfers.replaceChildren();
    ui.notices.replaceChildren();
  }
  ui.keyboard.focus({ preventScroll: true });
}

function showState({ state, attempt, delayMs }) {
  ui.state.dataset.state = state;
  if (state === 'connecting') ui.state.textContent = '正在连接…';
  else if (state === 'connected') ui.state.textContent = '已连接';
  else if (state === 'reconnecting') ui.state.textContent = `正在重连（第 ${attempt} 次）…`;
  else if (state === 'waiting') {
    const s = Math.max(1, Math.round(delayMs / 1000));
    ui.state.textContent = `连接已断开，${s} 秒后重连（第 ${attempt} 次）`;
    showScreenMessage('连接已断开，正在自动重连…');
  }
}

function showDevice(d) {
  if (typeof d.name === 'string') ui.deviceName.textContent = d.name;
  if (typeof d.platform === 'string') ui.platform.textContent = PLATFORM_NAMES[d.platform] ?? d.platform;
  const p = d.permissions;
  if (p && typeof p === 'object') {
    const yes = (v) => (v ? '已允许' : '未允许');
    ui.permissions.textContent = `屏幕录制：${yes(p.screenCapture)} · 输入控制：${yes(p.inputControl)}`;
  }
}

$('disconnect').addEventListener('click', () => {
  connection.stop();
  showLogin('已断开连接。');
});

// ---------------------------------------------------------------- messages

function onMessage(msg) {
  switch (msg.type) {
    case 'status':
    case 'heartbeat':
      showDevice(msg);
      break;
    case 'frame':
      if (typeof msg.image === 'string' && Number.isSafeInteger(msg.frameId)) {
        let bytes;
        try {
          bytes = base64Bytes(msg.image);
        } catch {
          return;
        }
        queueFrame(msg.frameId, msg.width, msg.height, bytes);
      }
      break;
    case 'input-result':
      onInputResult(msg);
      break;
    case 'file-transfer-status':
      onTransferStatus(msg);
      break;
    case 'device-offline':
      showScreenMessage('设备已离线，正在等待设备重新上线…');
      break;
    default:
      break;
  }
}

function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function showScreenMessage(text) {
  ui.screenMessage.textContent = text;
  ui.screenMessage.hidden = !text;
}

function notice(text) {
  const li = document.createElement('li');
  li.textContent = text;
  ui.notices.prepend(li);
  while (ui.notices.children.length > MAX_NOTICES) ui.notices.lastElementChild.remove();
}

// ---------------------------------------------------------------- frames

// One frame is decoded at a time; frames that arrive meanwhile replace each other, so a slow
// page shows the newest picture instead of working through a backlog. Every drawn frame is
// acknowledged, which also covers any skipped before it.
let decoding = false;
let waitingFrame = null;

function queueFrame(frameId, width, height, jpeg) {
  waitingFrame = { frameId, width, height, jpeg };
  if (!decoding) drawNext();
}

async function drawNext() {
  const frame = waitingFrame;
  waitingFrame = null;
  if (!frame) return;
  decoding = true;
  try {
    const bitmap = await createImageBitmap(new Blob([frame.jpeg], { type: 'image/jpeg' }));
    drawBitmap(bitmap, frame);
    bitmap.close();
    connection.send({ type: 'frame-ack', frameId: frame.frameId });
    ui.canvas.dispatchEvent(new CustomEvent('orvi:frame-drawn', {
      detail: { frameId: frame.frameId, width: frame.width, height: frame.height },
    }));
  } catch {
    // A frame that does not decode is skipped; the next one acknowledges it.
  } finally {
    decoding = false;
  }
  if (waitingFrame) drawNext();
}

function drawBitmap(bitmap, frame) {
  const width = bitmap.width;
  const height = bitmap.height;
  if (ui.canvas.width !== width || ui.canvas.height !== height) {
    ui.canvas.width = width;
    ui.canvas.height = height;
  }
  if (session.frameWidth !== width || session.frameHeight !== height) {
    session.frameWidth = width;
    session.frameHeight = height;
    layoutCanvas();
  }
  ctx.drawImage(bitmap, 0, 0);
  if (!ui.screenMessage.hidden) showScreenMessage('');
  const now = performance.now();
  session.drawnTimes.push(now);
  while (session.drawnTimes.length && now - session.drawnTimes[0] > 1000) session.drawnTimes.shift();
}

function layoutCanvas() {
  const box = ui.screen.getBoundingClientRect();
  const size = fitSize(box.width, box.height, session.frameWidth, session.frameHeight);
  ui.canvas.style.width = `${size.width}px`;
  ui.canvas.style.height = `${size.height}px`;
}
new ResizeObserver(layoutCanvas).observe(ui.screen);

setInterval(() => {
  const now = performance.now();
  while (session.drawnTimes.length && now - session.drawnTimes[0] > 1000) session.drawnTimes.shift();
  ui.fps.textContent = `${session.drawnTimes.length} 帧/秒`;
  const ms = session.inputRttMs ?? connection.rttMs;
  ui.latency.textContent = ms == null ? '延迟 -' : `延迟 ${Math.round(ms)} ms`;
}, 500);

// ---------------------------------------------------------------- input

function sendInput(command) {
  if (!connection.connected) return;
  const inputId = `in-${++session.inputSeq}`;
  if (connection.send({ type: 'input', ...command, inputId })) {
    session.inputsInFlight.set(inputId, performance.now());
    // Results that never come (a dropped connection) must not pile up.
    if (session.inputsInFlight.size > 200) {
      session.inputsInFlight.delete(session.inputsInFlight.keys().next().value);
    }
  }
}

function onInputResult(msg) {
  const sentAt = session.inputsInFlight.get(msg.inputId);
  if (sentAt !== undefined) {
    session.inputsInFlight.delete(msg.inputId);
    session.inputRttMs = performance.now() - sentAt;
  }
  if (msg.ok === false) {
    const action = ACTION_NAMES[msg.action] ?? String(msg.action ?? '');
    const error = String(msg.error ?? '').slice(0, 400);
    notice(`${action}失败：${error || '未知错误'}`);
  }
}

const moves = new MoveCoalescer(sendInput, (fn) => requestAnimationFrame(fn));
const gestures = new PointerGestures({
  emit: (command) => moves.push(command),
  toFrame: (cx, cy) => toFramePoint(cx, cy, ui.canvas.getBoundingClientRect(),
                                    session.frameWidth, session.frameHeight),
  timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h) },
});

function pointerOf(e) {
  return {
    id: e.pointerId, cx: e.clientX, cy: e.clientY, time: e.timeStamp,
    pointerType: e.pointerType, button: e.button,
  };
}

ui.canvas.addEventListener('pointerdown', (e) => {
  e.preventDefault();
  ui.keyboard.focus({ preventScroll: true });
  try {
    ui.canvas.setPointerCapture(e.pointerId);
  } catch {
    // The pointer may already be gone.
  }
  gestures.down(pointerOf(e));
});
ui.canvas.addEventListener('pointermove', (e) => gestures.move(pointerOf(e)));
ui.canvas.addEventListener('pointerup', (e) => gestures.up(pointerOf(e)));
ui.canvas.addEventListener('pointercancel', (e) => gestures.cancel(pointerOf(e)));
ui.canvas.addEventListener('lostpointercapture', (e) => gestures.cancel(pointerOf(e)));
// Keep the keyboard focus in the text field, and the browser's own menu out of the way.
ui.canvas.addEventListener('mousedown', (e) => e.preventDefault());
ui.canvas.addEventListener('contextmenu', (e) => e.preventDefault());

const wheel = new WheelNotches();
ui.canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  const notches = wheel.add(e.deltaY, e.deltaMode, e.timeStamp);
  if (notches === 0) return;
  const at = toFramePoint(e.clientX, e.clientY, ui.canvas.getBoundingClientRect(),
                          session.frameWidth, session.frameHeight);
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
  moves.push({ action: 'key', key: command.key, modifiers: command.modifiers });
});

function sendTypedText() {
  const text = ui.keyboard.value;
  ui.keyboard.value = '';
  if (text) moves.push({ action: 'text', text });
}
ui.keyboard.addEventListener('input', (e) => {
  // During composition the text is not final; compositionend sends it.
  if (!e.isComposing) sendTypedText();
});
ui.keyboard.addEventListener('compositionend', (e) => {
  if (!ui.keyboard.value && e.data) ui.keyboard.value = e.data;
  sendTypedText();
});

$('back').addEventListener('click', () => sendInput({ action: 'back' }));
$('home').addEventListener('click', () => sendInput({ action: 'home' }));

// ---------------------------------------------------------------- files

$('send-file').addEventListener('click', () => ui.fileInput.click());
ui.fileInput.addEventListener('change', () => {
  for (const file of ui.fileInput.files) pushFile(file);
  ui.fileInput.value = '';
});

function hasFiles(e) {
  return [...(e.dataTransfer?.types ?? [])].includes('Files');
}
ui.screen.addEventListener('dragover', (e) => {
  if (!hasFiles(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = 'copy';
  ui.screen.classList.add('dropping');
  ui.dropHint.hidden = false;
});
ui.screen.addEventListener('dragleave', (e) => {
  if (e.target !== ui.screen && ui.screen.contains(e.relatedTarget)) return;
  ui.screen.classList.remove('dropping');
  ui.dropHint.hidden = true;
});
ui.screen.addEventListener('drop', (e) => {
  if (!hasFiles(e)) return;
  e.preventDefault();
  ui.screen.classList.remove('dropping');
  ui.dropHint.hidden = true;
  for (const file of e.dataTransfer.files) pushFile(file);
});

const transferItems = new Map();  // transferId → item

function transferItem(name) {
  const li = document.createElement('li');
  const title = document.createElement('div');
  title.className = 'name';
  title.textContent = name;
  const state = document.createElement('div');
  state.className = 'state';
  const bar = document.createElement('progress');
  bar.max = 1;
  bar.value = 0;
  const detail = document.createElement('div');
  detail.className = 'detail';
  li.append(title, state, bar, detail);
  ui.transfers.prepend(li);
  const item = {
    li,
    set(status, text, detailText = '') {
      li.dataset.status = status;
      state.textContent = text;
      detail.textContent = detailText;
      if (status !== 'uploading') bar.hidden = true;
    },
    progress(fraction) {
      bar.value = fraction;
      state.textContent = `${TRANSFER_STATES.uploading} ${Math.floor(fraction * 100)}%`;
    },
  };
  item.set('uploading', `${TRANSFER_STATES.uploading} 0%`);
  bar.hidden = false;
  return item;
}

async function pushFile(file) {
  const item = transferItem(file.name);
  if (!session.uploadToken) {
    item.set('failed', TRANSFER_STATES.failed, '未连接到设备');
    return;
  }
  if (file.size === 0) {
    item.set('failed', TRANSFER_STATES.failed, UPLOAD_ERRORS.empty_file);
    return;
  }
  if (session.maxFileBytes && file.size > session.maxFileBytes) {
    item.set('failed', TRANSFER_STATES.failed, UPLOAD_ERRORS.file_too_large);
    return;
  }
  try {
    const answer = await uploadFile(file, session.uploadToken,
                                    (sent, total) => item.progress(total ? sent / total : 0));
    item.li.dataset.transferId = answer.transferId;
    // The device's "downloading" may already have come in.
    if (!item.li.dataset.status || item.li.dataset.status === 'uploading') {
      item.set('uploaded', TRANSFER_STATES.uploaded);
    }
    const early = pendingStatus.get(answer.transferId);
    pendingStatus.delete(answer.transferId);
    transferItems.set(answer.transferId, item);
    if (early) showTransferStatus(item, early);
  } catch (error) {
    const text = UPLOAD_ERRORS[error.code] ?? (error.code === 'network' ? '网络错误' : error.message);
    item.set('failed', TRANSFER_STATES.failed, text);
  }
}

// Statuses that arrive before the upload's own answer wait here.
const pendingStatus = new Map();

function onTransferStatus(msg) {
  if (typeof msg.transferId !== 'string') return;
  const item = transferItems.get(msg.transferId);
  if (!item) {
    pendingStatus.set(msg.transferId, msg);
    return;
  }
  showTransferStatus(item, msg);
}

function showTransferStatus(item, msg) {
  const status = ['downloading', 'saved', 'failed'].includes(msg.status) ? msg.status : null;
  if (!status) return;
  // A late "downloading" never replaces the final word.
  if (status === 'downloading' && ['saved', 'failed'].includes(item.li.dataset.status)) return;
  let detail = '';
  if (status === 'saved') detail = String(msg.path ?? '');
  if (status === 'failed') detail = String(msg.error ?? '').slice(0, 400);
  item.set(status, TRANSFER_STATES[status], detail);
}
