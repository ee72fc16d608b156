// The stack a user would otherwise pick to reach an X screen from a browser: x11vnc serving
// the screen over VNC, websockify carrying it over a WebSocket and serving noVNC's page. Runs
// on loopback against its own Xvfb showing the browser tests' X client. Installs the three
// Debian packages when they are missing (for this bench only).

import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';

import { Child, Desktop, startXvfb } from '../../tests/web/harness.mjs';

export const NOVNC_ROOT = '/usr/share/novnc';
const PACKAGES = ['x11vnc', 'websockify', 'novnc'];

function onPath(program) {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export function peerInstalled() {
  return onPath('x11vnc') && onPath('websockify') && existsSync(`${NOVNC_ROOT}/vnc_lite.html`);
}

// apt-get install of the packages, once more after an index update when the first try fails.
export function installPeer() {
  if (peerInstalled()) return;
  if (process.getuid?.() !== 0) {
    throw new Error(`the comparison needs ${PACKAGES.join(', ')}: install them as root ` +
                    `(apt-get install ${PACKAGES.join(' ')})`);
  }
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  const install = () => execFileSync('apt-get', ['install', '-y', '--no-install-recommends', ...PACKAGES],
                                     { env, stdio: ['ignore', 'ignore', 'inherit'] });
  console.log(`installing ${PACKAGES.join(', ')} with apt-get`);
  try {
    install();
  } catch {
    execFileSync('apt-get', ['update'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    install();
  }
  if (!peerInstalled()) throw new Error(`${PACKAGES.join(', ')} installed, but not found`);
}

// "x11vnc 0.9.16-9, ..." from dpkg, or what dpkg could not tell.
export function peerVersions() {
  try {
    return execFileSync('dpkg-query', ['-W', '-f', '${Package} ${Version}, ', ...PACKAGES], { encoding: 'utf8' })
      .replace(/, $/, '');
  } catch {
    return 'versions unknown (not installed from Debian packages)';
  }
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// x11vnc's command line for a display and port: its defaults, loopback only, no password
// (nothing but this machine can reach it), serving any number of viewers until stopped, and no
// ~/.x11vncrc so that a user's settings stay out of the figures.
export function x11vncArgs(display, port) {
  return ['-display', display, '-localhost', '-nopw', '-forever', '-shared', '-rfbport', String(port),
          '-norc'];
}

export class PeerStack {
  static async start({ screen = '1600x900x24' } = {}) {
    const s = new PeerStack();
    try {
      s.xvfb = await startXvfb(screen);
      s.desktop = new Desktop(s.xvfb.display);
      s.picture = JSON.parse(await s.desktop.waitForLine((l) => l.includes('"ready"')));

      const vncPort = await freePort();
      s.x11vncCommand = ['x11vnc', ...x11vncArgs(s.xvfb.display, vncPort)];
      s.x11vnc = new Child('x11vnc', s.x11vncCommand[0], s.x11vncCommand.slice(1));
      await s.x11vnc.waitForLine(`PORT=${vncPort}`, 20000);

      s.port = await freePort();
      s.websockifyCommand = ['websockify', '--web', NOVNC_ROOT, `127.0.0.1:${s.port}`, `127.0.0.1:${vncPort}`];
      s.websockify = new Child('websockify', s.websockifyCommand[0], s.websockifyCommand.slice(1));
      await s.websockify.waitForLine(`Listen on 127.0.0.1:${s.port}`, 20000);
    } catch (e) {
      await s.stop();
      throw e;
    }
    return s;
  }

  async stop() {
    for (const part of [this.websockify, this.x11vnc, this.desktop, this.xvfb]) {
      try {
        await part?.stop();
      } catch {
        // Keep stopping the rest.
      }
    }
  }
}
