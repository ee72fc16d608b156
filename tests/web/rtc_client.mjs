// A WebRTC controller for the browser tests, run inside a Chromium page: it logs in at the
// relay, asks for WebRTC, and on "checking" makes the peer connection the web page makes (a
// recvonly video transceiver and a "control" data channel), offers, and trickles candidates.
// Everything it sees is kept on `window.rtc` for the test to wait on.

// Runs in the page (serialised by page.evaluate): self-contained.
export function startRtcController({ wsUrl, deviceId, code, codec = null, spoilFingerprint = false }) {
  const rtc = {
    states: [], answers: 0, localCandidates: 0, remoteCandidates: [], replies: [], errors: [],
    channelOpen: false, offerSentAt: 0, connectedAt: 0,
  };
  window.rtc = rtc;
  const video = document.getElementById('video');
  const ws = new WebSocket(wsUrl);
  const send = (m) => ws.send(JSON.stringify(m));
  let pc = null;
  let iceServers = [];

  async function startPeer() {
    pc = new RTCPeerConnection({ iceServers });
    rtc.pc = pc;
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    if (codec) {
      const all = RTCRtpReceiver.getCapabilities('video').codecs;
      const wanted = all.filter((c) => c.mimeType.toLowerCase() === `video/${codec}`);
      transceiver.setCodecPreferences([...wanted, ...all.filter((c) => !wanted.includes(c))]);
    }
    const channel = pc.createDataChannel('control');
    rtc.channel = channel;
    channel.onopen = () => { rtc.channelOpen = true; };
    channel.onmessage = (e) => rtc.replies.push(JSON.parse(e.data));
    pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); };
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      rtc.localCandidates += 1;
      send({ type: 'rtc-ice-candidate', candidate: e.candidate.toJSON() });
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    let sdp = pc.localDescription.sdp;
    // Another peer's certificate, as far as the agent can tell.
    if (spoilFingerprint) {
      sdp = sdp.replace(/(a=fingerprint:\S+ )([0-9A-F]{2})/gi,
                        (_, head, byte) => head + (byte.toUpperCase() === '00' ? '01' : '00'));
    }
    rtc.offerSentAt = performance.now();
    send({ type: 'rtc-offer', sdp });
  }

  ws.onopen = () => send({ type: 'hello-controller', deviceId, verificationCode: code });
  ws.onmessage = async (e) => {
    if (typeof e.data !== 'string') return;
    const m = JSON.parse(e.data);
    try {
      if (m.type === 'admitted') {
        rtc.sessionId = m.sessionId;
        iceServers = m.iceServers || [];
        send({ type: 'rtc-request' });
      } else if (m.type === 'rtc-state') {
        rtc.states.push(m);
        if (m.state === 'connected' && !rtc.connectedAt) rtc.connectedAt = performance.now();
        if (m.state === 'checking' && !pc) await startPeer();
      } else if (m.type === 'rtc-answer') {
        rtc.answers += 1;
        rtc.answerSdp = m.sdp;
        await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      } else if (m.type === 'rtc-ice-candidate') {
        rtc.remoteCandidates.push(m.candidate);
        await pc.addIceCandidate(m.candidate);
      }
    } catch (err) {
      rtc.errors.push(String(err));
    }
  };
}

// The colour of one pixel of the <video> as shown, [r, g, b]; null before the first frame.
export function videoPixel([fx, fy]) {
  const video = document.getElementById('video');
  if (!video.videoWidth) return null;
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const g = canvas.getContext('2d');
  g.drawImage(video, 0, 0);
  const d = g.getImageData(Math.round(fx * video.videoWidth), Math.round(fy * video.videoHeight), 1, 1).data;
  return [d[0], d[1], d[2]];
}
