// The page controls of the real program over one virtual drive: the dialog
// body read from message-box.html and its geometry, the progress fill, the
// drop-down lists of the Setting and Log tabs with their shared list box, the
// combo box, the lazily built table with its filler rows in a table of their
// own, and a long cartridge label that keeps its tree row on one line.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const { Rig } = require('./harness');

function skipIfUnable(t, rig) {
  const why = rig.skipReason();
  if (why) { console.log('skipped: ' + why); t.skip(why); }
  return !!why;
}
const closeDialogs = (rig) => rig.page.evaluate(() => $('.ui-dialog-content').each(function () { $(this).dialog('close'); }));

// The top dialog's frame: how far its text sits from the edges and how much
// room is left below its buttons.
function dialogFrame() {
  const content = $('.ui-dialog:visible').last().find('.ui-dialog-content')[0];
  const box = content.getBoundingClientRect();
  const texts = [...content.querySelectorAll('.message-box-text')].map((e) => e.getBoundingClientRect());
  const buttons = [...content.querySelectorAll('a.footer-button')].filter((b) => b.getClientRects().length)
    .map((b) => b.getBoundingClientRect());
  return {
    source: content.getAttribute('data-source'),
    textInset: Math.min(...texts.map((r) => r.left - box.left)),
    textTop: Math.min(...texts.map((r) => r.top - box.top)),
    belowButtons: box.bottom - Math.max(...buttons.map((r) => r.bottom)),
    rightOfButtons: box.right - Math.max(...buttons.map((r) => r.right)),
    scrolls: content.scrollHeight > content.clientHeight + 1
  };
}

describe('page controls', () => {
  const rig = new Rig('widgets');
  before(async () => {
    if (rig.skipReason()) return;
    await rig.start({ drives: [{ product: 'QRS-K850U', serial: `GW${process.pid % 100000}1`, mount: true }] });
  });
  after(() => rig.stop());

  test('dialogs: the body comes from message-box.html, text inset from the frame, buttons 16 px from the bottom; a full progress bar reads full', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    await page.evaluate(() => wqdUtilityGlobal.showMessageDialog({ title: 'T', icon: 'warnning', informative: 'A message of some length.' }));
    await page.waitForSelector('.ui-dialog .message-box-text');
    const f = await page.evaluate(dialogFrame);
    assert.strictEqual(f.source, 'message-box.html');
    assert.ok(f.textInset >= 16 && f.textTop >= 16, JSON.stringify(f));
    assert.ok(f.belowButtons >= 12 && f.belowButtons <= 20 && f.rightOfButtons >= 12 && f.rightOfButtons <= 20, JSON.stringify(f));
    assert.strictEqual(f.scrolls, false);
    await rig.shot('message');
    await closeDialogs(rig);

    await page.evaluate(() => { wqdUtilityGlobal.showProgressDialog({ title: 'T', informative: 'Working.' }); wqdUtilityGlobal.setProgress(100); });
    await page.waitForSelector('.ui-dialog .message-box-progress');
    const bar = await page.evaluate(() => {
      const v = $('.message-box-progress .ui-progressbar-value')[0];
      const [r, g, b] = getComputedStyle(v).backgroundColor.match(/\d+/g).map(Number);
      const text = $('.ui-dialog:visible .message-box-text')[0].getBoundingClientRect();
      return { luminance: (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255, width: v.getBoundingClientRect().width,
        whole: $('.message-box-progress')[0].getBoundingClientRect().width,
        gap: $('.message-box-progress')[0].getBoundingClientRect().top - text.bottom };
    });
    assert.ok(bar.luminance < 0.6, `the fill is too light to read: ${JSON.stringify(bar)}`);
    assert.ok(bar.width >= bar.whole - 2, JSON.stringify(bar));
    assert.ok(bar.gap >= 28, `the bar sits 30 px below the message: ${JSON.stringify(bar)}`);
    await rig.shot('progress-full');
    await closeDialogs(rig);
  });

  test('the settings volume type: the shared list opens under it, a choice enables Apply, leaving the tab hides the list', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    await rig.openSettings();
    assert.strictEqual(await page.evaluate(() => $('#setting-apply-button').jexButton('enable')), true);
    const before = await page.evaluate(() => $('#setting-defVolType').qzvDropDownList('getSelectedIndex'));
    assert.ok(await page.evaluate(() => $('#setting-defVolType')[0].getBoundingClientRect().width >= 200));
    await page.click('#setting-defVolType');
    await page.waitForSelector('#qzv-drop-down-list-box', { state: 'visible' });
    const list = await page.evaluate(() => {
      const box = $('#qzv-drop-down-list-box');
      const r = box[0].getBoundingClientRect(), c = $('#setting-defVolType')[0].getBoundingClientRect();
      return { parent: box.parent().attr('id'), items: box.children().map(function () { return $(this).text(); }).get(),
        below: Math.round(r.top - c.bottom), left: Math.round(r.left - c.left) };
    });
    assert.deepStrictEqual(list.items, await page.evaluate(() => [0, 1].map((i) => wqdUtilityGlobal.defines.defaultVolTypeNumToStr(i))));
    assert.strictEqual(list.parent, 'drop-down-list-box-parent');
    assert.ok(Math.abs(list.below) <= 2 && Math.abs(list.left) <= 2, JSON.stringify(list));
    await rig.shot('setting-dropdown-open');
    await page.click(`#qzv-drop-down-list-box .qzv-drop-down-list-item >> nth=${1 - before}`);
    await rig.until(() => !$('#qzv-drop-down-list-box').is(':visible'));
    assert.strictEqual(await page.evaluate(() => $('#setting-defVolType').qzvDropDownList('getSelectedIndex')), 1 - before);
    assert.strictEqual(await page.evaluate(() => $('#setting-defVolType').qzvDropDownList('getSelectedElement')), list.items[1 - before]);
    assert.strictEqual(await page.evaluate(() => $('#setting-apply-button').jexButton('enable')), false, 'Apply enabled');
    // Back to the stored value: Apply off again.
    await page.click('#setting-defVolType');
    await page.click(`#qzv-drop-down-list-box .qzv-drop-down-list-item >> nth=${before}`);
    await rig.until(() => $('#setting-apply-button').jexButton('enable') === true);
    // A click elsewhere hides the list; so does leaving the tab.
    await page.click('#setting-defVolType');
    await page.waitForSelector('#qzv-drop-down-list-box', { state: 'visible' });
    await page.mouse.click(5, 300);
    await rig.until(() => !$('#qzv-drop-down-list-box').is(':visible'));
    await page.click('#setting-defVolType');
    await page.waitForSelector('#qzv-drop-down-list-box', { state: 'visible' });
    await page.click('#tab-log');
    await rig.until(() => !$('#qzv-drop-down-list-box').is(':visible'));
  });

  test('the log table: rows in their own table, filler rows in a second one, sorting by a header, the date drop-down', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    await page.click('#tab-log');
    await page.waitForSelector('#log-view', { state: 'visible' });
    await rig.until(() => $('#log-table tr.jex-table-row').length > 0 && $('#log-date-select').qzvDropDownList('getSelectedIndex') === 0);
    const shape = await page.evaluate(() => ({
      date: $('#log-date-select').qzvDropDownList('getSelectedElement'),
      head: $('#log-table > thead').hasClass('mod-table-header'),
      pane: $('#log-table').parent().hasClass('mod-table-body'),
      body: $('#log-table > tbody').hasClass('qzv-sortable-table-body'),
      dummiesInRows: $('#log-table .jex-table-dummy').length,
      rows: $('#log-table tr.jex-table-row').length,
      filler: $('#log-table').next('table.jex-table-filler').find('tr.jex-table-dummy').length,
      fillerShown: $('#log-table').next('table.jex-table-filler').find('tr.jex-table-dummy:visible').length
    }));
    assert.match(shape.date, /^\d{1,4}[/.-]\d{1,2}[/.-]\d{1,4}$/);
    assert.deepStrictEqual([shape.head, shape.pane, shape.body, shape.dummiesInRows, shape.filler], [true, true, true, 0, 28]);
    assert.strictEqual(shape.fillerShown, Math.max(0, 28 - shape.rows));
    await rig.shot('log-table');
    // Click the time header twice: ascending, then descending.
    for (const [cls, order] of [['headerSortUp', 1], ['headerSortDown', -1]]) {
      await page.click('#log-table thead th >> nth=1');
      await rig.until((c) => $('#log-table thead th').eq(1).hasClass(c), cls);
      const times = await page.$$eval('#log-table tr.jex-table-row td:nth-child(2)', (tds) => tds.map((td) => td.textContent));
      const sorted = times.slice().sort();
      if (order < 0) sorted.reverse();
      assert.deepStrictEqual(times, sorted);
    }
    // The date list holds each date once, no initial element.
    await page.click('#log-date-select');
    await page.waitForSelector('#qzv-drop-down-list-box', { state: 'visible' });
    const dates = await page.$$eval('#qzv-drop-down-list-box .qzv-drop-down-list-item', (is) => is.map((i) => i.textContent));
    assert.ok(dates.length >= 1 && dates.every((d) => /^\d{1,4}[/.-]\d{1,2}[/.-]\d{1,4}$/.test(d)), dates.join(','));
    await page.click('#qzv-drop-down-list-box .qzv-drop-down-list-item >> nth=0');
    await rig.until(() => !$('#qzv-drop-down-list-box').is(':visible'));
  });

  test('a table of 100 rows builds 26, more at the bottom, 27 after a sort; removed rows refill', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    const counts = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
      const dlg = wqdUtilityGlobal.showMessageDialog({ title: 'table', width: 500, height: 400 });
      const pane = $('<div class="probe-pane"></div>').css({ height: '200px', overflow: 'auto' }).appendTo(dlg.find('.message-box-text'));
      const table = $('<table><thead><tr><th>n</th><th>t</th></tr></thead><tbody><tr><td style="width:30%"></td><td style="width:70%"></td></tr></tbody></table>').appendTo(pane);
      table.jexTable({ dataLabels: ['n', 't'], maxDisplayRows: 25, dummyRowCount: 16,
        disableSortList: { 0: { sorter: true }, 1: { sorter: false } } });
      const rows = [];
      for (let i = 0; i < 100; i++) rows.push({ n: 1000 + ((i * 37) % 100), t: 'row ' + i });
      const built = () => table.find('tr.jex-table-row').length;
      const out = { widths: table.find('col').map(function () { return this.style.width; }).get() };
      table.jexTable('addData', rows);
      out.first = built();
      out.filler = pane.find('table.jex-table-filler tr:visible').length;
      pane.scrollTop(pane[0].scrollHeight);
      await frame();
      out.scrolled = built();
      table.find('th').eq(1).click();
      out.unsortable = table.find('th').eq(1).hasClass('headerSortUp');
      table.find('th').eq(0).click();
      out.sorted = built();
      out.top = table.find('tr.jex-table-row td:first-child').slice(0, 3).map(function () { return $(this).text(); }).get();
      table.jexTable('removeData', { removeDataIndexs: [0, 1] });
      out.afterRemove = built();
      out.top2 = table.find('tr.jex-table-row td:first-child').first().text();
      out.stripes = table.find('tr.jex-table-row').slice(0, 2).map(function () { return this.className.match(/odd|even/)[0]; }).get();
      table.jexTable('allRemoveData');
      out.fillerEmpty = pane.find('table.jex-table-filler tr:visible').length;
      dlg.dialog('close');
      return out;
    });
    assert.ok(counts.widths.every((w) => /^\d+px$/.test(w)), `template widths in pixels: ${counts.widths}`);
    assert.strictEqual(counts.first, 26);
    assert.strictEqual(counts.filler, 0);
    assert.ok(counts.scrolled > 26, `scrolled: ${counts.scrolled}`);
    assert.strictEqual(counts.unsortable, false);
    assert.strictEqual(counts.sorted, 27);
    assert.deepStrictEqual(counts.top, ['1000', '1001', '1002']);
    assert.strictEqual(counts.afterRemove, 25);
    assert.strictEqual(counts.top2, '1002');
    assert.deepStrictEqual(counts.stripes, ['odd', 'even']);
    assert.strictEqual(counts.fillerEmpty, 16);
  });

  test('combo box: the list opens on focus, rows of 18 px, a press and release chooses; disabled it stays shut', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    await page.evaluate(() => {
      window.__chosen = [];
      const dlg = wqdUtilityGlobal.showMessageDialog({ title: 'combo', width: 500, height: 250 });
      const text = dlg.find('.message-box-text');
      $('<span class="probe-combo3"></span>').appendTo(text).jexComboBox({ width: '250px', list: ['A-1', 'B-2', 'C-3'],
        dropDownOptionsIcon: 'icon_media_S.png', selectedCallback: (s, i) => window.__chosen.push([s, i]) });
      $('<div></div>').appendTo(text);
      $('<span class="probe-combo5"></span>').appendTo(text).jexComboBox({ list: ['1', '2', '3', '4', '5'] });
    });
    assert.strictEqual(await page.evaluate(() => $('.probe-combo3').jexComboBox('getSelectedItemString')), 'A-1');
    await page.click('.probe-combo3');
    await page.waitForSelector('.probe-combo3 .jexComboBox-list', { state: 'visible' });
    const geo = await page.evaluate(() => ({
      three: $('.probe-combo3 .jexComboBox-list')[0].clientHeight,
      row: $('.probe-combo3 .jexComboBox-item')[0].getBoundingClientRect().height,
      icons: $('.probe-combo3 img.jexComboBox-icon').length,
      width: $('.probe-combo3')[0].getBoundingClientRect().width
    }));
    assert.deepStrictEqual([geo.three, geo.row, geo.icons], [54, 18, 4]);
    assert.ok(geo.width >= 250);
    await rig.shot('combo-open');
    await page.click('.probe-combo3 .jexComboBox-item >> nth=2');
    await page.waitForSelector('.probe-combo3 .jexComboBox-list', { state: 'hidden' });
    assert.deepStrictEqual(await page.evaluate(() => window.__chosen), [['C-3', 2]]);
    assert.strictEqual(await page.evaluate(() => $('.probe-combo3').jexComboBox('getSelectedIndex')), 2);
    await page.click('.probe-combo5');
    await page.waitForSelector('.probe-combo5 .jexComboBox-list', { state: 'visible' });
    assert.strictEqual(await page.evaluate(() => $('.probe-combo5 .jexComboBox-list')[0].clientHeight), 75);
    await page.evaluate(() => { $('.probe-combo5').blur(); $('.probe-combo3').jexComboBox('disable'); });
    await page.click('.probe-combo3', { force: true });
    await new Promise((r) => setTimeout(r, 300));
    assert.strictEqual(await page.evaluate(() => $('.probe-combo3 .jexComboBox-list').is(':visible')), false);
    await closeDialogs(rig);
  });

  test('drop-down list: the initial element, maps shown by a key, the searches, and clearClick hides the shared list', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    const r = await page.evaluate(() => {
      const dlg = wqdUtilityGlobal.showMessageDialog({ title: 'list', width: 500, height: 250 });
      const el = $('<span class="probe-list"></span>').appendTo(dlg.find('.message-box-text')).qzvDropDownList({
        list: [{ name: 'alpha', id: 7 }, { name: 'beta', id: 9 }], displayLabel: 'name',
        dropDownListBoxParent: '#drop-down-list-box-parent' });
      const out = { initial: [el.qzvDropDownList('getSelectedIndex'), el.qzvDropDownList('getSelectedElement')] };
      out.search = el.qzvDropDownList('searchIndexFromKey', 'id', 9);
      el.qzvDropDownList('selectItemFromIndex', out.search);
      out.shown = el.qzvDropDownList('getSelectedElement');
      out.field = el.qzvDropDownList('getSelectedFieldFromKey', 'id');
      out.byIndex = [el.qzvDropDownList('getElementFromIndex', 0), el.qzvDropDownList('getFieldFromIndexAndKey', 0, 'id')];
      el.qzvDropDownList('setDefaultIndex', 0);
      el.qzvDropDownList('selectDefault');
      out.back = el.qzvDropDownList('getSelectedElement');
      return out;
    });
    assert.deepStrictEqual(r, { initial: [-1, '-- Select --'], search: 1, shown: 'beta', field: 9, byIndex: ['alpha', 7], back: 'alpha' });
    await page.click('.probe-list');
    await page.waitForSelector('#qzv-drop-down-list-box', { state: 'visible' });
    assert.deepStrictEqual(await page.$$eval('#qzv-drop-down-list-box .qzv-drop-down-list-item', (is) => is.map((i) => i.textContent)),
      ['-- Select --', 'alpha', 'beta']);
    await page.evaluate(() => $(document).trigger('clearClick'));
    await rig.until(() => !$('#qzv-drop-down-list-box').is(':visible'));
    await page.evaluate(() => $('.probe-list').qzvDropDownList('disable'));
    await page.click('.probe-list', { force: true });
    await new Promise((res) => setTimeout(res, 300));
    assert.strictEqual(await page.evaluate(() => $('#qzv-drop-down-list-box').is(':visible')), false);
    await closeDialogs(rig);
  });

  test('a long cartridge label keeps its tree row on one line with the eject mark in it', async (t) => {
    if (skipIfUnable(t, rig)) return;
    const page = rig.page;
    await page.click('#tab-device');
    await rig.until(() => $('#device-tree tr.tree-media').length === 1, undefined, 120000);
    const geo = await page.evaluate(() => {
      const tr = $('#device-tree tr.tree-media').first();
      const before = tr[0].getBoundingClientRect().height;
      tr.find('.media-label').text('A very long cartridge label that is wider than the tree');
      const row = tr[0].getBoundingClientRect(), eject = tr.find('.tree-eject')[0].getBoundingClientRect();
      return { before, after: row.height, ejectInside: eject.top >= row.top && eject.bottom <= row.bottom && eject.right <= row.right };
    });
    assert.strictEqual(geo.after, geo.before, JSON.stringify(geo));
    assert.strictEqual(geo.ejectInside, true);
    await rig.shot('tree-long-label');
  });
});
