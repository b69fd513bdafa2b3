// Roll-back screen: search the earlier states, mount one read-only, then
// make it writable or hand it over to file recovery or volume copy.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  function codeTable(prefix) {
    return [
      [[0], prefix + 'completed', null],
      [[0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120600, 0x00120800, 0x00121100, 0x00130200, 0x00130300,
        0x00150100, 0x00150200, 0x00150500, 0x00150600, 0x00FF0001, 0x00FF0002, 0x00FF0003], prefix + 'internalError', 'error'],
      [[0x00110100, 0x00110300, 0x00110400, 0x00110A00, 0x00110A01, 0x00110B00, 0x00110F00, 0x00111000, 0x00121500,
        0x00120300, 0x00120400, 0x00120500, 0x00120900, 0x00210006, 0x00210008, 0x00210009, 0x0021000A, 0x00220005,
        0x05000101, 0x05000102], prefix + 'inaccessibleMedia', 'warnning'],
      [[0x00110500], prefix + 'readError', 'warnning'],
      [[0x00130100, 0x00210007], prefix + 'lockFailed', 'warnning'],
      [[0x00140200, 0x00210001, 0x00210002, 0x00210004, 0x0021000B, 0x0021000C, 0x0021001D, 0x0021000F, 0x00220001],
        prefix + 'abnormalDrive', 'warnning'],
      [[0x00220002], prefix + 'unSupportDrive', 'warnning'],
      [[0x05000003], prefix + 'unSupportMeida', 'warnning'],
      [[0x00220003], prefix + 'noCartridge', 'warnning'],
      [[0x05000002], prefix + 'abnormalMount', 'warnning'],
      [[0x00210010, 0x00220006], prefix + 'incompleted', 'warnning'],
      [[0x05000001, 0x05000005], prefix + 'incompleted', null]
    ];
  }
  var CANCELLED = 0x0500FFFF;
  var BUSY = { RESTART: 'rollback-anotherHandle-searching', MOUNT: 'rollback-anotherHandle-readOnly',
    WRITABLE: 'rollback-anotherHandle-writable', CANCEL: 'rollback-anotherHandle-cancel',
    CANCEL_BY_CLOSE: 'rollback-anotherHandle-close' };

  function execRollback(g) {
    var dev = g.selectedDevice;
    if (!dev) return;
    var rewritable = g.isREMedia(dev.mediumType) === true;
    var op = null, search = null, last = {}, suspending = false, progress = 0, count = 0;

    function send(fn, extra) { op.sendSignal('operationBridgeSlot', $.extend({ 'function': fn }, extra || {})); }
    function closeAll() { $('.ui-dialog-content:visible').not(search).each(function () { $(this).dialog('close'); }); }
    function searchShown() { return search && search.is(':visible'); }
    function btn(name) { return search.find('.rollback-' + name); }
    function setMsg(key) { search.find('.rollback-search-msg').text(key ? L(key) : ''); }
    // Rows are sorted only while the search stands still.
    function sortable(on) { search.find('.rollback-table').jexTable('updateSortPolicy', { disableSortList: { 0: { sorter: on }, 1: { sorter: on } } }); }

    function confirmCancel() {
      g.showMessageDialog({ title: L('rollback-title'), informative: L('rollback-confirmCancel-msg'),
        leftButton: { label: L('message-dialog-yes'), callback: function () {
          send(searchShown() ? 'CANCEL_BY_CLOSE' : 'CANCEL');
          g.showLoadingDoialog({ title: L('rollback-title'), informative: L('rollback-closing-msg') });
        } },
        rightButton: { label: L('message-dialog-no') } });
    }

    function openSearch() {
      search = $('<div class="rollback-search"></div>');
      $('<div class="rollback-search-title"></div>').text(L('rollback-searching-title')).appendTo(search);
      $('<span class="rollback-search-state"></span>').text(L('rollback-searching-state-searching')).appendTo(search);
      $('<span class="module-loading-relative rollback-spinner"></span>').appendTo(search);
      $('<a class="rollback-suspend"></a>').appendTo(search).jexButton({ title: L('rollback-searching-stop') });
      $('<div class="rollback-progress"></div>').css('width', '75%').progressbar({ value: 0 }).appendTo(search);
      $('<div class="rollback-search-msg"></div>').appendTo(search);
      var pane = $('<div class="rollback-table-pane"></div>').css({ height: '330px', overflow: 'auto' }).appendTo(search);
      var table = $('<table class="rollback-table"><thead><tr><th></th><th></th></tr></thead><tbody></tbody></table>').appendTo(pane);
      table.find('th').eq(0).text(L('rollback-searching-deteInfo'));
      table.find('th').eq(1).text(L('rollback-searching-index'));
      table.jexTable({ dataLabels: ['string', 'index'], maxDisplayRows: 25, dummyRowCount: 16, enableSelectable: false,
        dataMappingFunction: { index: function (td, v) { td.text(Number(v) === 0 ? '' : String(v)); } },
        disableSortList: { 0: { sorter: false }, 1: { sorter: false } },
        selectedCallback: function () { btn('mount').jexButton('enable', true); setMsg('rollback-searching-mount-msg'); },
        unselectedCallback: function () { btn('mount').jexButton('enable', false); setMsg('rollback-searching-select-msg'); } });
      var bottom = $('<div class="rollback-search-buttons"></div>').appendTo(search);
      $('<a class="rollback-mount"></a>').appendTo(bottom).jexButton({ title: L('rollback-searching-mount') }).jexButton('enable', false);
      $('<a class="rollback-close"></a>').appendTo(bottom).jexButton({ title: L('message-dialog-close') }).jexButton('enable', false);
      btn('suspend').on('click', function () {
        if (btn('suspend').jexButton('title') === L('rollback-searching-stop')) {
          suspending = true;
          btn('suspend').jexButton('title', L('rollback-searching-restart'));
          send('SUSPEND');
        } else {
          sortable(false);
          btn('suspend').jexButton('title', L('rollback-searching-stop'));
          send('SEARCHING');
        }
        btn('suspend').jexButton('enable', false);
        btn('close').jexButton('enable', false);
        btn('mount').jexButton('enable', false);
      });
      btn('close').on('click', confirmCancel);
      btn('mount').on('click', function () {
        var row = table.find('tr.jex-table-row.row-selected');
        var rows = table.jexTable('getData');
        var map = rows[table.find('tr.jex-table-row').index(row)];
        if (!map) return;
        send('MOUNT', { rollbackPointNo: Number(map.rollbackPointNo) });
        g.showLoadingDoialog({ title: L('rollback-title'), informative: L('rollback-readOnly-msg') });
      });
      search.dialog({ modal: true, resizable: false, closeText: '', closeOnEscape: false, width: 550, height: 600,
        title: L('rollback-title'), appendTo: '#dialog-parent' });
    }

    function mountChoice() {
      var readOnly = last.status === 'MOUNT_READONLY';
      g.showMessageDialog({
        title: L('rollback-title'), width: 700, height: 270, autoClose: false, informative: L('rollback-mountSelect-msg'),
        configure: function (el) {
          var box = $('<div class="rollback-choice"></div>').appendTo(el.find('.message-box-text'));
          var names = ['another', 'writable', 'recover', 'duplicate'];
          names.forEach(function (n, i) {
            var row = $('<div class="rollback-choice-row"></div>').appendTo(box);
            $('<input type="radio" name="rollback-choice">').val(n).prop('checked', i === 0).appendTo(row);
            $('<label></label>').text(L('rollback-mountSelect-' + n)).appendTo(row);
            if (n === 'writable' && rewritable) {
              $('<div class="rollback-restore"></div>').appendTo(box).jexCheckBox({ title: L('rollback-mountSelect-restoreCapacity') });
            }
          });
          var restore = box.find('.rollback-restore');
          var sync = function () {
            if (!restore.length) return;
            if (last.bBackTrack === true) { restore.jexCheckBox('selected', true).jexCheckBox('enable', false); return; }
            var writable = box.find('input[value="writable"]').prop('checked');
            restore.jexCheckBox('enable', writable);
            if (!writable) restore.jexCheckBox('selected', false);
          };
          box.find('input[type="radio"]').qzvRadioButton({ changedCallback: sync });
          if (readOnly) box.find('input[value="writable"]').qzvRadioButton('disable');
          sync();
        },
        leftButton: { label: L('message-dialog-ok'), callback: function () {
          var el = $(this).closest('.ui-dialog-content');
          var choice = el.find('input[name="rollback-choice"]:checked').val();
          var restore = el.find('.rollback-restore');
          var backTrack = restore.length > 0 && restore.jexCheckBox('selected');
          el.dialog('close');
          if (choice === 'another') { search.dialog('open'); return; }
          if (choice === 'writable') {
            var go = function () {
              g.showLoadingDoialog({ title: L('rollback-title'), informative: L('rollback-writable-msg') });
              send('WRITABLE', { bBackTrack: backTrack });
            };
            if (!backTrack) { go(); return; }
            g.showMessageDialog({ title: L('rollback-title'), icon: 'warnning', informative: L('rollback-writable-confirm-msg'),
              leftButton: { label: L('message-dialog-yes'), callback: go },
              rightButton: { label: L('message-dialog-no'), callback: mountChoice } });
            return;
          }
          if (choice === 'recover' && g.execRecoverFile) { g.execRecoverFile(mountChoice); return; }
          if (choice === 'duplicate' && g.execDuplicateVolume) { g.execDuplicateVolume(2, mountChoice); return; }
          mountChoice();
        } },
        rightButton: { label: L('message-dialog-cancel'), callback: confirmCancel }
      });
    }

    function onNotify(n) {
      last = n;
      if (n.notifyCloseOther !== undefined) {
        g.showMessageDialog({ title: L('rollback-title'), informative: L(BUSY[n.notifyCloseOther] || ''),
          rightButton: { label: L('rollback-searching-restart'), callback: function () { send('CONTINUE'); } } });
        return;
      }
      if (n.notifyError !== undefined) {
        var code = Number(n.notifyError);
        var row = codeTable('rollback-result-').filter(function (r) { return r[0].indexOf(code) >= 0; })[0];
        g.showResultDialog({ title: L('rollback-title'), informative: row ? L(row[1]) : '', icon: row ? row[2] : 'warnning', result: code,
          rightButton: { label: L('message-dialog-close'), callback: function () { send('CONTINUE'); } } });
        return;
      }
      if (n.result !== undefined) {
        op.deleteCallback();
        closeAll();
        if (search) { search.dialog('destroy'); search.remove(); search = null; }
        if (Number(n.result) !== CANCELLED) g.showResultFromTable('rollback-title', codeTable('rollback-result-'), Number(n.result));
        return;
      }
      var table = search.find('.rollback-table');
      if (n.nortifyProgress !== undefined) { progress = Number(n.nortifyProgress) || 0; search.find('.rollback-progress').progressbar('value', progress); }
      if (n.rollbackPointNo !== undefined) {
        table.jexTable('addData', { rollbackPointNo: n.rollbackPointNo, string: n.string, index: n.index, notifyIndex: count++ });
      }
      if (n.rollbackPointIndexes !== undefined) {
        var list = n.rollbackPointIndexes || [];
        var rows = table.jexTable('getData');
        if (list.length === rows.length) {
          rows.forEach(function (r) { r.index = list[r.notifyIndex].index; });
          table.jexTable('allRemoveData');
          table.jexTable('addData', rows);
        }
      }
      switch (n.status) {
        case 'SEARCHING':
          if (btn('suspend').jexButton('enable') && !suspending) {
            btn('suspend').jexButton('title', L('rollback-searching-stop')).jexButton('enable', true);
            btn('close').jexButton('enable', false);
            btn('mount').jexButton('enable', false);
            search.find('.rollback-search-state').text(L('rollback-searching-state-searching'));
            search.find('.rollback-spinner').show();
            setMsg('');
            table.jexTable('setSelectable', false);
            sortable(false);
          }
          break;
        case 'SUSPEND':
          btn('suspend').jexButton('title', L('rollback-searching-restart')).jexButton('enable', true);
          btn('close').jexButton('enable', true);
          search.find('.rollback-search-state').text(L('rollback-searching-state-stop'));
          search.find('.rollback-spinner').hide();
          setMsg('rollback-searching-select-msg');
          table.jexTable('setSelectable', true);
          sortable(true);
          suspending = false;
          break;
        case 'SEARCH_FINISH':
          btn('suspend').jexButton('enable', false);
          btn('close').jexButton('enable', true);
          search.find('.rollback-search-state').text(L('rollback-searching-state-finished'));
          search.find('.rollback-spinner').hide();
          setMsg('rollback-searching-select-msg');
          table.jexTable('setSelectable', true);
          sortable(true);
          break;
        case 'MOUNT_READONLY':
        case 'MOUNT_WRITABLE':
          closeAll();
          search.dialog('close');
          mountChoice();
          break;
        case 'MOUNT_ERROR':
          g.closeTopDialog();
          g.showMessageDialog({ title: L('rollback-title'), informative: L('rollback-readOnly-failed-msg'),
            rightButton: { label: L('message-dialog-close') } });
          break;
      }
    }

    g.showMessageDialog({
      title: L('rollback-title'), icon: 'warnning', height: 180, informative: L('rollback-confirm-msg'),
      configure: function (el) { $('<div class="confirm-check"></div>').text(L('confirm-check')).appendTo(el.find('.message-box-text')); },
      leftButton: { label: L('message-dialog-yes'), callback: function () {
        openSearch();
        g.doRollback(function (sub) { op = sub; sub.setCallback('onReceivedNotify', onNotify); });
      } },
      rightButton: { label: L('message-dialog-no') }
    });
  }

  root.wqdRegisterOperation(function (g) {
    g.execRollback = function () { execRollback(g); };
  });
  root.wqdRollbackHelpers = { codeTable: codeTable };
})(window);
