// Format screen: confirmation, optional back-track, progress and result.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  var INTERNAL = [0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120500, 0x00120600, 0x00120800, 0x00121100,
    0x00130200, 0x00130300, 0x00150100, 0x00150200, 0x00FF0001, 0x00FF0002];
  var RESULTS = [
    [[0], 'format-result-completed', null],
    [INTERNAL, 'format-result-internalError', 'error'],
    [[0x00110100, 0x00120300, 0x00120400, 0x00120900, 0x00210006, 0x00210008, 0x00210009, 0x0021000A], 'format-result-inaccessibleMedia', 'warnning'],
    [[0x00130100, 0x00210007], 'format-result-lockFailed', 'warnning'],
    [[0x00140200, 0x00210001, 0x00210004, 0x0021000B, 0x0021000C, 0x0021000D, 0x0021000F, 0x00220001], 'format-result-abnormalDrive', 'warnning'],
    [[0x00220002], 'format-result-unSupportDrive', 'warnning'],
    [[0x00220003], 'format-result-noCartridge', 'warnning'],
    [[0x01000002], 'format-result-abnormalMount', 'warnning'],
    [[0x00210010, 0x00220006, 0x01000003], 'format-result-incompleted', 'warnning'],
    [[0x01000001], 'format-result-recInhibited', 'warnning']
  ];

  // The tool's end code of a capacity restore the user declined: nothing was
  // formatted.
  var RESTORE_DECLINED = 0x0100FFFF;

  // About 10 minutes per 12 discs.
  function backTrackMinutes(discs) { return Math.round(10 * Number(discs) / 12); }

  function two(n) { return (n < 10 ? '0' : '') + n; }
  function elapsedText(ms) {
    var s = Math.max(0, Math.floor(ms / 1000));
    return two(Math.floor(s / 60)) + ':' + two(s % 60);
  }

  function execFormat(g) {
    var dev = g.selectedDevice;
    if (!dev) return;
    var rewritable = g.isREMedia(dev.mediumType) === true;
    var declined = false;
    var timer = null;
    var op = null;

    function onNotify(n) {
      if (n.notifyDiscNum !== undefined) {
        g.closeTopDialog();
        var minutes = backTrackMinutes(n.notifyDiscNum);
        g.showMessageDialog({
          title: L('format-title'), icon: 'warnning', autoClose: false, height: 200,
          informative: g.stringFormatter(L('format-confirm-backTrack-msg'), [minutes]),
          leftButton: { label: L('message-dialog-yes'), callback: function () {
            op.sendSignal('operationBridgeSlot', { 'function': 'CONTINUE' });
            $(this).closest('.ui-dialog-content').dialog('close');
            var started = Date.now();
            g.showProgressDialog({ title: L('format-title'), height: 190,
              informative: g.stringFormatter(L('format-backTrack-progress-msg'), [minutes]),
              configure: function (el) {
                var line = $('<div class="format-elapsed"></div>').appendTo(el.find('.message-box-upper'));
                var tick = function () { line.text(L('format-backTrack-elapsedTime') + elapsedText(Date.now() - started)); };
                tick();
                timer = root.setInterval(tick, 100);
              } });
          } },
          rightButton: { label: L('message-dialog-no'), callback: function () {
            declined = true;
            op.sendSignal('operationBridgeSlot', { 'function': 'CANCEL' });
            $('.ui-dialog-content .footer-button').jexButton('enable', false);
          } }
        });
      }
      if (n.nortifyProgress !== undefined) g.setProgress(n.nortifyProgress);
      if (n.result !== undefined) {
        op.deleteCallback();
        g.closeTopDialog();
        if (timer) { root.clearInterval(timer); timer = null; }
        var code = Number(n.result);
        if (declined && (code === 0 || code === RESTORE_DECLINED)) { confirm(); return; }
        g.showResultFromTable('format-title', RESULTS, Number(n.result));
      }
    }

    function start(backTrack, volType) {
      g.doFormat(function (sub) {
        op = sub;
        sub.setCallback('onReceivedNotify', onNotify);
      }, backTrack, volType);
    }

    function confirm() {
      declined = false;
      var texts = [g.defines.defaultVolTypeNumToStr(0), g.defines.defaultVolTypeNumToStr(1)];
      g.showMessageDialog({
        title: L('format-title'), icon: 'warnning', height: rewritable ? 230 : 180, autoClose: !rewritable,
        informative: L('format-confirm-msg'),
        configure: function (el) {
          // Which cartridge is erased: the drive as the tree names it, and the label.
          $('<div class="format-target"></div>').text(dev.modelName + ':' + dev.serialNumber +
            (dev.volumeLabel ? ' (' + dev.volumeLabel + ')' : '')).appendTo(el.find('.message-box-text'));
          $('<div class="confirm-check"></div>').text(L('confirm-check')).appendTo(el.find('.message-box-text'));
          if (!rewritable) return;
          var box = $('<div class="format-backtrack"></div>').appendTo(el.find('.message-box-upper'));
          var chk = $('<div class="format-backtrack-check"></div>').appendTo(box).jexCheckBox({ title: L('format-confirm-backTrackCheck') });
          $('<span class="format-voltype-label"></span>').text(L('volumeDuplicate-formatConfirm-volumeType')).appendTo(box);
          var def = g.userSettings && g.userSettings.defaultVolumeType === 1 ? 1 : 0;
          // The default may have changed since start-up: read it again, unless
          // the user has chosen already.
          var touched = false;
          var sel = $('<span class="format-voltype"></span>').appendTo(box).qzvDropDownList({ list: texts, width: '200px',
            addInitElementToList: false, defaultSelectedIndex: def, dropDownListBoxParent: '#drop-down-list-box-parent',
            selectedCallback: function () { touched = true; } });
          if (g.userSettings) {
            g.userSettings.getUserSetting(function (map) {
              var now = Number(map.defaultVolType) === 1 ? 1 : 0;
              g.userSettings.defaultVolumeType = now;
              var started = el.find('a.dialog-button-left').jexButton('enable');
              if (!touched && !started) sel.qzvDropDownList('selectItemFromIndex', now);
            });
          }
          var only = dev.isAllDeleteOnlyBackTrack === true;
          if (only) { chk.jexCheckBox('selected', true); chk.jexCheckBox('enable', false); }
          var sync = function () { sel.qzvDropDownList(chk.jexCheckBox('selected') ? 'enable' : 'disable'); };
          chk.find('span.checkbox').on('click', sync);
          sync();
        },
        leftButton: { label: L('message-dialog-yes'), callback: function () {
          var el = $(this).closest('.ui-dialog-content');
          var chk = el.find('.format-backtrack-check');
          var backTrack = rewritable && chk.length && chk.jexCheckBox('selected');
          if (!backTrack) {
            if (el.hasClass('ui-dialog-content') && el.is(':visible')) el.dialog('close');
            start(false, 0);
            g.showProgressDialog({ title: L('format-title'), informative: L('format-progress-msg') });
            return;
          }
          var volType = el.find('.format-voltype').qzvDropDownList('getSelectedIndex') === 1 ? 1 : 0;
          el.find('.footer-button').jexButton('enable', false);
          chk.jexCheckBox('enable', false);
          el.find('.format-voltype').qzvDropDownList('disable');
          start(true, volType);
        } },
        rightButton: { label: L('message-dialog-no'), callback: function () {
          var el = $(this).closest('.ui-dialog-content');
          if (el.is(':visible')) el.dialog('close');
        } }
      });
    }
    confirm();
  }

  root.wqdRegisterOperation(function (g) {
    g.execFormat = function () { execFormat(g); };
  });
  root.wqdFormatHelpers = { backTrackMinutes: backTrackMinutes, elapsedText: elapsedText, RESULTS: RESULTS };
})(window);
