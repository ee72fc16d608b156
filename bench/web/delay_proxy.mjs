// A TCP proxy on loopback that delays every chunk by half a round trip in each direction,
// keeping their order, and counts the bytes each way. Stands in for a network's latency on a
// kernel without netem; with a round trip of 0 it passes chunks on at once and only counts.

import net from 'node:net';
import { performance } from 'node:perf_hooks';

// One direction of one connection: chunks read from `from` are written to `to` `delayMs`
// after they were read, in the order read. `count(n)` is told of every chunk as it is read.
// Delayed chunks are not held back by the receiver's pace: the streams of these benches are
// far below what loopback carries.
function pipeDelayed(from, to, delayMs, count) {
  const queue = [];  // { due, chunk }, oldest first; all share one delay, so due times rise
  let timer = null;
  let ended = false;

  const finishIfDrained = () => {
    if (ended && queue.length === 0 && !to.destroyed) to.end();
  };
  const flush = () => {
    timer = null;
    const now = performance.now();
    while (queue.length > 0 && queue[0].due <= now) {
      if (!to.destroyed) to.write(queue.shift().chunk);
      else queue.shift();
    }
    if (queue.length > 0) timer = setTimeout(flush, Math.max(0, queue[0].due - now));
    finishIfDrained();
  };

  from.on('data', (chunk) => {
    count(chunk.length);
    if (delayMs <= 0) {
      if (!to.write(chunk)) {
        from.pause();
        to.once('drain', () => from.resume());
      }
      return;
    }
    queue.push({ due: performance.now() + delayMs, chunk });
    timer ??= setTimeout(flush, delayMs);
  });
  from.on('end', () => {
    ended = true;
    finishIfDrained();
  });
  from.on('close', () => {
    ended = true;
    finishIfDrained();
  });
}

export class DelayProxy {
  // `target`: { host, port } of the server; `rttMs`: the round trip to add.
  constructor(target, rttMs = 0) {
    this.target = target;
    this.rttMs = rttMs;
    this.bytesToServer = 0;
    this.bytesToClient = 0;
    this.sockets = new Set();
    this.server = net.createServer({ allowHalfOpen: true }, (client) => this.accept(client));
  }

  accept(client) {
    const server = net.connect({ ...this.target, allowHalfOpen: true });
    for (const s of [client, server]) {
      s.setNoDelay(true);
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
      // A reset on one side closes the other at once; what was still queued is dropped.
      s.on('error', () => {
        client.destroy();
        server.destroy();
      });
    }
    const half = this.rttMs / 2;
    pipeDelayed(client, server, half, (n) => { this.bytesToServer += n; });
    pipeDelayed(server, client, half, (n) => { this.bytesToClient += n; });
  }

  // Starts listening on a free loopback port; returns this.
  async listen() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  // The bytes passed each way so far.
  counts() {
    return { toServer: this.bytesToServer, toClient: this.bytesToClient };
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
