// File recovery screen: rebuild damaged files from their parity into a folder
// of the user's choice, one file at a time. Also serves the roll-back point
// and the unreferenced files of a volume check.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;
  var STOPPED = 0x0400FFFF;
  var CODES = [
    [[0x00010001, 0x00010002, 0x00FF0001, 0x00FF0002, 0x04000301], 'recoverFile-result-internalError', 'warnning'],
    [[0x00120C00, 0x00210008, 0x00210009, 0x0021000A, 0x00121600, 0x00121700, 0x00121800, 0x06000301],
      'recoverFile-result-inaccessibleMedia', 'warnning'],
    [[0x00121601], 'recoverFile-result-lockFailed', 'warnning'],
    [[0x00210001, 0x00210002, 0x00210004, 0x0021000B, 0x0021000C, 0x0021000D, 0x00220001],
      'recoverFile-result-abnormalDrive', 'warnning']
  ];
  var BUTTONS = ['selectAll', 'deselectAll', 'addFile', 'deleteFile', 'salvage', 'perform', 'close'];

  function execRecoverFile(g, finished, salvageMode, unreferenced) {
    var dev = g.selectedDevice;
    if (!dev) return;
    var mountPath = String(dev.mountPath || '');
    var salvage = !!(finished && salvageMode && unreferenced);
    var duringRollback = !!finished && !salvage;
    var op = null, dlg = null, table = null, rows = [];
    var recovering = false, loading = false, queue = [], current = null, dest = '', sentAny = false;
    var pending = 0, listComplete = false;

    function send(map) { op.sendSignal('operationBridgeSlot', map); }
    function btn(n) { return dlg.find('.recoverFile-' + n); }
    function spinner(on) { dlg.find('.recoverFile-spinner').toggle(!!on); }
    function message(html) { dlg.find('.recoverFile-msg').html(html); }
    function idleMessage() { message(salvage ? '' : L('recoverFile-addFile-msg') + '<br>' + L('confirm-check')); }
    function warn(key, then) {
      g.showMessageDialog({ title: L('recoverFile-title'), icon: 'warnning', informative: L(key),
        rightButton: { label: L('message-dialog-close'), callback: then } });
    }
    function redraw() {
      table.jexTable('allRemoveData');
      table.jexTable('addData', rows);
    }
    function sortable(on) {
      var s = on ? { sorter: true } : { sorter: false };
      table.jexTable('updateSortPolicy', { disableSortList: { 1: s, 2: s, 3: s, 4: s } });
    }
    function updateButtons() {
      var checked = rows.filter(function (r) { return r.checked; });
      var state = {};
      if (recovering) BUTTONS.forEach(function (n) { state[n] = n === 'perform' && !btn('perform').jexButton('enable'); });
      else if (loading) BUTTONS.forEach(function (n) { state[n] = false; });
      else {
        state.addFile = state.close = true;
        state.salvage = listComplete && !!dev.enableRollback;
        state.deleteFile = state.deselectAll = state.perform = checked.length > 0;
        state.selectAll = checked.length < rows.length;
      }
      BUTTONS.forEach(function (n) { btn(n).jexButton('enable', !!state[n]); });
      var bytes = checked.reduce(function (s, r) { return s + (Number(r.fileSize) || 0); }, 0);
      dlg.find('.recoverFile-space').text(L('recoverFile-spaceRequired') + root.byteCountText(bytes) + ' ' + L('media-info-unit-bytes'));
    }

    // A row from an absolute path; its size is asked for before it is added.
    function makeRow(absolute, index, done) {
      var rel = g.convertRelativePathFromAbsolutePath(mountPath, absolute);
      var cut = rel.lastIndexOf('/') + 1;
      g.getFileSize(function (size) {
        done({ checked: true, path: rel.slice(0, cut), beforName: rel.slice(cut), afterName: '',
          status: L('recoverFile-status-before'), absolutePath: absolute, relativePath: rel,
          fileSize: Number(size) || 0, index: index });
      }, absolute);
    }
    function listFinished() {
      if (!listComplete || pending !== 0) return;
      loading = false;
      sortable(true);
      spinner(false);
      updateButtons();
    }

    function addFiles() {
      g.bridge.fileDialog(function (chooser) {
        chooser.dialogClosed.connect(function (list) {
          list = list || [];
          if (!list.length) return;
          loading = true; spinner(true); updateButtons();
          var added = [];
          (function next(i) {
            if (i >= list.length) {
              rows = rows.concat(added); redraw(); loading = false; spinner(false); updateButtons();
              return;
            }
            var p = String(list[i]);
            var known = rows.concat(added).some(function (r) { return r.absolutePath === p; });
            if (known) { next(i + 1); return; }
            if (!g.isSameVolume(mountPath, p)) { warn('recoverFile-unsupportedFile', function () { next(i + 1); }); return; }
            makeRow(p, undefined, function (r) { added.push(r); next(i + 1); });
          })(0);
        });
        chooser.showFileDialog({ directory: mountPath, fileMode: 'file' });
      });
    }

    function setRow(r, o) { $.extend(r, o); redraw(); }

    function sendNext() {
      current = queue.shift() || null;
      if (current) { sentAny = true; send({ command: 'doRecoverFile', args: { file: current.relativePath, outputPath: dest } }); return; }
      recovering = false;
      sortable(true);
      if (salvage) { salvageEnd(); return; }
      btn('perform').jexButton('title', L('recoverFile-perform-recovery'));
      idleMessage();
      updateButtons();
    }
    function salvageEnd() {
      var st = function (k) { return rows.some(function (r) { return r.status === L(k); }); };
      if (st('recoverFile-status-stopped')) { updateButtons(); return; }
      var ok = !st('recoverFile-status-incompleted');
      quit();
      g.showMessageDialog({ title: L('salvage-title'),
        informative: L(ok ? 'salvage-result-filerecover-completed' : 'salvage-result-filerecover-incompleted'),
        rightButton: { label: L('message-dialog-close'), callback: function () { finished(ok); } } });
    }

    function perform() {
      if (recovering) {
        g.showMessageDialog({ title: L('recoverFile-title'), informative: L('recoverFile-stopConfirm'),
          leftButton: { label: L('message-dialog-yes'), callback: function () {
            send({ sendSignal: 'SIGINT' }); queue = []; btn('perform').jexButton('enable', false);
          } },
          rightButton: { label: L('message-dialog-no') } });
        return;
      }
      g.bridge.fileDialog(function (chooser) {
        chooser.dialogClosed.connect(function (list) {
          if (!list || list.length !== 1) return;
          var folder = String(list[0]);
          g.getDriveInfosNew(function (drives) {
            // Refused on any drive's volume, not only the selected one.
            var onDrive = drives.some(function (d) { return d.mountPath && folder.indexOf(String(d.mountPath)) === 0; });
            if (onDrive) { warn('recoverFile-destPathJEX'); return; }
            g.getVolumeSize(function (free) {
              var picked = [];
              rows.forEach(function (r, i) { if (r.checked) { r.displayedIndex = i; picked.push(r); } });
              var need = picked.reduce(function (s, r) { return s + (Number(r.fileSize) || 0); }, 0);
              if (Number(free) > 0 && Number(free) < need) { warn('recoverFile-destPathNotEnough'); return; }
              g.checkWritePermission(function (writable) {
                if (!writable) { warn('recoverFile-permissionDenied'); return; }
                dest = folder; queue = picked; recovering = true;
                sortable(false);
                if (!salvage) message(L('recoverFile-Recovering-msg'));
                btn('perform').jexButton('title', L('message-dialog-stop'));
                updateButtons();
                btn('perform').jexButton('enable', true);
                sendNext();
              }, folder);
            }, folder);
          });
        });
        chooser.showFileDialog({ caption: L('recoverFile-title'), directory: 'Documents', fileMode: 'directory',
          message: L('recoverFile-fileDialog-msg') });
      });
    }

    function quit() {
      if (op) { send({ 'function': 'quit' }); op.deleteCallback(); }
      if (dlg) { dlg.dialog('destroy'); dlg.remove(); dlg = null; }
    }
    function confirmQuit(then) {
      g.showMessageDialog({ title: L('recoverFile-title'), informative: L('recoverFile-quiteConfirm'),
        leftButton: { label: L('message-dialog-yes'), callback: function () { quit(); then(); } },
        rightButton: { label: L('message-dialog-no') } });
    }

    function onNotify(n) {
      if (n.fileIndex !== undefined && n.fileName !== undefined) {
        pending++;
        makeRow(mountPath + String(n.fileName), n.fileIndex, function (r) { pending--; rows.push(r); redraw(); listFinished(); });
        return;
      }
      if (n.recoveryRequiredFiles !== undefined) { listComplete = true; listFinished(); return; }
      if (n.nortifyProgress !== undefined) {
        if (recovering && current) setRow(current, { status: L('recoverFile-status-recovering') + ' ' + Number(n.nortifyProgress) + '%' });
        return;
      }
      if (n.recoveredFileName !== undefined) { if (current) setRow(current, { afterName: String(n.recoveredFileName) }); return; }
      if (n.result === undefined) return;
      var code = Number(n.result);
      if (!sentAny) {
        if (code === 0) return;
        quit();
        var hit = CODES.filter(function (c) { return c[0].indexOf(code) >= 0; })[0];
        g.showResultDialog({ title: L('recoverFile-title'), icon: 'warnning', result: code, informative: hit ? L(hit[1]) : '' });
        return;
      }
      if (!current) return;
      if (code === 0) setRow(current, { status: L('recoverFile-status-completed'), checked: false });
      else if (code === STOPPED) setRow(current, { status: L('recoverFile-status-stopped') });
      else setRow(current, { status: L('recoverFile-status-incompleted') });
      sendNext();
    }

    function checkCell(td, value) {
      var box = $('<input type="checkbox" class="recoverFile-check">').prop('checked', !!value).prop('disabled', salvage).appendTo(td);
      box.on('click', function (e) {
        e.stopPropagation();
        var i = td.closest('tr').data('rowIndex');
        if (recovering || loading || !rows[i]) { box.prop('checked', !!value); return; }
        rows[i].checked = box.prop('checked');
        updateButtons();
      });
    }
    // Names come from cartridges and users: one line of text, cut with an
    // ellipsis; the whole text is the cell's tooltip.
    function textCell(td, value) {
      var text = value === undefined || value === null ? '' : String(value);
      td.addClass('recoverFile-cell').css({ whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', maxWidth: 0 })
        .text(text).attr('title', text);
    }

    dlg = $('<div class="recoverFile-dialog"></div>');
    $('<div class="recoverFile-msg"></div>').appendTo(dlg);
    $('<span class="module-loading-relative recoverFile-spinner"></span>').hide().appendTo(dlg);
    var top = $('<div class="recoverFile-buttons"></div>').appendTo(dlg);
    ['selectAll', 'deselectAll', 'addFile', 'deleteFile'].forEach(function (n) {
      $('<a></a>').addClass('recoverFile-' + n).appendTo(top).jexButton({ title: L('recoverFile-' + n) });
    });
    var pane = $('<div class="recoverFile-table-pane"></div>').css({ height: '420px', overflow: 'auto' }).appendTo(dlg);
    table = $('<table class="recoverFile-table" style="table-layout:fixed;width:100%"><thead><tr>' +
      '<th style="width:5%"></th><th style="width:20%"></th><th style="width:25%"></th><th style="width:25%"></th><th style="width:25%"></th>' +
      '</tr></thead><tbody></tbody></table>').appendTo(pane);
    ['recoverFile-pathName', 'recoverFile-fileName-before', 'recoverFile-fileName-after', 'recoverFile-status'].forEach(function (k, i) {
      table.find('th').eq(i + 1).text(L(k));
    });
    table.jexTable({ dataLabels: ['checked', 'path', 'beforName', 'afterName', 'status'], maxDisplayRows: 17, dummyRowCount: 16,
      enableSelectable: false, dataMappingFunction: { checked: checkCell, path: textCell, beforName: textCell, afterName: textCell, status: textCell } });
    var bottom = $('<div class="recoverFile-bottom"></div>').appendTo(dlg);
    $('<span class="recoverFile-space"></span>').appendTo(bottom);
    $('<a class="recoverFile-salvage"></a>').appendTo(bottom).jexButton({ title: L('salvage-btn-label') });
    $('<a class="recoverFile-perform"></a>').appendTo(bottom).jexButton({ title: L('recoverFile-perform-recovery') });
    $('<a class="recoverFile-close"></a>').appendTo(bottom).jexButton({ title: L(salvage ? 'salvage-searching-back' : 'message-dialog-close') });
    if (salvage) ['selectAll', 'deselectAll', 'addFile', 'deleteFile', 'salvage'].forEach(function (n) { btn(n).hide(); });
    if (duringRollback) btn('salvage').hide();

    btn('selectAll').on('click', function () { rows.forEach(function (r) { r.checked = true; }); redraw(); updateButtons(); });
    btn('deselectAll').on('click', function () { rows.forEach(function (r) { r.checked = false; }); redraw(); updateButtons(); });
    btn('deleteFile').on('click', function () { rows = rows.filter(function (r) { return !r.checked; }); redraw(); updateButtons(); });
    btn('addFile').on('click', addFiles);
    btn('perform').on('click', perform);
    btn('close').on('click', function () {
      confirmQuit(function () { if (finished) finished(); });
    });
    btn('salvage').on('click', function () {
      confirmQuit(function () { if (finished) finished(); if (g.execSalvage) g.execSalvage(); });
    });

    dlg.dialog({ modal: true, resizable: false, closeText: '', closeOnEscape: false, width: 1200, height: 620,
      title: L('recoverFile-title'), appendTo: '#dialog-parent' });
    idleMessage();
    loading = true;
    updateButtons();
    loading = false;

    function connected(sub) {
      op = sub;
      sub.setCallback('onReceivedNotify', onNotify);
      if (salvage) {
        var ps = unreferenced('path'), ns = unreferenced('name');
        loading = true; listComplete = true; spinner(true); updateButtons();
        pending = ps.length;
        if (!pending) { listFinished(); return; }
        ps.forEach(function (p, i) {
          var rel = (p === '/' || p === '' ? '' : p) + '/' + ns[i];
          makeRow(mountPath + rel, undefined, function (r) { pending--; rows.push(r); redraw(); listFinished(); });
        });
        return;
      }
      if (duringRollback) { listComplete = true; updateButtons(); return; }
      pending = 0; listComplete = false; loading = true; spinner(true); updateButtons();
      send({ command: 'recoveryRequiredFiles' });
    }
    if (duringRollback) g.doRecoverFileDuringRollback(connected); else g.doRecoverFile(connected);
  }

  root.wqdRegisterOperation(function (g) {
    g.execRecoverFile = function (finished, salvageMode, unreferenced) { execRecoverFile(g, finished, salvageMode, unreferenced); };
  });
})(window);
