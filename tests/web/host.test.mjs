// The web controller in Chromium against the real relay and orvi-host, the host app's Linux
// stand-in: the host supervises the agent in bridge mode, grabs the private Xvfb's screen for it
// and carries out its input through XTEST. The agent runs on the macOS platform code over fake
// frameworks, whose own capture and input reach no X server: a picture of the X test client on
// the page and an X event at the client can only have come through the host.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';

import {
  HostStack, launchChromium, openController, logIn, waitForFrames, canvasPixel, hexRgb, near,
  pagePointOf, frameSize, eventually, expectKnownPicture,
} from './harness.mjs';

const SCREEN = { width: 1600, height: 900 };
// The host's window, 500 × 380, is centred on the screen (there is no window manager to move it).
const WINDOW = { x: (SCREEN.width - 500) / 2, y: (SCREEN.height - 380) / 2 };
// The middle of the "文件" tab, third on the tab bar, in the window as Qt's own style draws it
// here; should the tab bar move, the wait for the files tab in the picture fails.
const FILES_TAB = { x: 150, y: 116 };

let stack;
let browser;
let main;  // { context, page }

before(async () => {
  stack = await HostStack.start({ screen: `${SCREEN.width}x${SCREEN.height}x24` });
  browser = await launchChromium();
  main = await openController(browser, stack);
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function framePoint(frame, sx, sy) {
  return {
    x: Math.floor((sx * frame.width) / SCREEN.width),
    y: Math.floor((sy * frame.height) / SCREEN.height),
  };
}

// The colour the page shows for a screen point.
async function shownAt(page, sx, sy) {
  const p = framePoint(await frameSize(page), sx, sy);
  return canvasPixel(page, p.x, p.y);
}

async function waitUntilShown(page, sx, sy, rgb, what) {
  await eventually(async () => near(await shownAt(page, sx, sy), rgb), { timeoutMs: 15000, what });
}

// The pixels the page shows for a rectangle of the screen, RGBA.
async function shownRegion(page, r) {
  const frame = await frameSize(page);
  const a = framePoint(frame, r.x, r.y);
  const b = framePoint(frame, r.x + r.width, r.y + r.height);
  return page.evaluate(([x, y, w, h]) => Array.from(
    document.getElementById('canvas').getContext('2d').getImageData(x, y, w, h).data), [a.x, a.y, b.x - a.x, b.y - a.y]);
}

function meanDifference(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

// Clicks the page where it shows a screen point.
async function clickScreenPoint(page, sx, sy) {
  const p = framePoint(await frameSize(page), sx, sy);
  const at = await pagePointOf(page, p.x, p.y);
  await page.mouse.click(at.x, at.y);
}

// The picture the page shows, as the host captured it, at the frame's own size.
async function keepCanvas(page, name) {
  const dir = process.env.ORVI_HOST_ARTIFACT_DIR || path.resolve('build', 'artifacts');
  await mkdir(dir, { recursive: true });
  const url = await page.evaluate(() => document.getElementById('canvas').toDataURL('image/png'));
  await writeFile(path.join(dir, `${name}.png`), Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
  await page.screenshot({ path: path.join(dir, `${name}-page.png`) });
}

test('the screen the host grabs is the picture on the page', async () => {
  const { page } = main;
  await logIn(page, stack.deviceId, stack.code);
  await page.waitForSelector('#viewer-view:not([hidden])');
  // A still screen: the host sends the first picture and then only what changes.
  await waitForFrames(page, 1, 0);
  assert.deepEqual(await frameSize(page), { width: 1280, height: 720 });

  await expectKnownPicture(stack.picture, (sx, sy) => shownAt(page, sx, sy));
  // The frames come from the host's stream, not from a grab of the agent's own.
  assert.ok(stack.hostThreads().includes('host::capture'), stack.hostThreads().join(', '));
  assert.equal(await page.textContent('#device-platform'), 'macOS');
  await keepCanvas(page, 'web_host_desktop');
});

test('a click on the page reaches the X client through the host, and its new colour comes back', async () => {
  const { page } = main;
  const { width: W, height: H, indicator } = stack.picture;
  const from = stack.desktop.events.length;
  await clickScreenPoint(page, W / 2, H / 2);
  const [press] = await stack.desktop.waitForEvents(
    from, (e) => e.kind === 'button_press', (l) => l.length > 0, 15000, 'the click at the X client');
  assert.equal(press.button, 1);
  // Frame point → screen point: 1280 × 720 of 1600 × 900, so within the 1.25 pixels of a frame pixel.
  assert.ok(Math.abs(press.x - W / 2) <= 2 && Math.abs(press.y - H / 2) <= 2, JSON.stringify(press));
  assert.notEqual(press.indicator, indicator.colour);
  await waitUntilShown(page, W / 2, H / 2, hexRgb(press.indicator), `the indicator in ${press.indicator}`);
  assert.ok(stack.hostThreads().includes('host::input'), stack.hostThreads().join(', '));
});

test('a file pushed from the page is listed in the host window\'s files tab', async () => {
  const { page } = main;
  const name = '会议纪要 host.bin';
  const content = Buffer.alloc(300 * 1000);
  for (let i = 0; i < content.length; i++) content[i] = (i * 2654435761) >>> 24;
  await page.setInputFiles('#file-input', { name, mimeType: 'application/octet-stream', buffer: content });
  const item = page.locator('#transfers li', { hasText: name });
  await item.locator('.state', { hasText: '已保存' }).waitFor({ timeout: 20000 });
  const saved = (await item.locator('.detail').textContent()).trim();
  assert.equal(path.dirname(saved), stack.receiveDir);
  assert.equal(sha256(await readFile(saved)), sha256(content));

  // The host lists the folder again when the agent reports the file (and every five seconds):
  // the new file heads the list, with its size as the row shows it.
  const listing = await eventually(() => stack.fileListings().find((l) => l.shown[0]?.name === path.basename(saved)),
                                   { timeoutMs: 15000, what: 'the files tab to list the file' });
  assert.equal(listing.total, 1);
  assert.equal(listing.shown.length, 1);
  assert.match(listing.shown[0].detail, /^300 KB {2}\d{4}-\d\d-\d\d \d\d:\d\d$/);

  // The window in front, as the user sees it: a second launch hands over to the running host.
  // The window's white card then shows where the picture's yellow quadrant was.
  const cardPoint = [WINDOW.x + 474, WINDOW.y + 200];
  await stack.showHostWindow();
  await waitUntilShown(page, ...cardPoint, [255, 255, 255], 'the host window in the picture');
  // Its files tab, chosen with a click on the page: the host posts the click to its own window.
  const tabPage = { x: WINDOW.x + 40, y: WINDOW.y + 140, width: 420, height: 200 };
  const before = await shownRegion(page, tabPage);
  await clickScreenPoint(page, WINDOW.x + FILES_TAB.x, WINDOW.y + FILES_TAB.y);
  await eventually(async () => meanDifference(await shownRegion(page, tabPage), before) > 8,
                   { timeoutMs: 15000, what: 'the files tab in the picture' });
  await keepCanvas(page, 'web_host_files_tab');
});
