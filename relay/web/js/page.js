// The page's elements, and the two places every part of the page writes to the person: the
// message over the screen and the list of notices.

export const $ = (id) => document.getElementById(id);
const MAX_NOTICES = 5;

export const ui = {
  loginView: $('login-view'), loginForm: $('login-form'), deviceId: $('device-id'),
  code: $('code'), connect: $('connect'), loginMessage: $('login-message'),
  viewerView: $('viewer-view'), deviceName: $('device-name'), deviceIdShown: $('device-id-shown'),
  platform: $('device-platform'), permissions: $('device-permissions'),
  state: $('connection-state'), fps: $('fps'), latency: $('latency'), rtcStatus: $('rtc-status'),
  rtcDetail: $('rtc-detail'), rtcMenuDetail: $('rtc-menu-detail'),
  rtcToggle: $('rtc-toggle'),
  screen: $('screen'), canvas: $('canvas'), video: $('video'), screenMessage: $('screen-message'),
  dropHint: $('drop-hint'), keyboard: $('keyboard'), transfers: $('transfers'),
  notices: $('notices'), fileInput: $('file-input'), fit: $('fit'), cursor: $('cursor'),
};

export function showScreenMessage(text) {
  ui.screenMessage.textContent = text;
  ui.screenMessage.hidden = !text;
}

export function notice(text) {
  const li = document.createElement('li');
  li.textContent = text;
  ui.notices.prepend(li);
  while (ui.notices.children.length > MAX_NOTICES) ui.notices.lastElementChild.remove();
}
