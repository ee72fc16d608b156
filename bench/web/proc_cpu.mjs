// CPU time of process trees, read from /proc/<pid>/stat.
//
// A tree's time is the user + system time of its live processes plus their children's
// user + system time (the time of descendants that ended and were waited for by a process of
// the tree: Chromium's renderers and websockify's per-connection workers come and go). The
// difference of two readings is the tree's CPU between them.

import { readFileSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

const TICKS_PER_SECOND = (() => {
  try {
    return Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
  } catch {
    return 100;
  }
})();

function readStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const comm = text.slice(text.indexOf('(') + 1, close);
    // After the name: state, ppid, ..., utime (12th), stime, cutime, cstime.
    const f = text.slice(close + 2).split(' ');
    return { pid, comm, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]),
             childTicks: Number(f[13]) + Number(f[14]) };
  } catch {
    return null;  // ended meanwhile
  }
}

// Every process on the machine, by pid.
export function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = readStat(Number(name));
    if (s) table.set(s.pid, s);
  }
  return table;
}

// The pids of `root` and all its descendants.
export function subtree(table, root) {
  const children = new Map();
  for (const s of table.values()) {
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(s.pid);
  }
  const out = [];
  const todo = table.has(root) ? [root] : [];
  while (todo.length) {
    const pid = todo.pop();
    out.push(pid);
    todo.push(...(children.get(pid) ?? []));
  }
  return out;
}

// The direct children of `parent` whose name is `comm`.
export function childrenNamed(parent, comm, table = processTable()) {
  return [...table.values()].filter((s) => s.ppid === parent && s.comm === comm).map((s) => s.pid);
}

// CPU seconds of each named tree so far: `roots` maps a label to a root pid (or a list).
export function cpuSeconds(roots, table = processTable()) {
  const out = {};
  for (const [label, pids] of Object.entries(roots)) {
    let ticks = 0;
    for (const root of [pids].flat()) {
      for (const pid of subtree(table, root)) {
        const s = table.get(pid);
        ticks += s.ticks + s.childTicks;
      }
    }
    out[label] = ticks / TICKS_PER_SECOND;
  }
  return out;
}
