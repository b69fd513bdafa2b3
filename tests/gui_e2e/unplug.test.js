// A drive unplugged while the program checks its volume: the check says it
// failed, with its cause and code, and the drive leaves the device tree.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { Rig, waitFor } = require('./harness');

const SERIAL = `GU${process.pid % 100000}1`;
const LONG = 600000;

let rig;
before(async () => {
  rig = new Rig('unplug');
  if (rig.skipReason()) return;
  await rig.start({ drives: [{ product: 'QRS-K740U', serial: SERIAL, mount: true }] });
});
after(async () => { if (rig) await rig.stop(); });

const text = (key) => rig.page.evaluate((k) => $('<div></div>').html(localize(k)).text(), key);
const dialogText = () => rig.page.evaluate(() => $('.ui-dialog:visible .message-box-text').last().text());

test('volume check: a drive unplugged during the search fails the check with its cause and code, and leaves the tree',
  async (t) => {
    const why = rig.skipReason();
    if (why) { console.log('skipped: ' + why); t.skip(why); return; }
    const page = rig.page;
    try {
      await waitFor('the cartridge in the device tree', async () => {
        const ok = await page.evaluate((sn) => $('#device-tree tr.tree-media').filter(function () {
          const info = $(this).data('deviceInfo');
          return info && info.serialNumber === sn && info.mountPath && info.enableSalvage === true;
        }).length === 1, SERIAL);
        if (!ok) await page.evaluate(() => $('#jex-tabs > .ui-tabs-panel:visible').trigger('jexUpdateMenu'));
        return ok;
      }, 180000);
      await page.click(`#device-tree tr.tree-media[data-serial="${SERIAL}"]`);
      await rig.until((sn) => wqdUtilityGlobal.selectedDevice && wqdUtilityGlobal.selectedDevice.serialNumber === sn &&
        wqdUtilityGlobal.selectedDevice.treeElmKind === 'media', SERIAL);
      const drive = rig.drives[0];
      // Loads take their time, as a drive's do, so that the search is still
      // under way when the drive goes: it goes at the first command after the
      // search loaded its disc, unanswered.
      const loads = () => Number(rig.vdrive(drive, 'count', String(0xA6)).trim());
      rig.vdrive(drive, 'set', 'load-time-ms', '3000');
      await page.evaluate(() => wqdUtilityGlobal.execSalvage());
      await page.waitForSelector('.ui-dialog .confirm-check');
      const before = loads();
      await page.click('.ui-dialog:visible a.dialog-button-left');
      await page.waitForSelector('.salvage-search', { state: 'attached' });
      await waitFor('the search loading its disc', () => loads() > before, LONG);
      rig.vdrive(drive, 'inject', 'vanish', '1');
      const notFound = await text('salvage-searching-unref-files-not-found-msg');
      const failed = await text('salvage-salvage-failed-reinject');
      let said = '';
      await waitFor('the end of the check', async () => {
        said = await dialogText();
        const msg = await page.evaluate(() => $('.salvage-search-msg').text());
        if (msg === notFound) { said = msg; return true; }
        return said.startsWith(failed);
      }, LONG);
      await rig.shot('unplug-check-result');
      assert.notStrictEqual(said, notFound, 'a check that did not finish said that nothing was lost');
      assert.match(said, /\(Error Code : 0x[0-9A-F]{8}\)$/);
      const code = parseInt(said.match(/0x([0-9A-F]{8})\)$/)[1], 16);
      // The cause of the code, between the request to try again and the code.
      const cause = await page.evaluate((c) => {
        const row = wqdRollbackHelpers.codeTable('salvage-result-').concat([
          [[0x0F000101, 0x0F000102], 'salvage-result-inaccessibleMedia'], [[0x0F000001, 0x0F000005], 'salvage-result-incompleted'],
          [[0x0F000002, 0x0F000004], 'salvage-result-abnormalMount'], [[0x0F000003], 'salvage-result-unSupportMeida']])
          .filter((r) => r[0].indexOf(c) >= 0)[0];
        return row ? $('<div></div>').html(localize(row[1])).text() : '';
      }, code);
      assert.notStrictEqual(cause, '', `no cause for 0x${code.toString(16)}`);
      assert.ok(said.startsWith(failed + cause), said);
      await page.click('.ui-dialog:visible a.footer-button >> nth=-1');
      // The drive is gone: no row of it says its volume is mounted.
      await rig.until((sn) => $(`#device-tree tr[data-serial="${sn}"]`).filter(function () {
        const info = $(this).data('deviceInfo');
        return info && !info.unavailable;
      }).length === 0, SERIAL, 120000);
      await rig.shot('unplug-tree');
    } catch (e) {
      try { await rig.shot('unplug-failed'); } catch (err) { /* the page is gone */ }
      throw e;
    }
  });
