// Shared pieces of the browser tests: a real pelora-server on a free loopback
// port, Debian's chromium driven through playwright-core, recorders for what
// the page sends, and polling with a deadline instead of sleeps.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The build's programs: PELORA_BIN_DIR (default build/bin of this checkout);
// PELORA_SERVER_BIN names the server alone.
export const binDir = process.env.PELORA_BIN_DIR || path.join(repoRoot, 'build/bin');
export const serverBin = process.env.PELORA_SERVER_BIN || path.join(binDir, 'pelora-server');
export const relayBin = path.join(binDir, 'kavio-relay');
export const kavioClientBin = path.join(binDir, 'kavio-client');
export const artifactsDir = process.env.PELORA_ARTIFACTS_DIR || path.join(repoRoot, 'build/test-artifacts');

// The tunnel service's domain, as the server is told it (KAVIO_DOMAIN_BASE):
// pages under it choose long polling.
export const TUNNEL_DOMAIN = 'pelora-e2e.test';

// Every program started here inherits these: kavio-client's direct-access
// probes (public resolvers by default) point at loopback, so no test sends a
// packet elsewhere, whatever addresses this machine has.
for (const [k, v] of Object.entries({
  KAVIO_P2P_IPV4_PROBE: '127.0.0.1:9',
  KAVIO_P2P_IPV6_PROBE: '[::1]:9',
  KAVIO_P2P_IPV6_TEST: '[::1]:9',
  KAVIO_SSDP_ADDR: '127.0.0.1:9',
})) process.env[k] ??= v;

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

// A throwaway CA and a certificate signed by it for the tunnel domain, its
// subdomains and any `extraNames`, made in `dir`: paths of the CA, the
// certificate and its key, and `spki`, the key's pin that Chromium is told
// to accept.
export function makeTestCerts(dir, extraNames = []) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=pelora e2e CA', '-keyout', 'ca.key', '-out', 'ca.pem']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${TUNNEL_DOMAIN}`,
    '-keyout', 'relay.key', '-out', 'relay.csr']);
  const names = [TUNNEL_DOMAIN, `*.${TUNNEL_DOMAIN}`, ...extraNames].map((n) => `DNS:${n}`).join(',');
  fs.writeFileSync(path.join(dir, 'san.ext'), `subjectAltName=${names}\n`);
  run(['x509', '-req', '-in', 'relay.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'san.ext', '-out', 'relay.pem']);
  const pub = run(['x509', '-in', 'relay.pem', '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub });
  const spki = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'relay.pem'), key: path.join(dir, 'relay.key'), spki };
}

// Starts `pelora-server -demo` and resolves once it has printed its
// "local UI:" line. The returned object's base is that address. A few frames
// a second are plenty for the page and leave the two cores to the browser.
// With a `display` the server shows that X display instead of the demo;
// `env` adds to its environment (and may name another tunnel domain).
// With `tunnel` the server starts its tunnel client (`args` adds options
// such as -kavio-agent-token); a given `dataDir` is kept after stop().
export async function startServer(
  token,
  fps = 5,
  { display, env: extraEnv = {}, tunnel = false, args: extraArgs = [], dataDir: keepDir } = {},
) {
  const port = await freePort();
  const dataDir = keepDir || fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-data-'));
  const args = ['-verbose', '-fps', String(fps), '-listen', `127.0.0.1:${port}`];
  if (!tunnel) args.push('-tunnel=false');
  if (!display) args.unshift('-demo');
  args.push('-token', token, '-data-dir', dataDir, ...extraArgs);
  const env = { ...process.env, KAVIO_DOMAIN_BASE: TUNNEL_DOMAIN, ...extraEnv };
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
  let stopped = false;
  return {
    base,
    port: Number(new URL(base).port),
    pid: proc.pid,
    token,
    log: () => log,
    // Stops the server; reports it if it had ended on its own before. A
    // second call does nothing.
    async stop() {
      if (stopped) return;
      stopped = true;
      const early = proc.exitCode !== null || proc.signalCode !== null;
      if (!early) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await exited;
      }
      if (!keepDir) fs.rmSync(dataDir, { recursive: true, force: true });
      if (early) {
        throw new Error(`server ended early (${proc.exitCode ?? proc.signalCode}); log:\n${log.slice(-4000)}`);
      }
    },
  };
}

// Runs a program of the build until `ready` matches its output (stdout and
// stderr together) and resolves with the match; rejects with the output when
// the program ends first or the time runs out. stop() ends it with SIGTERM
// (SIGKILL after 10 s) and reports it if it had ended on its own before.
function startProgram(bin, args, { env = {}, ready, timeout = 20000 } = {}) {
  const proc = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let out = '';
  const name = path.basename(bin);
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`${name} was not ready in time; output:\n${out}`));
    }, timeout);
    proc.on('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${bin}: ${err.message}`));
    });
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended (${code ?? signal}) before it was ready; output:\n${out}`));
    });
    for (const s of [proc.stdout, proc.stderr]) {
      s.setEncoding('utf8');
      s.on('data', (chunk) => {
        out += chunk;
        const m = ready.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(m);
        }
      });
    }
  });
  return started.then((match) => ({
    match,
    output: () => out,
    async stop() {
      const early = proc.exitCode !== null || proc.signalCode !== null;
      if (!early) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(timer);
      }
      if (early) throw new Error(`${name} ended early (${proc.exitCode ?? proc.signalCode}); output:\n${out.slice(-4000)}`);
    },
  }));
}

// Runs a command of the build to its end (20 s at most); resolves with its
// exit code and standard output.
function runProgram(bin, args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => proc.kill('SIGKILL'), 20000);
    proc.stdout.setEncoding('utf8').on('data', (c) => (out += c));
    proc.stderr.setEncoding('utf8').on('data', (c) => (err += c));
    proc.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${bin}: ${e.message}`));
    });
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, out, err });
    });
  });
}

// Starts kavio-relay on a free loopback port with its own data folder: free
// tunnels at http://<domain>:<port>/<code>, subdomains under <domain>, one
// agent ("e2e") whose token registerSubdomain uses. The browser reaches the
// names by host-resolver rules.
// `tls` ({ port, cert, key }) adds the TLS listener, and with it the relay
// hands out https addresses (free tunnels then live on the TLS port).
export async function startRelay(domain, { tls } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-relay-'));
  const added = await runProgram(relayBin, ['-data-dir', dataDir, 'agent', 'add', 'e2e']);
  const agentToken = added.out.split('\n').find((l) => l.startsWith('kva_'));
  if (added.code !== 0 || !agentToken) {
    throw new Error(`kavio-relay agent add failed (${added.code}): ${added.out}${added.err}`);
  }
  const port = await freePort();
  const tlsArgs = tls
    ? ['-tls-listen', `127.0.0.1:${tls.port}`, '-tls-cert', tls.cert, '-tls-key', tls.key]
    : [];
  const proc = await startProgram(relayBin, [
    '-listen', `127.0.0.1:${port}`,
    '-free-host', `${domain}:${tls ? tls.port : port}`,
    '-domain-base', domain,
    '-public-scheme', tls ? 'https' : 'http',
    '-threads', '1',
    '-data-dir', dataDir,
    '-verbose',
    ...tlsArgs,
  ], { ready: /listening on http:\/\// });
  return {
    port,
    address: `127.0.0.1:${port}`,
    agentToken,
    log: proc.output,
    // Registers NAME under the domain; resolves with its tunnel token.
    async registerSubdomain(name) {
      const res = await fetch(`http://127.0.0.1:${port}/kavio-api/subdomain/register`, {
        method: 'POST',
        headers: { authorization: `Bearer ${agentToken}`, 'content-type': 'application/json' },
        body: JSON.stringify({ domain_base: domain, name }),
        signal: AbortSignal.timeout(10000),
      });
      const body = await res.text();
      if (res.status !== 200) throw new Error(`register ${name}: ${res.status} ${body}`);
      return JSON.parse(body).subdomain.token;
    },
    async stop() {
      try {
        await proc.stop();
      } finally {
        fs.rmSync(dataDir, { recursive: true, force: true });
      }
    },
  };
}

// Starts kavio-client with the given options and a private HOME; resolves
// once it prints its public address (`url`), with the free tunnel's `code`
// when it has one.
export async function startKavioClient(args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-kavio-'));
  let proc;
  try {
    proc = await startProgram(kavioClientBin, args, {
      env: { HOME: home },
      ready: /\[OK\] (?:Proxy URL|Subdomain mode): (\S+)/,
    });
  } catch (err) {
    fs.rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const code = /\[OK\] Tunnel code: (\S+)/.exec(proc.output());
  return {
    url: proc.match[1],
    code: code ? code[1] : undefined,
    log: proc.output,
    async stop() {
      try {
        await proc.stop();
      } finally {
        fs.rmSync(home, { recursive: true, force: true });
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
    pid: proc.pid,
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
  // An uncaught error in the web client fails the suite when it closes the
  // browser, even where no test looks at what the broken handler should
  // have done. Errors of other pages (services behind a tunnel) are theirs.
  const clientErrors = [];
  const watch = (page) =>
    page.on('pageerror', (e) => {
      if (/client\.js/.test(e.stack || '')) clientErrors.push(`${page.url()}: ${e.stack}`);
    });
  context.pages().forEach(watch);
  context.on('page', watch);
  return {
    context,
    userDataDir,
    clientErrors,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
      // Not thrown: the caller's own clean-up (servers it started) must
      // still run. A non-zero exit fails this file in the test runner.
      if (clientErrors.length) {
        console.error(`uncaught errors in the web client:\n${clientErrors.join('\n')}`);
        process.exitCode = 1;
      }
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
      if (match(t)) return t;
      throw new Error(`it reads ${JSON.stringify(t)}`);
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
