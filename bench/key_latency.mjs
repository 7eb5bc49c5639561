// Key-to-pixel latency on a real X display: how long a key pressed in the
// web client takes to come back as changed pixels on its canvas. Xvfb at
// 1920x1080 runs the bench's animation in a keys mode (bench/anim.cpp: a
// square that turns white at every key press and black at every release,
// drawn at once), on a still desktop and beside full-screen motion, and
// drawn 8 ms after the key on a still desktop (a change after the input);
// pelora-server shows it to headless Chromium through the real web client.
// Each press or release is given by the browser's own input (a trusted key
// event), and the page notes the time each drawing changed the square.
//
// It runs the server at its default cap of 30 frames per second and, as the
// yardstick of a server that never makes a change wait long for its tick,
// at 60; the targets stand beside them.
//
//   node bench/key_latency.mjs [presses-per-run=40]
//
// Needs a build (build/bin/pelora-server, build/bench/viewer-anim), Xvfb and
// /usr/bin/chromium. Every wait is bounded; everything stops at the end.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, repoRoot, startServer, startXvfb } from '../test/e2e/harness.mjs';

const PRESSES = Number(process.argv[2] || 40);
const TOKEN = 'bench-key-latency-token-0123456789';
const ANIM = process.env.PELORA_ANIM_BIN || path.join(repoRoot, 'build/bench/viewer-anim');
const TARGETS = { keys: 20, 'keys-full': 26 }; // median, ms
// keys-late: the application draws 8 ms after the key (bench/anim.cpp), so
// the change comes after the input and only the X server's damage report
// can bring the capture forward; 8 ms of its figures are the application's.
const WORKLOAD_NAMES = { keys: 'still desktop', 'keys-full': 'beside full motion', 'keys-late': 'drawn 8 ms late' };
// The square's centre on the desktop (bench/anim.cpp draws it at 320,0 to 384,64).
const SQUARE = { x: 352, y: 32 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Milliseconds from each key event to the drawing that showed its square.
async function runPresses(server, browser) {
  const page = await browser.context.newPage();
  await page.addInitScript((sq) => {
    window.__changes = [];
    let last = null;
    const watch = (ctx) => {
      const k = ctx.canvas.width / 1920;
      const px = ctx.getImageData(Math.floor(sq.x * k), Math.floor(sq.y * k), 1, 1).data;
      const white = px[0] > 128 && px[1] > 128 && px[2] > 128;
      const black = px[0] < 64 && px[1] < 64 && px[2] < 64;
      const now = white ? 'white' : black ? 'black' : null;
      if (now && now !== last) {
        last = now;
        window.__changes.push([now, Date.now()]);
      }
    };
    for (const name of ['drawImage', 'putImageData']) {
      const orig = CanvasRenderingContext2D.prototype[name];
      CanvasRenderingContext2D.prototype[name] = function (...a) {
        const r = orig.apply(this, a);
        if (this.canvas.width >= 960) watch(this);
        return r;
      };
    }
  }, SQUARE);
  await page.goto(`${server.base}/?token=${TOKEN}`);
  await page.waitForFunction(() => window.__changes.length > 0, null, { timeout: 15000 });
  // The page takes keys once it has the focus.
  await page.mouse.click(900, 600);
  await sleep(1500);
  const lat = [];
  let missed = 0;
  for (let i = 0; i < PRESSES; i++) {
    for (const [action, colour] of [['down', 'white'], ['up', 'black']]) {
      // Off the grid of ticks: a random wait between events.
      await sleep(120 + Math.random() * 130);
      const t0 = Date.now();
      await page.keyboard[action]('KeyA');
      try {
        const at = await page.waitForFunction(
          ([c, t]) => {
            const hit = window.__changes.find(([col, ms]) => col === c && ms >= t);
            return hit ? hit[1] : false;
          },
          [colour, t0],
          { timeout: 2000, polling: 2 },
        );
        lat.push((await at.jsonValue()) - t0);
      } catch {
        missed++;
      }
    }
  }
  await page.close();
  lat.sort((a, b) => a - b);
  const q = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN);
  return { median: q(0.5), p90: q(0.9), n: lat.length, missed };
}

async function main() {
  if (!fs.existsSync(ANIM)) throw new Error(`${ANIM} missing: build the bench_viewer_anim target`);
  const xvfb = await startXvfb(1920, 1080, 600 + (process.pid % 200));
  const browser = await launch({ viewport: { width: 1920, height: 1080 + 85 } });
  const rows = [];
  try {
    for (const workload of ['keys', 'keys-full', 'keys-late']) {
      const anim = spawn(ANIM, [workload, '600'], {
        stdio: ['ignore', 'ignore', 'ignore'],
        env: { ...process.env, DISPLAY: xvfb.display },
      });
      await sleep(1000);
      try {
        for (const fps of [30, 60]) {
          const server = await startServer(TOKEN, fps, { display: xvfb.display });
          try {
            rows.push({ workload, fps, ...(await runPresses(server, browser)) });
            console.error(`done: ${workload} at ${fps} fps`);
          } finally {
            await server.stop();
          }
        }
      } finally {
        const gone = new Promise((r) => anim.once('exit', r));
        anim.kill('SIGTERM');
        await gone;
      }
    }
  } finally {
    await browser.close();
    await xvfb.stop();
  }
  const f = (v) => (Number.isFinite(v) ? v.toFixed(0) : '-').padStart(8);
  console.log(`key-to-pixel latency: Xvfb 1920x1080, headless Chromium, ${PRESSES} presses and releases per run (ms)`);
  console.log('workload             server cap   median     p90  events  missed   target (median, 30 fps)');
  for (const r of rows) {
    const target = r.fps !== 30 ? 'yardstick' : !TARGETS[r.workload] ? '-' : `<= ${TARGETS[r.workload]}: ${r.median <= TARGETS[r.workload] ? 'met' : 'MISSED'}`;
    console.log(`${WORKLOAD_NAMES[r.workload].padEnd(20)} ${`${r.fps} fps`.padStart(10)}${f(r.median)}${f(r.p90)}${String(r.n).padStart(8)}${String(r.missed).padStart(8)}   ${target}`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
