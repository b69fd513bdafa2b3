// The real program's pages over the real daemon and tool on virtual drives:
// the shell, the device tab, result dialogs, the system check, the log
// export, the back-track estimate and the close refused while a dialog is open.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { Rig } = require('./harness');

const serial = (n) => `GS${process.pid % 100000}${n}`;

// Two drives with their cartridges mounted: one of an older firmware than
// the program's list offers, with an alarm and a running clock.
const TWO_DRIVES = {
  firmware: 'QRS-K850U Version=1200\nQRS-K740U Version=1800\n',
  drives: [
    { product: 'QRS-K850U', serial: serial(1), revision: '1100', alarm: [0x21, 0x001], clockHours: 119, mount: true },
    { product: 'QRS-K740U', serial: serial(2), revision: '1800', mount: true }
  ]
};

let rig;
before(async () => {
  rig = new Rig('scenarios');
  if (rig.skipReason()) return;
  await rig.start(TWO_DRIVES);
});
after(async () => { if (rig) await rig.stop(); });

function skipped(t) {
  const why = rig.skipReason();
  if (why) { console.log('skipped: ' + why); t.skip(why); }
  return !!why;
}

test('shell: tabs, menus and the device tree of two drives and their cartridges', async (t) => {
  if (skipped(t)) return;
  const page = rig.page;
  assert.deepStrictEqual(await page.$$eval('#jex-tabs > ul a', (as) => as.map((a) => a.textContent)), ['Device', 'Log', 'Setting']);
  const menus = await page.$$eval('.jexMenu-bar-item > .jexMenu-label', (ls) => ls.map((l) => l.textContent));
  assert.deepStrictEqual(menus, ['View(V)', 'Tools(T)', 'Help(H)']);
  await rig.until(() => $('#device-tree tr.tree-media').length === 2);
  const rows = await page.$$eval('#device-tree tr', (rs) => rs.map((r) => [r.getAttribute('data-kind'), r.textContent]));
  console.log(JSON.stringify(rows.slice(0, 5)));
  await rig.shot('device');
});
