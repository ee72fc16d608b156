// Login and the session's view: the login form (the device ID is remembered, the code never
// leaves the connection's memory), what the admitted session allows, the device's name,
// platform and permissions, and the state of the connection.

import { normalizeDeviceId, normalizeCode } from './device_id.js';
import { refusalText, PLATFORM_NAMES } from './texts.js';
import { $, ui, showScreenMessage } from './page.js';

const DEVICE_ID_KEY = 'orvi.deviceId';

export class SessionView {
  // onNewSession(): a login was admitted afresh (not a reconnection of the same session).
  // onShown(shown): the session's view was shown (true) or left for the login form (false).
  constructor(connection, { onNewSession, onShown }) {
    this.connection = connection;
    this.onNewSession = onNewSession;
    this.onShown = onShown;
    this.deviceId = null;
    // What the admitted session allows for file pushes; no token while logged out.
    this.uploadToken = null;
    this.maxFileBytes = 0;

    try {
      const remembered = localStorage.getItem(DEVICE_ID_KEY);
      if (remembered) ui.deviceId.value = remembered;
    } catch {
      // Storage may be off; remembering the ID is only a convenience.
    }
    ui.loginForm.addEventListener('submit', (e) => this.submit(e));
    // The compact bar's menu: open and close it; any of its actions closes it.
    const menu = $('menu');
    const actions = $('actions');
    const showMenu = (open) => {
      actions.classList.toggle('open', open);
      menu.setAttribute('aria-expanded', String(open));
    };
    menu.addEventListener('click', () => showMenu(!actions.classList.contains('open')));
    actions.addEventListener('click', (e) => {
      if (e.target instanceof HTMLButtonElement) showMenu(false);
    });
    $('disconnect').addEventListener('click', () => {
      this.connection.stop();
      this.showLogin('已断开连接。');
    });
  }

  submit(e) {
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
    this.deviceId = id;
    ui.loginMessage.textContent = '正在连接…';
    ui.connect.disabled = true;
    this.connection.login(id, code);
  }

  showLogin(message) {
    ui.connect.disabled = false;
    ui.loginMessage.textContent = message ?? '';
    ui.viewerView.hidden = true;
    ui.loginView.hidden = false;
    this.uploadToken = null;
    this.onShown(false);
    ui.code.focus();
  }

  showRefused(msg) {
    this.showLogin(refusalText(msg));
  }

  showEnded(reason) {
    this.showLogin(reason === 'device_offline' ? refusalText({ reason }) : '无法连接到中继服务器，请检查网络后重试。');
  }

  showAdmitted(msg, { reconnected }) {
    this.uploadToken = typeof msg.uploadToken === 'string' ? msg.uploadToken : null;
    this.maxFileBytes = Number(msg.maxFileBytes) || 0;
    ui.deviceIdShown.textContent = typeof msg.deviceId === 'string' ? msg.deviceId : this.deviceId;
    if (msg.device && typeof msg.device === 'object') this.showDevice(msg.device);
    ui.loginMessage.textContent = '';
    ui.connect.disabled = false;
    ui.loginView.hidden = true;
    ui.viewerView.hidden = false;
    if (!reconnected) {
      this.onNewSession();
      ui.notices.replaceChildren();
    }
    this.onShown(true);
    ui.keyboard.focus({ preventScroll: true });
  }

  showState({ state, attempt, delayMs }) {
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

  // From the admission and from the device's status and heartbeat messages.
  showDevice(d) {
    if (typeof d.name === 'string') ui.deviceName.textContent = d.name;
    if (typeof d.platform === 'string') ui.platform.textContent = PLATFORM_NAMES[d.platform] ?? d.platform;
    const p = d.permissions;
    if (p && typeof p === 'object') {
      const yes = (v) => (v ? '已允许' : '未允许');
      ui.permissions.textContent = `屏幕录制：${yes(p.screenCapture)} · 输入控制：${yes(p.inputControl)}`;
    }
  }

  showDeviceOffline() {
    showScreenMessage('设备已离线，正在等待设备重新上线…');
  }
}
