// The real jexutility for end-to-end tests of its pages: a private JEX_ROOT,
// virtual drives with cartridges (mounted by the real mount program when
// asked), the real daemon and operations program, an Xvfb display of its
// own, and the program with its web view's remote-debugging port, driven
// with playwright-core over CDP.
//
//   const { Rig } = require('./harness');
//   const rig = new Rig('my-test');                 // names the screenshots
//   if (rig.skipReason()) return t.skip(rig.skipReason());
//   try {
//     await rig.start({ drives: [{ product: 'QRS-K850U', serial: 'GA0001', mount: true }] });
//     await rig.page.click('#tab-log');             // playwright Page
//     await rig.shot('log');                        // <test-output>/gui_e2e/my-test-log.png
//     await rig.restartProgram({ locale: 'de_DE.UTF-8' });
//   } finally {
//     await rig.stop();                             // kills, unmounts, removes everything
//   }
//
// Programs come from the environment ctest sets (see CMakeLists.txt). Every
// wait polls with a generous deadline; nothing depends on the machine's speed.
'use strict';
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const http = require('http');
const { spawn, spawnSync } = require('child_process');

const NM = process.env.GUI_E2E_NODE_MODULES;
const PW = path.join(NM || '', 'playwright-core');
const SHOTS = process.env.GUI_E2E_SHOTS || path.join(os.tmpdir(), 'gui_e2e-shots');
const WAIT = 60000;
const BIN = {
  program: process.env.GUI_E2E_JEXUTILITY,
  daemon: process.env.GUI_E2E_JEXUTILITYD,
  tool: process.env.GUI_E2E_TOOL,
  driveAll: process.env.GUI_E2E_DRIVE_ALL,
  driveAdd: process.env.GUI_E2E_DRIVE_ADD,
  vdrive: process.env.GUI_E2E_VDRIVE,
  mount: process.env.GUI_E2E_MOUNT,
  desktopMount: process.env.GUI_E2E_DESKTOP_MOUNT,
  xwin: process.env.GUI_E2E_XWIN
};
const WINDOW_TITLE = 'Lumivault Utility';
// The eight languages of the pages, as a desktop session names them.
const LOCALES = ['de_DE.UTF-8', 'en_US.UTF-8', 'es_ES.UTF-8', 'fr_FR.UTF-8', 'ja_JP.UTF-8', 'ko_KR.UTF-8',
  'zh_CN.UTF-8', 'zh_TW.UTF-8'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A bound on a wait that does not keep the test process alive once done.
const timeLimit = (ms) => new Promise((r) => setTimeout(r, ms).unref());

async function waitFor(what, fn, ms = WAIT) {
  const deadline = Date.now() + ms;
  for (;;) {
    let v;
    try { v = await fn(); } catch (e) { v = undefined; }
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(200);
  }
}

// A port nobody listens on right now: the kernel picks it.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// The process that listens on 127.0.0.1:port, from the kernel's tables.
function listenerOwnedBy(port, pid) {
  let inode = null;
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[1] === '0100007F:' + hex && f[3] === '0A') inode = f[9];
  }
  if (!inode) return false;
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`; } catch (e) { return false; }
    });
  } catch (e) { return false; }
}

function getJson(port, p) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, timeout: 10000 }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// A relay between playwright and the web view's DevTools endpoint. The web
// view's engine has no browser-context management, so the one call playwright
// makes of it for the default context is answered here as done.
const ANSWERED_HERE = new Set(['Browser.setDownloadBehavior']);
async function startCdpRelay(upstreamPort) {
  const { ws: WebSocket, wsServer: WebSocketServer } = require(path.join(PW, 'lib/utilsBundle'));
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    try {
      const up = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: upstreamPort, path: req.url, timeout: 10000 }, (r) => {
          let b = '';
          r.on('data', (d) => { b += d; });
          r.on('end', () => resolve({ status: r.statusCode, body: b }));
        }).on('error', reject);
      });
      const body = up.body.split(`127.0.0.1:${upstreamPort}`).join(`127.0.0.1:${server.address().port}`);
      res.writeHead(up.status, { 'content-type': 'application/json' });
      res.end(body);
    } catch (e) {
      res.writeHead(502);
      res.end(String(e));
    }
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (client) => {
      const up = new WebSocket(`ws://127.0.0.1:${upstreamPort}${req.url}`,
        { perMessageDeflate: false, maxPayload: 512 * 1024 * 1024 });
      sockets.add(client);
      sockets.add(up);
      const pending = [];
      up.on('open', () => { for (const m of pending.splice(0)) up.send(m); });
      up.on('message', (data) => { if (client.readyState === 1) client.send(data.toString()); });
      client.on('message', (data) => {
        const text = data.toString();
        let m = {};
        try { m = JSON.parse(text); } catch (e) { /* passed on as it is */ }
        if (ANSWERED_HERE.has(m.method)) {
          client.send(JSON.stringify({ id: m.id, sessionId: m.sessionId, result: {} }));
          return;
        }
        if (up.readyState === 1) up.send(text); else pending.push(text);
      });
      const closeBoth = () => { try { client.close(); } catch (e) {} try { up.close(); } catch (e) {} };
      client.on('close', closeBoth);
      up.on('close', closeBoth);
      up.on('error', closeBoth);
      client.on('error', closeBoth);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    close: () => {
      for (const s of sockets) { try { s.terminate(); } catch (e) {} }
      server.close();
    }
  };
}

// A child in a process group of its own that dies with this test process.
function startChild(argv, opts) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', ...argv],
    Object.assign({ detached: true, stdio: ['ignore', 'pipe', 'pipe'] }, opts));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.on('error', () => {});
  return child;
}

async function stopChild(child, graceMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const group = (sig) => { try { process.kill(-child.pid, sig); } catch (e) { /* gone */ } };
  group('SIGTERM');
  const done = await Promise.race([child.exited.then(() => true), timeLimit(graceMs).then(() => false)]);
  if (!done) {
    group('SIGKILL');
    await Promise.race([child.exited, timeLimit(30000)]);
  }
  group('SIGKILL');  // anything it started and left in its group
}

function logTo(child, file) {
  const out = fs.createWriteStream(file, { flags: 'a', mode: 0o600 });
  child.stdout.pipe(out);
  child.stderr.pipe(out);
}

function mountsBelow(prefix) {
  return fs.readFileSync('/proc/mounts', 'utf8').split('\n').map((l) => l.split(' ')[1])
    .filter((m) => m && m.startsWith(prefix + '/'));
}

// Processes whose command line names something below prefix.
function processesBelow(prefix) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || Number(d) === process.pid) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8');
      const state = fs.readFileSync(`/proc/${d}/stat`, 'utf8').replace(/^.*\) /, '')[0];
      if (state !== 'Z' && cmd.split('\0').some((a) => a.startsWith(prefix))) out.push(Number(d));
    } catch (e) { /* ended meanwhile */ }
  }
  return out;
}

class Rig {
  constructor(name) {
    this.name = name;
    this.children = [];
    this.drives = [];
    this.errors = [];
    this.root = null;
  }

  // Why this machine cannot run the rig, or '' when it can.
  skipReason() {
    if (process.getuid() !== 0) return 'needs root (the daemon, loop block nodes and FUSE mounts)';
    if (!fs.existsSync('/dev/fuse')) return 'needs /dev/fuse';
    // ctest names the programs only once they are targets: one missing is a
    // broken build, not a host without a facility.
    for (const [k, v] of Object.entries(BIN)) if (!v || !fs.existsSync(v)) throw new Error(`program ${k} not built`);
    if (!NM || !fs.existsSync(PW)) return 'playwright-core not installed';
    if (spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) return 'needs Xvfb';
    return '';
  }

  // Everything up: drives, daemon, display, program, page.
  //   drives: [{ product, serial, revision, formatted, cartridge, capacity, mediumType,
  //              alarm: [main, sub], clockHours, mount }]
  //   firmware: text of JEXUtility.dat
  //   locale: LC_MESSAGES/LANG of the program (default C.UTF-8: English)
  async start(options = {}) {
    this.options = options;
    this.root = fs.mkdtempSync('/tmp/gui-e2e-');
    fs.chmodSync(this.root, 0o700);
    this.env = Object.assign({}, process.env, { JEX_ROOT: this.root });
    for (const d of ['tmp', 'run', 'usr/sbin', 'usr/bin', 'sbin', 'opt/qorv/jexudf', 'etc/qorv/jexudf', 'drives',
      'home', 'logs']) fs.mkdirSync(path.join(this.root, d), { recursive: true, mode: 0o700 });
    this.logs = path.join(this.root, 'logs');
    this.link(BIN.tool, '/usr/sbin/jexutility-tools');
    this.link(BIN.driveAll, '/usr/bin/jex-drive.all');
    this.link(BIN.driveAdd, '/usr/bin/jex-drive.add');
    this.link(BIN.mount, '/sbin/mount.jexudf');
    // The desktop's mount command, as the program runs it for the tool: the
    // arguments are recorded and the volume is mounted as a session would.
    const stub = this.hostPath('/usr/bin/udisksctl');
    fs.writeFileSync(stub, '#!/bin/sh\necho "$@" >> "$JEX_ROOT/tmp/udisksctl.args"\n' +
      `[ "$1 $2" = "mount -b" ] || exit 2\nexec '${BIN.desktopMount}' "$3"\n`, { mode: 0o700 });
    // gcore of a sanitizer build writes its whole shadow memory: tens of GB
    // and many minutes per program. The log export takes small images there.
    if (process.env.GUI_E2E_SANITIZED) {
      if (!Rig.saidGcore) {
        console.log(`gui_e2e: gcore stand-in: a core image of a ${process.env.GUI_E2E_SANITIZED}-sanitizer ` +
          'build holds its whole shadow memory');
        Rig.saidGcore = true;
      }
      fs.writeFileSync(this.hostPath('/usr/bin/gcore'), '#!/bin/sh\n[ "$1" = "-o" ] || exit 2\n' +
        'echo "core image of process $3" > "$2.$3"\n', { mode: 0o700 });
    }
    if (options.firmware !== undefined) fs.writeFileSync(this.hostPath('/opt/qorv/jexudf/JEXUtility.dat'), options.firmware);
    for (const spec of options.drives || []) await this.addDrive(spec);
    await this.startDaemon();
    await this.startDisplay();
    await this.startProgram({ locale: options.locale });
    return this;
  }

  hostPath(p) { return path.join(this.root, p); }

  link(target, at) {
    const p = this.hostPath(at);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.rmSync(p, { force: true });
    fs.symlinkSync(target, p);
  }

  run(argv, ms = 120000) {
    const r = spawnSync(argv[0], argv.slice(1), { env: this.env, encoding: 'utf8', timeout: ms });
    if (r.status !== 0) throw new Error(`${argv.join(' ')} exited ${r.status}: ${r.stderr}${r.stdout}`);
    return r.stdout;
  }

  // A virtual drive that serves until stop(), with its cartridge mounted by
  // the real mount program when spec.mount is set.
  async addDrive(spec) {
    const dir = path.join(this.root, 'drives', String(this.drives.length));
    const args = [BIN.vdrive, 'create', '--dir', dir, '--product', spec.product || 'QRS-K850U',
      '--serial', spec.serial || `GE${process.pid % 100000}${this.drives.length}`];
    if (spec.revision) args.push('--revision', spec.revision);
    if (spec.formatted) args.push('--formatted');
    if (spec.cartridge === false) args.push('--no-cartridge');
    if (spec.capacity) args.push('--capacity', String(spec.capacity));
    if (spec.mediumType) args.push('--medium-type', '0x' + spec.mediumType.toString(16));
    this.run(args);
    // Counters the drive keeps in its state: its alarm and its clock.
    const set = (key, value) => this.run([BIN.vdrive, 'set', '--dir', dir, key, value]);
    if (spec.alarm) {
      set('alarm', `${spec.alarm[0]},${spec.alarm[1]}`);
      set('alarm-level', '5');
    }
    if (spec.clockHours !== undefined) set('clock', String(spec.clockHours * 3600));
    const child = startChild([BIN.vdrive, 'start', '--dir', dir, '--block-node', '--foreground'], { env: this.env });
    this.children.push(child);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.pipe(fs.createWriteStream(path.join(this.logs, `drive${this.drives.length}.log`), { mode: 0o600 }));
    const line = await waitFor('the virtual drive', () => {
      if (child.exitCode !== null) throw new Error('the virtual drive ended: ' + out);
      return /^ready .*\n/m.test(out) && out.match(/^ready (\S+) (\S+) (\S+)/m);
    });
    if (line[3] !== 'block') throw new Error('the virtual drive has no block node: ' + out);
    const drive = { spec, dir, child, sg: line[1], block: line[2], serial: args[args.indexOf('--serial') + 1] };
    this.drives.push(drive);
    if (spec.mount) this.mountCartridge(drive);
    return drive;
  }

  // The cartridge mounted as the desktop would, through drive control.
  mountCartridge(drive) {
    this.run([BIN.desktopMount, drive.block]);
  }

  vdrive(drive, ...words) {
    return this.run([BIN.vdrive, words[0], '--dir', drive.dir, ...words.slice(1)]);
  }

  async startDaemon() {
    for (const p of [31400, 31401, 31402]) fs.rmSync(this.hostPath(`/tmp/jex_socket_${p}`), { force: true });
    this.daemon = startChild([BIN.daemon, '-debug'], { env: this.env });
    this.children.push(this.daemon);
    logTo(this.daemon, path.join(this.logs, 'daemon.log'));
    await waitFor('the daemon sockets', () => {
      if (this.daemon.exitCode !== null) throw new Error('the daemon ended');
      return fs.existsSync(this.hostPath('/tmp/jex_socket_31400')) && fs.existsSync(this.hostPath('/tmp/jex_socket_31402'));
    });
  }

  // An X display of our own: Xvfb picks a free number and writes it to fd 3.
  async startDisplay() {
    for (let attempt = 1; ; ++attempt) {
      const x = spawn('setpriv', ['--pdeathsig', 'KILL', '--', 'Xvfb', '-displayfd', '3', '-screen', '0', '1600x1000x24',
        '-nolisten', 'tcp'], { detached: true, stdio: ['ignore', 'pipe', 'pipe', 'pipe'], env: this.env });
      x.exited = new Promise((resolve) => x.once('exit', resolve));
      this.children.push(x);
      logTo(x, path.join(this.logs, 'xvfb.log'));
      let number = '';
      x.stdio[3].on('data', (d) => { number += d; });
      try {
        await waitFor('the Xvfb display', () => {
          if (x.exitCode !== null) throw new Error('Xvfb ended');
          return /^\d+\n/.test(number);
        }, 30000);
        this.display = ':' + number.trim();
        this.xvfb = x;
        return;
      } catch (e) {
        await stopChild(x);
        if (attempt >= 3) throw e;
      }
    }
  }

  programEnv(locale) {
    const env = Object.assign({}, this.env, {
      DISPLAY: this.display,
      HOME: this.hostPath('/home'),
      XDG_RUNTIME_DIR: this.hostPath('/run'),
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      // Xvfb has no GPU: the GL path renders in software anyway, uploading
      // the whole window as a new texture at every frame of an animation.
      // Under AddressSanitizer each such buffer is freshly mapped memory, the
      // main thread spends all its time on frames, and a click waits behind
      // them for minutes. Qt Quick's own software renderer paints in place.
      QT_QUICK_BACKEND: 'software',
      QTWEBENGINE_CHROMIUM_FLAGS: '--no-sandbox --disable-gpu --disable-background-networking ' +
        '--disable-component-update --disable-sync'
    });
    for (const k of ['WAYLAND_DISPLAY', 'LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'LANG', 'LOCPATH']) delete env[k];
    env.LANG = locale || 'C.UTF-8';
    env.LC_MESSAGES = env.LANG;
    if (locale && locale !== 'C.UTF-8') env.LOCPATH = this.locales([locale]);
    return env;
  }

  // The locales asked for, compiled into the rig's own folder (the system
  // may have none of them installed); answers the folder for LOCPATH.
  locales(names) {
    const dir = this.hostPath('/locales');
    fs.mkdirSync(dir, { recursive: true });
    for (const name of names) {
      if (fs.existsSync(path.join(dir, name))) continue;
      const [lang] = name.split('.');
      const r = spawnSync('localedef', ['-i', lang, '-f', 'UTF-8', path.join(dir, name)], { encoding: 'utf8', timeout: 300000 });
      // localedef answers 1 for warnings; the locale is made all the same.
      if (!fs.existsSync(path.join(dir, name, 'LC_MESSAGES'))) throw new Error(`localedef ${name}: ${r.stderr}`);
    }
    return dir;
  }

  // The same for a test that starts the program in many languages: all of
  // them compiled beforehand, a few localedef runs at a time.
  async prepareLocales(names, jobs = 3) {
    const dir = this.hostPath('/locales');
    fs.mkdirSync(dir, { recursive: true });
    const todo = names.filter((n) => !fs.existsSync(path.join(dir, n)));
    const worker = async () => {
      for (let name = todo.shift(); name; name = todo.shift()) {
        const out = path.join(dir, name);
        const child = spawn('localedef', ['-i', name.split('.')[0], '-f', 'UTF-8', out], { stdio: 'ignore' });
        const timer = setTimeout(() => child.kill('SIGKILL'), 300000);
        await new Promise((resolve) => { child.on('close', resolve); child.on('error', resolve); });
        clearTimeout(timer);
        // A failed one is left to locales(), which runs it again and says why.
        if (!fs.existsSync(path.join(out, 'LC_MESSAGES'))) fs.rmSync(out, { recursive: true, force: true });
      }
    };
    await Promise.all(Array.from({ length: jobs }, worker));
    return this.locales(names);
  }

  // The program with its DevTools endpoint on a port found free just before;
  // a clash (another process took the port) starts it again on another.
  async startProgram({ locale } = {}) {
    const env = this.programEnv(locale);
    for (let attempt = 1; ; ++attempt) {
      this.port = await freePort();
      env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${this.port}`;
      this.program = startChild([BIN.program], { env });
      this.children.push(this.program);
      logTo(this.program, path.join(this.logs, 'program.log'));
      try {
        await waitFor('the program\'s DevTools endpoint', async () => {
          if (this.program.exitCode !== null) throw new Error('the program ended');
          const list = await getJson(this.port, '/json/list');
          return listenerOwnedBy(this.port, this.program.pid) &&
            list.some((t) => t.type === 'page' && /index\.html$/.test(t.url));
        }, 120000);
        break;
      } catch (e) {
        await stopChild(this.program);
        if (attempt >= 3) throw new Error(`${e.message}\n${this.log('program.log')}`);
      }
    }
    await this.connect();
  }

  async connect() {
    const { chromium } = require(PW);
    this.relay = await startCdpRelay(this.port);
    this.browser = await chromium.connectOverCDP(`http://127.0.0.1:${this.relay.port}`, { timeout: WAIT });
    this.page = await waitFor('the page', () => {
      for (const c of this.browser.contexts()) for (const p of c.pages()) if (/index\.html$/.test(p.url())) return p;
      return null;
    });
    this.page.setDefaultTimeout(WAIT);
    this.page.on('pageerror', (e) => this.errors.push(String(e)));
    await this.page.waitForSelector('body[data-ready="true"]', { timeout: 120000 });
  }

  async disconnect() {
    if (this.browser) { try { await Promise.race([this.browser.close(), timeLimit(10000)]); } catch (e) {} }
    if (this.relay) this.relay.close();
    this.browser = this.relay = this.page = null;
  }

  async stopProgram() {
    await this.disconnect();
    await stopChild(this.program);
    this.program = null;
  }

  // A second start of the program beside the running one: its exit status.
  secondInstance() {
    const r = spawnSync(BIN.program, [], { env: this.programEnv(), encoding: 'utf8', timeout: 120000 });
    return r.status;
  }

  async restartProgram(opts = {}) {
    await this.stopProgram();
    await this.startProgram(opts);
  }

  // A page function polled until it answers true (the pages' content
  // security policy forbids the string evaluation playwright's own wait uses).
  async until(fn, arg, ms = WAIT) {
    const deadline = Date.now() + ms;
    for (;;) {
      let ok = false;
      try { ok = await this.page.evaluate(fn, arg); } catch (e) { ok = false; }
      if (ok) return;
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + fn.toString());
      await sleep(200);
    }
  }

  // The settings tab once its stored settings are shown: its controls take
  // no change before. A tab shown again keeps its old content until the new
  // one has loaded.
  async openSettings() {
    await this.page.click('#tab-setting');
    await this.page.waitForSelector('#setting-view', { state: 'visible' });
    await this.until(() => $('#jex-tabs .ui-tabs-loading').length === 0 && !$('#setting-defVolType').hasClass('disabled'));
  }

  async shot(name) {
    fs.mkdirSync(SHOTS, { recursive: true });
    const file = path.join(SHOTS, `${this.name}-${name}.png`);
    await this.page.screenshot({ path: file });
    return file;
  }

  // The whole display as X shows it (Qt's own windows included).
  screenGrab(name) {
    fs.mkdirSync(SHOTS, { recursive: true });
    const file = path.join(SHOTS, `${this.name}-${name}.png`);
    spawnSync('import', ['-display', this.display, '-window', 'root', file], { timeout: 60000 });
    return file;
  }

  // X windows: "close" asks a top-level window to close as a window manager
  // would; "key" types a key into the focused window; "list" names them.
  xwin(...args) {
    return spawnSync(BIN.xwin, args, { env: Object.assign({}, this.env, { DISPLAY: this.display }), encoding: 'utf8',
      timeout: 60000 });
  }

  // The recovery screen once the row whose text holds `name` says its file
  // was recovered: Close alone is open before the recovery starts too.
  async untilRecovered(name, ms) {
    await this.until((n) => $('.recoverFile-table tbody tr').toArray().some((r) => $(r).text().includes(n) &&
      $(r).children('td').eq(4).text() === localize('recoverFile-status-completed')) &&
      !$('.recoverFile-close').hasClass('footer-button-disabled'), name, ms);
  }

  // The program's next file choosers answered with the given paths, in order:
  // each call takes the next list.
  async choose(...lists) {
    await this.page.evaluate((ls) => {
      const bridge = wqdUtilityGlobal.bridge;
      const real = bridge.fileDialog;
      const queue = ls.slice();
      bridge.fileDialog = (cb) => {
        if (queue.length === 1) bridge.fileDialog = real;
        let closed = null;
        cb({ dialogClosed: { connect: (f) => { closed = f; } },
          showFileDialog: () => setTimeout(() => closed(queue.shift() || []), 0) });
      };
    }, lists);
  }

  // A click on the page that opens the program's file chooser. The chooser is
  // modal: while it is open the web view runs no task, so such a click only
  // ends once the chooser is closed. It is started here and awaited after the
  // chooser is answered.
  clickOpeningTheChooser(selector) {
    return this.page.click(selector, { noWaitAfter: true, timeout: 300000 });
  }

  // A window of the program's own (its file chooser) answered with one key, as
  // a person would: once the window is on the screen it is given the keyboard
  // and the key pressed while it holds the keyboard, again while it stays
  // open. A key is lost when it comes before the window is shown, or after
  // the main window took the keyboard back (the program drops keys for a
  // window its modal chooser blocks); the chooser then waits for ever.
  // Answers once the window is gone.
  async pressInWindow(title, keysym, ms = 120000) {
    const shown = () => this.xwin('shown', title).status === 0;
    await waitFor(`the window "${title}"`, shown, ms);
    const deadline = Date.now() + ms;
    for (;;) {
      if (this.xwin('focus', title).status === 0 && this.xwin('key', keysym, title).status === 0) {
        try { await waitFor(`the window "${title}" to close`, () => !shown(), 15000); return; } catch (e) { /* again */ }
      }
      if (!shown()) return;
      if (Date.now() > deadline) throw new Error(`the window "${title}" did not take ${keysym}`);
      await sleep(500);
    }
  }

  log(name) {
    try { return fs.readFileSync(path.join(this.logs, name), 'utf8'); } catch (e) { return ''; }
  }

  // Everything this rig started goes, whatever state the test left.
  async stop() {
    if (!this.root) return;
    const root = this.root;
    await this.disconnect();
    await stopChild(this.program);
    await stopChild(this.xvfb);
    await stopChild(this.daemon);
    // The mounts, then their mount programs; a program that hangs is killed
    // and its kernel connection aborted.
    const aborts = [];
    for (const m of mountsBelow(root)) {
      try {
        const st = fs.statSync(m);
        // The kernel's connection id is its own encoding of the device number.
        const major = Math.floor(st.dev / 256) & 0xfff;
        const minor = (st.dev & 0xff) | (Math.floor(st.dev / 4096) & 0xfff00);
        aborts.push(`/sys/fs/fuse/connections/${major * 1048576 + minor}/abort`);
      } catch (e) { /* dead mount */ }
      if (spawnSync('umount', [m], { timeout: 60000 }).status !== 0) spawnSync('umount', ['-l', m], { timeout: 60000 });
    }
    const mountPrograms = () => processesBelow(root).filter((p) => {
      try { return fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'mount.jexudf'; } catch (e) { return false; }
    });
    try { await waitFor('the mount programs to end', () => mountPrograms().length === 0, 30000); } catch (e) {
      for (const p of mountPrograms()) { try { process.kill(p, 'SIGKILL'); } catch (err) {} }
      for (const a of aborts) { try { fs.writeFileSync(a, '1'); } catch (err) {} }
    }
    for (const d of this.drives) await stopChild(d.child, 60000);
    for (const c of this.children) await stopChild(c, 5000);
    for (const p of processesBelow(root)) { try { process.kill(p, 'SIGKILL'); } catch (e) {} }
    // Loop devices of the drives' images, should a drive have been killed.
    const loops = spawnSync('losetup', ['-a'], { encoding: 'utf8' }).stdout || '';
    for (const l of loops.split('\n')) if (l.includes(`(${root}/`)) spawnSync('losetup', ['-d', l.split(':')[0]]);
    try {
      fs.mkdirSync(SHOTS, { recursive: true });
      for (const f of fs.readdirSync(this.logs)) fs.copyFileSync(path.join(this.logs, f), path.join(SHOTS, `${this.name}-${f}`));
    } catch (e) { /* logs are a help only */ }
    // A lazily detached mount leaves the table a moment later.
    try { await waitFor('the mounts to go', () => mountsBelow(root).length === 0, 30000); } catch (e) { /* kept */ }
    for (const p of processesBelow(root)) { try { process.kill(p, 'SIGKILL'); } catch (e) {} }
    try {
      if (mountsBelow(root).length === 0) fs.rmSync(root, { recursive: true, force: true });
    } catch (e) {
      console.log(`gui_e2e: ${root} not removed: ${e.message}`);
    }
    this.root = null;
  }
}

module.exports = { Rig, LOCALES, WINDOW_TITLE, waitFor, sleep };
