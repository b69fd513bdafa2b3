// Volume check screen: find files no directory refers to, then make the
// volume writable, copy it, or recover the files.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  function codeTable() {
    var t = root.wqdRollbackHelpers.codeTable('salvage-result-');
    return t.concat([
      [[0x0F000101, 0x0F000102], 'salvage-result-inaccessibleMedia', 'warnning'],
      [[0x0F000001, 0x0F000005], 'salvage-result-incompleted', null],
      [[0x0F000002, 0x0F000004], 'salvage-result-abnormalMount', 'warnning'],
      [[0x0F000003], 'salvage-result-unSupportMeida', 'warnning']
    ]);
  }
  var CANCELLED = 0x0F00FFFF;
  var BUSY = { RESTART: 'rollback-anotherHandle-searching', MOUNT: 'salvage-anotherHandle-readOnly',
    WRITABLE: 'salvage-anotherHandle-writable', CANCEL: 'salvage-anotherHandle-cancel',
    CANCEL_BY_CLOSE: 'salvage-anotherHandle-close' };

  function execSalvage(g) {
    var dev = g.selectedDevice;
    if (!dev) return;
    var op = null, search = null, last = {}, count = 0, paths = [], names = [];
    var closed = false, finish = false, continuation = null, suspending = false;

    function send(fn, extra) { op.sendSignal('operationBridgeSlot', $.extend({ 'function': fn }, extra || {})); }
    function closeAll() { $('.ui-dialog-content:visible').not(search).each(function () { $(this).dialog('close'); }); }
    function searchShown() { return search && search.is(':visible'); }
    function btn(name) { return search.find('.salvage-' + name); }
    function closing() { g.showLoadingDoialog({ title: L('salvage-title'), informative: L('salvage-closing-msg') }); }
    function sortable(on) { search.find('.salvage-table').jexTable('updateSortPolicy', { disableSortList: { 0: { sorter: on }, 1: { sorter: on } } }); }
    function files(what) { return what === 'path' ? paths.slice() : (what === 'name' ? names.slice() : paths.length); }

    function confirmCancel(onNo) {
      g.showMessageDialog({ title: L('salvage-title'), informative: L('salvage-confirmCancel-msg'),
        leftButton: { label: L('message-dialog-yes'), callback: function () {
          if (closed) { finish = true; return; }
          send(searchShown() ? 'CANCEL_BY_CLOSE' : 'CANCEL');
          closing();
        } },
        rightButton: { label: L('message-dialog-no'), callback: onNo } });
    }

    function openSearch() {
      search = $('<div class="salvage-search"></div>');
      $('<div class="salvage-search-title"></div>').html(L('salvage-searching-message-searching')).appendTo(search);
      $('<span class="salvage-search-state"></span>').text(L('salvage-searching-state-searching')).appendTo(search);
      $('<span class="module-loading-relative salvage-spinner"></span>').appendTo(search);
      $('<a class="salvage-suspend"></a>').appendTo(search).jexButton({ title: L('salvage-searching-stop') });
      $('<div class="salvage-progress"></div>').css('width', '75%').progressbar({ value: 0 }).appendTo(search);
      $('<div class="salvage-search-msg"></div>').appendTo(search);
      var pane = $('<div class="salvage-table-pane"></div>').css({ height: '330px', overflow: 'auto' }).appendTo(search);
      var table = $('<table class="salvage-table"><thead><tr><th></th><th></th></tr></thead><tbody></tbody></table>').appendTo(pane);
      table.find('th').eq(0).text(L('recoverFile-pathName'));
      table.find('th').eq(1).text(L('recoverFile-fileName-before'));
      table.jexTable({ dataLabels: ['path', 'name'], maxDisplayRows: 25, dummyRowCount: 16, enableSelectable: false,
        disableSortList: { 0: { sorter: false }, 1: { sorter: false } } });
      var bottom = $('<div class="salvage-search-buttons"></div>').appendTo(search);
      $('<a class="salvage-mount"></a>').appendTo(bottom).jexButton({ title: L('salvage-searching-mount') }).jexButton('enable', false);
      $('<a class="salvage-close"></a>').appendTo(bottom).jexButton({ title: L('message-dialog-close') }).jexButton('enable', false);
      btn('suspend').on('click', function () {
        suspending = true;
        btn('suspend').jexButton('title', L('salvage-searching-restart'));
        send('SUSPEND');
        btn('suspend').jexButton('enable', false);
        btn('close').jexButton('enable', false);
        btn('mount').jexButton('enable', false);
      });
      btn('close').on('click', function () {
        if (paths.length === 0) { send('CANCEL_BY_CLOSE'); closing(); return; }
        confirmCancel();
      });
      btn('mount').on('click', function () { search.dialog('close'); mountChoice(); });
      search.dialog({ modal: true, resizable: false, closeText: '', closeOnEscape: false, width: 550, height: 600,
        title: L('salvage-title'), appendTo: '#dialog-parent' });
    }

    function switchEndOfSalvageRecover(ok) {
      if (ok) { send('CANCEL_BY_CLOSE'); closing(); } else mountChoice();
    }
    function finishDuplicateVolume(result, next) {
      if (result === 99) { closed = true; continuation = next; send('CANCEL_BY_CLOSE'); closing(); return; }
      if (closed) { finish = true; return; }
      if (result === 2) { send(searchShown() ? 'CANCEL_BY_CLOSE' : 'CANCEL'); closing(); return; }
      if (result === 0) {
        g.showMessageDialog({ title: L('salvage-title'), informative: L('salvage-result-abnormalMount'),
          rightButton: { label: L('message-dialog-ok'), callback: mountChoice } });
        return;
      }
      mountChoice();
    }

    function mountChoice() {
      var readOnly = last.status === 'MOUNT_READONLY';
      g.showMessageDialog({
        title: L('salvage-title'), width: 700, height: 270, autoClose: false, informative: L('salvage-mountSelect-msg'),
        configure: function (el) {
          var box = $('<div class="salvage-choice"></div>').appendTo(el.find('.message-box-text'));
          ['writable', 'duplicate', 'recover'].forEach(function (n, i) {
            var row = $('<div class="salvage-choice-row"></div>').appendTo(box);
            $('<input type="radio" name="salvage-choice">').val(n).prop('checked', readOnly ? i === 1 : i === 0).appendTo(row);
            $('<label></label>').text(L('salvage-mountSelect-' + n)).appendTo(row);
          });
          box.find('input[type="radio"]').qzvRadioButton({});
          if (readOnly) box.find('input[value="writable"]').qzvRadioButton('disable');
        },
        leftButton: { label: L('message-dialog-ok'), callback: function () {
          var el = $(this).closest('.ui-dialog-content');
          var choice = el.find('input[name="salvage-choice"]:checked').val();
          el.dialog('close');
          if (choice === 'writable') {
            g.showLoadingDoialog({ title: L('salvage-title'), informative: L('salvage-writable-msg') });
            send('WRITABLE', { bBackTrack: false });
          } else if (choice === 'duplicate' && g.execDuplicateVolume) {
            g.execDuplicateVolume(3, finishDuplicateVolume);
          } else if (choice === 'recover' && g.execRecoverFile) {
            g.execRecoverFile(switchEndOfSalvageRecover, true, files);
          } else {
            mountChoice();
          }
        } },
        rightButton: { label: L('message-dialog-cancel'), callback: function () { confirmCancel(mountChoice); } }
      });
    }

    function finished(keyMsg) {
      btn('suspend').jexButton('enable', false);
      btn('close').jexButton('enable', true);
      search.find('.salvage-search-title').html(L('salvage-searching-message-search-completed'));
      search.find('.salvage-search-state').text(L('salvage-searching-state-finished'));
      search.find('.salvage-spinner').hide();
      search.find('.salvage-table').jexTable('setSelectable', true);
      sortable(true);
      if (paths.length === 0) search.find('.salvage-search-msg').text(L('salvage-searching-unref-files-not-found-msg'));
      else {
        search.find('.salvage-search-msg').text(g.stringFormatter(L('salvage-searching-mount-msg'), [paths.length]));
        btn('mount').jexButton('enable', true);
      }
    }

    function onNotify(n) {
      last = n;
      if (n.notifySalvageCloseOther !== undefined) {
        g.showMessageDialog({ title: L('salvage-title'), informative: L(BUSY[n.notifySalvageCloseOther] || ''),
          rightButton: { label: L('salvage-searching-restart'), callback: function () { send('CONTINUE'); } } });
        return;
      }
      if (n.notifySalvageError !== undefined) {
        var code = Number(n.notifySalvageError);
        var row = codeTable().filter(function (r) { return r[0].indexOf(code) >= 0; })[0];
        g.showResultDialog({ title: L('salvage-title'), informative: row ? L(row[1]) : '', icon: row ? row[2] : 'warnning', result: code,
          rightButton: { label: L('message-dialog-close'), callback: function () { send('CONTINUE'); } } });
        return;
      }
      if (n.result !== undefined) {
        op.deleteCallback();
        if (closed && !finish) {
          g.closeTopDialog();
          if (continuation) continuation();
          return;
        }
        closeAll();
        if (search) { search.dialog('destroy'); search.remove(); search = null; }
        var r = Number(n.result);
        if (r === CANCELLED) return;
        if (r === 0) { g.showResultDialog({ title: L('salvage-title'), informative: L('salvage-result-completed') }); return; }
        var hit = codeTable().filter(function (x) { return x[0].indexOf(r) >= 0; })[0];
        // The message asks for a new attempt; the cause and the code follow.
        g.showResultDialog({ title: L('salvage-title'), icon: hit ? hit[2] : 'warnning', result: r,
          informative: L('salvage-salvage-failed-reinject') + (hit ? '<br>' + L(hit[1]) : '') });
        return;
      }
      var table = search.find('.salvage-table');
      if (n.nortifyProgress !== undefined) search.find('.salvage-progress').progressbar('value', Number(n.nortifyProgress) || 0);
      if (n.path !== undefined) {
        paths.push(String(n.path));
        names.push(String(n.name));
        table.jexTable('addData', { path: String(n.path), name: String(n.name), index: n.index, notifyIndex: count++ });
      }
      switch (n.status) {
        case 'SEARCHING':
          // Not while a requested pause is still on its way.
          if (!btn('suspend').jexButton('enable') || suspending) break;
          btn('suspend').jexButton('title', L('salvage-searching-stop')).jexButton('enable', true);
          btn('close').jexButton('enable', false);
          btn('mount').jexButton('enable', false);
          search.find('.salvage-search-state').text(L('salvage-searching-state-searching'));
          search.find('.salvage-spinner').show();
          search.find('.salvage-search-msg').text('');
          table.jexTable('setSelectable', false);
          sortable(false);
          break;
        case 'SUSPEND':
          suspending = false;
          table.jexTable('setSelectable', true);
          sortable(true);
          btn('close').jexButton('enable', true);
          search.find('.salvage-search-state').text(L('salvage-searching-state-stop'));
          search.find('.salvage-spinner').hide();
          confirmCancel(function () { send('SEARCHING'); });
          break;
        case 'SEARCH_FINISH':
        case 'MOUNT_READONLY':
        case 'MOUNT_WRITABLE':
          finished();
          break;
        case 'MOUNT_ERROR':
          g.closeTopDialog();
          g.showMessageDialog({ title: L('salvage-title'), informative: L('salvage-readOnly-failed-msg'),
            rightButton: { label: L('message-dialog-close') } });
          break;
      }
    }

    g.showMessageDialog({
      title: L('salvage-title'), icon: 'warnning', height: 180, informative: L('salvage-confirm-msg'),
      configure: function (el) { $('<div class="confirm-check"></div>').text(L('confirm-check')).appendTo(el.find('.message-box-text')); },
      leftButton: { label: L('message-dialog-yes'), callback: function () {
        paths = []; names = [];
        openSearch();
        g.doSalvage(function (sub) { op = sub; sub.setCallback('onReceivedNotify', onNotify); });
      } },
      rightButton: { label: L('message-dialog-no') }
    });
  }

  root.wqdRegisterOperation(function (g) {
    g.execSalvage = function () { execSalvage(g); };
  });
})(window);
