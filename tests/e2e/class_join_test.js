// A class of 30 in one browser: 30 student contexts, each phone known to the server only by
// its device cookie (the server counts the browser's address as a student's), and the teacher,
// a context paired through the pairing page; the test's own requests as the teacher come from
// another address of this machine. The
// students pick their names from the roster, answer the starter quiz (half of them through the
// page, half with a forged request claiming full marks under a classmate's number), and the
// test checks each stored score against one it computes itself; the key is neither in the page
// nor fetchable; a student lists only its own record of the private quiz; the board's projector
// mode shows no name, and its join view shows a short address that leads to the quiz.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Site, PHONE, SOURCE_DIR } = require('./harness');

const JSQR = path.join(SOURCE_DIR, 'node_modules', 'jsqr', 'dist', 'jsQR.js');
// The browser's address, a student's; the test speaks as the teacher from another one.
const STUDENT_ADDRESS = '127.0.0.1';
const TEACHER_ADDRESS = '127.0.0.2';
const TEACHER = 'teach';
const TASK = '随堂测验';
const QUIZ_PAGE = '/我的课件/' + TEACHER + '/' + TASK + '/随堂测验.html';
const CLASS_SIZE = 30;
// Names a phone's search box finds by a part: every student's name is unique.
const FAMILY = ['赵', '钱', '孙', '李', '周', '吴', '郑', '王', '冯', '陈'];
const GIVEN = ['一鸣', '二丫', '三石'];
const ROSTER = Array.from({ length: CLASS_SIZE }, (_, i) => ({
  student_id: '07' + String(i + 1).padStart(2, '0'),
  name: FAMILY[i % FAMILY.length] + GIVEN[Math.floor(i / FAMILY.length)],
}));

// The starter quiz's key, written out here rather than read from the server: option indexes
// of the page and the points of each question (the fifth is free text, for the teacher).
const KEY = [
  { type: 'single', right: 1, points: 20 },
  { type: 'single', right: 0, points: 20 },
  { type: 'judge', right: 0, points: 20 },
  { type: 'multiple', right: [0, 2], points: 20 },
];

// The options student i ticks: a spread of right and wrong answers across the class.
function choices(i) {
  return [i % 4, (i >> 1) % 4, i % 2, [[0, 2], [0], [0, 2, 3], [2, 0]][i % 4]];
}

function expectedScore(picked) {
  return KEY.reduce((sum, question, q) => {
    const given = picked[q];
    const right = question.type === 'multiple'
      ? given.slice().sort().join() === question.right.slice().sort().join()
      : given === question.right;
    return sum + (right ? question.points : 0);
  }, 0);
}

const LETTERS = 'ABCD';
const JUDGE = ['正确', '错误'];
function answerTexts(picked) {
  return {
    q1: LETTERS[picked[0]], q2: LETTERS[picked[1]], q3: JUDGE[picked[2]],
    q4: picked[3].slice().sort().map((k) => LETTERS[k]).join(','), q5: '分母不变，分子相加',
  };
}

let site;
let studentOrigin;

// A request of the teacher, from the machine's teacher address: { status, headers, text }.
function asTeacher(method, pathname, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
    // The teacher's routes and reads are the teacher origin's; the students' the classroom's.
    const classroom = /^\/(api\/submit($|\?)|api\/student\/|j\/|我的课件)/.test(pathname);
    const request = http.request({ host: STUDENT_ADDRESS, port: classroom ? site.port : site.teacherPort, localAddress: TEACHER_ADDRESS, method: method,
      path: encodeURI(pathname), headers: payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {} }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, text: Buffer.concat(chunks).toString('utf8') }));
    });
    request.on('error', reject);
    request.end(payload);
  });
}

before(async () => {
  site = await Site.start({ bind: '0.0.0.0', serverArgs: ['--student-address', STUDENT_ADDRESS, '--pair'] });
  studentOrigin = site.origin;
  const saved = await asTeacher('POST', '/api/roster', { teacher: TEACHER, roster: ROSTER });
  assert.equal(saved.status, 200, saved.text);
});

after(async () => {
  if (site) await site.stop();
});

async function studentPage() {
  const context = await site.browser.newContext({ viewport: PHONE, isMobile: true, hasTouch: true, locale: 'zh-CN' });
  context.setDefaultTimeout(60000);
  // Thirty phones at once on a sanitizer build: the icon fonts are left out, nothing here reads them.
  await context.route(/\.(woff2?|ttf)(\?|$)/, (route) => route.abort());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push('script error: ' + error.message));
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(studentOrigin + encodeURI(QUIZ_PAGE), { waitUntil: 'domcontentloaded' });
  return { context, page, problems };
}

// Runs `work` for every item, a few at a time (a sanitizer build on a shared machine).
async function eachAtOnce(items, width, work) {
  const results = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await work(items[index], index);
    }
  }));
  return results;
}

function studentFetch(page, url) {
  return page.evaluate(async (address) => {
    const response = await fetch(address, { cache: 'no-store' });
    return { status: response.status, text: await response.text() };
  }, url);
}

test('30 phones sign in from the roster; the server scores them and keeps each one\'s results to itself', { timeout: 300000 }, async () => {
  const phones = await eachAtOnce(ROSTER, 10, async (student, i) => {
    const phone = await studentPage();
    const { page } = phone;
    // Every third student types the number with full-width digits, as a Chinese input method gives them.
    const search = page.locator('#tv-signin-search');
    await search.fill(i % 3 === 0 ? student.student_id.replace(/[0-9]/g, (d) => String.fromCharCode(0xff10 + Number(d))) : student.name.slice(0, 2));
    if (i === 1) await site.screenshot(page, 'class-join-picker-phone');
    await page.locator('#tv-signin-list .tv-signin-name', { hasText: student.name }).click();
    await page.getByRole('button', { name: '是我，确认' }).click();
    await page.locator('#tv-signed-in', { hasText: student.name }).waitFor();
    assert.equal(await page.inputValue('#student_id'), student.student_id);
    assert.equal(await page.locator('#tv-signin').count(), 0, 'the picker is gone');

    const picked = choices(i);
    if (i % 2 === 0) {
      // Through the page.
      for (let q = 0; q < 3; q += 1) await page.locator('#q' + q + '_' + picked[q]).check();
      for (const k of picked[3]) await page.locator('#q3_' + k).check();
      await page.fill('[name="q4"]', '分母不变，分子相加');
      await page.locator('#quizForm button[type="submit"]').click();
      await page.locator('#quizStatus.alert-success').waitFor();
    } else {
      // A forged request: full marks claimed, under a classmate's number and name.
      const classmate = ROSTER[(i + 1) % CLASS_SIZE];
      const reply = await page.evaluate(async (body) => {
        const response = await fetch('/api/submit', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        return { status: response.status, data: await response.json() };
      }, { teacher: TEACHER, activity_id: TASK, student_id: classmate.student_id, student_name: classmate.name,
        answers: answerTexts(picked), score: 100, total_score: 100, full_mark: 100, correct: [true, true, true, true, true] });
      assert.equal(reply.status, 201, JSON.stringify(reply.data));
      assert.equal(reply.data.student.student_id, student.student_id, 'the device answers as itself');
    }
    return phone;
  });

  // The stored records, read from the disk: one per student, under the roster's number and
  // name, with the score the test computes.
  const folder = path.join(site.baseDir, '我的课件', TEACHER, 'data', TASK);
  const stored = fs.readdirSync(folder).map((name) => JSON.parse(fs.readFileSync(path.join(folder, name), 'utf8')))
    .filter((record) => !record._sample);
  assert.equal(stored.length, CLASS_SIZE);
  ROSTER.forEach((student, i) => {
    const mine = stored.filter((record) => record.student_id === student.student_id);
    assert.equal(mine.length, 1, student.student_id);
    assert.equal(mine[0].student_name, student.name);
    assert.equal(mine[0].score, expectedScore(choices(i)), student.student_id + ' ' + JSON.stringify(mine[0].answers));
    assert.equal(mine[0].total_score, 80);
  });

  // The key: not in the page, and no spelling of its address fetches it.
  const { page } = phones[1];
  const html = await studentFetch(page, encodeURI(QUIZ_PAGE));
  assert.equal(html.status, 200);
  assert.ok(!/"answer"|同分母分数相加，分母不变|answer_key/.test(html.text.replace(/<!--[\s\S]*?-->/g, '')), 'the page holds no key');
  const folderPath = '/我的课件/' + TEACHER + '/' + TASK + '/';
  const spellings = [
    encodeURI(folderPath + 'answer_key.json'), encodeURI(folderPath + './answer_key.json'),
    encodeURI(folderPath + '../' + TASK + '/answer_key.json'), encodeURI(folderPath) + '%61nswer_key.json',
    encodeURI(folderPath) + 'answer_key.json%2e', encodeURI('/我的课件/' + TEACHER + '//' + TASK + '/answer_key.json'),
    '/api/templates/read?path=' + encodeURIComponent(TEACHER + '/' + TASK + '/answer_key.json'),
    '/api/templates/download?path=' + encodeURIComponent(TEACHER + '/' + TASK + '/answer_key.json'),
    '/api/templates/download?path=' + encodeURIComponent(TEACHER + '\\' + TASK + '\\answer_key.json'),
  ];
  for (const spelling of spellings) {
    const reply = await studentFetch(page, spelling);
    assert.ok(!reply.text.includes('同分母分数相加') && !reply.text.includes('"points"'), spelling + ' answered ' + reply.status);
  }

  // The private quiz: a student lists its own record only, the teacher all of them.
  const listing = JSON.parse((await studentFetch(page, '/api/submissions?' + new URLSearchParams({ teacher: TEACHER, activity_id: TASK }))).text);
  assert.deepEqual(listing.submissions.map((record) => record.student_id), [ROSTER[1].student_id]);
  assert.equal(listing.total, 1);
  const everything = JSON.parse((await asTeacher('GET', '/api/submissions?teacher=' + TEACHER + '&activity_id=' + TASK + '&limit=500')).text);
  assert.equal(everything.submissions.filter((record) => !record._sample).length, CLASS_SIZE);

  for (const phone of phones) {
    assert.deepEqual(phone.problems, []);
    await phone.context.close();
  }
});

test('the board: samples greyed and left out, projector mode without names, a join view with a short address', { timeout: 180000 }, async () => {
  // The teacher's browser is known by the cookie of its pairing.
  const code = /教师设备配对码: ([A-Z0-9]{6})/.exec(site.output())[1];
  // Pairing is done over HTTPS on the teacher's origin, where the board is opened too.
  const teacherOrigin = 'https://127.0.0.1:' + site.teacherPort;
  const board = await site.open(teacherOrigin + '/pair?code=' + code, { viewport: { width: 1366, height: 768 } });
  const { page } = board;
  try {
    await page.getByRole('button', { name: '确认配对' }).click();
    await page.waitForSelector('text=配对成功');
    await page.goto(teacherOrigin + encodeURI('/results.html?teacher=' + TEACHER + '&task=留言反馈'), { waitUntil: 'networkidle' });
    // A task holding only the starter's samples: listed greyed, counted nowhere, gone with one button.
    await page.waitForFunction(() => document.querySelectorAll('#latestList .tv-sample').length === 2);
    assert.equal(await page.textContent('#submitCount'), '0');
    assert.equal(await page.textContent('#studentCount'), '0');
    await page.click('#samplesBtn');
    await page.waitForFunction(() => document.getElementById('samplesBtn').hidden && !document.querySelector('#latestList .tv-sample'));
    const sampleTask = JSON.parse((await asTeacher('GET', '/api/submissions?teacher=' + TEACHER + '&activity_id=留言反馈')).text);
    assert.equal(sampleTask.total, 0);

    await page.selectOption('#taskSelect', TASK);
    await page.waitForFunction(() => document.getElementById('liveBadge').textContent.includes('实时更新'));
    await page.waitForFunction((n) => document.getElementById('studentCount').textContent === String(n), CLASS_SIZE);
    // The quiz's three samples are still there, and count in no figure.
    assert.equal(await page.textContent('#submitCount'), String(CLASS_SIZE));
    assert.ok(await page.locator('#samplesBtn').isVisible());
    assert.equal(await page.textContent('#missingCount'), '0');
    const mean = ROSTER.reduce((sum, _, i) => sum + expectedScore(choices(i)), 0) / CLASS_SIZE;
    assert.equal(await page.textContent('#scoreMean'), String(Math.round(mean * 10) / 10));

    // Projector mode: nothing on the screen names a student.
    await page.click('#projectorBtn');
    const shown = await page.evaluate(() => document.body.innerText);
    const named = ROSTER.filter((student) => shown.includes(student.name) || shown.includes(student.student_id));
    assert.deepEqual(named, [], 'names on the projected board');
    await site.screenshot(page, 'class-join-projector');

    // The join view: a QR code of the short address, which leads to the quiz.
    await page.click('#joinViewBtn');
    await page.locator('#joinView').waitFor({ state: 'visible' });
    const address = (await page.textContent('#joinAddress')).trim();
    // The address students reach: the classroom's, on the machine's network address.
    assert.match(address, new RegExp('^\\d+\\.\\d+\\.\\d+\\.\\d+:' + site.port + '/j/[1-9]\\d{3}$'));
    await page.addScriptTag({ path: JSQR });
    const scanned = await page.evaluate(() => {
      const canvas = document.querySelector('#joinQr canvas');
      const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const code = window.jsQR(image.data, image.width, image.height);
      return code ? code.data : null;
    });
    assert.equal(scanned, 'http://' + address);
    const jumped = await asTeacher('GET', new URL('http://' + address).pathname);
    assert.equal(jumped.status, 302);
    assert.equal(decodeURI(jumped.headers.location), QUIZ_PAGE);
    // Readable from the back of a room: a large code and large letters, all on the screen.
    for (const viewport of [{ width: 1366, height: 768 }, { width: 1920, height: 1080 }]) {
      await page.setViewportSize(viewport);
      await page.click('#joinClose');
      await page.click('#joinViewBtn');
      const sizes = await page.evaluate(() => {
        const qr = document.querySelector('#joinQr canvas').getBoundingClientRect();
        const text = document.getElementById('joinAddress');
        const box = text.getBoundingClientRect();
        return { qr: qr.height, font: parseFloat(getComputedStyle(text).fontSize), bottom: Math.max(box.bottom, qr.bottom), right: box.right };
      });
      assert.ok(sizes.qr >= viewport.height * 0.55, JSON.stringify(sizes));
      assert.ok(sizes.font >= viewport.height * 0.07, JSON.stringify(sizes));
      assert.ok(sizes.bottom <= viewport.height && sizes.right <= viewport.width, JSON.stringify(sizes));
      await site.screenshot(page, 'class-join-view-' + viewport.width);
    }
    await page.keyboard.press('Escape');
    await page.locator('#joinView').waitFor({ state: 'hidden' });
    await page.click('#projectorBtn');

    // One button removes the samples; the class's records stay.
    await page.click('#samplesBtn');
    await page.waitForFunction(() => document.getElementById('samplesBtn').hidden);
    const left = JSON.parse((await asTeacher('GET', '/api/submissions?teacher=' + TEACHER + '&activity_id=' + TASK + '&limit=500')).text);
    assert.equal(left.total, CLASS_SIZE);
    assert.ok(left.submissions.every((record) => !record._sample));
    assert.deepEqual(board.problems, []);
  } finally {
    await board.context.close();
  }
});
