#!/usr/bin/env node
// Opens every install-page template in headless Chromium the way its visitors meet it.
//
// For each template folder the build makes and both page kinds, the placeholders are filled as the
// install page builder fills them (HTML-escaped product name, page / distribution / manifest
// addresses on a local server), the page set is laid out flat as it is published, and the page is
// opened as an iPhone or Android phone, inside WeChat / QQ / DingTalk, as an iPad that claims to be
// a Mac, and on a desktop. The manifest templates are filled and read back as property lists.
//
// The device note and UDID check of development and ad hoc builds are checked on page sets the
// real package reader and install page builder make from the pre-flight fixtures
// (tests/fixtures/make-preflight-fixtures): $PLUMEX_PAGE_SET_TOOL names the build's
// plumex-browser-page-set (ctest sets it).
// Screenshots go to $PLUMEX_BROWSER_SHOTS (default /tmp/plumex-browser-shots) for review.

import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const resources = path.resolve(here, '../../resources');
// The templates as the build makes them whole: each template's own files with the shared ones.
// ctest names the folder in $PLUMEX_TEMPLATE_FOLDER.
const builtTemplates = process.env.PLUMEX_TEMPLATE_FOLDER || '';
const sharedFiles = path.join(resources, 'templates', 'shared');
const shotDir = process.env.PLUMEX_BROWSER_SHOTS || '/tmp/plumex-browser-shots';
const chromiumPath = process.env.PLUMEX_CHROMIUM || '/usr/bin/chromium';
// PLUMEX_TEMPLATES=1,3 narrows a run to some templates while working on them.
const templateNames = ['light-card', 'dark', 'brand-hero', 'minimal'];
const templates = (process.env.PLUMEX_TEMPLATES || '1,2,3,4').split(',').map((n) => templateNames[Number(n) - 1]);

const RAW_NAME = 'A&B <x> 测试';
const VERSION = '1.2.3';
const DATE = '2024-05-20 14:30';
const BUNDLE_ID = 'com.example.demo';
const APK_NAME = 'demo.apk';
const ITMS_PREFIX = 'itms-services://?action=download-manifest&url=';
const PAGE_LIMIT = 30 * 1024;

const IPHONE_UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 ' +
  '(KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1';
const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 ' +
  '(KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 ' +
  '(KHTML, like Gecko) Version/17.4 Safari/605.1.15';
const DESKTOP_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) ' +
  'Chrome/124.0.0.0 Safari/537.36';
const phone = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const visitors = {
  iphone: { ...phone, userAgent: IPHONE_UA },
  android: { ...phone, userAgent: ANDROID_UA },
  wechat: { ...phone, userAgent: `${IPHONE_UA} MicroMessenger/8.0.47(0x18002f2c) NetType/WIFI Language/zh_CN` },
  qq: { ...phone, userAgent: `${ANDROID_UA.replace('Chrome/124.0.0.0 ', 'MQQBrowser/6.2 TBS/046911 ')} V1_AND_SQ_8.9.0 QQ/8.9.0.9970 NetType/WIFI` },
  dingtalk: { ...phone, userAgent: `${ANDROID_UA} AliApp(DingTalk/7.5.0) com.alibaba.android.rimet/36013345 Language/zh-CN` },
  qqBrowser: { ...phone, userAgent: `${ANDROID_UA} MQQBrowser/14.8` },
  ipadAsMac: { viewport: { width: 820, height: 1180 }, hasTouch: true, userAgent: MAC_UA, touchPoints: 5 },
  mac: { viewport: { width: 1280, height: 800 }, userAgent: MAC_UA },
  desktop: { viewport: { width: 1280, height: 800 }, userAgent: DESKTOP_UA },
};

let chromium; // from playwright-core, loaded in main() so that its absence reads plainly
let passed = 0;
let failed = 0;
function check(what, ok, detail = '') {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${what}${detail ? `: ${detail}` : ''}`);
  }
  return ok;
}

const htmlEscape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
const xmlEscape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const fill = (text, values) => Object.entries(values).reduce((t, [key, value]) => t.split(key).join(value), text);
// The page of a build without a device restriction: the device section left out whole, marker
// lines included (pages with one are made by the real builder, see checkDeviceNote).
const withoutDeviceSection = (text) => text.replace(/[ \t]*<!--plumex设备-->[\s\S]*?<!--\/plumex设备-->[ \t]*\n?/g, '');
const leftovers = (text) => text.match(/tesvolo\S*|plumexhttps\S*|plumex设备\S*/g) || [];

// ---------------------------------------------------------------------------------------------
// Chromium, started by hand so that it runs with exactly these switches and a fresh profile.

async function startChromium(profile) {
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--hide-scrollbars', `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'];
  const child = spawn(chromiumPath, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const endpoint = await new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no DevTools address from Chromium:\n${seen}`)), 30000);
    child.on('error', (error) => { clearTimeout(timer); reject(error); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Chromium exited (${code}):\n${seen}`)); });
    child.stderr.on('data', (chunk) => {
      seen += chunk;
      const found = /DevTools listening on (ws:\/\/\S+)/.exec(seen);
      if (found) { clearTimeout(timer); resolve(found[1]); }
    });
  });
  child.stderr.resume();
  return { child, browser: await chromium.connectOverCDP(endpoint) };
}

// ---------------------------------------------------------------------------------------------
// Page sets on a loopback server, laid out as the install page builder publishes them.

function startServer(root) {
  const types = { html: 'text/html; charset=utf-8', css: 'text/css', js: 'text/javascript',
    png: 'image/png', svg: 'image/svg+xml', plist: 'application/xml', apk: 'application/vnd.android.package-archive' };
  const server = http.createServer((req, res) => {
    const file = path.join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file).slice(1)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Icons as the builder makes them for a package without one: the default icon with the name drawn
// in white over its middle band; and a QR-like picture, black on transparent, for the page code.
async function makeIcons(browser) {
  const svg = fs.readFileSync(path.join(resources, 'defaulticon.svg')).toString('base64');
  const page = await browser.newPage();
  const pictures = await page.evaluate(async ({ svg, name }) => {
    const image = new Image();
    image.src = `data:image/svg+xml;base64,${svg}`;
    await image.decode();
    const draw = (size, paint) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = size;
      paint(canvas.getContext('2d'), size);
      return canvas.toDataURL('image/png').split(',')[1];
    };
    const icon = draw(512, (g) => {
      g.drawImage(image, 0, 0, 512, 512);
      g.fillStyle = '#fff';
      g.font = '16px sans-serif';
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.fillText(name, 256, 256);
    });
    const big = new Image();
    big.src = `data:image/png;base64,${icon}`;
    await big.decode();
    let seed = 7;
    const random = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
    const qr = draw(275, (g) => {
      const n = 29;
      const m = 9;
      const at = (x, y) => g.fillRect(6 + x * m, 6 + y * m, m, m);
      const finder = (fx, fy) => {
        for (let y = 0; y < 7; y++) {
          for (let x = 0; x < 7; x++) {
            const ring = Math.max(Math.abs(x - 3), Math.abs(y - 3));
            if (ring !== 2) at(fx + x, fy + y);
          }
        }
      };
      g.fillStyle = '#000';
      for (let y = 0; y < n; y++) {
        for (let x = 0; x < n; x++) {
          const inFinder = (x < 8 && y < 8) || (x > n - 9 && y < 8) || (x < 8 && y > n - 9);
          if (!inFinder && random() < 0.5) at(x, y);
        }
      }
      finder(0, 0);
      finder(n - 7, 0);
      finder(0, n - 7);
    });
    return { icon512: icon, icon57: draw(57, (g) => g.drawImage(big, 0, 0, 57, 57)), icon275: qr };
  }, { svg, name: RAW_NAME });
  await page.close();
  return Object.fromEntries(Object.entries(pictures).map(([key, value]) => [`${key}.png`, Buffer.from(value, 'base64')]));
}

// Lays out one page set; returns the addresses written into it.
function buildPageSet(root, base, template, caseName, kind, icons, serviceManifest) {
  const folder = path.join(root, caseName);
  fs.mkdirSync(folder);
  const P = `${base}/${caseName}`;
  const A = `${P}/i.html`;
  const D = kind === 'ios' ? P : `${P}/${APK_NAME}`;
  const sign = crypto.createHash('md5').update(BUNDLE_ID + P + 'abcd').digest('hex');
  const service = `${base}/plist/install.php?ipaTitle=${encodeURIComponent(RAW_NAME)}&ipaBundleId=${BUNDLE_ID}` +
    `&ipaVersion=${VERSION}&ipaAddress=${P}&sign=${sign}`;
  const M = serviceManifest ? service : `${D}/manifest.plist`;

  const source = path.join(builtTemplates, template);
  const pageText = fs.readFileSync(path.join(source, kind === 'ios' ? 'index_ipa.html' : 'index_apk.html'), 'utf8');
  const html = fill(withoutDeviceSection(pageText), { 'tesvolo标题': htmlEscape(RAW_NAME), 'tesvolo版本': VERSION,
    'tesvolo时间': DATE, 'tesvolo分发网址': D, 'tesvolo详细网址': A, 'plumexhttps网址': M });
  fs.writeFileSync(path.join(folder, 'i.html'), html);
  if (kind === 'ios') {
    const manifest = fill(fs.readFileSync(path.join(source, 'manifest.plist'), 'utf8'), {
      'tesvolo分发网址': xmlEscape(D), 'tesvoloBundleId': xmlEscape(BUNDLE_ID),
      'tesvoloVersion': xmlEscape(VERSION), 'tesvoloTitle': xmlEscape(RAW_NAME) });
    fs.writeFileSync(path.join(folder, 'manifest.plist'), manifest);
  }
  for (const entry of fs.readdirSync(path.join(source, 'index_files'), { withFileTypes: true })) {
    if (entry.isFile()) fs.copyFileSync(path.join(source, 'index_files', entry.name), path.join(folder, entry.name));
  }
  fs.writeFileSync(path.join(folder, kind === 'ios' ? 'app520.ipa' : APK_NAME), 'PK\x03\x04 package');
  for (const [name, bytes] of Object.entries(icons)) fs.writeFileSync(path.join(folder, name), bytes);
  return { folder, A, D, M, html };
}

// ---------------------------------------------------------------------------------------------
// One visit: a fresh context for the visitor, with every request and console message watched.

async function visit(browser, port, visitor, address, { withoutSubtleCrypto = false } = {}) {
  const { touchPoints, ...options } = visitor;
  const context = await browser.newContext({ ...options, locale: 'zh-CN' });
  // Loopback counts as a secure origin; a page served over plain http from a bucket does not, and
  // there the browser offers no crypto.subtle.
  if (withoutSubtleCrypto) {
    await context.addInitScript(() => Object.defineProperty(Crypto.prototype, 'subtle', { get: () => undefined }));
  }
  const problems = [];
  const isLocal = (u) => /^(data|blob|about):/.test(u) || new URL(u).host === `127.0.0.1:${port}`;
  await context.route((u) => !isLocal(u.href), (route) => {
    problems.push(`request to an outside host: ${route.request().url()}`);
    return route.abort();
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  page.on('requestfailed', (r) => { if (isLocal(r.url())) problems.push(`failed request: ${r.url()}`); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  if (touchPoints) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: touchPoints });
  }
  await page.goto(address, { waitUntil: 'load' });
  const brokenImages = await page.evaluate(() =>
    [...document.images].filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src));
  for (const src of brokenImages) problems.push(`image did not load: ${src}`);
  return { page, context, problems };
}

const shown = (page, selector) => page.locator(selector).first().isVisible();
const box = (page, selector) => page.locator(selector).first().boundingBox();
const shoot = (page, name, fullPage = false) => page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage });

async function finish(label, v) {
  check(`${label}: page runs cleanly`, v.problems.length === 0, v.problems.join('; '));
  await v.context.close();
}

// The visitor whose phone fits the page kind: everything a visitor needs is there and correct.
async function checkPhone(browser, port, label, set, kind, shotName) {
  const v = await visit(browser, port, kind === 'ios' ? visitors.iphone : visitors.android, set.A);
  const { page } = v;
  check(`${label}: name shown as text`, await shown(page, '#app-name') &&
    (await page.locator('#app-name').innerText()).trim() === RAW_NAME, await page.locator('#app-name').innerText());
  check(`${label}: title names the app`, (await page.title()).includes(RAW_NAME), await page.title());
  check(`${label}: version shown`, await shown(page, '#app-version') &&
    (await page.locator('#app-version').innerText()).includes(VERSION));
  check(`${label}: date shown`, await shown(page, '#app-date') &&
    (await page.locator('#app-date').innerText()).includes(DATE));

  const href = await page.locator('#install').getAttribute('href');
  if (kind === 'ios') {
    const value = href.startsWith(ITMS_PREFIX) ? href.slice(ITMS_PREFIX.length) : '';
    check(`${label}: install link carries the manifest address as one value`,
      value !== '' && !/[&#?]/.test(value) && decodeURIComponent(value) === set.M, href);
  } else {
    check(`${label}: install link is the package`, href === set.D, href);
  }
  const button = await box(page, '#install');
  check(`${label}: install button on the first screen`, await shown(page, '#install') &&
    button.y + button.height <= 844 && button.height >= 40, JSON.stringify(button));
  check(`${label}: one install button`, (await page.locator(`a[href="${href}"]:visible`).count()) === 1);
  check(`${label}: no in-app hint`, !(await shown(page, '#inapp-hint')));
  check(`${label}: no wrong-platform note`, !(await shown(page, '.mismatch')));
  const qr = await box(page, '#qr');
  check(`${label}: QR hidden or small on a phone`, !qr || qr.width <= 140, JSON.stringify(qr));
  check(`${label}: fits the phone's width`, await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
  await shoot(page, shotName, true);

  // Tapping the button shows what happens next (the navigation itself is held back here).
  await page.evaluate(() => {
    addEventListener('click', (e) => e.preventDefault());
    document.getElementById('install').click();
  });
  check(`${label}: tapping install shows the next step`, await shown(page, '.started'));

  await page.setViewportSize({ width: 320, height: 568 });
  check(`${label}: fits a 320 px phone`, await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
  await finish(label, v);
}

async function checkWrongPhone(browser, port, label, set, kind) {
  const v = await visit(browser, port, kind === 'ios' ? visitors.android : visitors.iphone, set.A);
  check(`${label}: wrong platform says so`, await shown(v.page, '.mismatch') && !(await shown(v.page, '#install')));
  await finish(label, v);
}

async function checkInApp(browser, port, label, set, visitorName, shotName) {
  const v = await visit(browser, port, visitors[visitorName], set.A);
  const hint = await box(v.page, '#inapp-hint');
  check(`${label}: hint covers the page`, await shown(v.page, '#inapp-hint') &&
    hint.width >= 390 && hint.height >= 844, JSON.stringify(hint));
  const text = await v.page.locator('#inapp-hint').innerText();
  check(`${label}: hint says to open in the browser`, /右上角/.test(text) && /(浏览器|Safari)\s*中打开/.test(text), text);
  if (shotName) await shoot(v.page, shotName);
  await finish(label, v);
}

async function checkNoInAppHint(browser, port, label, set, visitorName) {
  const v = await visit(browser, port, visitors[visitorName], set.A);
  check(`${label}: no in-app hint`, !(await shown(v.page, '#inapp-hint')));
  await finish(label, v);
}

async function checkIpadAsMac(browser, port, label, set, shotName) {
  const v = await visit(browser, port, visitors.ipadAsMac, set.A);
  check(`${label}: touch points emulated`, (await v.page.evaluate(() => navigator.maxTouchPoints)) > 1);
  const href = await v.page.locator('#install').getAttribute('href');
  check(`${label}: offers the iOS install`, await shown(v.page, '#install') && href.startsWith(ITMS_PREFIX) &&
    !(await shown(v.page, '.mismatch')), href);
  await shoot(v.page, shotName);
  await finish(label, v);
}

async function checkDesktop(browser, port, label, set, visitorName, shotName) {
  const v = await visit(browser, port, visitors[visitorName], set.A);
  const { page } = v;
  const qr = await box(page, '#qr img');
  check(`${label}: QR shown large`, await shown(page, '#qr img') && qr.width >= 180 && qr.y + qr.height <= 800,
    JSON.stringify(qr));
  check(`${label}: QR comes with a scan hint`, (await page.locator('#qr').innerText()).includes('扫'));
  check(`${label}: page address written out`, (await page.locator('#qr .page-link').innerText()).trim() === set.A);
  check(`${label}: name still shown`, (await page.locator('#app-name').innerText()).trim() === RAW_NAME);
  check(`${label}: no in-app hint`, !(await shown(page, '#inapp-hint')));
  if (shotName) await shoot(page, shotName);
  await finish(label, v);
}

// ---------------------------------------------------------------------------------------------
// Checks on the files themselves.

function readPlistWithPython(text) {
  const run = spawnSync('python3', ['-c',
    'import json, plistlib, sys; print(json.dumps(plistlib.loads(sys.stdin.buffer.read())))'], { input: text });
  if (run.error) return { skipped: true };
  return run.status === 0 ? { value: JSON.parse(run.stdout) } : { error: run.stderr.toString() };
}

// A strict XML read in the browser, turned into plain values the same way plistlib does.
async function readPlistWithXmlParser(browser, text) {
  const page = await browser.newPage();
  const result = await page.evaluate((xml) => {
    const doc = new DOMParser().parseFromString(xml, 'application/xml');
    if (doc.getElementsByTagName('parsererror').length) return { error: doc.documentElement.textContent };
    const read = (node) => {
      if (node.tagName === 'string') return node.textContent;
      if (node.tagName === 'array') return [...node.children].map(read);
      if (node.tagName !== 'dict') throw new Error(`unexpected <${node.tagName}>`);
      const kids = [...node.children];
      const dict = {};
      for (let i = 0; i < kids.length; i += 2) {
        if (kids[i].tagName !== 'key' || !kids[i + 1]) throw new Error('a dict needs key / value pairs');
        dict[kids[i].textContent] = read(kids[i + 1]);
      }
      return dict;
    };
    const root = doc.documentElement;
    if (root.tagName !== 'plist' || root.children.length !== 1) return { error: 'not one value in <plist>' };
    try { return { value: read(root.children[0]) }; } catch (e) { return { error: e.message }; }
  }, text);
  await page.close();
  return result;
}

async function checkManifest(browser, template, set) {
  const text = fs.readFileSync(path.join(set.folder, 'manifest.plist'), 'utf8');
  const expected = { items: [{
    assets: [
      { kind: 'software-package', url: `${set.D}/app520.ipa` },
      { kind: 'display-image', url: `${set.D}/icon57.png` },
      { kind: 'full-size-image', url: `${set.D}/icon512.png` }],
    metadata: { 'bundle-identifier': BUNDLE_ID, 'bundle-version': VERSION, kind: 'software', title: RAW_NAME },
  }] };
  check(`${template} manifest: every placeholder filled`, leftovers(text).length === 0, leftovers(text).join(' '));
  const strict = await readPlistWithXmlParser(browser, text);
  check(`${template} manifest: strict XML read`, isDeepStrictEqual(strict.value, expected),
    strict.error || JSON.stringify(strict.value));
  const python = readPlistWithPython(text);
  if (!python.skipped) {
    check(`${template} manifest: plistlib read`, isDeepStrictEqual(python.value, expected),
      python.error || JSON.stringify(python.value));
  }
}

function checkTemplateFiles(template) {
  const source = path.join(builtTemplates, template);
  const assets = fs.readdirSync(path.join(source, 'index_files'), { withFileTypes: true });
  check(`${template}: index_files holds plain files only`, assets.every((e) => e.isFile()));
  const reserved = ['i.html', 'manifest.plist', 'app520.ipa', 'icon512.png', 'icon57.png', 'icon275.png'];
  check(`${template}: no asset shadows a page-set file`, assets.every((e) => !reserved.includes(e.name)));
  const size = (file) => fs.statSync(path.join(source, file)).size;
  const shared = assets.reduce((sum, e) => sum + size(path.join('index_files', e.name)), size('manifest.plist'));
  for (const page of ['index_ipa.html', 'index_apk.html']) {
    const total = shared + size(page);
    check(`${template}: ${page} with its assets under 30 KB`, total < PAGE_LIMIT, `${total} bytes`);
  }
  const ipa = fs.readFileSync(path.join(source, 'index_ipa.html'), 'utf8');
  const apk = fs.readFileSync(path.join(source, 'index_apk.html'), 'utf8');
  for (const key of ['tesvolo标题', 'tesvolo版本', 'tesvolo时间', 'tesvolo详细网址', 'plumexhttps网址']) {
    check(`${template}: index_ipa.html uses ${key}`, ipa.includes(key));
  }
  for (const key of ['tesvolo标题', 'tesvolo版本', 'tesvolo时间', 'tesvolo详细网址', 'tesvolo分发网址']) {
    check(`${template}: index_apk.html uses ${key}`, apk.includes(key));
  }
  for (const name of ['install.js', 'udid.js']) {
    const script = fs.readFileSync(path.join(source, 'index_files', name));
    check(`${template}: ${name} is the shared one`,
      script.equals(fs.readFileSync(path.join(sharedFiles, 'index_files', name))));
  }
  for (const marker of ['<!--plumex设备-->', '<!--/plumex设备-->', '<!--plumex设备开发版-->', '<!--/plumex设备开发版-->',
    'plumex设备数', 'plumex设备哈希']) {
    check(`${template}: index_ipa.html has ${marker} once`, ipa.split(marker).length === 2);
    check(`${template}: index_apk.html has no ${marker}`, !apk.includes(marker));
  }
}

// ---------------------------------------------------------------------------------------------
// The device note and UDID check of development and ad hoc builds, on page sets that the real
// package reader and install page builder make from the pre-flight fixtures.

const DEVELOPMENT_UDIDS = ['00008030-001A2B3C4D5E802E', 'a1b2c3d4e5f60718293a4b5c6d7e8f9012345678',
  '00008101-000A11B22C33D44E'];
const AD_HOC_UDIDS = ['00008030-001A2B3C4D5E802E', '00008110-0009876543210ABC'];
const UNREGISTERED_UDID = '00008120-0011223344556677';
const DEVMODE_LINE = 'iOS 16 及以上需在 设置 › 隐私与安全性 中开启开发者模式';
const FIELD_LABEL = '粘贴本机 UDID，查询能否安装';
const deviceBuilds = [
  { name: 'development', fixture: 'ios-development.ipa', udids: DEVELOPMENT_UDIDS, development: true },
  { name: 'adhoc', fixture: 'ios-adhoc.ipa', udids: AD_HOC_UDIDS, development: false },
  { name: 'enterprise', fixture: 'ios-enterprise.ipa', udids: null },
];
const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');
const udidHash = (udid) => sha256(udid.trim().toUpperCase());

function makeFixtures() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'plumex-fixtures-'));
  const run = spawnSync('python3', [path.resolve(here, '../fixtures/make-preflight-fixtures'), folder], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`the pre-flight fixtures were not made: ${run.stderr || run.error}`);
  return folder;
}

// The page set of one fixture package, laid out under its stamp as published.
function buildRealPageSet(tool, root, base, template, stamp, packagePath) {
  const run = spawnSync(tool, [path.join(builtTemplates, template), packagePath, root, `${base}/`, String(stamp)],
    { encoding: 'utf8', env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } });
  if (run.status !== 0) return { error: `${run.stderr || run.error}` };
  const answer = JSON.parse(run.stdout);
  const folder = path.join(root, String(stamp));
  fs.renameSync(answer.folder, folder);
  return { ...answer, folder, A: answer.pageAddress, html: fs.readFileSync(path.join(folder, 'i.html'), 'utf8') };
}

// The page's own SHA-256 against known vectors and node's, around the block boundaries too.
async function checkPageSha256(browser, port, set) {
  const known = {
    '': 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
    abc: 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq: '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1',
    ['a'.repeat(1000000)]: 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0',
  };
  const inputs = [...Object.keys(known), '设备 UDID', '😀', 'x\ud800y', ...DEVELOPMENT_UDIDS, UNREGISTERED_UDID];
  for (const n of [54, 55, 56, 57, 63, 64, 65, 119, 120, 128]) inputs.push('u'.repeat(n));
  const v = await visit(browser, port, visitors.desktop, set.A, { withoutSubtleCrypto: true });
  const hashes = await v.page.evaluate((texts) => texts.map((t) => plumexSha256(t)), inputs);
  inputs.forEach((input, i) => {
    const expected = known[input] || sha256(input); // node writes an unpaired surrogate as U+FFFD too
    check(`page SHA-256 of ${JSON.stringify(input.slice(0, 24))} (${input.length} characters)`, hashes[i] === expected,
      `${hashes[i]} != ${expected}`);
  });
  await finish('page SHA-256', v);
}

async function answerTo(page, udid) {
  await page.getByLabel(FIELD_LABEL).fill(udid);
  return (await page.locator('#udid-result').innerText()).trim();
}

async function checkDeviceNote(browser, port, label, set, build, shotName) {
  if (!build.udids) {
    check(`${label}: no device section in the page`, !/udid|id="devices"|仅限已登记/i.test(set.html));
    const v = await visit(browser, port, visitors.iphone, set.A);
    check(`${label}: no device note shown`, (await v.page.locator('#devices').count()) === 0 &&
      !(await v.page.locator('body').innerText()).includes('仅限已登记'));
    check(`${label}: the check's script not loaded`, !(await v.page.evaluate(() =>
      performance.getEntriesByType('resource').some((e) => e.name.endsWith('/udid.js')))));
    await finish(label, v);
    return;
  }

  // The page source: the hashes of the profile's devices, never a device's UDID.
  check(`${label}: the read found the profile's devices`, isDeepStrictEqual(set.devices, build.udids),
    JSON.stringify(set.devices));
  const attribute = /data-udid-hashes="([^"]*)"/.exec(set.html);
  check(`${label}: the page carries the hashes`, attribute && attribute[1] === build.udids.map(udidHash).join(' '),
    attribute && attribute[1]);
  const source = fs.readdirSync(set.folder).filter((f) => /\.(html|js|css|plist)$/.test(f))
    .map((f) => fs.readFileSync(path.join(set.folder, f), 'utf8')).join('\n').toUpperCase();
  for (const udid of build.udids) check(`${label}: ${udid} not in the page in clear`, !source.includes(udid.toUpperCase()));

  // On the phone, over plain http.
  const v = await visit(browser, port, visitors.iphone, set.A, { withoutSubtleCrypto: true });
  const { page } = v;
  check(`${label}: no crypto.subtle here`, await page.evaluate(() => crypto.subtle === undefined));
  const note = `仅限已登记的设备安装（共 ${build.udids.length} 台）`;
  check(`${label}: note and count shown`, await shown(page, '#devices-note') &&
    (await page.locator('#devices-note').innerText()).trim() === note, await page.locator('#devices').innerText());
  check(`${label}: Developer Mode line ${build.development ? 'shown' : 'absent'}`, build.development
    ? await shown(page, '#devices-devmode') && (await page.locator('#devices-devmode').innerText()).trim() === DEVMODE_LINE
    : (await page.locator('#devices-devmode').count()) === 0 && !set.html.includes(DEVMODE_LINE));
  const button = await box(page, '#install');
  check(`${label}: install button still on the first screen`, button && button.y + button.height <= 844, JSON.stringify(button));
  check(`${label}: field labelled`, await page.getByLabel(FIELD_LABEL).isVisible());
  check(`${label}: answer in a polite live region`, (await page.getByRole('status').count()) === 1 &&
    (await page.locator('#udid-result').getAttribute('aria-live')) === 'polite');

  // Registered devices, pasted in lower case with spaces around, in either UDID form.
  for (const udid of build.udids) {
    const answer = await answerTo(page, `  ${udid.toLowerCase()} `);
    check(`${label}: ${udid} pasted in lower case with spaces is registered`, answer === '此设备可以安装', answer);
  }
  await shoot(page, `${shotName}-yes`);
  const others = [UNREGISTERED_UDID, ...DEVELOPMENT_UDIDS, ...AD_HOC_UDIDS].filter((u) => !build.udids.includes(u));
  for (const udid of others) {
    const answer = await answerTo(page, udid);
    check(`${label}: ${udid} is not registered`, answer === '此设备未登记', answer);
  }
  check(`${label}: the answer is visible`, await shown(page, '#udid-result'));
  check(`${label}: fits the phone's width`, await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
  await shoot(page, shotName, true);

  // By keyboard: half a UDID gives no answer until Enter; a whole one typed gets its answer.
  const field = page.getByLabel(FIELD_LABEL);
  check(`${label}: half a UDID gets no answer`, (await answerTo(page, build.udids[0].slice(0, 12))) === '' &&
    !(await shown(page, '#udid-result')));
  await field.press('Enter');
  const partial = (await page.locator('#udid-result').innerText()).trim();
  check(`${label}: Enter checks what is there`, partial === '此设备未登记', partial);
  await field.fill('');
  await field.focus();
  await page.keyboard.type(build.udids[build.udids.length - 1]);
  const typed = (await page.locator('#udid-result').innerText()).trim();
  check(`${label}: a typed UDID gets its answer`, typed === '此设备可以安装', typed);
  await field.fill('');
  await page.locator('#udid-check button').click();
  check(`${label}: an empty field gets no answer`, !(await shown(page, '#udid-result')));

  await page.setViewportSize({ width: 320, height: 568 });
  check(`${label}: fits a 320 px phone`, await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
  await finish(label, v);

  // On a desktop, where a tester reads the UDID off a computer: shown and working beside the QR.
  const d = await visit(browser, port, visitors.desktop, set.A, { withoutSubtleCrypto: true });
  check(`${label} on desktop: note shown`, await shown(d.page, '#devices-note'));
  check(`${label} on desktop: QR still shown`, await shown(d.page, '#qr img'));
  const answer = await answerTo(d.page, build.udids[0].toLowerCase());
  check(`${label} on desktop: a registered UDID is registered`, answer === '此设备可以安装', answer);
  check(`${label} on desktop: fits`, await d.page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
  await shoot(d.page, `${shotName.replace('-phone', '')}-desktop`, true);
  await finish(`${label} on desktop`, d);
}

// ---------------------------------------------------------------------------------------------

async function main() {
  if (!fs.existsSync(chromiumPath)) throw new Error(`Chromium not found at ${chromiumPath} (apt-get install chromium)`);
  if (!builtTemplates || !fs.existsSync(builtTemplates)) {
    throw new Error(`set PLUMEX_TEMPLATE_FOLDER to the build's src/workflow/templates (ctest does): ${builtTemplates}`);
  }
  ({ chromium } = await import('playwright-core').catch(() => {
    throw new Error(`playwright-core is missing: run "npm ci" in ${here}`);
  }));
  fs.mkdirSync(shotDir, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'plumex-pages-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'plumex-chromium-'));
  const server = await startServer(work);
  const port = server.address().port;
  const base = `http://127.0.0.1:${port}`;
  const { child, browser } = await startChromium(profile);
  const tool = process.env.PLUMEX_PAGE_SET_TOOL;
  let fixtures = null;
  try {
    if (check('page set tool given', tool && fs.existsSync(tool),
      `set PLUMEX_PAGE_SET_TOOL to the build's tests/browser/plumex-browser-page-set (ctest does): ${tool}`)) {
      fixtures = makeFixtures();
    }
    const icons = await makeIcons(browser);
    for (const [name, bytes] of Object.entries(icons)) fs.writeFileSync(path.join(shotDir, `generated-${name}`), bytes);
    let stamp = 1716186600;
    let deviceStamp = 1800000000;
    let sha256Checked = false;
    for (const template of templates) {
      const n = templateNames.indexOf(template) + 1;
      checkTemplateFiles(template);
      const ios = buildPageSet(work, base, template, String(stamp++), 'ios', icons, false);
      const iosService = buildPageSet(work, base, template, String(stamp++), 'ios', icons, true);
      const apk = buildPageSet(work, base, template, String(stamp++), 'android', icons, false);
      for (const [label, set] of [['ios', ios], ['ios service', iosService], ['android', apk]]) {
        check(`${template} ${label}: every placeholder filled`, leftovers(set.html).length === 0, leftovers(set.html).join(' '));
      }
      await checkManifest(browser, template, ios);

      await checkPhone(browser, port, `${template} ios on iPhone`, ios, 'ios', `${n}-ios-phone`);
      await checkPhone(browser, port, `${template} ios (service manifest) on iPhone`, iosService, 'ios', `${n}-ios-service-phone`);
      await checkPhone(browser, port, `${template} android on Android`, apk, 'android', `${n}-apk-phone`);
      await checkWrongPhone(browser, port, `${template} ios on Android`, ios, 'ios');
      await checkWrongPhone(browser, port, `${template} android on iPhone`, apk, 'android');
      await checkInApp(browser, port, `${template} ios in WeChat`, ios, 'wechat', `${n}-ios-wechat`);
      await checkInApp(browser, port, `${template} android in QQ`, apk, 'qq', `${n}-apk-qq`);
      await checkInApp(browser, port, `${template} ios in DingTalk`, ios, 'dingtalk');
      await checkNoInAppHint(browser, port, `${template} android in QQ Browser`, apk, 'qqBrowser');
      await checkIpadAsMac(browser, port, `${template} ios on iPad as Mac`, ios, `${n}-ios-ipad`);
      await checkDesktop(browser, port, `${template} ios on a Mac without touch`, ios, 'mac');
      await checkDesktop(browser, port, `${template} ios on desktop`, ios, 'desktop', `${n}-ios-desktop`);
      await checkDesktop(browser, port, `${template} android on desktop`, apk, 'desktop', `${n}-apk-desktop`);

      if (!fixtures) continue;
      for (const build of deviceBuilds) {
        const label = `${template} ${build.name} build`;
        const set = buildRealPageSet(tool, work, base, template, deviceStamp++, path.join(fixtures, build.fixture));
        if (!check(`${label}: page set built`, !set.error, set.error)) continue;
        check(`${label}: profile read`, set.profileState === 'read', `${set.profileState} ${set.profileProblem}`);
        check(`${label}: every placeholder filled`, leftovers(set.html).length === 0, leftovers(set.html).join(' '));
        if (build.udids && !sha256Checked) {
          await checkPageSha256(browser, port, set);
          sha256Checked = true;
        }
        await checkDeviceNote(browser, port, label, set, build, `${n}-ios-${build.name}-phone`);
      }
    }
  } finally {
    await browser.close().catch(() => {});
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill();
      await exited;
    }
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
    if (fixtures) fs.rmSync(fixtures, { recursive: true, force: true });
  }
  console.log(`Screenshots in ${shotDir}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

main().catch((error) => {
  console.error(error);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exitCode = 1;
});
