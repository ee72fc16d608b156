// The web controller: wires the parts of the page together. Each part is a module of its own:
// session_view.js (login and the session's view), frame_view.js (the live screen), input.js
// (input forwarding), transfers.js (file push), rtc.js (WebRTC video), page.js (the elements
// they share), and connection.js (the WebSocket to the relay), wake_lock.js (the phone's
// screen kept on).

import { RelayConnection, controllerUrl } from './connection.js';
import { ui, showScreenMessage, notice } from './page.js';
import { SessionView } from './session_view.js';
import { FrameView } from './frame_view.js';
import { InputForwarder } from './input.js';
import { FileTransfers } from './transfers.js';
import { ScreenWakeLock } from './wake_lock.js';
import { RtcVideo, codecFromQuery } from './rtc.js';

// The handlers run on the connection's events, after every part below exists.
const connection = new RelayConnection(controllerUrl(window.location), {
  onState: (state) => {
    view.showState(state);
    updateStatus();
  },
  onAdmitted: (msg, info) => {
    // A new relay session: the device closed the old one's WebRTC video already.
    rtc.dropped();
    rtc.setIceServers(msg.iceServers);
    rtc.setAvailable(msg.device?.rtcCapabilities?.webrtc === true);
    view.showAdmitted(msg, info);
  },
  onRefused: (msg) => view.showRefused(msg),
  onMessage,
  onFrameBytes: (data, receivedAt) => showFrame(() => frames.showBinaryFrame(data, receivedAt)),
  onEnded: (reason) => view.showEnded(reason),
  onRtt: () => updateStatus(),
});

const frames = new FrameView({
  ack: (frameId) => {
    connection.send({ type: 'frame-ack', frameId });
    updateStatus();
  },
});
const view = new SessionView(connection, {
  onNewSession() {
    heldFrame = null;
    frames.reset();
    transfers.clear();
  },
  onShown(shown) {
    if (!shown) rtc.forget();
    sessionShown = shown;
    wakeLock.want(sessionShown && !pageHidden);
  },
});
const input = new InputForwarder(connection, frames);
const transfers = new FileTransfers(view);
const rtc = new RtcVideo({
  connection, frames, input, video: ui.video, toggle: ui.rtcToggle, notice,
  onChange: () => updateStatus(), codec: codecFromQuery(window.location.search),
});

function onMessage(msg, receivedAt) {
  if (rtc.handleMessage(msg)) return;
  switch (msg.type) {
    case 'status':
    case 'heartbeat':
      view.showDevice(msg);
      if (msg.rtcCapabilities && typeof msg.rtcCapabilities === 'object') {
        rtc.setAvailable(msg.rtcCapabilities.webrtc === true);
      }
      break;
    case 'frame':
      showFrame(() => frames.showJsonFrame(msg, receivedAt));
      break;
    case 'input-result':
      input.showResult(msg);
      updateStatus();
      break;
    case 'file-transfer-status':
      transfers.showStatus(msg);
      break;
    case 'device-offline':
      view.showDeviceOffline();
      break;
    default:
      break;
  }
}

// A page in the background (another app in front, the phone locked) shows nobody anything: its
// frames are neither drawn nor acknowledged, and without acknowledgements the device soon
// stops sending them. The newest one is kept: shown again, the page draws it at once and its
// acknowledgement, which covers everything the relay sent meanwhile, opens the way for the
// next frames. The relay holds back pictures equal to the last one it sent, so drawing that
// one is also what keeps a still screen from showing an older picture.
const PAUSED_TEXT = '页面在后台，画面已暂停';
const wakeLock = new ScreenWakeLock();
let sessionShown = false;
let pageHidden = document.visibilityState === 'hidden';
let heldFrame = null;
let messageBeforePause = '';

// A frame already being decoded as the page went away still ends up drawn.
ui.canvas.addEventListener('orvi:frame-drawn', () => {
  if (pageHidden && sessionShown) showScreenMessage(PAUSED_TEXT);
});

function showFrame(draw) {
  if (pageHidden) heldFrame = draw;
  else draw();
}

document.addEventListener('visibilitychange', () => {
  const hidden = document.visibilityState === 'hidden';
  if (hidden === pageHidden) return;
  pageHidden = hidden;
  if (hidden) {
    messageBeforePause = ui.screenMessage.hidden ? '' : ui.screenMessage.textContent;
    if (sessionShown) showScreenMessage(PAUSED_TEXT);
  } else {
    if (ui.screenMessage.textContent === PAUSED_TEXT) showScreenMessage(messageBeforePause);
    connection.resumeNow();
    const draw = heldFrame;
    heldFrame = null;
    draw?.();
  }
  wakeLock.want(sessionShown && !pageHidden);
  updateStatus();
});

// Text that has not changed is not written again: a still page then has nothing to lay out
// or paint between the keep-alive frames.
function showText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// The status line follows events (a frame drawn, an answer, a state change) and, while frames
// come, the second they are counted over; on a still screen nothing wakes the page but the
// end of the still state, which matters for a phone's battery.
let statusTimer = null;
function updateStatus() {
  clearTimeout(statusTimer);
  const fps = frames.framesPerSecond();
  showText(ui.fps, fps === 0 && connection.connected && frames.screenStill() ? '画面静止' : `${fps} 帧/秒`);
  const ms = input.rttMs ?? connection.rttMs;
  showText(ui.latency, ms == null ? '延迟 -' : `延迟 ${Math.round(ms)} ms`);
  const rtcText = rtc.statusText();
  showText(ui.rtcDetail, rtcText ? ` · ${rtcText}` : '');
  showText(ui.rtcMenuDetail, rtcText);
  ui.rtcStatus.hidden = !rtcText;
  const wait = fps > 0 ? 500 : frames.stillEndsInMs();
  statusTimer = wait === null ? null : setTimeout(updateStatus, wait + 1);
}
updateStatus();
