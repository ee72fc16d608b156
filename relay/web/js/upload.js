// Pushing one file to the device through the relay's upload endpoint.

// onProgress(sent, total). Resolves with the relay's answer ({transferId, ...}); rejects with
// an Error whose `code` is the relay's error code (or 'network').
export function uploadFile(file, token, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/upload?name=${encodeURIComponent(file.name)}`);
    xhr.setRequestHeader('Authorization', `Bearer ${token}`);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      let body = null;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        body = null;
      }
      if (xhr.status === 200 && body && typeof body.transferId === 'string') {
        resolve(body);
        return;
      }
      const error = new Error(body?.message || `HTTP ${xhr.status}`);
      error.code = body?.error || 'http';
      reject(error);
    };
    xhr.onerror = () => {
      const error = new Error('network');
      error.code = 'network';
      reject(error);
    };
    xhr.send(file);
  });
}
