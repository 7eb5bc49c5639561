// The interceptor script of rewritten pages, in Chromium. A small loopback
// server serves a page under /abc/ exactly as the tunnel client rewrites it
// (through kavio_rewrite_tool, the client's own code) and records every
// request it gets; the URLs the page builds at run time must arrive under
// /abc/, and the tunnel service's own /kavio-api/ must not.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launch, repoRoot, waitFor } from './harness.mjs';

const binDir = process.env.PELORA_BIN_DIR || path.join(repoRoot, 'build/bin');

const PAGE = `<!doctype html>
<html><head><title>local site</title>
<link rel="stylesheet" href="/static.css">
</head><body>
<img id="static" src="/static.png">
</body></html>`;

function rewrite(body, prefix) {
  const tool = path.join(binDir, 'kavio_rewrite_tool');
  const r = spawnSync(tool, [prefix], { input: body });
  if (r.error) throw new Error(`cannot run ${tool}: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`${tool} failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

// The local site: the rewritten page, an event stream, and "ok" for anything
// else. Every request is recorded with its method, path and body.
async function startSite(page) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method, path: req.url, body: Buffer.concat(chunks).toString() });
      const p = new URL(req.url, 'http://site').pathname;
      if (p === '/abc/page') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(page);
      } else if (p.endsWith('/events')) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
        res.write('data: hello\n\n');
      } else if (p.endsWith('.css')) {
        res.writeHead(200, { 'Content-Type': 'text/css' });
        res.end('');
      } else if (p.endsWith('.js')) {
        res.writeHead(200, { 'Content-Type': 'text/javascript' });
        res.end('');
      } else {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<p>ok</p>');
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    seen,
    has: (pathname, method = 'GET') => seen.some((r) => r.path === pathname && r.method === method),
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

describe('interceptor script of rewritten pages', () => {
  let site;
  let browser;

  before(async () => {
    site = await startSite(rewrite(PAGE, '/abc'));
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await site?.stop();
  });

  async function openPage() {
    const page = await browser.context.newPage();
    await page.goto(`${site.origin}/abc/page`);
    return page;
  }

  const arrives = (pathname, method = 'GET') =>
    waitFor(() => site.has(pathname, method), `${method} ${pathname} at the site`);

  it('is in the head once, and the static URLs arrive under the prefix', async () => {
    const page = await openPage();
    const where = await page.evaluate(() =>
      [...document.querySelectorAll('script[data-tunnel-interceptor="1"]')].map((s) => s.parentNode.tagName),
    );
    assert.deepEqual(where, ['HEAD']);
    await arrives('/abc/static.css');
    await arrives('/abc/static.png');
    await page.close();
  });

  it('prefixes fetch and XHR, and leaves the service API, prefixed and absolute URLs alone', async () => {
    const page = await openPage();
    await page.evaluate(async (origin) => {
      await fetch('/api');
      await fetch('/kavio-api/status');
      await fetch('/abc/already');
      await fetch('rel');
      await fetch(`${origin}/absolute`);
      await fetch(new Request('/r'));
      await fetch(new Request('/r-post', { method: 'POST', body: 'sent once' }));
      await new Promise((resolve, reject) => {
        const x = new XMLHttpRequest();
        x.open('GET', '/xhr');
        x.onload = resolve;
        x.onerror = reject;
        x.send();
      });
    }, site.origin);
    for (const p of ['/abc/api', '/kavio-api/status', '/abc/already', '/abc/rel', '/absolute', '/abc/r', '/abc/xhr']) {
      assert.ok(site.has(p), `GET ${p} expected; seen ${JSON.stringify(site.seen.map((r) => r.path))}`);
    }
    const post = site.seen.find((r) => r.path === '/abc/r-post');
    assert.equal(post?.method, 'POST');
    assert.equal(post?.body, 'sent once');
    for (const p of ['/api', '/r', '/r-post', '/xhr', '/abc/abc/already']) {
      assert.ok(!site.seen.some((r) => r.path === p), `${p} must not reach the site`);
    }
    await page.close();
  });

  it('prefixes EventSource and keeps its prototype and constants; WebSocket stays the browser own', async () => {
    const page = await openPage();
    const got = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const es = new EventSource('/events');
          es.onmessage = (ev) => {
            resolve({
              data: ev.data,
              open: es.readyState === EventSource.OPEN,
              instance: es instanceof EventSource,
              constants: [EventSource.CONNECTING, EventSource.OPEN, EventSource.CLOSED],
              native: /\[native code\]/.test(String(WebSocket)),
            });
            es.close();
          };
        }),
    );
    assert.deepEqual(got, { data: 'hello', open: true, instance: true, constants: [0, 1, 2], native: true });
    assert.ok(site.has('/abc/events'));
    await page.close();
  });

  it('prefixes history URLs', async () => {
    const page = await openPage();
    const paths = await page.evaluate(() => {
      const out = [];
      history.pushState({}, '', '/pushed');
      out.push(location.pathname);
      history.replaceState({}, '', '/replaced');
      out.push(location.pathname);
      history.pushState({}, '', '/kavio-api/x');
      out.push(location.pathname);
      return out;
    });
    assert.deepEqual(paths, ['/abc/pushed', '/abc/replaced', '/kavio-api/x']);
    await page.close();
  });

  it('prefixes values assigned to img, script, link and a', async () => {
    const page = await openPage();
    const got = await page.evaluate(() => {
      const img = new Image();
      img.src = '/set.png';
      document.body.append(img);
      const s = document.createElement('script');
      s.src = '/set.js';
      document.body.append(s);
      const l = document.createElement('link');
      l.rel = 'stylesheet';
      l.href = '/set.css';
      document.head.append(l);
      const a = document.createElement('a');
      a.href = '/set-link';
      return {
        attrs: [img.getAttribute('src'), s.getAttribute('src'), l.getAttribute('href'), a.getAttribute('href')],
        read: img.src === `${location.origin}/abc/set.png`,
      };
    });
    assert.deepEqual(got, { attrs: ['/abc/set.png', '/abc/set.js', '/abc/set.css', '/abc/set-link'], read: true });
    await arrives('/abc/set.png');
    await arrives('/abc/set.js');
    await arrives('/abc/set.css');
    await page.close();
  });

  it('prefixes src, href and action of elements that scripts add', async () => {
    const page = await openPage();
    await page.evaluate(() => {
      const div = document.createElement('div');
      div.innerHTML =
        '<img id="added" src="/added.png"><section><iframe id="inner" src="/inner"></iframe></section>' +
        '<a id="api" href="/kavio-api/x">api</a>';
      document.body.append(div);
    });
    const attr = (sel, name) => page.evaluate(([s, n]) => document.querySelector(s).getAttribute(n), [sel, name]);
    await waitFor(async () => (await attr('#added', 'src')) === '/abc/added.png', 'the added img prefixed');
    await waitFor(async () => (await attr('#inner', 'src')) === '/abc/inner', 'the nested iframe prefixed');
    await arrives('/abc/added.png');
    await arrives('/abc/inner');
    assert.equal(await attr('#api', 'href'), '/kavio-api/x');
    await page.close();
  });

  it('follows a link made at run time under the prefix when it is clicked', async () => {
    const page = await openPage();
    // Clicked in the same task that adds it, before any observer runs: the
    // click handler does the work, from the span up to its link.
    await Promise.all([
      page.waitForURL(`${site.origin}/abc/clicked`),
      page.evaluate(() => {
        const a = document.createElement('a');
        a.setAttribute('href', '/clicked');
        a.innerHTML = '<span>go</span>';
        document.body.append(a);
        a.firstChild.click();
      }),
    ]);
    assert.ok(site.has('/abc/clicked'));
    assert.ok(!site.has('/clicked'));
    await page.close();
  });

  it('submits a form built at run time under the prefix', async () => {
    const page = await openPage();
    await page.evaluate(() => {
      const f = document.createElement('form');
      f.id = 'f';
      f.method = 'post';
      f.setAttribute('action', '/submit');
      f.innerHTML = '<input name="q" value="1">';
      document.body.append(f);
    });
    await waitFor(
      () => page.evaluate(() => document.getElementById('f').getAttribute('action') === '/abc/submit'),
      'the form action prefixed',
    );
    await Promise.all([
      page.waitForURL(`${site.origin}/abc/submit`),
      page.evaluate(() => document.getElementById('f').submit()),
    ]);
    const post = site.seen.find((r) => r.path === '/abc/submit');
    assert.equal(post?.method, 'POST');
    assert.equal(post?.body, 'q=1');
    await page.close();
  });

  it('prefixes window.open', async () => {
    const page = await openPage();
    const [popup] = await Promise.all([
      browser.context.waitForEvent('page'),
      page.evaluate(() => {
        window.open('/opened');
      }),
    ]);
    await arrives('/abc/opened');
    await popup.close();
    await page.close();
  });
});
