// WebRTC video: the screen as a video stream straight from the device instead of JPEG frames
// through the relay, with input on the peer connection's "control" data channel.
//
// The page asks with `rtc-request`; once the device has set its side up ("checking") the page
// makes the offer (a receive-only video and the "control" channel) and both sides trickle
// their candidates through the relay. The <video> takes the canvas' place when its first
// picture is there. Whatever goes wrong (a failed or closed connection, the channel closing,
// no connection within CONNECT_TIMEOUT_MS, a connection lost for DISCONNECTED_GRACE_MS) ends
// the session with `rtc-stopped`, after which the relay asks the device for JPEG frames again,
// and a notice names the cause. Turning the switch off ends it the same way, without a notice.

export const CONNECT_TIMEOUT_MS = 10000;
export const DISCONNECTED_GRACE_MS = 5000;

const CODECS = new Set(['vp8', 'h264']);

// `?codec=vp8` or `?codec=h264` in the page's address: the codec to offer first; else null.
export function codecFromQuery(search) {
  const codec = new URLSearchParams(search).get('codec')?.toLowerCase();
  return CODECS.has(codec) ? codec : null;
}

// The receiver's codecs with `codec`'s first, the others after them in their own order.
export function preferCodec(codecs, codec) {
  const mime = `video/${codec}`;
  const wanted = codecs.filter((c) => c.mimeType.toLowerCase() === mime);
  return [...wanted, ...codecs.filter((c) => !wanted.includes(c))];
}

// The codec of the answer's video: the first payload type of its m-line, by name.
export function answerCodec(sdp) {
  const lines = String(sdp ?? '').split(/\r?\n/);
  const media = lines.find((l) => l.startsWith('m=video '));
  const pt = media?.split(' ')[3];
  if (!pt) return null;
  const rtpmap = lines.find((l) => l.startsWith(`a=rtpmap:${pt} `));
  return rtpmap ? rtpmap.slice(rtpmap.indexOf(' ') + 1).split('/')[0].toUpperCase() : null;
}

// How the video travels, by the type of the device's selected candidate.
export function pathText(candidateType) {
  switch (candidateType) {
    case 'host':
      return '直连';
    case 'srflx':
    case 'prflx':
      return '穿透直连';
    case 'relay':
      return 'TURN 中继';
    default:
      return '路径未知';
  }
}

export const RTC_ERRORS = {
  timeout: '连接超时',
  disconnected: '连接中断',
  failed: '连接失败',
  closed: '连接已关闭',
  channel_closed: '控制通道已关闭',
  offer_failed: '无法建立连接',
  relay_reconnected: '中继连接已重连',
};

export class RtcVideo {
  // connection: the RelayConnection (send, connected). frames: the FrameView, which shows the
  // video in the canvas' place. input: the InputForwarder, which sends over the channel while
  // it is open. video: the <video>. toggle: the switch's button. notice(text): a notice.
  // onChange(): the status line has something new to show. codec: 'vp8', 'h264' or null.
  // timers: { set(fn, ms), clear(handle) }; createPeer(config): a new RTCPeerConnection.
  constructor({
    connection, frames, input, video, toggle, notice, onChange = () => {}, codec = null,
    timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h) },
    createPeer = (config) => new RTCPeerConnection(config),
  }) {
    Object.assign(this, { connection, frames, input, video, toggle, notice, onChange, codec, timers, createPeer });
    this.iceServers = [];
    this.session = null;
    toggle?.addEventListener('click', () => (this.session ? this.stop() : this.start()));
    // The video's size is known with its first picture and may change with the screen's.
    const sized = () => this.videoSized();
    video?.addEventListener('loadedmetadata', sized);
    video?.addEventListener('resize', sized);
    this.showToggle();
  }

  get active() {
    return this.session !== null;
  }

  // From the admission: the ICE servers the relay admitted this session with.
  setIceServers(servers) {
    this.iceServers = Array.isArray(servers) ? servers.filter((s) => s && typeof s === 'object') : [];
  }

  // From the device's status: whether it offers WebRTC at all.
  setAvailable(available) {
    if (this.toggle) this.toggle.hidden = !available;
  }

  start() {
    if (this.session || !this.connection.connected) return;
    const s = {
      pc: null, channel: null, connected: false, candidateType: null, codec: null,
      remoteSet: false, pendingCandidates: [], connectTimer: null, disconnectedTimer: null,
    };
    this.session = s;
    s.connectTimer = this.timers.set(() => this.end('timeout'), CONNECT_TIMEOUT_MS);
    this.connection.send({ type: 'rtc-request' });
    this.showToggle();
    this.onChange();
  }

  // The switch turned off.
  stop() {
    this.end(null);
  }

  // The relay connection came back under a new session: the device has already closed the
  // old one's peer connection, and nothing is to be sent about it.
  dropped() {
    this.end('relay_reconnected', { tellDevice: false });
  }

  // The page left the session (logged out): quietly.
  forget() {
    this.end(null, { tellDevice: false });
  }

  // A message from the relay; true when it was WebRTC's.
  handleMessage(msg) {
    if (msg.type !== 'rtc-state' && msg.type !== 'rtc-answer' && msg.type !== 'rtc-ice-candidate') return false;
    const s = this.session;
    if (!s) return true;
    if (msg.type === 'rtc-state') {
      if (msg.state === 'checking') {
        if (!s.pc) this.startPeer(s);
      } else if (msg.state === 'failed') {
        this.end(String(msg.error || 'failed'));
      } else if (s.pc) {
        if (typeof msg.selectedCandidateType === 'string') s.candidateType = msg.selectedCandidateType;
        this.peerState(s, msg.state);
      }
    } else if (msg.type === 'rtc-answer') {
      if (s.pc && typeof msg.sdp === 'string') this.takeAnswer(s, msg.sdp);
    } else if (s.pc && msg.candidate && typeof msg.candidate === 'object') {
      if (s.remoteSet) s.pc.addIceCandidate(msg.candidate).catch(() => {});
      else s.pendingCandidates.push(msg.candidate);
    }
    return true;
  }

  // What the status line says after "WebRTC": empty while WebRTC is off.
  statusText() {
    const s = this.session;
    if (!s) return '';
    if (!s.connected) return '正在连接…';
    const type = s.candidateType && s.candidateType !== 'unknown' ? `（${s.candidateType}）` : '';
    return `${s.codec ?? '视频'} · ${pathText(s.candidateType)}${type}`;
  }

  async startPeer(s) {
    try {
      const pc = this.createPeer({ iceServers: this.iceServers });
      s.pc = pc;
      const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
      const capabilities = this.codec && globalThis.RTCRtpReceiver?.getCapabilities?.('video');
      if (capabilities && transceiver.setCodecPreferences) {
        transceiver.setCodecPreferences(preferCodec(capabilities.codecs, this.codec));
      }
      const channel = pc.createDataChannel('control');
      s.channel = channel;
      channel.onopen = () => {
        if (this.session === s) this.input?.useChannel((message) => this.sendOnChannel(s, message));
      };
      channel.onclose = () => {
        if (this.session === s) this.end('channel_closed');
      };
      channel.onmessage = (e) => this.onChannelMessage(s, e.data);
      pc.ontrack = (e) => {
        if (this.session === s && this.video) this.video.srcObject = e.streams[0] ?? new MediaStream([e.track]);
      };
      pc.onicecandidate = (e) => {
        // The end of gathering (no candidate) is nothing to pass on.
        if (this.session !== s || !e.candidate || !e.candidate.candidate) return;
        this.connection.send({ type: 'rtc-ice-candidate', candidate: e.candidate.toJSON() });
      };
      pc.onconnectionstatechange = () => {
        if (this.session === s) this.peerState(s, pc.connectionState);
      };
      const offer = await pc.createOffer();
      if (this.session !== s) return;
      await pc.setLocalDescription(offer);
      if (this.session !== s) return;
      this.connection.send({ type: 'rtc-offer', sdp: pc.localDescription.sdp });
    } catch {
      if (this.session === s) this.end('offer_failed');
    }
  }

  async takeAnswer(s, sdp) {
    s.codec = answerCodec(sdp);
    try {
      await s.pc.setRemoteDescription({ type: 'answer', sdp });
    } catch {
      if (this.session === s) this.end('offer_failed');
      return;
    }
    if (this.session !== s) return;
    s.remoteSet = true;
    for (const c of s.pendingCandidates.splice(0)) s.pc.addIceCandidate(c).catch(() => {});
    this.onChange();
  }

  // A state of either side's peer connection.
  peerState(s, state) {
    if (state === 'connected') {
      s.connected = true;
      this.timers.clear(s.connectTimer);
      this.timers.clear(s.disconnectedTimer);
      s.connectTimer = s.disconnectedTimer = null;
    } else if (state === 'disconnected') {
      // Often only a moment's loss on the network: the connection gets a while to recover.
      if (s.disconnectedTimer === null) {
        s.disconnectedTimer = this.timers.set(() => this.end('disconnected'), DISCONNECTED_GRACE_MS);
      }
    } else if (state === 'failed' || state === 'closed') {
      this.end(state);
      return;
    }
    this.onChange();
  }

  sendOnChannel(s, message) {
    if (this.session !== s || s.channel?.readyState !== 'open') return false;
    try {
      s.channel.send(JSON.stringify(message));
      return true;
    } catch {
      return false;
    }
  }

  onChannelMessage(s, data) {
    if (this.session !== s || typeof data !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (msg?.type === 'input-result') {
      this.input?.showResult(msg);
      this.onChange();
    }
  }

  videoSized() {
    const v = this.video;
    if (!this.session || !v.videoWidth || !v.videoHeight) return;
    const first = !this.frames.showingVideo;
    this.frames.showVideo(v, v.videoWidth, v.videoHeight);
    if (first) this.countFrames(this.session);
  }

  // Every picture the video shows counts for the frame rate, as a drawn JPEG frame does.
  countFrames(s) {
    const v = this.video;
    if (typeof v.requestVideoFrameCallback !== 'function') return;
    const shown = () => {
      if (this.session !== s) return;
      this.frames.noteDrawn();
      v.requestVideoFrameCallback(shown);
    };
    v.requestVideoFrameCallback(shown);
  }

  // Ends the session: `code` names why for the notice (null: the switch, no notice);
  // `tellDevice`: the device hears `rtc-stopped`, and JPEG frames come again.
  end(code, { tellDevice = true } = {}) {
    const s = this.session;
    if (!s) return;
    this.session = null;
    this.timers.clear(s.connectTimer);
    this.timers.clear(s.disconnectedTimer);
    this.input?.useChannel(null);
    try {
      s.channel?.close();
      s.pc?.close();
    } catch {
      // Closing what is already gone.
    }
    if (this.video) this.video.srcObject = null;
    this.frames.showCanvas();
    if (tellDevice) this.connection.send({ type: 'rtc-stopped' });
    if (code) this.notice(`WebRTC 视频已停止，改用 JPEG 画面：${RTC_ERRORS[code] ?? code}（${code}）`);
    this.showToggle();
    this.onChange();
  }

  showToggle() {
    this.toggle?.setAttribute('aria-pressed', String(this.session !== null));
  }
}
