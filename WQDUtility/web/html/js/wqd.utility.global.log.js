// Log tab: dates, filtered messages, detail view and the export of all logs.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;
  var LEVELS = { '1': ['information.png', 'log-info'], '2': ['warnning.png', 'log-warn'], '3': ['error.png', 'log-error'] };

  function two(n) { return (n < 10 ? '0' : '') + n; }
  // The local date as eight digits.
  function defaultExportName(date) {
    var d = date || new Date();
    return 'jex_' + d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + '.zip';
  }

  function levelCell(td, level) {
    var l = LEVELS[String(level)];
    td.empty();
    if (!l) { td.text(String(level)); return; }
    $('<img class="log-level-icon" alt="">').attr('src', 'css/img/dialog/' + l[0]).css({ width: '20px', height: '20px' }).appendTo(td);
    $('<span></span>').text(L(l[1])).appendTo(td);
  }

  // A volume record whose write-protect list is empty ends with its label:
  // the volume is writable, which is shown beside the record as the media
  // panel words it. A read-only mount gives no such word.
  var WRITE_LABEL = /Write Operations:\s*$/;
  function messageCell(td, message) {
    var text = message === undefined || message === null ? '' : String(message);
    td.empty().text(text);
    if (WRITE_LABEL.test(text) && text.indexOf('The media is read only.') < 0) {
      $('<span class="log-write-operations"></span>').text((/\s$/.test(text) ? '' : ' ') + L('writeOperation-enabled'))
        .appendTo(td);
    }
  }

  function LogController(g) {
    this.g = g;
    this.queue = new root.WqdUtilityTaskQueue();
    g.logTaskQueue = this.queue;
  }
  LogController.prototype.load = function () {
    var self = this, g = this.g;
    var view = $('#log-view');
    view.find('[data-l10n]').each(function () { $(this).text(L($(this).attr('data-l10n'))); });
    var filters = $('<span class="log-filters"></span>').insertAfter('#log-date-select');
    ['1', '2', '3'].forEach(function (lvl) {
      $('<span class="log-filter"></span>').attr('data-level', lvl).appendTo(filters).jexCheckBox({ title: L(LEVELS[lvl][1]) })
        .jexCheckBox('selected', true).find('span.checkbox').on('click', function () { root.setTimeout(function () { self.reload(); }, 0); });
    });
    $('#log-export-button').jexButton({ title: L('log-export') }).on('click', function () { g.execLogExport(); });
    this.dates([]);
    $('#log-table').jexTable({
      dataLabels: ['loglevel', 'time', 'message'], maxDisplayRows: 29, dummyRowCount: 28,
      dataMappingFunction: { loglevel: levelCell, message: messageCell },
      disableSortList: { 0: { sorter: true }, 1: { sorter: true }, 2: { sorter: true } }
    });
    $('#log-table').on('dblclick', 'tr.jex-table-row', function () { self.detail($(this)); });
    $('#log-table').on('contextmenu', 'tr.jex-table-row', function (e) {
      e.preventDefault();
      var tr = $(this);
      $(this).jexContextMenu({ left: e.clientX + 'px', top: e.clientY + 'px', listWidth: '80px', list: [L('log-context-detail')],
        dropDownListBoxParent: '#drop-down-list-box-parent', selectedCallback: function () { self.detail(tr); } });
    });
    this.queue.allClear(function () {});
    this.queueDates();
  };
  LogController.prototype.queueDates = function () {
    var self = this, g = this.g;
    this.queue.addQueue(function (q, done) {
      g.wqdUtilityGlobalCallNew(function (op) {
        op.setCallback('onReceivedNotify', function (n) {
          if (n.logDates !== undefined) self.dates((n.logDates || []).map(function (d) { return String(d.date); }));
          if (n.result !== undefined) { op.deleteCallback(); done(); self.reload(); }
        });
      }, 'doLogDateGather');
    });
  };
  // The date drop-down: the first date chosen; choosing another reloads.
  LogController.prototype.dates = function (list) {
    var self = this;
    $('#log-date-select').qzvDropDownList({ list: list, width: '80px', addInitElementToList: false, initElement: '',
      defaultSelectedIndex: list.length ? 0 : -1, dropDownListBoxParent: '#drop-down-list-box-parent',
      selectedCallback: function () { self.reload(); } });
  };
  function currentDate() {
    var sel = $('#log-date-select');
    return sel.qzvDropDownList('getSelectedIndex') >= 0 ? sel.qzvDropDownList('getSelectedElement') : '';
  }
  LogController.prototype.filter = function () {
    var f = '';
    $('#log-view .log-filter').each(function () { if ($(this).jexCheckBox('selected')) f += $(this).attr('data-level'); });
    return f;
  };
  LogController.prototype.reload = function () {
    var self = this, g = this.g;
    this.queue.allClear(function () {});
    var run = function () {
      $('#log-table').jexTable('allRemoveData');
      self.queue.addQueue(function (q, done) {
        var date = currentDate();
        g.wqdUtilityGlobalCallNew(function (op) {
          op.setCallback('onReceivedNotify', function (n) {
            if (q.isCancel()) {
              op.sendSignal('operationBridgeSlot', { sendSignal: 'SIGINT' });
              op.deleteCallback();
              done();
              return;
            }
            if (n.loglevel !== undefined && n.time !== undefined && n.message !== undefined) {
              $('#log-table').jexTable('addData', { loglevel: String(n.loglevel), time: String(n.time), message: String(n.message) });
            }
            if (n.result !== undefined) { op.deleteCallback(); done(); }
          });
        }, 'doLogMessageGather', String(date), self.filter());
      });
    };
    // The clear lands once the running query answers; then the new one runs.
    if (this.queue.running) this.queue.allClear(run); else run();
  };
  LogController.prototype.detail = function (tr) {
    var g = this.g, cells = tr.children('td');
    var date = currentDate();
    g.showMessageDialog({ title: L('main-window-log'), width: 500, height: 400, rightButton: { label: L('message-dialog-close') },
      configure: function (el) {
        var box = el.find('.message-box-text').addClass('log-detail');
        $('<div class="log-detail-level"></div>').append($(cells[0]).contents().clone()).appendTo(box);
        $('<div class="log-detail-time"></div>').text(L('log-dateTime') + ' : ' + date + ' ' + $(cells[1]).text()).appendTo(box);
        $('<textarea readonly class="log-detail-message"></textarea>').css({ width: '100%', height: '250px' }).val($(cells[2]).text()).appendTo(box);
      } });
  };

  function execLogExport(g) {
    g.getDriveInfosNew(function (drives) {
      var i = 0;
      var available = false;
      (function ask() {
        if (available || i >= drives.length) { confirm(); return; }
        var d = drives[i++];
        g.wqdUtilityGlobalCallNew(function (op) {
          op.setCallback('onReceivedNotify', function (n) {
            if (Number(n.notifyVersionOK) === 1) available = true;
            if (n.result !== undefined) { op.deleteCallback(); ask(); }
          });
        }, 'isDriveLogVersion', String(d.serialNumber));
      })();

      function confirm() {
        // The dialog closes itself only once the choice of drive logs is read.
        g.showMessageDialog({ title: L('log-title'), height: 200, informative: L('logexport-confirm-msg'), autoClose: false,
          configure: function (el) {
            var up = el.find('.message-box-text');
            var chk = $('<div class="logexport-drivelog"></div>').appendTo(up).jexCheckBox({ title: L('logexport-confirm-drivelog') });
            chk.jexCheckBox('selected', available).jexCheckBox('enable', available);
            $('<div class="logexport-msg2"></div>').text(L('logexport-confirm-msg2')).toggleClass('disabled', !available).appendTo(up);
          },
          leftButton: { label: L('message-dialog-yes'), callback: function () {
            var el = $(this).closest('.ui-dialog-content');
            var withDrives = available && el.find('.logexport-drivelog').jexCheckBox('selected');
            el.dialog('close');
            destination(withDrives);
          } },
          rightButton: { label: L('message-dialog-no'), callback: function () {
            $(this).closest('.ui-dialog-content').dialog('close');
          } } });
      }

      function destination(withDrives) {
        var folder = '';
        g.wqdUtilityGlobalCallNew(function (op) {
          op.setCallback('onReceivedNotify', function (n) {
            if (n.notifyLogExportDestination !== undefined) folder = String(n.notifyLogExportDestination);
            if (n.result === undefined) return;
            op.deleteCallback();
            g.wqdUtilityGlobalCallNew(function (chooser) {
              chooser.setCallback('dialogClosed', function (paths) {
                chooser.deleteCallback();
                if (paths && paths.length === 1) run(String(paths[0]), withDrives);
              });
              chooser.sendSignal('showFileDialog', { directory: folder + '/' + defaultExportName(), acceptMode: 'save' });
            }, 'fileDialog');
          });
        }, 'getLogExportDestination');
      }

      function run(path, withDrives) {
        g.showLoadingDoialog({ title: L('log-title'), informative: L('log-progress-msg') });
        // Drive logs that could not be had: [serial number, code].
        var missing = [];
        var exportLogs = function () {
          g.wqdUtilityGlobalCallNew(function (op) {
            op.setCallback('onReceivedNotify', function (n) {
              if (n.result === undefined) return;
              op.deleteCallback();
              g.closeTopDialog();
              var ok = Number(n.result) === 0;
              var text = L(ok ? 'log-success-msg' : 'log-failed-msg');
              if (ok) text += missingText(g, missing);
              g.showMessageDialog({ title: L('log-title'), informative: text, icon: ok && !missing.length ? undefined : 'warnning',
                rightButton: { label: L('message-dialog-close') } });
            });
          }, 'doLogExport', path);
        };
        if (!withDrives) { exportLogs(); return; }
        g.wqdUtilityGlobalCallNew(function (gc) {
          gc.setCallback('onReceivedNotify', function (n) {
            if (n.result === undefined) return;
            gc.deleteCallback();
            var k = 0;
            (function next() {
              if (k >= drives.length) { exportLogs(); return; }
              var d = drives[k++];
              $('.ui-dialog-content .message-box-text').last().find('.drive-log-line').remove();
              $('<div class="drive-log-line"></div>').text('Drive log (' + d.serialNumber + ')').appendTo($('.ui-dialog-content .message-box-text').last());
              g.wqdUtilityGlobalCallNew(function (op) {
                var file = '';
                op.setCallback('onReceivedNotify', function (m) {
                  if (m.notifyLogFilename !== undefined) file = String(m.notifyLogFilename);
                  // Every query ends with a result, the program's own when the
                  // tool gave none: a log without its file is missing too.
                  if (m.result === undefined) return;
                  op.deleteCallback();
                  var code = Number(m.result) >>> 0;
                  if (code !== 0 || !file) missing.push([String(d.serialNumber), code]);
                  next();
                });
              }, 'getDriveLog', String(d.serialNumber));
            })();
          });
        }, 'logFileGC');
      }
    });
  }

  // One line per drive log left out of the archive: which drive and why.
  function missingText(g, missing) {
    return missing.map(function (m) {
      var why = g.programErrorText(m[1]);
      var line = root.stringFormatter(L('logexport-drivelog-missing'), [m[0]]) + (why ? ' ' + why : '') +
        (m[1] ? ' (' + L('specific-task-error') + '0x' + g.hex8(m[1]) + ')' : '');
      return '<br>' + $('<div></div>').text(line).html();
    }).join('');
  }

  var controller = null;
  root.wqdRegisterOperation(function (g) {
    g.execLogExport = function () { execLogExport(g); };
    $(document).on('jexTabLoaded', '#ui-tabs-2', function () {
      var panel = $(this);
      if (!controller) {
        controller = new LogController(g);
        panel.on('jexTabDeactive', function () { controller.queue.allClear(function () {}); $('#qzv-context-menu-box').hide(); $(document).trigger('clearClick'); });
        panel.on('jexUpdateMenu', function () { controller.queue.allClear(function () {}); controller.queueDates(); });
      }
      controller.load();
    });
  });
  root.wqdLogHelpers = { defaultExportName: defaultExportName };
})(window);
