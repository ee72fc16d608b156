// The page's messages. Everything the device or the relay sends is shown as text, never
// as markup.

export function formatWait(ms) {
  const s = Math.max(1, Math.ceil(Number(ms) / 1000));
  if (s < 60) return `${s} 秒`;
  const m = Math.ceil(s / 60);
  if (m < 60) return `${m} 分钟`;
  return `${Math.ceil(m / 60)} 小时`;
}

export function refusalText(message) {
  const wait = Number(message?.retryAfterMs) > 0 ? formatWait(message.retryAfterMs) : null;
  switch (message?.reason) {
    case 'wrong_code':
      return wait
        ? `验证码错误。错误次数过多，请在 ${wait}后再试。`
        : '设备 ID 或验证码错误，请核对后重试。';
    case 'locked_out':
      return `尝试次数过多，已暂时锁定，请在 ${wait ?? '稍后'}后再试。`;
    case 'device_offline':
      return '设备不在线。请确认设备上的 ORVI Farsee 已启动并已连接网络。';
    case 'too_many_controllers':
      return '该设备的控制连接已满，请稍后再试。';
    case 'login_timeout':
      return '登录超时，请重试。';
    case 'bad_request':
      return '登录请求无效，请刷新页面后重试。';
    default:
      return '连接被拒绝，请稍后再试。';
  }
}

export const UPLOAD_ERRORS = {
  bad_file_name: '文件名无效',
  empty_file: '不能发送空文件',
  bad_request: '请求无效',
  unauthorized: '会话已失效，请重新连接',
  device_offline: '设备不在线',
  session_gone: '会话已结束',
  length_required: '请求缺少文件大小',
  file_too_large: '文件太大',
  storage_full: '中继服务器暂存空间已满，请稍后再试',
};

export const TRANSFER_STATES = {
  uploading: '上传中',
  uploaded: '已上传，等待设备下载',
  downloading: '设备下载中',
  saved: '已保存',
  failed: '失败',
};

export const PLATFORM_NAMES = {
  windows: 'Windows', macos: 'macOS', linux: 'Linux', desktop: '桌面',
};

export const ACTION_NAMES = {
  tap: '点击', doubleTap: '双击', rightClick: '右键', swipe: '滑动', homeSwipe: '滑动',
  dragStart: '拖动', dragMove: '拖动', dragEnd: '拖动', scroll: '滚动', back: '返回',
  home: '主页', key: '按键', text: '输入文字',
};
