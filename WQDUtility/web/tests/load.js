// Loads the page scripts and the string tables into node for the checks.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const WEB = path.join(__dirname, '..');
const CULTURES = ['de', 'en', 'es', 'fr', 'ja', 'ko', 'zh-CN', 'zh-TW'];

function readTable(culture) {
  return JSON.parse(fs.readFileSync(path.join(WEB, 'strings', culture + '.json'), 'utf8'));
}

// A context with the real Globalize, every culture and every table.
function pageContext() {
  const nm = process.env.JEXWEB_NODE_MODULES;
  const ctx = { console };
  ctx.window = ctx;
  vm.createContext(ctx);
  const run = (file) => vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
  run(path.join(nm, 'globalize/lib/globalize.js'));
  for (const c of CULTURES) {
    if (c !== 'en') run(path.join(nm, 'globalize/lib/cultures/globalize.culture.' + c + '.js'));
  }
  for (const c of CULTURES) {
    const messages = readTable(c);
    ctx.__messages = messages;
    vm.runInContext('Globalize.addCultureInfo(' + JSON.stringify(c) + ', { messages: __messages });', ctx);
  }
  run(path.join(WEB, 'html/js/wqd.utility.texts.js'));
  return ctx;
}

module.exports = { WEB, CULTURES, readTable, pageContext };
