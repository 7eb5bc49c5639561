// Video in a real browser against a server on a private X display: while the
// whole screen moves, a page that can decode VP8 with WebCodecs gets video
// frames and draws them (its last video picture shows the screen as it
// stopped), then one sharp picture; a page without WebCodecs gets pictures
// only and never offers video.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launch, repoRoot, startServer, startXvfb, waitFor, waitForText } from './harness.mjs';

const TOKEN = 'e2e-video-token';
const W = 640;
const H = 480;
// The benchmark's animation: full-screen motion drawn by a client of its own.
const ANIM = process.env.PELORA_ANIM_BIN || path.join(repoRoot, 'build/bench/viewer-anim');

// The mean and the share of channel values more than 32 apart between two
// pictures given as data URLs, both drawn at the desktop's size, compared in
// the page.
async function difference(page, a, b) {
  return page.evaluate(
    async ([a, b, w, h]) => {
      const px = async (url) => {
        const img = await createImageBitmap(await (await fetch(url)).blob());
        const c = new OffscreenCanvas(w, h);
        c.getContext('2d').drawImage(img, 0, 0, w, h);
        return c.getContext('2d').getImageData(0, 0, w, h).data;
      };
      const p = await px(a);
      const q = await px(b);
      if (p.length !== q.length) return { mean: 255, farShare: 1 };
      let sum = 0;
      let far = 0;
      for (let i = 0; i < p.length; i++) {
        if (i % 4 === 3) continue;
        const d = Math.abs(p[i] - q[i]);
        sum += d;
        if (d > 32) far++;
      }
      const n = (p.length * 3) / 4;
      return { mean: sum / n, farShare: far / n };
    },
    [a, b, W, H],
  );
}

describe('video on a real X display', { skip: !fs.existsSync(ANIM) && `${ANIM} missing (build the bench)` }, () => {
  let xvfb;
  let server;
  let browser;

  before(async () => {
    xvfb = await startXvfb(W, H);
    server = await startServer(TOKEN, 15, { display: xvfb.display });
    browser = await launch({ viewport: { width: 900, height: 700 } });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await xvfb?.stop();
  });

  // A page that records the formats of the frames it gets, what its hello
  // offered, and (when the page draws a video picture) a copy of the canvas.
  async function openPage({ webCodecs }) {
    const page = await browser.context.newPage();
    await page.addInitScript((keep) => {
      if (!keep) {
        delete window.VideoDecoder;
        delete window.EncodedVideoChunk;
      }
      window.__videoDrawn = 0;
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
        const r = draw.call(this, img, ...rest);
        if (typeof VideoFrame === 'function' && img instanceof VideoFrame) {
          window.__videoDrawn++;
          window.__lastVideo = this.canvas.toDataURL('image/png');
        }
        return r;
      };
    }, webCodecs);
    const seen = { formats: [], hello: null };
    page.on('websocket', (ws) => {
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload !== 'string') seen.formats.push(payload[3]);
      });
      ws.on('framesent', ({ payload }) => {
        if (typeof payload === 'string' && payload.includes('"hello"')) seen.hello = JSON.parse(payload);
      });
    });
    await page.goto(`${server.base}/?token=${TOKEN}`);
    await waitForText(page, '#status', /^live {2}640x480 {2}x11/);
    return { page, seen };
  }

  it('draws video while the screen moves and a sharp picture once it stops', async () => {
    const withVideo = await openPage({ webCodecs: true });
    const without = await openPage({ webCodecs: false });
    assert.deepEqual(withVideo.seen.hello.video, ['vp8']);
    assert.equal(without.seen.hello.video, undefined, 'no video offered without WebCodecs');

    const anim = spawn(ANIM, ['full', '60'], { stdio: 'ignore', env: { ...process.env, DISPLAY: xvfb.display } });
    try {
      await waitFor(async () => (await withVideo.page.evaluate(() => window.__videoDrawn)) >= 15, 'video pictures drawn');
      // Freeze the motion: the last video picture is the screen as it stays.
      anim.kill('SIGSTOP');
      const videoAt = withVideo.seen.formats.length;
      await waitFor(() => withVideo.seen.formats.slice(videoAt).includes(1), 'a whole picture after the motion');
      const last = await withVideo.page.evaluate(() => window.__lastVideo);
      const shown = await withVideo.page.evaluate(() => document.getElementById('screen').toDataURL('image/png'));
      // Video is softer than the picture, but the same screen: a stale or
      // broken one differs wholly (the animation's colour squares swap
      // every frame).
      const d = await difference(withVideo.page, last, shown);
      assert.ok(d.mean < 16 && d.farShare < 0.1, `last video picture vs the still screen: ${JSON.stringify(d)}`);
    } finally {
      anim.kill('SIGKILL');
    }
    assert.ok(withVideo.seen.formats.filter((f) => f === 4).length >= 15, 'video frames on the wire');
    assert.ok(!without.seen.formats.includes(4), 'no video frame for the page without WebCodecs');
    assert.ok(without.seen.formats.length > 15, 'pictures for it instead');
    await withVideo.page.close();
    await without.page.close();
  });
});
