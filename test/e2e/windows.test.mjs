// The Windows programs, cross-built by scripts/build-windows, under wine on
// a private Xvfb: pelora-server.exe shows Wine's desktop (GDI capture) to
// Chromium on Linux, moves the X pointer through SendInput, shares the
// clipboard through Wine's bridge and stops on Ctrl+C; kavio-client.exe
// reaches the Linux kavio-relay over TLS with a test CA, forwards a page,
// runs as a daemon and stands by for a second instance; and the server
// finds kavio-client.exe beside it for its public address.
// PELORA_WIN_BUILD_DIR names the build of scripts/build-windows (scripts/test
// sets it); without it the test is skipped.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import {
  TUNNEL_DOMAIN,
  freePort,
  launch,
  makeTestCerts,
  startRelay,
  startXvfb,
  waitFor,
  waitForText,
} from './harness.mjs';

const winBuild = process.env.PELORA_WIN_BUILD_DIR;
const skip = winBuild ? false : 'PELORA_WIN_BUILD_DIR is not set (the build of scripts/build-windows)';
const wine = '/usr/lib/wine/wine64';
const execFileP = promisify(execFile);
const TOKEN = 'e2e-windows-token';

// A Unix path as the same file's Windows path (wine's Z: drive).
const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

describe('the Windows programs under wine', { skip }, () => {
  const bin = winBuild && path.join(winBuild, 'bin');
  let dir;
  let xvfb;
  let env;
  let browser;
  const procs = [];

  // The Windows user's profile folder in the prefix, as a Unix path.
  const winUser = () => path.join(env.WINEPREFIX, 'drive_c', 'users', os.userInfo().username);

  // Runs a Windows program; resolves once `ready` matches its output.
  function run(exe, args, { ready, extraEnv = {}, timeout = 60000 } = {}) {
    const proc = spawn(wine, [path.join(bin, exe), ...args], {
      env: { ...env, ...extraEnv },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    procs.push(proc);
    let out = '';
    for (const s of [proc.stdout, proc.stderr]) s.setEncoding('utf8').on('data', (c) => (out += c));
    const exited = new Promise((r) => proc.once('exit', (code, sig) => r(code ?? sig)));
    // The exit code, or a text saying it is still running after ms: a
    // program that does not end fails the test instead of holding it.
    const ended = (ms = 30000) => Promise.race([exited,
      new Promise((r) => setTimeout(() => r(`still running after ${ms} ms`), ms).unref())]);
    const h = { proc, output: () => out, exited, ended };
    if (!ready) return Promise.resolve(h);
    return waitFor(() => ready.exec(out) || (proc.exitCode !== null && Promise.reject(new Error(`${exe} ended: ${out}`))), `${exe}: ${ready}`, timeout)
      .then((match) => ({ ...h, match }))
      .catch((e) => {
        throw new Error(`${e.message}\n${out.slice(-3000)}`);
      });
  }

  // Opens the menu of the tray window of class cls and chooses the item
  // `downs` presses down; resolves once output() tells the choice came.
  // A tray takes a second right-click within 600 ms for the shell's
  // duplicate of the first and ignores it, so menus open further apart.
  let lastMenu = 0;
  async function chooseFromMenu(cls, downs, what, output) {
    await new Promise((r) => setTimeout(r, Math.max(0, lastMenu + 700 - Date.now())));
    const chosen = `[tray] callback: itemID="${what}"`;
    const before = output().split(chosen).length;
    const d = await run('pelora_tray_driver.exe', ['menu', cls, String(downs)], { ready: /chosen/ });
    await d.ended();
    await waitFor(() => output().split(chosen).length > before, `the tray chose ${what}`, 15000)
      .catch((e) => {
        throw new Error(`${e.message}\n${output().slice(-3000)}`);
      });
    lastMenu = Date.now();
  }

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-windows-'));
    xvfb = await startXvfb(1280, 800);
    env = {
      ...process.env,
      DISPLAY: xvfb.display,
      WINEPREFIX: path.join(winBuild, 'wineprefix'),
      WINEDEBUG: '-all',
      WINEDLLOVERRIDES: 'mscoree,mshtml=',
    };
    execFileSync(wine, ['wineboot', '--init'], { env, stdio: 'ignore', timeout: 120000 });
    // Wine sets a process's profile and temporary folders from its prefix,
    // whatever the environment says, so kavio-client's state and daemon log
    // live there; what an earlier run left is cleared.
    fs.rmSync(path.join(winUser(), '.kavio'), { recursive: true, force: true });
    fs.rmSync(path.join(winUser(), '.pelora'), { recursive: true, force: true });
    fs.rmSync(path.join(winUser(), 'Pictures', 'Pelora'), { recursive: true, force: true });
    fs.rmSync(path.join(winUser(), 'Temp', 'kavio-client.log'), { force: true });
    browser = await launch({ viewport: { width: 1280, height: 860 } }, [
      `--host-resolver-rules=MAP ${TUNNEL_DOMAIN} 127.0.0.1, MAP *.${TUNNEL_DOMAIN} 127.0.0.1`,
    ]);
  });

  after(async () => {
    await browser?.close();
    for (const p of procs) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    // Every Windows process of the prefix, daemons included, then the pipes
    // they may still hold, so nothing keeps the test running.
    if (env) {
      try {
        execFileSync('/usr/lib/wine/wineserver', ['-k'], { env, stdio: 'ignore', timeout: 30000 });
      } catch {
        // no wineserver left to stop
      }
    }
    for (const p of procs) {
      p.stdout?.destroy();
      p.stderr?.destroy();
    }
    await xvfb?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('pelora-server.exe shows, drives and shares the Wine desktop, and stops on Ctrl+C', async () => {
    await run('pelora_colour_window.exe', ['200', '150', '240', '160', 'FF8000'], { ready: /painted/ });
    const port = await freePort();
    const data = fs.mkdtempSync(path.join(dir, 'data-'));
    const server = await run('pelora-server.exe', ['-listen', `127.0.0.1:${port}`, '-token', TOKEN,
      '-tunnel=false', '-fps', '5', '-data-dir', winPath(data)], { ready: /local UI: {3}(http:\/\/\S+)/ });
    assert.doesNotMatch(server.output(), /demo desktop/);
    const base = `http://127.0.0.1:${port}`;

    const page = await browser.context.newPage();
    await page.goto(`${base}/?token=${TOKEN}`);
    await waitForText(page, '#status', /^live {2}1280x800 /, 60000);
    // The window's colour where Windows put it, on the page's canvas.
    await waitFor(() => page.evaluate(() => {
      const c = document.querySelector('canvas');
      const [r, g, b] = c.getContext('2d').getImageData(320, 230, 1, 1).data;
      return Math.abs(r - 255) < 24 && Math.abs(g - 128) < 24 && b < 24;
    }), 'the orange window on the canvas', 30000);

    // Input through SendInput reaches the X server.
    const click = await fetch(`${base}/api/click`, {
      method: 'POST', headers: { 'X-Pelora-Token': TOKEN }, body: JSON.stringify({ x: 611, y: 377 }),
    });
    assert.equal(click.status, 200, await click.text());
    await waitFor(() => execFileSync('xdotool', ['getmouselocation'], { env }).toString().startsWith('x:611 y:377 '),
      'the X pointer at 611,377');

    // Linux clipboard -> Windows clipboard -> the viewer, and back.
    const received = [];
    page.on('websocket', (ws) => ws.on('framereceived', (f) => {
      if (typeof f.payload === 'string' && /"(clipboard|hello_ack)"/.test(f.payload)) received.push(JSON.parse(f.payload));
    }));
    await page.reload();
    await waitForText(page, '#status', /^live /, 60000);
    // The Windows build carries the video encoder too.
    assert.equal(received.find((m) => m.type === 'hello_ack')?.video, 'vp8');
    const xclip = spawn('xclip', ['-selection', 'clipboard', '-i'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    xclip.stdin.end('from linux');
    await waitFor(() => received.some((m) => m.text === 'from linux'), 'the X clipboard in the viewer', 30000);
    await page.fill('#clipText', 'from the viewer');
    await page.click('#clipSend');
    await waitFor(() => {
      try {
        return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { env, timeout: 2000 }).toString() === 'from the viewer';
      } catch {
        return false;
      }
    }, 'the viewer text in the X clipboard', 30000);
    await page.close();

    // Ctrl+C (wine turns SIGINT into the console's Ctrl+C event).
    const t0 = Date.now();
    server.proc.kill('SIGINT');
    const code = await server.ended(3000);
    assert.equal(code, 0, `${code} after ${Date.now() - t0} ms:\n${server.output().slice(-2000)}`);
    assert.match(server.output(), /shutting down/);
  });

  it('kavio-client.exe and the server find the relay over TLS', async () => {
    const certs = makeTestCerts(dir, ['localhost']);
    const tlsPort = await freePort();
    const relay = await startRelay(TUNNEL_DOMAIN, { tls: { port: tlsPort, cert: certs.cert, key: certs.key } });
    try {
      const site = http.createServer((req, res) => res.end(`hello from ${req.url}`));
      await new Promise((r) => site.listen(0, '127.0.0.1', r));
      const sitePort = site.address().port;
      const tunnelEnv = {
        SSL_CERT_FILE: winPath(certs.ca),
        KAVIO_SERVER: `https://localhost:${tlsPort}`,
        KAVIO_API_BASE: `https://localhost:${tlsPort}`,
        KAVIO_DOMAIN_BASE: TUNNEL_DOMAIN,
        KAVIO_FREE_HOST: `${TUNNEL_DOMAIN}:${tlsPort}`,
      };
      const client = await run('kavio-client.exe', ['-p', String(sitePort)],
        { ready: /\[OK\] Proxy URL: (\S+)/, extraEnv: tunnelEnv });
      const url = new URL(client.match[1]);
      // Not a synchronous call: the page comes from this process.
      const { stdout: got } = await execFileP('curl', ['-s', '--max-time', '30', '--cacert', certs.ca,
        '--resolve', `${url.hostname}:${tlsPort}:127.0.0.1`, `${url.href}/page?x=1`]);
      assert.equal(got, 'hello from /page?x=1');

      // A second client for the same tunnel on this machine stands by.
      const second = await run('kavio-client.exe', ['-p', String(sitePort)],
        { ready: /\[Standby\]/, extraEnv: tunnelEnv });
      second.proc.kill('SIGKILL');
      client.proc.kill('SIGINT');
      assert.equal(await client.ended(), 0, client.output().slice(-2000));

      // The daemon and --stop.
      const started = await run('kavio-client.exe', ['-p', String(sitePort), '--daemon'],
        { ready: /Daemon started \(PID: (\d+)\)/, extraEnv: tunnelEnv });
      assert.equal(await started.ended(), 0, started.output().slice(-2000));
      const log = () => fs.readFileSync(path.join(winUser(), 'Temp', 'kavio-client.log'), 'utf8');
      await waitFor(() => /\[OK\] Proxy URL: /.test(log()),
        'the daemon\'s tunnel in its log', 30000);
      const stop = await run('kavio-client.exe', ['--stop'], { ready: /Daemon stopped \(PID: (\d+)\)/, extraEnv: tunnelEnv });
      assert.equal(stop.match[1], started.match[1]);
      await waitFor(() => /Stopped/.test(log()),
        'the daemon stopped', 15000);

      // The server with an agent token starts kavio-client.exe from its own folder.
      const port = await freePort();
      const data = fs.mkdtempSync(path.join(dir, 'data-'));
      const server = await run('pelora-server.exe', ['-listen', `127.0.0.1:${port}`, '-token', TOKEN, '-fps', '5',
        '-data-dir', winPath(data), '-kavio-agent-token', relay.agentToken],
      { ready: /\[kavio\] tunnel: public url = (\S+)/, extraEnv: tunnelEnv, timeout: 90000 });
      assert.match(server.match[1], new RegExp(`^https://pelora-[a-z0-9-]+\\.${TUNNEL_DOMAIN.replaceAll('.', '\\.')}$`));
      server.proc.kill('SIGINT');
      assert.equal(await server.ended(), 0, server.output().slice(-2000));
      assert.match(server.output(), /tunnel exited/);
      site.close();
    } finally {
      await relay.stop();
    }
  });
  it('pelora-tray.exe shows its icon, runs the server, copies its address, saves a screenshot and exits', async () => {
    const relay = await startRelay(TUNNEL_DOMAIN);
    try {
      const logFile = path.join(winUser(), '.pelora', 'tray.log');
      const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
      const tray = await run('pelora-tray.exe', [], {
        ready: /\[tray\] entering message loop/,
        extraEnv: {
          KAVIO_SERVER: relay.address,
          KAVIO_API_BASE: `http://${relay.address}`,
          KAVIO_DOMAIN_BASE: TUNNEL_DOMAIN,
          KAVIO_FREE_HOST: `${TUNNEL_DOMAIN}:6639`,
        },
        timeout: 60000,
      });
      assert.match(tray.output(), /\[tray\] NIM_ADD success/);
      // The server beside the tray starts with it and gets a public address.
      await waitFor(() => /\[server\] .*public url = /.test(log()), 'the public address in the tray log', 90000);
      const saved = JSON.parse(fs.readFileSync(path.join(winUser(), '.pelora', 'settings.json'), 'utf8'));
      assert.match(saved.auth_token, /^[0-9a-f]{32}$/);
      assert.ok(!log().includes(saved.auth_token), 'the token is masked in the tray log');

      // A second tray gives way to the first and starts nothing.
      const second = await run('pelora-tray.exe', []);
      assert.equal(await second.ended(), 1, second.output().slice(-2000));
      assert.match(second.output(), /Pelora tray is already running/);

      // The menu while running with an address, autostart off: stop, (sep),
      // autostart, (sep), settings, copy address, screenshot, (sep), exit.
      const choose = (downs, what) => chooseFromMenu('PeloraTrayClass', downs, what, () => log() + tray.output());
      await choose(4, 'copy_address');
      const clip = await run('pelora_tray_driver.exe', ['clipboard'], { ready: /\S+\r?\n/ });
      await clip.ended();
      assert.match(clip.output().trim(),
        new RegExp(`^http://${TUNNEL_DOMAIN.replaceAll('.', '\\.')}:\\d+/[0-9a-f]+\\?token=${saved.auth_token}$`));

      await choose(5, 'screenshot');
      const saw = await waitFor(() => /\[tray\] screenshot saved: (.+) \((\d+) bytes\)/.exec(log()), 'a saved screenshot', 30000);
      const pictures = path.join(winUser(), 'Pictures', 'Pelora');
      const files = fs.readdirSync(pictures).filter((f) => f.endsWith('.png'));
      assert.equal(files.length, 1, files.join(', '));
      const png = fs.readFileSync(path.join(pictures, files[0]));
      assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
      assert.equal(png.length, Number(saw[2]));

      const pid = Number(/\[tray\] server started, PID=(\d+)/.exec(log())[1]);
      await choose(6, 'exit');
      const code = await tray.ended(20000);
      assert.equal(code, 0, tray.output().slice(-2000));
      assert.match(log(), /\[tray\] server stopped/);
      assert.match(tray.output(), /\[tray\] WM_QUIT received, exiting/);
      assert.ok(pid > 0);
    } finally {
      await relay.stop();
    }
  });

  it('kavio-client.exe tray starts and stops the tunnel from its menu, and the tunnel ends with the tray', async () => {
    const relay = await startRelay(TUNNEL_DOMAIN);
    const site = http.createServer((req, res) => res.end(`tray site ${req.url}`));
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    try {
      const name = 'traytest';
      const token = await relay.registerSubdomain(name);
      const relayPort = Number(relay.address.split(':')[1]);
      const host = `${name}.${TUNNEL_DOMAIN}`;
      // The tray's saved configuration: the tunnel key and the local site.
      const configDir = path.join(winUser(), 'AppData', 'Roaming', 'kavio');
      fs.mkdirSync(configDir, { recursive: true });
      fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
        key: token, port: site.address().port, server: relay.address, host: 'localhost',
        tcp_ports: '', p2p: false, auto_connect: false,
      }, null, 2));
      const tunnelEnv = {
        KAVIO_SERVER: relay.address,
        KAVIO_API_BASE: `http://${relay.address}`,
        KAVIO_DOMAIN_BASE: TUNNEL_DOMAIN,
        KAVIO_FREE_HOST: `${TUNNEL_DOMAIN}:6639`,
      };
      const visit = async () => {
        const { stdout } = await execFileP('curl', ['-s', '--max-time', '10', '-w', ' %{http_code}',
          '--resolve', `${host}:${relayPort}:127.0.0.1`, `http://${host}:${relayPort}/page`]);
        return stdout;
      };
      const startTray = async () => {
        const tray = await run('kavio-client.exe', ['tray'], { ready: /\[tray\] entering message loop/, extraEnv: tunnelEnv });
        assert.match(tray.output(), /\[tray\] NIM_ADD success/);
        return tray;
      };
      // Stopped: status, start, autostart, settings, quit; running: status,
      // stop, autostart, settings, quit. The second item either way.
      const choose = (tray, what) => chooseFromMenu('KavioTrayClass', 2, what, tray.output);

      let tray = await startTray();
      await choose(tray, 'start');
      await waitFor(async () => (await visit()) === 'tray site /page 200', 'the site through the tray\'s tunnel', 30000);
      await choose(tray, 'stop');
      await waitFor(async () => (await visit()).endsWith(' 502'), 'the tunnel gone after stop', 15000);

      // The child lives in the tray's job: killing the tray ends the tunnel.
      await choose(tray, 'start');
      await waitFor(async () => (await visit()) === 'tray site /page 200', 'the tunnel again', 30000);
      tray.proc.kill('SIGKILL');
      await tray.ended();
      await waitFor(async () => (await visit()).endsWith(' 502'), 'the tunnel gone with the tray', 20000);
    } finally {
      site.close();
      await relay.stop();
    }
  });
});
