// Viewer benchmark on a real X display: Xvfb at 1920x1080, the bench's own
// animation (bench/anim.cpp: full-screen motion, a 200x200 square moving on
// a still desktop, a still screen), pelora-server on that display at a cap
// of 30 frames per second, and headless Chromium showing the real web client.
// Per workload it prints the updates drawn per second, the bytes per second
// on the wire, and the CPU of the server and of the browser, with video,
// with region frames only and with whole frames only; for full motion also
// the time from a change on the screen to its drawing (the animation stamps
// its frames; a separate run reads the stamp off the canvas at each drawing,
// which costs the page CPU of its own); then the server's CPU for 16 viewers
// of the same desktop against one.
//
// For the viewer counts, Xvfb and the server are pinned to the first CPU
// and the animation and the clients (this process) to the others, when
// taskset is there and the machine has more than one CPU. The server reads
// the screen (8 MB a tick) just after Xvfb wrote it, and on the 2-vCPU VM
// this was measured on that costs half as much again when the two run on
// different CPUs (one viewer: 1.8-1.95 % of a core on the same CPU, 2.8-3.0
// % apart). Left to the scheduler, the placement flipped every few seconds,
// one viewer's CPU read anything from 2 to 6 % and the ratio was noise.
// Pinned, both counts run under the same placement.
//
//   node --experimental-websocket bench/viewer.mjs [seconds-per-run=8] [workloads=full,square,still]
//
// Needs a build (build/bin/pelora-server, build/bench/viewer-anim), Xvfb and
// /usr/bin/chromium. Every run is bounded; everything stops at the end.
import { execFileSync, spawn } from 'node:child_process';
import os from 'node:os';
import fs from 'node:fs';
import path from 'node:path';
import { launch, repoRoot, startServer, startXvfb } from '../test/e2e/harness.mjs';

const SECONDS = Number(process.argv[2] || 8);
const WORKLOADS = (process.argv[3] || 'full,square,still').split(',');
const WARMUP_MS = 3000;
const CROWD_PAIRS = 5;
const TOKEN = 'bench-viewer-token-0123456789abcdef';
const ANIM = process.env.PELORA_ANIM_BIN || path.join(repoRoot, 'build/bench/viewer-anim');

// Reference, measured earlier (issue 15) on this machine: our server before
// region frames, and the other browser remote-desktop stack of that issue.
const REFERENCE = {
  before: { still: '2.5 MB/s, server 20 % of a core, browser 85 %', square: '5.8 MB/s', full: '30 drawn/s, ~220 KB/frame' },
  other: { square: '0.59 MB/s', full: '4.85 drawn/s' },
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds of a process: the scheduler's own sum of its threads' run
// times (nanoseconds), not utime + stime. Those are sampled at the kernel's
// tick (250 Hz here), and a server that works in short bursts at 30 Hz
// beats against that tick: the same run read anything from 2.5 to 4.7 % of
// a core. Threads that ended during a run are not counted (the server's
// live for the whole run). 0 when the process is gone.
function cpuOf(pid) {
  let ns = 0;
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        ns += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
      } catch {
        /* the thread ended */
      }
    }
  } catch {
    return 0;
  }
  return ns / 1e9;
}

// Every process of the browser: their command lines name its profile.
function browserCpu(profile) {
  let sum = 0;
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').includes(profile)) sum += cpuOf(Number(d));
    } catch {
      /* gone */
    }
  }
  return sum;
}

// The web client's kinds of session: video for a moving screen with region
// frames otherwise (what it asks for by default), region frames only, and
// whole frames only.
const CLIENTS = {
  video: '',
  regions: '&video=0',
  'whole frames': '&regions=0',
};

// Wall-clock times of the animation's frames by number (the latest 512).
const stamps = new Map();
function readStamps(anim) {
  let rest = '';
  anim.stdout.on('data', (chunk) => {
    rest += chunk;
    const lines = rest.split('\n');
    rest = lines.pop();
    for (const l of lines) {
      const [n, ms] = l.split(' ').map(Number);
      stamps.set(n, ms);
      stamps.delete(n - 512);
    }
  });
}

// Milliseconds from each frame's appearance on the screen to its drawing on
// the canvas: median and 90th percentile over a run of `seconds`.
async function runLatency(server, browser, client, seconds) {
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    window.__seen = [];
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...a) {
      const r = draw.apply(this, a);
      // The canvas may hold a video frame coded smaller than the desktop.
      const k = this.canvas.width / 1920;
      const row = this.getImageData(0, Math.floor(16 * k), Math.ceil(256 * k), 1).data;
      let n = 0;
      for (let i = 0; i < 8; i++) if (row[Math.floor((16 + 32 * i) * k) * 4] > 128) n |= 1 << i;
      window.__seen.push([n, Date.now()]);
      return r;
    };
  });
  await page.goto(`${server.base}/?token=${TOKEN}${CLIENTS[client]}`);
  await sleep(WARMUP_MS);
  await page.evaluate(() => (window.__seen = []));
  await sleep(seconds * 1000);
  const seen = await page.evaluate(() => window.__seen);
  await page.close();
  const lat = [];
  for (const [low, at] of seen) {
    // The newest frame with these low bits that was on the screen by then.
    let best = null;
    for (const [n, ms] of stamps) if ((n & 255) === low && ms <= at && (best === null || ms > best)) best = ms;
    if (best !== null && at - best < 2000) lat.push(at - best);
  }
  lat.sort((a, b) => a - b);
  const q = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN);
  return { client, median: q(0.5), p90: q(0.9), n: lat.length };
}

async function runPage(server, browser, workload, client) {
  const page = await browser.context.newPage();
  // Counts the frames drawn: drawing calls made in one go (a frame of
  // rectangles is drawn in one callback) count once. No animation-frame
  // loop, which would cost the idle page CPU of its own.
  await page.addInitScript(() => {
    window.__drawn = 0;
    let inTask = false;
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...a) {
      if (!inTask) {
        inTask = true;
        window.__drawn++;
        queueMicrotask(() => (inTask = false));
      }
      return draw.apply(this, a);
    };
  });
  let bytes = 0;
  let frames = 0;
  let videoFrames = 0;
  page.on('websocket', (ws) =>
    ws.on('framereceived', ({ payload }) => {
      bytes += payload.length;
      if (typeof payload !== 'string') {
        frames++;
        if (payload[3] === 4) videoFrames++;
      }
    }),
  );
  await page.goto(`${server.base}/?token=${TOKEN}${CLIENTS[client]}`);
  await sleep(WARMUP_MS);
  const t0 = { at: Date.now(), bytes, frames, videoFrames, drawn: await page.evaluate(() => window.__drawn), srv: cpuOf(server.pid), br: browserCpu(browser.userDataDir) };
  await sleep(SECONDS * 1000);
  const t1 = { at: Date.now(), bytes, frames, videoFrames, drawn: await page.evaluate(() => window.__drawn), srv: cpuOf(server.pid), br: browserCpu(browser.userDataDir) };
  await page.close();
  const s = (t1.at - t0.at) / 1000;
  return {
    workload,
    client,
    videoShare: t1.frames > t0.frames ? (t1.videoFrames - t0.videoFrames) / (t1.frames - t0.frames) : 0,
    drawnPerSec: (t1.drawn - t0.drawn) / s,
    framesPerSec: (t1.frames - t0.frames) / s,
    kBPerSec: (t1.bytes - t0.bytes) / s / 1024,
    kBPerFrame: t1.frames > t0.frames ? (t1.bytes - t0.bytes) / (t1.frames - t0.frames) / 1024 : 0,
    serverCpu: ((t1.srv - t0.srv) / s) * 100,
    browserCpu: ((t1.br - t0.br) / s) * 100,
  };
}

// n WebSocket viewers that read every frame; the server's CPU meanwhile.
async function runViewers(server, n, regions) {
  const url = `ws://127.0.0.1:${server.port}/ws`;
  const socks = [];
  let frames = 0;
  for (let i = 0; i < n; i++) {
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () =>
      ws.send(JSON.stringify({ type: 'hello', version: 1, quality: 1, width: 0, height: 0, mode: 0, fps: 0, token: TOKEN, ...(regions ? { regions: true } : {}) }));
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') frames++;
    };
    socks.push(ws);
  }
  await sleep(WARMUP_MS);
  const f0 = frames;
  const c0 = cpuOf(server.pid);
  const at0 = Date.now();
  await sleep(SECONDS * 1000);
  const s = (Date.now() - at0) / 1000;
  const out = { viewers: n, client: regions ? 'regions' : 'whole frames', framesPerViewerPerSec: (frames - f0) / s / n, serverCpu: ((cpuOf(server.pid) - c0) / s) * 100 };
  for (const ws of socks) ws.close();
  await sleep(500);
  return out;
}

const fmt = (v, d = 1) => v.toFixed(d).padStart(8);

// Puts every thread of pid on the given CPUs (a taskset list); false when
// that cannot be done here.
function pin(pid, cpus) {
  try {
    execFileSync('taskset', ['-a', '-p', '-c', cpus, String(pid)], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

async function main() {
  if (!fs.existsSync(ANIM)) throw new Error(`${ANIM} missing: build the bench_viewer_anim target`);
  const xvfb = await startXvfb(1920, 1080, 600 + (process.pid % 200));
  // The page starts at the server's preset: low, as the figures before it
  // were taken with and as the scripted viewer asks.
  const server = await startServer(TOKEN, 30, { display: xvfb.display, args: ['-quality', 'low'] });
  // Room for the toolbar and the whole desktop at its own size: a canvas
  // shown even slightly smaller is resampled by the compositor every frame.
  const browser = await launch({ viewport: { width: 1920, height: 1080 + 85 } });
  const rows = [];
  const crowd = [];
  const ratios = { regions: [], 'whole frames': [] };
  const latency = [];
  let pinned = false;
  try {
    for (const workload of WORKLOADS) {
      // Long enough for every run of the workload (the moving square's has
      // the viewer pairs too); it is stopped when they are done.
      const runs = 5 + (workload === 'square' ? 2 * (CROWD_PAIRS + 1) : 0);
      const anim = spawn(ANIM, [workload, String(runs * (SECONDS + WARMUP_MS / 1000 + 1) + 30)], {
        stdio: ['ignore', 'pipe', 'ignore'],
        env: { ...process.env, DISPLAY: xvfb.display },
      });
      readStamps(anim);
      await sleep(1000);
      for (const client of Object.keys(CLIENTS)) {
        const r = await runPage(server, browser, workload, client);
        rows.push(r);
        console.error(`done: ${workload} ${r.client}`);
      }
      if (workload === 'full') {
        for (const client of ['video', 'whole frames']) latency.push(await runLatency(server, browser, client, 5));
      }
      if (workload === 'square') {
        // One viewer and sixteen in turn, five times for region frames: a
        // few per cent of a core moves with whatever else the machine does,
        // so the ratio is the median of five pairs measured side by side.
        const all = `0-${os.cpus().length - 1}`;
        const others = `1-${os.cpus().length - 1}`;
        pinned = os.cpus().length > 1 && pin(xvfb.pid, '0') && pin(server.pid, '0') && pin(anim.pid, others) && pin(process.pid, others);
        for (const [regions, pairs] of [[true, CROWD_PAIRS], [false, 1]]) {
          for (let i = 0; i < pairs; i++) {
            const one = await runViewers(server, 1, regions);
            const many = await runViewers(server, 16, regions);
            crowd.push(one, many);
            ratios[regions ? 'regions' : 'whole frames'].push(many.serverCpu / one.serverCpu);
          }
        }
        for (const pid of [xvfb.pid, server.pid, anim.pid, process.pid]) pin(pid, all);
      }
      if (anim.exitCode === null && anim.signalCode === null) {
        const gone = new Promise((r) => anim.once('exit', r));
        anim.kill('SIGTERM');
        await gone;
      }
    }
  } finally {
    await browser.close();
    await server.stop();
    await xvfb.stop();
  }
  console.log(`viewer bench: Xvfb 1920x1080 on ${xvfb.display}, server cap 30 fps, preset low, headless Chromium, ${SECONDS} s per run after ${WARMUP_MS / 1000} s warm-up`);
  console.log('workload  client         drawn/s  frames/s      KB/s  KB/frame  server%  browser%  video');
  for (const r of rows) {
    console.log(
      `${r.workload.padEnd(9)} ${r.client.padEnd(13)}${fmt(r.drawnPerSec)}${fmt(r.framesPerSec, 1).padStart(10)}${fmt(r.kBPerSec).padStart(10)}${fmt(r.kBPerFrame).padStart(10)}${fmt(r.serverCpu).padStart(9)}${fmt(r.browserCpu).padStart(10)}${(Math.round(r.videoShare * 100) + '%').padStart(7)}`,
    );
  }
  if (latency.length) {
    console.log('\nfull motion: from a change on the screen to its drawing (ms; a run of its own)');
    console.log('client          median     p90  drawings');
    for (const l of latency) console.log(`${l.client.padEnd(13)}${fmt(l.median, 0)}${fmt(l.p90, 0)}${String(l.n).padStart(10)}`);
  }
  console.log(`\nviewers of one desktop (moving square, WebSocket clients reading every frame${pinned ? '; Xvfb and server on CPU 0, clients on the others' : '; not pinned'})`);
  console.log('viewers  client         frames/s/viewer  server%');
  for (const c of crowd) console.log(`${String(c.viewers).padStart(7)}  ${c.client.padEnd(13)}${fmt(c.framesPerViewerPerSec).padStart(17)}${fmt(c.serverCpu).padStart(9)}`);
  for (const [client, r] of Object.entries(ratios)) {
    if (!r.length) continue;
    const sorted = [...r].sort((a, b) => a - b);
    console.log(`server CPU, 16 viewers / 1, ${client}: ${r.map((x) => x.toFixed(2)).join(', ')} (median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)})`);
  }
  console.log('\nreference, measured earlier (issue 15), not run here:');
  console.log(`  this server before region frames: still ${REFERENCE.before.still}; square ${REFERENCE.before.square}; full ${REFERENCE.before.full}`);
  console.log(`  the other browser remote-desktop stack: square ${REFERENCE.other.square}; full ${REFERENCE.other.full}`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
