// The set-up both WebRTC browser test files share: for all tests of a file, one stack (relay,
// agent and the X test client on a 1366x768 screen, which the H264 encoder has to crop to even
// sides) and one Chromium. Read `stack` and `browser` inside the tests, once `before` has run.

import { before, after } from 'node:test';

import { Stack, launchChromium } from './harness.mjs';

export function sharedRtcStack({ screen = '1366x768x24' } = {}) {
  const shared = { stack: null, browser: null };
  before(async () => {
    shared.stack = await Stack.start({ screen });
    shared.browser = await launchChromium();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.stack?.stop();
  });
  return shared;
}
