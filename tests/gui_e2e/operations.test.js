// A format, a label change and a roll-back started by clicking in the real
// program's page, run to their end by the real daemon, tool and mount program
// on virtual cartridges; each step is kept as a screenshot and the cartridge
// is read back afterwards. Also: a roll-back of a volume in use, a format
// that restores the capacity of a rewritable cartridge, declined and accepted,
// and each operation on a cartridge nobody has mounted (the program names the
// drive by its serial number, the tool mounts what it needs itself).
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { spawnSync } = require('child_process');
const { Rig, waitFor } = require('./harness');

const CARTRIDGE = process.env.GUI_E2E_CARTRIDGE;
// An operation on a loaded machine: far more than it takes.
const LONG = 600000;

const serial = (n) => `GO${process.pid % 100000}${n}`;

// The files a roll-back drive holds in its two states.
const EARLY = { name: 'early.bin', bytes: 300000, seed: 1 };
const LATE = { name: 'late.bin', bytes: 5000, seed: 2 };
const SMALL = { name: 'small.bin', bytes: 3000, seed: 6 };

function cartridge(drive, ...words) {
  const r = spawnSync(CARTRIDGE, [words[0], drive.block, ...words.slice(1)],
    { env: rig.env, encoding: 'utf8', timeout: 300000 });
  if (r.status !== 0) throw new Error(`gui_e2e_cartridge ${words.join(' ')}: exit ${r.status} ${r.stderr}${r.stdout}`);
  return r.stdout;
}

// One writable session that adds a file; answers the hash of its data.
function writeSession(drive, f) {
  return cartridge(drive, 'write', f.name, String(f.bytes), String(f.seed)).match(/^hash=(\S+)$/m)[1];
}

// The volume as a fresh mount shows it:
// { label, files: { path: { size, hash } }, volumeStatus }.
function inspect(drive) {
  const out = cartridge(drive, 'inspect');
  const files = {};
  for (const m of out.matchAll(/^file=(.*) size=(\d+) hash=(\S+)$/gm)) files[m[1]] = { size: Number(m[2]), hash: m[3] };
  const status = out.match(/^volumeStatus=0x([0-9A-F]+)$/m);
  return { label: out.match(/^label=(.*)$/m)[1], files, volumeStatus: status ? parseInt(status[1], 16) : undefined };
}

// A drive per case. The format drives hold files and the roll-back drives two
// states, each written in a session of its own, before the desktop mounts
// them; the last cartridge is rewritable, so its format can restore capacity.
const hashes = {};
const DRIVES = [
  { product: 'QRS-K740U', serial: serial(1), role: 'format',
    prepare: (d) => { writeSession(d, { name: 'a.bin', bytes: 70000, seed: 3 }); writeSession(d, { name: 'b.txt', bytes: 10, seed: 4 }); } },
  { product: 'QRS-K740U', serial: serial(2), role: 'label' },
  { product: 'QRS-K740U', serial: serial(3), role: 'rollback',
    prepare: (d) => { hashes.early = writeSession(d, EARLY); hashes.late = writeSession(d, LATE); } },
  { product: 'QRS-K740U', serial: serial(4), role: 'busy',
    prepare: (d) => { writeSession(d, EARLY); writeSession(d, LATE); } },
  { product: 'QRS-K740U', serial: serial(5), role: 'rewritable', mediumType: '0xE2',
    prepare: (d) => { writeSession(d, { name: 'c.bin', bytes: 4096, seed: 5 }); } },
  // Left unmounted: one file each (the roll-back drive two states), so an
  // operation's work shows when the cartridge is read back.
  ...['format', 'label', 'finalize', 'salvage'].map((op, n) => ({ product: 'QRS-K740U', serial: serial(6 + n),
    role: `unmounted-${op}`, unmounted: true, prepare: (d) => { hashes[op] = writeSession(d, SMALL); } })),
  { product: 'QRS-K740U', serial: serial(0), role: 'unmounted-rollback', unmounted: true,
    prepare: (d) => { hashes.unmountedEarly = writeSession(d, EARLY); writeSession(d, LATE); } }
];

let rig;
const drives = {};
before(async () => {
  rig = new Rig('operations');
  if (rig.skipReason() || !CARTRIDGE) return;
  const add = rig.addDrive.bind(rig);
  const run = rig.run.bind(rig);
  rig.addDrive = async (spec) => {
    // The rig makes write-once cartridges; a rewritable one is asked for
    // where the drive is created.
    rig.run = (argv, ms) => run(spec.mediumType && argv[1] === 'create' ? [...argv, '--medium-type', spec.mediumType] : argv, ms);
    let d;
    try { d = await add(spec); } finally { rig.run = run; }
    if (spec.prepare) spec.prepare(d);
    if (!spec.unmounted) rig.mountCartridge(d);
    drives[spec.role] = d;
    return d;
  };
  await rig.start({ drives: DRIVES });
});
after(async () => { if (rig) await rig.stop(); });

// Skips with the reason printed; otherwise starts from a page with no dialog
// (one left by a test that failed is closed, as a user would).
async function skipped(t) {
  const why = rig.skipReason() || (CARTRIDGE ? '' : 'gui_e2e_cartridge not built');
  if (why) { console.log('skipped: ' + why); t.skip(why); return true; }
  if (!rig.page) throw new Error('the rig did not start');
  await rig.page.evaluate(() => $('.ui-dialog-content').each(function () {
    try { $(this).dialog('close'); } catch (e) { /* not a dialog any more */ }
  }));
  return false;
}

// A test of the page: the screen as it was is kept when it fails.
function uiTest(title, name, body) {
  test(title, async (t) => {
    if (await skipped(t)) return;
    try {
      await body();
    } catch (e) {
      try { await rig.shot(`${name}-failed`); } catch (err) { /* the page is gone */ }
      throw e;
    }
  });
}

// The text of a string-table key in the page's language, as a dialog shows it.
const text = (key) => rig.page.evaluate((k) => $('<div></div>').html(localize(k)).text(), key);
const visibleDialogText = () => rig.page.evaluate(() => $('.ui-dialog:visible .message-box-text').last().text());

// Every value a progress bar of the page takes from now on, in order.
async function recordProgress() {
  await rig.page.evaluate(() => {
    window.__progressSeen = [];
    if (window.__progressObserver) window.__progressObserver.disconnect();
    window.__progressObserver = new MutationObserver((records) => {
      for (const r of records) {
        // A bar taken down loses its value: that is no step of the work.
        const v = r.target.getAttribute('aria-valuenow');
        if (v !== null) window.__progressSeen.push(Number(v));
      }
    });
    window.__progressObserver.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['aria-valuenow'] });
  });
}
const progressSeen = () => rig.page.evaluate(() => window.__progressSeen.slice());

function assertClimbs(values, what) {
  console.log(`${what} progress: ${values.join(' ')}`);
  assert.ok(values.length > 0, `${what}: no progress shown`);
  for (let i = 1; i < values.length; ++i) assert.ok(values[i] >= values[i - 1], `${what}: progress went back: ${values}`);
  assert.strictEqual(values[values.length - 1], 100, `${what}: progress ends at ${values}`);
}

// Selects the media row of a drive once the device tab shows its cartridge
// as wanted (View > Update until then): mounted with the operation's button
// `enabledBy` enabled, or, with enabledBy null, not mounted.
async function selectMediaRow(drive, enabledBy, what) {
  const page = rig.page;
  let i = -1;
  await waitFor(`the ${what} cartridge of ${drive.serial} in the device tab`, async () => {
    i = await page.evaluate(([sn, key]) => {
      let found = -1;
      $('#device-tree tr.tree-media').each(function (n) {
        const info = $(this).data('deviceInfo');
        if (info && info.serialNumber === sn && (key === null ? !info.mountPath : info.mountPath && info[key] === true))
          found = n;
      });
      return found;
    }, [drive.serial, enabledBy]);
    if (i >= 0) return true;
    await page.evaluate(() => $('#jex-tabs > .ui-tabs-panel:visible').trigger('jexUpdateMenu'));
    await new Promise((r) => setTimeout(r, 2000));
    return false;
  }, 180000);
  await page.click(`#device-tree tr.tree-media >> nth=${i}`);
  await rig.until((sn) => wqdUtilityGlobal.selectedDevice && wqdUtilityGlobal.selectedDevice.serialNumber === sn &&
    wqdUtilityGlobal.selectedDevice.treeElmKind === 'media', drive.serial);
  return i;
}
const selectCartridge = (drive, enabledBy) => selectMediaRow(drive, enabledBy, 'mounted');
const selectUnmounted = (drive) => selectMediaRow(drive, null, 'unmounted');

// The button of an operation, once the media view shows it enabled.
async function clickOperation(op) {
  await rig.until((o) => $(`a.op-button[data-op="${o}"]`).length === 1 &&
    !$(`a.op-button[data-op="${o}"]`).hasClass('footer-button-disabled'), op, LONG);
  await rig.page.click(`a.op-button[data-op="${op}"]`);
}

// The result dialog's text once it shows one of the texts given.
async function resultText(keys, ms = LONG) {
  const texts = await Promise.all(keys.map(text));
  let seen = '';
  await waitFor('the result dialog', async () => {
    seen = await visibleDialogText();
    return texts.some((t) => t && seen.startsWith(t));
  }, ms);
  return seen;
}

// The mounts of one drive's block device, as the kernel lists them.
function mountsOf(drive) {
  const source = rig.hostPath(drive.block);
  return fs.readFileSync('/proc/mounts', 'utf8').split('\n').map((l) => l.split(' '))
    .filter((f) => f[0] === source).map((f) => f[1]);
}

uiTest('format: confirmed, progress climbs to 100, "Format completed." and the volume is empty', 'format', async () => {
  const drive = drives.format;
  const page = rig.page;
  assert.deepStrictEqual(Object.keys(inspectMounted(drive)).sort(), ['a.bin', 'b.txt']);
  await selectCartridge(drive, 'enableAllDelete');
  await rig.shot('format-1-cartridge');
  await clickOperation('execFormat');
  await page.waitForSelector('.ui-dialog .confirm-check');
  const label = await page.evaluate(() => wqdUtilityGlobal.selectedDevice.volumeLabel);
  assert.strictEqual(await visibleDialogText(), (await text('format-confirm-msg')) +
    `QRS-K740U:${drive.serial}${label ? ` (${label})` : ''}` + (await text('confirm-check')));
  await rig.shot('format-2-confirm');
  await recordProgress();
  fs.rmSync(rig.hostPath('/tmp/udisksctl.args'), { force: true });
  await page.click('.ui-dialog:visible a.dialog-button-left');
  await page.waitForSelector('.ui-dialog .message-box-progress');
  await waitFor('the format under way', async () => (await progressSeen()).some((v) => v > 0 && v < 100), LONG)
    .catch(() => {});
  await rig.shot('format-3-progress');
  const result = await resultText(['format-result-completed', 'format-result-internalError',
    'format-result-inaccessibleMedia', 'format-result-abnormalDrive', 'format-result-incompleted']);
  await rig.shot('format-4-result');
  assert.strictEqual(result, await text('format-result-completed'));
  const progress = await progressSeen();
  assertClimbs(progress, 'format');
  assert.ok(progress.some((v) => v > 0 && v < 100), `format: no step between 0 and 100: ${progress}`);
  await page.click('.ui-dialog:visible a.footer-button');
  await rig.until(() => $('.ui-dialog-content').length === 0);
  // The tool gave the volume back to the desktop, and it holds no file.
  assert.strictEqual(fs.readFileSync(rig.hostPath('/tmp/udisksctl.args'), 'utf8'), `mount -b ${drive.block}\n`);
  assert.deepStrictEqual(inspect(drive).files, {});
});

// The files of a drive's current mount, read where the desktop mounted it.
function inspectMounted(drive) {
  const files = {};
  for (const m of mountsOf(drive)) for (const f of fs.readdirSync(m)) if (!f.startsWith('$') && !f.startsWith('.#')) files[f] = true;
  return files;
}

// Each point is mounted read-only in turn, as a user would look for the
// state before late.bin was written; that one is made writable and applied.
// Gives the result text; `shots` names the screenshots taken on the way.
async function applyTheEarlyPoint(drive, rows, shots) {
  const page = rig.page;
  let chosen = -1;
  for (let n = 0; n < rows && chosen < 0; ++n) {
    await rig.until(() => $('.rollback-search:visible').length === 1);
    await page.click(`.rollback-table tr.jex-table-row >> nth=${n}`);
    await rig.until(() => !$('.rollback-mount').hasClass('footer-button-disabled'));
    await page.click('.rollback-mount');
    await rig.until(() => $('.rollback-choice:visible').length === 1, null, LONG);
    const preview = inspectMounted(drive);
    if (preview[EARLY.name] && !preview[LATE.name]) chosen = n;
    if (chosen < 0) {
      await page.click('.ui-dialog:visible a.dialog-button-left');  // another point
      continue;
    }
    await rig.shot(shots.preview);
    await page.click('.rollback-choice-row >> nth=1 >> span.radio');
    await rig.until(() => $('.rollback-choice input[value="writable"]').prop('checked') === true);
    if (shots.writable) await rig.shot(shots.writable);
    await page.click('.ui-dialog:visible a.dialog-button-left');
  }
  assert.ok(chosen >= 0, 'no point shows early.bin without late.bin');
  const result = await resultText(['rollback-result-completed', 'rollback-result-internalError',
    'rollback-result-inaccessibleMedia', 'rollback-result-abnormalMount', 'rollback-result-incompleted',
    'rollback-result-lockFailed', 'rollback-result-abnormalDrive']);
  await rig.shot(shots.result);
  return result;
}

uiTest('label change: edited in the tree, the buttons held while it runs, the new label on the cartridge', 'label', async () => {
  const drive = drives.label;
  const page = rig.page;
  const label = 'GUI E2E 1';
  const i = await selectCartridge(drive, 'enableAllDelete');
  const row = `#device-tree tr.tree-media >> nth=${i}`;
  const before = await page.textContent(`${row} >> .media-label`);
  assert.notStrictEqual(before, label);
  await page.dblclick(`${row} >> .media-label`);
  await page.waitForSelector('.label-editor');
  await page.fill('.label-editor', label);
  await rig.shot('label-1-editing');
  await page.press('.label-editor', 'Enter');
  // While the tool works, the cartridge's operation buttons are held.
  await rig.until(() => $('a.op-button').length > 0 && $('a.op-button:not(.footer-button-disabled)').length === 0, null, LONG);
  await rig.shot('label-2-in-progress');
  await rig.until(([n, l]) => $('#device-tree tr.tree-media').eq(n).find('.media-label').text() === l &&
    $('a.op-button').length > 0 && $('a.op-button:not(.footer-button-disabled)').length > 0, [i, label], LONG);
  await rig.shot('label-3-done');
  // No dialog reports a label change: the tree shows the new label.
  assert.strictEqual(await page.evaluate(() => $('.ui-dialog-content').length), 0);
  assert.strictEqual(inspect(drive).label, label);
  // Mounted again and refreshed, the program reads the label from the cartridge.
  rig.mountCartridge(drive);
  await page.evaluate(() => $('#jex-tabs > .ui-tabs-panel:visible').trigger('jexUpdateMenu'));
  await waitFor('the label read back from the cartridge', () => page.evaluate(([sn, l]) =>
    $('#device-tree tr.tree-media').toArray().some((r) => {
      const info = $(r).data('deviceInfo');
      return info && info.serialNumber === sn && info.volumeLabel === l && info.mountPath;
    }), [drive.serial, label]), LONG);
});

uiTest('roll-back: points found, one previewed read-only, made writable; only its files remain', 'rollback', async () => {
  const drive = drives.rollback;
  const page = rig.page;
  await selectCartridge(drive, 'enableRollback');
  await clickOperation('execRollback');
  await page.waitForSelector('.ui-dialog .confirm-check');
  assert.strictEqual(await visibleDialogText(), (await text('rollback-confirm-msg')) + (await text('confirm-check')));
  await rig.shot('rollback-1-confirm');
  await recordProgress();
  await page.click('.ui-dialog:visible a.dialog-button-left');
  const finished = await text('rollback-searching-state-finished');
  await rig.until((f) => $('.rollback-search-state').text() === f, finished, LONG);
  assertClimbs(await progressSeen(), 'search');
  const rows = await page.$$eval('.rollback-table tr.jex-table-row', (rs) => rs.map((r) => r.textContent));
  // A state per flush: at least the one before and the one after late.bin.
  assert.ok(rows.length >= 2, `points: ${rows}`);
  // The search dialog keeps its contents off the frame and its buttons at
  // its bottom, the table taking the height between.
  const frame = await page.evaluate(() => {
    const box = $('.rollback-search')[0].getBoundingClientRect();
    const title = $('.rollback-search-title')[0].getBoundingClientRect();
    const button = $('.rollback-close')[0].getBoundingClientRect();
    return { inset: title.left - box.left, below: box.bottom - button.bottom };
  });
  assert.ok(frame.inset >= 8 && frame.below >= 8 && frame.below <= 24, JSON.stringify(frame));
  await rig.shot('rollback-2-points');

  const result = await applyTheEarlyPoint(drive, rows.length,
    { preview: 'rollback-3-preview-choice', writable: 'rollback-4-writable', result: 'rollback-5-result' });
  assert.strictEqual(result, await text('rollback-result-completed'));
  assert.strictEqual(await page.$('.rollback-search'), null);
  await page.click('.ui-dialog:visible a.footer-button');
  await rig.until(() => $('.ui-dialog-content').length === 0);
  // Mounted afresh: the chosen state's file, byte for byte, and nothing later.
  assert.deepStrictEqual(inspect(drive).files, { [EARLY.name]: { size: EARLY.bytes, hash: hashes.early } });
});

uiTest('roll-back of a volume in use: refused with its code; a preview in use is reported, goes on once closed, and a cancel changes nothing', 'busy', async () => {
  const drive = drives.busy;
  const page = rig.page;
  await selectCartridge(drive, 'enableRollback');
  const before = inspectMounted(drive);
  assert.deepStrictEqual(Object.keys(before).sort(), [EARLY.name, LATE.name]);

  // A file open on the desktop's mount: the roll-back cannot take the volume.
  let fd = fs.openSync(`${mountsOf(drive)[0]}/${EARLY.name}`, 'r');
  try {
    await clickOperation('execRollback');
    await page.waitForSelector('.ui-dialog .confirm-check');
    await page.click('.ui-dialog:visible a.dialog-button-left');
    const refused = await resultText(['rollback-result-lockFailed', 'rollback-result-completed'], LONG);
    await rig.shot('busy-1-refused');
    assert.strictEqual(refused, (await text('rollback-result-lockFailed')) + '(Error Code : 0x00210007)');
  } finally {
    fs.closeSync(fd);
  }
  await page.click('.ui-dialog:visible a.footer-button');
  await rig.until(() => $('.ui-dialog-content').length === 0);

  // Again, with nothing open: a point previewed, a file of the preview held
  // open while the user asks for another point.
  await selectCartridge(drive, 'enableRollback');
  await clickOperation('execRollback');
  await page.waitForSelector('.ui-dialog .confirm-check');
  await page.click('.ui-dialog:visible a.dialog-button-left');
  await rig.until((f) => $('.rollback-search-state').text() === f, await text('rollback-searching-state-finished'), LONG);
  await page.click('.rollback-table tr.jex-table-row >> nth=0');
  await page.click('.rollback-mount');
  await rig.until(() => $('.rollback-choice:visible').length === 1, null, LONG);
  const preview = mountsOf(drive);
  assert.strictEqual(preview.length, 1, `preview mounts: ${preview}`);
  const held = fs.readdirSync(preview[0]).find((f) => f === EARLY.name || f === LATE.name);
  fd = fs.openSync(`${preview[0]}/${held}`, 'r');
  try {
    await page.click('.ui-dialog:visible a.dialog-button-left');  // another point
    await rig.until(() => $('.rollback-search:visible').length === 1);
    await page.click('.rollback-table tr.jex-table-row >> nth=1');
    await page.click('.rollback-mount');
    // The preview cannot go: the page says so and offers to try again.
    const busyText = await text('rollback-anotherHandle-readOnly');
    await rig.until((b) => $('.ui-dialog:visible .message-box-text').toArray().some((e) => $(e).text() === b), busyText, LONG);
    await rig.shot('busy-2-preview-in-use');
  } finally {
    fs.closeSync(fd);
  }
  const restart = await text('rollback-searching-restart');
  await page.click(`.ui-dialog:visible a.footer-button:has-text("${restart}")`);
  await rig.until(() => $('.rollback-choice:visible').length === 1, null, LONG);
  await rig.shot('busy-3-next-preview');

  // Cancel, confirmed: the run ends silently and the volume is as it was.
  await page.click('.ui-dialog:visible a.dialog-button-right');
  await page.waitForSelector(`.ui-dialog:visible .message-box-text`);
  await rig.until((k) => $('.ui-dialog:visible .message-box-text').last().text() === k,
    await text('rollback-confirmCancel-msg'));
  await rig.shot('busy-4-discontinue');
  await page.click('.ui-dialog:visible >> nth=-1 >> a.dialog-button-left');
  await rig.until(() => $('.ui-dialog-content').length === 0 && $('.rollback-search').length === 0, null, LONG);
  await rig.shot('busy-5-ended');
  const after = inspect(drive).files;
  assert.deepStrictEqual(Object.keys(after).sort(), [EARLY.name, LATE.name]);
});

uiTest('format with capacity restore on a rewritable cartridge: declined, the confirmation again; accepted, estimate, elapsed time, progress and an empty volume', 'restore', async () => {
  const drive = drives.rewritable;
  const page = rig.page;
  await selectCartridge(drive, 'enableAllDelete');
  const confirm = async () => {
    await clickOperation('execFormat');
    await page.waitForSelector('.ui-dialog:visible .format-backtrack-check');
    await page.click('.ui-dialog:visible .format-backtrack-check span.checkbox');
    await page.click('.ui-dialog:visible a.dialog-button-left');
    // The drive counts the discs to restore and the page gives the estimate.
    const plain = await text('format-confirm-backTrack-msg');
    const asked = new RegExp('^' + plain.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace('%s', '(\\d+)') + '$');
    let m = null;
    await waitFor('the back-track estimate', async () => (m = asked.exec(await visibleDialogText())), LONG);
    return Number(m[1]);
  };
  // Declined: nothing is formatted and the confirmation opens again.
  await confirm();
  await rig.shot('restore-1-estimate');
  await page.click('.ui-dialog:visible a.dialog-button-right');
  await page.waitForSelector('.ui-dialog:visible .format-backtrack-check', { timeout: 180000 });
  assert.strictEqual(await page.evaluate(() => $('.ui-dialog:visible').length), 1, 'only the confirmation is open');
  await rig.shot('restore-2-declined-confirmation-again');
  await page.click('.ui-dialog:visible a.dialog-button-right');
  await rig.until(() => $('.ui-dialog-content').length === 0);
  assert.deepStrictEqual(Object.keys(inspectMounted(drive)), ['c.bin']);

  // Accepted: the elapsed time counts, the progress climbs, the volume is empty.
  await recordProgress();
  const minutes = await confirm();
  assert.strictEqual(minutes, Math.round(10 * 1 / 12), 'one disc written: about a minute');
  await page.click('.ui-dialog:visible a.dialog-button-left');
  await page.waitForSelector('.format-elapsed');
  assert.match(await page.textContent('.format-elapsed'), new RegExp('^' + (await text('format-backTrack-elapsedTime')) + '\\d\\d:\\d\\d$'));
  await rig.shot('restore-3-progress');
  const result = await resultText(['format-result-completed', 'format-result-internalError',
    'format-result-inaccessibleMedia', 'format-result-abnormalDrive', 'format-result-incompleted']);
  await rig.shot('restore-4-result');
  assert.strictEqual(result, await text('format-result-completed'));
  assertClimbs(await progressSeen(), 'restore');
  await page.click('.ui-dialog:visible a.footer-button');
  await rig.until(() => $('.ui-dialog-content').length === 0);
  assert.deepStrictEqual(inspect(drive).files, {});
});

// A confirmed operation that shows a progress bar and then its result.
async function confirmedWithResult(op, keys, shot) {
  const page = rig.page;
  await page.evaluate((o) => wqdUtilityGlobal[o](), op);
  await page.waitForSelector('.ui-dialog .confirm-check');
  await rig.shot(`${shot}-2-confirm`);
  await recordProgress();
  await page.click('.ui-dialog:visible a.dialog-button-left');
  await page.waitForSelector('.ui-dialog .message-box-progress');
  await rig.shot(`${shot}-3-progress`);
  const result = await resultText(keys);
  await rig.shot(`${shot}-4-result`);
  assert.strictEqual(result, await text(keys[0]));
  assertClimbs(await progressSeen(), op);
  await page.click('.ui-dialog:visible a.footer-button');
}

// Each operation on a cartridge left unmounted. The page offers its buttons
// only with the mount information a mounted volume gives, so each is started
// as its button or the label editor would start it; the drive reaches the
// tool by its serial number, and the tool mounts what it needs.
const UNMOUNTED = [
  { op: 'format',
    run: () => confirmedWithResult('execFormat', ['format-result-completed', 'format-result-internalError',
      'format-result-inaccessibleMedia', 'format-result-abnormalDrive', 'format-result-incompleted'], 'unmounted-format'),
    check: (after) => assert.deepStrictEqual(after.files, {}) },
  { op: 'label',
    run: async (drive) => {
      await rig.page.evaluate(([sn, l]) => {
        window.__labelResult = undefined;
        wqdUtilityGlobal.wqdUtilityGlobalCallNew((op) => op.setCallback('onReceivedNotify', (n) => {
          if (n.result === undefined) return;
          op.deleteCallback();
          window.__labelResult = Number(n.result);
        }), 'setLabel', sn, l);
      }, [drive.serial, 'GUI E2E 2']);
      await rig.shot('unmounted-label-2-in-progress');
      await rig.until(() => window.__labelResult !== undefined, null, LONG);
      assert.strictEqual(await rig.page.evaluate(() => window.__labelResult), 0);
      // Handed back to the desktop, the volume shows its new label in the tree.
      await waitFor('the label read back from the cartridge', async () => {
        await rig.page.evaluate(() => $('#jex-tabs > .ui-tabs-panel:visible').trigger('jexUpdateMenu'));
        await new Promise((r) => setTimeout(r, 2000));
        return rig.page.evaluate(([sn, l]) => $('#device-tree tr.tree-media').toArray().some((r) => {
          const info = $(r).data('deviceInfo');
          return info && info.serialNumber === sn && info.volumeLabel === l && info.mountPath;
        }), [drive.serial, 'GUI E2E 2']);
      }, LONG);
      await rig.shot('unmounted-label-3-done');
    },
    check: (after) => {
      assert.strictEqual(after.label, 'GUI E2E 2');
      assert.deepStrictEqual(after.files, { [SMALL.name]: { size: SMALL.bytes, hash: hashes.label } });
    } },
  { op: 'finalize',
    run: () => confirmedWithResult('execFinalize', ['finalize-result-completed', 'finalize-result-internalError',
      'finalize-result-inaccessibleMedia', 'finalize-result-readWriteFailed', 'finalize-result-lockFailed',
      'finalize-result-abnormalDrive', 'finalize-result-abnormalMount', 'finalize-result-incompleted',
      'finalize-result-recInhibited'], 'unmounted-finalize'),
    check: (after) => {
      assert.strictEqual(after.volumeStatus & 0xF, 3, `volume status 0x${(after.volumeStatus || 0).toString(16)}: not finalized`);
      assert.deepStrictEqual(after.files, { [SMALL.name]: { size: SMALL.bytes, hash: hashes.finalize } });
    } },
  { op: 'rollback',
    run: async (drive) => {
      const page = rig.page;
      await page.evaluate(() => wqdUtilityGlobal.execRollback());
      await page.waitForSelector('.ui-dialog .confirm-check');
      await rig.shot('unmounted-rollback-2-confirm');
      await recordProgress();
      await page.click('.ui-dialog:visible a.dialog-button-left');
      await rig.until((f) => $('.rollback-search-state').text() === f, await text('rollback-searching-state-finished'), LONG);
      assertClimbs(await progressSeen(), 'search');
      const rows = await page.$$eval('.rollback-table tr.jex-table-row', (rs) => rs.length);
      assert.ok(rows >= 2, `points: ${rows}`);
      await rig.shot('unmounted-rollback-3-points');
      const result = await applyTheEarlyPoint(drive, rows,
        { preview: 'unmounted-rollback-4-preview', result: 'unmounted-rollback-5-result' });
      assert.strictEqual(result, await text('rollback-result-completed'));
      await page.click('.ui-dialog:visible a.footer-button');
    },
    check: (after) => assert.deepStrictEqual(after.files, { [EARLY.name]: { size: EARLY.bytes, hash: hashes.unmountedEarly } }) },
  { op: 'salvage',
    run: async () => {
      const page = rig.page;
      await page.evaluate(() => wqdUtilityGlobal.execSalvage());
      await page.waitForSelector('.ui-dialog .confirm-check');
      await rig.shot('unmounted-salvage-2-confirm');
      await page.click('.ui-dialog:visible a.dialog-button-left');
      await rig.until((f) => $('.salvage-search-state').text() === f, await text('salvage-searching-state-finished'), LONG);
      // A volume unmounted cleanly leaves no file without a directory entry.
      assert.strictEqual(await page.textContent('.salvage-search-msg'), await text('salvage-searching-unref-files-not-found-msg'));
      await rig.shot('unmounted-salvage-3-search-ended');
      await rig.until(() => !$('.salvage-close').hasClass('footer-button-disabled'));
      await page.click('.salvage-close');
    },
    check: (after) => assert.deepStrictEqual(after.files, { [SMALL.name]: { size: SMALL.bytes, hash: hashes.salvage } }) }
];

for (const c of UNMOUNTED) {
  uiTest(`${c.op} of a cartridge that is not mounted: runs to its end by serial number, does its work, leaves no mount of the tool's`,
    `unmounted-${c.op}`, async () => {
      const drive = drives[`unmounted-${c.op}`];
      assert.deepStrictEqual(mountsOf(drive), []);
      await selectUnmounted(drive);
      assert.strictEqual(await rig.page.evaluate(() => $('a.op-button:not(.footer-button-disabled)').length), 0,
        'an operation offered without mount information');
      await rig.shot(`unmounted-${c.op}-1-cartridge`);
      fs.rmSync(rig.hostPath('/tmp/udisksctl.args'), { force: true });
      await c.run(drive);
      await rig.until(() => $('.ui-dialog-content').length === 0, null, LONG);
      // The tool took back what it mounted for its work and, as at the end of
      // every operation, asked the desktop once to mount the volume: the one
      // mount left is the desktop's.
      const args = rig.hostPath('/tmp/udisksctl.args');
      await waitFor('the desktop asked to mount the volume', () => fs.existsSync(args) && mountsOf(drive).length > 0, LONG);
      assert.strictEqual(fs.readFileSync(args, 'utf8'), `mount -b ${drive.block}\n`);
      assert.strictEqual(mountsOf(drive).length, 1, `mounts: ${mountsOf(drive)}`);
      c.check(inspect(drive));
    });
}
