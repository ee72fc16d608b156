// Keeps a phone's screen on while the person watches the remote screen: a screen wake lock,
// where the browser has one. The browser lets go of the lock by itself whenever the page is
// hidden, so it is asked for again each time the page is shown. Refusals (no permission, a
// battery saver) cost nothing but the lock: nothing is shown for them.

export class ScreenWakeLock {
  // wakeLock: the browser's navigator.wakeLock, or undefined where there is none.
  constructor(wakeLock = globalThis.navigator?.wakeLock) {
    this.api = typeof wakeLock?.request === 'function' ? wakeLock : null;
    this.wanted = false;
    this.sentinel = null;
    this.asking = false;
  }

  get held() {
    return !!this.sentinel && !this.sentinel.released;
  }

  // on: a session is shown and the page is visible.
  want(on) {
    this.wanted = on;
    if (!this.api) return;
    if (on) {
      if (!this.held && !this.asking) this.ask();
      return;
    }
    const sentinel = this.sentinel;
    this.sentinel = null;
    sentinel?.release().catch(() => {});
  }

  async ask() {
    this.asking = true;
    let sentinel;
    try {
      sentinel = await this.api.request('screen');
    } catch {
      return;
    } finally {
      this.asking = false;
    }
    // Not wanted any more while the browser was answering.
    if (!this.wanted) {
      sentinel.release().catch(() => {});
      return;
    }
    this.sentinel = sentinel;
    sentinel.addEventListener?.('release', () => {
      if (this.sentinel === sentinel) this.sentinel = null;
    });
  }
}
