// Texts with an apostrophe, typed or chosen in the real program's page, reach
// the real tool unchanged through the daemon: a cartridge label, a recovered
// file's name, a log export folder and a cache folder. Each operation ends
// within a bounded wait with its result and the page free again.
'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Rig, waitFor } = require('./harness');

// Far more than any of these takes on a loaded machine; a command the daemon
// drops never ends, so it fails here instead of hanging the run.
const BOUND = 180000;

// Two rigs, one after the other (one program at a time): the cache folder
// moves only while no cartridge is loaded; the other cases need one.
const SERIAL = `GQ${process.pid % 100000}1`;
let rig = new Rig('quoting');
let drive = null;
async function useRig(withCartridge) {
  if (rig.root && !!drive === withCartridge) return;
  await rig.stop();
  rig = new Rig('quoting');
  await rig.start({ drives: withCartridge ? [{ product: 'QRS-K740U', serial: SERIAL, mount: true }] : [] });
  drive = withCartridge ? rig.drives[0] : null;
  // An export as root also gathers core images: a stand-in makes none.
  fs.writeFileSync(rig.hostPath('/usr/bin/gcore'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
}
after(async () => { await rig.stop(); });

const noDialog = () => rig.until(() => $('.ui-dialog-content').length === 0, null, BOUND);
const dialogText = () => rig.page.evaluate(() => $('.ui-dialog:visible .message-box-text').last().text());

// The drive's cartridge selected in the device tab, once it shows mounted.
async function selectCartridge(drive) {
  const page = rig.page;
  let i = -1;
  await waitFor(`the cartridge of ${drive.serial} in the device tab`, async () => {
    i = await page.evaluate((sn) => $('#device-tree tr.tree-media').toArray().findIndex((r) => {
      const info = $(r).data('deviceInfo');
      return info && info.serialNumber === sn && info.mountPath && info.enableAllDelete === true;
    }), drive.serial);
    if (i >= 0) return true;
    await page.evaluate(() => $('#jex-tabs > .ui-tabs-panel:visible').trigger('jexUpdateMenu'));
    await new Promise((r) => setTimeout(r, 2000));
    return false;
  }, BOUND);
  await page.click(`#device-tree tr.tree-media >> nth=${i}`);
  return i;
}

const mountOf = (d) => fs.readFileSync('/proc/mounts', 'utf8').split('\n').map((l) => l.split(' '))
  .find((f) => f[0] === rig.hostPath(d.block))[1];

const CASES = [
  { name: 'cache-path', cartridge: false, run: async () => {
    const page = rig.page;
    const folder = rig.hostPath("/home/o'neil cache");
    await page.evaluate(() => wqdUtilityGlobal.execCacheDirectoryChange());
    await page.waitForSelector('.ui-dialog .cache-path');
    await rig.until(() => !$('.ui-dialog:visible .dialog-button-left').hasClass('footer-button-disabled'), null, BOUND);
    await page.fill('.ui-dialog .cache-path', folder);
    await rig.shot('cache-path-1-entered');
    await page.click('.ui-dialog:visible a.dialog-button-left');
    // The tool may ask whether a folder with less free space will do: yes.
    // Accepted, the dialog closes; refused, a warning names the reason. Both
    // are results the tool gave for the folder as typed.
    const ended = () => rig.page.evaluate(() => $('.cache-path:visible').length === 0 ||
      ($('.ui-dialog:visible').length > 1 && $('.ui-dialog:visible').last().find('.dialog-button-left:visible').length === 0));
    await waitFor('the cache folder change to end', async () => {
      if (await ended()) return true;
      await page.evaluate(() => {
        const last = $('.ui-dialog:visible').last();
        if (last.find('.cache-path').length === 0) last.find('a.dialog-button-left').trigger('click');
      });
      return false;
    }, BOUND);
    await rig.shot('cache-path-2-result');
    const current = await page.evaluate(() => new Promise((r) => wqdUtilityGlobal.wqdUtilityGlobalCallSync(r, 'getCurrentCachePath')));
    console.log(`cache path: now ${current}; page: ${await dialogText()}`);
    // The tool saw the folder exactly as typed: taken, or refused by name.
    if (current !== folder) {
      const logged = spawnSync('grep', ['-rqF', folder.slice(rig.root.length), rig.hostPath('/var/log'), rig.logs]);
      assert.strictEqual(logged.status, 0, `the tool did not name ${folder}`);
    }
    // A warning is closed by its button, and takes the cache dialog with it
    // or leaves it to be answered No.
    for (const b of ['a.footer-button', 'a.dialog-button-right']) {
      if (await page.evaluate(() => $('.ui-dialog:visible').length) === 0) break;
      await page.click(`.ui-dialog:visible >> nth=-1 >> ${b}`);
    }
    await noDialog();
  } },
  { name: 'label', cartridge: true, run: async () => {
    const page = rig.page;
    const d = drive;
    const i = await selectCartridge(d);
    const row = `#device-tree tr.tree-media >> nth=${i}`;
    await page.dblclick(`${row} >> .media-label`);
    await page.fill('.label-editor', "it's");
    await page.press('.label-editor', 'Enter');
    await rig.until(([n, l]) => $('#device-tree tr.tree-media').eq(n).find('.media-label').text() === l &&
      $('a.op-button:not(.footer-button-disabled)').length > 0, [i, "it's"], BOUND);
    await rig.shot('label-done');
    assert.strictEqual(await page.evaluate(() => $('.ui-dialog-content').length), 0);
    // Read back from the cartridge the tool gave back to the desktop.
    await waitFor('the label read back from the cartridge', async () => {
      await page.evaluate(() => $('#jex-tabs > .ui-tabs-panel:visible').trigger('jexUpdateMenu'));
      await new Promise((r) => setTimeout(r, 1000));
      return page.evaluate((sn) => $('#device-tree tr.tree-media').toArray().some((r) => {
        const info = $(r).data('deviceInfo');
        return info && info.serialNumber === sn && info.volumeLabel === "it's" && info.mountPath;
      }), d.serial);
    }, BOUND);
  } },
  { name: 'recover', cartridge: true, run: async () => {
    const page = rig.page;
    const d = drive;
    const name = "'); x;";
    fs.writeFileSync(path.join(mountOf(d), name), 'x'.repeat(70000));
    await selectCartridge(d);
    const out = rig.hostPath('/home/recovered');
    fs.mkdirSync(out, { recursive: true });
    await rig.choose([path.join(mountOf(d), name)], [out]);
    await rig.until(() => $('a.op-button[data-op="execRecoverFile"]').length === 1 &&
      !$('a.op-button[data-op="execRecoverFile"]').hasClass('footer-button-disabled'), null, BOUND);
    await page.click('a.op-button[data-op="execRecoverFile"]');
    await rig.until(() => $('.recoverFile-dialog').length === 1 && !$('.recoverFile-addFile').hasClass('footer-button-disabled'), null, BOUND);
    await page.click('.recoverFile-addFile');
    await rig.until(() => $('.recoverFile-table tr.jex-table-row, .recoverFile-table tbody tr').toArray()
      .some((r) => /\); x;/.test($(r).text())) && !$('.recoverFile-perform').hasClass('footer-button-disabled'), null, BOUND);
    await page.click('.recoverFile-perform');
    await rig.untilRecovered(name, BOUND);
    await rig.shot('recover-done');
    const status = await page.evaluate(() => $('.recoverFile-table tbody tr').toArray().map((r) => $(r).text()).join('|'));
    console.log('recover: ' + status + '; out: ' + fs.readdirSync(out).join(' '));
    assert.deepStrictEqual(fs.readdirSync(out), [name]);
    assert.strictEqual(fs.readFileSync(path.join(out, name), 'utf8'), 'x'.repeat(70000));
    await page.click('.recoverFile-close');
    await page.click('.ui-dialog:visible >> nth=-1 >> a.dialog-button-left');
    await noDialog();
  } },
  { name: 'log-export', cartridge: true, run: async () => {
    const page = rig.page;
    const folder = rig.hostPath("/home/o'neil");
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(rig.hostPath('/etc/qorv/jexudf/jexudf-utility.conf'), `LogExportDestination=${folder}\n`);
    await page.click('#tab-log');
    await page.click('#log-export-button');
    await page.waitForSelector('.ui-dialog .logexport-drivelog');
    // A drive with a working cartridge keeps its log (reading it resets the
    // drive); in a serious error state it hands it over.
    for (const d of rig.drives) rig.vdrive(d, 'set', 'alarm-level', '5');
    try {
      const clicked = rig.clickOpeningTheChooser('.ui-dialog a.dialog-button-left');
      // The program's own chooser proposes jex_<date>.zip in that folder.
      await rig.pressInWindow('Save As', 'Return');
      await clicked;
      await rig.until(() => /Export completed\.|Export incompleted/.test($('.ui-dialog .message-box-text').text()), null, BOUND);
    } finally {
      for (const d of rig.drives) rig.vdrive(d, 'set', 'alarm-level', '0');
    }
    await rig.shot('log-export-done');
    assert.strictEqual(await dialogText(), 'Export completed.');
    assert.strictEqual(fs.readdirSync(folder).filter((f) => /^jex_\d{8}\.zip$/.test(f)).length, 1, fs.readdirSync(folder).join(' '));
    await page.click('.ui-dialog .footer-button');
    await noDialog();
    await page.click('#tab-device');
  } }
];

for (const c of CASES) {
  test(`an apostrophe in the ${c.name}: the operation ends with its result`, async (t) => {
    const why = rig.skipReason();
    if (why) { console.log('skipped: ' + why); t.skip(why); return; }
    await useRig(c.cartridge);
    try {
      await c.run();
    } catch (e) {
      try { await rig.shot(`${c.name}-failed`); } catch (err) { /* the page is gone */ }
      throw e;
    }
  });
}
