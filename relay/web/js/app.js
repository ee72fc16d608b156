// The web controller: wires the parts of the page together. Each part is a module of its own:
// session_view.js (login and the session's view), frame_view.js (the live screen), input.js
// (input forwarding), transfers.js (file push), page.js (the elements they share), and
// connection.js (the WebSocket to the relay).

import { RelayConnection, controllerUrl } from './connection.js';
import { ui } from './page.js';
import { SessionView } from './session_view.js';
import { FrameView } from './frame_view.js';
import { InputForwarder } from './input.js';
import { FileTransfers } from './transfers.js';

// The handlers run on the connection's events, after every part below exists.
const connection = new RelayConnection(controllerUrl(window.location), {
  onState: (state) => {
    view.showState(state);
    updateStatus();
  },
  onAdmitted: (msg, info) => view.showAdmitted(msg, info),
  onRefused: (msg) => view.showRefused(msg),
  onMessage,
  onFrameBytes: (data, receivedAt) => frames.showBinaryFrame(data, receivedAt),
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
    frames.reset();
    transfers.clear();
  },
});
const input = new InputForwarder(connection, frames);
const transfers = new FileTransfers(view);

function onMessage(msg, receivedAt) {
  switch (msg.type) {
    case 'status':
    case 'heartbeat':
      view.showDevice(msg);
      break;
    case 'frame':
      frames.showJsonFrame(msg, receivedAt);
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
  const wait = fps > 0 ? 500 : frames.stillEndsInMs();
  statusTimer = wait === null ? null : setTimeout(updateStatus, wait + 1);
}
updateStatus();
