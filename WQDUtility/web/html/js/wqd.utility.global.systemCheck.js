// System check dialog: the host and the drives against the requirements.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  // Findings in the order they are listed: [bit name, key, placeholder source].
  var FINDINGS = [
    ['SYSCHK_USB30', 'system-check-result-usb30', 'causedDevice'],
    ['SYSCHK_USB30_K740', 'system-check-result-usb30', 'K740'],
    ['SYSCHK_USB31G2', 'system-check-result-usb31g2', 'causedDeviceG3'],
    ['SYSCHK_EXTERN_HUB', 'system-check-usb-extern-hub'],
    ['SYSCHK_FIBRECHANNEL', 'system-check-result-fibrechannel'],
    ['SYSCHK_FIBRECHANNEL_K850', 'system-check-result-fibrechannel-K850F'],
    ['SYSCHK_FIBRECHANNEL_MAX_LENGTH', 'system-check-result-fibrechannel-K850F_max_length'],
    ['SYSCHK_DRVNUM', 'system-check-result-numdrive'],
    ['FIRMWARE', 'system-check-result-firmware'],
    ['SYSCHK_PROCESSOR', 'system-check-result-processor'],
    ['SYSCHK_MEMORY', 'system-check-result-memory'],
    ['SYSCHK_AVAILABILITY', 'system-check-result-availability'],
    ['SYSCHK_POWER', 'system-check-result-sleep'],
    ['SYSCHK_OSVERSION', 'system-check-result-osversion'],
    ['SYSCHK_POWER_BY_DC', 'system-check-result-powerbydc']
  ];

  // Texts of the findings of one result; the processor bits follow the
  // first result of the page and the highest generation.
  function findingsText(result, ctx) {
    var C = root.global.constant;
    var r = result & ~(C.SYSCHK_PROCESSOR | C.SYSCHK_PROCESSOR_GEN2 | C.SYSCHK_PROCESSOR_GEN3);
    var first = ctx.firstResult;
    if ((ctx.maxGen === 3 && (first & C.SYSCHK_PROCESSOR_GEN3)) || (ctx.maxGen === 2 && (first & C.SYSCHK_PROCESSOR_GEN2)) ||
        (ctx.maxGen !== 2 && ctx.maxGen !== 3 && (first & C.SYSCHK_PROCESSOR))) {
      r |= C.SYSCHK_PROCESSOR;
    }
    var lines = [];
    FINDINGS.forEach(function (f) {
      var hit = f[0] === 'FIRMWARE' ? ctx.oldFirmware : (r & C[f[0]]) !== 0;
      if (!hit) return;
      var text = L(f[1]);
      if (f[2] === 'K740') text = root.stringFormatter(text, ['QRS-K740U']);
      else if (f[2]) text = root.stringFormatter(text, [ctx[f[2]] === undefined ? '' : String(ctx[f[2]])]);
      lines.push((lines.length + 1) + '. ' + text);
    });
    return lines;
  }

  function execSystemCheck(g) {
    g.showMessageDialog({
      title: L('main-window-systemcheck'), width: 600, height: 400, autoClose: false,
      configure: function (el) {
        var box = el.find('.message-box-text').addClass('systemcheck');
        $('<div class="systemcheck-about"></div>').text(L('system-check-about-systemcheck')).appendTo(box);
        $('<div class="systemcheck-overview"></div>').appendTo(box);
        $('<div class="systemcheck-pane"></div>').css({ height: '230px', overflow: 'auto' }).append(
          $('<textarea readonly class="systemcheck-text"></textarea>').css({ width: '100%', height: '220px' })).appendTo(box);
      },
      leftButton: { label: L('system-check-execute'), callback: function () { run($(this).closest('.ui-dialog-content')); } },
      rightButton: { label: L('message-dialog-close'), callback: function () {
        var el = $(this).closest('.ui-dialog-content');
        if (!$(this).hasClass('footer-button-disabled')) el.dialog('close');
      } }
    });

    // The text area grows to its text; the pane scrolls only when it must.
    function setText(el, text) {
      var t = el.find('.systemcheck-text').val(text).css('height', '220px');
      t.css('height', Math.max(220, t[0].scrollHeight + 2) + 'px');
      g.fitDialog(el);
    }

    function overview(el, count) {
      var o = el.find('.systemcheck-overview').empty();
      if (count === 0) { o.text(L('system-check-result-noproblem')); return; }
      $('<img class="systemcheck-warning" alt="">').attr('src', 'css/img/dialog/warnning.png').appendTo(o);
      $('<span></span>').text(g.stringFormatter(L('system-check-result-problem'), [count])).appendTo(o);
      g.fitDialog(el);
    }

    function failed(el, code) {
      var o = el.find('.systemcheck-overview').empty();
      $('<img class="systemcheck-warning" alt="">').attr('src', 'css/img/dialog/warnning.png').appendTo(o);
      $('<span></span>').text(L('system-check-failed')).appendTo(o);
      var own = g.programErrorText(code);
      setText(el, (own ? own + '\n' : '') + '(' + L('specific-task-error') + '0x' + g.hex8(code) + ')');
    }

    function run(el) {
      var C = root.global.constant, V = root.global.value;
      var buttons = el.find('.footer-button');
      el.find('.systemcheck-overview').empty().append('<div class="module-loading-relative"></div>');
      g.getDriveInfosNew(function (drives) {
        if (!drives.length) {
          overview(el, 1);
          setText(el, L('system-check-nodrives'));
          return;
        }
        buttons.jexButton('enable', false);
        var ctx = { maxGen: 0, oldFirmware: false };
        var names = '', codes = '';
        drives.forEach(function (d) {
          var gen = C.modelNameToGeneration[d.modelName];
          if (gen && gen > ctx.maxGen) ctx.maxGen = gen;
          codes += C.modelNameToGenAndFCIDStr[d.modelName] || '0';
          names += d.deviceName + ',';
          var latest = g.getFirmwareVersionFromModelName ? g.getFirmwareVersionFromModelName(d.modelName) : undefined;
          if (latest !== undefined && Number(d.firmwareVersion) < Number(latest)) ctx.oldFirmware = true;
        });
        V.systemcheck_maxGen = ctx.maxGen;
        g.wqdUtilityGlobalCallNew(function (op) {
          op.setCallback('onReceivedNotify', function (n) {
            el.find('.footer-button.dialog-button-right').jexButton('enable', true);
            if (n.causedDevice !== undefined) ctx.causedDevice = n.causedDevice;
            if (n.causedDeviceG3 !== undefined) ctx.causedDeviceG3 = n.causedDeviceG3;
            if (n.checkResult !== undefined) {
              var result = Number(n.checkResult);
              if (V.systemcheck_executed === 0) { V.systemcheck_firstresult = result; V.systemcheck_executed = 1; }
              ctx.firstResult = V.systemcheck_firstresult;
              var lines = findingsText(result, ctx);
              overview(el, lines.length);
              setText(el, lines.join('\n\n'));
            } else if (n.result !== undefined) {
              op.deleteCallback();
              // Every run ends: a failure is said in words with its code, and
              // the check can be run again.
              var code = Number(n.result) >>> 0;
              if (code !== 0) failed(el, code);
              else el.find('.systemcheck-overview .module-loading-relative').remove();
              buttons.jexButton('enable', true);
            } else if (n.causedDevice === undefined && n.causedDeviceG3 === undefined) {
              setText(el, 'System Check is done.\nBoth json.systemCheckResult nor json.result are not available.');
            }
          });
        }, 'doSystemCheck', String(drives.length), String(ctx.maxGen), String(V.systemcheck_executed), names, codes);
      });
    }
  }

  root.wqdRegisterOperation(function (g) {
    g.execSystemCheck = function () { execSystemCheck(g); };
  });
  root.wqdSystemCheckHelpers = { findingsText: findingsText };
})(window);
