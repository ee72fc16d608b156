// WebRTC video from the real agent to Chromium through the real relay, in a network namespace
// of its own (run through in_netns.sh): the answer and candidates, "connected" over a host
// candidate, the X test client's picture in a <video>, input over the "control" channel, and
// a peer whose certificate is not the offer's turned away.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, hexRgb, near } from './harness.mjs';
import { startRtcController, videoPixel } from './rtc_client.mjs';
import { sharedRtcStack } from './rtc_stack.mjs';

const shared = sharedRtcStack();

async function controller(options = {}) {
  const context = await shared.browser.newContext();
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  await page.setContent('<video id="video" autoplay muted playsinline></video>');
  await page.evaluate(startRtcController, {
    wsUrl: `${shared.stack.url.replace(/^http/, 'ws')}/controller`,
    deviceId: shared.stack.deviceId,
    code: shared.stack.code,
    ...options,
  });
  return { context, page };
}

const rtcState = (page) => page.evaluate(() => ({
  states: window.rtc.states.map((s) => [s.state, s.selectedCandidateType, s.error]),
  errors: window.rtc.errors,
  channelOpen: window.rtc.channelOpen,
  remoteCandidates: window.rtc.remoteCandidates,
  answers: window.rtc.answers,
  sessionId: window.rtc.sessionId,
  offerToConnectedMs: window.rtc.connectedAt - window.rtc.offerSentAt,
}));

async function waitForConnected(page) {
  return eventually(async () => {
    const s = await rtcState(page);
    assert.deepEqual(s.errors, []);
    const failed = s.states.find(([state]) => state === 'failed');
    assert.equal(failed, undefined, `failed: ${JSON.stringify(failed)}`);
    return s.states.some(([state]) => state === 'connected') && s.channelOpen ? s : null;
  }, { timeoutMs: 20000, what: '"connected" and the control channel open' });
}

// Where the quadrants' centres are, as fractions of the picture.
const QUADRANT_CENTRES = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];

for (const codec of ['vp8', 'h264']) {
  test(`${codec}: connected over a host candidate, the picture shown, a tap on the channel`, async () => {
    const { context, page } = await controller({ codec });
    try {
      const s = await waitForConnected(page);
      const connected = s.states.find(([state]) => state === 'connected');
      // The agent's own side of the pair: Chromium's mDNS-only candidates make its side prflx.
      assert.equal(connected[1], 'host');
      assert.equal(s.answers, 1);
      assert.ok(s.remoteCandidates.length > 0, 'the agent trickled no candidates');
      for (const c of s.remoteCandidates) {
        assert.match(c.candidate, /^candidate:/);
        assert.equal(c.sdpMid, '0');
        assert.equal(c.sdpMLineIndex, 0);
      }
      console.log(`${codec}: offer to connected ${s.offerToConnectedMs.toFixed(0)} ms`);
      const answer = await page.evaluate(() => window.rtc.answerSdp);
      assert.match(answer, codec === 'vp8' ? /a=rtpmap:\d+ VP8\/90000/ : /a=rtpmap:\d+ H264\/90000/);
      assert.match(answer, /a=sendonly/);
      // 1366 × 768 arrives scaled to 1280 wide; H264 takes even sides only.
      const size = await eventually(() => page.evaluate(() => {
        const v = document.getElementById('video');
        return v.videoWidth ? [v.videoWidth, v.videoHeight] : null;
      }), { timeoutMs: 15000, what: 'the first video frame' });
      assert.deepEqual(size, codec === 'h264' ? [1280, 718] : [1280, 719]);
      for (let i = 0; i < 4; ++i) {
        const want = hexRgb(shared.stack.picture.quadrants[i]);
        await eventually(async () => near(await page.evaluate(videoPixel, QUADRANT_CENTRES[i]) ?? [-99, -99, -99], want),
                         { timeoutMs: 10000, what: `quadrant ${i} in ${shared.stack.picture.quadrants[i]}` });
      }

      // A tap on the centre square, in the video's pixels, as the page maps them.
      const from = shared.stack.desktop.events.length;
      const [x, y] = [Math.round(size[0] / 2), Math.round(size[1] / 2)];
      await page.evaluate(([tx, ty]) => window.rtc.channel.send(JSON.stringify(
        { type: 'input', action: 'tap', x: tx, y: ty, inputId: 'tap-1', sessionId: 'someone-else' })), [x, y]);
      const [press] = await shared.stack.desktop.waitForEvents(from, (e) => e.kind === 'button_press', (l) => l.length >= 1);
      assert.ok(Math.abs(press.x - 683) <= 2 && Math.abs(press.y - 384) <= 2, `pressed at ${press.x},${press.y}`);
      const reply = await eventually(() => page.evaluate(() => window.rtc.replies[0]));
      assert.deepEqual(reply, { type: 'input-result', sessionId: s.sessionId, inputId: 'tap-1', action: 'tap', ok: true, error: '' });
      // And the picture shows what the tap did.
      await eventually(async () => near(await page.evaluate(videoPixel, [0.5, 0.5]) ?? [-99, -99, -99], hexRgb(press.indicator)),
                       { timeoutMs: 10000, what: `the centre square in ${press.indicator}` });

      if (codec === 'vp8') {
        // A long swipe on the channel holds up neither the video nor the signalling: frames
        // keep coming while it runs.
        const during = await page.evaluate(async () => {
          const video = document.getElementById('video');
          const shown = () => video.getVideoPlaybackQuality().totalVideoFrames;
          const start = shown();
          window.rtc.channel.send(JSON.stringify({
            type: 'input', action: 'swipe', x: 20, y: 20, x2: 300, y2: 20, duration: 4000, inputId: 'swipe-1' }));
          const replied = () => window.rtc.replies.some((r) => r.inputId === 'swipe-1');
          while (shown() - start < 6 && !replied()) await new Promise((r) => setTimeout(r, 20));
          return { frames: shown() - start, replied: replied() };
        });
        assert.ok(during.frames >= 6 && !during.replied, JSON.stringify(during));
        const swipe = await eventually(() => page.evaluate(() => window.rtc.replies.find((r) => r.inputId === 'swipe-1')),
                                       { timeoutMs: 15000, what: 'the swipe\'s result' });
        assert.equal(swipe.ok, true);
      }
    } finally {
      await context.close();
    }
  });
}

test('a peer whose certificate is not the one the offer names is turned away', async () => {
  const { context, page } = await controller({ spoilFingerprint: true });
  try {
    const states = await eventually(async () => {
      const s = await rtcState(page);
      return s.states.some(([state]) => state === 'failed') ? s.states : null;
    }, { timeoutMs: 20000, what: '"failed"' });
    assert.deepEqual(states.find(([state]) => state === 'failed'), ['failed', 'unknown', 'dtls_fingerprint_mismatch']);
    await shared.stack.agent.waitForLine('rtc dtls fingerprint mismatch session=');
  } finally {
    await context.close();
  }
});
