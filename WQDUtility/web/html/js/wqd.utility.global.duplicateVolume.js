// Volume copy screens: copy the volume, or one folder of it, to a volume of
// another drive or a folder of the host; with the source drive alone, through
// a temporary folder and an exchange of cartridges.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;
  var CANCELLED = 0x0600FFFF;
  var CODES = [
    [[0x00010001, 0x00010002, 0x06000303], 'volumeDuplicate-result-internalError', 'error'],
    [[0x00110100, 0x00120300, 0x00121000, 0x00121600, 0x00121700, 0x00121800, 0x00210006, 0x06000301, 0x06000302],
      'volumeDuplicate-result-inaccessibleMedia', 'warnning'],
    [[0x00210007, 0x00121601], 'volumeDuplicate-result-lockFailed', 'warnning'],
    [[0x00210001, 0x00210002, 0x0021000F, 0x00220001], 'volumeDuplicate-result-abnormalDrive', 'warnning'],
    [[0x00210010], 'volumeDuplicate-result-incompleted', 'warnning'],
    [[0x06000201], 'volumeDuplicate-result-writeError', 'warnning'],
    [[0x06000202], 'volumeDuplicate-result-accessError', 'warnning'],
    [[0x00220003], 'volumeDuplicate-result-noCartridge', 'warnning']
  ];
  // Label, count key, status bit of the files listed under it, indented.
  var RESULT_ROWS = [
    ['Success', null, 0, false], ['Successfully completed', 'success', 0, true], ['Renamed', 'renamed', 0x02, true],
    ['Recovery completed', 'recoveryCompleted', 0x04, true], ['Failure', null, 0, false],
    ['Recovery incompleted', 'recoveryIncmpleted', 0x20, true], ['Failure due to write error', 'writeError', 0x40, true],
    ['Failure due to read error', 'readError', 0x80, true], ['Pending files', 'pending', 0x08, false], ['Total', 'total', 0, false]
  ];
  function inRange(c, lo, hi) { return c >= lo && c <= hi; }

  function DupResultContainer(counts) {
    this.rows = RESULT_ROWS.map(function (r) {
      return { label: r[0], count: r[1] ? String(Number(counts[r[1]]) || 0) : '', bit: r[2], indent: r[3], files: [] };
    });
    this.total = Number(counts.total) || 0;
    this.success = Number(counts.success) || 0;
  }
  DupResultContainer.prototype.sort = function (list) {
    var rows = this.rows;
    (list || []).forEach(function (f) {
      rows.forEach(function (r) { if (r.bit && (Number(f.status) & r.bit)) r.files.push(f); });
    });
  };

  function execDuplicateVolume(g, kind, finished) {
    var dev = g.selectedDevice;
    if (!dev) return;
    var serial = String(dev.serialNumber);
    var title = L(kind === 2 ? 'rollback-title' : (kind === 3 ? 'salvage-title' : 'volumeDuplicate-title'));
    var op = null, lastFn = null, srcPath = '/', isDupAttr = kind === 2 || kind === 3, dest = '', destKind = 'OTHER';
    var policy = kind === 2 ? 'RETRY' : 'END', restrict = false, commandDone = null, progress = null, results = null;
    var totals = { n: 0, bytes: 0 }, started = false, cancelled = false;
    var type = 'SRC_TO_DEST', phase = 'JEX_TO_SOMETHING', lastStatus = null, delTmp = false, exchangeDlg = null, formatDlg = null;
    var overlay = $('<div class="dup-overlay"></div>')
      .css({ position: 'fixed', left: 0, top: 0, right: 0, bottom: 0, zIndex: 99, background: 'rgba(255,255,255,0.3)' }).appendTo('body');

    function removeOverlay() { overlay.remove(); }
    function endQuietly() { removeOverlay(); if (finished) finished(); }
    function send(fn, extra) { lastFn = fn; op.sendSignal('operationBridgeSlot', $.extend({ 'function': fn }, extra || {})); }
    function closeAll() { $('.ui-dialog-content').each(function () { $(this).dialog('close'); }); }

    function driveCheck(next) {
      g.getDriveInfosNew(function (list) {
        var d = list.filter(function (x) { return String(x.serialNumber) === serial; })[0];
        if (!d) { errorDialog(0x00210002); return; }
        if (!d.mediumSerialNumber) { errorDialog(0x00220003); return; }
        next(d, list);
      });
    }
    function chooser(options, then) {
      g.bridge.fileDialog(function (c) {
        c.dialogClosed.connect(function (list) { then(list || []); });
        c.showFileDialog(options);
      });
    }
    function unable(again) {
      g.showMessageDialog({ title: title, icon: 'warnning', informative: L('volumeDuplicate-unableVolume'),
        rightButton: { label: L('message-dialog-close'), callback: again } });
    }
    function radios(box, name, items, chosen) {
      items.forEach(function (it, i) {
        var row = $('<div class="dup-choice-row"></div>').appendTo(box);
        $('<input type="radio">').attr('name', name).val(it[0]).prop('checked', i === chosen).appendTo(row);
        $('<label></label>').text(L(it[1])).appendTo(row);
        if (it[2]) it[2](row);
      });
    }

    function confirm(next) {
      g.showMessageDialog({ title: title, icon: 'warnning', height: 180, informative: L('volumeDuplicate-confirm-msg'),
        configure: function (el) { $('<div class="confirm-check"></div>').css('color', 'gray').text(L('confirm-check')).appendTo(el.find('.message-box-text')); },
        leftButton: { label: L('message-dialog-yes'), callback: next },
        rightButton: { label: L('message-dialog-no'), callback: endQuietly } });
    }

    function sourceChoice() {
      var mount = String(dev.mountPath || '');
      g.showMessageDialog({ title: title, height: 250, width: 560, autoClose: false, informative: L('volumeDuplicate-srcSelect-msg'),
        configure: function (el) {
          var box = $('<div class="dup-src"></div>').appendTo(el.find('.message-box-text'));
          var field = $('<input type="text" readonly class="dup-src-path">').css('width', '300px');
          var ref = $('<a class="dup-src-ref"></a>');
          var ok = el.find('a.dialog-button-left');
          function update() {
            var whole = box.find('input[name="dup-src"]:checked').val() === 'volume';
            box.find('.dup-src-attr').prop('disabled', !whole);
            ref.jexButton('enable', !whole);
            ok.jexButton('enable', whole || field.val() !== '');
          }
          radios(box, 'dup-src', [['volume', 'volumeDuplicate-srcSelect-dupVolUnil', function (row) {
            $('<label></label>').append($('<input type="checkbox" class="dup-src-attr">'))
              .append(document.createTextNode(L('volumeDuplicate-srcSelect-chk'))).appendTo(row);
          }], ['folder', 'volumeDuplicate-srcSelect-dupFolder', function (row) {
            field.appendTo(row);
            ref.appendTo(row).jexButton({ title: L('volumeDuplicate-srcSelect-referenced') });
          }]], 0);
          box.find('input[type="radio"]').on('change', update);
          ref.on('click', function pick() {
            driveCheck(function () {
              chooser({ directory: mount, fileMode: 'directory', message: L('volumeDuplicate-srcSelect-fileDialogMsg') }, function (list) {
                if (!list.length) return;
                var p = String(list[0]);
                if (!g.isSameVolume(mount, p)) { unable(pick); return; }
                field.val(p);
                update();
              });
            });
          });
          update();
        },
        leftButton: { label: L('message-dialog-ok'), callback: function () {
          var el = $(this).closest('.ui-dialog-content');
          var whole = el.find('input[name="dup-src"]:checked').val() === 'volume';
          isDupAttr = whole && el.find('.dup-src-attr').prop('checked');
          srcPath = whole ? '/' : (g.convertRelativePathFromAbsolutePath(mount, el.find('.dup-src-path').val()) || '/');
          el.dialog('close');
          driveCheck(destinationChoice);
        } },
        rightButton: { label: L('message-dialog-cancel'), callback: function () { $(this).closest('.ui-dialog-content').dialog('close'); endQuietly(); } } });
    }

    function candidates(list, then) {
      var c = list.filter(function (d) {
        return d.volumeLabel !== undefined && d.volumeLabel !== null && (kind !== 2 || String(d.serialNumber) !== serial);
      });
      if (kind !== 2) { then(c); return; }
      var kept = [];
      (function next(i) {
        if (i >= c.length) { then(kept); return; }
        g.wqdUtilityGlobalCallSync(function (empty) { if (empty) kept.push(c[i]); next(i + 1); }, 'isEmptyDirectory', String(c[i].mountPath));
      })(0);
    }

    function destinationChoice(d, list) {
      candidates(list, function (cands) {
        g.showMessageDialog({ title: title, height: 260, width: 560, autoClose: false, informative: L('volumeDuplicate-dstSelect-msg'),
          configure: function (el) {
            var box = $('<div class="dup-dst"></div>').appendTo(el.find('.message-box-text'));
            var combo = $('<span class="dup-dst-drive"></span>').jexComboBox({ width: '250px', dropDownOptionsIcon: 'icon_media_S.png',
              list: cands.map(function (c) { return String(c.mediumSerialNumber); }) });
            radios(box, 'dup-dst', [['JEX', 'volumeDuplicate-dstSelect-selJEX', function (row) {
              combo.appendTo(row);
              $('<label></label>').append($('<input type="checkbox" class="dup-dst-restrict">'))
                .append(document.createTextNode(L('volumeDuplicate-dstSelect-restrictDiscSpan'))).appendTo(row);
              $('<div class="dup-dst-caption"></div>').css('color', 'gray').text(L('volumeDuplicate-dstSelect-restrictSpan-caption')).appendTo(row);
            }], ['OTHER', 'volumeDuplicate-dstSelect-selAnother']], cands.length ? 0 : 1);
            function update() {
              var jex = box.find('input[name="dup-dst"]:checked').val() === 'JEX';
              combo.jexComboBox(jex ? 'enable' : 'disable');
              box.find('.dup-dst-restrict').prop('disabled', !jex);
            }
            if (!cands.length) box.find('input[value="JEX"]').prop('disabled', true);
            box.find('input[type="radio"]').on('change', update);
            update();
          },
          leftButton: { label: L('message-dialog-ok'), callback: function () {
            var el = $(this).closest('.ui-dialog-content');
            var jex = el.find('input[name="dup-dst"]:checked').val() === 'JEX';
            var target = jex ? cands[el.find('.dup-dst-drive').jexComboBox('getSelectedIndex')] : null;
            // The source cartridge itself: copy through a temporary folder.
            var self = jex && String(target.serialNumber) === serial;
            destKind = jex && !self ? 'JEX' : 'OTHER';
            type = self ? 'SRC_TO_TEMP' : 'SRC_TO_DEST';
            restrict = jex && el.find('.dup-dst-restrict').prop('checked');
            el.dialog('close');
            driveCheck(function () { destinationFolder(target); });
          } },
          rightButton: { label: L('message-dialog-cancel'), callback: function () { $(this).closest('.ui-dialog-content').dialog('close'); endQuietly(); } } });
      });
    }

    function destinationFolder(target) {
      var targetMount = target ? String(target.mountPath) : '';
      function pick() {
        chooser({ fileMode: 'directory', isRequireEmpty: true,
          message: L(destKind === 'JEX' ? 'volumeDuplicate-dstDirSelect-c' : (type === 'SRC_TO_TEMP' ? 'volumeDuplicate-dstDirSelect-d' : 'volumeDuplicate-dstDirSelect-e')) }, function (list) {
          if (!list.length) { endQuietly(); return; }
          var p = String(list[0]);
          driveCheck(function (d, drives) {
            g.wqdUtilityGlobalCallSync(function (empty) {
              var onAny = drives.some(function (x) { return x.mountPath && g.isSameVolume(String(x.mountPath), p); });
              var bad = !empty || (destKind === 'JEX' ? !g.isSameVolume(targetMount, p) : onAny);
              if (bad) { unable(pick); return; }
              start(p);
            }, 'isEmptyDirectory', p);
          });
        });
      }
      if (destKind === 'JEX' && srcPath === '/') {
        g.wqdUtilityGlobalCallSync(function (empty) {
          if (empty) { start(targetMount); return; }
          if (kind === 2) { errorDialog(0x00210002, true); return; }
          pick();
        }, 'isEmptyDirectory', targetMount);
        return;
      }
      pick();
    }

    function start(folder) {
      dest = folder;
      var protect = !(kind === 2 || kind === 3);
      g.doVolumeDuplicate(function (sub) { op = sub; sub.setCallback('onReceivedNotify', onNotify); },
        kind === 3 ? '' : srcPath, isDupAttr, dest, destKind, !protect, protect, restrict);
    }

    function policyChoice() {
      if (kind === 2 || kind === 3) { startCopy(); return; }
      g.showMessageDialog({ title: title, height: 200, autoClose: false, informative: L('volumeDuplicate-writeErrorPolicy-msg'),
        configure: function (el) {
          radios($('<div class="dup-policy"></div>').appendTo(el.find('.message-box-text')), 'dup-policy',
            [['END', 'volumeDuplicate-writeErrorPolicy-terminate'], ['RETRY', 'volumeDuplicate-writeErrorPolicy-rewrite']], 0);
        },
        leftButton: { label: L('message-dialog-ok'), callback: function () {
          var el = $(this).closest('.ui-dialog-content');
          policy = el.find('input[name="dup-policy"]:checked').val();
          el.dialog('close');
          startCopy();
        } },
        rightButton: { label: L('message-dialog-cancel'), callback: function () {
          $(this).closest('.ui-dialog-content').find('a.footer-button').jexButton('enable', false);
          send('END');
        } } });
    }

    function startCopy() {
      progress = g.showProgressDialog({ title: title, height: 200, informative: L('volumeDuplicate-progress-msg') });
      $('<div class="dup-count-files"></div>').css('text-align', 'center').appendTo(progress.find('.message-box-upper'));
      $('<div class="dup-count-bytes"></div>').css('text-align', 'center').appendTo(progress.find('.message-box-upper'));
      $('<a class="dup-stop"></a>').appendTo(progress.find('.message-box-bottom')).jexButton({ title: L('message-dialog-stop') })
        .on('click', function () {
          g.showMessageDialog({ title: title, informative: L('volumeDuplicate-stopConfirm-msg'),
            leftButton: { label: L('message-dialog-yes'), callback: function () { progress.find('a.footer-button').jexButton('enable', false); send('SUSPEND'); } },
            rightButton: { label: L('message-dialog-no') } });
        });
      counts(0, 0);
      started = true;
      send('START', { policy: policy, type: type, kind: destKind, destDir: dest });
    }
    function counts(files, bytes) {
      if (!progress) return;
      progress.find('.dup-count-files').text(files + ' / ' + totals.n + ' Files');
      progress.find('.dup-count-bytes').text(root.byteCountText(bytes) + ' / ' + root.byteCountText(totals.bytes) + ' Bytes');
    }

    function spaceProblem(answer, onYes, onNo) {
      var key = answer !== 'SPACE' ? 'volumeDuplicate-fileNumError-msg'
        : (type === 'SRC_TO_TEMP' ? 'volumeDuplicate-freeSpaceError-temp-msg' : 'volumeDuplicate-freeSpaceError-msg');
      g.showMessageDialog({ title: title, icon: 'warnning', informative: L(key),
        leftButton: { label: L('message-dialog-yes'), callback: onYes || policyChoice },
        rightButton: { label: L('message-dialog-no'), callback: onNo || function () {
          commandDone = function () {
            if (kind === 2 || kind === 3) { if (finished) finished(); return; }
            driveCheck(destinationChoice);
          };
          send('END');
        } } });
    }

    function endWithDelete(buttons, then) {
      commandDone = then;
      send('END', { 'delete': delTmp });
      if (delTmp) {
        buttons.closest('.ui-dialog-content').find('.message-box-text').first().contents().first().replaceWith(
          document.createTextNode(L('volumeDuplicate-completed-deletingTmp')));
        buttons.closest('.ui-dialog-content').find('.dup-spinner').show();
      }
      buttons.jexButton('enable', false);
    }

    function resultDialog(waiting) {
      var ok = results.total === results.success;
      var outcome = cancelled ? 1 : (ok ? 2 : 0);
      var firstStage = type === 'SRC_TO_TEMP' && !cancelled;
      var msg = waiting ? 'volumeDuplicate-completed-cancelConfirm' : (cancelled ? 'volumeDuplicate-completed-cancel'
        : (firstStage ? 'volumeDuplicate-completed-srcToTmp' : 'volumeDuplicate-completed-srcToDest'));
      var withBox = waiting || cancelled || type === 'TEMP_TO_DEST';
      delTmp = false;
      function done() { if (finished) finished(outcome); }
      var opt = { title: title, width: 440, height: 424, autoClose: false, informative: L(msg),
        configure: function (el) {
          var upper = el.find('.message-box-upper');
          if (ok || firstStage) upper.find('.message-box-icon').remove();
          else if (!upper.find('.message-box-icon').length) {
            $('<img class="message-box-icon dup-warning" alt="">').attr('src', 'css/img/dialog/warnning.png').prependTo(upper);
          }
          if (withBox) {
            var row = $('<div class="dup-deltmp"></div>').appendTo(upper);
            $('<label></label>').append($('<input type="checkbox" class="dup-deltmp-check">').on('change', function () { delTmp = this.checked; }))
              .append(document.createTextNode(L('volumeDuplicate-completed-delTmp'))).appendTo(row);
            $('<span class="module-loading-relative dup-spinner"></span>').hide().appendTo(row);
          }
          var table = $('<table class="dup-result-table"><tbody></tbody></table>').appendTo(upper);
          results.rows.forEach(function (r) {
            var tr = $('<tr></tr>').appendTo(table.find('tbody'));
            $('<td></td>').css('padding-left', r.indent ? '14px' : '0').text(r.label).appendTo(tr);
            $('<td></td>').text(r.count).appendTo(tr);
            if (!r.bit) return;
            tr.addClass('dup-result-listed').on('click', function () {
              table.find('tr').removeClass('row-selected'); tr.addClass('row-selected');
            }).on('dblclick', function () { fileList(r); });
          });
        } };
      function buttons(self) { return $(self).closest('.ui-dialog-content').find('a.footer-button'); }
      function closeIt(self) { $(self).closest('.ui-dialog-content').dialog('close'); }
      if (waiting) {
        opt.leftButton = { label: L('message-dialog-yes'), callback: function () {
          var self = this;
          endWithDelete(buttons(this), function () { closeIt(self); done(); });
        } };
        opt.rightButton = { label: L('message-dialog-no'), callback: function () { closeIt(this); exchange(); } };
      } else if (firstStage) {
        opt.rightButton = { label: L('message-dialog-close'), callback: function () {
          closeIt(this);
          type = 'TEMP_TO_DEST';
          destKind = 'JEX';
          if (kind === 3 && finished) finished(99, exchange); else exchange();
        } };
      } else {
        opt.rightButton = { label: L('message-dialog-close'), callback: function () {
          var self = this;
          endWithDelete(buttons(this), function () { closeIt(self); done(); });
        } };
      }
      g.showMessageDialog(opt);
    }

    // The files under one result row; names come from the cartridge: text only.
    function fileList(r) {
      var renamed = r.bit === 0x02;
      g.showResultDialog({ title: title, width: renamed ? 540 : 440, height: 400,
        informative: '', rightButton: { label: L('message-dialog-close') } });
      var el = $('.ui-dialog-content').last();
      el.find('.message-box-text').text(r.label + ' ' + r.files.length + ' Files');
      var pane = $('<div class="dup-files-pane"></div>').css({ height: '250px', overflow: 'auto' }).appendTo(el.find('.message-box-upper'));
      var table = $('<table class="dup-files-table"><thead><tr></tr></thead><tbody></tbody></table>').appendTo(pane);
      (renamed ? ['Index', 'Original name', 'Rename'] : ['Index', 'File name']).forEach(function (h) {
        $('<th></th>').text(h).appendTo(table.find('thead tr'));
      });
      r.files.forEach(function (f, i) {
        var tr = $('<tr></tr>').appendTo(table.find('tbody'));
        var idx = String(i + 1);
        while (idx.length < 8) idx = '0' + idx;
        $('<td></td>').text(idx).appendTo(tr);
        $('<td></td>').text(String(f.srcPath)).appendTo(tr);
        if (renamed) $('<td></td>').text(String(f.destPath).split('/').pop()).appendTo(tr);
      });
    }

    // Exchange of cartridges after the first stage of a copy through a
    // temporary folder.
    function exchange(readOnly) {
      phase = 'WAIT_ANOTHER_CARTRIDGE';
      send('EJECT');
      exchangeDlg = g.showMessageDialog({ title: title, autoClose: false,
        informative: L(readOnly ? 'volumeDuplicate-injectAnotherCartridgeReadOnlyError-msg' : 'volumeDuplicate-injectAnotherCartridge-msg'),
        leftButton: { label: L('message-dialog-ok'), callback: function () {
          exchangeDlg.find('a.footer-button').jexButton('enable', false);
          send('MOUNT_CHECK');
        } },
        rightButton: { label: L('message-dialog-cancel'), callback: function () {
          exchangeDlg.dialog('close'); exchangeDlg = null; resultDialog(true);
        } } });
    }
    function onMounted(mounted) {
      g.getDriveInfosNew(function (list) {
        var d = list.filter(function (x) { return String(x.serialNumber) === serial; })[0];
        if (mounted && d && d.mountPath) {
          if (exchangeDlg) { exchangeDlg.dialog('close'); exchangeDlg = null; }
          dest = String(d.mountPath);
          send('SPACE_CHECK', { destDir: dest, kind: 'JEX', bAfterFormat: true });
        } else if (exchangeDlg) exchangeDlg.find('a.footer-button').jexButton('enable', true);
      });
    }
    function readOnlyRefused() {
      g.showMessageDialog({ title: title, icon: 'warnning', informative: L('volumeDuplicate-readOnlyCheck-NG-msg'),
        rightButton: { label: L('message-dialog-close'), callback: function () { exchange(true); } } });
    }
    function sameMedia(same) {
      if (!same) { send('READONLY_CHECK', { destDir: dest }); return; }
      var opt = { title: title, icon: 'warnning', informative: L('volumeDuplicate-sameMediaConfirm-msg'),
        rightButton: { label: L('volumeDuplicate-sameMediaConfirm-reselect'), callback: function () { exchange(); } } };
      if (kind !== 3) opt.leftButton = { label: L('volumeDuplicate-sameMediaConfirm-confirm'), callback: function () { send('READONLY_CHECK', { destDir: dest }); } };
      g.showMessageDialog(opt);
    }
    // The cartridge now in the drive decides the back-track choice: worn-out
    // media can only be formatted by a back-track.
    function formatChoice() {
      g.getDriveInfosNew(function (list) {
        var now = list.filter(function (x) { return String(x.serialNumber) === serial; })[0] || dev;
        var showIt = function (settings) { formatDialog(now, settings && Number(settings.defaultVolType) === 1 ? 1 : 0); };
        if (g.userSettings) g.userSettings.getUserSetting(showIt); else showIt(null);
      });
    }
    function formatDialog(now, defaultType) {
      var mount = dest;
      var rewritable = !!g.isREMedia && g.isREMedia(now.mediumType) === true;
      var onlyBackTrack = rewritable && now.isAllDeleteOnlyBackTrack === true;
      g.showMessageDialog({ title: title, width: 530, height: 280, autoClose: false, informative: L('volumeDuplicate-formatConfirm-msg'),
        configure: function (el) {
          var box = $('<div class="dup-format"></div>').appendTo(el.find('.message-box-text'));
          var field = $('<input type="text" readonly class="dup-format-path">').css('width', '300px');
          var ref = $('<a class="dup-format-ref"></a>');
          var volType = $('<span class="dup-format-voltype"></span>').qzvDropDownList({ width: '200px', addInitElementToList: false,
            list: [0, 1].map(function (n) { return g.defines.defaultVolTypeNumToStrEx(n, 1); }), defaultSelectedIndex: defaultType === 1 ? 1 : 0,
            dropDownListBoxParent: '#drop-down-list-box-parent' });
          var ok = el.find('a.dialog-button-left');
          radios(box, 'dup-format', [['format', 'volumeDuplicate-formatConfirm-format', function (row) {
            $('<label></label>').append($('<input type="checkbox" class="dup-format-backtrack">').prop('checked', onlyBackTrack))
              .append(document.createTextNode(L('volumeDuplicate-formatConfirm-backTrack'))).appendTo(row);
            $('<div class="dup-format-voltype-row"></div>').append($('<label></label>').text(L('volumeDuplicate-formatConfirm-volumeType')))
              .append(volType).appendTo(row);
          }], ['folder', 'volumeDuplicate-formatConfirm-selectDir', function (row) {
            field.appendTo(row);
            ref.appendTo(row).jexButton({ title: L('volumeDuplicate-srcSelect-referenced') });
          }]], 0);
          var backTrack = box.find('.dup-format-backtrack');
          function update() {
            var fmt = box.find('input[name="dup-format"]:checked').val() === 'format';
            backTrack.prop('disabled', !fmt || !rewritable || onlyBackTrack);
            volType.qzvDropDownList(!fmt || !backTrack.prop('checked') ? 'disable' : 'enable');
            ref.jexButton('enable', !fmt);
            ok.jexButton('enable', fmt || field.val() !== '');
          }
          box.find('input[type="radio"], .dup-format-backtrack').on('change', update);
          ref.on('click', function pick() {
            chooser({ directory: mount, fileMode: 'directory', isRequireEmpty: true,
              message: L('volumeDuplicate-formatConfirm-fileDialogMsg') }, function (list) {
              if (!list.length) return;
              var p = String(list[0]);
              g.wqdUtilityGlobalCallSync(function (empty) {
                if (!empty || !g.isSameVolume(mount, p)) { unable(pick); return; }
                field.val(p);
                update();
              }, 'isEmptyDirectory', p);
            });
          });
          update();
        },
        leftButton: { label: L('message-dialog-ok'), callback: function () {
          var el = $(this).closest('.ui-dialog-content');
          var fmt = el.find('input[name="dup-format"]:checked').val() === 'format';
          phase = 'DECIDE_ANOTHER_CARTRIDGE';
          if (fmt) {
            // The volume type goes with a back-track only; a plain format keeps type 0.
            var bt = rewritable && (onlyBackTrack || el.find('.dup-format-backtrack').prop('checked'));
            send('FORMAT', { bBackTrack: bt, volumeType: bt && el.find('.dup-format-voltype').qzvDropDownList('getSelectedIndex') === 1 ? 1 : 0 });
            el.dialog('close');
            formatDlg = g.showProgressDialog({ title: title, informative: L('format-progress-msg') });
          } else {
            dest = el.find('.dup-format-path').val();
            el.dialog('close');
            send('READONLY_CHECK', { destDir: dest });
          }
        } },
        rightButton: { label: L('message-dialog-cancel'), callback: function () { $(this).closest('.ui-dialog-content').dialog('close'); exchange(); } } });
    }
    function secondStart() { send('START', { policy: policy, type: 'TEMP_TO_DEST', kind: 'JEX', destDir: dest }); }
    function closeFormat() { if (formatDlg) { formatDlg.dialog('close'); formatDlg = null; } }

    function errorDialog(code, forcedEnd) {
      removeOverlay();
      closeAll();
      if (code === 0 || code === CANCELLED) return;
      function close() {
        if (op && started) send('END');
        else if (forcedEnd || (code === 0x06000204 && (kind === 2 || kind === 3))) { if (finished) finished(); }
        else if (op) send('END');
      }
      if (code === 0x06000204) {
        g.showMessageDialog({ title: title, icon: 'warnning', informative: L('volumeDuplicate-readOnlyCheck-NG-msg'),
          rightButton: { label: L('message-dialog-close'), callback: close } });
        return;
      }
      if (inRange(code, 0x06000001, 0x06000004)) {
        g.showResultDialog({ title: title, icon: 'warnning', informative: L('volumeDuplicate-result-falsify'),
          rightButton: { label: L('message-dialog-close'), callback: close } });
        return;
      }
      var hit = CODES.filter(function (c) { return c[0].indexOf(code) >= 0; })[0];
      g.showResultDialog({ title: title, icon: hit ? hit[2] : 'warnning', informative: hit ? L(hit[1]) : '', result: code,
        rightButton: { label: L('message-dialog-close'), callback: close } });
    }

    function onNotify(n) {
      if (n.status !== undefined) {
        lastStatus = n.status;
        if (n.status === 'READY' && formatDlg) { closeFormat(); send('READONLY_CHECK', { destDir: dest }); return; }
        if (n.status === 'SUSPENDED') {
          g.showMessageDialog({ title: title, informative: L('volumeDuplicate-stopping-msg'),
            leftButton: { label: L('volumeDuplicate-stopping-restart'), callback: function () {
              if (progress) progress.find('a.footer-button').jexButton('enable', true);
              send('CONTINUE');
            } },
            rightButton: { label: L('volumeDuplicate-stopping-quit'), callback: function () { cancelled = true; send('CANCEL'); } } });
        }
        return;
      }
      if (n.totalFileNumber !== undefined) { totals = { n: Number(n.totalFileNumber) || 0, bytes: Number(n.totalFileSize) || 0 }; return; }
      if (n.spaceResult !== undefined) {
        var back = function () { exchange(); };
        if (phase === 'WAIT_ANOTHER_CARTRIDGE') {
          var same = function () { send('SAME_CHECK'); };
          if (n.spaceResult === 'OK') same(); else spaceProblem(n.spaceResult, same, back);
        } else if (phase === 'DECIDE_ANOTHER_CARTRIDGE') {
          if (n.spaceResult === 'OK') secondStart(); else spaceProblem(n.spaceResult, secondStart, back);
        } else if (n.spaceResult === 'OK') policyChoice();
        else spaceProblem(n.spaceResult);
        return;
      }
      if (n.sameMedia !== undefined) { sameMedia(!!n.sameMedia); return; }
      if (n.readonlyResult !== undefined) {
        if (phase === 'DECIDE_ANOTHER_CARTRIDGE') {
          if (n.readonlyResult) exchange(true); else send('SPACE_CHECK', { destDir: dest, kind: 'JEX', bAfterFormat: false });
        } else if (n.readonlyResult) readOnlyRefused();
        else formatChoice();
        return;
      }
      if (n.mounted !== undefined) { onMounted(!!n.mounted); return; }
      if (n.mountPath !== undefined) { dest = String(n.mountPath); return; }
      if (n.nortifyProgress !== undefined) { if (formatDlg) formatDlg.find('.message-box-progress').progressbar('value', Number(n.nortifyProgress) || 0); return; }
      if (n.copiedFileNumber !== undefined) {
        var ptype = Number(n.progressType);
        if (ptype !== 0 && ptype !== 1) return;
        counts(Number(n.copiedFileNumber) || 0, Number(n.copiedFileSize) || 0);
        var v = totals.bytes ? (Number(n.copiedFileSize) || 0) / totals.bytes * 100 : 0;
        if (ptype === 1) v *= 0.9;
        if (type === 'SRC_TO_TEMP') v /= 2;
        else if (type === 'TEMP_TO_DEST') v = v / 2 + 50;
        g.setProgress(v);
        return;
      }
      if (n.total !== undefined) { results = new DupResultContainer(n); return; }
      if (n.duplicateResults !== undefined) {
        if (!results) results = new DupResultContainer({});
        results.sort(n.duplicateResults);
        var keep = type === 'SRC_TO_TEMP' && !cancelled;
        // A stop confirmation still open goes; the progress stays for the second stage.
        $('.ui-dialog-content').each(function () { if (!keep || !progress || this !== progress[0]) $(this).dialog('close'); });
        if (progress) progress.find('a.footer-button').jexButton('enable', true);
        if (!keep) progress = null;
        resultDialog(false);
        return;
      }
      if (n.duplicateError !== undefined) {
        var code = Number(n.duplicateError);
        if (lastFn === 'START' || lastFn === 'CANCEL') {
          if (!inRange(code, 0x06000101, 0x06000105)) return;
          closeAll();
          g.showResultDialog({ title: title, icon: 'warnning', informative: L('volumeDuplicate-result-falsify'),
            rightButton: { label: L('message-dialog-close'), callback: function () { send('END'); } } });
          return;
        }
        if (lastFn === 'SAME_CHECK') { exchange(); return; }
        if (lastFn === 'READONLY_CHECK') { if (phase === 'DECIDE_ANOTHER_CARTRIDGE') exchange(true); else readOnlyRefused(); return; }
        if (lastFn === 'FORMAT') { closeFormat(); exchange(); return; }
        errorDialog(code);
        return;
      }
      if (n.result !== undefined) {
        removeOverlay();
        if (commandDone) { var f = commandDone; commandDone = null; op.deleteCallback(); f(); return; }
        errorDialog(Number(n.result));
      }
    }

    if (kind === 3) driveCheck(destinationChoice);
    else if (kind === 2) confirm(function () { driveCheck(destinationChoice); });
    else confirm(sourceChoice);
  }

  root.wqdRegisterOperation(function (g) {
    g.execDuplicateVolume = function (kind, finished) { execDuplicateVolume(g, kind, finished); };
  });
  root.DupResultContainer = DupResultContainer;
})(window);
