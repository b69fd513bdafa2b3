// The real program's pages over the real daemon and tool on virtual drives:
// the shell, the device tab, result dialogs, the system check, the log
// export, the back-track estimate and the close refused while a dialog is open.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { spawnSync } = require('child_process');
const { Rig, WINDOW_TITLE, waitFor, sleep } = require('./harness');

const serial = (n) => `GS${process.pid % 100000}${n}`;
const dialogCount = (page) => page.evaluate(() => $('.ui-dialog-content').length);
// Each test starts with no dialog open, whatever the one before left.
const closeDialogs = (rig) => rig.page.evaluate(() => $('.ui-dialog-content').each(function () { $(this).dialog('close'); }));
const dialogText = (page) => page.evaluate(() => $('.ui-dialog .message-box-text').last().text());

function skipIfUnable(t, rig) {
  const why = rig.skipReason();
  if (why) { console.log('skipped: ' + why); t.skip(why); }
  return !!why;
}

describe('two drives with their cartridges', () => {
  // The first drive has an older firmware than the program's list offers, an
  // alarm and a clock of 119 hours; the second holds a rewritable cartridge.
  const rig = new Rig('scenarios');
  let a, b;
  before(async () => {
    if (rig.skipReason()) return;
    await rig.start({
      firmware: 'QRS-K850U Version=1200\nQRS-K740U Version=1800\n',
      drives: [
        { product: 'QRS-K850U', serial: serial(1), revision: '1100', alarm: [0x21, 0x001], clockHours: 119, mount: true },
        { product: 'QRS-K740U', serial: serial(2), revision: '1800', mediumType: 0xE2, mount: true }
      ]
    });
    [a, b] = rig.drives;
  });
  after(() => rig.stop());

  test('a second instance exits 1 and the first goes on', (t) => {
    if (skipIfUnable(t, rig)) return;
    assert.strictEqual(rig.secondInstance(), 1);
    assert.strictEqual(rig.program.exitCode, null);
  });

  test('the shell: tabs Device/Log/Setting, menus View/Tools/Help, About shows the version', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    assert.deepStrictEqual(await page.$$eval('#jex-tabs > ul a', (as) => as.map((x) => x.textContent)), ['Device', 'Log', 'Setting']);
    assert.deepStrictEqual(await page.$$eval('.jexMenu-bar-item > .jexMenu-label', (ls) => ls.map((l) => l.textContent)),
      ['View(V)', 'Tools(T)', 'Help(H)']);
    await page.click('#tab-log');
    await page.waitForSelector('#log-view', { state: 'visible' });
    await rig.shot('tab-log');
    await page.click('#tab-setting');
    await page.waitForSelector('#setting-view', { state: 'visible' });
    const details = await page.$$eval('#setting-view .setting-detail', (ds) => ds.map((d) => d.textContent));
    assert.ok(details.includes('The volume type is applied to the media formatted from now on.'), details.join('|'));
    assert.ok(details.includes('Writing takes longer while verification is on.'), details.join('|'));
    await rig.shot('tab-setting');
    await page.click('#tab-device');
    await page.focus('.jexMenu-bar-item >> nth=0');
    await page.keyboard.press('ArrowLeft');
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('data-key')), 'h');
    await page.keyboard.press('a');
    await page.waitForSelector('.ui-dialog .message-box-text');
    assert.match(await dialogText(page), /Version 5\.5\.3/);
    await rig.shot('about');
    await page.click('.ui-dialog .footer-button');
    await rig.until(() => $('.ui-dialog-content').length === 0);
  });

  test('the device tab: two drives and their cartridges, the firmware hint, the alarm code, the hours', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    await rig.until(() => $('#device-tree tr.tree-media').length === 2, undefined, 120000);
    const rows = await page.$$eval('#device-tree tr', (rs) => rs.map((r) => [r.getAttribute('data-kind'), r.textContent]));
    assert.strictEqual(rows.length, 40);
    // Ordered by model; each drive is followed by its cartridge, then fillers.
    assert.deepStrictEqual(rows.slice(0, 4), [['drive', `QRS-K740U:${b.serial}`], ['media', `CM${b.serial}`],
      ['drive', `QRS-K850U:${a.serial}`], ['media', `CM${a.serial}`]]);
    assert.strictEqual(rows.filter(([k]) => k === 'dummy').length, 36);

    await page.click('#device-tree tr.tree-drive >> nth=1');
    await page.waitForSelector('.drive-info-table');
    const cell = async (key) => (await page.textContent(`.drive-info-table td[data-key="${key}"]`)).trim();
    assert.strictEqual(await cell('serialNumber'), a.serial);
    assert.match(await cell('firmwareVersion'), /^1\.100/);
    await rig.until(() => wqdUtilityGlobal.fwVersions !== undefined);
    await page.click('#device-tree tr.tree-drive >> nth=1');
    await page.waitForSelector('.fw-update-button');
    assert.match(await page.textContent('.fw-update-button'), /Update to 1\.200/);
    assert.strictEqual(await page.isVisible('.fw-warning'), true);
    assert.strictEqual(await cell('alarm'), '21-001');
    assert.ok((await cell('detail')).length > 0);
    // The virtual drive keeps its hours in the meter's first counters; the
    // resettable operation hours the page shows stay 0 there.
    assert.strictEqual(await cell('resetableOperationTime'), '0 hours');
    await rig.shot('device-drive');

    await page.click('#device-tree tr.tree-drive >> nth=0');
    await page.waitForSelector('.drive-info-table');
    assert.strictEqual(await cell('alarm'), '00-000');
    assert.strictEqual(await page.isVisible('.fw-warning'), false);

    await page.click('#device-tree tr.tree-media >> nth=1');
    await page.waitForSelector('.media-info-table');
    assert.strictEqual((await page.textContent('.media-info-table')).includes(`CM${a.serial}`), true);
    // Byte counts in groups of three, a blank before the unit.
    assert.match((await page.textContent('.media-info-table td.capacity')).trim(), /^[1-9]\d{0,2}(,\d{3})+ Bytes$/);
    assert.match((await page.textContent('.media-info-table td.free-space')).trim(), /^\d{1,3}(,\d{3})* Bytes$/);
    await rig.shot('device-media');
  });

  test('the result dialog of an incomplete operation ends with its error code', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    await page.evaluate(() => wqdUtilityGlobal.showResultFromTable('format-title', wqdFormatHelpers.RESULTS, 0x00210010));
    await rig.until(() => /Error Code/.test($('.ui-dialog .message-box-text').text()));
    const text = await dialogText(page);
    assert.ok(text.endsWith('(Error Code : 0x00210010)'), text);
    assert.match(text, /^Format/);
    await rig.shot('result-0x00210010');
    await page.click('.ui-dialog .footer-button');
    await rig.until(() => $('.ui-dialog-content').length === 0);
  });

  test('back-track: the estimate from the cartridge\'s disc count, declining reopens the confirmation', async (t) => {
    if (skipIfUnable(t, rig)) return;
    await closeDialogs(rig);
    const page = rig.page;
    await page.click(`#device-tree tr.tree-media[data-serial="${b.serial}"]`);
    await page.waitForSelector('.media-info-table');
    await page.click('a.op-button[data-op="execFormat"]');
    await page.waitForSelector('.ui-dialog .format-backtrack-check');
    await page.click('.ui-dialog .format-backtrack-check span.checkbox');
    await rig.shot('format-backtrack-confirm');
    await page.click('.ui-dialog a.dialog-button-left');
    // One disc recorded so far: about 1 minute (10 minutes per 12 discs).
    await rig.until(() => /about \d+ minute/.test($('.ui-dialog .message-box-text').text()), undefined, 180000);
    const estimate = await dialogText(page);
    console.log('estimate: ' + estimate);
    assert.match(estimate, /about 1 minute/);
    await rig.shot('format-backtrack-estimate');
    await page.click('.ui-dialog a.dialog-button-right');
    await rig.until(() => $('.ui-dialog .format-backtrack-check').length === 1 && $('.ui-dialog-content').length === 1,
      undefined, 180000);
    await rig.shot('format-backtrack-declined');
    await page.click('.ui-dialog a.dialog-button-right');
    await rig.until(() => $('.ui-dialog-content').length === 0);
  });

  test('a format the drive fails ends with a result dialog naming the code', async (t) => {
    if (skipIfUnable(t, rig)) return;
    await closeDialogs(rig);
    const page = rig.page;
    await page.click(`#device-tree tr.tree-media[data-serial="${b.serial}"]`);
    await page.waitForSelector('.media-info-table');
    await page.click('a.op-button[data-op="execFormat"]');
    await page.waitForSelector('.ui-dialog a.dialog-button-left');
    // The drive stops answering its identity: the tool cannot open it.
    rig.vdrive(b, 'inject', 'not-ready', '100000', '0x12');
    try {
      await page.click('.ui-dialog a.dialog-button-left');
      await rig.until(() => /Error Code : 0x/.test($('.ui-dialog .message-box-text').text()), undefined, 300000);
    } finally {
      rig.vdrive(b, 'inject', 'clear');
    }
    const text = await dialogText(page);
    console.log('failed format: ' + text);
    assert.match(text, /\(Error Code : 0x[0-9A-F]{8}\)$/);
    assert.doesNotMatch(text, /0x00000000/);
    await rig.shot('format-failed');
    await page.click('.ui-dialog .footer-button');
    await rig.until(() => $('.ui-dialog-content').length === 0);
  });

  // The export keeps the choice of drive logs made in its dialog. The core
  // images an export as root takes come from a stand-in that makes none.
  test('log export with the drive logs kept: the archive holds the drive\'s log', async (t) => {
    if (skipIfUnable(t, rig)) return;
    await closeDialogs(rig);
    const page = rig.page;
    const exportDir = rig.hostPath('/home/export');
    fs.mkdirSync(exportDir, { recursive: true });
    fs.writeFileSync(rig.hostPath('/etc/qorv/jexudf/jexudf-utility.conf'), `LogExportDestination=${exportDir}\n`);
    fs.writeFileSync(rig.hostPath('/usr/bin/gcore'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
    await page.click('#tab-log');
    await page.click('#log-export-button');
    await page.waitForSelector('.ui-dialog .logexport-drivelog');
    assert.strictEqual(await page.evaluate(() => $('.logexport-drivelog').jexCheckBox('selected')), true);
    await rig.shot('logexport-drivelog');
    // A drive with a working cartridge keeps its log (reading it resets the
    // drive); in a serious error state it hands it over.
    for (const d of [a, b]) rig.vdrive(d, 'set', 'alarm-level', '5');
    try {
      const clicked = rig.clickOpeningTheChooser('.ui-dialog a.dialog-button-left');
      // The program's own chooser proposes jex_<date>.zip in the destination:
      // taken as it is.
      await rig.pressInWindow('Save As', 'Return');
      await clicked;
      await rig.until(() => /Export completed\.|Export incompleted/.test($('.ui-dialog .message-box-text').text()), undefined, 600000);
    } finally {
      for (const d of [a, b]) rig.vdrive(d, 'set', 'alarm-level', '0');
    }
    assert.strictEqual(await dialogText(page), 'Export completed.');
    await rig.shot('logexport-completed');
    const archives = fs.readdirSync(exportDir).filter((f) => /^jex_\d{8}\.zip$/.test(f));
    assert.strictEqual(archives.length, 1, fs.readdirSync(exportDir).join(' '));
    const names = spawnSync('unzip', ['-Z1', path.join(exportDir, archives[0])], { encoding: 'utf8' }).stdout.split('\n');
    const driveLogs = names.filter((n) => /^QRS-K[0-9]+U_GS\d+_\d{8}_\d{6}\.log$/.test(n));
    console.log('drive logs in the archive: ' + driveLogs.join(' '));
    assert.ok(driveLogs.length >= 1, names.join(' '));
    await page.click('.ui-dialog .footer-button');
    await rig.until(() => $('.ui-dialog-content').length === 0);
    await page.click('#tab-device');
  });

  test('the window refuses to close while a dialog is open, closes once none is, and View > Close closes anyway', async (t) => {
    if (skipIfUnable(t, rig)) return;
    await closeDialogs(rig);
    let page = rig.page;
    await page.evaluate(() => wqdUtilityGlobal.showResultDialog({ title: 'x', informative: 'open' }));
    assert.strictEqual(await dialogCount(page), 1);
    assert.strictEqual(rig.xwin('close', WINDOW_TITLE).status, 0);
    // The program asks the page, which answers one open dialog: it stays,
    // and says why.
    await rig.until(() => $('.ui-dialog-content.close-refused').length === 1, undefined, 120000);
    assert.strictEqual(rig.program.exitCode, null);
    assert.strictEqual(await dialogCount(page), 2);
    assert.strictEqual(await page.evaluate(() => $('.close-refused .message-box-text').text()),
      'The window cannot be closed while a dialog is open. Finish or close the dialog first.');
    await rig.shot('close-refused');
    await page.click('.close-refused .footer-button');
    await rig.until(() => $('.ui-dialog-content').length === 1);
    await page.click('.ui-dialog .footer-button');
    await rig.until(() => $('.ui-dialog-content').length === 0);
    const first = rig.program;
    assert.strictEqual(rig.xwin('close', WINDOW_TITLE).status, 0);
    const ended = await waitFor('the program to end', () => first.exitCode !== null && first, 120000);
    assert.strictEqual(ended.exitCode, 0);

    await rig.restartProgram();
    page = rig.page;
    await page.evaluate(() => wqdUtilityGlobal.showResultDialog({ title: 'x', informative: 'open' }));
    const second = rig.program;
    // The dialog's overlay keeps the mouse off the menu bar; the entry is
    // chosen as the menu's own click would. The page may go before it answers.
    await page.evaluate(() => { $('.jexMenu-bar-item[data-key="v"] .jexMenu-entry').eq(1).trigger('click'); })
      .catch(() => {});
    await waitFor('View > Close to end the program', () => second.exitCode !== null, 120000);
    assert.strictEqual(second.exitCode, 0);
  });
});

describe('no drives', () => {
  const rig = new Rig('nodrives');
  const exportDir = '/home/export';
  before(async () => {
    if (rig.skipReason()) return;
    await rig.start({ drives: [] });
    fs.mkdirSync(rig.hostPath(exportDir), { recursive: true });
    // Read by the tool at each export.
    fs.writeFileSync(rig.hostPath('/etc/qorv/jexudf/jexudf-utility.conf'), `LogExportDestination=${rig.hostPath(exportDir)}\n`);
  });
  after(() => rig.stop());

  // The chooser is left with Escape: an export run as root also gathers the
  // host's core images, the program's own included (gigabytes, minutes).
  test('log export: the program\'s chooser opens in the destination on jex_<date>.zip', async (t) => {
    if (skipIfUnable(t, rig)) return;
    await closeDialogs(rig);
    const page = rig.page;
    const now = new Date();
    const two = (n) => String(n).padStart(2, '0');
    const name = `jex_${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}.zip`;
    assert.strictEqual(await page.evaluate(() => wqdLogHelpers.defaultExportName(new Date(2025, 2, 5))), 'jex_20250305.zip');
    assert.strictEqual(await page.evaluate(() => wqdLogHelpers.defaultExportName()), name);
    await page.click('#tab-log');
    await page.click('#log-export-button');
    await page.waitForSelector('.ui-dialog .logexport-drivelog');
    const clicked = rig.clickOpeningTheChooser('.ui-dialog a.dialog-button-left');
    // The program's own file chooser, a window of its own.
    await waitFor('the file chooser', () => rig.xwin('shown', 'Save As').status === 0, 120000);
    rig.screenGrab('logexport-chooser');
    await rig.pressInWindow('Save As', 'Escape');
    await clicked;
    // Nothing was exported and the page is free again.
    assert.deepStrictEqual(fs.readdirSync(rig.hostPath(exportDir)), []);
    await rig.until(() => $('.ui-dialog-content').length === 0);
    assert.ok(!/logExport/.test(rig.log('daemon.log')));
    await page.click('#tab-device');
  });

  // Help opens the installed document of the language through the desktop's
  // opener (a stand-in under the root); without it the page says so.
  test('help: the installed document is opened; without one a message says so', async (t) => {
    if (skipIfUnable(t, rig)) return;
    await closeDialogs(rig);
    const page = rig.page;
    const doc = rig.hostPath('/opt/qorv/jexudf/help/utility/JEX_Utility_Help_Linux_en.pdf');
    const opened = rig.hostPath('/tmp/xdg-open.args');
    // The record appears whole (the test looks for it while the opener runs).
    fs.writeFileSync(rig.hostPath('/usr/bin/xdg-open'), `#!/bin/sh\necho "$@" > '${opened}.part' && mv '${opened}.part' '${opened}'\n`, { mode: 0o755 });
    for (const installed of [true, false]) {
      fs.rmSync(opened, { force: true });
      if (installed) {
        fs.mkdirSync(path.dirname(doc), { recursive: true });
        fs.writeFileSync(doc, '%PDF-1.4\n');
      } else {
        fs.rmSync(doc, { force: true });
      }
      await page.focus('.jexMenu-bar-item >> nth=0');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('h');
      if (installed) {
        await waitFor('the opener', () => fs.existsSync(opened), 120000);
        assert.strictEqual(fs.readFileSync(opened, 'utf8').trim(), doc);
        await sleep(1000);
        assert.strictEqual(await dialogCount(page), 0);
      } else {
        await rig.until(() => $('.ui-dialog .message-box-text').length === 1);
        assert.strictEqual(await dialogText(page), 'The help document is not installed.');
        await rig.shot('help-not-installed');
        assert.ok(!fs.existsSync(opened));
        await page.click('.ui-dialog .footer-button');
        await rig.until(() => $('.ui-dialog-content').length === 0);
      }
    }
  });

  // Only the program's own pages show in the view: a page elsewhere would get
  // the bridge and with it every operation of the program.
  test('the view stays on its own page: navigations elsewhere are refused', async (t) => {
    if (skipIfUnable(t, rig)) return;
    await closeDialogs(rig);
    const page = rig.page;
    const hits = [];
    const server = http.createServer((req, res) => {
      hits.push(req.url);
      res.end('<html><body><script>document.title = typeof qt;</script>remote</body></html>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const closed = http.createServer();
    await new Promise((r) => closed.listen(0, '127.0.0.1', r));
    const closedPort = closed.address().port;
    await new Promise((r) => closed.close(r));
    try {
      await page.evaluate(() => { window.__ownPage = 'kept'; });
      const targets = [`http://127.0.0.1:${server.address().port}/remote`, `http://127.0.0.1:${closedPort}/`,
        'data:text/html,<p>elsewhere</p>', 'file:///etc/hostname'];
      for (const target of targets) {
        await page.evaluate((u) => { window.location.href = u; }, target).catch(() => {});
        await sleep(3000);
        assert.match(page.url(), /^qrc:\/resource\/html\/index\.html/, target);
        assert.strictEqual(await page.evaluate(() => window.__ownPage), 'kept', target);
      }
      assert.deepStrictEqual(hits, []);
      assert.strictEqual(await page.evaluate(() => typeof wqdBridgeObj.windowClose), 'function');
      await rig.shot('navigation-refused');
    } finally {
      server.close();
      // The driver keeps waiting for the refused navigations to finish: a
      // fresh connection finds the page as it is.
      await rig.disconnect();
      await rig.connect();
    }
    await rig.page.click('#tab-log');
    await rig.page.waitForSelector('#log-view', { state: 'visible' });
    await rig.page.click('#tab-device');
  });

  test('the system check asks for the drives to be connected', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    assert.strictEqual(await page.evaluate(() => $('#device-tree tr.tree-drive').length), 0);
    await page.keyboard.press('Alt+T');
    await page.click('.jexMenu-bar-item[data-key="t"] .jexMenu-entry >> nth=0');
    await page.waitForSelector('.ui-dialog .systemcheck');
    await page.click('.ui-dialog a.dialog-button-left');
    await rig.until(() => /Confirm the following 1 points\./.test($('.systemcheck-overview').text()), undefined, 120000);
    assert.strictEqual(await page.inputValue('.systemcheck-text'),
      'Drives are disconnected.\nTry again performing system-check after connecting all the drives to use.');
    await rig.shot('systemcheck');
  });

  // A tool that ends without its result line, a daemon that dies during the
  // command and a daemon that is not running: each apply of the settings
  // ends with the result dialog naming the program's own code, and the
  // window closes afterwards. Runs last: it ends the program.
  test('an apply whose command never reports a result ends with its code, and the window then closes', async (t) => {
    if (skipIfUnable(t, rig)) return;
    await closeDialogs(rig);
    const page = rig.page;
    const tool = rig.hostPath('/usr/sbin/jexutility-tools');
    const started = rig.hostPath('/tmp/tool.started');
    const useTool = (script) => { fs.rmSync(tool, { force: true }); fs.writeFileSync(tool, script, { mode: 0o755 }); };
    // The stored settings come while the daemon and the tool still work; a
    // change then makes the apply possible.
    await rig.openSettings();
    await page.click('#setting-recInhi span.checkbox');
    await rig.until(() => $('#setting-apply-button').jexButton('enable') === false);
    const cases = [
      { name: 'no-result-line', code: 0x00020003, script: '#!/bin/sh\nexit 0\n' },
      // The tool runs in a process group of its own and holds a copy of the
      // daemon's end of the connection: it is ended with the daemon, so that
      // the connection closes at once.
      { name: 'daemon-died', code: 0x00020004, script: `#!/bin/sh\necho $$ > '${started}'\nexec sleep 120\n`,
        during: async () => {
          await waitFor('the tool to start', () => fs.existsSync(started) && fs.readFileSync(started, 'utf8').trim(), 120000);
          process.kill(-rig.daemon.pid, 'SIGKILL');
          process.kill(Number(fs.readFileSync(started, 'utf8')), 'SIGKILL');
          await rig.daemon.exited;
        } },
      { name: 'no-daemon', code: 0x00020001 }
    ];
    try {
      for (const c of cases) {
        if (c.script) useTool(c.script);
        await page.click('#setting-apply-button');
        if (c.during) await c.during();
        const code = '0x' + c.code.toString(16).toUpperCase().padStart(8, '0');
        await rig.until((want) => $('.ui-dialog .message-box-text').text().includes(want), `(Error Code : ${code})`, 120000);
        const text = await dialogText(page);
        assert.ok(text.endsWith(`(Error Code : ${code})`), `${c.name}: ${text}`);
        // Said in words as well.
        const words = await page.evaluate((n) => wqdUtilityGlobal.programErrorText(n), c.code);
        assert.ok(words && text.includes(words), `${c.name}: ${text}`);
        assert.strictEqual(await dialogCount(page), 1, c.name);
        await rig.shot(`failed-${c.name}`);
        await page.click('.ui-dialog .footer-button');
        await rig.until(() => $('.ui-dialog-content').length === 0);
      }
    } finally {
      rig.link(process.env.GUI_E2E_TOOL, '/usr/sbin/jexutility-tools');
      if (rig.daemon.exitCode === null && rig.daemon.signalCode === null) process.kill(-rig.daemon.pid, 'SIGKILL');
      await rig.daemon.exited;
      await rig.startDaemon();
    }
    // Nothing waits any more: the window closes when asked.
    const program = rig.program;
    assert.strictEqual(rig.xwin('close', WINDOW_TITLE).status, 0);
    const ended = await waitFor('the program to end', () => program.exitCode !== null && program, 120000);
    assert.strictEqual(ended.exitCode, 0);
  });
});
