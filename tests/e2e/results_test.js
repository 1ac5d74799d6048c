// The results board and the class pages in a real browser against a real server: the count
// rises live while the test submits, each question's options are counted in a chart, the
// roster shows who has not submitted, scores are binned under the right labels, and the class
// page lists a task folder that the test creates. Screenshots of the board at phone and
// projector size go to <build>/e2e-screenshots.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Site, PHONE, SOURCE_DIR } = require('./harness');

const PROJECTOR = { width: 1920, height: 1080 };
const JSQR = path.join(SOURCE_DIR, 'node_modules', 'jsqr', 'dist', 'jsQR.js');
const TEACHER = 'teach';
const TASK = '课堂投票';

let site;

before(async () => {
  site = await Site.start();
  await site.assertRoutes([['GET', '/api/tasks'], ['GET', '/api/roster'], ['GET', '/api/submissions/events'],
    ['POST', '/api/submit'], ['POST', '/api/roster']]);
  // A task of the test's own: a folder with its description and a student page.
  makeTask(TASK, { title: '课堂投票 · 你最喜欢哪种水果', description: '投票并说明理由', pages: [{ file: '投票.html', role: '学生作答' }] });
});

after(async () => {
  if (site) await site.stop();
});

function makeTask(task, description) {
  const folder = path.join(site.baseDir, '我的课件', TEACHER, task);
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, '.task.json'), JSON.stringify(Object.assign({ version: 1, teacher: TEACHER, task: task }, description), null, 2));
  for (const page of description.pages) {
    fs.writeFileSync(path.join(folder, page.file), '<!DOCTYPE html><html lang="zh-CN"><meta charset="UTF-8"><title>' + page.file + '</title><p>' + page.role + '</p></html>\n');
  }
  return folder;
}

function post(pathname, body) {
  return site.postJson(pathname, body);
}

function submit(studentId, fields) {
  return post('/api/submit', Object.assign({ teacher: TEACHER, activity_id: TASK, student_id: studentId }, fields));
}

// What a Chart.js chart on the page shows: its labels and its first data set.
function chartData(page, canvasId) {
  return page.evaluate((id) => {
    const chart = window.Chart && window.Chart.getChart(document.getElementById(id));
    return chart ? { labels: chart.data.labels.slice(), data: chart.data.datasets[0].data.slice() } : null;
  }, canvasId);
}

async function questionChart(page, key) {
  const id = await page.locator('.tv-question-card[data-key="' + key + '"] canvas').getAttribute('id');
  return chartData(page, id);
}

function countsByLabel(chart) {
  return Object.fromEntries(chart.labels.map((label, i) => [label, chart.data[i]]));
}

test('results board: live count, options per question, scores, the 未提交 list and the task QR code', { timeout: 240000 }, async () => {
  await post('/api/roster', { teacher: TEACHER, roster: [
    { student_id: 'V01', name: '张小明' }, { student_id: 'V02', name: '李华' },
    { student_id: 'V03', name: '王芳' }, { student_id: 'V04', name: '赵磊' }] });
  const board = await site.open('/results.html?teacher=' + TEACHER + '&task=' + TASK, { viewport: PROJECTOR });
  const { page } = board;
  try {
    await page.waitForFunction(() => document.getElementById('liveBadge').textContent.includes('实时更新'));
    assert.equal(await page.inputValue('#teacherSelect'), TEACHER);
    assert.equal(await page.inputValue('#taskSelect'), TASK);
    assert.equal(await page.textContent('#submitCount'), '0');
    await page.evaluate(() => { window.__notReloaded = true; });

    // Each submission shows up without a reload.
    const answers = [
      ['V01', { fruit: '苹果', reason: '脆甜可口', score: 60, total_score: 80 }],
      ['V02', { fruit: '香蕉', reason: '软软的', score: 60, total_score: 80 }],
      ['V03', { fruit: '苹果', reason: '<b>红红的</b>', score: 80, total_score: 80 }],
    ];
    for (let i = 0; i < answers.length; i += 1) {
      await submit(answers[i][0], answers[i][1]);
      await page.waitForFunction((n) => document.getElementById('submitCount').textContent === String(n), i + 1, { timeout: 15000 });
    }
    await page.waitForFunction(() => document.getElementById('latestList').textContent.includes('V03'));
    assert.equal(await page.evaluate(() => window.__notReloaded), true, 'updated in place');

    await page.waitForFunction(() => document.querySelectorAll('.tv-question-card').length >= 2);
    assert.deepEqual(countsByLabel(await questionChart(page, 'fruit')), { 苹果: 2, 香蕉: 1 });
    // Free answers are listed as text, never as markup.
    const reasons = page.locator('.tv-question-card[data-key="reason"]');
    assert.ok((await reasons.textContent()).includes('<b>红红的</b>'));
    assert.equal(await reasons.locator('b b, canvas').count(), 0);

    // 60 of 80 is in "60–69 分" by points and in "70–79%" by share of the full mark.
    const points = countsByLabel(await chartData(page, 'pointChart'));
    assert.equal(points['60–69 分'], 2, JSON.stringify(points));
    assert.equal(points['80 分'], 1, JSON.stringify(points));
    const percent = countsByLabel(await chartData(page, 'percentChart'));
    assert.equal(percent['70–79%'], 2, JSON.stringify(percent));
    assert.equal(percent['90–100%'], 1, JSON.stringify(percent));
    assert.match(await page.textContent('#scoreTitle'), /满分 80 分/);

    // The roster: who has not submitted, with ids and names.
    assert.equal(await page.textContent('#missingCount'), '1');
    const missing = await page.textContent('#missingList');
    assert.ok(missing.includes('V04') && missing.includes('赵磊'), missing);
    assert.ok(!missing.includes('V01'), missing);

    // The QR code holds the student page at this server's address.
    await page.addScriptTag({ path: JSQR });
    const scanned = await page.evaluate(() => {
      const canvas = document.querySelector('#taskQr canvas');
      const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const code = window.jsQR(image.data, image.width, image.height);
      return code ? code.data : null;
    });
    // A short address, which leads to the student page.
    assert.match(scanned, new RegExp('^' + site.origin + '/j/[1-9][0-9]{3}$'));
    const jumped = await fetch(scanned, { redirect: 'manual' });
    assert.equal(decodeURI(jumped.headers.get('location')), '/我的课件/' + TEACHER + '/' + TASK + '/投票.html');

    // The exports name this task.
    const csv = await page.getAttribute('#exportCsv', 'href');
    assert.equal(csv, '/api/submissions/export?' + new URLSearchParams({ teacher: TEACHER, activity_id: TASK, format: 'csv' }));
    assert.ok((await page.getAttribute('#exportXlsx', 'href')).endsWith('format=xlsx'));
    assert.ok((await page.getAttribute('#exportFiles', 'href')).startsWith('/api/submissions/export-files?'));

    await site.screenshot(page, 'results-projector');

    // A deleted record leaves the count live too.
    const listing = await (await fetch(site.teacherUrl('/api/submissions?teacher=' + TEACHER + '&activity_id=' + TASK + '&student_id=V02'))).json();
    await post('/api/submissions/delete', { teacher: TEACHER, activity_id: TASK, filenames: [listing.submissions[0]._filename] });
    await page.waitForFunction(() => document.getElementById('submitCount').textContent === '2', null, { timeout: 15000 });
    await page.waitForFunction(() => document.getElementById('missingList').textContent.includes('V02'));
    assert.deepEqual(board.problems, []);
  } finally {
    await board.context.close();
  }

  const phone = await site.open('/results.html?teacher=' + TEACHER + '&task=' + TASK, { viewport: PHONE });
  try {
    await phone.page.waitForFunction(() => document.querySelectorAll('.tv-question-card canvas').length >= 1);
    await phone.page.waitForTimeout(500);
    // Nothing sticks out sideways on a phone.
    assert.ok(await phone.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling at 390 px');
    await site.screenshot(phone.page, 'results-phone');
    assert.deepEqual(phone.problems, []);
  } finally {
    await phone.context.close();
  }
});

test('results board: the teacher marks a free answer, and the totals and the gradebook follow', { timeout: 180000 }, async () => {
  const task = '约分小测';
  const folder = makeTask(task, { title: '约分小测', pages: [{ file: '作答.html', role: '学生作答' }] });
  fs.writeFileSync(path.join(folder, 'answer_key.json'), JSON.stringify({ questions: [
    { id: 'q1', type: 'single', answer: 'B', points: 20 }, { id: 'q2', type: 'text', points: 80 }] }));
  const hand = (id, fields) => post('/api/submit', Object.assign({ teacher: TEACHER, activity_id: task, student_id: id }, fields));
  // The roster's students handed in from other phones before: the teacher frees them first.
  for (const id of ['V01', 'V02']) await post('/api/student-devices/release', { teacher: TEACHER, student_id: id });
  await hand('V01', { answers: { q1: 'B', q2: '分母相同，分子直接相加，再约分到最简分数' } });
  await hand('V02', { answers: { q1: 'A', q2: '我把分子和分母分别相加了，结果好像不对' } });

  for (const [viewport, name] of [[{ width: 1280, height: 900 }, 'results-marking-pc'], [PHONE, 'results-marking-phone']]) {
    const board = await site.open('/results.html?teacher=' + TEACHER + '&task=' + task, { viewport: viewport, allow: ['/api/submissions/mark'] });
    const { page } = board;
    try {
      await page.waitForFunction(() => document.querySelectorAll('.tv-mark').length === 2, null, { timeout: 20000 });
      if (name === 'results-marking-pc') {
        // Before any mark: 20 and 0 of the choices, a mean of 10.
        assert.equal(await page.locator('#scoreMean').textContent(), '10');
        const row = page.locator('.tv-answers li', { hasText: 'V01' });
        await row.locator('.tv-mark-points').fill('60');
        await row.locator('.tv-mark-comment').fill('思路清楚，注意约分');
        await row.locator('.tv-mark-save').click();
        await page.waitForFunction(() => document.getElementById('scoreMean').textContent === '40', null, { timeout: 15000 });
        assert.equal(await page.locator('#scoreMax').textContent(), '80');
        // Points beyond the question's are refused with the reason, and change nothing.
        const other = page.locator('.tv-answers li', { hasText: 'V02' });
        await other.locator('.tv-mark-points').fill('81');
        await other.locator('.tv-mark-save').click();
        await page.waitForFunction(() => document.getElementById('boardStatus').textContent.includes('分数必须是 0 到 80 之间的数'));
        assert.equal(await page.locator('#scoreMean').textContent(), '40');
      } else {
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling at 390 px');
        assert.equal(await page.locator('.tv-answers li', { hasText: 'V01' }).locator('.tv-mark-points').inputValue(), '60');
      }
      await page.locator('.tv-mark').first().scrollIntoViewIfNeeded();
      await site.screenshot(page, name);
      assert.deepEqual(board.problems, []);
    } finally {
      await board.context.close();
    }
  }
  // The gradebook holds the mark: V01's row has 20 + 60 and the comment, V02 stays at 0.
  const csv = await (await fetch(site.url('/api/submissions/export?teacher=' + TEACHER + '&activity_id=' + task + '&format=csv'))).text();
  assert.match(csv, /\r\nV01,张小明,已提交,B,20,分母相同，分子直接相加，再约分到最简分数,60,思路清楚，注意约分,80,80%,1,/);
  assert.match(csv, /\r\nV02,李华,已提交,A,0,我把分子和分母分别相加了，结果好像不对,待评分,,0,0%,1,/);
});

test('results board: the roster is edited, saved and imported from a CSV file', { timeout: 120000 }, async () => {
  const board = await site.open('/results.html?teacher=' + TEACHER + '&task=' + TASK, { viewport: PHONE });
  const { page } = board;
  try {
    await page.waitForFunction(() => document.querySelectorAll('#rosterRows tr').length >= 1 && document.getElementById('rosterTeacher').textContent.includes('teach'));
    await page.click('#rosterAdd');
    const row = page.locator('#rosterRows tr').last();
    await row.locator('.tv-roster-id').fill('V09');
    await row.locator('.tv-roster-name').fill('新同学');
    await page.click('#rosterSave');
    await page.waitForSelector('#rosterStatus.alert-success');
    const saved = await (await fetch(site.url('/api/roster?teacher=' + TEACHER))).json();
    assert.ok(saved.roster.some((student) => student.student_id === 'V09' && student.name === '新同学'), JSON.stringify(saved));

    await page.setInputFiles('#rosterFile', { name: '名单.csv', mimeType: 'text/csv', buffer: Buffer.from('\ufeff学号,姓名\nW01,钱多多\nW02,孙小美\n') });
    await page.waitForSelector('#rosterStatus.alert-success >> text=导入');
    assert.deepEqual(await page.$$eval('#rosterRows .tv-roster-id', (inputs) => inputs.map((input) => input.value)), ['W01', 'W02']);
    await page.waitForFunction(() => document.getElementById('missingList').textContent.includes('孙小美'));
    assert.deepEqual(board.problems, []);
  } finally {
    await board.context.close();
  }
});

test('class page lists the tasks in the teacher folder, new ones and a saved quiz included', { timeout: 180000 }, async () => {
  makeTask('新建任务', { title: 'E2E 新任务', description: '测试新建的任务', pages: [{ file: '作答.html', role: '学生作答' }, { file: '结果.html', role: '教师查看' }] });
  const editor = await site.open('/我的课件/我的课程/页面模板/测验编辑器.html', { viewport: PHONE });
  try {
    await editor.page.waitForFunction(() => document.querySelectorAll('#edTemplate option').length > 1);
    await editor.page.selectOption('#edTemplate', '1');
    await editor.page.fill('#edTitle', '编辑器里出的测验');
    await editor.page.fill('#edFolder', TEACHER + '/编辑器测验');
    await editor.page.fill('#edFile', '小测');
    await editor.page.click('#edSave');
    await editor.page.waitForSelector('#edStatus.alert-success');
    assert.ok(!(await editor.page.textContent('#edStatus')).includes('没能写入'), await editor.page.textContent('#edStatus'));
    assert.deepEqual(editor.problems, []);
  } finally {
    await editor.context.close();
  }
  const { page, context, problems } = await site.open('/我的课件/' + TEACHER + '/index.html', { viewport: PHONE });
  try {
    const card = page.locator('.tv-task', { hasText: 'E2E 新任务' });
    await card.waitFor();
    assert.equal(decodeURI(await card.getByText('开始任务').getAttribute('href')), '/我的课件/' + TEACHER + '/新建任务/作答.html');
    assert.equal(decodeURI(await card.getByText('查看结果').getAttribute('href')), '/我的课件/' + TEACHER + '/新建任务/结果.html');
    assert.ok(await page.locator('.tv-task', { hasText: '分数的加减法' }).count() === 1, 'the starter quiz is listed');
    assert.ok(await page.locator('.tv-task', { hasText: '课堂投票' }).count() === 1, 'the vote task is listed');
    const quiz = page.locator('.tv-task', { hasText: '编辑器里出的测验' });
    assert.equal(decodeURI(await quiz.getByText('开始任务').getAttribute('href')), '/我的课件/' + TEACHER + '/编辑器测验/小测.html');
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'class-page-tasks-phone');
  } finally {
    await context.close();
  }
});

test('quiz report: the starter report leads to the board, where bins are labelled by unit and a new submission appears without 刷新', { timeout: 120000 }, async () => {
  const report = await site.open('/我的课件/teach/随堂测验/学情报告.html', { viewport: PHONE });
  const { page } = report;
  try {
    await page.waitForURL((url) => url.pathname === '/results.html');
    await page.waitForFunction(() => document.getElementById('liveBadge').textContent.includes('实时更新'));
    // A student of the roster who has not handed in yet.
    await post('/api/submit', { teacher: TEACHER, activity_id: '随堂测验', student_id: 'W01', score: 60, total_score: 80, correct: [true, false, true, true, null],
      answers: { q1: 'B', q2: 'C', q3: '正确', q4: 'A,C', q5: '' } });
    await page.waitForFunction(() => document.getElementById('latestList').textContent.includes('W01'), null, { timeout: 15000 });
    // The samples count in no figure: only this student's 60 points.
    const points = countsByLabel(await chartData(page, 'pointChart'));
    assert.equal(points['60–69 分'], 1, JSON.stringify(points));
    assert.equal(Object.values(points).reduce((a, b) => a + b, 0), 1, JSON.stringify(points));
    assert.ok(!('70-79' in points) && !('70–79 分' in points && points['70–79 分'] > 0), JSON.stringify(points));
    const percent = countsByLabel(await chartData(page, 'percentChart'));
    // The full mark counts the free-text question too: 60 of 100.
    assert.equal(percent['60–69%'], 1, JSON.stringify(percent));
    assert.ok(await page.locator('#refreshBtn').isVisible(), 'the 刷新 button stays');
    assert.deepEqual(report.problems, []);
  } finally {
    await report.context.close();
  }
});
