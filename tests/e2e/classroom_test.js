// The starter courseware in a real browser: restored into an empty base folder, each
// interactive page submits to the data platform, its report page shows the submission, and
// whatever a student typed is shown as text, never run.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Site, PHONE, DESKTOP } = require('./harness');

// Typed by a "student": if any page put it into the document as markup, window.__xss would be
// set and the broken image would be requested.
const HOSTILE = '<script>window.__xss=1</script><img src="x-e2e.png" onerror="window.__xss=2">';

const PLATFORM = [['POST', '/api/submit'], ['GET', '/api/submissions'], ['POST', '/api/submissions/delete']];

let site;

before(async () => {
  // Small upload limits, so that the pages show the server's figures and meet its refusals.
  site = await Site.start({ config: '[CLASSROOM]\nmax_upload_mb = 1\nmax_task_upload_mb = 2\n' });
  assert.equal((await site.request('GET', '/我的课件/teach/index.html')).status, 200, 'courseware file serving (GET /我的课件/<path>)');
  assert.equal((await site.request('GET', '/js/common.js.js')).status, 200, 'front-end file serving (GET /<path>)');
  await site.assertRoutes(PLATFORM);
});

after(async () => {
  if (site) await site.stop();
});

async function assertNoScriptRan(page) {
  assert.equal(await page.evaluate(() => window.__xss), undefined, 'a student\'s script ran');
}

test('start-up restores the index page and the starter courseware into the empty base folder', () => {
  const root = path.join(site.baseDir, '我的课件');
  for (const file of ['teach/index.html', 'teach/随堂测验/随堂测验.html', 'teach/随堂测验/学情报告.html', 'teach/随堂测验/.task.json',
    'teach/作业上传/作业提交.html', 'teach/留言反馈/课堂留言板.html', '我的课程/课堂词云/头脑风暴.html', '我的课程/页面模板/测验编辑器.html']) {
    assert.ok(fs.existsSync(path.join(root, file)), file + ' restored');
  }
  assert.ok(fs.existsSync(path.join(site.baseDir, 'index.html')), 'index.html restored');
  const records = fs.readdirSync(path.join(root, 'teach', 'data', '随堂测验'));
  assert.ok(records.length >= 3, 'sample records restored');
  for (const name of records) {
    const record = JSON.parse(fs.readFileSync(path.join(root, 'teach', 'data', '随堂测验', name), 'utf8'));
    assert.deepEqual(Object.keys(record).slice(0, 6), ['teacher', 'activity_id', 'task_name', 'student_id', '_server_timestamp', '_files']);
    assert.match(name, /^\d{8}_\d{6}_[^_]+_[0-9a-f]{8}\.json$/);
  }
  assert.ok(site.output().includes('[OK] 恢复 我的课件：'), 'restoration reported on the console');
});

test('message board: a message is posted and shown to everyone as text', { timeout: 120000 }, async (t) => {
  const { page, context, problems } = await site.open('/我的课件/teach/留言反馈/课堂留言板.html', { viewport: PHONE });
  try {
    await page.waitForSelector('#messages .tv-message');
    assert.equal(await page.inputValue('#teacher'), 'teach');
    assert.equal(await page.inputValue('#activity_id'), '留言反馈');
    await page.fill('#student_id', 'E2E01');
    await page.fill('#student_name', '小<b>红</b>');
    await page.fill('#message', '我有一个问题 ' + HOSTILE);
    await page.click('#submitBtn');
    await page.waitForSelector('#status.alert-success');
    assert.match(await page.textContent('#status'), /留言已发布/);
    await page.waitForFunction(() => document.querySelector('#messages').textContent.includes('E2E01'));
    const text = await page.textContent('#messages');
    assert.ok(text.includes(HOSTILE), 'the message is shown literally');
    assert.ok(text.includes('小<b>红</b>'), 'the name is shown literally');
    assert.equal(await page.locator('#messages img, #messages script, #messages b b').count(), 0);
    await assertNoScriptRan(page);
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'message-board-after-post-phone');
  } finally {
    await context.close();
  }
});

test('quiz: answers are scored, submitted and shown in the report, then deleted there', { timeout: 180000 }, async (t) => {
  const source = fs.readFileSync(path.join(site.baseDir, '我的课件', 'teach', '随堂测验', '随堂测验.html'), 'utf8');
  assert.ok(!/"answer"|"explain"/.test(source), 'the starter quiz page holds no key');
  const quiz = await site.open('/我的课件/teach/随堂测验/随堂测验.html', { viewport: PHONE });
  try {
    await quiz.page.waitForSelector('#question-4');
    await quiz.page.fill('#student_id', 'E2E02');
    await quiz.page.fill('#student_name', HOSTILE);
    await quiz.page.check('#q0_1');
    await quiz.page.check('#q1_2');
    await quiz.page.check('#q2_0');
    await quiz.page.check('#q3_0');
    await quiz.page.check('#q3_2');
    await quiz.page.fill('textarea[name="q4"]', '分母不变 ' + HOSTILE);
    await quiz.page.click('#quizForm button[type="submit"]');
    await quiz.page.waitForSelector('#quizStatus.alert-success');
    assert.match(await quiz.page.textContent('#quizStatus'), /提交成功！你的得分：60 分（满分 80）/);
    assert.ok(await quiz.page.locator('#question-1.tv-wrong').count() === 1, 'the wrong answer is marked');
    assert.ok(await quiz.page.locator('#question-0.tv-right').count() === 1, 'the right answer is marked');
    assert.deepEqual(quiz.problems, []);
    await site.screenshot(quiz.page, 'quiz-after-submit-phone');
  } finally {
    await quiz.context.close();
  }

  // The starter report page leads the teacher to the board of its task, on the teacher's origin.
  const report = await site.open('/我的课件/teach/随堂测验/学情报告.html', { viewport: DESKTOP });
  try {
    await report.page.waitForURL((url) => url.pathname === '/results.html');
    assert.equal(new URL(report.page.url()).port, String(site.teacherPort));
    await report.page.waitForFunction(() => document.querySelector('#latestList').textContent.includes('E2E02'));
    const row = report.page.locator('#latestList li', { hasText: 'E2E02' });
    assert.ok((await row.textContent()).includes('<script>window.__xss'), 'the typed name is shown literally');
    assert.ok((await row.textContent()).includes('60 / 80'));
    // The starter samples count in no figure.
    assert.equal(await report.page.textContent('#submitCount'), '1');
    assert.equal(await report.page.locator('#latestList script, #questions script').count(), 0);
    await assertNoScriptRan(report.page);
    await site.screenshot(report.page, 'quiz-report-with-submission-desktop');

    await row.locator('.tv-delete').click();
    await report.page.waitForFunction(() => !document.querySelector('#latestList').textContent.includes('E2E02'));
    assert.equal(await report.page.textContent('#submitCount'), '0');
    assert.deepEqual(report.problems, []);
  } finally {
    await report.context.close();
  }
});

test('homework: files are uploaded and listed with working links in the teacher view', { timeout: 180000 }, async (t) => {
  const upload = await site.open('/我的课件/teach/作业上传/作业提交.html', { viewport: PHONE });
  try {
    // The limits come from the server, not from the page's own text.
    await upload.page.waitForFunction(() => document.querySelector('#limitsText').textContent
      .includes('单个文件不超过 1 MB，一次合计不超过 4 MB，这个作业每人合计不超过 2 MB'));
    await upload.page.fill('#student_id', 'E2E03');
    await upload.page.setInputFiles('#files', [{ name: 'virus.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ') }]);
    await upload.page.click('#submitBtn');
    await upload.page.waitForSelector('#status.alert-warning');
    assert.match(await upload.page.textContent('#status'), /不支持的文件类型：virus\.exe/);

    await upload.page.setInputFiles('#files', [
      { name: '我的作业.txt', mimeType: 'text/plain', buffer: Buffer.from('第一题：3/4\n') },
      { name: 'Photo.PNG', mimeType: 'image/png', buffer: fs.readFileSync(path.join(__dirname, '..', '..', 'resources', 'web', 'img', 'k.png')) },
    ]);
    await upload.page.fill('#note', HOSTILE);
    await upload.page.click('#submitBtn');
    await upload.page.waitForSelector('#status.alert-success');
    assert.match(await upload.page.textContent('#status'), /提交成功！共上传 2 个文件/);
    await upload.page.waitForFunction(() => document.querySelector('#mine').textContent.includes('我的作业.txt'));
    assert.deepEqual(upload.problems, []);
    await site.screenshot(upload.page, 'homework-after-upload-phone');
  } finally {
    await upload.context.close();
  }

  // A record whose file list was forged by a client must not turn into a script link.
  const forged = await fetch(site.origin + '/api/submit', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ teacher: 'teach', activity_id: '作业上传', student_id: 'E2E04',
      _files: [{ original_name: 'evil', saved_name: 'evil', size: 1, url: 'javascript:window.__xss=3' }] }),
  });
  assert.equal(forged.status, 201);

  const view = await site.open('/我的课件/teach/作业上传/作业查看.html', { viewport: DESKTOP });
  try {
    await view.page.waitForURL((url) => url.pathname === '/results.html');
    await view.page.waitForFunction(() => document.querySelector('#latestList').textContent.includes('E2E03'));
    const row = view.page.locator('#latestList li', { hasText: 'E2E03' });
    const link = row.locator('a', { hasText: '我的作业.txt' });
    const href = await link.getAttribute('href');
    assert.ok(decodeURI(new URL(href, site.origin).pathname).startsWith('/我的课件/teach/uploads/作业上传/'), href);
    const file = await fetch(new URL(href, site.origin));
    assert.equal(file.status, 200);
    assert.equal(await file.text(), '第一题：3/4\n');
    const forgedRow = view.page.locator('#latestList li', { hasText: 'E2E04' });
    assert.equal(await forgedRow.locator('a').count(), 0, 'a forged address is not linked');
    await assertNoScriptRan(view.page);
    assert.deepEqual(view.problems, []);
    await site.screenshot(view.page, 'homework-view-with-uploads-desktop');
  } finally {
    await view.context.close();
  }
});

test('homework: a refusal the server alone can make is shown as it sends it', { timeout: 120000 }, async (t) => {
  const { page, context, problems } = await site.open('/我的课件/teach/作业上传/作业提交.html', { viewport: PHONE, allow: ['/api/submit'] });
  try {
    // A device known by its cookie: what it handed in before counts towards the task's 2 MB.
    await context.addCookies([{ name: 'tavrin_device', value: 'e'.repeat(32), url: site.origin }]);
    await page.waitForFunction(() => document.querySelector('#limitsText').textContent.includes('2 MB'));
    await page.fill('#student_id', 'E2E06');
    const megabyte = Buffer.alloc(1024 * 1024, 'a');
    await page.setInputFiles('#files', [{ name: '第一页.txt', mimeType: 'text/plain', buffer: megabyte },
      { name: '第二页.txt', mimeType: 'text/plain', buffer: megabyte }]);
    await page.click('#submitBtn');
    await page.waitForSelector('#status.alert-success');
    await page.setInputFiles('#files', [{ name: '第三页.txt', mimeType: 'text/plain', buffer: Buffer.from('3') }]);
    await page.click('#submitBtn');
    await page.waitForSelector('#status.alert-danger');
    assert.equal((await page.textContent('#status')).trim(), '提交失败：这个作业每人最多上传 2 MB 的文件，加上这次的就超过了，本次文件未保存');
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'homework-over-the-task-limit-phone');
  } finally {
    await context.close();
  }
});

test('word cloud: keywords are submitted and counted, shown as text', { timeout: 120000 }, async (t) => {
  const { page, context, problems } = await site.open('/我的课件/我的课程/课堂词云/头脑风暴.html', { viewport: PHONE });
  try {
    await page.fill('#student_id', 'E2E05');
    await page.fill('#word1', '春雨');
    await page.fill('#word2', '<i>x</i>');
    await page.click('#submitBtn');
    await page.waitForSelector('#status.alert-success');
    await page.waitForFunction(() => document.querySelector('#topWords').textContent.includes('春雨（4）'));
    assert.ok((await page.textContent('#topWords')).includes('<i>x</i>（1）'));
    assert.equal(await page.locator('#topWords i').count(), 0);
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'word-cloud-after-submit-phone');
  } finally {
    await context.close();
  }
});

test('page template: a survey answer is submitted and listed', { timeout: 120000 }, async (t) => {
  const { page, context, problems } = await site.open('/我的课件/我的课程/页面模板/交互页面模板.html', { viewport: PHONE });
  try {
    await page.fill('#student_id', 'E2E06');
    await page.selectOption('#answer1', '还有疑问');
    await page.fill('#memo', HOSTILE);
    await page.click('#submitBtn');
    await page.waitForSelector('#status.alert-success');
    await page.waitForFunction(() => document.querySelector('#latest').textContent.includes('E2E06'));
    assert.ok((await page.textContent('#latest')).includes(HOSTILE));
    await assertNoScriptRan(page);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('quiz editor: a quiz from a template is saved as a page that works', { timeout: 180000 }, async (t) => {
  await site.assertRoutes([['POST', '/api/templates/upload']]);
  const editor = await site.open('/我的课件/我的课程/页面模板/测验编辑器.html', { viewport: DESKTOP });
  let url;
  try {
    await editor.page.waitForFunction(() => document.querySelectorAll('#edTemplate option').length > 1);
    await editor.page.selectOption('#edTemplate', '1');
    await editor.page.fill('#edTitle', '静夜思 <小测>');
    await editor.page.fill('#edFolder', 'teach/第二次测验');
    await editor.page.click('#edSave');
    await editor.page.waitForSelector('#edStatus.alert-success');
    url = await editor.page.locator('#edStatus a').getAttribute('href');
    assert.deepEqual(editor.problems, []);
  } finally {
    await editor.context.close();
  }
  const saved = path.join(site.baseDir, '我的课件', 'teach', '第二次测验', '静夜思 _小测_.html');
  assert.ok(fs.existsSync(saved), 'saved as ' + saved);
  // The students' page holds the questions only; the key stays with the server.
  const html = fs.readFileSync(saved, 'utf8');
  const definition = JSON.parse(/<script type="application\/json" id="quiz-data">([\s\S]*?)<\/script>/.exec(html)[1]);
  assert.ok(definition.questions.every((q) => !('answer' in q) && !('explain' in q)), 'the page holds no key');
  const key = JSON.parse(fs.readFileSync(path.join(site.baseDir, '我的课件', 'teach', '第二次测验', 'answer_key.json'), 'utf8'));
  const quiz = await site.open(decodeURI(url), { viewport: PHONE });
  try {
    await quiz.page.waitForSelector('#question-3');
    assert.equal(await quiz.page.textContent('#quizTitle'), '静夜思 <小测>');
    await quiz.page.fill('#student_id', 'E2E07');
    await quiz.page.check('#q0_1');
    await quiz.page.check('#q1_0');
    await quiz.page.check('#q2_0');
    await quiz.page.click('#quizForm button[type="submit"]');
    await quiz.page.waitForSelector('#quizStatus.alert-success');
    assert.match(await quiz.page.textContent('#quizStatus'), /得分：75 分（满分 75）/);
    assert.deepEqual(quiz.problems, []);
  } finally {
    await quiz.context.close();
  }
  const records = fs.readdirSync(path.join(site.baseDir, '我的课件', 'teach', 'data', '第二次测验'));
  assert.equal(records.length, 1);
  // The stored score is the server's, and equals the one computed here from the key.
  const record = JSON.parse(fs.readFileSync(path.join(site.baseDir, '我的课件', 'teach', 'data', '第二次测验', records[0]), 'utf8'));
  const expected = key.questions.reduce((sum, q) => sum + (q.type !== 'text' && record.answers[q.id] === q.answer ? q.points : 0), 0);
  assert.equal(expected, 75);
  assert.equal(record.score, expected);
});
