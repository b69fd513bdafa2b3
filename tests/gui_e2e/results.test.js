// Every end of an operation said in words, and a window that keeps answering,
// through the real program, daemon and tool on a virtual drive. Failures are
// injected: the tool is wrapped so that a command word can answer an error or
// hang, the daemon is killed, the help viewer stays open or cannot start.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { Rig, waitFor } = require('./harness');

const SERIAL = `GR${process.pid % 100000}1`;
const LONG = 600000;

let rig;
let inject;
before(async () => {
  rig = new Rig('results');
  if (rig.skipReason()) return;
  await rig.start({ drives: [{ product: 'QRS-K740U', serial: SERIAL, mount: true }] });
  // The daemon runs the wrapper in the tool's place: a command word listed in
  // the injection file answers "error=<code>" or hangs; any other runs the tool.
  inject = rig.hostPath('/tmp/tool-inject');
  const tool = rig.hostPath('/usr/sbin/jexutility-tools');
  const real = fs.readlinkSync(tool);
  fs.rmSync(tool);
  fs.writeFileSync(tool, `#!/bin/sh
if [ -f '${inject}' ]; then
  while read -r word action code; do
    [ "$2" = "$word" ] || continue
    echo "$word" >> '${inject}.ran'
    case "$action" in
      error) echo "error=$code"; exit 1;;
      hang) echo $$ > '${inject}.pid'; exec sleep 100000;;
    esac
  done < '${inject}'
fi
exec '${real}' "$@"
`, { mode: 0o755 });
});
after(async () => { if (rig) await rig.stop(); });

function injectTool(lines) {
  fs.rmSync(inject + '.ran', { force: true });
  fs.rmSync(inject + '.pid', { force: true });
  if (lines.length) fs.writeFileSync(inject, lines.join('\n') + '\n'); else fs.rmSync(inject, { force: true });
}
const injectedRan = (word) => { try { return fs.readFileSync(inject + '.ran', 'utf8').split('\n').includes(word); } catch (e) { return false; } };

// A test of the page that starts with no dialog open; the screen is kept when it fails.
function uiTest(title, name, body) {
  test(title, async (t) => {
    const why = rig.skipReason();
    if (why) { console.log('skipped: ' + why); t.skip(why); return; }
    if (!rig.page) throw new Error('the rig did not start');
    await rig.page.evaluate(() => $('.ui-dialog-content').each(function () { $(this).dialog('close'); }));
    // The device tab, whatever a test before left.
    await rig.page.click('#tab-device');
    let failed = false;
    try {
      await body();
    } catch (e) {
      failed = true;
      try { await rig.shot(`${name}-failed`); } catch (err) { /* the page is gone */ }
      throw e;
    } finally {
      injectTool([]);
      // A daemon a failed test left dead is started again for the next.
      if (rig.daemon.exitCode !== null || rig.daemon.signalCode !== null) await rig.startDaemon();
      // So is the program: what a failed test left open (a dialog that only
      // hides when closed, an operation still connected) would fail the next.
      // A restart that fails is printed: the case's own error is the one to see.
      if (failed) await rig.restartProgram().catch((e) => console.log('the program did not start again: ' + e.message));
    }
  });
}

const text = (key) => rig.page.evaluate((k) => $('<div></div>').html(localize(k)).text(), key);
const dialogText = () => rig.page.evaluate(() => $('.ui-dialog:visible .message-box-text').last().text());
const dialogCount = () => rig.page.evaluate(() => $('.ui-dialog-content').length);
const codeText = (code) => `(Error Code : 0x${code.toString(16).toUpperCase().padStart(8, '0')})`;

async function closeDialog() {
  await rig.page.click('.ui-dialog:visible a.footer-button >> nth=-1');
  await rig.until(() => $('.ui-dialog-content').length === 0);
}

// The drive's media row selected once the tree lists it (available or not).
async function selectMedia(available = true) {
  await waitFor('the cartridge in the device tree', async () => {
    const ok = await rig.page.evaluate(([sn, avail]) => $('#device-tree tr.tree-media').filter(function () {
      const info = $(this).data('deviceInfo');
      return info && info.serialNumber === sn && info.mountPath && !!info.unavailable === !avail;
    }).length === 1, [SERIAL, available]);
    if (!ok) await rig.page.evaluate(() => $('#jex-tabs > .ui-tabs-panel:visible').trigger('jexUpdateMenu'));
    return ok;
  }, 180000);
  await rig.page.click(`#device-tree tr.tree-media[data-serial="${SERIAL}"]`);
  await rig.until((sn) => wqdUtilityGlobal.selectedDevice && wqdUtilityGlobal.selectedDevice.serialNumber === sn &&
    wqdUtilityGlobal.selectedDevice.treeElmKind === 'media', SERIAL);
}

async function editLabel(label) {
  await rig.page.dblclick(`#device-tree tr.tree-media[data-serial="${SERIAL}"] .media-label`);
  await rig.page.waitForSelector('#device-tree .label-editor');
  await rig.page.fill('#device-tree .label-editor', label);
  return rig.page.evaluate(() => $('#device-tree .label-editor').val());
}

// The result dialog once its text starts with `head`.
async function resultStartingWith(head, ms = LONG) {
  let seen = '';
  await waitFor(`a dialog saying "${head}"`, async () => (seen = await dialogText()).startsWith(head), ms);
  return seen;
}

// The daemon killed; a hanging tool runs in a process group of its own and
// holds a copy of the daemon's end of the connection: it goes with it.
async function killDaemon() {
  const d = rig.daemon;
  process.kill(-d.pid, 'SIGKILL');
  try { process.kill(Number(fs.readFileSync(inject + '.pid', 'utf8')), 'SIGKILL'); } catch (e) { /* none hangs */ }
  await d.exited;
}

uiTest('label: the editor takes what the tool takes; a refused label is said in words with its code and logged',
  'label-refused', async () => {
    await selectMedia();
    const old = await rig.page.evaluate(() => wqdUtilityGlobal.selectedDevice.volumeLabel);
    // 80 characters typed: the editor keeps what the tool's buffer holds.
    await rig.page.dblclick(`#device-tree tr.tree-media[data-serial="${SERIAL}"] .media-label`);
    await rig.page.waitForSelector('#device-tree .label-editor');
    await rig.page.fill('#device-tree .label-editor', '');
    await rig.page.type('#device-tree .label-editor', 'L'.repeat(80));
    assert.strictEqual((await rig.page.evaluate(() => $('#device-tree .label-editor').val())).length, 63);
    // A character the tool refuses: the tool's own refusal.
    await rig.page.fill('#device-tree .label-editor', 'bad:label');
    await rig.page.press('#device-tree .label-editor', 'Enter');
    const shown = await resultStartingWith(await text('label-change-error-msg'));
    await rig.shot('label-refused');
    assert.strictEqual(shown, (await text('label-change-error-msg')) + (await text('label-change-error-refused')) +
      codeText(0x101));
    await closeDialog();
    assert.strictEqual(await rig.page.evaluate((sn) => $(`#device-tree tr.tree-media[data-serial="${sn}"] .media-label`).text(),
      SERIAL), old || '');
    // The Log tab lists it.
    await rig.page.click('#tab-log');
    await rig.page.waitForSelector('#log-view', { state: 'visible' });
    await rig.until((sn) => $('#log-view').text().includes(sn + ' The volume label could not be changed. Error Code : 0x00000101'),
      SERIAL, LONG);
    await rig.shot('label-refused-log');
    await rig.page.click('#tab-device');
  });

uiTest('system check: an error result stops the spinner, says so with its code, and Execute works again', 'systemcheck',
  async () => {
    const page = rig.page;
    injectTool(['systemCheck error 0x00140200']);
    await page.evaluate(() => wqdUtilityGlobal.execSystemCheck());
    await page.waitForSelector('.ui-dialog .systemcheck-overview', { state: 'attached' });
    await page.click('.ui-dialog:visible a.dialog-button-left');
    const failed = await text('system-check-failed');
    await rig.until((t) => $('.systemcheck-overview').text() === t, failed, LONG);
    assert.ok(injectedRan('systemCheck'));
    await rig.shot('systemcheck-error');
    assert.strictEqual(await page.evaluate(() => $('.systemcheck-overview .module-loading-relative').length), 0);
    assert.match(await page.evaluate(() => $('.systemcheck-text').val()), /\(Error Code : 0x00140200\)/);
    assert.strictEqual(await page.evaluate(() => $('.ui-dialog:visible .footer-button-disabled').length), 0);
    // Run again with the real tool: a result, and Execute offered again.
    injectTool([]);
    await page.click('.ui-dialog:visible a.dialog-button-left');
    await rig.until(() => $('.systemcheck-overview').text() !== '' && $('.systemcheck-overview .module-loading-relative').length === 0 &&
      $('.ui-dialog:visible .footer-button-disabled').length === 0, null, LONG);
    await rig.shot('systemcheck-again');
  });

uiTest('help: the window answers while the viewer stays open; a viewer that cannot start is said', 'help', async () => {
  const page = rig.page;
  const doc = rig.hostPath('/opt/qorv/jexudf/help/utility/JEX_Utility_Help_Linux_en.pdf');
  fs.mkdirSync(path.dirname(doc), { recursive: true });
  fs.writeFileSync(doc, '%PDF-1.4\n');
  const viewer = rig.hostPath('/usr/bin/xdg-open');
  const pidFile = rig.hostPath('/tmp/viewer.pid');
  fs.rmSync(pidFile, { force: true });
  // A viewer that stays open, as the desktop's opener does until its window closes.
  fs.writeFileSync(viewer, `#!/bin/sh\necho $$ > '${pidFile}.part'\nmv '${pidFile}.part' '${pidFile}'\nexec sleep 100000\n`,
    { mode: 0o755 });
  await page.evaluate(() => wqdUtilityGlobal.showHelp());
  const pid = Number(await waitFor('the viewer', () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim(), 120000));
  // The page answers a click and a question while the viewer is still open.
  await page.click('#tab-log');
  await page.waitForSelector('#log-view', { state: 'visible' });
  assert.strictEqual(await dialogCount(), 0);
  let alive = true;
  try { process.kill(pid, 0); } catch (e) { alive = false; }
  assert.ok(alive, 'the viewer was ended before the window answered');
  await rig.shot('help-viewer-open');
  process.kill(pid, 'SIGKILL');
  await page.click('#tab-device');
  // An opener that cannot be run: its interpreter is missing.
  fs.writeFileSync(viewer, '#!/nonexistent/interpreter\n', { mode: 0o755 });
  await page.evaluate(() => wqdUtilityGlobal.showHelp());
  const said = await resultStartingWith(await text('main-window-help-viewerFailed'), 120000);
  assert.strictEqual(said, await text('main-window-help-viewerFailed'));
  await rig.shot('help-viewer-failed');
  await closeDialog();
});

uiTest('format: the confirmation names the drive and the cartridge it erases', 'format-name', async () => {
  const page = rig.page;
  await selectMedia();
  const label = await page.evaluate(() => wqdUtilityGlobal.selectedDevice.volumeLabel);
  await page.click('a.op-button[data-op="execFormat"]');
  await page.waitForSelector('.ui-dialog .format-target');
  assert.strictEqual(await page.evaluate(() => $('.ui-dialog .format-target').text()),
    `QRS-K740U:${SERIAL}${label ? ` (${label})` : ''}`);
  assert.ok((await dialogText()).startsWith(await text('format-confirm-msg')));
  await rig.shot('format-name');
  await page.click('.ui-dialog:visible a.dialog-button-right');
  await rig.until(() => $('.ui-dialog-content').length === 0);
});

uiTest('log export: a drive log that cannot be had is named with its reason, not just "Export completed."', 'logexport',
  async () => {
    const page = rig.page;
    const exportDir = rig.hostPath('/home/export');
    fs.mkdirSync(exportDir, { recursive: true });
    fs.writeFileSync(rig.hostPath('/etc/qorv/jexudf/jexudf-utility.conf'), `LogExportDestination=${exportDir}\n`);
    injectTool(['getDriveLog error 0x00220004']);
    await page.click('#tab-log');
    await page.click('#log-export-button');
    await page.waitForSelector('.ui-dialog .logexport-drivelog');
    assert.ok(await page.evaluate(() => $('.ui-dialog .logexport-drivelog').jexCheckBox('selected')),
      'the drive logs are not offered');
    const clicked = rig.clickOpeningTheChooser('.ui-dialog a.dialog-button-left');
    await rig.pressInWindow('Save As', 'Return');
    await clicked;
    const done = await text('log-success-msg');
    const said = await resultStartingWith(done, LONG);
    assert.ok(injectedRan('getDriveLog'));
    await rig.shot('logexport-missing');
    const missing = await page.evaluate((sn) => stringFormatter(localize('logexport-drivelog-missing'), [sn]), SERIAL);
    assert.strictEqual(said, done + missing + ' ' + codeText(0x00220004));
    await closeDialog();
    await page.click('#tab-device');
  });

uiTest('cache destination: with a cartridge loaded, Browse and the field are as closed as Yes', 'cache-path', async () => {
  const page = rig.page;
  await page.evaluate(() => wqdUtilityGlobal.execCacheDirectoryChange());
  await page.waitForSelector('.ui-dialog .cache-browse');
  await rig.until(() => $('.ui-dialog .cache-state').text() !== '');
  const state = await page.evaluate(() => ({
    yes: $('.ui-dialog a.dialog-button-left').hasClass('footer-button-disabled'),
    browse: $('.ui-dialog .cache-browse').hasClass('footer-button-disabled'),
    field: $('.ui-dialog .cache-path').prop('readonly')
  }));
  await rig.shot('cache-path-loaded');
  assert.deepStrictEqual(state, { yes: true, browse: true, field: true });
  await page.click('.ui-dialog:visible a.dialog-button-right');
  await rig.until(() => $('.ui-dialog-content').length === 0);
});

uiTest('cache destination: the field starts with where the cache is now, the setting or the folder used without one',
  'cache-path-current', async () => {
    const page = rig.page;
    const conf = rig.hostPath('/etc/qorv/jexudf/jexudf-utility.conf');
    const kept = fs.existsSync(conf) ? fs.readFileSync(conf, 'utf8') : null;
    const shown = async () => {
      await page.evaluate(() => wqdUtilityGlobal.execCacheDirectoryChange());
      await page.waitForSelector('.ui-dialog .cache-path');
      await rig.until(() => $('.ui-dialog .cache-state').text() !== '');
      await rig.until(() => $('.ui-dialog .cache-path').val() !== '');
      return page.evaluate(() => $('.ui-dialog .cache-path').val());
    };
    try {
      fs.writeFileSync(conf, 'Rec Inhibit=0\n');
      assert.strictEqual(await shown(), '/tmp');
      await rig.shot('cache-path-default');
      await page.click('.ui-dialog:visible a.dialog-button-right');
      await rig.until(() => $('.ui-dialog-content').length === 0);
      fs.writeFileSync(conf, "Local Cache Path=/srv/o'neil cache\n");
      assert.strictEqual(await shown(), "/srv/o'neil cache");
      await rig.shot('cache-path-setting');
      await page.click('.ui-dialog:visible a.dialog-button-right');
      await rig.until(() => $('.ui-dialog-content').length === 0);
    } finally {
      if (kept === null) fs.rmSync(conf, { force: true }); else fs.writeFileSync(conf, kept);
    }
  });

uiTest('log: a mount record says what its write operations are, with the medium named as on the media page',
  'log-mount-record', async () => {
    const page = rig.page;
    await selectMedia();
    let medium = '';
    await waitFor('the medium name on the media page', async () => (medium = await page.evaluate(() =>
      $('#device-detail th').filter(function () { return $(this).text() === localize('media-info-mediumType-title'); })
        .next('td').text().trim())) !== '', 120000);
    assert.notStrictEqual(medium, '---');
    await page.click('#tab-log');
    await page.waitForSelector('#log-view', { state: 'visible' });
    let row = '';
    await waitFor('the mount record in the Log tab', async () => (row = await page.evaluate(() =>
      $('#log-table tr.jex-table-row td').filter(function () { return $(this).text().includes('Mounting the volume finished.'); })
        .last().text())) !== '', LONG);
    await rig.shot('log-mount-record');
    assert.ok(row.includes(` Media Type: ${medium} Mount Status: `), JSON.stringify({ row, medium }));
    const enabled = await text('writeOperation-enabled');
    assert.ok(new RegExp(' Write Operations:\\s+' + enabled + '$').test(row), JSON.stringify(row));
    await page.click('#tab-device');
  });

uiTest('recover: a name cut in the table is whole in its tooltip', 'recover-long-name', async () => {
  const page = rig.page;
  const mounted = fs.readFileSync('/proc/mounts', 'utf8').split('\n').map((l) => l.split(' '))
    .find((f) => f[0] === rig.hostPath(rig.drives[0].block))[1];
  const name = 'a-name-longer-than-its-column-' + 'x'.repeat(60) + '-end.bin';
  fs.writeFileSync(path.join(mounted, name), 'y'.repeat(70000));
  await selectMedia();
  const out = rig.hostPath('/home/recovered-long');
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  await rig.choose([path.join(mounted, name)], [out]);
  await rig.until(() => !$('a.op-button[data-op="execRecoverFile"]').hasClass('footer-button-disabled'), null, LONG);
  await page.click('a.op-button[data-op="execRecoverFile"]');
  await rig.until(() => $('.recoverFile-dialog').length === 1 && !$('.recoverFile-addFile').hasClass('footer-button-disabled'),
    null, LONG);
  await page.click('.recoverFile-addFile');
  await rig.until(() => !$('.recoverFile-perform').hasClass('footer-button-disabled'), null, LONG);
  await page.click('.recoverFile-perform');
  await rig.untilRecovered(name, LONG);
  const cells = await page.evaluate(() => $('.recoverFile-table tbody tr').first().children('td').toArray().map((td) =>
    ({ text: $(td).text(), title: $(td).attr('title'), cut: td.scrollWidth > td.clientWidth })));
  // The tooltip shown as the pointer rests on the name.
  await page.hover('.recoverFile-table tbody tr >> nth=0 >> td >> nth=3');
  await new Promise((r) => setTimeout(r, 1500));
  await rig.shot('recover-long-name');
  rig.screenGrab('recover-long-name-tooltip');
  assert.deepStrictEqual(fs.readdirSync(out), [name]);
  // The name after is where the file went.
  assert.strictEqual(cells[3].text, path.join(out, name));
  assert.ok(cells[3].cut, 'the name fits its column: nothing to show');
  assert.strictEqual(cells[3].title, cells[3].text);
  assert.strictEqual(cells[2].title, name);
  await page.click('.recoverFile-close');
  await page.click('.ui-dialog:visible >> nth=-1 >> a.dialog-button-left');
  await rig.until(() => $('.ui-dialog-content').length === 0, null, LONG);
  fs.rmSync(path.join(mounted, name), { force: true });
});

uiTest('daemon gone: the drives show unavailable, an operation says the daemon cannot be reached, and come back with it',
  'daemon-gone', async () => {
    const page = rig.page;
    await selectMedia();
    // The finalize question is open when the daemon dies.
    await page.click('a.op-button[data-op="execFinalize"]');
    await page.waitForSelector('.ui-dialog .confirm-check');
    await killDaemon();
    await rig.until(() => $('#device-tree tr.tree-unavailable').length === 2, null, 120000);
    await page.click('.ui-dialog:visible a.dialog-button-left');
    const unreachable = await text('program-error-daemonUnreachable');
    let shown = '';
    await waitFor('the finalize result', async () => (shown = await dialogText()).includes(codeText(0x00020001)), LONG);
    await rig.shot('daemon-gone-finalize');
    assert.strictEqual(shown, unreachable + codeText(0x00020001));
    await closeDialog();
    await page.click(`#device-tree tr.tree-media[data-serial="${SERIAL}"]`);
    await rig.until(() => $('.device-unavailable').length === 1);
    assert.strictEqual(await page.evaluate(() => $('.device-unavailable').text()), unreachable);
    assert.strictEqual(await page.evaluate(() => $('a.op-button:not(.footer-button-disabled)').length), 0);
    await rig.shot('daemon-gone-tree');
    // The daemon back: the drive is read and offered again.
    await rig.startDaemon();
    await selectMedia(true);
    await rig.until(() => $('.device-unavailable').length === 0 && $('#device-tree tr.tree-unavailable').length === 0);
  });

uiTest('daemon killed during a label change: the connection lost is said in words', 'daemon-killed', async () => {
  const page = rig.page;
  await selectMedia();
  injectTool(['setLabel hang']);
  assert.strictEqual(await editLabel('waiting'), 'waiting');
  await page.press('#device-tree .label-editor', 'Enter');
  await waitFor('the label change under way', () => injectedRan('setLabel'), LONG);
  await killDaemon();
  const shown = await resultStartingWith(await text('label-change-error-msg'));
  await rig.shot('daemon-killed-label');
  assert.strictEqual(shown, (await text('label-change-error-msg')) + (await text('program-error-connectionLost')) +
    codeText(0x00020004));
  await closeDialog();
  await rig.startDaemon();
  await selectMedia(true);
});

uiTest('log dates: German shows the day first, and the messages of that date are found', 'dates-de', async () => {
  await rig.restartProgram({ locale: 'de_DE.UTF-8' });
  const page = rig.page;
  await page.click('#tab-log');
  await page.waitForSelector('#log-view', { state: 'visible' });
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const today = `${two(now.getDate())}.${two(now.getMonth() + 1)}.${now.getFullYear()}`;
  await rig.until((d) => $('#log-date-select').text().includes(d), today, LONG);
  await rig.until(() => $('#log-table tr.jex-table-row').length > 0, null, LONG);
  await rig.shot('dates-de');
  await page.click('#tab-device');
});
