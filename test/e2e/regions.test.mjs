// Region frames in a real browser against a server on a private X display:
// after a series of partial updates (windows mapped, moved and closed by
// programs we did not write) the page that asked for region frames shows
// the same picture as a page that did not; and the toolbar icons draw
// without any emoji font.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { launch, runX, startServer, startXvfb, waitFor, waitForText } from './harness.mjs';

const TOKEN = 'e2e-regions-token';
const W = 640;
const H = 480;

// How far the pictures of two pages' canvases are apart: the largest
// channel difference and the share of channel values more than 24 apart.
// The comparison runs in page a, which gets page b's picture as a PNG.
async function difference(a, b) {
  const url = await b.evaluate(() => document.getElementById('screen').toDataURL('image/png'));
  return a.evaluate(async (other) => {
    const mine = document.getElementById('screen');
    const img = await createImageBitmap(await (await fetch(other)).blob());
    if (img.width !== mine.width || img.height !== mine.height) return { worst: 255, farShare: 1 };
    const c = new OffscreenCanvas(img.width, img.height);
    c.getContext('2d').drawImage(img, 0, 0);
    const p = c.getContext('2d').getImageData(0, 0, img.width, img.height).data;
    const q = mine.getContext('2d').getImageData(0, 0, img.width, img.height).data;
    let worst = 0;
    let far = 0;
    for (let i = 0; i < p.length; i++) {
      if (i % 4 === 3) continue;
      const d = Math.abs(p[i] - q[i]);
      if (d > worst) worst = d;
      if (d > 24) far++;
    }
    return { worst, farShare: far / ((p.length * 3) / 4) };
  }, url);
}

describe('region frames on a real X display', () => {
  let xvfb;
  let server;
  let browser;
  const windows = [];
  const frameKinds = { regions: new Set(), whole: new Set() };

  before(async () => {
    xvfb = await startXvfb(W, H);
    assert.equal(await runX(xvfb.display, ['xsetroot', '-solid', '#335577']), 0);
    server = await startServer(TOKEN, 10, { display: xvfb.display });
    browser = await launch({ viewport: { width: 900, height: 700 } });
  });

  after(async () => {
    for (const w of windows) w.kill('SIGTERM');
    await browser?.close();
    await server?.stop();
    await xvfb?.stop();
  });

  async function openPage(query, kinds) {
    const page = await browser.context.newPage();
    page.on('websocket', (ws) =>
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload !== 'string') kinds.add(payload[3]);
      }),
    );
    await page.goto(`${server.base}/?token=${TOKEN}${query}`);
    await waitForText(page, '#status', /^live {2}640x480 {2}x11/);
    return page;
  }

  function xmessage(text, x, y) {
    const p = spawn('xmessage', ['-geometry', `+${x}+${y}`, text], {
      stdio: 'ignore',
      env: { ...process.env, DISPLAY: xvfb.display },
    });
    windows.push(p);
    return p;
  }

  it('shows the same picture with and without region frames', async () => {
    const withRegions = await openPage('', frameKinds.regions);
    const without = await openPage('&regions=0', frameKinds.whole);

    // Partial updates: small windows appear one after another, one goes away.
    const first = xmessage('first window', 40, 30);
    await waitFor(() => frameKinds.regions.has(3), 'a region frame for the first window');
    xmessage('second, further down', 300, 260);
    xmessage('third', 500, 60);
    first.kill('SIGTERM');
    await runX(xvfb.display, ['xdotool', 'mousemove', '10', '10']);

    // Both pages settle on the same still picture.
    const settled = await waitFor(async () => {
      const d = await difference(withRegions, without);
      return d.farShare < 0.002 && d.worst <= 64 ? d : false;
    }, 'the two pages to show the same picture');
    assert.ok(settled.farShare < 0.002);
    assert.ok(frameKinds.regions.has(1), 'a whole frame first');
    assert.deepEqual([...frameKinds.whole], [1], 'only whole frames without the capability');
    await withRegions.close();
    await without.close();
  });

  it('draws the toolbar and phone icons without an emoji font', async () => {
    const phone = await browser.context.newPage();
    await phone.setViewportSize({ width: 390, height: 700 });
    await phone.goto(`${server.base}/?token=${TOKEN}`);
    for (const id of ['menuBtn', 'fsBtn', 'kbBtn', 'mouseModeBtn', 'zoomBtn']) {
      const btn = phone.locator('#' + id);
      assert.equal((await btn.textContent()).trim(), '', `${id} has no glyph text`);
      const box = await phone.locator(`#${id} svg`).boundingBox();
      assert.ok(box && box.width >= 16 && box.height >= 16, `${id} shows its icon`);
      // The icon's strokes are drawn: some pixels of the button are light.
      const shot = await btn.screenshot();
      const light = await phone.evaluate(async (b64) => {
        const img = await createImageBitmap(await (await fetch('data:image/png;base64,' + b64)).blob());
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const d = g.getImageData(0, 0, img.width, img.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] > 160 && d[i + 1] > 160 && d[i + 2] > 160) n++;
        return n;
      }, shot.toString('base64'));
      assert.ok(light > 10, `${id}: ${light} light pixels`);
    }
    await phone.close();
  });
});
