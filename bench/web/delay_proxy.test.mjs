// The delaying proxy against a real echo server on loopback: order kept, the round trip
// added, bytes counted each way, and a half close passed on after the queued bytes.
//
//   node --test bench/web/

import test from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { performance } from 'node:perf_hooks';

import { DelayProxy } from './delay_proxy.mjs';

async function echoServer() {
  const server = net.createServer({ allowHalfOpen: true }, (s) => s.pipe(s));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// Sends `chunks` one after another, then ends its side; returns what came back before the
// proxy ended the connection, and how long that took.
function exchange(port, chunks) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const client = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
    let back = '';
    let firstByteMs = null;
    client.on('data', (d) => {
      firstByteMs ??= performance.now() - start;
      back += d;
    });
    client.on('end', () => {
      client.end();
      resolve({ back, firstByteMs });
    });
    client.on('error', reject);
    client.on('connect', () => {
      for (const c of chunks) client.write(c);
      client.end();
    });
  });
}

for (const rttMs of [0, 60]) {
  test(`round trip ${rttMs} ms: order, delay, counts and half close`, { timeout: 10000 }, async () => {
    const echo = await echoServer();
    const proxy = await new DelayProxy({ host: '127.0.0.1', port: echo.address().port }, rttMs).listen();
    try {
      const chunks = ['first;', 'second;', 'x'.repeat(200000), ';last'];
      const sent = chunks.join('');
      const { back, firstByteMs } = await exchange(proxy.port, chunks);
      assert.equal(back, sent);
      assert.deepEqual(proxy.counts(), { toServer: sent.length, toClient: sent.length });
      // Timers fire no earlier than asked, up to the millisecond they round to.
      assert.ok(firstByteMs >= rttMs - 1, `first byte back after ${firstByteMs} ms`);
    } finally {
      await proxy.close();
      echo.close();
    }
  });
}
