// The viewer page served from a host of the tunnel service's domain, where it
// long-polls instead of opening a WebSocket. Chromium resolves that domain to
// the real demo server on loopback.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  TUNNEL_DOMAIN,
  canvasDrawn,
  clientPoint,
  launch,
  mouseMessages,
  recordPolls,
  startServer,
  waitFor,
  waitForText,
} from './harness.mjs';

const TOKEN = 'e2e-poll-token/+&';
const LIVE = /^live {2}1280x800 {2}demo {2}(relay|P2P)$/;
const isPoll = (url) => url.pathname.endsWith('/poll');

describe('viewer on the tunnel domain (long polling)', () => {
  let server;
  let browser;
  let page;
  let rec;
  let sockets;
  let origin;

  before(async () => {
    server = await startServer(TOKEN);
    origin = `http://desk.${TUNNEL_DOMAIN}:${server.port}`;
    // The tunnel serves pages over HTTPS; here plain HTTP stands in, and is
    // treated as secure so that the page has its clipboard interface.
    browser = await launch({ viewport: { width: 1280, height: 860 } }, [
      `--host-resolver-rules=MAP *.${TUNNEL_DOMAIN} 127.0.0.1`,
      `--unsafely-treat-insecure-origin-as-secure=${origin}`,
    ]);
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    page = await browser.context.newPage();
    rec = recordPolls(page);
    sockets = 0;
    page.on('websocket', () => sockets++);
    await page.goto(`${origin}/abc/?token=${encodeURIComponent(TOKEN)}`);
    await waitForText(page, '#status', LIVE);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function inputsSince(from, done, what) {
    return waitFor(() => {
      const list = rec.inputs.slice(from);
      return done(list) ? list : false;
    }, what);
  }

  it('posts the hello with the token to the poll route under the page path', async () => {
    const first = rec.polls[0];
    const url = new URL(first.url);
    assert.equal(url.pathname, '/abc/poll');
    assert.equal(url.searchParams.get('token'), TOKEN);
    assert.deepEqual(first.body, {
      seq: 0,
      inputs: [
        { type: 'hello', version: 1, quality: 0, width: 0, height: 0, mode: 0, fps: 0, token: TOKEN, regions: true, server_quality: true },
      ],
    });
    await waitFor(() => canvasDrawn(page), 'a frame drawn');
    // Later polls report the frame number of the answers before them.
    await waitFor(() => rec.polls.some((p) => p.body.seq > 1), 'a poll with a later frame number');
    assert.equal(sockets, 0, 'no WebSocket on the tunnel domain');
  });

  it('thins bursts of moves but keeps presses and releases', async () => {
    const p = await clientPoint(page, 400, 300);
    const from = rec.inputs.length;
    // 30 moves 5 ms apart, then a press and a release right behind each other.
    const burst = await page.evaluate(
      ({ x, y }) => {
        const c = document.getElementById('screen');
        const fire = (type, dx, buttons) =>
          c.dispatchEvent(new MouseEvent(type, { clientX: x + dx, clientY: y, button: 0, buttons, bubbles: true }));
        const start = performance.now();
        // Listeners run inside dispatchEvent, so a busy wait spaces the
        // moves exactly.
        for (let i = 0; i < 30; i++) {
          fire('mousemove', i % 10, 0);
          const t = performance.now();
          while (performance.now() - t < 5);
        }
        const span = performance.now() - start;
        fire('mousedown', 0, 1);
        fire('mouseup', 0, 0);
        return { span };
      },
      { x: p.x, y: p.y },
    );
    const list = await inputsSince(
      from,
      (l) => mouseMessages(l).some((m) => m.mask === 1) && mouseMessages(l).at(-1).mask === 0,
      'press and release',
    );
    const moves = mouseMessages(list).filter((m) => m.mask === 0);
    const press = mouseMessages(list).findIndex((m) => m.mask === 1);
    assert.deepEqual(
      mouseMessages(list)
        .slice(press)
        .map((m) => [m.x, m.y, m.mask]),
      [
        [p.dx, p.dy, 1],
        [p.dx, p.dy, 0],
      ],
    );
    const plainMoves = moves.length - 1; // the release is mask 0 too
    assert.ok(plainMoves >= 1, 'the first move goes out');
    // At most one plain move per 16 ms of the burst.
    assert.ok(plainMoves <= Math.floor(burst.span / 16) + 1, `${plainMoves} moves in ${burst.span.toFixed(0)} ms`);
    assert.ok(plainMoves < 30, 'the burst was thinned');
  });

  it('sends Ctrl+C to the remote and then fetches its clipboard with a poll', async () => {
    await page.fill('#clipText', 'remote over poll');
    await page.click('#clipSend');
    await waitFor(() => rec.inputs.some((m) => m.type === 'clipboard' && m.text === 'remote over poll'), 'the send');
    // From here on only an answer to a poll that asks for the clipboard
    // carries it, so the copy can only come through "clip_req".
    let asked = false;
    let routed = 0;
    await page.route(isPoll, async (route) => {
      // The test resolves the tunnel host itself: straight to the server.
      const u = new URL(route.request().url());
      const response = await route.fetch({ url: server.base + u.pathname + u.search });
      const answer = await response.json();
      if (JSON.parse(route.request().postData()).clip_req === 'clipboard') {
        asked = true;
      } else {
        delete answer.clip;
        delete answer.clip_sel;
        delete answer.clip_prime;
      }
      await route.fulfill({ response, json: answer });
      routed++;
    });
    await page.fill('#clipText', '');
    await page.locator('#clipText').blur();
    await page.evaluate(() => navigator.clipboard.writeText('something local'));
    // Polls that were under way before the route came in are answered first.
    const routedBefore = routed;
    await waitFor(() => routed >= routedBefore + 2, 'two polls answered through the route');
    await page.keyboard.press('Control+c');
    await waitFor(
      async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'remote over poll',
      'the remote text in the browser clipboard',
    );
    assert.ok(asked, 'a poll carried clip_req');
    assert.equal(await page.inputValue('#clipText'), 'remote over poll');
    assert.deepEqual(
      rec.inputs.filter((m) => m.type === 'key' && m.code === 'KeyC').map((m) => [m.down, m.ctrl]),
      [
        [true, true],
        [false, true],
      ],
      'the C key sent with Control',
    );
    await page.unrouteAll({ behavior: 'wait' });
  });

  it('shows failed polls and retries them at their pace', async () => {
    const cases = [
      { name: 'HTTP 409', fail: (route) => route.fulfill({ status: 409, body: 'no' }), status: 'poll error 409', pace: 500 },
      { name: 'refused', fail: (route) => route.abort(), status: 'network error, retrying…', pace: 800 },
      {
        name: 'not JSON',
        fail: (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<html>' }),
        status: 'network error, retrying…',
        pace: 800,
      },
    ];
    for (const c of cases) {
      let failedAt = 0;
      let nextAt = 0;
      await page.route(isPoll, async (route) => {
        if (!failedAt) {
          failedAt = Date.now();
          await c.fail(route);
        } else {
          nextAt ||= Date.now();
          await route.continue();
        }
      });
      await waitForText(page, '#status', c.status);
      await waitFor(() => nextAt, `${c.name}: the next poll`);
      await page.unrouteAll();
      // Timers never fire early, so the retry cannot come sooner than this.
      assert.ok(nextAt - failedAt >= c.pace - 5, `${c.name}: retried after ${nextAt - failedAt} ms`);
      await waitForText(page, '#status', LIVE);
    }
  });

  it('shows a session error from a poll answer and keeps polling', async () => {
    let faked = false;
    await page.route(isPoll, async (route) => {
      if (faked) return route.continue();
      faked = true;
      // A broken frame rides along and is skipped.
      await route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ seq: 1, frame: 'VlMAAQ==', error: 'invalid token' }),
      });
    });
    await waitFor(() => page.isVisible('#overlay'), 'the overlay');
    assert.equal(await page.textContent('#overlayTitle'), 'Session error');
    assert.equal(await page.textContent('#overlayMsg'), 'invalid token');
    const from = rec.polls.length;
    await waitFor(() => rec.polls.length > from + 1, 'more polls');
    await page.unrouteAll();
    await page.click('#reconnect');
    await waitFor(() => page.isHidden('#overlay'), 'the overlay gone');
    await waitForText(page, '#status', LIVE);
    await waitFor(() => rec.polls.at(-1).body.seq > 0, 'polling after the restart');
  });

  it('starts over with seq 0 and a fresh hello when the mode changes', async () => {
    const from = rec.polls.length;
    await page.selectOption('#modeInline', '2');
    const restart = await waitFor(
      () => rec.polls.slice(from).find((p) => p.body.seq === 0 && p.body.inputs.some((m) => m.type === 'hello')),
      'a poll with seq 0 and a hello',
    );
    const hello = restart.body.inputs.find((m) => m.type === 'hello');
    assert.deepEqual([hello.mode, hello.token], [2, TOKEN]);
    await waitForText(page, '#status', 'live  1280x800  demo  relay');
    await waitFor(() => rec.polls.slice(from).some((p) => p.body.seq > 0 && p !== restart), 'polling goes on');
    assert.equal(sockets, 0);
  });
});
