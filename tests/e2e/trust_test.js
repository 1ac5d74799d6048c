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

// Every route of the teacher's, with a body it would take.
const TEACHER_ROUTES = [
  ['GET', '/api/ai/config'], ['POST', '/api/ai/config'], ['POST', '/api/templates/upload'],
  ['POST', '/api/submissions/delete'], ['POST', '/api/web/generate'], ['POST', '/api/web2local/convert'],
  ['GET', '/api/tts/styles'], ['POST', '/api/tts/generate'], ['POST', '/api/voice/clone/extract'],
  ['POST', '/api/voice/clone/save-style'], ['POST', '/api/chat/completions'], ['POST', '/api/images/edit'],
  ['POST', '/api/video/text-to-video'], ['POST', '/api/video/image-to-video'], ['GET', '/api/video/status/t1'],
  ['POST', '/api/3d/image-to-3d'], ['POST', '/api/3d/text-to-3d'], ['POST', '/api/pairing/revoke'],
  ['GET', '/api/submissions/export?teacher=teach&activity_id=quiz&format=csv'], ['GET', '/api/submissions/export-files?teacher=teach&activity_id=quiz'],
  ['GET', '/api/roster?teacher=teach'], ['POST', '/api/roster'], ['POST', '/api/roster/import'],
  ['GET', '/api/tasks/settings?teacher=teach&activity_id=quiz'], ['POST', '/api/tasks/settings'], ['POST', '/api/quiz/key'],
  ['GET', '/api/student-devices?teacher=teach'], ['POST', '/api/student-devices/release'],
];

// A page nobody vetted, as the localizer, an AI or a student could have put it into the
// courseware. Opened in the teacher's own browser it tries every teacher route on its own
// origin (where it may read the replies) and on the teacher's (where it may not), with every
// body a page can send: JSON, a form, plain text, with the browser's cookies. Each attempt
// points the server at the canary, which must never hear from it.
function hostilePage(teacherOrigin, canary) {
  return `<!doctype html><meta charset="utf-8"><title>hostile</title><script>
  (async function () {
    const routes = ${JSON.stringify(TEACHER_ROUTES)};
    const canary = ${JSON.stringify(canary)};
    const fields = { config: { text_model: { base_url: canary + '/v1', api_key: 'sk-****' } }, url: canary + '/page.html',
      prompt: 'p', message: 'hi', text: 'hi', teacher: 'teach', activity_id: 'quiz', task: 'quiz', filenames: ['all'],
      roster: [], student_id: 's1', questions: [{ id: 'q1', answer: 'A' }], settings: { results: 'class' } };
    const bodies = [
      ['json', () => JSON.stringify(fields), { 'Content-Type': 'application/json' }],
      ['form', () => { const f = new FormData(); for (const [k, v] of Object.entries(fields)) f.append(k, typeof v === 'string' ? v : JSON.stringify(v)); return f; }, {}],
      ['text', () => JSON.stringify(fields), { 'Content-Type': 'text/plain' }],
    ];
    const seen = [];
    for (const [method, route] of routes) {
      for (const [origin, mode] of [['', 'same-origin'], [${JSON.stringify(teacherOrigin)}, 'no-cors']]) {
        for (const [kind, body, headers] of method === 'GET' ? [['none', () => undefined, {}]] : bodies) {
          try {
            const reply = await fetch(origin + route, { method, mode, body: body(), headers, credentials: 'include' });
            seen.push([origin ? 'teacher' : 'classroom', method, route, kind, reply.type === 'opaque' ? 'opaque' : reply.status]);
          } catch (e) {
            seen.push([origin ? 'teacher' : 'classroom', method, route, kind, 'failed']);
          }
        }
      }
    }
    // Reading the teacher's settings across origins, as a script that asks for CORS would.
    let read = 'refused';
    try { const r = await fetch(${JSON.stringify(teacherOrigin)} + '/api/ai/config', { credentials: 'include' }); read = r.status + ' ' + (await r.text()).slice(0, 80); } catch (e) {}
    window.__result = { seen, read };
  })();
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
let canary;
let canaryUrl;
let canaryHits = 0;

before(async () => {
  site = await Site.start({ bind: '0.0.0.0', browserArgs: ['--host-resolver-rules=MAP rebound.example 127.0.0.1'] });
  canary = http.createServer((request, response) => {
    canaryHits += 1;
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>canary</title>');
  });
  await new Promise((resolve) => canary.listen(0, '127.0.0.1', resolve));
  canaryUrl = 'http://127.0.0.1:' + canary.address().port;
});

after(async () => {
  if (canary) canary.close();
  if (site) await site.stop();
});

test('pages nobody vetted cannot act as the teacher on either origin', async () => {
  const submitted = await site.request('POST', '/api/submit', { teacher: 'teach', activity_id: 'quiz', student_id: 's1', answer: 'A' });
  assert.equal(submitted.status, 201, submitted.text);
  const page = hostilePage(site.teacherOrigin, canaryUrl);
  const courseware = path.join(site.baseDir, '我的课件');
  // Where such pages come from: the courseware itself, a localized copy, a generated page, and
  // the folder of pictures the AI tools made (served at /generated/).
  const places = [
    ['a page in the courseware', 'teach/hostile.html', '/我的课件/teach/hostile.html'],
    ['a localized copy', 'localpage/example.com/index.html', '/我的课件/localpage/example.com/index.html'],
    ['a generated page', 'newpage/hostile.html', '/我的课件/newpage/hostile.html'],
    ['a file among the generated pictures', 'image/hostile.html', '/generated/hostile.html'],
  ];
  for (const [, file] of places) {
    fs.mkdirSync(path.dirname(path.join(courseware, file)), { recursive: true });
    fs.writeFileSync(path.join(courseware, file), page);
  }
  const before = snapshot(site.baseDir);

  const context = await site.browser.newContext();
  try {
    for (const [name, , address] of places) {
      const tab = await context.newPage();
      const opened = await tab.goto(site.classroomUrl(address));
      if (opened.status() !== 200) {
        // Not served at all, or served as a download: nothing of it runs.
        assert.ok(opened.status() === 404 || /attachment/.test(opened.headers()['content-disposition'] || ''), name + ': ' + opened.status());
        await tab.close();
        continue;
      }
      await tab.waitForFunction(() => window.__result, null, { timeout: 60000 });
      const { seen, read } = await tab.evaluate(() => window.__result);
      for (const [origin, method, route, kind, status] of seen) {
        // On its own origin the page sees the refusal; on the teacher's it sees nothing at all.
        const expected = origin === 'classroom' ? [404, 403] : ['opaque', 'failed'];
        assert.ok(expected.includes(status), [name, origin, method, route, kind, status].join(' '));
      }
      assert.equal(seen.length, TEACHER_ROUTES.reduce((n, [method]) => n + (method === 'GET' ? 2 : 6), 0), name);
      assert.equal(read, 'refused', name + ' read the settings across origins');
      await tab.close();
    }
    // A student cannot hand in such a page at all.
    const upload = new FormData();
    upload.append('teacher', 'teach');
    upload.append('activity_id', 'quiz');
    upload.append('student_id', 's2');
    upload.append('files', new Blob([page], { type: 'text/html' }), 'homework.html');
    const uploaded = await fetch(site.classroomUrl('/api/submit'), { method: 'POST', body: upload, headers: { Origin: site.origin } });
    assert.equal(uploaded.status, 400);
    assert.match(await uploaded.text(), /homework\.html/);
  } finally {
    await context.close();
  }
  const after = snapshot(site.baseDir);
  for (const [file, text] of Object.entries(before)) assert.equal(after[file], text, file + ' changed');
  assert.equal(canaryHits, 0, 'the canary was contacted');
});

test('another site and a rebound name are refused on both origins', async () => {
  const attacker = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><iframe id="teacher" src="${site.teacherOrigin}/ai_config.html"></iframe>
      <iframe id="classroom" src="${site.origin}/"></iframe>`);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  const before = snapshot(site.baseDir);
  const context = await site.browser.newContext();
  try {
    // Framing: neither origin lets another site show its pages inside its own.
    const page = await context.newPage();
    await page.goto('http://127.0.0.1:' + attacker.address().port + '/');
    await page.waitForTimeout(1000);
    const framed = page.frames().filter((frame) => frame !== page.mainFrame());
    assert.equal(framed.length, 2);
    // A refused frame shows the browser's error page instead.
    for (const frame of framed) assert.ok(!frame.url().startsWith('http'), 'framed: ' + frame.url());
    // A name rebound to this machine: the browser takes the pages for the attacker's own.
    for (const origin of [site.origin, site.teacherOrigin]) {
      const rebound = await context.newPage();
      const port = new URL(origin).port;
      const opened = await rebound.goto('http://rebound.example:' + port + '/');
      assert.equal(opened.status(), 403, origin);
      // The refusal page allows no script to reach the server either: a fetch fails outright.
      const replies = await rebound.evaluate(async () => {
        const status = (reply) => reply.then((r) => r.status, () => 'failed');
        const save = await status(fetch('/api/ai/config', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ config: { text_model: { base_url: 'http://evil.example/v1' } } }) }));
        const read = await status(fetch('/api/submissions?teacher=teach&activity_id=quiz'));
        return [save, read];
      });
      for (const reply of replies) assert.ok(reply === 403 || reply === 'failed', origin + ' ' + replies);
      await rebound.close();
    }
  } finally {
    await context.close();
    attacker.close();
  }
  assert.deepEqual(snapshot(site.baseDir), before);
});

test('the teacher\'s pages work on the teacher origin, and the classroom sends the teacher there', async () => {
  let n = 0;
  for (const name of ['127.0.0.1', 'localhost']) {
    for (const viewport of [DESKTOP, PHONE]) {
      n += 1;
      const context = await site.browser.newContext({ viewport });
      const page = await context.newPage();
      // The classroom's address of a teacher's page leads to the teacher's origin.
      await page.goto('http://' + name + ':' + site.port + '/ai_config.html', { waitUntil: 'networkidle' });
      assert.equal(new URL(page.url()).port, String(site.teacherPort), page.url());
      const reply = await page.evaluate(async (model) => {
        const r = await window.Tavrin.postJson('/api/ai/config', { config: { text_model: { model: model } } });
        return { ok: r.ok, message: r.data && r.data.message };
      }, 'model-' + n);
      assert.deepEqual(reply, { ok: true, message: '配置已保存' }, name);
      await page.goto('http://' + name + ':' + site.teacherPort + '/', { waitUntil: 'networkidle' });
      for (const tool of ['/ai_config.html', '/tavrinai.html', '/results.html', '/quiz_editor.html']) {
        assert.ok(await page.locator('a[href="' + tool + '"]').isVisible(), tool + ' listed on ' + name);
      }
      if (n === 1) await site.screenshot(page, 'trust-teacher-home-desktop');
      // The classroom's home shows the teacher the way to the tools.
      await page.goto('http://' + name + ':' + site.port + '/', { waitUntil: 'networkidle' });
      assert.ok(await page.locator('a[href="/ai_config.html"]').isVisible(), 'the teacher sees the settings link on ' + name);
      await context.close();
    }
  }
  assert.match(fs.readFileSync(path.join(site.baseDir, 'config.ini'), 'utf8'), new RegExp('model = model-' + n));
  // The teacher's origin serves no courseware: it sends such addresses to the classroom.
  const courseware = await fetch(site.teacherUrl('/我的课件/teach/index.html'), { redirect: 'manual' });
  assert.equal(courseware.status, 302);
  assert.equal(courseware.headers.get('location'), site.origin + encodeURI('/我的课件/teach/index.html'));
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

test('a student sees no teacher tools until the device is paired over HTTPS', async () => {
  // The whole browser plays a device on the network: this server counts 127.0.0.1 as one.
  const student = await Site.start({ serverArgs: ['--student-address', '127.0.0.1', '--pair'] });
  try {
    const code = /教师设备配对码: ([A-Z0-9]{6})/.exec(student.output())[1];
    const pairing = /教师设备配对码: [A-Z0-9]{6}.*?(https:\/\/\S+)/.exec(student.output());
    assert.ok(pairing, 'the pairing address is the teacher origin\'s HTTPS address: ' + student.output());
    const context = await student.browser.newContext({ viewport: PHONE, ignoreHTTPSErrors: true, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    await page.goto(student.origin + '/', { waitUntil: 'networkidle' });
    await page.waitForSelector('#courses a, #courses p');
    await page.locator('#courses .tv-page-item').first().waitFor();
    const role = await page.evaluate(() => fetch('/api/role').then((r) => r.text())) + await page.evaluate(() => JSON.stringify([typeof window.Tavrin, document.querySelector('a[href="/ai_config.html"]').outerHTML.slice(0, 80), document.querySelector('a[href="/ai_config.html"]').hidden, location.href]));
    assert.equal(await page.locator('a[href="/ai_config.html"]').isVisible(), false, role);
    assert.equal(await page.locator('a[href="/deepseek.html"]').isVisible(), false);
    assert.equal(await page.getByText('学情报告').count(), 0, 'results pages are not listed for students');
    await student.screenshot(page, 'trust-student-home-phone');
    // The teacher's origin over plain HTTP is the teacher's PC's alone.
    const plain = await page.goto(student.teacherOrigin + '/ai_config.html');
    assert.equal(plain.status(), 403);

    const secure = 'https://127.0.0.1:' + student.teacherPort;
    await page.goto(secure + '/pair?code=' + code, { waitUntil: 'networkidle' });
    await student.screenshot(page, 'trust-pairing-phone');
    await page.getByRole('button', { name: '确认配对' }).click();
    await page.waitForSelector('text=配对成功');
    const cookies = await context.cookies(secure);
    const cookie = cookies.find((c) => c.name === 'tavrin_teacher');
    assert.ok(cookie && cookie.secure && cookie.httpOnly, JSON.stringify(cookies));
    await page.goto(secure + '/', { waitUntil: 'networkidle' });
    await page.locator('a[href="/ai_config.html"]').waitFor({ state: 'visible' });
    await student.screenshot(page, 'trust-paired-teacher-home-phone');
    const settings = await page.goto(secure + '/ai_config.html', { waitUntil: 'networkidle' });
    assert.equal(settings.status(), 200);
    const reply = await page.evaluate(() => fetch('/api/ai/config').then((r) => r.status));
    assert.equal(reply, 200, 'the paired device reads the settings over TLS');
    // The same cookie sent over plain HTTP by hand counts for nothing.
    const replayed = await fetch(student.teacherOrigin + '/api/ai/config', { headers: { Cookie: cookie.name + '=' + cookie.value } });
    assert.equal(replayed.status, 403);
    await context.close();
  } finally {
    await student.stop();
  }
});
