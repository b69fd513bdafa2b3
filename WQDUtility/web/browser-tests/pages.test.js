// The pages in headless Chromium over a stand-in bridge: shell, device tab,
// operation dialogs, text-only values and every language.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startServer } = require('./page-server');

const NM = process.env.JEXWEB_NODE_MODULES;
const STAGE = process.env.JEXWEB_STAGE;
const CHROMIUM = process.env.JEXWEB_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.JEXWEB_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), 'jexweb-shots-'));
const WAIT = 60000;

const { chromium } = require(path.join(NM, 'playwright-core'));

const DRIVES = [
  { modelName: 'QRS-K850U', serialNumber: 'SN0001', deviceName: '/dev/sg1', firmwareVersion: '1100',
    mainCode: 0x54, subCode: 0x009, resetableOperationTime: 119, resetableSpindleTime: 600, injectCount: 12,
    laser: 180, laser1: 240, resetableSeekCount: 5,
    mountStatus: 0, mountPath: '/mnt/jex/SN0001', volumeLabel: '<img src=x id=injected>', mediumSerialNumber: 'M-77',
    mediumType: 0xE2, volumeType: 0, writeProtectReasonFlags: 0, mediaCapacity: '300000000000', freeSpace: '12',
    numberOfDirectories: 3, numberOfFiles: 40, rewriteCount: 2, formatCount: 1,
    enableRollback: true, enableAllDelete: true, enableFinalize: false, enableRecoveryFile: true,
    enableDuplicateMedia: true, enableCMWriteProtect: true, disableOrEnableCMWrite: true },
  { modelName: 'QRS-K740F', serialNumber: 'SN0002', deviceName: '/dev/sg2', firmwareVersion: '1200',
    mainCode: 0, subCode: 0, resetableOperationTime: 60, mountStatus: 0, mountPath: '/mnt/jex/SN0002',
    volumeLabel: 'Archive', mediumSerialNumber: 'M-78', mediumType: 0xF1, volumeType: 1,
    writeProtectReasonFlags: 0x1000, freeSpace: '0', writeResources: 2, enableAllDelete: false }
];

let browser, server, url;
before(async () => {
  ({ server, url } = await startServer([path.join(__dirname, '..', 'html'), STAGE]));
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: WAIT
  });
  fs.mkdirSync(SHOTS, { recursive: true });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

async function openPage(config, locale = 'en-US') {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript((cfg) => { window.__standInConfig = cfg; }, config);
  await page.goto(url + 'index.html');
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('#device-tree tr.tree-drive');
  return { page, context, errors };
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

// Polls a page function through plain evaluation: the pages' content security
// policy forbids the string evaluation the built-in wait would need.
async function until(page, fn, arg) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    let ok = false;
    try { ok = await page.evaluate(fn, arg); } catch (e) { ok = false; }
    if (ok) return;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + fn.toString());
    await new Promise((r) => setTimeout(r, 100));
  }
}

const dialogCount = (page) => page.evaluate(() => $('.ui-dialog-content').length);

test('shell: tabs, menus and the device tree of two drives', async () => {
  const { page, context, errors } = await openPage({ drives: DRIVES, ops: { getFirmwareVersions: [
    { updatedVersions: [{ modelName: 'QRS-K850U', versionNumber: '1200' }, { modelName: 'QRS-K740F', versionNumber: '1200' }] }] } });
  try {
    assert.deepStrictEqual(await page.$$eval('#jex-tabs > ul a', (as) => as.map((a) => a.textContent)), ['Device', 'Log', 'Setting']);
    const menus = await page.$$eval('.jexMenu-bar-item > .jexMenu-label', (ls) => ls.map((l) => l.textContent));
    assert.deepStrictEqual(menus, ['View(V)', 'Tools(T)', 'Help(H)']);
    const kinds = await page.$$eval('#device-tree tr', (rs) => rs.map((r) => r.getAttribute('data-kind')));
    assert.strictEqual(kinds.length, 40);
    assert.deepStrictEqual(kinds.slice(0, 4), ['drive', 'media', 'drive', 'media']);
    assert.strictEqual(kinds.filter((k) => k === 'dummy').length, 36);
    // A label from a cartridge is text, never markup.
    assert.strictEqual(await page.$('#injected'), null);
    assert.strictEqual(await page.textContent('#device-tree tr.tree-media .media-label'), '<img src=x id=injected>');
    await page.click('#device-tree tr.tree-drive >> nth=0');
    await page.waitForSelector('.drive-info-table');
    const cell = (key) => page.textContent(`.drive-info-table td[data-key="${key}"]`);
    assert.strictEqual((await cell('resetableOperationTime')).trim(), '1 hours');
    assert.strictEqual((await cell('alarm')).trim(), '54-009');
    assert.match(await cell('detail'), /do not correspond/);
    await until(page, () => wqdUtilityGlobal.fwVersions !== undefined);
    await page.click('#device-tree tr.tree-drive >> nth=0');
    assert.match(await page.textContent('.fw-update-button'), /Update to 1\.200/);
    assert.strictEqual(await page.isVisible('.fw-warning'), true);
    assert.strictEqual(await page.evaluate(() => $('.fw-update-button').jexButton('enable')), false);
    await shot(page, 'device-drive');
    // The first alarm is logged once at level 3, in English.
    const logs = await page.evaluate(() => __standIn.calls.filter((c) => c[0] === 'writeLog'));
    assert.ok(logs.some((c) => c[1] === '3' && c[2].startsWith('SN0001 Alarm 54-009:The cartridge and the disc')));
    await page.click('#device-tree tr.tree-media >> nth=1');
    await page.waitForSelector('.media-info-table');
    assert.strictEqual((await page.textContent('.write-operations')).trim(), 'Disabled (Finalize completed)');

    assert.match(await page.innerHTML('.mount-detail'), /normally\.<br>It is not possible to write because the media has been finalized/);
    await shot(page, 'device-media');
    // Byte counts in groups of three, a blank before the unit.
    await page.click('#device-tree tr.tree-media[data-serial="SN0001"]');
    await until(page, () => $('.media-info-table td.capacity').text().trim() === '300,000,000,000 Bytes');
    assert.strictEqual((await page.textContent('.media-info-table td.free-space')).trim(), '12 Bytes');
    await shot(page, 'device-media-capacity');
    assert.deepStrictEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('menus: keyboard moves, the about box and close refused while a dialog is open', async () => {
  const { page, context } = await openPage({ drives: DRIVES });
  try {
    await page.focus('.jexMenu-bar-item >> nth=0');
    await page.keyboard.press('ArrowLeft');
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('data-key')), 'h');
    await page.keyboard.press('a');
    await page.waitForSelector('.ui-dialog .message-box-text');
    assert.match(await page.textContent('.ui-dialog .message-box-text'), /Version 5\.5\.3/);
    assert.strictEqual(await dialogCount(page), 1);
    await shot(page, 'about');
    await page.click('.ui-dialog .footer-button');
    await until(page, () => $('.ui-dialog-content').length === 0);
    await page.keyboard.press('Alt+V');
    await page.keyboard.press('c');
    assert.ok(await page.evaluate(() => __standIn.calls.some((c) => c[0] === 'windowClose')));
  } finally {
    await context.close();
  }
});

test('format: confirmation, progress and the result with its error code', async () => {
  const { page, context } = await openPage({ drives: DRIVES });
  try {
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.click('a.op-button[data-op="execFormat"]');
    await page.waitForSelector('.ui-dialog .format-backtrack-check');
    await shot(page, 'format-confirm');
    await page.click('.ui-dialog a.dialog-button-left');
    await page.waitForSelector('.ui-dialog .message-box-progress');
    await until(page, () => !!__standIn.lastOp('doFormat'));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doFormat').args), ['SN0001', false, 0]);
    await page.evaluate(() => __standIn.emit('doFormat', { nortifyProgress: 40 }));
    await until(page, () => $('.message-box-progress').progressbar('value') === 40);
    await shot(page, 'format-progress');
    await page.evaluate(() => __standIn.emit('doFormat', { result: 0x00210010 }));
    await until(page, () => /Error Code/.test($('.ui-dialog .message-box-text').text()));
    const text = await page.textContent('.ui-dialog .message-box-text');
    assert.ok(text.endsWith('(Error Code : 0x00210010)'), text);
    assert.match(text, /^Format incompleted/);
    await shot(page, 'format-result');
  } finally {
    await context.close();
  }
});

test('format with back-track: the current default type, estimate, continue and elapsed time', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: { getUserSetting: [{ defaultVolType: 0 }, { result: 0 }] } });
  try {
    await until(page, () => wqdUtilityGlobal.userSettings.defaultVolumeType === 0);
    // The default changed since start-up (in the settings tab or by another program).
    await page.evaluate(() => { __standIn.config.ops.getUserSetting = [{ defaultVolType: 1 }, { result: 0 }]; });
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.click('a.op-button[data-op="execFormat"]');
    await until(page, () => $('.ui-dialog .format-voltype').qzvDropDownList('getSelectedIndex') === 1);
    await page.click('.ui-dialog .format-backtrack-check span.checkbox');
    await page.click('.ui-dialog a.dialog-button-left');
    await until(page, () => !!__standIn.lastOp('doFormat'));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doFormat').args), ['SN0001', true, 1]);
    await page.evaluate(() => __standIn.emit('doFormat', { notifyDiscNum: 12 }));
    await until(page, () => /about 10 minutes/.test($('.ui-dialog .message-box-text').text()));
    await page.click('.ui-dialog a.dialog-button-left');
    await page.waitForSelector('.format-elapsed');
    assert.match(await page.textContent('.format-elapsed'), /^Elapsed time \d\d:\d\d$/);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doFormat').answers), [{ function: 'CONTINUE' }]);
    await page.evaluate(() => __standIn.emit('doFormat', { result: 0 }));
    await until(page, () => /Format completed/.test($('.ui-dialog .message-box-text').text()));
    assert.strictEqual(await dialogCount(page), 1);
  } finally {
    await context.close();
  }
});

test('format: a declined back-track reopens the confirmation, also when the tool answers its declined code', async () => {
  const { page, context } = await openPage({ drives: DRIVES });
  try {
    await page.click('#device-tree tr.tree-media >> nth=0');
    for (const [i, code] of [[1, 0], [2, 0x0100FFFF]]) {
      await page.click('a.op-button[data-op="execFormat"]');
      await page.waitForSelector('.ui-dialog .format-backtrack-check');
      await page.click('.ui-dialog .format-backtrack-check span.checkbox');
      await page.click('.ui-dialog a.dialog-button-left');
      await until(page, (n) => __standIn.ops.filter((o) => o.name === 'doFormat').length === n, i);
      await page.evaluate(() => __standIn.emit('doFormat', { notifyDiscNum: 5 }));
      await until(page, () => /about 4 minutes/.test($('.ui-dialog .message-box-text').text()));
      await page.click('.ui-dialog a.dialog-button-right');
      assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doFormat').answers), [{ function: 'CANCEL' }]);
      await page.evaluate((c) => __standIn.emit('doFormat', { result: c }), code);
      await until(page, () => $('.ui-dialog .format-backtrack-check').length === 1 && $('.ui-dialog-content').length === 1);
      assert.doesNotMatch(await page.textContent('.ui-dialog .message-box-text'), /Error Code/);
      await page.click('.ui-dialog a.dialog-button-right');
      await until(page, () => $('.ui-dialog-content').length === 0);
    }
  } finally {
    await context.close();
  }
});

const LOCALES = [['de-DE', 'de'], ['en-US', 'en'], ['es-ES', 'es'], ['fr-FR', 'fr'], ['ja-JP', 'ja'], ['ko-KR', 'ko'],
  ['zh-CN', 'zh-CN'], ['zh-TW', 'zh-TW']];
test('every language shows its own texts, no key in place of a text', async () => {
  for (const [locale, culture] of LOCALES) {
    const { page, context } = await openPage({ drives: DRIVES }, locale);
    try {
      assert.strictEqual(await page.evaluate(() => wqdUtilityGlobal.culture), culture);
      const tabs = await page.$$eval('#jex-tabs > ul a', (as) => as.map((a) => a.textContent));
      tabs.forEach((t) => assert.ok(t.length > 0 && !/^main-window-/.test(t), locale + ': ' + t));
      await page.click('#device-tree tr.tree-media >> nth=0');
      await page.waitForSelector('.media-info-table');
      const labels = await page.$$eval('.media-info-table th, .op-button span', (e) => e.map((x) => x.textContent));
      labels.forEach((t) => assert.ok(t.length > 0 && !/^[a-z]+(-[A-Za-z0-9]+)+$/.test(t), locale + ': ' + t));
      await shot(page, 'locale-' + culture);
    } finally {
      await context.close();
    }
  }
});

test('system check with no drives asks for them', async () => {
  const { page, context } = await openPage({ drives: DRIVES });
  try {
    await page.evaluate(() => __standIn.setDrives([]));
    await until(page, () => $('#device-tree tr.tree-drive').length === 0);
    await page.keyboard.press('Alt+T');
    await page.click('.jexMenu-bar-item[data-key="t"] .jexMenu-entry >> nth=0');
    await page.waitForSelector('.ui-dialog .systemcheck');
    await page.click('.ui-dialog a.dialog-button-left');
    await until(page, () => /Confirm the following 1 points\./.test($('.systemcheck-overview').text()));
    assert.match(await page.inputValue('.systemcheck-text'), /^Drives are disconnected\.\nTry again/);
    assert.ok(!(await page.evaluate(() => __standIn.calls.some((c) => c[0] === 'doSystemCheck'))));
    await shot(page, 'systemcheck-nodrives');
  } finally {
    await context.close();
  }
});

test('system check over two drives: arguments and numbered findings', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: { doSystemCheck: [
    { causedDevice: 'QRS-K850U' }, { checkResult: 0x1 | 0x10 | 0x10000 }, { result: 0 }] } });
  try {
    await page.evaluate(() => wqdUtilityGlobal.execSystemCheck());
    await page.click('.ui-dialog a.dialog-button-left');
    await until(page, () => /Confirm the following 3 points/.test($('.systemcheck-overview').text()));
    const args = await page.evaluate(() => __standIn.lastOp('doSystemCheck').args);
    assert.deepStrictEqual(args, ['2', '3', '0', '/dev/sg1,/dev/sg2,', '3A']);
    const text = await page.inputValue('.systemcheck-text');
    assert.match(text, /^1\. QRS-K850U is not connected to SuperSpeed USB/);
    assert.match(text, /\n\n2\. The processor does not meet/);
    assert.match(text, /\n\n3\. The memory does not meet/);
    await shot(page, 'systemcheck-findings');
  } finally {
    await context.close();
  }
});

test('log tab: dates, rows as text, filters and the detail view', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: {
    doLogDateGather: [{ logDates: [{ date: '20261215' }, { date: '20261214' }] }, { result: 0 }],
    doLogMessageGather: [{ loglevel: '3', time: '10:00:01', message: '<b>bold</b> SN0001 Alarm' },
      { loglevel: '1', time: '10:00:02', message: 'started' }, { result: 0 }] } });
  try {
    await page.click('#tab-log');
    await page.waitForSelector('#log-table tr.jex-table-row');
    await until(page, () => $('#log-table tr.jex-table-row').length === 2);
    const first = await page.$$eval('#log-table tr.jex-table-row >> nth=0 >> td', (tds) => tds.map((t) => t.textContent));
    assert.deepStrictEqual(first, ['Error', '10:00:01', '<b>bold</b> SN0001 Alarm']);
    assert.strictEqual(await page.$('#log-table b'), null);
    const q = await page.evaluate(() => __standIn.lastOp('doLogMessageGather').args);
    assert.deepStrictEqual(q, ['20261215', '123']);
    await page.click('#log-view .log-filter[data-level="2"] span.checkbox');
    await until(page, () => __standIn.lastOp('doLogMessageGather').args[1] === '13');
    await page.dblclick('#log-table tr.jex-table-row >> nth=0 >> td >> nth=2');
    await page.waitForSelector('.ui-dialog .log-detail-message');
    assert.strictEqual(await page.inputValue('.log-detail-message'), '<b>bold</b> SN0001 Alarm');
    await shot(page, 'log-detail');
    await page.evaluate(() => $('.log-detail-message').closest('.ui-dialog-content').find('a.footer-button').last().click());
    await until(page, () => $('.ui-dialog-content').length === 0);
    // The context menu: one entry at the pointer; a click elsewhere hides it.
    const row = '#log-table tr.jex-table-row >> nth=1 >> td >> nth=2';
    await page.click(row, { button: 'right' });
    await page.waitForSelector('#qzv-context-menu-box', { state: 'visible' });
    assert.deepStrictEqual(await page.$$eval('#qzv-context-menu-box .qzv-context-menu-item', (es) => es.map((e) => e.textContent)), ['Details']);
    assert.strictEqual(await page.evaluate(() => $('#qzv-context-menu-box').css('width')), '80px');
    await page.mouse.click(5, 880);
    await page.waitForSelector('#qzv-context-menu-box', { state: 'hidden' });
    assert.strictEqual(await dialogCount(page), 0);
    await page.click(row, { button: 'right' });
    await shot(page, 'log-context-menu');
    await page.click('#qzv-context-menu-box .qzv-context-menu-item');
    await page.waitForSelector('.ui-dialog .log-detail-message');
    assert.strictEqual(await page.inputValue('.log-detail-message'), 'started');
    assert.strictEqual(await page.isVisible('#qzv-context-menu-box'), false);
  } finally {
    await context.close();
  }
});

test('log export: the default name, no drive logs when none can deliver them', async () => {
  const { page, context } = await openPage({ drives: DRIVES, chosenPaths: ['/tmp/out.zip'], ops: {
    isDriveLogVersion: [{ result: 0 }],
    getLogExportDestination: [{ notifyLogExportDestination: '/home/user' }, { result: 0 }],
    doLogExport: [{ result: 0 }] } });
  try {
    await page.evaluate(() => wqdUtilityGlobal.execLogExport());
    await page.waitForSelector('.ui-dialog .logexport-drivelog');
    assert.strictEqual(await page.evaluate(() => $('.logexport-drivelog').jexCheckBox('enable')), true);
    await page.click('.ui-dialog a.dialog-button-left');
    await until(page, () => /Export completed/.test($('.ui-dialog .message-box-text').text()));
    const chooser = await page.evaluate(() => __standIn.calls.find((c) => c[0] === 'showFileDialog')[1]);
    const want = await page.evaluate(() => wqdLogHelpers.defaultExportName());
    assert.match(want, /^jex_\d{8}\.zip$/);
    assert.deepStrictEqual(chooser, { directory: '/home/user/' + want, acceptMode: 'save' });
    assert.strictEqual(await page.evaluate(() => wqdLogHelpers.defaultExportName(new Date(2025, 2, 5))), 'jex_20250305.zip');
    const called = await page.evaluate(() => __standIn.calls.map((c) => c[0]));
    assert.ok(!called.includes('getDriveLog') && !called.includes('logFileGC'));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doLogExport').args), ['/tmp/out.zip']);
  } finally {
    await context.close();
  }
});

test('log export with drive logs: the choice in the dialog decides whether they are gathered', async () => {
  for (const keep of [true, false]) {
    const { page, context } = await openPage({ drives: DRIVES, chosenPaths: ['/tmp/out.zip'], ops: {
      isDriveLogVersion: [{ notifyVersionOK: 1 }, { result: 0 }],
      getLogExportDestination: [{ notifyLogExportDestination: '/home/user' }, { result: 0 }],
      logFileGC: [{ result: 0 }],
      getDriveLog: [{ notifyLogFilename: 'drive.log' }, { result: 0 }],
      doLogExport: [{ result: 0 }] } });
    try {
      await page.evaluate(() => wqdUtilityGlobal.execLogExport());
      await page.waitForSelector('.ui-dialog .logexport-drivelog');
      assert.strictEqual(await page.evaluate(() => $('.logexport-drivelog').jexCheckBox('selected')), true);
      if (!keep) await page.click('.ui-dialog .logexport-drivelog span.checkbox');
      await shot(page, `logexport-drivelog-${keep ? 'kept' : 'cleared'}`);
      await page.click('.ui-dialog a.dialog-button-left');
      await until(page, () => /Export completed/.test($('.ui-dialog .message-box-text').text()));
      const called = await page.evaluate(() => __standIn.calls.filter((c) => /^(logFileGC|getDriveLog|doLogExport)$/.test(c[0])));
      assert.deepStrictEqual(called, keep
        ? [['logFileGC'], ['getDriveLog', 'SN0001'], ['getDriveLog', 'SN0002'], ['doLogExport', '/tmp/out.zip']]
        : [['doLogExport', '/tmp/out.zip']], `drive logs ${keep ? 'kept' : 'cleared'}`);
    } finally {
      await context.close();
    }
  }
});

test('settings tab: loaded values, apply only after a change', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: {
    getUserSetting: [{ recInhibit: false, defaultVolType: 1, dfltFsFlshPlcy: 0 }, { result: 0 }],
    setUserSetting: [{ result: 0 }] } });
  try {
    await page.click('#tab-setting');
    await until(page, () => $('#setting-defVolType').qzvDropDownList('getSelectedIndex') === 1);
    // Each detail in the order of the screen, the volume type's and the
    // verification's with their second lines.
    assert.deepStrictEqual(await page.$$eval('#setting-view .setting-detail', (ds) => ds.map((d) => d.textContent)),
      await page.evaluate(() => ['setting-defVolType-detail', 'setting-defVolType-detail2', 'setting-recInhi-detail',
        'setting-verify-detail', 'setting-verify-detail2', 'setting-fsFlashPolcy-detail'].map((k) => $('<div>').html(localize(k)).text())));
    assert.strictEqual(await page.evaluate(() => $('#setting-verify').jexCheckBox('selected')), true);
    assert.strictEqual(await page.evaluate(() => $('#setting-apply-button').jexButton('enable')), true);
    await page.click('#setting-recInhi span.checkbox');
    await until(page, () => $('#setting-apply-button').jexButton('enable') === false);
    await page.click('#setting-apply-button');
    await until(page, () => /Operational mode setting has been changed/.test($('.ui-dialog .message-box-text').text()));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('setUserSetting').args[0]),
      { recInhibit: true, verifyOnWrite: true, defaultVolType: 1, dfltFsFlshPlcy: 0 });
    await shot(page, 'settings');
  } finally {
    await context.close();
  }
});

// On a slow host the stored settings come well after the tab shows: a change
// made before they come would be overwritten by them.
test('settings tab: nothing can be changed until the stored settings are shown', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: { getUserSetting: [] } });
  try {
    await page.click('#tab-setting');
    await page.waitForSelector('#setting-view', { state: 'visible' });
    await page.click('#setting-recInhi span.checkbox');
    await page.click('#setting-defVolType');
    assert.deepStrictEqual(await page.evaluate(() => [$('#setting-recInhi').jexCheckBox('selected'),
      $('#qzv-drop-down-list-box:visible').length]), [false, 0]);
    await page.click('#setting-default-button');
    assert.strictEqual(await dialogCount(page), 0);
    assert.ok(await page.evaluate(() => __standIn.emit('getUserSetting', { recInhibit: false, defaultVolType: 1 }) &&
      __standIn.emit('getUserSetting', { result: 0 })));
    await until(page, () => $('#setting-defVolType').qzvDropDownList('getSelectedIndex') === 1);
    assert.strictEqual(await page.evaluate(() => $('#setting-apply-button').jexButton('enable')), true);
    await page.click('#setting-recInhi span.checkbox');
    await until(page, () => $('#setting-recInhi').jexCheckBox('selected') && $('#setting-apply-button').jexButton('enable') === false);
  } finally {
    await context.close();
  }
});

test('cache destination: refused while a cartridge is loaded; the reported space is text', async () => {
  const { page, context } = await openPage({ drives: DRIVES, chosenPaths: ['/srv/cache'], ops: {
    doChangeCachePath: [{ notifySpace: '<i>12 GB</i>' }] } });
  try {
    await page.evaluate(() => wqdUtilityGlobal.execCacheDirectoryChange());
    await page.waitForSelector('.ui-dialog .cache-path');
    // jexButton('enable') answers true while the button is disabled.
    await until(page, () => $('.ui-dialog .dialog-button-left').jexButton('enable') === true);
    await page.evaluate(() => __standIn.setDrives([{ modelName: 'QRS-K850U', serialNumber: 'SN0001', deviceName: '/dev/sg1' }]));
    await page.evaluate(() => { $('.ui-dialog-content').dialog('close'); wqdUtilityGlobal.execCacheDirectoryChange(); });
    await until(page, () => $('.ui-dialog .dialog-button-left').jexButton('enable') === false);
    await page.click('.ui-dialog .cache-browse');
    await until(page, () => $('.ui-dialog .cache-path').val() === '/srv/cache');
    await page.click('.ui-dialog a.dialog-button-left');
    await until(page, () => /Free Space: /.test($('.ui-dialog .message-box-text').last().text()));
    assert.strictEqual(await page.$('.ui-dialog i'), null);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doChangeCachePath').args), ['/srv/cache']);
    await page.evaluate(() => $('.ui-dialog').last().find('a.dialog-button-left').click());
    await until(page, () => __standIn.lastOp('doChangeCachePath').answers.length === 1);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doChangeCachePath').answers), [{ continue: true }]);
  } finally {
    await context.close();
  }
});

test('roll-back: search, sorted only when finished, mount a point, make it writable, result; the close is refused meanwhile', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: { doRollback: [
    { status: 'SEARCHING' }, { nortifyProgress: 50 },
    { rollbackPointNo: 7, string: '2026/12/14 10:00', index: 0 }, { rollbackPointNo: 9, string: '2026/12/15 09:00', index: 0 },
    { rollbackPointIndexes: [{ index: 2 }, { index: 1 }] }] },
  answers: { doRollback: { MOUNT: [{ status: 'MOUNT_WRITABLE' }], WRITABLE: [{ result: 0 }] } } });
  try {
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.click('a.op-button[data-op="execRollback"]');
    await page.click('.ui-dialog a.dialog-button-left');
    const rows = () => page.$$eval('.rollback-table tr.jex-table-row', (rs) => rs.map((r) => r.textContent));
    await until(page, () => $('.rollback-table tr.jex-table-row').first().text() === '2026/12/14 10:002');
    // No sorting while the search runs.
    await page.click('.rollback-table th >> nth=1');
    assert.deepStrictEqual(await rows(), ['2026/12/14 10:002', '2026/12/15 09:001']);
    await page.evaluate(() => __standIn.emit('doRollback', { status: 'SEARCH_FINISH' }));
    await until(page, () => $('.rollback-search-state').text() === 'Finished');
    await page.click('.rollback-table th >> nth=1');
    assert.deepStrictEqual(await rows(), ['2026/12/15 09:001', '2026/12/14 10:002']);
    await shot(page, 'rollback-search');
    // The mount takes the point of the row as shown.
    await page.click('.rollback-table tr.jex-table-row >> nth=0');
    await page.click('.rollback-mount');
    await until(page, () => $('.rollback-choice').length === 1);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doRollback').answers[0]), { function: 'MOUNT', rollbackPointNo: 9 });
    // The hidden search dialog still counts: the program refuses to close.
    assert.ok(await dialogCount(page) >= 2);
    await page.click('.rollback-choice-row:nth-child(2) span.radio');
    await page.waitForSelector('.rollback-restore');
    await shot(page, 'rollback-choice');
    await page.evaluate(() => $('.rollback-choice').closest('.ui-dialog-content').find('a.dialog-button-left').click());
    await until(page, () => /Roll-back successfully completed/.test($('.ui-dialog .message-box-text').text()));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doRollback').answers[1]), { function: 'WRITABLE', bBackTrack: false });
    assert.strictEqual(await dialogCount(page), 1);
    assert.strictEqual(await page.$('.rollback-search'), null);
    await shot(page, 'rollback-result');
  } finally {
    await context.close();
  }
});

test('volume check: files found as text, a pause declined, a failed read-only mount shows its own message', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: { doSalvage: [
    { status: 'SEARCHING' }, { path: '/lost', name: '<b>a.txt</b>' }, { path: '/lost', name: 'b.txt' }] } });
  const emit = (notice) => page.evaluate((x) => __standIn.emit('doSalvage', x), notice);
  const stop = () => page.evaluate(() => ({ title: $('.salvage-suspend').jexButton('title'), disabled: $('.salvage-suspend').jexButton('enable') }));
  try {
    await page.evaluate(() => { wqdUtilityGlobal.selectedDevice = $.extend({ treeElmKind: 'media' }, __standIn.config.drives[0]); wqdUtilityGlobal.execSalvage(); });
    await page.click('.ui-dialog a.dialog-button-left');
    await until(page, () => $('.salvage-table tr.jex-table-row').length === 2);
    await page.click('.salvage-suspend');
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doSalvage').answers), [{ function: 'SUSPEND' }]);
    // A search notice still on its way does not offer the pause again.
    await emit({ status: 'SEARCHING' });
    assert.deepStrictEqual(await stop(), { title: 'Restart', disabled: true });
    await emit({ status: 'SUSPEND' });
    await until(page, () => $('.ui-dialog-content:visible').length === 2);
    await page.evaluate(() => $('.ui-dialog-content').last().find('a.dialog-button-right').click());
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doSalvage').answers[1]), { function: 'SEARCHING' });
    await emit({ status: 'SEARCHING' });
    assert.deepStrictEqual(await stop(), { title: 'Suspend', disabled: false });
    await emit({ status: 'SEARCH_FINISH' });
    await emit({ status: 'MOUNT_ERROR' });
    await until(page, () => /Read-only mount incompleted/.test($('.ui-dialog .message-box-text').text()));
    assert.match(await page.textContent('.salvage-search-msg'), /^2 unreferenced files are found\.$/);
    assert.strictEqual(await page.$('.salvage-table b'), null);
    await shot(page, 'salvage-mount-error');
  } finally {
    await context.close();
  }
});

test('file recovery: the list as text, a destination on a drive refused, one file completed and one failed', async () => {
  const root = '/mnt/jex/SN0001';
  const { page, context, errors } = await openPage({ drives: DRIVES, freeSpace: 1000, fileSizes: {
    [root + '/docs/<b>a.txt']: 100, [root + '/b.bin']: 50, [root + '/docs/c.txt']: 7 } });
  try {
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.click('a.op-button[data-op="execRecoverFile"]');
    await until(page, () => __standIn.lastOp('doRecoverFile') && __standIn.lastOp('doRecoverFile').answers.length === 1);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doRecoverFile').answers[0]), { command: 'recoveryRequiredFiles' });
    const disabled = (n) => page.evaluate((c) => $('.recoverFile-' + c).jexButton('enable'), n);
    assert.strictEqual(await disabled('perform'), true);
    await page.evaluate(() => {
      __standIn.emit('doRecoverFile', { fileIndex: 0, fileName: '/docs/<b>a.txt' });
      __standIn.emit('doRecoverFile', { fileIndex: 1, fileName: '/b.bin' });
      __standIn.emit('doRecoverFile', { recoveryRequiredFiles: 2 });
    });
    await until(page, () => $('.recoverFile-table tr.jex-table-row').length === 2 && !$('.recoverFile-perform').jexButton('enable'));
    const rowTexts = () => page.$$eval('.recoverFile-table tr.jex-table-row', (rs) => rs.map((r) => $(r).children('td').slice(1).map((i, td) => $(td).text()).get()));
    assert.deepStrictEqual(await rowTexts(), [['/docs/', '<b>a.txt', '', 'Before execution'], ['/', 'b.bin', '', 'Before execution']]);
    assert.strictEqual(await page.$('.recoverFile-table b'), null);
    assert.strictEqual(await page.textContent('.recoverFile-space'), 'Space required: 150 Bytes');
    assert.strictEqual(await disabled('selectAll'), true);
    // The same file twice makes one row; a file of another volume is refused.
    await page.evaluate((r) => { __standIn.config.chosenPaths = [r + '/docs/c.txt', r + '/b.bin', '/home/u/x.txt']; }, root);
    await page.click('.recoverFile-addFile');
    await until(page, () => /This file cannot be recovered/.test($('.ui-dialog .message-box-text').text()));
    await page.evaluate(() => $('.message-box a.dialog-button-right').last().click());
    await until(page, () => $('.recoverFile-table tr.jex-table-row').length === 3);
    assert.strictEqual(await page.textContent('.recoverFile-space'), 'Space required: 157 Bytes');
    // Unchecking a row takes it out of the run.
    await page.click('.recoverFile-table tr.jex-table-row >> nth=2 >> input.recoverFile-check');
    assert.strictEqual(await page.textContent('.recoverFile-space'), 'Space required: 150 Bytes');
    // A destination on any drive's volume is refused before anything is sent.
    await page.evaluate(() => { __standIn.config.chosenPaths = ['/mnt/jex/SN0002/out']; });
    await page.click('.recoverFile-perform');
    await until(page, () => /cannot be saved on the volume/.test($('.ui-dialog .message-box-text').text()));
    await page.evaluate(() => $('.message-box a.dialog-button-right').last().click());
    assert.strictEqual(await page.evaluate(() => __standIn.lastOp('doRecoverFile').answers.length), 1);
    // Not enough free space.
    await page.evaluate(() => { __standIn.config.chosenPaths = ['/home/u/out']; __standIn.config.freeSpace = 149; });
    await page.click('.recoverFile-perform');
    await until(page, () => /free space of the destination is insufficient/.test($('.ui-dialog .message-box-text').text()));
    await page.evaluate(() => $('.message-box a.dialog-button-right').last().click());
    // Equal space passes: the first file is sent, completes; the second fails.
    await page.evaluate(() => { __standIn.config.freeSpace = 150; });
    await page.click('.recoverFile-perform');
    await until(page, () => __standIn.lastOp('doRecoverFile').answers.length === 2);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doRecoverFile').answers[1]),
      { command: 'doRecoverFile', args: { file: '/docs/<b>a.txt', outputPath: '/home/u/out' } });
    assert.strictEqual(await page.textContent('.recoverFile-perform'), 'Stop');
    assert.strictEqual(await disabled('close'), true);
    await page.evaluate(() => {
      __standIn.emit('doRecoverFile', { nortifyProgress: 40 });
    });
    await until(page, () => $('.recoverFile-table tr.jex-table-row:eq(0) td:eq(4)').text() === 'Recovering 40%');
    await page.evaluate(() => {
      __standIn.emit('doRecoverFile', { recoveredFileName: '<b>a.txt.1' });
      __standIn.emit('doRecoverFile', { result: 0 });
    });
    await until(page, () => __standIn.lastOp('doRecoverFile').answers.length === 3);
    await shot(page, 'recover-running');
    await page.evaluate(() => __standIn.emit('doRecoverFile', { result: 0x00210001 }));
    await until(page, () => $('.recoverFile-perform').text() === 'Recover');
    assert.deepStrictEqual(await rowTexts(), [['/docs/', '<b>a.txt', '<b>a.txt.1', 'Recovery completed'],
      ['/', 'b.bin', '', 'Recovery incompleted'], ['/docs/', 'c.txt', '', 'Before execution']]);
    assert.strictEqual(await page.textContent('.recoverFile-space'), 'Space required: 50 Bytes');
    assert.strictEqual(await disabled('close'), false);
    await shot(page, 'recover-done');
    // Closing asks first, then ends the operation.
    await page.click('.recoverFile-close');
    await page.evaluate(() => $('.message-box a.dialog-button-left').last().click());
    await until(page, () => $('.recoverFile-dialog').length === 0);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doRecoverFile').answers[3]), { function: 'quit' });
    assert.deepStrictEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('file recovery: a failed list request ends the screen with its code', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: { doRecoverFile: [{ result: 0x00121601 }] } });
  try {
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.click('a.op-button[data-op="execRecoverFile"]');
    await until(page, () => /Another program is using a file/.test($('.ui-dialog .message-box-text').text()));
    assert.match(await page.textContent('.ui-dialog .message-box-text'), /\(Error Code : 0x00121601\)$/);
    assert.strictEqual(await page.$('.recoverFile-dialog'), null);
  } finally {
    await context.close();
  }
});

test('volume check hands its files to recovery; one failure reports incompleted and hands false back', async () => {
  const { page, context } = await openPage({ drives: DRIVES, freeSpace: 0 });
  try {
    await page.evaluate(() => {
      wqdUtilityGlobal.selectedDevice = $.extend({ treeElmKind: 'media' }, __standIn.config.drives[0]);
      window.__handedBack = [];
      const paths = ['/lost', '/'], names = ['a.txt', 'b.txt'];
      wqdUtilityGlobal.execRecoverFile((ok) => window.__handedBack.push(ok), true,
        (w) => (w === 'path' ? paths.slice() : (w === 'name' ? names.slice() : paths.length)));
    });
    await until(page, () => $('.recoverFile-table tr.jex-table-row').length === 2 && !$('.recoverFile-perform').jexButton('enable'));
    assert.strictEqual(await page.isVisible('.recoverFile-addFile'), false);
    assert.strictEqual(await page.textContent('.recoverFile-close'), 'Back');
    await page.evaluate(() => { __standIn.config.chosenPaths = ['/home/u/out']; });
    await page.click('.recoverFile-perform');
    await until(page, () => __standIn.lastOp('doRecoverFile').answers.length === 1);
    assert.strictEqual(await page.evaluate(() => __standIn.lastOp('doRecoverFile').answers[0].args.file), '/lost/a.txt');
    await page.evaluate(() => __standIn.emit('doRecoverFile', { result: 0 }));
    await until(page, () => __standIn.lastOp('doRecoverFile').answers.length === 2);
    assert.strictEqual(await page.evaluate(() => __standIn.lastOp('doRecoverFile').answers[1].args.file), '/b.txt');
    await page.evaluate(() => __standIn.emit('doRecoverFile', { result: 0x00010001 }));
    await until(page, () => /^File recovery incompleted\.$/.test($('.ui-dialog .message-box-text').text()));
    assert.strictEqual(await page.$('.recoverFile-dialog'), null);
    await page.evaluate(() => $('.message-box a.dialog-button-right').last().click());
    assert.deepStrictEqual(await page.evaluate(() => window.__handedBack), [false]);
  } finally {
    await context.close();
  }
});

test('volume copy to a host folder: choices, space check, policy, progress, per-file results as text', async () => {
  const { page, context, errors } = await openPage({ drives: DRIVES, emptyDirs: ['/home/u/copy'], chosenPaths: ['/home/u/copy'] });
  try {
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.click('a.op-button[data-op="execDuplicateVolume"]');
    await until(page, () => /confirm|Check/.test($('.ui-dialog .message-box-text').text()) && $('.ui-dialog a.dialog-button-left').length === 1);
    await page.click('.ui-dialog a.dialog-button-left');
    await page.waitForSelector('.dup-src');
    assert.strictEqual(await page.evaluate(() => $('.dup-src-ref').jexButton('enable')), true);
    await page.evaluate(() => $('.dup-src').closest('.ui-dialog-content').find('a.dialog-button-left').click());
    await page.waitForSelector('.dup-dst');
    // Both cartridges are offered: the source one means a copy through a temporary folder.
    assert.deepStrictEqual(await page.$$eval('.dup-dst-drive .jexComboBox-item', (os) => os.map((o) => o.textContent)), ['M-77', 'M-78']);
    // The combo box's list opens on focus; choosing a row shows it.
    await page.click('.dup-dst-drive');
    await page.waitForSelector('.dup-dst-drive .jexComboBox-list', { state: 'visible' });
    await page.click('.dup-dst-drive .jexComboBox-item >> nth=1');
    await page.waitForSelector('.dup-dst-drive .jexComboBox-list', { state: 'hidden' });
    assert.strictEqual(await page.evaluate(() => $('.dup-dst-drive').jexComboBox('getSelectedItemString')), 'M-78');
    await page.check('.dup-dst input[value="OTHER"]');
    assert.strictEqual(await page.evaluate(() => $('.dup-dst-drive').hasClass('disabled')), true);
    await page.evaluate(() => $('.dup-dst').closest('.ui-dialog-content').find('a.dialog-button-left').click());
    await until(page, () => !!__standIn.lastOp('doVolumeDuplicate'));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doVolumeDuplicate').args),
      ['SN0001', '/', false, '/home/u/copy', 'OTHER', false, true, false]);
    await page.evaluate(() => {
      __standIn.emit('doVolumeDuplicate', { totalFileNumber: 3, totalFileSize: 300 });
      __standIn.emit('doVolumeDuplicate', { spaceResult: 'OK' });
    });
    await page.waitForSelector('.dup-policy');
    await page.check('.dup-policy input[value="RETRY"]');
    await page.evaluate(() => $('.dup-policy').closest('.ui-dialog-content').find('a.dialog-button-left').click());
    await until(page, () => __standIn.lastOp('doVolumeDuplicate').answers.length === 1);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doVolumeDuplicate').answers[0]),
      { function: 'START', policy: 'RETRY', type: 'SRC_TO_DEST', kind: 'OTHER', destDir: '/home/u/copy' });
    await page.evaluate(() => __standIn.emit('doVolumeDuplicate', { copiedFileNumber: 2, copiedFileSize: 150, progressType: 0 }));
    await until(page, () => $('.dup-count-files').text() === '2 / 3 Files' && $('.dup-count-bytes').text() === '150 / 300 Bytes');
    assert.strictEqual(await page.evaluate(() => $('.message-box-progress').progressbar('value')), 50);
    await shot(page, 'duplicate-progress');
    // While copying, the close is refused: a dialog is open.
    assert.ok(await dialogCount(page) >= 1);
    await page.evaluate(() => {
      __standIn.emit('doVolumeDuplicate', { total: 3, success: 2, renamed: 0, recoveryCompleted: 0, recoveryIncmpleted: 0,
        writeError: 1, readError: 0, pending: 0 });
      __standIn.emit('doVolumeDuplicate', { duplicateResults: [{ status: 0x40, srcPath: '/<b>x.txt', destPath: '/home/u/copy/<b>x.txt' }] });
    });
    await page.waitForSelector('.dup-result-table');
    assert.strictEqual(await page.$('.dup-result-table b'), null);
    const rows = await page.$$eval('.dup-result-table tr', (rs) => rs.map((r) => r.textContent));
    assert.deepStrictEqual(rows, ['Success', 'Successfully completed2', 'Renamed0', 'Recovery completed0', 'Failure',
      'Recovery incompleted0', 'Failure due to write error1', 'Failure due to read error0', 'Pending files0', 'Total3']);
    await page.dblclick('.dup-result-table tr:nth-child(7)');
    await page.waitForSelector('.dup-files-table');
    assert.deepStrictEqual(await page.$$eval('.dup-files-table tr', (rs) => rs.map((r) => r.textContent)),
      ['IndexFile name', '00000001/<b>x.txt']);
    assert.strictEqual(await page.$('.dup-files-table b'), null);
    await page.evaluate(() => $('.dup-files-table').closest('.ui-dialog-content').find('a.dialog-button-right').click());
    await until(page, () => $('.dup-files-table').length === 0);
    assert.strictEqual(await page.isVisible('.dup-warning'), true);
    assert.match(await page.textContent('.ui-dialog .message-box-text'), /./);
    await shot(page, 'duplicate-result');
    await page.evaluate(() => $('.dup-result-table').closest('.ui-dialog-content').find('a.dialog-button-right').click());
    await until(page, () => __standIn.lastOp('doVolumeDuplicate').answers.length === 2);
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doVolumeDuplicate').answers[1]), { function: 'END', delete: false });
    await page.evaluate(() => __standIn.emit('doVolumeDuplicate', { result: 0 }));
    await until(page, () => $('.dup-overlay').length === 0 && $('.ui-dialog-content').length === 0);
    assert.deepStrictEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('volume copy through a temporary folder: first stage, exchange, format, worn-out media by back-track, second stage, saved data deleted', async () => {
  const { page, context, errors } = await openPage({ drives: DRIVES, emptyDirs: ['/home/u/tmp'], chosenPaths: ['/home/u/tmp'],
    ops: { getUserSetting: [{ recInhibit: false, defaultVolType: 1 }, { result: 0 }] } });
  const formatState = () => page.evaluate(() => {
    const b = $('.dup-format-backtrack'), v = $('.dup-format-voltype');
    return { backTrack: b.prop('checked'), backTrackFixed: b.prop('disabled'), type: v.qzvDropDownList('getSelectedElement'), typeFixed: v.hasClass('disabled') };
  });
  const answers = () => page.evaluate(() => __standIn.lastOp('doVolumeDuplicate').answers);
  const sent = async (n) => { await until(page, (k) => __standIn.lastOp('doVolumeDuplicate').answers.length === k, n); return (await answers())[n - 1]; };
  const emit = (notice) => page.evaluate((x) => __standIn.emit('doVolumeDuplicate', x), notice);
  const ok = (sel) => page.evaluate((s) => $(s).closest('.ui-dialog-content').find('a.dialog-button-left').click(), sel);
  try {
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.click('a.op-button[data-op="execDuplicateVolume"]');
    await until(page, () => $('.ui-dialog a.dialog-button-left').length === 1);
    await page.click('.ui-dialog a.dialog-button-left');
    await page.waitForSelector('.dup-src');
    await ok('.dup-src');
    await page.waitForSelector('.dup-dst');
    await ok('.dup-dst');
    await until(page, () => !!__standIn.lastOp('doVolumeDuplicate'));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doVolumeDuplicate').args),
      ['SN0001', '/', false, '/home/u/tmp', 'OTHER', false, true, false]);
    await emit({ spaceResult: 'OK' });
    await page.waitForSelector('.dup-policy');
    await ok('.dup-policy');
    assert.deepStrictEqual(await sent(1), { function: 'START', policy: 'END', type: 'SRC_TO_TEMP', kind: 'OTHER', destDir: '/home/u/tmp' });
    await emit({ total: 1, success: 1 });
    await emit({ duplicateResults: [] });
    await page.waitForSelector('.dup-result-table');
    assert.strictEqual(await page.$('.dup-deltmp'), null);
    await page.evaluate(() => $('.dup-result-table').closest('.ui-dialog-content').find('a.dialog-button-right').click());
    assert.deepStrictEqual(await sent(2), { function: 'EJECT' });
    await until(page, () => $('.ui-dialog a.dialog-button-left:visible').length >= 1 && $('.dup-result-table').length === 0);
    await shot(page, 'duplicate-exchange');
    await page.evaluate(() => $('.ui-dialog-content').last().find('a.dialog-button-left').click());
    assert.deepStrictEqual(await sent(3), { function: 'MOUNT_CHECK' });
    await emit({ mounted: true });
    assert.deepStrictEqual(await sent(4), { function: 'SPACE_CHECK', destDir: '/mnt/jex/SN0001', kind: 'JEX', bAfterFormat: true });
    await emit({ spaceResult: 'OK' });
    assert.deepStrictEqual(await sent(5), { function: 'SAME_CHECK' });
    await emit({ sameMedia: false });
    assert.deepStrictEqual(await sent(6), { function: 'READONLY_CHECK', destDir: '/mnt/jex/SN0001' });
    await emit({ readonlyResult: false });
    await page.waitForSelector('.dup-format');
    // Rewritable media: back-track offered, unchecked; the user's default type preset, usable only with back-track.
    assert.deepStrictEqual(await formatState(),
      { backTrack: false, backTrackFixed: false, type: 'PARITY OFF (Max: 240000 files)', typeFixed: true });
    await page.check('.dup-format-backtrack');
    assert.strictEqual((await formatState()).typeFixed, false);
    await page.uncheck('.dup-format-backtrack');
    assert.strictEqual((await formatState()).typeFixed, true);
    await ok('.dup-format');
    // Without back-track the type stays 0 whatever the default.
    assert.deepStrictEqual(await sent(7), { function: 'FORMAT', bBackTrack: false, volumeType: 0 });
    await emit({ nortifyProgress: 50 });
    await until(page, () => $('.message-box-progress').last().progressbar('value') === 50);
    // The format fails: back to the exchange, and a worn-out cartridge goes in.
    await emit({ duplicateError: 0x01000001 });
    await emit({ status: 'FORMAT_ERROR' });
    assert.deepStrictEqual(await sent(8), { function: 'EJECT' });
    await until(page, () => /inject the destination cartridge/.test($('.ui-dialog-content').last().find('.message-box-text').text()));
    await page.evaluate(() => $('.ui-dialog-content').last().find('a.dialog-button-left').click());
    assert.deepStrictEqual(await sent(9), { function: 'MOUNT_CHECK' });
    await page.evaluate(() => { const d = __standIn.config.drives[0]; d.isAllDeleteOnlyBackTrack = true; d.writeProtectReasonFlags = 0x800; });
    await emit({ mounted: true });
    assert.deepStrictEqual(await sent(10), { function: 'SPACE_CHECK', destDir: '/mnt/jex/SN0001', kind: 'JEX', bAfterFormat: true });
    await emit({ spaceResult: 'OK', bRE: true });
    assert.deepStrictEqual(await sent(11), { function: 'SAME_CHECK' });
    await emit({ sameMedia: false });
    assert.deepStrictEqual(await sent(12), { function: 'READONLY_CHECK', destDir: '/mnt/jex/SN0001' });
    await emit({ readonlyResult: false });
    await page.waitForSelector('.dup-format');
    // Worn-out media: back-track checked and fixed, the type chosen freely.
    assert.deepStrictEqual(await formatState(),
      { backTrack: true, backTrackFixed: true, type: 'PARITY OFF (Max: 240000 files)', typeFixed: false });
    await shot(page, 'duplicate-format-worn-out');
    // The drop-down's shared list opens under it; an item is chosen by a click.
    for (const n of [0, 1]) {
      await page.click('.dup-format-voltype');
      await page.click(`#qzv-drop-down-list-box .qzv-drop-down-list-item >> nth=${n}`);
      await until(page, (k) => $('.dup-format-voltype').qzvDropDownList('getSelectedIndex') === k && !$('#qzv-drop-down-list-box').is(':visible'), n);
    }
    await ok('.dup-format');
    assert.deepStrictEqual(await sent(13), { function: 'FORMAT', bBackTrack: true, volumeType: 1 });
    await emit({ nortifyProgress: 100 });
    // A back-track mounts the volume anew: the copy goes to the new mount path.
    await emit({ mountPath: '/mnt/jex/SN0001-2' });
    await emit({ status: 'READY' });
    assert.deepStrictEqual(await sent(14), { function: 'READONLY_CHECK', destDir: '/mnt/jex/SN0001-2' });
    await until(page, () => $('.message-box-progress').length === 1);
    await emit({ readonlyResult: false });
    assert.deepStrictEqual(await sent(15), { function: 'SPACE_CHECK', destDir: '/mnt/jex/SN0001-2', kind: 'JEX', bAfterFormat: false });
    await emit({ spaceResult: 'OK' });
    assert.deepStrictEqual(await sent(16), { function: 'START', policy: 'END', type: 'TEMP_TO_DEST', kind: 'JEX', destDir: '/mnt/jex/SN0001-2' });
    await emit({ status: 'FINISH' });
    await emit({ total: 1, success: 1 });
    await emit({ duplicateResults: [] });
    await page.waitForSelector('.dup-deltmp-check');
    await page.check('.dup-deltmp-check');
    await page.evaluate(() => $('.dup-result-table').closest('.ui-dialog-content').find('a.dialog-button-right').click());
    assert.deepStrictEqual(await sent(17), { function: 'END', delete: true });
    await until(page, () => $('.dup-spinner').is(':visible'));
    await shot(page, 'duplicate-deleting');
    await emit({ result: 0 });
    await until(page, () => $('.dup-overlay').length === 0 && $('.ui-dialog-content').length === 0);
    assert.deepStrictEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('volume copy: a tamper code during the copy shows its text without a code line', async () => {
  const { page, context } = await openPage({ drives: DRIVES, emptyDirs: ['/home/u/copy'], chosenPaths: ['/home/u/copy'] });
  try {
    await page.evaluate(() => {
      wqdUtilityGlobal.selectedDevice = $.extend({ treeElmKind: 'media' }, __standIn.config.drives[0]);
      wqdUtilityGlobal.execDuplicateVolume(3, () => {});
    });
    await page.waitForSelector('.dup-dst');
    await page.check('.dup-dst input[value="OTHER"]');
    await page.evaluate(() => $('.dup-dst').closest('.ui-dialog-content').find('a.dialog-button-left').click());
    await until(page, () => !!__standIn.lastOp('doVolumeDuplicate'));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doVolumeDuplicate').args),
      ['SN0001', '', true, '/home/u/copy', 'OTHER', true, false, false]);
    await page.evaluate(() => __standIn.emit('doVolumeDuplicate', { spaceResult: 'OK' }));
    await until(page, () => __standIn.lastOp('doVolumeDuplicate').answers.length === 1);
    assert.strictEqual(await page.evaluate(() => __standIn.lastOp('doVolumeDuplicate').answers[0].policy), 'END');
    await page.evaluate(() => __standIn.emit('doVolumeDuplicate', { duplicateError: 0x06000103 }));
    await until(page, () => $('.ui-dialog-content').length === 1 && $('.message-box-progress').length === 0);
    assert.doesNotMatch(await page.textContent('.ui-dialog .message-box-text'), /Error Code/);
    assert.ok((await page.textContent('.ui-dialog .message-box-text')).length > 0);
  } finally {
    await context.close();
  }
});

test('write protection: a release succeeds silently; firmware update refused with a cartridge loaded', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: { doCMWriteProtect: [{ result: 0 }] } });
  try {
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.click('a.op-button[data-op="execCMWriteProtect"]');
    await page.click('.ui-dialog a.dialog-button-left');
    await until(page, () => !!__standIn.lastOp('doCMWriteProtect'));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doCMWriteProtect').args), ['SN0001', true]);
    // The page lets go of the operation once its result is handled.
    await until(page, () => __standIn.lastOp('doCMWriteProtect').onReceivedNotify.handlers.length === 0);
    assert.strictEqual(await dialogCount(page), 0);
    await page.evaluate(() => wqdUtilityGlobal.execFirmwareUpdate());
    await page.click('.ui-dialog a.dialog-button-left');
    await until(page, () => /cannot start when a cartridge is injected/.test($('.ui-dialog .message-box-text').text()));
    assert.ok(!(await page.evaluate(() => __standIn.calls.some((c) => c[0] === 'doFirmwareUpdate'))));
  } finally {
    await context.close();
  }
});

test('device tab: label editing, no editor on a protected volume, a failed eject reported after the refresh', async () => {
  const { page, context } = await openPage({ drives: DRIVES, ops: { setLabel: [{ result: 0 }], doEject: [{ result: 0x00130100 }] } });
  try {
    await page.dblclick('#device-tree tr.tree-media >> nth=1 >> .media-label');
    assert.strictEqual(await page.$('.label-editor'), null);
    await page.dblclick('#device-tree tr.tree-media >> nth=0 >> .media-label');
    await page.waitForSelector('.label-editor');
    await page.keyboard.press('Enter');
    assert.ok(!(await page.evaluate(() => __standIn.calls.some((c) => c[0] === 'setLabel'))));
    await page.dblclick('#device-tree tr.tree-media >> nth=0 >> .media-label');
    await page.fill('.label-editor', 'Backup 2026');
    await page.keyboard.press('Enter');
    await until(page, () => $('#device-tree tr.tree-media .media-label').first().text() === 'Backup 2026');
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('setLabel').args), ['SN0001', 'Backup 2026']);
    await page.click('#device-tree tr.tree-media >> nth=0 >> .tree-eject');
    await until(page, () => /Make sure that all applications/.test($('.ui-dialog .message-box-text').text()));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doEject').args), ['SN0001', 'QRS-K850U', 'M-77']);
    const logs = await page.evaluate(() => __standIn.calls.filter((c) => c[0] === 'writeLog').map((c) => c.slice(1)));
    assert.ok(logs.some((l) => l[0] === '1' && l[1] === 'The eject button was pressed.'));
    assert.ok(logs.some((l) => l[0] === 'I' && l[1] === 'SN0001 will be ejected.'));
  } finally {
    await context.close();
  }
});

test('air filter reset: refused with a cartridge before and after the disclaimer; failed and completed resets', async () => {
  // A drive without a cartridge; its serial number carries markup, which stays text.
  const bare = { modelName: 'QRS-K850U', serialNumber: '<i id=sn3>SN3</i>', deviceName: '/dev/sg3', firmwareVersion: '1200',
    mainCode: 0, subCode: 0, airFilterParameter: 600 };
  const { page, context, errors } = await openPage({ drives: DRIVES.concat([bare]) });
  const text = () => page.evaluate(() => $('.ui-dialog-content').last().find('.message-box-text').text());
  const yesDisabled = () => page.evaluate(() => $('.afp-disclaim').closest('.ui-dialog-content').find('a.dialog-button-left').jexButton('enable'));
  const clickYes = () => page.evaluate(() => $('.afp-disclaim').closest('.ui-dialog-content').find('a.dialog-button-left').click());
  const closeTop = () => page.evaluate(() => $('.ui-dialog-content').last().find('a.dialog-button-right').click());
  try {
    // A drive with a cartridge refuses at once.
    await page.click('#device-tree tr.tree-drive >> nth=0');
    await page.click('.drive-info-table .afp-reset-button');
    await until(page, () => /A cartridge is injected/.test($('.ui-dialog .message-box-text').text()));
    assert.strictEqual(await dialogCount(page), 1);
    await closeTop();
    await until(page, () => $('.ui-dialog-content').length === 0);

    await page.click('#device-tree tr.tree-drive >> nth=2');
    assert.strictEqual((await page.textContent('.drive-info-table td[data-key="airFilterParameter"] > span')).trim(), '10');
    assert.strictEqual(await page.$('#sn3'), null);
    await page.click('.drive-info-table .afp-reset-button');
    await page.waitForSelector('.afp-disclaim');
    assert.match(await text(), /^Reset the air filter parameter after replacing the air filter\./);
    // "I did not replace" is chosen at the start and Yes is disabled.
    assert.deepStrictEqual(await page.evaluate(() => $('.afp-disclaim input:checked').val()), 'disagree');
    assert.strictEqual(await yesDisabled(), true);
    await clickYes();
    assert.ok(!(await page.evaluate(() => __standIn.calls.some((c) => c[0] === 'doClearAlarm'))));
    await page.click('.afp-disclaim input[value="agree"] + span.radio');
    assert.strictEqual(await yesDisabled(), false);
    await shot(page, 'afp-reset-confirm');
    const logs = await page.evaluate(() => __standIn.calls.filter((c) => c[0] === 'writeLog').map((c) => c.slice(1)));
    assert.ok(logs.some((l) => l[0] === 'I' && l[1] === 'Air filter parameter reset of <i id=sn3>SN3</i>: agree'), JSON.stringify(logs));

    // A cartridge loaded while the dialog was open: refused after the disclaimer too.
    await page.evaluate(() => { const d = __standIn.config.drives[2]; d.mountStatus = 0; d.mountPath = '/mnt/jex/SN3'; });
    await clickYes();
    await until(page, () => /A cartridge is injected/.test($('.ui-dialog-content').last().find('.message-box-text').text()));
    assert.strictEqual(await dialogCount(page), 2);
    assert.ok(!(await page.evaluate(() => __standIn.calls.some((c) => c[0] === 'doClearAlarm'))));
    await closeTop();
    await until(page, () => $('.ui-dialog-content').length === 1);

    // Ejected again: the reset runs for the remembered drive and fails with its code.
    await page.evaluate(() => { const d = __standIn.config.drives[2]; delete d.mountStatus; delete d.mountPath; });
    await clickYes();
    await until(page, () => !!__standIn.lastOp('doClearAlarm'));
    assert.deepStrictEqual(await page.evaluate(() => __standIn.lastOp('doClearAlarm').args), ['<i id=sn3>SN3</i>']);
    await until(page, () => /Resetting the air filter parameter/.test($('.ui-dialog .message-box-text').text()));
    assert.strictEqual(await dialogCount(page), 1);
    await page.evaluate(() => __standIn.emit('doClearAlarm', { result: 0x00210010 }));
    await until(page, () => /incompleted/.test($('.ui-dialog .message-box-text').text()));
    assert.strictEqual(await text(), 'Air filter parameter reset incompleted.(Error Code : 0x00210010)');
    assert.strictEqual(await dialogCount(page), 1);
    await closeTop();

    // A second run completes.
    await page.click('.drive-info-table .afp-reset-button');
    await page.waitForSelector('.afp-disclaim');
    await page.click('.afp-disclaim input[value="agree"] + span.radio');
    await clickYes();
    await until(page, () => __standIn.ops.filter((o) => o.name === 'doClearAlarm').length === 2);
    await page.evaluate(() => __standIn.emit('doClearAlarm', { result: 0 }));
    await until(page, () => $('.ui-dialog .message-box-text').text() === 'Air filter parameter reset completed.');
    assert.strictEqual(await dialogCount(page), 1);
    assert.deepStrictEqual(errors, []);
  } finally {
    await context.close();
  }
});
