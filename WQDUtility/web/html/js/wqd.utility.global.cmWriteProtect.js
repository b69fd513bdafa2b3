// Write protection kept in the cartridge memory.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  var RESULTS = [
    [[0x00010001, 0x00010002, 0x00150100], 'cmWriteProtect-result-internalError', 'error'],
    [[0x00110100, 0x00110E04, 0x00111404, 0x00120300, 0x00120400, 0x00121200, 0x00121300, 0x0C000001],
      'cmWriteProtect-result-inaccessibleMedia', 'warnning'],
    [[0x00130100, 0x00210007], 'cmWriteProtect-result-lockFailed', 'warnning'],
    [[0x00140200, 0x00140300, 0x0021000E, 0x00220001], 'cmWriteProtect-result-abnormalDrive', 'warnning'],
    [[0x00210001, 0x0021000F], 'cmWriteProtect-result-driveError', null],
    [[0x00220002], 'cmWriteProtect-result-unSupportDrive', 'warnning'],
    [[0x00220003], 'cmWriteProtect-result-noCartridge', 'warnning'],
    [[0x00210010, 0x0C000002], 'cmWriteProtect-result-incompleted', 'warnning']
  ];

  function execCMWriteProtect(g) {
    var dev = g.selectedDevice;
    if (!dev) return;
    g.showMessageDialog({
      title: L('cmWriteProtect-title'), height: 180, informative: L('cmWriteProtect-confirm-msg'),
      configure: function (el) {
        $('<div class="confirm-check"></div>').text(L('confirm-check')).appendTo(el.find('.message-box-text'));
      },
      leftButton: { label: L('setting-apply'), callback: function () {
        g.wqdUtilityGlobalCallNew(function (op) {
          op.setCallback('onReceivedNotify', function (n) {
            if (n.result === undefined) return;
            op.deleteCallback();
            // Success ejects the cartridge; the next refresh shows it.
            if (Number(n.result) !== 0) g.showResultFromTable('cmWriteProtect-title', RESULTS, Number(n.result));
          });
        }, 'doCMWriteProtect', String(dev.serialNumber), dev.disableOrEnableCMWrite !== false);
      } },
      rightButton: { label: L('message-dialog-cancel') }
    });
  }

  root.wqdRegisterOperation(function (g) {
    g.execCMWriteProtect = function () { execCMWriteProtect(g); };
  });
})(window);
