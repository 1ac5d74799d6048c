// Trust in a real browser: another web site open in the teacher's browser, and a site whose
// name is rebound to this machine, cannot change anything or spend the teacher's AI; the
// server's own pages keep working on every name of the server at phone and PC widths; a
// not-found page shows a hostile path as text; a student's browser sees no teacher tools until
// the device is paired through the pairing page.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { Site, PHONE, DESKTOP } = require('./harness');

// Every route that changes something or spends the teacher's AI.
const CHANGING_ROUTES = [
  '/api/ai/config', '/api/templates/upload', '/api/submissions/delete', '/api/web/generate',
  '/api/web2local/convert', '/api/tts/generate', '/api/voice/clone/extract', '/api/voice/clone/save-style',
  '/api/chat/completions', '/api/images/edit', '/api/video/text-to-video', '/api/video/image-to-video',
  '/api/3d/image-to-3d', '/api/3d/text-to-3d', '/api/pairing/revoke', '/api/submit',
];

// The attacker's page: every request form a page may send to another site without asking
// first (plain text that looks like JSON, a multipart form, a URL-encoded form).
function attackPage(target) {
  return `<!doctype html><meta charset="utf-8"><title>attack</title><script>
  window.attack = async function () {
    const routes = ${JSON.stringify(CHANGING_ROUTES)};
    const bodies = [
      () => JSON.stringify({ config: { text_model: { base_url: 'http://evil.example/v1', api_key: 'x' } }, teacher: 'teach', activity_id: 'quiz', filenames: ['all'] }),
      () => { const f = new FormData(); f.append('path', 'teach'); f.append('files', new Blob(['<script>x</scr' + 'ipt>']), 'index.html'); return f; },
      () => new URLSearchParams({ teacher: 'teach', activity_id: 'quiz', message: 'hi' }),
    ];
    for (const route of routes) {
      for (const body of bodies) {
        try { await fetch('${target}' + route, { method: 'POST', mode: 'no-cors', body: body(), credentials: 'include' }); } catch (e) {}
      }
    }
    return true;
  };
  </script>`;
}

function snapshot(dir) {
  const files = {};
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) files[path.relative(dir, full)] = fs.readFileSync(full, 'utf8');
    }
  };
  walk(dir);
  return files;
}

function lanAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const entry of list || []) if (entry.family === 'IPv4' && !entry.internal) return entry.address;
  }
  return null;
}

let site;
let attacker;
let attackerPort;

before(async () => {
  site = await Site.start({ bind: '0.0.0.0', browserArgs: ['--host-resolver-rules=MAP rebound.example 127.0.0.1'] });
  attacker = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(attackPage(site.origin));
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  attackerPort = attacker.address().port;
});

after(async () => {
  if (attacker) attacker.close();
  if (site) await site.stop();
});

test('another site and a rebound name are refused and change nothing', async () => {
  const submitted = await site.request('POST', '/api/submit', { teacher: 'teach', activity_id: 'quiz', student_id: 's1', answer: 'A' });
  assert.equal(submitted.status, 201, submitted.text);
  const before = snapshot(site.baseDir);

  const context = await site.browser.newContext();
  const page = await context.newPage();
  const statuses = [];
  page.on('response', (response) => {
    if (response.url().startsWith(site.origin)) statuses.push([new URL(response.url()).pathname, response.status()]);
  });
  await page.goto('http://127.0.0.1:' + attackerPort + '/');
  await page.evaluate(() => window.attack());
  await page.waitForTimeout(500);
  assert.equal(statuses.length, CHANGING_ROUTES.length * 3, JSON.stringify(statuses));
  for (const [route, status] of statuses) assert.equal(status, 403, route);

  // A name rebound to this machine: the browser takes the page for the attacker's own.
  const rebound = await context.newPage();
  await rebound.goto('http://rebound.example:' + site.port + '/');
  const replies = await rebound.evaluate(async () => {
    const save = await fetch('/api/ai/config', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ config: { text_model: { base_url: 'http://evil.example/v1' } } }) });
    const read = await fetch('/api/ai/config');
    return [save.status, read.status];
  });
  assert.deepEqual(replies, [403, 403]);
  await context.close();
  assert.deepEqual(snapshot(site.baseDir), before);
});

test('the server\'s own pages work on every name of the server at phone and PC widths', async () => {
  const names = ['127.0.0.1', 'localhost'];
  const lan = lanAddress();
  if (lan) names.push(lan);
  let n = 0;
  for (const name of names) {
    for (const viewport of [DESKTOP, PHONE]) {
      n += 1;
      const context = await site.browser.newContext({ viewport });
      const page = await context.newPage();
      await page.goto('http://' + name + ':' + site.port + '/ai_config.html', { waitUntil: 'networkidle' });
      const reply = await page.evaluate(async (model) => {
        const r = await window.Tavrin.postJson('/api/ai/config', { config: { text_model: { model: model } } });
        return { ok: r.ok, message: r.data && r.data.message };
      }, 'model-' + n);
      assert.deepEqual(reply, { ok: true, message: '配置已保存' }, name);
      await page.goto('http://' + name + ':' + site.port + '/', { waitUntil: 'networkidle' });
      assert.ok(await page.locator('a[href="/ai_config.html"]').isVisible(), 'the teacher sees the settings link on ' + name);
      await context.close();
    }
  }
  assert.match(fs.readFileSync(path.join(site.baseDir, 'config.ini'), 'utf8'), new RegExp('model = model-' + n));
});

test('a hostile path in a not-found page is shown as text and runs nothing', async () => {
  const { page, context } = await site.open('/', {});
  let dialogs = 0;
  page.on('dialog', () => { dialogs += 1; });
  const response = await page.goto(site.origin + '/%3Cimg%20src=x%20onerror=alert(document.domain)%3E');
  assert.equal(response.status(), 404);
  assert.match(await page.textContent('body'), /<img src=x onerror=alert\(document\.domain\)>/);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(dialogs, 0);
  await context.close();
});

test('a student sees no teacher tools until the device is paired', async () => {
  // The whole browser plays a student: this server counts 127.0.0.1 as a device on the network.
  const student = await Site.start({ serverArgs: ['--student-address', '127.0.0.1', '--pair'] });
  try {
    const code = /教师设备配对码: ([A-Z0-9]{6})/.exec(student.output())[1];
    const { page, context } = await student.open('/', { viewport: PHONE, allow: ['/api/'] });
    await page.waitForSelector('#courses a, #courses p');
    assert.equal(await page.locator('a[href="/ai_config.html"]').isVisible(), false);
    assert.equal(await page.locator('a[href="/deepseek.html"]').isVisible(), false);
    await page.locator('#courses .tv-page-item').first().waitFor();
    assert.equal(await page.getByText('学情报告').count(), 0, 'results pages are not listed for students');
    await student.screenshot(page, 'trust-student-home-phone');
    await page.goto(student.origin + encodeURI('/我的课件/teach/index.html'), { waitUntil: 'networkidle' });
    assert.equal(await page.getByText('查看结果').count(), 0);
    assert.ok(await page.getByText('开始任务').count() > 0);

    await page.goto(student.origin + '/pair?code=' + code, { waitUntil: 'networkidle' });
    await student.screenshot(page, 'trust-pairing-phone');
    await page.getByRole('button', { name: '确认配对' }).click();
    await page.waitForSelector('text=配对成功');
    await page.goto(student.origin + '/', { waitUntil: 'networkidle' });
    await page.locator('a[href="/ai_config.html"]').waitFor({ state: 'visible' });
    await page.getByText('学情报告').first().waitFor();
    await student.screenshot(page, 'trust-paired-home-phone');
    await page.goto(student.origin + encodeURI('/我的课件/teach/index.html'), { waitUntil: 'networkidle' });
    assert.ok(await page.getByText('查看结果').count() > 0);
    await context.close();
  } finally {
    await student.stop();
  }
});
