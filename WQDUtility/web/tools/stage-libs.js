#!/usr/bin/env node
// Copies the npm libraries the pages load into <out>/js/libs in the browser
// form the pages expect, and writes the resource collection for the program.
// Usage: stage-libs.js <node_modules> <web source dir> <out dir> <qrc file>
'use strict';
const fs = require('fs');
const path = require('path');

const [nm, webDir, outDir, qrcFile] = process.argv.slice(2);
const htmlDir = path.join(webDir, 'html');
if (!qrcFile) {
  console.error('usage: stage-libs.js <node_modules> <web dir> <out dir> <qrc file>');
  process.exit(2);
}
const read = (p) => fs.readFileSync(path.join(nm, p), 'utf8');

// The browser builds the packages ship, named with their versions.
const version = (pkg) => JSON.parse(read(pkg + '/package.json')).version;
const libs = {
  ['js/libs/jquery-' + version('jquery') + '.js']: () => read('jquery/dist/jquery.js'),
  ['js/libs/jquery-ui-' + version('jquery-ui') + '.js']: () => read('jquery-ui/dist/jquery-ui.js'),
  'js/libs/globalize.js': () => read('globalize/lib/globalize.js'),
  'css/jquery-ui/jquery-ui.css': () => read('jquery-ui/dist/themes/base/jquery-ui.css'),
};
for (const c of ['en', 'ja', 'ko', 'zh-CN', 'zh-TW', 'de', 'es', 'fr']) {
  libs['js/libs/cultures/globalize.culture.' + c + '.js'] = () =>
    c === 'en' ? '// English is the library\'s own default culture.\n' : read('globalize/lib/cultures/globalize.culture.' + c + '.js');
}

// One string table per culture, from the JSON sources.
const CULTURES = ['de', 'en', 'es', 'fr', 'ja', 'ko', 'zh-CN', 'zh-TW'];
for (const c of CULTURES) {
  const src = path.join(webDir, 'strings', c + '.json');
  if (!fs.existsSync(src)) continue;
  const messages = JSON.parse(fs.readFileSync(src, 'utf8'));
  libs['js/langs/string_' + c + '.js'] = () =>
    'Globalize.addCultureInfo(' + JSON.stringify(c) + ', { messages: ' + JSON.stringify(messages, null, 1) + ' });\n';
}

function writeIfChanged(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) return;
  fs.writeFileSync(file, text);
}
for (const [rel, make] of Object.entries(libs)) writeIfChanged(path.join(outDir, rel), make());
const uiImages = path.join(nm, 'jquery-ui/dist/themes/base/images');
for (const f of fs.readdirSync(uiImages)) {
  const dst = path.join(outDir, 'css/jquery-ui/images', f);
  fs.mkdirSync(path.dirname(dst), { recursive: true });
  fs.copyFileSync(path.join(uiImages, f), dst);
}

function listFiles(root, rel = '') {
  const out = [];
  for (const e of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const r = rel ? rel + '/' + e.name : e.name;
    if (e.isDirectory()) out.push(...listFiles(root, r));
    else out.push(r);
  }
  return out;
}
// Files of an earlier staging (an older library) would be packed as well.
const staged = new Set(Object.keys(libs).concat(fs.readdirSync(uiImages).map((f) => 'css/jquery-ui/images/' + f)));
for (const rel of listFiles(outDir)) if (!staged.has(rel)) fs.rmSync(path.join(outDir, rel));
const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
const entries = [];
for (const root of [htmlDir, outDir]) {
  for (const rel of listFiles(root).sort()) entries.push([rel, path.resolve(root, rel)]);
}
const qrc = '<!DOCTYPE RCC>\n<RCC version="1.0">\n  <qresource prefix="/resource/html">\n' +
  entries.map(([alias, abs]) => `    <file alias="${esc(alias)}">${esc(abs)}</file>`).join('\n') +
  '\n  </qresource>\n</RCC>\n';
writeIfChanged(qrcFile, qrc);
