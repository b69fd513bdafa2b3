// Finalize screen: confirmation, progress and result.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  function range(a, b) { var r = []; for (var i = a; i <= b; i++) r.push(i); return r; }
  var RESULTS = [
    [[0], 'finalize-result-completed', null],
    [[0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120500, 0x00120600, 0x00120800, 0x00130200, 0x00130300,
      0x00150100, 0x00150200, 0x00FF0001, 0x00FF0002, 0x00FF0003], 'finalize-result-internalError', 'error'],
    [[0x00110100, 0x00110400, 0x00110A00, 0x00110A02, 0x00110D00, 0x00110F00, 0x00111000, 0x00111300, 0x00120300,
      0x00120400, 0x00120900, 0x00120A00, 0x00150300, 0x00150401, 0x00150402, 0x00210006, 0x00210008, 0x00210009,
      0x0021000A, 0x00220005, 0x00230001].concat(range(0x00230101, 0x00230106), range(0x00230201, 0x00230207)),
      'finalize-result-inaccessibleMedia', 'warnning'],
    [[0x00110500, 0x00110600, 0x00110800, 0x00111A00], 'finalize-result-readWriteFailed', 'warnning'],
    [[0x00130100, 0x00210007], 'finalize-result-lockFailed', 'warnning'],
    [[0x00111520, 0x00140200, 0x00210001, 0x00210004, 0x0021000B, 0x0021000C, 0x0021000D, 0x0021000F, 0x00220001],
      'finalize-result-abnormalDrive', 'warnning'],
    [[0x00220002], 'finalize-result-unSupportDrive', 'warnning'],
    [[0x00220003], 'finalize-result-noCartridge', 'warnning'],
    [[0x03000002], 'finalize-result-abnormalMount', 'warnning'],
    [[0x00210010], 'finalize-result-incompleted', 'warnning'],
    [[0x03000001], 'finalize-result-recInhibited', 'warnning']
  ];

  function execFinalize(g) {
    if (!g.selectedDevice) return;
    g.showMessageDialog({
      title: L('finalize-title'), icon: 'warnning', height: 180, informative: L('finalize-confirm-msg'),
      configure: function (el) {
        $('<div class="confirm-check"></div>').text(L('confirm-check')).appendTo(el.find('.message-box-text'));
      },
      leftButton: { label: L('message-dialog-yes'), callback: function () {
        g.doFinalize(function (op) {
          op.setCallback('onReceivedNotify', function (n) {
            if (n.nortifyProgress !== undefined) g.setProgress(n.nortifyProgress);
            if (n.result !== undefined) {
              op.deleteCallback();
              g.closeTopDialog();
              g.showResultFromTable('finalize-title', RESULTS, Number(n.result));
            }
          });
        });
        g.showProgressDialog({ title: L('finalize-title'), informative: L('finalize-progress-msg') });
      } },
      rightButton: { label: L('message-dialog-no') }
    });
  }

  root.wqdRegisterOperation(function (g) {
    g.execFinalize = function () { execFinalize(g); };
  });
})(window);
