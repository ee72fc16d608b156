#!/usr/bin/env node
// Click-to-picture latency of the web controller: from a click on the page's canvas to the
// first drawn frame that shows its effect, with the real relay, the real agent at its 10 fps
// pacing and Chromium, all on loopback. The desktop is the browser tests' X client, which
// changes the colour of its centre square on every button press.
//
//   node bench/web/click_latency.mjs [--build DIR] [--clicks N]
//
// DIR is a build folder with orvi-relay, orvi-agent-helper and orvi_x_test_client built
// (default: build). Needs Xvfb, /usr/bin/chromium and tests/web/node_modules (npm ci there).

import { clickOptions, clickAndWatch, printClickToPicture, printLoad } from './click_bench.mjs';
import { Stack, launchChromium, openController, logIn, waitForFrames } from '../../tests/web/harness.mjs';

const { clicks } = clickOptions();

printLoad('start');
const stack = await Stack.start({ screen: '1600x900x24' });
const browser = await launchChromium();
try {
  const { page } = await openController(browser, stack);
  await logIn(page, stack.deviceId, stack.code);
  await waitForFrames(page, 1, 0, 30000);  // a still desktop sends few frames: the first is enough
  printClickToPicture(await clickAndWatch(page, clicks));
} finally {
  await browser.close();
  await stack.stop();
  printLoad('end');
}
