// The program's own controls: buttons, check boxes, the menu bar and tables.
(function ($) {
  'use strict';

  $.fn.jexButton = function (opt) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof opt === 'string') {
      var el = this.first();
      if (opt === 'title') {
        if (args.length) { el.children('span').text(args[0]); return this; }
        return el.children('span').text();
      }
      if (opt === 'enable') {
        if (args.length) { this.toggleClass('footer-button-disabled', !args[0]); return this; }
        // true means DISABLED: the screens rely on it.
        return el.hasClass('footer-button-disabled');
      }
      return this;
    }
    opt = opt || {};
    return this.each(function () {
      var a = $(this).addClass('footer-button').attr('href', '#');
      a.empty();
      var label = $('<span></span>').text(opt.title === undefined ? '' : opt.title).appendTo(a);
      if (opt.adjust) label.css('line-height', opt.adjust);
      if (opt['float']) a.css('float', opt['float']);
      a.on('click', function (e) {
        e.preventDefault();
        if (a.hasClass('footer-button-disabled')) e.stopImmediatePropagation();
      });
    });
  };

  $.fn.jexCheckBox = function (opt) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof opt === 'string') {
      var mark = this.first().children('span.checkbox');
      if (opt === 'title') {
        var t = this.first().children('span.checkbox-title');
        if (args.length) { t.text(args[0]); return this; }
        return t.text();
      }
      if (opt === 'enable') {
        if (args.length) { this.first().children('span').toggleClass('disabled', !args[0]); return this; }
        return mark.hasClass('disabled');
      }
      if (opt === 'selected') {
        if (args.length) { mark.toggleClass('checkBoxSelected', !!args[0]); return this; }
        return mark.hasClass('checkBoxSelected');
      }
      return this;
    }
    opt = opt || {};
    return this.each(function () {
      var el = $(this).addClass('jexCheckBox').empty();
      var mark = $('<span class="checkbox"></span>').appendTo(el);
      $('<span class="checkbox-title"></span>').text(opt.title || '').appendTo(el);
      mark.on('click', function (e) {
        if (mark.hasClass('disabled')) { e.stopImmediatePropagation(); return; }
        mark.toggleClass('checkBoxSelected');
      });
      el.on('click', function (e) { if (e.target !== mark[0]) e.stopImmediatePropagation(); });
    });
  };

  // Menu bar: top items with access keys, drop lists, keyboard moves.
  $.fn.wqdUtilityMenu = function (opt) {
    var bar = this.first().addClass('jexMenu-bar').empty();
    var items = [];
    function close(item) { item.find('.jexMenu-drop').hide(); item.removeClass('jexMenu-open'); }
    function open(item) {
      bar.children('.jexMenu-bar-item').each(function () { if (this !== item[0]) close($(this)); });
      item.addClass('jexMenu-open').find('.jexMenu-drop').show();
    }
    function entries(item) { return item.find('.jexMenu-entry'); }
    function highlight(item, idx) {
      var list = entries(item).removeClass('jexMenu-bar-hover');
      if (idx >= 0) $(list[idx]).addClass('jexMenu-bar-hover');
    }
    function current(item) { return entries(item).index(item.find('.jexMenu-bar-hover')); }
    function clickEntry(item, entry) {
      var cb = entry.data('callback');
      item.blur();
      close(item);
      if (cb) cb.call(entry[0]);
    }
    (opt.menuItems || []).forEach(function (m) {
      var item = $('<div class="jexMenu-bar-item" tabindex="0"></div>').appendTo(bar);
      var label = $('<span class="jexMenu-label"></span>').text(m.menuLabel).appendTo(item);
      label.append(document.createTextNode('(')).append($('<u></u>').text(m.key.toUpperCase())).append(document.createTextNode(')'));
      item.attr('data-key', m.key);
      var drop = $('<div class="jexMenu-drop"></div>').hide().appendTo(item);
      (m.dropMenu || []).forEach(function (d) {
        var e = $('<div class="jexMenu-entry"></div>').text(d.menuLabel + (d.key ? '(' + d.key.toUpperCase() + ')' : '')).appendTo(drop);
        e.data('callback', d.callback).attr('data-key', d.key || '');
        e.on('mouseenter', function () { highlight(item, entries(item).index(e)); });
        e.on('mousedown', function (ev) { ev.preventDefault(); });
        e.on('click', function (ev) { ev.stopPropagation(); clickEntry(item, e); });
      });
      item.on('focus', function () { open(item); highlight(item, -1); });
      item.on('blur', function () { close(item); });
      item.on('mousedown', function (ev) {
        if (item.hasClass('jexMenu-open') && document.activeElement === item[0] && $(ev.target).closest('.jexMenu-drop').length === 0) {
          ev.preventDefault();
          item.blur();
        }
      });
      item.on('mouseenter', function () {
        var opened = bar.children('.jexMenu-open');
        if (opened.length && opened[0] !== item[0]) item.focus();
      });
      item.on('keydown', function (ev) {
        var n = entries(item).length, i = current(item), idx = items.indexOf(item[0]);
        switch (ev.which) {
          case 38: highlight(item, i <= 0 ? n - 1 : i - 1); break;
          case 40: highlight(item, i < 0 || i >= n - 1 ? 0 : i + 1); break;
          case 37: $(items[(idx - 1 + items.length) % items.length]).focus(); break;
          case 39: $(items[(idx + 1) % items.length]).focus(); break;
          case 13: case 32:
            if (i >= 0) clickEntry(item, $(entries(item)[i])); else item.blur();
            break;
          case 27: item.blur(); break;
          default: {
            var ch = String.fromCharCode(ev.which).toLowerCase();
            var hit = entries(item).filter(function () { return $(this).attr('data-key') === ch; });
            if (hit.length) clickEntry(item, hit.first()); else return;
          }
        }
        ev.preventDefault();
      });
      items.push(item[0]);
    });
    $(document).off('keydown.jexMenu').on('keydown.jexMenu', function (ev) {
      if (!ev.altKey) return;
      var ch = String.fromCharCode(ev.which).toLowerCase();
      var hit = bar.children('.jexMenu-bar-item').filter(function () { return $(this).attr('data-key') === ch; });
      if (hit.length) { ev.preventDefault(); hit.first().focus(); }
    });
    return this;
  };

  // One shared context menu: texts at a position; choosing one hides it and
  // calls back with the chosen entry and its index; a click elsewhere hides it.
  $.fn.jexContextMenu = function (opt) {
    opt = $.extend({ listWidth: '150px', listBoxMaxHeight: '200px', list: [], dropDownListBoxParent: 'body' }, opt);
    var box = $('#qzv-context-menu-box');
    if (!box.length) box = $('<div id="qzv-context-menu-box" class="qzv-context-menu"></div>');
    box.appendTo($(opt.dropDownListBoxParent).first()).empty().css({
      position: 'fixed', left: opt.left, top: opt.top, width: opt.listWidth, maxHeight: opt.listBoxMaxHeight,
      overflowY: 'auto', zIndex: 3000
    });
    function hide() { box.hide(); $(document).off('mousedown.jexContextMenu'); }
    (opt.list || []).forEach(function (text, i) {
      $('<div class="qzv-context-menu-item"></div>').text(text).appendTo(box).on('click', function (e) {
        e.stopPropagation();
        hide();
        if (opt.selectedCallback) opt.selectedCallback(this, i);
      });
    });
    box.show();
    $(document).off('mousedown.jexContextMenu').on('mousedown.jexContextMenu', function (e) {
      if (!$(e.target).closest(box).length) hide();
    });
    return this;
  };

  // A table that keeps every row and builds them as the user scrolls.
  $.fn.jexTable = function (opt) {
    var args = Array.prototype.slice.call(arguments, 1);
    var table = this.first();
    var st = table.data('jexTable');
    if (typeof opt === 'string') {
      if (!st) return undefined;
      return st[opt].apply(st, args);
    }
    st = new JexTable(table, opt || {});
    table.data('jexTable', st);
    return this;
  };

  function JexTable(table, opt) {
    var self = this;
    this.table = table;
    this.opt = $.extend({ maxDisplayRows: 25, dummyRowCount: 0, dataMappingFunction: {}, disableSortList: {} }, opt);
    this.rows = [];
    this.built = 0;
    this.sort = null;
    this.selectable = this.opt.enableSelectable !== false;
    table.addClass('jex-table');
    this.head = table.find('thead').length ? table.find('thead') : $('<thead></thead>').prependTo(table);
    this.body = table.find('tbody').length ? table.find('tbody').empty() : $('<tbody></tbody>').appendTo(table);
    this.head.find('th').each(function (i) {
      var th = $(this);
      th.on('click', function () {
        var s = self.opt.disableSortList[i];
        if (!s || !s.sorter) return;
        var desc = th.hasClass('headerSortUp');
        self.head.find('th').removeClass('headerSortUp headerSortDown');
        th.addClass(desc ? 'headerSortDown' : 'headerSortUp');
        self.sort = { key: self.opt.dataLabels[i], desc: desc };
        self.resort_();
      });
    });
    this.pane = table.parent();
    this.pane.on('scroll.jexTable', function () {
      if (this.scrollTop + this.clientHeight >= this.scrollHeight - 2) self.buildMore_(self.opt.dummyRowCount || self.opt.maxDisplayRows);
    });
    if (this.opt.data) this.addData(this.opt.data);
    else this.fill_();
  }
  JexTable.prototype = {
    buildRow_: function (row, index) {
      var self = this;
      var tr = $('<tr class="jex-table-row"></tr>');
      (this.opt.dataLabels || []).forEach(function (key) {
        var td = $('<td></td>').appendTo(tr);
        var map = self.opt.dataMappingFunction[key];
        if (map) map(td, row[key]);
        else td.text(row[key] === undefined || row[key] === null ? '' : String(row[key]));
      });
      tr.on('click', function () {
        if (!self.selectable) return;
        var was = tr.hasClass('row-selected');
        if (!self.opt.enableMultiSelect) self.body.children('.row-selected').not(tr).removeClass('row-selected');
        tr.toggleClass('row-selected', !was || !self.opt.temporaryDeselectable);
        if (tr.hasClass('row-selected')) { if (self.opt.selectedCallback) self.opt.selectedCallback(tr); }
        else if (self.opt.unselectedCallback) self.opt.unselectedCallback(tr);
      });
      tr.data('rowIndex', index);
      return tr;
    },
    buildMore_: function (count) {
      var end = Math.min(this.rows.length, this.built + count);
      this.body.children('.jex-table-dummy').remove();
      for (var i = this.built; i < end; i++) this.body.append(this.buildRow_(this.rows[i], i));
      this.built = end;
      this.fill_();
    },
    fill_: function () {
      this.body.children('.jex-table-dummy').remove();
      if (this.rows.length < this.opt.maxDisplayRows) {
        for (var i = this.rows.length; i < this.opt.dummyRowCount; i++) {
          $('<tr class="jex-table-dummy"></tr>').addClass(i % 2 ? 'even' : 'odd')
            .append($('<td></td>').attr('colspan', (this.opt.dataLabels || []).length || 1)).appendTo(this.body);
        }
      }
    },
    rebuild_: function (count) {
      this.body.empty();
      this.built = 0;
      this.buildMore_(count);
    },
    resort_: function () {
      var k = this.sort.key, d = this.sort.desc ? -1 : 1;
      this.rows.sort(function (a, b) { return a[k] < b[k] ? -d : (a[k] > b[k] ? d : 0); });
      this.pane.scrollTop(0);
      this.rebuild_(this.opt.maxDisplayRows + 2);
    },
    addData: function (data) {
      this.rows = this.rows.concat(Array.isArray(data) ? data : [data]);
      if (this.sort) { this.resort_(); return; }
      if (this.built < this.opt.maxDisplayRows) this.buildMore_(this.opt.maxDisplayRows - this.built + 1);
      else this.fill_();
    },
    addDataWithSorting: function (o) { this.addData(o.data); },
    updateSortPolicy: function (o) { this.opt.disableSortList = o.disableSortList || {}; },
    updateRow: function (index, o) {
      var row = this.rows[index];
      if (!row) return;
      $.extend(row, o.data);
      if (index < this.built) $(this.body.children('.jex-table-row')[index]).replaceWith(this.buildRow_(row, index));
    },
    updateAllRows: function (o) {
      var self = this;
      this.rows.forEach(function (r, i) { self.updateRow(i, o); });
    },
    getData: function () { return this.rows.slice(); },
    removeData: function (o) {
      var idx = (o.removeDataIndexs || []).slice().sort(function (a, b) { return b - a; });
      var self = this;
      idx.forEach(function (i) { self.rows.splice(i, 1); });
      this.rebuild_(Math.max(this.opt.maxDisplayRows, 0));
    },
    allRemoveData: function () { this.rows = []; this.rebuild_(0); },
    setSelectable: function (on) { this.selectable = !!on; }
  };
})(jQuery);
