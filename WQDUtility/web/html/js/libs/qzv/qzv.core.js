// The small control kit the screens build on: scroll panes, sortable tables,
// selectable rows and radio buttons.
(function ($) {
  'use strict';

  $.fn.qzvScrollBar = function (method) {
    var args = Array.prototype.slice.call(arguments, 1);
    return this.each(function () {
      var el = $(this);
      if (method === 'refresh' || method === undefined || typeof method === 'object') {
        el.addClass('qzv-scroll-pane').css('overflow', 'auto');
        if (!el.data('qzvScroll')) {
          el.data('qzvScroll', true);
          el.on('scroll.qzv', function () {
            if (this.scrollTop + this.clientHeight >= this.scrollHeight - 2) el.trigger('qzvScrollReachBottom');
          });
        }
      } else if (method === 'scrollTo') {
        if (typeof args[0] === 'number') this.scrollLeft = args[0];
        if (typeof args[1] === 'number') this.scrollTop = args[1];
      } else if (method === 'destroy') {
        el.off('scroll.qzv').removeData('qzvScroll').removeClass('qzv-scroll-pane');
      }
    });
  };

  // A table with a header row and an optional template body row becomes a
  // header that stays in view over a scrolled body. The template's cell
  // widths are fixed in pixels once, so rows added later keep the columns.
  function sortTableCreate(table) {
    if (table.data('qzvSortTable')) return;
    var head = table.children('thead');
    if (!head.length) head = $('<thead></thead>').prependTo(table);
    var body = table.children('tbody').first();
    if (!body.length) body = $('<tbody></tbody>').appendTo(table);
    var template = body.children('tr').first();
    var widths = [];
    if (template.length) {
      var total = table.parent().width() || table.width() || 0;
      template.children('td').each(function () {
        var w = this.style.width;
        if (/%$/.test(w) && total) widths.push(Math.floor(parseFloat(w) * total / 100) + 'px');
        else widths.push(w || '');
      });
      template.remove();
    }
    if (widths.some(function (w) { return w; })) {
      var cols = $('<colgroup></colgroup>');
      widths.forEach(function (w) { $('<col>').css('width', w).appendTo(cols); });
      table.prepend(cols).css('table-layout', 'fixed');
    }
    table.addClass('qzv-sortable-table').data('qzvSortTable', { widths: widths });
    head.addClass('mod-table-header');
    body.addClass('qzv-sortable-table-body');
    table.parent().addClass('mod-table-body');
  }

  // Rows from maps, one cell per label, after the given row (or first).
  function sortTableInsert(table, after, o) {
    var labels = o.dataLabels || [], map = o.dataMappingFunction || {};
    var body = table.children('tbody.qzv-sortable-table-body').first();
    var made = [];
    (o.data || []).forEach(function (row) {
      var tr = $('<tr></tr>');
      labels.forEach(function (key) {
        var td = $('<td></td>').appendTo(tr);
        if (map[key]) map[key](td, row[key]);
        else td.text(row[key] === undefined || row[key] === null ? '' : String(row[key]));
      });
      made.push(tr[0]);
    });
    var rows = $(made);
    if (after && $(after).length) rows.insertAfter($(after).last());
    else rows.prependTo(body);
    return rows;
  }

  $.fn.qzvSortTable = function (method) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (method === 'insertNewRowsAfter') return sortTableInsert(this.first(), args[0], args[1] || {});
    return this.each(function () {
      var table = $(this);
      if (method === 'reload') {
        table.parent().qzvScrollBar('refresh');
        return;
      }
      sortTableCreate(table);
    });
  };

  $.fn.qzvSelectable = function (method, on) {
    return this.each(function () {
      if (method === 'selectable') $(this).toggleClass('qzv-unselectable', !on);
    });
  };

  $.fn.qzvRadioButton = function (opt) {
    var group = this;
    if (typeof opt === 'string') {
      return this.each(function () {
        var mark = $(this).next('span.radio');
        mark.toggleClass('disabled', opt === 'disable');
        mark.next('label').toggleClass('disabled', opt === 'disable');
      });
    }
    opt = opt || {};
    group.each(function () {
      var input = $(this).hide();
      var mark = $('<span class="radio"></span>').insertAfter(input);
      if (input.prop('checked')) mark.addClass('radioSelected');
      mark.on('click', function () {
        if (mark.hasClass('disabled')) return;
        group.each(function () {
          var other = $(this), m = other.next('span.radio');
          var was = m.hasClass('radioSelected');
          var now = this === input[0];
          other.prop('checked', now);
          m.toggleClass('radioSelected', now);
          if (was !== now && opt.changedCallback) opt.changedCallback(this);
        });
      });
    });
    return this;
  };
})(jQuery);
