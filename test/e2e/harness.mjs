// Shared pieces of the browser tests: a real pelora-server on a free loopback
// port, Debian's chromium driven through playwright-core, recorders for what
// the page sends, and polling with a deadline instead of sleeps.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const serverBin = process.env.PELORA_SERVER_BIN || path.join(repoRoot, 'build/bin/pelora-server');
export const artifactsDir = process.env.PELORA_ARTIFACTS_DIR || path.join(repoRoot, 'build/test-artifacts');

// The tunnel service's domain, as the server is told it (KAVIO_DOMAIN_BASE):
// pages under it choose long polling.
export const TUNNEL_DOMAIN = 'pelora-e2e.test';

export const DESKTOP_W = 1280;
export const DESKTOP_H = 800;

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts `pelora-server -demo` and resolves once it has printed its
// "local UI:" line. The returned object's base is that address. A few frames
// a second are plenty for the page and leave the two cores to the browser.
// With a `display` the server shows that X display instead of the demo.
export async function startServer(token, fps = 5, { display } = {}) {
  const port = await freePort();
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-data-'));
  const args = ['-verbose', '-fps', String(fps), '-listen', `127.0.0.1:${port}`, '-tunnel=false'];
  if (!display) args.unshift('-demo');
  args.push('-token', token, '-data-dir', dataDir);
  const env = { ...process.env, KAVIO_DOMAIN_BASE: TUNNEL_DOMAIN };
  if (display) env.DISPLAY = display;
  const proc = spawn(serverBin, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  let log = '';
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`server did not start in time; log:\n${log}`));
    }, 20000);
    proc.on('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${serverBin}: ${err.message}`));
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}; log:\n${log}`));
    });
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /local UI:   (http:\/\/\S+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  return {
    base,
    port: Number(new URL(base).port),
    pid: proc.pid,
    token,
    log: () => log,
    // Stops the server; reports it if it had ended on its own before.
    async stop() {
      const early = proc.exitCode !== null || proc.signalCode !== null;
      if (!early) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
      if (early) {
        throw new Error(`server ended early (${proc.exitCode ?? proc.signalCode}); log:\n${log.slice(-4000)}`);
      }
    },
  };
}

// Starts a private Xvfb of the given size and resolves with its display
// name (the server reports its number itself) and a stop function. Without
// a number the server takes the lowest free one; a long run (a benchmark)
// names a high one, since programs elsewhere on the machine may draw on
// low display numbers such as :0 whenever one exists.
export async function startXvfb(width, height, number) {
  const args = ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'];
  if (number !== undefined) args.unshift(`:${number}`);
  const proc = spawn('Xvfb', args, {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start in time')), 20000);
    proc.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code}) before it was ready`));
    });
    proc.stdio[3].setEncoding('utf8');
    proc.stdio[3].on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + out.trim());
      }
    });
  });
  return {
    display,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await exited;
    },
  };
}

// Runs an X program on the display and resolves with its exit code.
export function runX(display, argv) {
  return new Promise((resolve, reject) => {
    const p = spawn(argv[0], argv.slice(1), { stdio: 'ignore', env: { ...process.env, DISPLAY: display } });
    p.on('error', reject);
    p.on('exit', (code) => resolve(code));
  });
}

// Launches headless chromium with a fresh profile; extraArgs adds switches
// such as host-resolver rules. Context options go to the one context.
export async function launch(contextOptions = {}, extraArgs = []) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
    ...contextOptions,
  });
  return {
    context,
    userDataDir,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Records every JSON message the page sends on its WebSockets and the
// WebSocket addresses it opens.
export function recordWebSocket(page) {
  const rec = { sockets: [], sent: [], received: [] };
  page.on('websocket', (ws) => {
    rec.sockets.push(ws);
    ws.on('framesent', ({ payload }) => {
      if (typeof payload === 'string') rec.sent.push(JSON.parse(payload));
    });
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string') rec.received.push(JSON.parse(payload));
    });
  });
  return rec;
}

// Records every poll the page posts: its URL and parsed body.
export function recordPolls(page) {
  const rec = { polls: [], inputs: [] };
  page.on('request', (req) => {
    if (!new URL(req.url()).pathname.endsWith('/poll')) return;
    const body = JSON.parse(req.postData() || '{}');
    rec.polls.push({ url: req.url(), body, at: Date.now() });
    rec.inputs.push(...(body.inputs || []));
  });
  return rec;
}

// Polls fn until it returns a truthy value or the deadline passes.
export async function waitFor(fn, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}

export async function waitForText(page, selector, expected, timeout = 15000) {
  const match = (t) => (expected instanceof RegExp ? expected.test(t) : t === expected);
  return waitFor(
    async () => {
      const t = await page.textContent(selector);
      return match(t) ? t : false;
    },
    `${selector} to read ${expected}`,
    timeout,
  );
}

// True once the canvas holds a drawn desktop: the demo desktop has no
// transparent pixels, a blank canvas has nothing else.
export async function canvasDrawn(page) {
  return page.evaluate(() => {
    const c = document.getElementById('screen');
    if (!c.width || !c.height) return false;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let opaque = 0;
    for (let i = 3; i < d.length; i += 4 * 97) if (d[i] === 255) opaque++;
    return opaque > 0;
  });
}

// A whole client pixel near desktop pixel (dx, dy), and the desktop pixel the
// page must report for it: its offset in the canvas's displayed rectangle
// scaled to the desktop size. (Browsers deliver mouse positions in whole
// pixels, so the test aims at whole pixels too.)
export async function clientPoint(page, dx, dy) {
  const r = await page.locator('#screen').boundingBox();
  const x = Math.round(r.x + (dx / DESKTOP_W) * r.width);
  const y = Math.round(r.y + (dy / DESKTOP_H) * r.height);
  return {
    x,
    y,
    dx: Math.round(((x - r.x) / r.width) * DESKTOP_W),
    dy: Math.round(((y - r.y) / r.height) * DESKTOP_H),
  };
}

export function mouseMessages(list) {
  return list.filter((m) => m.type === 'mouse');
}

export function keyMessages(list) {
  return list.filter((m) => m.type === 'key');
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file });
  return file;
}

// Checks which bars a viewport shows; shared by the desktop and phone tests.
export async function visibleParts(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
    };
    const stage = document.getElementById('stage').getBoundingClientRect();
    const canvas = document.getElementById('screen').getBoundingClientRect();
    return {
      menuBtn: shown('menuBtn'),
      inlineControls: shown('inlineControls'),
      clipboardBar: shown('clipboardBar'),
      mobileBar: shown('mobileBar'),
      canvasInsideStage:
        canvas.left >= stage.left - 0.5 &&
        canvas.right <= stage.right + 0.5 &&
        canvas.top >= stage.top - 0.5 &&
        canvas.bottom <= stage.bottom + 0.5,
      canvasRatio: canvas.width / canvas.height,
    };
  });
}

// Real touch input through the DevTools protocol. Points are {x, y, id} in
// CSS pixels; end() lifts the listed fingers, or all of them. Taps are sent
// without waiting between their events (the browser handles them in order),
// so that a busy machine cannot stretch a tap into a long press.
export async function touchscreen(context, page) {
  const cdp = await context.newCDPSession(page);
  const send = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
  const tapEvents = (x, y) => [send('touchStart', [{ x, y, id: 1 }]), send('touchEnd', [])];
  return {
    start: (points) => send('touchStart', points),
    move: (points) => send('touchMove', points),
    end: (points = []) => send('touchEnd', points),
    tap: (x, y) => Promise.all(tapEvents(x, y)),
    doubleTap: (x, y, x2, y2) => Promise.all([...tapEvents(x, y), ...tapEvents(x2, y2)]),
  };
}
