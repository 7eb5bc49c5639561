// Picture benchmark on a real X display: how close the web client's canvas
// comes to the screen once motion stops, and what a still screen costs once
// it is sharp. Xvfb at 1920x1080, the bench's own animation
// (bench/anim.cpp), pelora-server on that display at 30 frames per second
// and its default preset (or the one chosen with -quality), and headless
// Chromium showing the real web client (video for motion, region frames
// otherwise: what it asks for by default).
//
// Per workload: the animation runs, then stops (full, square, scroll: frozen,
// its last frame stays on the screen), or the page opens on a still desktop
// (still: the first picture). scroll is terminal-like text scrolling up 3
// lines a frame. At the stop and 0.5, 1.5 and 5 s after it the screen is
// read with xwd (a program we did not write) and the canvas from the page,
// and it prints the PSNR of the canvas against the screen over the colour
// channels ("exact" where every pixel matches), the share of pixels off by
// more than 32 in any channel, and then the bytes per second the viewer
// receives on the still screen (frames, and everything) and, for motion, the
// frame bytes per second over its last 3 s.
// Targets beside them: >= 45 dB by 1.5 s, exact where refinement is lossless,
// 0 B/s of frames on a still screen, scrolling text <= 0.5 MB/s; at Low, full
// motion and square within 10 % of the bytes they cost before refinement.
//
//   node --experimental-websocket bench/picture.mjs [-quality low|medium|high]
//       [workloads=full,square,still,scroll] [still-seconds=5]
//
// -quality (or PELORA_QUALITY) is handed to the server as its -quality, and
// the page starts at it; without either the server keeps its own default.
//
// Needs a build (build/bin/pelora-server, build/bench/viewer-anim), Xvfb,
// xwd and /usr/bin/chromium. Every wait is bounded; everything stops at the end.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, repoRoot, startServer, startXvfb } from '../test/e2e/harness.mjs';

// -quality X or -quality=X anywhere among the arguments; the rest are
// positional.
function parseArgs(argv) {
  const rest = [];
  let quality = process.env.PELORA_QUALITY || '';
  for (let i = 0; i < argv.length; i++) {
    const m = /^--?quality(?:=(.*))?$/.exec(argv[i]);
    if (!m) rest.push(argv[i]);
    else quality = m[1] !== undefined ? m[1] : argv[++i] || '';
  }
  quality = quality.toLowerCase();
  if (quality && !['low', 'medium', 'high'].includes(quality)) throw new Error(`-quality ${quality}: low, medium or high`);
  return { quality, rest };
}
const ARGS = parseArgs(process.argv.slice(2));
const QUALITY = ARGS.quality; // '': the server's own default
const WORKLOADS = (ARGS.rest[0] || 'full,square,still,scroll').split(',');
const STILL_SECONDS = Number(ARGS.rest[1] || 5);
const MOTION_MS = 6000;
// Frame bytes per second over the end of the motion: what refinement adds
// while things move (tiles left behind settle and are sent again).
const MOTION_BYTES_MS = 3000;
// 0: at the stop itself, what the viewer had while it moved.
const SAMPLES = [0, 0.5, 1.5, 5];
const W = 1920;
const H = 1080;
const TOKEN = 'bench-picture-token-0123456789abcdef';
const ANIM = process.env.PELORA_ANIM_BIN || path.join(repoRoot, 'build/bench/viewer-anim');
const TARGET = { psnr: 45, by: 1.5 };
// What the bytes a second during motion are held against: scrolling text at
// any quality; at Low, full motion and square within 10 % of what they cost
// before refinement (issue 33, measured then at Low).
const KB = 1024;
const MOTION_YARDSTICK = {
  scroll: () => ({ label: '<= 512 (0.5 MB/s)', max: 512 * KB }),
  full: (q) => (q === 'low' ? { label: '<= 207 (188 + 10 %)', max: 188 * 1.1 * KB } : null),
  square: (q) => (q === 'low' ? { label: '<= 353 (321 + 10 %)', max: 321 * 1.1 * KB } : null),
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The screen as xwd writes it (a ZPixmap of 32 bits per pixel, as Xvfb at
// depth 24 gives), as RGB bytes.
function screen(display) {
  const f = execFileSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 64 << 20, timeout: 10000 });
  const u = (i) => f.readUInt32BE(i * 4);
  const [headerSize, , format, , width, height, , byteOrder] = [u(0), u(1), u(2), u(3), u(4), u(5), u(6), u(7)];
  const bpp = u(11);
  const stride = u(12);
  const masks = [u(14), u(15), u(16)];
  const ncolors = u(19);
  if (format !== 2 || bpp !== 32) throw new Error(`xwd: format ${format} at ${bpp} bits per pixel, not handled`);
  const shift = (m) => 31 - Math.clz32(m & -m);
  const shifts = masks.map(shift);
  const off = headerSize + ncolors * 12;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = off + y * stride + x * 4;
      const p = byteOrder === 0 ? f.readUInt32LE(at) : f.readUInt32BE(at);
      const o = (y * width + x) * 3;
      for (let c = 0; c < 3; c++) rgb[o + c] = (p & masks[c]) >>> shifts[c];
    }
  }
  return { width, height, rgb };
}

// The page's canvas as RGB bytes (its own size, which a video frame coded
// smaller than the desktop may make differ).
async function canvas(page) {
  const got = await page.evaluate(() => {
    const c = document.getElementById('screen');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const rgb = new Uint8Array((d.length / 4) * 3);
    for (let i = 0, j = 0; i < d.length; i += 4, j += 3) {
      rgb[j] = d[i];
      rgb[j + 1] = d[i + 1];
      rgb[j + 2] = d[i + 2];
    }
    let s = '';
    for (let i = 0; i < rgb.length; i += 0x8000) s += String.fromCharCode.apply(null, rgb.subarray(i, i + 0x8000));
    return { width: c.width, height: c.height, b64: btoa(s) };
  });
  return { width: got.width, height: got.height, rgb: Buffer.from(got.b64, 'base64') };
}

// PSNR over the colour channels, and the share of pixels off by more than
// 32 in any of them; nothing when the sizes differ.
function compare(a, b) {
  if (a.width !== b.width || a.height !== b.height) return null;
  let se = 0;
  let off = 0;
  for (let i = 0; i < a.rgb.length; i += 3) {
    let worst = 0;
    for (let c = 0; c < 3; c++) {
      const d = a.rgb[i + c] - b.rgb[i + c];
      se += d * d;
      worst = Math.max(worst, Math.abs(d));
    }
    if (worst > 32) off++;
  }
  const mse = se / a.rgb.length;
  return { psnr: mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse), off: off / (a.rgb.length / 3) };
}

// Ends the animation. Its window goes with it and would show the bare root
// window, a trivial picture: motion is stopped by freezing it instead.
async function stopAnim(anim) {
  if (anim.exitCode !== null || anim.signalCode !== null) return;
  const gone = new Promise((r) => anim.once('exit', r));
  anim.kill('SIGCONT');
  anim.kill('SIGTERM');
  await Promise.race([gone, sleep(5000)]);
}

async function runWorkload(server, browser, xvfb, workload) {
  const anim = spawn(ANIM, [workload, '120'], { stdio: 'ignore', env: { ...process.env, DISPLAY: xvfb.display } });
  const page = await browser.context.newPage();
  let frameBytes = 0;
  let allBytes = 0;
  page.on('websocket', (ws) =>
    ws.on('framereceived', ({ payload }) => {
      allBytes += payload.length;
      if (typeof payload !== 'string') frameBytes += payload.length;
    }),
  );
  let t0;
  let motion = NaN;
  try {
    if (workload === 'still') {
      await sleep(1000); // the desktop drawn before the page opens
      await page.goto(`${server.base}/?token=${TOKEN}`);
      await page.waitForFunction(() => document.getElementById('screen').width > 0, null, { timeout: 10000 });
      t0 = Date.now();
    } else {
      await page.goto(`${server.base}/?token=${TOKEN}`);
      await sleep(MOTION_MS - MOTION_BYTES_MS);
      const m0 = frameBytes;
      await sleep(MOTION_BYTES_MS);
      motion = ((frameBytes - m0) / MOTION_BYTES_MS) * 1000;
      anim.kill('SIGSTOP'); // the last frame stays on the screen
      t0 = Date.now();
    }
    const samples = [];
    for (const s of SAMPLES) {
      const wait = t0 + s * 1000 - Date.now();
      if (wait > 0) await sleep(wait);
      const at = (Date.now() - t0) / 1000;
      const truth = screen(xvfb.display);
      const shown = await canvas(page);
      samples.push({ at, ...(compare(truth, shown) || { psnr: NaN, off: NaN, size: `${shown.width}x${shown.height}` }) });
    }
    const b0 = { frames: frameBytes, all: allBytes, at: Date.now() };
    await sleep(STILL_SECONDS * 1000);
    const s = (Date.now() - b0.at) / 1000;
    return { workload, samples, motion, stillFrames: (frameBytes - b0.frames) / s, stillAll: (allBytes - b0.all) / s };
  } finally {
    await page.close();
    await stopAnim(anim);
  }
}

// The motion figure's yardstick and whether it kept to it, or nothing.
function yardstick(r) {
  const y = !Number.isNaN(r.motion) && MOTION_YARDSTICK[r.workload]?.(QUALITY);
  return y ? `   ${y.label} (${r.motion <= y.max ? 'within' : 'over'})` : '';
}

const dB = (p) => (Number.isNaN(p) ? '     n/a' : p === Infinity ? '   exact' : p.toFixed(1).padStart(8));

async function main() {
  if (!fs.existsSync(ANIM)) throw new Error(`${ANIM} missing: build the bench_viewer_anim target`);
  const xvfb = await startXvfb(W, H, 600 + (process.pid % 200));
  // PELORA_QUALITY, when set, is the choice already; the flag says it plainly.
  const args = QUALITY ? ['-quality', QUALITY] : [];
  const server = await startServer(TOKEN, 30, { display: xvfb.display, args });
  const browser = await launch({ viewport: { width: W, height: H + 85 } });
  const rows = [];
  try {
    for (const w of WORKLOADS) {
      rows.push(await runWorkload(server, browser, xvfb, w));
      console.error(`done: ${w}`);
    }
  } finally {
    await browser.close();
    await server.stop();
    await xvfb.stop();
  }
  const preset = QUALITY ? `-quality ${QUALITY}` : 'its default preset';
  console.log(`picture bench: Xvfb ${W}x${H}, server cap 30 fps at ${preset}, headless Chromium, the web client's default session`);
  console.log(`targets: PSNR >= ${TARGET.psnr} dB by ${TARGET.by} s after motion stops (exact where lossless); still screen 0 B/s of frames; scrolling text <= 0.5 MB/s; at low, full and square within 10 % of 188 and 321 KB/s`);
  console.log('workload   PSNR (dB) at: ' + SAMPLES.map((s) => `${s} s`.padStart(8)).join('') + '   pixels off >32 at: ' + SAMPLES.map((s) => `${s} s`.padStart(8)).join('') + '   still B/s: frames     all   motion KB/s   yardstick KB/s');
  for (const r of rows) {
    const late = r.samples.map((x) => (x.at - SAMPLES[r.samples.indexOf(x)] > 0.2 ? ` (${x.at.toFixed(2)} s)` : '')).join('');
    console.log(
      `${r.workload.padEnd(10)}${' '.repeat(14)}${r.samples.map((x) => dB(x.psnr)).join('')}${' '.repeat(20)}${r.samples.map((x) => (Number.isNaN(x.off) ? 'n/a' : (x.off * 100).toFixed(2) + '%').padStart(8)).join('')}${' '.repeat(14)}${r.stillFrames.toFixed(0).padStart(7)}${r.stillAll.toFixed(0).padStart(8)}${(Number.isNaN(r.motion) ? '' : (r.motion / KB).toFixed(0)).padStart(14)}${yardstick(r)}${late}`,
    );
    for (const x of r.samples) if (x.size) console.log(`  at ${x.at.toFixed(2)} s the canvas was ${x.size}, not ${W}x${H}`);
  }
  console.log('reference (issue 33, before refinement, not run here): full motion 27.9 dB at 0.5, 1.5 and 5 s; a still first picture 23-24 dB; scrolling text 28.9 dB and 1.43 MB/s');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
