// Taps on a phone as an X window sees them: the page on a touch screen
// against a server showing a private Xvfb, with xev's window over the
// whole screen recording the button presses the X server delivers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { clientPoint, launch, startServer, startXvfb, touchscreen, waitFor, waitForText } from './harness.mjs';

const TOKEN = 'e2e-touch-x11-token';
const W = 1280;
const H = 800;

describe('taps as X sees them', () => {
  let xvfb;
  let xev;
  let out = '';
  let server;
  let browser;
  let page;
  let touch;

  before(async () => {
    xvfb = await startXvfb(W, H);
    xev = spawn('xev', ['-geometry', `${W}x${H}+0+0`, '-event', 'button', '-event', 'structure'], {
      stdio: ['ignore', 'pipe', 'ignore'],
      env: { ...process.env, DISPLAY: xvfb.display },
    });
    xev.stdout.setEncoding('utf8').on('data', (c) => (out += c));
    await waitFor(() => out.includes('MapNotify'), "xev's window shown");
    server = await startServer(TOKEN, 10, { display: xvfb.display });
    browser = await launch({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    page = await browser.context.newPage();
    touch = await touchscreen(browser.context, page);
    await page.goto(`${server.base}/?token=${TOKEN}`);
    await waitForText(page, '#status', /^live {2}1280x800 {2}x11/);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    xev?.kill('SIGTERM');
    await xvfb?.stop();
  });

  // Every press xev has seen: [x, y, button] on the root window.
  const presses = () =>
    [...out.matchAll(/ButtonPress event[^\n]*\n[^\n]*root:\((\d+),(\d+)\),\n\s*state 0x[0-9a-f]+, button (\d+)/g)].map((m) =>
      m.slice(1).map(Number),
    );

  it('gets two presses at one place from a double tap: a double click, not a triple one', async () => {
    const b = await clientPoint(page, 600, 400);
    const far = await clientPoint(page, 1100, 700);
    const from = presses().length;
    await touch.doubleTap(b.x, b.y, b.x + 2, b.y + 1);
    // A lone tap far away marks the end: any late click of the double tap
    // would come before it.
    await touch.tap(far.x, far.y);
    const seen = await waitFor(() => {
      const list = presses().slice(from);
      return list.some(([x, y]) => x === far.dx && y === far.dy) ? list : false;
    }, 'the marker tap in X');
    assert.deepEqual(seen, [
      [b.dx, b.dy, 1],
      [b.dx, b.dy, 1],
      [far.dx, far.dy, 1],
    ]);
  });
});
