// File transfers: files chosen with the button or dropped on the screen are uploaded to the
// relay, which pushes them to the device. Each file gets an item in the transfer list that
// follows the upload and then the device's word on it (file-transfer-status).

import { uploadFile } from './upload.js';
import { UPLOAD_ERRORS, TRANSFER_STATES } from './texts.js';
import { $, ui } from './page.js';

function hasFiles(e) {
  return [...(e.dataTransfer?.types ?? [])].includes('Files');
}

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

export class FileTransfers {
  // session: the admitted session's uploadToken (null when there is none) and maxFileBytes.
  constructor(session) {
    this.session = session;
    this.items = new Map();  // transferId → item
    // Statuses that arrive before the upload's own answer wait here.
    this.pendingStatus = new Map();

    $('send-file').addEventListener('click', () => ui.fileInput.click());
    ui.fileInput.addEventListener('change', () => {
      for (const file of ui.fileInput.files) this.push(file);
      ui.fileInput.value = '';
    });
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
      for (const file of e.dataTransfer.files) this.push(file);
    });
  }

  // A new session starts with an empty list.
  clear() {
    ui.transfers.replaceChildren();
  }

  async push(file) {
    const item = transferItem(file.name);
    const { uploadToken, maxFileBytes } = this.session;
    if (!uploadToken) {
      item.set('failed', TRANSFER_STATES.failed, '未连接到设备');
      return;
    }
    if (file.size === 0) {
      item.set('failed', TRANSFER_STATES.failed, UPLOAD_ERRORS.empty_file);
      return;
    }
    if (maxFileBytes && file.size > maxFileBytes) {
      item.set('failed', TRANSFER_STATES.failed, UPLOAD_ERRORS.file_too_large);
      return;
    }
    try {
      const answer = await uploadFile(file, uploadToken,
                                      (sent, total) => item.progress(total ? sent / total : 0));
      item.li.dataset.transferId = answer.transferId;
      // The device's "downloading" may already have come in.
      if (!item.li.dataset.status || item.li.dataset.status === 'uploading') {
        item.set('uploaded', TRANSFER_STATES.uploaded);
      }
      const early = this.pendingStatus.get(answer.transferId);
      this.pendingStatus.delete(answer.transferId);
      this.items.set(answer.transferId, item);
      if (early) showTransferStatus(item, early);
    } catch (error) {
      const text = UPLOAD_ERRORS[error.code] ?? (error.code === 'network' ? '网络错误' : error.message);
      item.set('failed', TRANSFER_STATES.failed, text);
    }
  }

  showStatus(msg) {
    if (typeof msg.transferId !== 'string') return;
    const item = this.items.get(msg.transferId);
    if (!item) {
      this.pendingStatus.set(msg.transferId, msg);
      return;
    }
    showTransferStatus(item, msg);
  }
}
