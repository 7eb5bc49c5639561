// Pelora web client: shows the remote desktop's frames on a canvas and turns
// keyboard, mouse, touch and clipboard actions into viewer-protocol messages.
// One self-contained script without libraries; it runs once at page load.
//
// Its state is kept by section: each section below (transport, status line,
// frames, layout, cursor, mouse, touch, keyboard, clipboard, modifiers, soft
// keyboard) holds what only it uses in an object of its own, declared at its
// head, and reaches another section's state only through that section's
// functions. The little that several sections read is in `shared`.
(() => {
  'use strict';

  // ---------------------------------------------------------------------
  // Settings

  // Where the tunnel service serves pages: the base domain of its registered
  // subdomains and the host of its free tunnels. Its tunnels carry a single
  // HTTP connection at a time, so a page served from there talks to the
  // server by long polling instead of a WebSocket. The server fills both in
  // from its tunnel settings when it serves this file.
  const TUNNEL_DOMAIN = '__KAVIO_DOMAIN_BASE__';
  const TUNNEL_FREE_HOST = '__KAVIO_FREE_HOST__';

  // ---------------------------------------------------------------------
  // Protocol and gesture constants

  const FRAME_MAGIC = 0x5356; // "VS" little-endian
  const FRAME_HEADER = 24;
  const FORMAT_PNG = 2;
  // A frame of changed rectangles; only sent to a viewer that asked for it.
  const FORMAT_REGIONS = 3;
  const REGIONS_HEAD = 4;
  const REGION_HEAD = 16;
  const WHOLE_DECODES = 2;
  // A video frame (a session that granted one of our codecs) and the flag
  // of its key frames.
  const FORMAT_VIDEO = 4;
  const FLAG_KEY = 2;
  // Video codecs we ask for, best first, as WebCodecs names them.
  const VIDEO_CODECS = ['vp8'];
  // Frames waiting in the decoder beyond which we skip to a key frame.
  const VIDEO_BACKLOG = 8;

  const MODE_P2P = 1;

  const BTN_LEFT = 1;
  const BTN_MIDDLE = 2;
  const BTN_RIGHT = 4;
  const BUTTON_BITS = [1, 2, 4, 8, 16]; // by MouseEvent.button

  const MOVE_THIN_MS = 16; // poll transport: at most ~60 plain moves a second
  const PING_MS = 15000;
  const POLL_HTTP_RETRY_MS = 500;
  const POLL_NET_RETRY_MS = 800;
  // Browsers refuse keep-alive requests with bodies beyond 64 KiB; a large
  // paste goes out as an ordinary request instead.
  const KEEPALIVE_MAX_BODY = 60000;

  const TRACKPAD_SPEED = 1.6;
  const TAP_MOVE_PX = 12;
  const LONG_PRESS_MS = 380;
  const DOUBLE_TAP_MS = 320;
  const DOUBLE_TAP_PX = 20;
  const PINCH_THRESHOLD = 0.12;
  const SCROLL_START_PX = 12;
  const SCROLL_STEP_PX = 20;
  const SYNTH_MOUSE_GUARD_MS = 500;
  const CURSOR_FLASH_MS = 700;
  const KB_PLACEHOLDER = '\u200B';
  const KB_HIDE_DELAY_MS = 200;
  const ZOOM_MIN = 0.5;
  const ZOOM_MAX = 4.0;

  // Modifiers in the order they are pressed around a key tap.
  const MODIFIERS = [
    { flag: 'ctrl', key: 'Control', code: 'ControlLeft', label: 'Ctrl' },
    { flag: 'alt', key: 'Alt', code: 'AltLeft', label: 'Alt' },
    { flag: 'shift', key: 'Shift', code: 'ShiftLeft', label: 'Shift' },
    { flag: 'meta', key: 'Meta', code: 'MetaLeft', label: 'Super' },
  ];
  // Ctrl alone: the modifier of the cut shortcut's keys.
  const CTRL_ONLY = MODIFIERS.filter((m) => m.flag === 'ctrl');

  // ---------------------------------------------------------------------
  // Page elements

  const $ = (id) => document.getElementById(id);
  const statusEl = $('status');
  const statsEl = $('stats');
  const menuBtn = $('menuBtn');
  const menuPanel = $('menuPanel');
  const fsBtn = $('fsBtn');
  const qualitySel = $('quality');
  const qualityInline = $('qualityInline');
  const modeSel = $('mode');
  const modeInline = $('modeInline');
  const touchModeSel = $('touchMode');
  const clipBtn = $('clipBtn');
  const resetZoomBtn = $('resetZoom');
  const stage = $('stage');
  const canvas = $('screen');
  const ctx = canvas.getContext('2d');
  const cursorEl = $('cursor');
  const overlay = $('overlay');
  const overlayTitle = $('overlayTitle');
  const overlayMsg = $('overlayMsg');
  const reconnectBtn = $('reconnect');
  const tokenForm = $('tokenForm');
  const tokenInput = $('tokenInput');
  const zoomBadge = $('zoomBadge');
  const kbBtn = $('kbBtn');
  const fnBtn = $('fnBtn');
  const mouseModeBtn = $('mouseModeBtn');
  const zoomBtn = $('zoomBtn');
  const modBadge = $('modBadge');
  const kbInput = $('kbInput');
  const fnPanel = $('fnPanel');
  const mousePanel = $('mousePanel');
  const dragLockBtn = $('dragLockBtn');
  const scrollModeBtn = $('scrollModeBtn');
  const clipboardBar = $('clipboardBar');
  const clipText = $('clipText');
  const clipSend = $('clipSend');

  // ---------------------------------------------------------------------
  // Page address and browser

  const params = new URLSearchParams(location.search);
  // The one the user enters where the server refused it replaces it.
  let token = params.get('token') || '';
  const prefix = location.pathname.replace(/\/+$/, '');
  const touchDevice = window.matchMedia('(pointer: coarse)').matches;
  // The page asks for region frames unless its address says regions=0.
  const wantRegions = params.get('regions') !== '0';
  // And video for a moving screen where this browser decodes it (WebCodecs),
  // unless its address says video=0; region frames are drawn in the same
  // order, so video comes only with them.
  const videoSupport = findVideoCodecs();

  // ---------------------------------------------------------------------
  // Shared state

  const shared = {
    // The remote desktop's size, from the session's hello answer: frames,
    // layout, cursor, touch and the status line go by it.
    desktopW: 0,
    desktopH: 0,
    // Whether the page talks by long polling (set by the transport): copy
    // requests go differently then.
    usePoll: false,
    // The local zoom: the zoom button and a pinch start from it.
    viewScale: 1,
    // The user picked a quality in this page: every hello asks for it.
    // Until then a hello gives none, so the session starts at the server's
    // preset, which its answer names and the pickers then show.
    qualityChosen: false,
  };

  // ---------------------------------------------------------------------
  // Transport: sending (and "Transport: connecting" below; both keep their
  // state in `link`)

  const link = {
    ws: null, // the WebSocket of the current session, when not polling
    pollInFlight: false,
    pollStopped: true,
    pollGen: 0, // bumped by every (re)start so a stale answer is not applied
    pollRetryTimer: null,
    lastSeq: 0,
    // Inputs waiting for the next poll, and the last mouse message among
    // them (moves are thinned).
    inputQueue: [],
    lastQueuedMouseAt: -Infinity,
    lastQueuedMouseMask: -1,
  };

  function sendJSON(msg) {
    if (shared.usePoll) {
      if (msg.type === 'mouse') {
        const now = performance.now();
        if (!msg.wheel && msg.mask === link.lastQueuedMouseMask && now - link.lastQueuedMouseAt < MOVE_THIN_MS) {
          return;
        }
        link.lastQueuedMouseAt = now;
        link.lastQueuedMouseMask = msg.mask;
      }
      link.inputQueue.push(msg);
      return;
    }
    if (link.ws && link.ws.readyState === WebSocket.OPEN) {
      link.ws.send(JSON.stringify(msg));
    }
  }

  // Every key message the page sends is made here, whatever pressed the key
  // (keyboard, function panel, soft keyboard, the cut shortcut, the release
  // of held keys); flags name the modifiers held with it. The remote sees
  // presses and releases only: a held key's auto-repeat is never sent.
  function sendKey(key, code, down, flags) {
    sendJSON({
      type: 'key',
      key: key,
      code: code,
      down: down,
      repeat: false,
      ctrl: !!flags.ctrl,
      alt: !!flags.alt,
      shift: !!flags.shift,
      meta: !!flags.meta,
    });
  }

  // Text typed on the remote as it is (pastes, the soft keyboard's input).
  function sendText(text) {
    sendJSON({ type: 'text', text: text });
  }

  function findVideoCodecs() {
    if (!wantRegions || params.get('video') === '0' || typeof VideoDecoder !== 'function' ||
        typeof EncodedVideoChunk !== 'function') {
      return Promise.resolve([]);
    }
    const asked = Promise.all(
      VIDEO_CODECS.map((codec) =>
        VideoDecoder.isConfigSupported({ codec: codec, optimizeForLatency: true })
          .then((r) => (r && r.supported ? codec : null))
          .catch(() => null),
      ),
    ).then((list) => list.filter((c) => c));
    // The hello waits for the answer: never longer than a second.
    const late = new Promise((resolve) => setTimeout(() => resolve([]), 1000));
    return Promise.race([asked, late]);
  }

  // codecs: the video codecs to offer (the WebSocket viewer only: the long
  // polls carry pictures).
  function helloMsg(codecs) {
    const msg = {
      type: 'hello',
      version: 1,
      quality: shared.qualityChosen ? Number(qualitySel.value) : 0,
      width: 0,
      height: 0,
      mode: Number(modeSel.value),
      fps: 0,
      token: token,
    };
    if (wantRegions) msg.regions = true;
    if (codecs && codecs.length) msg.video = codecs;
    msg.server_quality = true;
    return msg;
  }

  // ---------------------------------------------------------------------
  // Status, overlay, frame counter

  const statusLine = {
    live: '', // status line of the current session, once live
    server: '', // the server's name in it
    sessionError: false, // the overlay shows an error the server reported
    frames: 0, // frames shown since the counter last ticked
    counterTimer: null,
  };

  function setStatus(text) {
    statusEl.textContent = text;
  }

  function showOverlay(title, msg) {
    statusLine.sessionError = false;
    overlayTitle.textContent = title;
    overlayMsg.textContent = msg;
    tokenForm.classList.add('hidden');
    overlay.classList.remove('hidden');
  }

  // A refused token gets a field to enter the right one: a page opened at
  // the bare local address has none.
  function showSessionError(reason) {
    showOverlay('Session error', reason);
    statusLine.sessionError = true;
    if (reason === 'invalid token') {
      tokenForm.classList.remove('hidden');
      tokenInput.focus();
    }
  }

  function hideOverlay() {
    statusLine.sessionError = false;
    overlay.classList.add('hidden');
  }

  function startCounter() {
    stopCounter();
    statusLine.frames = 0;
    statusLine.counterTimer = setInterval(() => {
      statsEl.textContent = '~' + statusLine.frames + ' fps';
      statusLine.frames = 0;
    }, 1000);
  }

  function stopCounter() {
    if (statusLine.counterTimer !== null) {
      clearInterval(statusLine.counterTimer);
      statusLine.counterTimer = null;
    }
  }

  function countFrame() {
    statusLine.frames++;
  }

  function showConnecting() {
    setStatus('connecting…');
    statusLine.live = '';
    hideOverlay();
  }

  function liveText(direct) {
    const size = shared.desktopW + 'x' + shared.desktopH;
    return 'live  ' + size + '  ' + statusLine.server + (direct ? '  P2P' : '  relay');
  }

  function showLive(server, direct) {
    statusLine.server = server;
    statusLine.live = liveText(direct);
    setStatus(statusLine.live);
  }

  // The session's mode says whether it is direct; the hello's answer said
  // the same, so the labels agree.
  function showStats(fps, direct) {
    statsEl.textContent = 'fps ' + Math.round(fps) + (direct ? '  P2P' : '  relay');
    if (statusLine.live) {
      statusLine.live = liveText(direct);
      if (statusEl.textContent.startsWith('live  ')) setStatus(statusLine.live);
    }
  }

  // After a failed poll the status shows the failure; a good answer puts the
  // session's status back.
  function restoreLiveStatus() {
    if (statusLine.live && statusEl.textContent !== statusLine.live) setStatus(statusLine.live);
  }

  // The server closes right after reporting an error such as a wrong token;
  // that reason says more than the generic text.
  function showSessionEnded() {
    if (!statusLine.sessionError) showOverlay('Disconnected', 'The remote session ended.');
  }

  // ---------------------------------------------------------------------
  // Transport: connecting

  function onTunnelDomain() {
    const host = location.hostname.toLowerCase();
    const domain = TUNNEL_DOMAIN.toLowerCase();
    const free = TUNNEL_FREE_HOST.toLowerCase().replace(/:\d+$/, '');
    if (free !== '' && host === free) return true;
    return domain !== '' && (host === domain || host.endsWith('.' + domain));
  }

  function connect() {
    showConnecting();
    if (onTunnelDomain()) {
      startPoll();
    } else {
      startWebSocket();
    }
  }

  function startWebSocket() {
    shared.usePoll = false;
    const url = (location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + prefix + '/ws';
    let sock;
    try {
      sock = new WebSocket(url);
    } catch (e) {
      setStatus('connection error');
      showOverlay('Disconnected', String(e && e.message ? e.message : e));
      return;
    }
    sock.binaryType = 'arraybuffer';
    link.ws = sock;
    sock.onopen = () => {
      setStatus('authorizing…');
      videoSupport.then((codecs) => {
        if (link.ws === sock) sendJSON(helloMsg(codecs));
      });
      startCounter();
    };
    sock.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        let msg;
        try {
          msg = JSON.parse(ev.data);
        } catch (e) {
          return;
        }
        handleText(msg);
      } else if (drawFrame(new Uint8Array(ev.data))) {
        countFrame();
      }
    };
    sock.onerror = () => {
      setStatus('connection error');
    };
    sock.onclose = () => {
      if (link.ws === sock) link.ws = null;
      releaseHeldKeys();
      setStatus('disconnected');
      showSessionEnded();
      stopCounter();
    };
  }

  function pollURL() {
    return prefix + '/poll?token=' + encodeURIComponent(token);
  }

  function startPoll() {
    shared.usePoll = true;
    link.pollStopped = false;
    clearTimeout(link.pollRetryTimer);
    link.pollGen++;
    link.lastSeq = 0;
    link.inputQueue = [];
    link.lastQueuedMouseAt = -Infinity;
    link.lastQueuedMouseMask = -1;
    startCounter();
    sendJSON(helloMsg());
    pollRound();
  }

  async function pollRound() {
    if (link.pollInFlight || link.pollStopped) return;
    link.pollInFlight = true;
    const gen = link.pollGen;
    const batch = link.inputQueue;
    link.inputQueue = [];
    const req = { seq: link.lastSeq, inputs: batch };
    const copy = copyAwaited();
    if (copy !== null) req.clip_req = copy;
    const body = JSON.stringify(req);
    let delay = 0;
    let answer = null;
    try {
      const res = await fetch(pollURL(), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: body,
        cache: 'no-store',
        keepalive: body.length <= KEEPALIVE_MAX_BODY,
      });
      if (!res.ok) {
        if (gen === link.pollGen) setStatus('poll error ' + res.status);
        delay = POLL_HTTP_RETRY_MS;
      } else {
        answer = await res.json();
      }
    } catch (e) {
      if (gen === link.pollGen) setStatus('network error, retrying…');
      delay = POLL_NET_RETRY_MS;
    }
    // An answer to a round begun before a reconnect belongs to the old
    // session: applying its "seq" would keep the new hello from being
    // acknowledged, so it is dropped.
    if (answer && gen === link.pollGen) {
      restoreLiveStatus();
      handlePollAnswer(answer);
    }
    link.pollInFlight = false;
    if (link.pollStopped) return;
    if (delay > 0) {
      link.pollRetryTimer = setTimeout(pollRound, delay);
    } else {
      pollRound();
    }
  }

  function handlePollAnswer(d) {
    if (d === null || typeof d !== 'object') return;
    if (d.ack) handleText(d.ack);
    if (typeof d.frame === 'string' && d.frame !== '') {
      const bytes = decodeBase64(d.frame);
      if (bytes && drawFrame(bytes)) countFrame();
    }
    if (d.clip !== undefined && d.clip !== null) {
      handlePollClip(String(d.clip), d.clip_sel);
    }
    if (d.clip_prime) {
      handlePollClip(String(d.clip_prime), 'primary', true);
    }
    if (d.stats) handleText(d.stats);
    if (d.error) showSessionError(String(d.error));
    if (typeof d.seq === 'number') link.lastSeq = d.seq;
  }

  function stopTransport() {
    if (link.ws) {
      const old = link.ws;
      link.ws = null;
      old.onclose = null;
      old.onmessage = null;
      old.onerror = null;
      old.onopen = null;
      try {
        old.close();
      } catch (e) {
        /* already closed */
      }
    }
    link.pollStopped = true;
    clearTimeout(link.pollRetryTimer);
  }

  function reconnect() {
    releaseHeldKeys();
    stopTransport();
    connect();
  }

  setInterval(() => {
    if (!shared.usePoll) sendJSON({ type: 'ping', t: Date.now() });
  }, PING_MS);

  // ---------------------------------------------------------------------
  // Server messages

  function handleText(msg) {
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'hello_ack': {
        shared.desktopW = Number(msg.width) || 0;
        shared.desktopH = Number(msg.height) || 0;
        canvas.width = shared.desktopW;
        canvas.height = shared.desktopH;
        startDrawing(msg.regions === true, typeof msg.video === 'string' ? msg.video : '');
        layoutCanvas();
        showLive(String(msg.server), msg.p2p === true);
        if (msg.relay_url) console.log('Pelora public URL:', msg.relay_url);
        clipboardBar.classList.remove('hidden');
        if (touchModeSel.value === 'trackpad') centreTrackpad();
        showServerQuality(Number(msg.quality));
        break;
      }
      case 'clipboard':
        handleClipboardMsg(msg);
        break;
      case 'stats':
        showStats(Number(msg.fps) || 0, msg.p2p === true || msg.mode === MODE_P2P);
        break;
      case 'pong':
        break;
      case 'error':
        showSessionError(String(msg.reason || ''));
        break;
      default:
        break;
    }
  }

  // ---------------------------------------------------------------------
  // Frames

  // The drawing order, which pictures and video frames share.
  const draw = {
    regionsOn: false, // the session granted region frames
    chain: Promise.resolve(), // region sessions draw in arrival order
    epoch: 0, // bumped per session: late frames of an old one are not drawn
    serial: 0, // frames given to drawInOrder
    lastWholeSerial: 0, // the latest whole frame among them
    decodedWholeSerial: 0, // the latest whole frame decoded
    wholeDecodes: 0, // whole frames decoding now
    frameURL: null, // the picture a session without regions is loading
  };

  const video = {
    codec: '', // the session's video codec, when it granted one
    decoder: null, // its VideoDecoder, opened at a key frame
    waiters: [], // the drawing of each frame in the decoder, in order
    needKey: false, // frames are skipped until the next key frame
  };

  // A new session: the frames of the one before are not drawn any more, and
  // its decoder goes. Video comes only with region frames.
  function startDrawing(regions, codec) {
    draw.regionsOn = regions;
    draw.epoch++;
    closeVideo();
    video.codec = regions ? codec : '';
  }

  function decodeBase64(text) {
    let bin;
    try {
      bin = atob(text);
    } catch (e) {
      return null;
    }
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function parseFrame(bytes) {
    if (bytes.length < FRAME_HEADER) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (view.getUint16(0, true) !== FRAME_MAGIC) return null;
    const format = bytes[3];
    const flags = bytes[17];
    const length = view.getUint32(18, true);
    const end = Math.min(bytes.length, FRAME_HEADER + length);
    return {
      format: format,
      flags: flags,
      width: view.getUint16(12, true),
      height: view.getUint16(14, true),
      payload: bytes.subarray(FRAME_HEADER, end),
    };
  }

  // The rectangles of a region frame's payload, or null when it is cut short.
  function parseRegions(payload) {
    if (payload.length < REGIONS_HEAD) return null;
    const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
    const count = view.getUint16(0, true);
    const out = [];
    let off = REGIONS_HEAD;
    for (let i = 0; i < count; i++) {
      if (payload.length - off < REGION_HEAD) return null;
      const len = view.getUint32(off + 12, true);
      const r = {
        x: view.getUint16(off, true),
        y: view.getUint16(off + 2, true),
        w: view.getUint16(off + 4, true),
        h: view.getUint16(off + 6, true),
        format: payload[off + 8],
      };
      off += REGION_HEAD;
      if (payload.length - off < len) return null;
      r.bytes = payload.subarray(off, off + len);
      off += len;
      out.push(r);
    }
    return out;
  }

  function imageType(format) {
    return format === FORMAT_PNG ? 'image/png' : 'image/jpeg';
  }

  // Region sessions: images are decoded off the main thread, and frames
  // are drawn strictly in the order they arrived, since a frame of
  // rectangles only makes sense over the picture before it. A whole frame
  // makes every frame before it moot: once a later whole frame is decoded,
  // earlier ones are not drawn, and at most WHOLE_DECODES whole frames
  // decode at once (the others decode at their turn only if still the
  // newest), so a browser that falls behind drops frames instead of
  // building a backlog.
  function drawInOrder(frame) {
    if (frame.format === FORMAT_VIDEO) return drawVideo(frame);
    let parts;
    const whole = frame.format !== FORMAT_REGIONS;
    if (whole) {
      parts = [{ whole: true, format: frame.format, bytes: frame.payload }];
    } else {
      parts = parseRegions(frame.payload);
      if (!parts) return false;
    }
    const epoch = draw.epoch;
    const n = ++draw.serial;
    if (whole) draw.lastWholeSerial = n;
    const sx = frame.width ? shared.desktopW / frame.width : 1;
    const sy = frame.height ? shared.desktopH / frame.height : 1;
    const decode = () =>
      Promise.all(
        parts.map((p) => createImageBitmap(new Blob([p.bytes], { type: imageType(p.format) })).catch(() => null)),
      );
    let early = null;
    if (!whole) {
      early = decode();
    } else if (draw.wholeDecodes < WHOLE_DECODES) {
      draw.wholeDecodes++;
      early = decode().then((bms) => {
        draw.wholeDecodes--;
        if (bms[0]) draw.decodedWholeSerial = Math.max(draw.decodedWholeSerial, n);
        return bms;
      });
    }
    draw.chain = draw.chain
      .then(() => {
        if (epoch !== draw.epoch) return early ? early.then(closeAll) : null;
        if (!early) return n < draw.lastWholeSerial ? null : decode();
        return early;
      })
      .then((bitmaps) => {
        if (!bitmaps) return;
        const moot = draw.decodedWholeSerial > n;
        if (epoch === draw.epoch && !moot) desktopCanvas(!whole);
        for (let i = 0; i < parts.length; i++) {
          const bm = bitmaps[i];
          if (!bm) continue;
          const p = parts[i];
          if (epoch === draw.epoch && !moot) {
            if (p.whole) {
              ctx.drawImage(bm, 0, 0, canvas.width, canvas.height);
            } else {
              ctx.drawImage(bm, p.x * sx, p.y * sy, p.w * sx, p.h * sy);
            }
          }
          bm.close();
        }
      })
      .catch(() => {});
    return true;
  }

  // Video frames go to the decoder as they arrive (it decodes off the main
  // thread, in order); each one's picture is drawn at its turn in the same
  // chain as pictures, so that a whole picture after the video covers it.
  // A decoder that fails or falls behind is dropped: frames are skipped up
  // to the next key frame, which we ask the server for.
  function drawVideo(frame) {
    if (!video.codec) return false;
    const key = (frame.flags & FLAG_KEY) !== 0;
    if (!key && (video.needKey || !video.decoder)) return true;
    if (!key && video.decoder.decodeQueueSize > VIDEO_BACKLOG) {
      videoLost();
      return true;
    }
    if (!video.decoder && !openDecoder()) return true;
    video.needKey = false;
    const epoch = draw.epoch;
    const n = ++draw.serial;
    const picture = new Promise((resolve) => video.waiters.push(resolve));
    try {
      const chunk = new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: n * 1000, data: frame.payload });
      video.decoder.decode(chunk);
    } catch (e) {
      videoLost();
    }
    draw.chain = draw.chain
      .then(() => picture)
      .then((vf) => {
        if (!vf) return;
        // Coded at the desktop's size or smaller. The canvas takes the
        // frame's size, and the page scales it to the desktop's as it
        // shows it: scaling while drawing would cost the page as much
        // again as the drawing.
        if (epoch === draw.epoch && draw.decodedWholeSerial <= n) {
          if (canvas.width !== vf.displayWidth || canvas.height !== vf.displayHeight) {
            canvas.width = vf.displayWidth;
            canvas.height = vf.displayHeight;
          }
          ctx.drawImage(vf, 0, 0, canvas.width, canvas.height);
        }
        vf.close();
      })
      .catch(() => {});
    return true;
  }

  function openDecoder() {
    try {
      video.decoder = new VideoDecoder({
        output: (vf) => {
          const w = video.waiters.shift();
          if (w) w(vf);
          else vf.close();
        },
        error: () => videoLost(),
      });
      video.decoder.configure({ codec: video.codec, optimizeForLatency: true });
      return true;
    } catch (e) {
      video.decoder = null;
      video.codec = '';
      return false;
    }
  }

  // Frames in the decoder are given up, and the stream resumes at the next
  // key frame, which we ask for.
  function videoLost() {
    closeVideo();
    video.needKey = true;
    sendJSON({ type: 'keyframe' });
  }

  function closeVideo() {
    const d = video.decoder;
    video.decoder = null;
    if (d && d.state !== 'closed') {
      try {
        d.close();
      } catch (e) {
        /* closed already */
      }
    }
    const waiting = video.waiters;
    video.waiters = [];
    for (const w of waiting) w(null);
    video.needKey = false;
  }

  // Pictures are drawn at the desktop's size: after video the canvas takes
  // it back, keeping what it shows (scaled) when rectangles go over it.
  function desktopCanvas(keep) {
    if (canvas.width === shared.desktopW && canvas.height === shared.desktopH) return;
    let old = null;
    if (keep && canvas.width && canvas.height) {
      old = document.createElement('canvas');
      old.width = canvas.width;
      old.height = canvas.height;
      old.getContext('2d').drawImage(canvas, 0, 0);
    }
    canvas.width = shared.desktopW;
    canvas.height = shared.desktopH;
    if (old) ctx.drawImage(old, 0, 0, shared.desktopW, shared.desktopH);
  }

  function closeAll(bitmaps) {
    for (const bm of bitmaps) if (bm) bm.close();
    return null;
  }

  function releaseFrameURL(url) {
    URL.revokeObjectURL(url);
    if (draw.frameURL === url) draw.frameURL = null;
  }

  // Returns whether the bytes were a frame; the image itself decodes later and
  // is skipped silently if it cannot be decoded.
  function drawFrame(bytes) {
    const frame = parseFrame(bytes);
    if (!frame) return false;
    if (draw.regionsOn) return drawInOrder(frame);
    const type = imageType(frame.format);
    const url = URL.createObjectURL(new Blob([frame.payload], { type: type }));
    if (draw.frameURL) URL.revokeObjectURL(draw.frameURL);
    draw.frameURL = url;
    const img = new Image();
    img.onload = () => {
      ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
      releaseFrameURL(url);
    };
    img.onerror = () => releaseFrameURL(url);
    img.src = url;
    return true;
  }

  // ---------------------------------------------------------------------
  // Canvas layout and local zoom

  // The canvas is shown as large as fits the stage (never larger than the
  // desktop), keeping the desktop's aspect ratio; local zoom scales it around
  // its centre.
  function layoutCanvas() {
    const w = shared.desktopW;
    const h = shared.desktopH;
    const sw = stage.clientWidth;
    const sh = stage.clientHeight;
    if (!w || !h || !sw || !sh) return;
    const fit = Math.min(1, sw / w, sh / h);
    canvas.style.width = Math.floor(w * fit) + 'px';
    canvas.style.height = Math.floor(h * fit) + 'px';
    const at = pointerAt();
    if (at.x || at.y) placeCursor(at.x, at.y);
  }

  function applyScale(scale) {
    shared.viewScale = scale;
    canvas.style.transform = scale === 1 ? '' : 'scale(' + scale + ')';
    if (scale === 1) {
      zoomBadge.classList.add('hidden');
    } else {
      zoomBadge.textContent = Math.round(scale * 100) + '%';
      zoomBadge.classList.remove('hidden');
    }
  }

  if (window.ResizeObserver) {
    new ResizeObserver(layoutCanvas).observe(stage);
  } else {
    window.addEventListener('resize', layoutCanvas);
  }

  // Desktop pixel under a point of the screen, through the canvas's displayed
  // rectangle (zoom included). Points off the canvas are held to its edge.
  function desktopPos(clientX, clientY) {
    const r = canvas.getBoundingClientRect();
    if (!r.width || !r.height) return { x: 0, y: 0 };
    const x = Math.round(((clientX - r.left) / r.width) * shared.desktopW);
    const y = Math.round(((clientY - r.top) / r.height) * shared.desktopH);
    return { x: clamp(x, 0, Math.max(0, shared.desktopW - 1)), y: clamp(y, 0, Math.max(0, shared.desktopH - 1)) };
  }

  function clamp(v, lo, hi) {
    return v < lo ? lo : v > hi ? hi : v;
  }

  // ---------------------------------------------------------------------
  // Virtual cursor

  const cursor = {
    hideTimer: null, // touch devices show the cursor briefly after a move
  };

  function placeCursor(x, y, pressed) {
    if (!shared.desktopW || !shared.desktopH) return;
    const r = canvas.getBoundingClientRect();
    const s = stage.getBoundingClientRect();
    cursorEl.style.left = r.left - s.left + (x / shared.desktopW) * r.width + 'px';
    cursorEl.style.top = r.top - s.top + (y / shared.desktopH) * r.height + 'px';
    if (pressed !== undefined) cursorEl.classList.toggle('pressed', pressed);
    if (touchModeSel.value === 'trackpad') {
      cursorEl.classList.remove('hidden');
    } else if (touchDevice) {
      cursorEl.classList.remove('hidden');
      clearTimeout(cursor.hideTimer);
      cursor.hideTimer = setTimeout(() => {
        if (touchModeSel.value !== 'trackpad') cursorEl.classList.add('hidden');
      }, CURSOR_FLASH_MS);
    } else {
      cursorEl.classList.add('hidden');
    }
  }

  // ---------------------------------------------------------------------
  // Mouse messages

  // The remote pointer as the page last sent it; mouse and touch input both
  // move it, through the functions here.
  const pointer = {
    mask: 0, // buttons held
    x: 0,
    y: 0,
  };

  function sendMouse(x, y, wheel) {
    sendJSON({ type: 'mouse', x: x, y: y, mask: pointer.mask, wheel: wheel || 0 });
    pointer.x = x;
    pointer.y = y;
    if (x !== 0 || y !== 0) placeCursor(x, y);
  }

  function pointerAt() {
    return { x: pointer.x, y: pointer.y };
  }

  function buttonHeld(button) {
    return (pointer.mask & button) !== 0;
  }

  function pressButton(x, y, button) {
    pointer.mask |= button;
    sendMouse(x, y);
  }

  function releaseButton(x, y, button) {
    pointer.mask &= ~button;
    sendMouse(x, y);
  }

  function toggleButton(x, y, button) {
    pointer.mask ^= button;
    sendMouse(x, y);
  }

  function click(x, y, button) {
    pressButton(x, y, button);
    releaseButton(x, y, button);
  }

  function releaseAllButtons() {
    if (pointer.mask !== 0) {
      pointer.mask = 0;
      sendMouse(0, 0);
    }
  }

  canvas.addEventListener('mousedown', (e) => {
    if (synthesizedMouse()) return;
    e.preventDefault();
    canvas.focus({ preventScroll: true });
    const p = desktopPos(e.clientX, e.clientY);
    pressButton(p.x, p.y, BUTTON_BITS[e.button] || 0);
  });

  // Releases are watched on the whole window so that a button let go beside
  // the canvas does not stay held on the remote.
  window.addEventListener('mouseup', (e) => {
    const bit = BUTTON_BITS[e.button] || 0;
    if (e.target !== canvas && !buttonHeld(bit)) return;
    if (synthesizedMouse()) return;
    if (e.target === canvas) e.preventDefault();
    const p = desktopPos(e.clientX, e.clientY);
    releaseButton(p.x, p.y, bit);
  });

  canvas.addEventListener('mousemove', (e) => {
    if (synthesizedMouse()) return;
    const p = desktopPos(e.clientX, e.clientY);
    sendMouse(p.x, p.y);
  });

  canvas.addEventListener('contextmenu', (e) => e.preventDefault());

  canvas.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      // A purely sideways scroll has no vertical ticks to give.
      if (e.deltaY === 0) return;
      let ticks = Math.round(e.deltaY / 100);
      if (ticks === 0) ticks = e.deltaY > 0 ? 1 : -1;
      const p = desktopPos(e.clientX, e.clientY);
      sendMouse(p.x, p.y, ticks);
    },
    { passive: false },
  );

  // ---------------------------------------------------------------------
  // Touch gestures

  const touch = {
    points: new Map(), // identifier -> where a finger went down and is now
    gesture: 'none',
    tapSuppressed: false, // a tap-pending left over from a pinch or scroll
    lastTapTime: 0,
    lastTapX: 0,
    lastTapY: 0,
    pinchStartDist: 0,
    pinchStartScale: 1,
    scrollRefY: 0,
    trackX: 0, // the trackpad cursor, in desktop pixels
    trackY: 0,
    // No touch has ended yet: a mouse click in the page's first half second
    // is the user's, not one the browser made up after a tap.
    lastEnd: -Infinity,
    longPressTimer: null,
    // Set with the mouse-button chooser (below).
    activeButton: BTN_LEFT,
    buttonSticky: false,
    dragLock: false,
    scrollMode: false,
  };

  // Whether a mouse event is one the browser made up after a touch.
  function synthesizedMouse() {
    return performance.now() - touch.lastEnd < SYNTH_MOUSE_GUARD_MS;
  }

  function centreTrackpad() {
    touch.trackX = Math.floor(shared.desktopW / 2);
    touch.trackY = Math.floor(shared.desktopH / 2);
  }

  function onlyTouch() {
    return touch.points.values().next().value;
  }

  function fingerDistance() {
    const [a, b] = Array.from(touch.points.values());
    return Math.hypot(a.x - b.x, a.y - b.y);
  }

  function fingerMeanY() {
    const [a, b] = Array.from(touch.points.values());
    return (a.y + b.y) / 2;
  }

  function armLongPress() {
    cancelLongPress();
    touch.longPressTimer = setTimeout(() => {
      touch.longPressTimer = null;
      const t = onlyTouch();
      if (!t || touch.points.size !== 1) return;
      const p = desktopPos(t.x, t.y);
      click(p.x, p.y, BTN_RIGHT);
      touch.gesture = 'consumed';
    }, LONG_PRESS_MS);
  }

  function cancelLongPress() {
    if (touch.longPressTimer !== null) {
      clearTimeout(touch.longPressTimer);
      touch.longPressTimer = null;
    }
  }

  function trackpadCursor() {
    placeCursor(Math.round(touch.trackX), Math.round(touch.trackY), buttonHeld(BTN_LEFT));
  }

  function tapAt(x, y) {
    if (touch.activeButton === BTN_LEFT && !touch.buttonSticky && touch.dragLock) {
      toggleButton(x, y, BTN_LEFT);
      return;
    }
    const now = performance.now();
    const near = Math.hypot(x - touch.lastTapX, y - touch.lastTapY) <= DOUBLE_TAP_PX;
    // The first tap has clicked already, so the second is one more click:
    // the remote makes the double click of the two, as of a mouse. (Two more
    // clicks here would be a triple click.) It lands where the first did, so
    // that a finger's slight shift does not split the pair.
    const second = now - touch.lastTapTime < DOUBLE_TAP_MS && near;
    if (second) {
      click(touch.lastTapX, touch.lastTapY, touch.activeButton);
      touch.lastTapTime = 0;
    } else {
      click(x, y, touch.activeButton);
      touch.lastTapTime = now;
      touch.lastTapX = x;
      touch.lastTapY = y;
    }
  }

  canvas.addEventListener(
    'touchstart',
    (e) => {
      e.preventDefault();
      const now = performance.now();
      for (const t of e.changedTouches) {
        touch.points.set(t.identifier, {
          x: t.clientX,
          y: t.clientY,
          sx: t.clientX,
          sy: t.clientY,
          st: now,
          lx: t.clientX,
          ly: t.clientY,
        });
      }
      const n = touch.points.size;
      if (n === 1) {
        touch.tapSuppressed = false;
        const t = onlyTouch();
        if (touchModeSel.value === 'trackpad') {
          touch.gesture = 'trackpad';
          trackpadCursor();
        } else {
          touch.gesture = 'tap-pending';
          const p = desktopPos(t.x, t.y);
          sendMouse(p.x, p.y);
          if (!touch.dragLock) armLongPress();
        }
      } else if (n === 2) {
        cancelLongPress();
        touch.pinchStartDist = fingerDistance();
        touch.pinchStartScale = shared.viewScale;
        touch.scrollRefY = fingerMeanY();
        touch.gesture = 'two-finger-pending';
      } else if (n === 3) {
        cancelLongPress();
        touch.gesture = 'three-finger-pending';
      }
    },
    { passive: false },
  );

  canvas.addEventListener(
    'touchmove',
    (e) => {
      e.preventDefault();
      for (const t of e.changedTouches) {
        const rec = touch.points.get(t.identifier);
        if (rec) {
          rec.x = t.clientX;
          rec.y = t.clientY;
        }
      }
      const n = touch.points.size;
      if (n === 1) {
        const t = onlyTouch();
        if (touch.gesture === 'trackpad') {
          touch.trackX = clamp(touch.trackX + (t.x - t.lx) * TRACKPAD_SPEED, 0, shared.desktopW);
          touch.trackY = clamp(touch.trackY + (t.y - t.ly) * TRACKPAD_SPEED, 0, shared.desktopH);
          t.lx = t.x;
          t.ly = t.y;
          trackpadCursor();
          sendMouse(Math.round(touch.trackX), Math.round(touch.trackY));
        } else if (touch.gesture === 'tap-pending') {
          if (Math.hypot(t.x - t.sx, t.y - t.sy) > TAP_MOVE_PX) {
            cancelLongPress();
            if (touch.scrollMode) {
              touch.gesture = 'scroll';
              touch.scrollRefY = t.y;
            } else {
              touch.gesture = 'drag';
              if (!buttonHeld(touch.activeButton)) {
                const p = desktopPos(t.x, t.y);
                pressButton(p.x, p.y, touch.activeButton);
              }
            }
          }
        } else if (touch.gesture === 'drag') {
          const p = desktopPos(t.x, t.y);
          sendMouse(p.x, p.y);
        } else if (touch.gesture === 'scroll') {
          const ticks = Math.round(-(t.y - touch.scrollRefY) / SCROLL_STEP_PX);
          if (ticks) {
            const p = desktopPos(t.x, t.y);
            sendMouse(p.x, p.y, ticks);
            touch.scrollRefY = t.y;
          }
        }
      } else if (n === 2) {
        const dist = fingerDistance();
        const meanY = fingerMeanY();
        const base = Math.max(touch.pinchStartDist, 1);
        if (touch.gesture === 'two-finger-pending') {
          if (Math.abs(dist - touch.pinchStartDist) > PINCH_THRESHOLD * base) {
            touch.gesture = 'pinch';
          } else if (Math.abs(meanY - touch.scrollRefY) > SCROLL_START_PX) {
            touch.gesture = 'scroll';
            touch.scrollRefY = meanY;
          }
        }
        if (touch.gesture === 'pinch') {
          applyScale(clamp((touch.pinchStartScale * dist) / base, ZOOM_MIN, ZOOM_MAX));
        } else if (touch.gesture === 'scroll') {
          const ticks = Math.round(-(meanY - touch.scrollRefY) / SCROLL_STEP_PX);
          if (ticks) {
            const [a, b] = Array.from(touch.points.values());
            const p = desktopPos((a.x + b.x) / 2, (a.y + b.y) / 2);
            sendMouse(p.x, p.y, ticks);
            touch.scrollRefY = meanY;
          }
        }
      }
    },
    { passive: false },
  );

  // A two-finger tap right-clicks where the pointer is, not under the fingers.
  function rightClickAtPointer() {
    const at = pointerAt();
    click(at.x, at.y, BTN_RIGHT);
  }

  function touchEnded(e) {
    e.preventDefault();
    const lifted = e.changedTouches[0];
    const liftedRec = lifted ? touch.points.get(lifted.identifier) : undefined;
    for (const t of e.changedTouches) touch.points.delete(t.identifier);
    cancelLongPress();
    touch.lastEnd = performance.now();
    const n = touch.points.size;
    if (n === 0) {
      const p = lifted ? desktopPos(lifted.clientX, lifted.clientY) : pointerAt();
      switch (touch.gesture) {
        case 'tap-pending':
          if (!touch.tapSuppressed) tapAt(p.x, p.y);
          break;
        case 'trackpad':
          // A short touch that barely moved is a tap at the trackpad cursor.
          if (
            liftedRec &&
            Math.hypot(liftedRec.x - liftedRec.sx, liftedRec.y - liftedRec.sy) <= TAP_MOVE_PX &&
            touch.lastEnd - liftedRec.st < LONG_PRESS_MS
          ) {
            tapAt(Math.round(touch.trackX), Math.round(touch.trackY));
          }
          break;
        case 'drag':
          if (!touch.dragLock) releaseButton(p.x, p.y, touch.activeButton);
          break;
        case 'two-finger-pending':
          rightClickAtPointer();
          break;
        case 'three-finger-pending':
          click(p.x, p.y, BTN_MIDDLE);
          break;
        default:
          break;
      }
      touch.gesture = 'none';
      touch.tapSuppressed = false;
      if (touchModeSel.value === 'trackpad') placeCursor(Math.round(touch.trackX), Math.round(touch.trackY), false);
    } else if (n === 1) {
      if (touch.gesture === 'pinch') {
        // The remaining finger may go on to drag, but lifting it is no tap:
        // the user was zooming, not clicking.
        touch.gesture = 'tap-pending';
        touch.tapSuppressed = true;
        const t = onlyTouch();
        const p = desktopPos(t.x, t.y);
        sendMouse(p.x, p.y);
      } else if (touch.gesture === 'scroll') {
        touch.gesture = 'tap-pending';
        touch.tapSuppressed = true;
      } else if (touch.gesture === 'two-finger-pending') {
        rightClickAtPointer();
        touch.gesture = 'none';
      }
    }
  }

  canvas.addEventListener('touchend', touchEnded, { passive: false });

  canvas.addEventListener(
    'touchcancel',
    (e) => {
      e.preventDefault();
      touch.points.clear();
      cancelLongPress();
      touch.gesture = 'none';
      touch.tapSuppressed = false;
      touch.lastEnd = performance.now();
      releaseAllButtons();
    },
    { passive: false },
  );

  // ---------------------------------------------------------------------
  // Mouse-button chooser: the settings of touch input

  phonePanel(mouseModeBtn, mousePanel, fnPanel, (btn) => {
    if (btn.dataset.button) {
      touch.activeButton = Number(btn.dataset.button);
      touch.buttonSticky = true;
      for (const b of mousePanel.querySelectorAll('button[data-button]')) {
        b.classList.toggle('active', b === btn);
      }
    } else if (btn === dragLockBtn) {
      touch.dragLock = !touch.dragLock;
      dragLockBtn.textContent = 'Drag lock: ' + (touch.dragLock ? 'on' : 'off');
      dragLockBtn.classList.toggle('active', touch.dragLock);
      if (!touch.dragLock) releaseAllButtons();
    } else if (btn === scrollModeBtn) {
      touch.scrollMode = !touch.scrollMode;
      scrollModeBtn.textContent = 'Scroll mode: ' + (touch.scrollMode ? 'on' : 'off');
      scrollModeBtn.classList.toggle('active', touch.scrollMode);
    }
  });

  // ---------------------------------------------------------------------
  // Physical keyboard

  const keys = {
    intercepted: new Set(), // codes of presses handled here, whose release sends nothing
    down: new Map(), // code -> key of presses sent and not yet released
  };

  // Key values of the modifiers, which change what a key held with them does.
  const MODIFIER_KEYS = new Set(['Control', 'Alt', 'AltGraph', 'Shift', 'Meta', 'OS']);

  // What the key gives on a US layout, unshifted and shifted, by code: a key
  // that prints something else (another layout, a dead key's result) is
  // typed as its text, since the remote keyboard maps by position.
  const US_CHARS = (() => {
    const m = new Map([
      ['Backquote', '`~'], ['Minus', '-_'], ['Equal', '=+'], ['BracketLeft', '[{'],
      ['BracketRight', ']}'], ['Backslash', '\\|'], ['Semicolon', ';:'], ['Quote', '\'"'],
      ['Comma', ',<'], ['Period', '.>'], ['Slash', '/?'], ['Space', '  '],
      ['NumpadDivide', '//'], ['NumpadMultiply', '**'], ['NumpadSubtract', '--'],
      ['NumpadAdd', '++'], ['NumpadDecimal', '..'], ['NumpadEqual', '=='],
    ]);
    const shiftedDigits = ')!@#$%^&*(';
    for (let d = 0; d <= 9; d++) {
      m.set('Digit' + d, String(d) + shiftedDigits[d]);
      m.set('Numpad' + d, String(d) + String(d));
    }
    for (let c = 65; c <= 90; c++) {
      const up = String.fromCharCode(c);
      m.set('Key' + up, up.toLowerCase() + up);
    }
    return m;
  })();

  function isFormField(target) {
    if (!target || !target.tagName) return false;
    const tag = target.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable;
  }

  function heldModifiers(e) {
    return { ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey };
  }

  function shortcut(e, letter) {
    return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === letter;
  }

  // The text a press types where its position would type something else,
  // or ''. Shortcuts (Ctrl, Alt, Meta held) keep going by position; AltGr
  // reads as Ctrl+Alt on some systems, and what it gives is text.
  function layoutText(e) {
    const altGr = e.getModifierState && e.getModifierState('AltGraph');
    if ((e.ctrlKey || e.altKey || e.metaKey) && !altGr) return '';
    const chars = Array.from(e.key);
    if (chars.length !== 1 || chars[0] < ' ' || chars[0] === '\x7f') return '';
    const us = US_CHARS.get(e.code);
    return us && us.includes(e.key) ? '' : e.key;
  }

  // Flags of the modifiers the page holds on the remote.
  function remoteFlags() {
    const f = { ctrl: false, alt: false, shift: false, meta: false };
    for (const key of keys.down.values()) {
      if (key === 'Control') f.ctrl = true;
      if (key === 'Alt') f.alt = true;
      if (key === 'Shift') f.shift = true;
      if (key === 'Meta' || key === 'OS') f.meta = true;
    }
    return f;
  }

  // Runs send with no modifier held on the remote but `keep`, pressing the
  // others again after: typed text and shortcuts must not pick up the
  // modifiers the user holds on the page (Ctrl+V would type control
  // characters). The release is sent before and the press after in one go,
  // so the keys' own releases later still match.
  function withModifiersUp(keep, send) {
    const released = [];
    for (const [code, key] of keys.down) {
      if (MODIFIER_KEYS.has(key) && key !== keep) released.push([code, key]);
    }
    for (const [code, key] of released) {
      keys.down.delete(code);
      sendKey(key, code, false, remoteFlags());
    }
    send();
    for (const [code, key] of released) {
      keys.down.set(code, key);
      sendKey(key, code, true, remoteFlags());
    }
  }

  // Copy and cut go to the remote as Ctrl and the letter, so that the remote
  // application copies (and Ctrl+C interrupts a terminal program); the
  // remote clipboard then comes to the browser.
  function remoteShortcut(letter, code) {
    const ctrlHeld = remoteFlags().ctrl;
    withModifiersUp('Control', () => {
      if (ctrlHeld) {
        sendKey(letter, code, true, remoteFlags());
        sendKey(letter, code, false, remoteFlags());
      } else {
        tapWithModifiers(CTRL_ONLY, letter, code);
      }
    });
    awaitRemoteCopy();
  }

  window.addEventListener('keydown', (e) => {
    if (isFormField(e.target)) return;
    const copy = shortcut(e, 'c');
    const cut = shortcut(e, 'x');
    const paste = shortcut(e, 'v');
    e.preventDefault();
    if (copy || cut || paste) {
      if (e.repeat) return;
      keys.intercepted.add(e.code);
      if (paste) {
        pasteToRemote();
        return;
      }
      remoteShortcut(copy ? 'c' : 'x', copy ? 'KeyC' : 'KeyX');
      return;
    }
    // An input method at work, or a dead key waiting for the next: their
    // text comes with the composition's end or the next press.
    if (e.isComposing || e.key === 'Process' || e.key === 'Dead') {
      keys.intercepted.add(e.code);
      return;
    }
    const text = layoutText(e);
    if (text) {
      keys.intercepted.add(e.code);
      withModifiersUp(null, () => sendText(text));
      return;
    }
    if (e.repeat) return;
    keys.down.set(e.code, e.key);
    sendKey(e.key, e.code, true, heldModifiers(e));
  });

  window.addEventListener('keyup', (e) => {
    // Only a press the remote saw gets its release, wherever the focus is
    // now: Enter in the token field hides the field before its release
    // comes, and a key held as the focus moves into a field must not stay
    // down on the remote.
    const sent = keys.down.has(e.code);
    if (isFormField(e.target) && !sent) return;
    e.preventDefault();
    if (keys.intercepted.delete(e.code) || !sent) return;
    keys.down.delete(e.code);
    sendKey(e.key, e.code, false, heldModifiers(e));
  });

  // Text composed by an input method; the page's own fields keep theirs.
  window.addEventListener('compositionend', (e) => {
    if (isFormField(e.target)) return;
    if (e.data) withModifiersUp(null, () => sendText(e.data));
  });

  // Keys still held when the page loses focus (Alt+Tab away, say) would
  // never see their release; let them go on the remote.
  function releaseHeldKeys() {
    for (const [code, key] of keys.down) sendKey(key, code, false, {});
    keys.down.clear();
    keys.intercepted.clear();
  }

  window.addEventListener('blur', releaseHeldKeys);

  // ---------------------------------------------------------------------
  // Clipboard

  const clip = {
    // A copy asked of the remote, whose answer goes to the browser clipboard.
    pendingCopy: false,
    pendingSel: 'clipboard',
    // Last clipboard text seen per selection on the poll transport, which
    // repeats the remote clipboard in every answer.
    remote: { clipboard: undefined, primary: undefined },
    // After the copy key went to the remote: the timer that asks for the
    // clipboard if the remote application does not change it first.
    copyWait: null,
  };

  // How long a copy waits for the remote application to take the clipboard
  // before the page asks for what it holds.
  const COPY_WAIT_MS = 500;

  function awaitRemoteCopy() {
    clearTimeout(clip.copyWait);
    clip.copyWait = setTimeout(() => {
      clip.copyWait = null;
      startCopy('clipboard');
    }, COPY_WAIT_MS);
  }

  // Whether a change of the selection is the copy the page waits for.
  function takeCopyWait(sel) {
    if (clip.copyWait === null || sel !== 'clipboard') return false;
    clearTimeout(clip.copyWait);
    clip.copyWait = null;
    return true;
  }

  // The selection whose copy the next poll asks for, or null.
  function copyAwaited() {
    return clip.pendingCopy ? clip.pendingSel : null;
  }

  function sendClipboard(text) {
    sendJSON({ type: 'clipboard', text: text, selection: 'clipboard' });
  }

  function clipboardAPI() {
    return navigator.clipboard && navigator.clipboard.readText ? navigator.clipboard : null;
  }

  function writeBrowserClipboard(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).catch(() => {});
    }
  }

  function setClipText(text) {
    if (clipText.value !== text) clipText.value = text;
  }

  function startCopy(selection) {
    clip.pendingCopy = true;
    clip.pendingSel = selection;
    if (!shared.usePoll) sendJSON({ type: 'clipboard_request', selection: selection });
  }

  function writeRemoteTextLocally(text) {
    writeBrowserClipboard(text);
    setClipText(text);
  }

  function incomingClipboard(text) {
    setClipText(text);
    // Phone input methods answer clipboard changes with pop-ups that steal
    // focus, so touch devices only show the text.
    if (!touchDevice) writeBrowserClipboard(text);
  }

  function handleClipboardMsg(msg) {
    const text = String(msg.text || '');
    const sel = msg.selection || 'clipboard';
    if (takeCopyWait(sel)) {
      writeRemoteTextLocally(text);
      return;
    }
    if (!shared.usePoll && clip.pendingCopy && sel === clip.pendingSel) {
      clip.pendingCopy = false;
      writeRemoteTextLocally(text);
      return;
    }
    incomingClipboard(text);
  }

  // Every poll answer repeats the remote clipboard, so only a change counts
  // as an incoming clipboard message (as the WebSocket pushes changes only);
  // otherwise each answer would overwrite whatever the user copied locally.
  // The first text seen only fills the text area.
  function handlePollClip(text, sel, primeOnly) {
    const key = sel === 'primary' ? 'primary' : 'clipboard';
    if (!primeOnly && clip.pendingCopy && (!sel || sel === clip.pendingSel)) {
      clip.pendingCopy = false;
      clip.remote[key] = text;
      writeRemoteTextLocally(text);
      return;
    }
    const before = clip.remote[key];
    clip.remote[key] = text;
    if (before === undefined) {
      setClipText(text);
    } else if (before !== text) {
      if (takeCopyWait(key)) {
        writeRemoteTextLocally(text);
      } else {
        incomingClipboard(text);
      }
    }
  }

  // The browser clipboard's text; the text area's where there is no
  // clipboard to read or reading it is refused.
  async function pasteToRemote() {
    const api = clipboardAPI();
    let text;
    try {
      text = api ? await api.readText() : clipText.value;
    } catch (e) {
      text = clipText.value;
    }
    if (text) withModifiersUp(null, () => sendText(text));
  }

  clipSend.addEventListener('click', () => {
    sendClipboard(clipText.value);
  });

  window.addEventListener('focus', async () => {
    const api = clipboardAPI();
    if (!api) return;
    try {
      const text = await api.readText();
      if (text && text !== clipText.value) {
        sendClipboard(text);
      }
    } catch (e) {
      /* reading refused: nothing to offer */
    }
  });

  // ---------------------------------------------------------------------
  // Sticky modifiers and key taps

  // Modifiers armed on the function panel for the next key tap.
  const sticky = { ctrl: false, alt: false, shift: false, meta: false };

  function anySticky() {
    return sticky.ctrl || sticky.alt || sticky.shift || sticky.meta;
  }

  function toggleSticky(flag) {
    sticky[flag] = !sticky[flag];
    updateModifierUI();
  }

  function updateModifierUI() {
    for (const btn of fnPanel.querySelectorAll('button[data-mod]')) {
      btn.classList.toggle('active', sticky[btn.dataset.mod]);
    }
    const names = MODIFIERS.filter((m) => sticky[m.flag]).map((m) => m.label);
    if (names.length) {
      modBadge.textContent = names.join('+');
      modBadge.classList.remove('hidden');
    } else {
      modBadge.classList.add('hidden');
    }
  }

  // A key tapped with modifiers carries them as flags and also presses them
  // around the key, so that they take effect on desktops whose input sink
  // goes by key codes alone.
  function tapWithModifiers(mods, key, code) {
    const flags = { ctrl: false, alt: false, shift: false, meta: false };
    for (const m of mods) {
      flags[m.flag] = true;
      sendKey(m.key, m.code, true, flags);
    }
    sendKey(key, code, true, flags);
    sendKey(key, code, false, flags);
    for (const m of mods.slice().reverse()) {
      flags[m.flag] = false;
      sendKey(m.key, m.code, false, flags);
    }
  }

  // A key tap with the armed modifiers, which are then disarmed.
  function keyTap(key, code) {
    tapWithModifiers(MODIFIERS.filter((m) => sticky[m.flag]), key, code);
    sticky.ctrl = sticky.alt = sticky.shift = sticky.meta = false;
    updateModifierUI();
  }

  // Physical key code of a character typed on the soft keyboard.
  function codeForChar(ch) {
    if (/^[a-z]$/i.test(ch)) return 'Key' + ch.toUpperCase();
    if (/^[0-9]$/.test(ch)) return 'Digit' + ch;
    if (ch === ' ') return 'Space';
    return '';
  }

  // ---------------------------------------------------------------------
  // Soft keyboard (input diffing; phone keyboards do not report Backspace
  // and Enter reliably as key events)

  const softKb = {
    composing: false, // an input method is composing: its input waits
    last: '', // the input's text after the last change handled
  };

  function kbReset() {
    kbInput.value = KB_PLACEHOLDER;
    softKb.last = KB_PLACEHOLDER;
    try {
      kbInput.setSelectionRange(kbInput.value.length, kbInput.value.length);
    } catch (e) {
      /* not focusable right now */
    }
  }

  function stripPlaceholder(s) {
    return s.split(KB_PLACEHOLDER).join('');
  }

  function showSoftKeyboard() {
    fnPanel.classList.add('hidden');
    kbInput.classList.add('visible');
    kbInput.focus({ preventScroll: true });
    kbReset();
  }

  function hideSoftKeyboard() {
    kbInput.blur();
    kbInput.classList.remove('visible');
  }

  kbInput.addEventListener('compositionstart', () => {
    softKb.composing = true;
  });

  kbInput.addEventListener('compositionend', (e) => {
    softKb.composing = false;
    const text = stripPlaceholder(e.data || '');
    if (text) sendText(text);
    kbReset();
  });

  kbInput.addEventListener('input', (e) => {
    if (softKb.composing || e.isComposing) return;
    const v = kbInput.value;
    const p = softKb.last;
    const nl = v.indexOf('\n');
    if (nl >= 0) {
      const before = v.slice(0, nl);
      if (before !== '' && before !== KB_PLACEHOLDER && before !== p) {
        const added = stripPlaceholder(before.length > p.length ? before.slice(p.length) : before);
        if (added) sendText(added);
      }
      const enters = v.split('\n').length - 1;
      for (let i = 0; i < enters; i++) keyTap('Enter', 'Enter');
      kbReset();
    } else if (v.length < p.length) {
      for (let i = 0; i < p.length - v.length; i++) keyTap('Backspace', 'Backspace');
      kbReset();
    } else if (v.length > p.length) {
      const added = stripPlaceholder(v.slice(p.length));
      if (added) {
        if (anySticky() && Array.from(added).length === 1) {
          keyTap(added.toLowerCase(), codeForChar(added));
        } else {
          sendText(added);
        }
      }
      kbReset();
    } else if (v !== p) {
      kbReset();
    }
  });

  const KB_TAP_KEYS = new Set(['Tab', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Escape']);

  kbInput.addEventListener('keydown', (e) => {
    if (softKb.composing || e.isComposing) return;
    if (KB_TAP_KEYS.has(e.key)) {
      e.preventDefault();
      keyTap(e.key, e.key);
    }
  });

  kbInput.addEventListener('blur', () => {
    setTimeout(() => {
      if (document.activeElement !== kbInput) kbInput.classList.remove('visible');
    }, KB_HIDE_DELAY_MS);
  });

  kbBtn.addEventListener('click', showSoftKeyboard);

  // ---------------------------------------------------------------------
  // Function-key panel

  // The phone bar's two panels (this one and the mouse-button chooser): the
  // opener shows or hides its panel and puts the other one and the soft
  // keyboard away; a panel's close button hides it, and its other buttons go
  // to `pick`.
  function phonePanel(opener, panel, other, pick) {
    opener.addEventListener('click', () => {
      hideSoftKeyboard();
      other.classList.add('hidden');
      panel.classList.toggle('hidden');
    });
    panel.addEventListener('click', (e) => {
      const btn = e.target.closest('button');
      if (!btn) return;
      if (btn.classList.contains('close')) {
        panel.classList.add('hidden');
      } else {
        pick(btn);
      }
    });
  }

  phonePanel(fnBtn, fnPanel, mousePanel, (btn) => {
    if (btn.dataset.mod) {
      toggleSticky(btn.dataset.mod);
    } else if (btn.dataset.key) {
      keyTap(btn.dataset.key, btn.dataset.key);
    }
  });

  // ---------------------------------------------------------------------
  // Zoom, touch mode, menu, fullscreen, quality and mode

  zoomBtn.addEventListener('click', () => {
    applyScale(shared.viewScale === 1 ? 2 : shared.viewScale === 2 ? 0.5 : 1);
  });

  resetZoomBtn.addEventListener('click', () => applyScale(1));

  touchModeSel.addEventListener('change', () => {
    if (touchModeSel.value === 'trackpad') {
      centreTrackpad();
      trackpadCursor();
      cursorEl.classList.remove('hidden');
    } else {
      cursorEl.classList.add('hidden');
    }
  });

  menuBtn.addEventListener('click', () => menuPanel.classList.toggle('hidden'));

  // Pointer events still arrive where touch handlers suppress the clicks.
  document.addEventListener('pointerdown', (e) => {
    if (menuPanel.classList.contains('hidden')) return;
    if (menuPanel.contains(e.target) || menuBtn.contains(e.target)) return;
    menuPanel.classList.add('hidden');
  });

  clipBtn.addEventListener('click', () => clipboardBar.classList.toggle('hidden'));

  fsBtn.addEventListener('click', () => {
    const d = document;
    const el = d.documentElement;
    if (d.fullscreenElement || d.webkitFullscreenElement) {
      (d.exitFullscreen || d.webkitExitFullscreen).call(d);
    } else {
      const enter = el.requestFullscreen || el.webkitRequestFullscreen;
      if (enter) {
        const r = enter.call(el);
        if (r && r.catch) r.catch(() => {});
      }
    }
  });

  function pairSelects(a, b, onChange) {
    a.addEventListener('change', () => {
      b.value = a.value;
      onChange(a.value);
    });
    b.addEventListener('change', () => {
      a.value = b.value;
      onChange(b.value);
    });
  }

  pairSelects(qualitySel, qualityInline, (v) => {
    shared.qualityChosen = true;
    sendJSON({ type: 'quality', quality: Number(v) });
  });

  // The preset a session started at, when the user has not picked one.
  function showServerQuality(q) {
    if (shared.qualityChosen || !(q >= 1 && q <= 3)) return;
    qualitySel.value = String(q);
    qualityInline.value = String(q);
  }
  pairSelects(modeSel, modeInline, () => reconnect());

  reconnectBtn.addEventListener('click', reconnect);

  // The entered token goes into the page's address too, so that a reload
  // or a bookmark keeps it; then the page connects again with it.
  tokenForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const entered = tokenInput.value.trim();
    if (entered === '') return;
    token = entered;
    tokenInput.value = '';
    params.set('token', token);
    history.replaceState(null, '', location.pathname + '?' + params.toString() + location.hash);
    reconnect();
  });

  connect();
})();
