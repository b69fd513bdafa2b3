// Every screen in each of the eight languages: no visible text is cut by its
// box (wider than it, or a one-line cell taller), dialogs keep their text off
// the frame and their buttons at the bottom, and the system check's text box
// scrolls only when its text does not fit. A screenshot of each screen.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { Rig, LOCALES } = require('./harness');

const rig = new Rig('layout');
before(async () => {
  if (rig.skipReason()) return;
  await rig.start({ drives: [{ product: 'QRS-K740U', serial: `GY${process.pid % 100000}1`, mediumType: 0xE2, mount: true }] });
  // Each test starts the program in its language; the locales are compiled at once here.
  await rig.prepareLocales(LOCALES);
  // The cache destination in use, which its dialog starts with.
  const conf = rig.hostPath('/etc/qorv/jexudf/jexudf-utility.conf');
  const old = fs.existsSync(conf) ? fs.readFileSync(conf, 'utf8') : '';
  if (!/^Local Cache Path=/m.test(old)) fs.writeFileSync(conf, old + (old && !old.endsWith('\n') ? '\n' : '') + 'Local Cache Path=/var/cache/jexudf\n');
});
after(() => rig.stop());

// What is wrong with the layout below root, or of the top dialog when root is
// not given: visible elements holding text whose content is wider than their
// box, one-line cells (log type and time) pushed onto a second line, text
// against a dialog's frame, room below its buttons, a dialog that scrolls.
// One page function: a function passed to the page takes nothing with it.
function layoutFaults(root) {
  const out = [];
  const dlg = root ? null : $('.ui-dialog:visible').last();
  const scope = root ? [...document.querySelectorAll(root)] : [dlg[0]];
  for (const top of scope) {
    for (const el of top.querySelectorAll('*')) {
      if (!el.getClientRects().length || getComputedStyle(el).display === 'inline') continue;
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.nodeValue.trim()) || el.tagName === 'SELECT';
      if (!own && !el.matches('.log-table td')) continue;
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.tagName}.${el.className} wide: ${el.textContent.trim().slice(0, 40)}`);
    }
    // The type and time cells keep one line (a long message may wrap its own).
    for (const td of top.querySelectorAll('.log-table tbody tr.jex-table-row td:nth-child(-n+2)')) {
      const tops = new Set();
      const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
      }
      const icon = td.querySelector('img');
      if (icon && tops.size === 1 && icon.getBoundingClientRect().bottom <= [...tops][0]) tops.add(-1);
      if (tops.size > 1) out.push(`cell on two lines: ${td.textContent.trim()}`);
    }
  }
  if (root) return out;
  const content = dlg.find('.ui-dialog-content')[0];
  const box = content.getBoundingClientRect();
  const texts = [...content.querySelectorAll('.message-box-text')].map((e) => e.getBoundingClientRect());
  if (texts.some((r) => r.left - box.left < 12)) out.push('text against the frame');
  const buttons = [...content.querySelectorAll('.message-box-bottom a.footer-button')].filter((b) => b.getClientRects().length);
  if (buttons.length) {
    const below = box.bottom - Math.max(...buttons.map((b) => b.getBoundingClientRect().bottom));
    if (below < 8 || below > 24) out.push(`room below the buttons: ${below}`);
    const lowest = Math.max(...texts.map((r) => r.bottom));
    if (lowest > Math.min(...buttons.map((b) => b.getBoundingClientRect().top))) out.push('text runs under the buttons');
  }
  if (content.scrollHeight > content.clientHeight + 1) out.push('the dialog scrolls');
  return out;
}

// Dialogs each language shows: how to open one, and when it is complete.
const DIALOGS = [
  ['about', () => $('.jexMenu-entry').filter(function () { return /\(A\)$/.test($(this).text()); }).click(), () => true],
  ['format-confirm', () => $('a.op-button[data-op="execFormat"]').click(), () => true],
  ['cache-destination', () => wqdUtilityGlobal.execCacheDirectoryChange(),
    () => $('.ui-dialog:visible .cache-state').text() !== '' && $('.ui-dialog:visible .cache-path').val() === '/var/cache/jexudf'],
  ['systemcheck', () => wqdUtilityGlobal.execSystemCheck(), () => true]
];

for (const locale of LOCALES) {
  test(`no text cut on any screen in ${locale}`, async (t) => {
    const why = rig.skipReason();
    if (why) { console.log('skipped: ' + why); t.skip(why); return; }
    await rig.restartProgram({ locale });
    const page = rig.page;
    const lang = await page.evaluate(() => wqdUtilityGlobal.culture);
    const dialog = async (name, open, ready) => {
      await page.evaluate(open);
      await page.waitForSelector('.ui-dialog .message-box-text');
      if (ready) await rig.until(ready);
      assert.deepStrictEqual(await page.evaluate(layoutFaults, null), [], `${locale}: ${name}`);
      await rig.shot(`${lang}-${name}`);
      await page.evaluate(() => $('.ui-dialog-content').each(function () { $(this).dialog('close'); }));
    };

    await rig.until(() => $('#device-tree tr.tree-media').length === 1, undefined, 120000);
    await page.click('#device-tree tr.tree-drive >> nth=0');
    await page.waitForSelector('.drive-info-table');
    assert.deepStrictEqual(await page.evaluate(layoutFaults, '#device-view'), [], `${locale}: drive`);
    await rig.shot(`${lang}-drive`);
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.waitForSelector('.media-info-table');
    assert.deepStrictEqual(await page.evaluate(layoutFaults, '#device-view'), [], `${locale}: cartridge`);
    await rig.shot(`${lang}-device`);
    for (const [name, open, ready] of DIALOGS) await dialog(name, open, ready);

    // The system check's text box: both scroll bars gone while the text fits.
    await page.evaluate(() => wqdUtilityGlobal.execSystemCheck());
    await page.waitForSelector('.ui-dialog .systemcheck-text');
    await page.click('.ui-dialog a.dialog-button-left');
    await rig.until(() => $('.systemcheck-text').val() !== '' && $('.systemcheck-overview .module-loading-relative').length === 0, undefined, 120000);
    const pane = await page.evaluate(() => {
      const p = $('.systemcheck-pane')[0];
      return { across: p.scrollWidth > p.clientWidth, down: p.scrollHeight > p.clientHeight,
        fits: $('.systemcheck-text')[0].scrollHeight <= 222 };
    });
    assert.strictEqual(pane.across, false, `${locale}: the system check scrolls across`);
    if (pane.fits) assert.strictEqual(pane.down, false, `${locale}: the system check scrolls a text that fits`);
    assert.deepStrictEqual(await page.evaluate(layoutFaults, null), [], `${locale}: systemcheck`);
    await rig.shot(`${lang}-systemcheck-done`);
    await page.evaluate(() => $('.ui-dialog-content').each(function () { $(this).dialog('close'); }));

    await page.click('#tab-log');
    await page.waitForSelector('#log-view', { state: 'visible' });
    await rig.until(() => $('#log-table tr.jex-table-row').length > 0 && $('#log-date-select').qzvDropDownList('getSelectedIndex') >= 0);
    assert.deepStrictEqual(await page.evaluate(layoutFaults, '#log-view'), [], `${locale}: log`);
    const messages = await page.$$eval('#log-table tr.jex-table-row td:nth-child(3)', (tds) => tds.map((td) => td.textContent));
    assert.ok(messages.every((m) => !/^\(\)|\.cpp:\d+/.test(m)), messages.join('\n'));
    await rig.shot(`${lang}-log`);
    await page.click('#log-export-button');
    await rig.until(() => $('.ui-dialog:visible .logexport-drivelog').length === 1, undefined, 120000);
    assert.deepStrictEqual(await page.evaluate(layoutFaults, null), [], `${locale}: log export`);
    await rig.shot(`${lang}-log-export`);
    await page.evaluate(() => $('.ui-dialog-content').each(function () { $(this).dialog('close'); }));

    await rig.openSettings();
    assert.deepStrictEqual(await page.evaluate(layoutFaults, '#setting-view'), [], `${locale}: setting`);
    await page.click('#setting-defVolType');
    await page.waitForSelector('#qzv-drop-down-list-box', { state: 'visible' });
    assert.deepStrictEqual(await page.evaluate(layoutFaults, '#qzv-drop-down-list-box'), [], `${locale}: setting list`);
    await rig.shot(`${lang}-setting`);
    await page.click('#tab-device');
  });
}
