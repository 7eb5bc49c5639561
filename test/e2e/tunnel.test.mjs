// The viewer page through the tunnel: a real demo pelora-server behind
// kavio-client, kavio-relay on loopback, Chromium resolving the relay's names
// to loopback. The page is opened first under a free tunnel's path code and
// then under a registered subdomain; on the tunnel's domain it long-polls.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  canvasDrawn,
  launch,
  recordPolls,
  startKavioClient,
  startRelay,
  startServer,
  waitFor,
  waitForText,
} from './harness.mjs';

const TOKEN = 'e2e-tunnel-token/+&';
const DOMAIN = 'kavio.test';
const LIVE = /^live {2}1280x800 {2}demo {2}(relay|P2P)$/;

describe('viewer through the tunnel', () => {
  let relay;
  let server;
  let browser;
  const clients = [];

  before(async () => {
    relay = await startRelay(DOMAIN);
    // The server tells its page where the tunnel serves it, as a server
    // behind a self-hosted relay is configured.
    server = await startServer(TOKEN, 5, {
      env: { KAVIO_DOMAIN_BASE: DOMAIN, KAVIO_FREE_HOST: `${DOMAIN}:${relay.port}` },
    });
    browser = await launch({ viewport: { width: 1280, height: 860 } }, [
      `--host-resolver-rules=MAP ${DOMAIN} 127.0.0.1, MAP *.${DOMAIN} 127.0.0.1`,
    ]);
  });

  after(async () => {
    await browser?.close();
    for (const c of clients) await c.stop();
    await server?.stop();
    await relay?.stop();
  });

  async function tunnel(args) {
    const c = await startKavioClient([...args, '-p', String(server.port), '-s', relay.address]);
    clients.push(c);
    return c;
  }

  // Opens the viewer at `pageURL` and records what it does: polls and their
  // answers, WebSockets, clipboard texts the server sent, failed requests.
  async function openViewer(pageURL) {
    const page = await browser.context.newPage();
    const rec = recordPolls(page);
    const seen = { sockets: [], remoteClips: [], failures: [] };
    page.on('websocket', (ws) => {
      seen.sockets.push(ws.url());
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload !== 'string') return;
        const m = JSON.parse(payload);
        if (m.type === 'clipboard') seen.remoteClips.push(m.text);
      });
    });
    page.on('response', async (res) => {
      if (res.status() >= 400) seen.failures.push(`${res.status()} ${res.url()}`);
      if (!new URL(res.url()).pathname.endsWith('/poll') || res.status() !== 200) return;
      try {
        const answer = await res.json();
        if (answer.clip !== undefined) seen.remoteClips.push(answer.clip);
      } catch {
        // An answer cut short by the page closing.
      }
    });
    page.on('requestfailed', (req) => seen.failures.push(`${req.failure()?.errorText} ${req.url()}`));
    const doc = await page.goto(pageURL);
    assert.equal(doc.status(), 200, `${pageURL}: ${(await doc.text()).slice(0, 300)}`);
    await waitForText(page, '#status', LIVE, 30000);
    return { page, rec, seen };
  }

  // What every address must give: frames, input that reaches the server's
  // desktop (a clipboard text, which the server sends back from its state),
  // nothing failed on the way, and long polling under the page's path.
  async function checkViewer({ page, rec, seen }, prefix, clipText) {
    await waitFor(() => canvasDrawn(page), 'a frame drawn');
    await waitForText(page, '#stats', /^~[1-9]\d* fps$/);
    await page.fill('#clipText', clipText);
    await page.click('#clipSend');
    await waitFor(() => seen.remoteClips.includes(clipText), `the server's clipboard to read "${clipText}"`);
    assert.deepEqual(seen.failures, []);
    assert.deepEqual(seen.sockets, [], 'no WebSocket on the tunnel domain');
    const first = new URL(rec.polls[0].url);
    assert.equal(first.pathname, `${prefix}/poll`);
    assert.equal(first.searchParams.get('token'), TOKEN);
    assert.equal(rec.polls[0].body.inputs[0].type, 'hello');
  }

  it('serves the viewer under a free tunnel path code', async () => {
    const free = await tunnel([]);
    assert.match(free.code, /^[A-Za-z0-9_-]{1,64}$/);
    assert.equal(free.url, `http://${DOMAIN}:${relay.port}/${free.code}`);
    const viewer = await openViewer(`${free.url}/?token=${encodeURIComponent(TOKEN)}`);
    try {
      await checkViewer(viewer, `/${free.code}`, 'sent through the free tunnel');
    } finally {
      await viewer.page.close();
    }
  });

  it('serves the viewer under a registered subdomain', async () => {
    const token = await relay.registerSubdomain('desk');
    const sub = await tunnel(['-k', token]);
    assert.equal(sub.url, `http://desk.${DOMAIN}`);
    const viewer = await openViewer(`http://desk.${DOMAIN}:${relay.port}/?token=${encodeURIComponent(TOKEN)}`);
    try {
      await checkViewer(viewer, '', 'sent through the subdomain');
    } finally {
      await viewer.page.close();
    }
  });
});
