// The viewer page on a phone-sized touch screen against a real demo server:
// taps, long press, multi-finger taps, pinch zoom, two-finger scroll,
// trackpad mode, the soft keyboard, function keys with sticky modifiers and
// the mouse-button chooser. Touches are real touch events sent through the
// browser's DevTools protocol.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  clientPoint,
  keyMessages,
  launch,
  mouseMessages,
  recordWebSocket,
  screenshot,
  startServer,
  touchscreen,
  visibleParts,
  waitFor,
  waitForText,
} from './harness.mjs';

const TOKEN = 'e2e-touch-token';

describe('viewer on a phone (touch)', () => {
  let server;
  let browser;
  let page;
  let rec;
  let touch;

  before(async () => {
    server = await startServer(TOKEN);
    browser = await launch({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    page = await browser.context.newPage();
    rec = recordWebSocket(page);
    touch = await touchscreen(browser.context, page);
    await page.goto(`${server.base}/?token=${TOKEN}`);
    await waitForText(page, '#status', /^live {2}1280x800 {2}demo/);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const mouseRows = (list) => mouseMessages(list).map((m) => [m.x, m.y, m.mask, m.wheel]);

  async function sentSince(from, done, what) {
    return waitFor(() => {
      const list = rec.sent.slice(from);
      return done(list) ? list : false;
    }, what);
  }

  // Everything sent from `from` up to a marker key press made now: what an
  // action sent, including anything it should not have sent late.
  async function sentUntilMarker(from) {
    await page.keyboard.press('Pause');
    const list = await sentSince(from, (l) => l.some((m) => m.key === 'Pause' && !m.down), 'the marker key');
    return list.slice(0, list.findIndex((m) => m.key === 'Pause'));
  }

  async function tapButton(selector) {
    const box = await page.locator(selector).boundingBox();
    await touch.tap(box.x + box.width / 2, box.y + box.height / 2);
  }

  it('lays out for a narrow touch screen', async () => {
    const parts = await visibleParts(page);
    assert.deepEqual(
      { menuBtn: parts.menuBtn, inline: parts.inlineControls, clipboardBar: parts.clipboardBar, mobileBar: parts.mobileBar },
      { menuBtn: true, inline: false, clipboardBar: false, mobileBar: true },
    );
    assert.ok(parts.canvasInsideStage, 'canvas fits the stage');
    // The menu's Clipboard button changes nothing visible here.
    await tapButton('#menuBtn');
    await tapButton('#clipBtn');
    assert.equal((await visibleParts(page)).clipboardBar, false);
    await tapButton('.brand');
    assert.equal(await page.isHidden('#menuPanel'), true, 'a touch outside closes the menu');
    await screenshot(page, 'viewer-phone.png');
  });

  it('taps to click and double-taps to one double click', async () => {
    const a = await clientPoint(page, 200, 150);
    let from = rec.sent.length;
    await touch.tap(a.x, a.y);
    let list = await sentSince(from, (l) => mouseMessages(l).length >= 3, 'a tap');
    assert.deepEqual(mouseRows(list), [
      [a.dx, a.dy, 0, 0],
      [a.dx, a.dy, 1, 0],
      [a.dx, a.dy, 0, 0],
    ]);

    // Two presses in all, both where the first tap was: the remote sees a
    // double click, not a click and then a double click (a triple click).
    const b = await clientPoint(page, 700, 300);
    from = rec.sent.length;
    await touch.doubleTap(b.x, b.y, b.x + 2, b.y + 1);
    list = await sentUntilMarker(from);
    const b2 = mouseMessages(list)[3];
    assert.deepEqual(mouseRows(list), [
      [b.dx, b.dy, 0, 0],
      [b.dx, b.dy, 1, 0],
      [b.dx, b.dy, 0, 0],
      [b2.x, b2.y, 0, 0],
      [b.dx, b.dy, 1, 0],
      [b.dx, b.dy, 0, 0],
    ]);
    assert.ok(Math.hypot(b2.x - b.dx, b2.y - b.dy) <= 20);
  });

  it('right-clicks on a long press and sends nothing on lifting', async () => {
    const c = await clientPoint(page, 1000, 500);
    const from = rec.sent.length;
    await touch.start([{ x: c.x, y: c.y, id: 1 }]);
    await sentSince(from, (l) => mouseMessages(l).length >= 3, 'the long-press right click');
    await touch.end();
    assert.deepEqual(mouseRows(await sentUntilMarker(from)), [
      [c.dx, c.dy, 0, 0],
      [c.dx, c.dy, 4, 0],
      [c.dx, c.dy, 0, 0],
    ]);
  });

  it('middle-clicks on a three-finger tap', async () => {
    const pts = [await clientPoint(page, 300, 300), await clientPoint(page, 500, 300), await clientPoint(page, 700, 300)];
    const from = rec.sent.length;
    await touch.start(pts.map((p, i) => ({ x: p.x, y: p.y, id: i + 1 })));
    await touch.end();
    // The first finger to land moves the pointer; the lift clicks the middle
    // button where a finger was.
    const rows = mouseRows(await sentUntilMarker(from));
    assert.deepEqual(rows[0], [pts[0].dx, pts[0].dy, 0, 0]);
    const [x, y] = rows[1];
    assert.deepEqual(rows.slice(1), [
      [x, y, 2, 0],
      [x, y, 0, 0],
    ]);
    assert.ok(pts.some((p) => p.dx === x && p.dy === y), `middle click at a finger: ${x},${y}`);
  });

  it('zooms the local view with a pinch and sends no clicks', async () => {
    const box = await page.locator('#screen').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const fingers = (half) => [
      { x: cx - half, y: cy, id: 1 },
      { x: cx + half, y: cy, id: 2 },
    ];
    const from = rec.sent.length;
    await touch.start(fingers(25));
    for (const half of [30, 40, 50]) await touch.move(fingers(half));
    await waitForText(page, '#zoomBadge', '200%');
    assert.match(await page.evaluate(() => document.getElementById('screen').style.transform), /scale\(2\)/);
    for (const half of [80, 120, 150]) await touch.move(fingers(half));
    await waitForText(page, '#zoomBadge', '400%');
    await touch.end([{ x: cx + 150, y: cy, id: 2 }]);
    await touch.end();
    const sent = await sentUntilMarker(from);
    assert.deepEqual(
      sent.filter((m) => m.type !== 'mouse' || m.mask !== 0 || m.wheel !== 0),
      [],
      'only plain moves from fingers landing',
    );

    // The zoom button cycles 1 → 2 → 0.5 → 1; any other scale goes to 1.
    const badges = [];
    for (let i = 0; i < 4; i++) {
      await tapButton('#zoomBtn');
      badges.push((await page.isVisible('#zoomBadge')) ? await page.textContent('#zoomBadge') : 'hidden');
    }
    assert.deepEqual(badges, ['hidden', '200%', '50%', 'hidden']);
    // Zoom eases in; later tests aim at the canvas once it has settled.
    await waitFor(
      () => page.evaluate(() => getComputedStyle(document.getElementById('screen')).transform === 'none'),
      'the zoom to settle',
    );
  });

  it('scrolls with two fingers, one tick per 20 pixels', async () => {
    const left = await clientPoint(page, 400, 300);
    const right = await clientPoint(page, 800, 300);
    const at = (dy) => [
      { x: left.x, y: left.y + dy, id: 1 },
      { x: right.x, y: right.y + dy, id: 2 },
    ];
    const from = rec.sent.length;
    await touch.start(at(0));
    for (let dy = 10; dy <= 100; dy += 10) await touch.move(at(dy));
    await touch.end();
    const wheels = mouseMessages(await sentUntilMarker(from)).filter((m) => m.wheel !== 0);
    // Scrolling starts past 12 pixels (at 20) and then gives a tick per 20.
    assert.deepEqual(
      wheels.map((m) => m.wheel),
      [-1, -1, -1, -1],
    );
    const mid = await clientPoint(page, 600, 300);
    assert.ok(wheels.every((m) => Math.abs(m.x - mid.dx) <= 4), `at the fingers' midpoint: ${wheels.map((m) => m.x)}`);
  });

  it('types through the soft keyboard by diffing its text', async () => {
    await tapButton('#kbBtn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'kbInput');
    assert.equal(await page.isVisible('#kbInput'), true);
    const from = rec.sent.length;
    await page.keyboard.insertText('hello');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Enter');
    await page.keyboard.type('ab');
    await page.keyboard.press('ArrowLeft');
    const list = await sentSince(from, (l) => l.some((m) => m.key === 'ArrowLeft' && !m.down), 'the arrow tap');
    const tap = (k) => [`${k} down`, `${k} up`];
    assert.deepEqual(
      list.map((m) => (m.type === 'text' ? `text ${m.text}` : `${m.key}/${m.code} ${m.down ? 'down' : 'up'}`)),
      [
        'text hello',
        ...tap('Backspace/Backspace'),
        ...tap('Enter/Enter'),
        'text a',
        'text b',
        ...tap('ArrowLeft/ArrowLeft'),
      ],
    );
  });

  it('arms sticky modifiers that press around the next typed key and then clear', async () => {
    await tapButton('#fnBtn');
    assert.equal(await page.isVisible('#fnPanel'), true);
    await waitFor(async () => !(await page.isVisible('#kbInput')), 'the soft keyboard hidden');
    await tapButton('#fnPanel [data-mod="ctrl"]');
    await tapButton('#fnPanel [data-mod="shift"]');
    assert.equal(await page.textContent('#modBadge'), 'Ctrl+Shift');
    await tapButton('#fnPanel [data-mod="shift"]');
    assert.equal(await page.textContent('#modBadge'), 'Ctrl');
    await tapButton('#fnPanel .close');
    assert.equal(await page.isHidden('#fnPanel'), true);
    assert.equal(await page.isVisible('#modBadge'), true, 'armed modifiers survive closing the panel');

    await tapButton('#kbBtn');
    const from = rec.sent.length;
    await page.keyboard.insertText('c');
    const list = await sentSince(from, (l) => l.filter((m) => m.type === 'key').length >= 4, 'the key tap');
    const f = (ctrl) => ({ repeat: false, ctrl, alt: false, shift: false, meta: false });
    assert.deepEqual(list, [
      { type: 'key', key: 'Control', code: 'ControlLeft', down: true, ...f(true) },
      { type: 'key', key: 'c', code: 'KeyC', down: true, ...f(true) },
      { type: 'key', key: 'c', code: 'KeyC', down: false, ...f(true) },
      { type: 'key', key: 'Control', code: 'ControlLeft', down: false, ...f(false) },
    ]);
    assert.equal(await page.isHidden('#modBadge'), true);
    await page.locator('#kbInput').blur();
  });

  it('sends function-panel keys as taps', async () => {
    await tapButton('#fnBtn');
    const cases = [
      ['F5', 'F5'],
      ['Esc', 'Escape'],
      ['→', 'ArrowRight'],
      ['PgDn', 'PageDown'],
    ];
    for (const [label, key] of cases) {
      const from = rec.sent.length;
      await tapButton(`#fnPanel button:text-is("${label}")`);
      const list = await sentSince(from, (l) => keyMessages(l).length >= 2, label);
      assert.deepEqual(
        keyMessages(list).map((m) => [m.key, m.code, m.down, m.ctrl]),
        [
          [key, key, true, false],
          [key, key, false, false],
        ],
        label,
      );
    }
    await tapButton('#fnPanel .close');
  });

  it('presses and releases with drag lock, and clicks the chosen button', async () => {
    await tapButton('#mouseModeBtn');
    await tapButton('#dragLockBtn');
    assert.equal(await page.textContent('#dragLockBtn'), 'Drag lock: on');
    await tapButton('#mousePanel .close');

    // Without a chosen button, taps press and release the left button in turn.
    const f = await clientPoint(page, 100, 100);
    const g = await clientPoint(page, 1100, 700);
    let from = rec.sent.length;
    await touch.tap(f.x, f.y);
    await touch.tap(g.x, g.y);
    assert.deepEqual(mouseRows(await sentUntilMarker(from)), [
      [f.dx, f.dy, 0, 0],
      [f.dx, f.dy, 1, 0],
      [g.dx, g.dy, 1, 0],
      [g.dx, g.dy, 0, 0],
    ]);

    await tapButton('#mouseModeBtn');
    await tapButton('#dragLockBtn');
    await tapButton('#mousePanel [data-button="4"]');
    await tapButton('#mousePanel .close');
    const h = await clientPoint(page, 640, 100);
    from = rec.sent.length;
    await touch.tap(h.x, h.y);
    assert.deepEqual(mouseRows(await sentUntilMarker(from)), [
      [h.dx, h.dy, 0, 0],
      [h.dx, h.dy, 4, 0],
      [h.dx, h.dy, 0, 0],
    ]);

    await tapButton('#mouseModeBtn');
    await tapButton('#mousePanel [data-button="1"]');
    await tapButton('#mousePanel .close');
  });

  it('moves a cursor in trackpad mode, taps at it, and right-clicks there with two fingers', async () => {
    await tapButton('#menuBtn');
    await page.selectOption('#touchMode', 'trackpad');
    await tapButton('.brand');
    assert.equal(await page.isVisible('#cursor'), true);

    const box = await page.locator('#screen').boundingBox();
    const x = Math.round(box.x + 50);
    const y = Math.round(box.y + 50);
    let from = rec.sent.length;
    await touch.start([{ x, y, id: 1 }]);
    await touch.move([{ x: x + 10, y, id: 1 }]);
    await touch.move([{ x: x + 20, y, id: 1 }]);
    await touch.end();
    // The cursor starts at the centre; 10 screen pixels move it 16 desktop pixels.
    assert.deepEqual(mouseRows(await sentUntilMarker(from)), [
      [656, 400, 0, 0],
      [672, 400, 0, 0],
    ]);

    from = rec.sent.length;
    await touch.tap(x + 200, y + 100);
    await touch.start([
      { x: box.x + 10, y: box.y + 10, id: 1 },
      { x: box.x + 300, y: box.y + 200, id: 2 },
    ]);
    await touch.end();
    assert.deepEqual(mouseRows(await sentUntilMarker(from)), [
      [672, 400, 1, 0],
      [672, 400, 0, 0],
      [672, 400, 4, 0],
      [672, 400, 0, 0],
    ]);

    await tapButton('#menuBtn');
    await page.selectOption('#touchMode', 'direct');
    await tapButton('.brand');
    assert.equal(await page.isHidden('#cursor'), true);
    await tapButton('#fnBtn');
    await screenshot(page, 'viewer-phone-fn-panel.png');
    await tapButton('#fnPanel .close');
  });
});
