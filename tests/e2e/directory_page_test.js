// The courseware directory page in a real browser: it renders the tree of "/api/tree",
// expands, collapses and searches it, draws the page's address as a QR code that reads back
// exactly, refuses the QR code for a page opened from a file; and a page below a teacher's
// task folder stores a JSON and a multipart submission that the listing returns.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Site, SOURCE_DIR } = require('./harness');

const jsQR = require(path.join(SOURCE_DIR, 'node_modules', 'jsqr'));

const FIXTURE = {
  'e2e树/index.html': '<h1>root</h1>',
  'e2e树/课程A/index.html': '<h1>A</h1>',
  'e2e树/课程A/第一课.html': '<h1>1</h1>',
  'e2e树/课程A/深层/练习.htm': '<h1>deep</h1>',
  'e2e树/普通/notes.html': '<h1>notes</h1>',
  'e2e树/普通/data/hidden.html': 'hidden',
};

// Posts both forms of submission from inside the page, the way a generated page does, and
// lists them again.
const SUBMIT_PAGE = `<!doctype html><meta charset="utf-8"><title>submit</title>
<script>
async function runSubmissions() {
  const segments = decodeURIComponent(location.pathname).split('/');
  const teacher = segments[2];
  const task = segments[segments.length - 2];
  const json = await fetch('/api/submit', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ teacher: teacher, activity_id: task, student_id: '张三', answer: '选项A' })
  });
  const form = new FormData();
  form.append('teacher', teacher);
  form.append('activity_id', task);
  form.append('student_id', '李四');
  form.append('data', JSON.stringify({ comment: '我的作业' }));
  form.append('files', new Blob(['hello'], { type: 'text/plain' }), '作业.txt');
  const multipart = await fetch('/api/submit', { method: 'POST', body: form });
  const listing = await fetch('/api/submissions?teacher=' + encodeURIComponent(teacher) +
    '&activity_id=' + encodeURIComponent(task));
  return { json: json.status, multipart: multipart.status, list: await listing.json() };
}
</script>`;

let site;

before(async () => {
  site = await Site.start();
  const root = path.join(site.baseDir, '我的课件');
  for (const [relative, content] of Object.entries(FIXTURE)) {
    fs.mkdirSync(path.dirname(path.join(root, relative)), { recursive: true });
    fs.writeFileSync(path.join(root, relative), content);
  }
  fs.mkdirSync(path.join(root, 'e2e树', '空文件夹'), { recursive: true });
  fs.mkdirSync(path.join(root, 'e2e老师', '活动一'), { recursive: true });
  fs.writeFileSync(path.join(root, 'e2e老师', '活动一', 'submit.html'), SUBMIT_PAGE);
});

after(async () => {
  if (site) await site.stop();
});

// The tree node (li) whose own label is exactly `name`.
function row(page, name) {
  return page.locator('#fileTree li.tree-node', {
    has: page.locator(':scope > .tree-row > .label > a', { hasText: new RegExp('^' + name + '$') }),
  }).first();
}

async function openDirectoryPage() {
  const opened = await site.open('/我的课件/e2e树');
  await opened.page.waitForSelector('#fileTree li.tree-node');
  return opened;
}

test('renders the whole tree with links built from the names', async () => {
  const { page, context, problems } = await openDirectoryPage();
  assert.equal(await page.title(), '我的课件/e2e树');
  assert.equal(await page.locator('#searchInput').getAttribute('placeholder'), '搜索文件...');
  const top = row(page, 'e2e树');
  assert.ok(await top.isVisible());
  assert.equal(decodeURI(await top.locator(':scope > .tree-row a').getAttribute('href')), '/我的课件/e2e树/index.html');
  assert.equal(await top.locator(':scope > .tree-row .index-mark').textContent(), '(index.html)');
  assert.equal(decodeURI(await row(page, '普通').locator(':scope > .tree-row a').getAttribute('href')), '/我的课件/e2e树/普通');
  assert.equal(decodeURI(await row(page, '第一课.html').locator('a').getAttribute('href')), '/我的课件/e2e树/课程A/第一课.html');
  assert.equal(await row(page, '第一课.html').locator('a').getAttribute('target'), '_blank');
  // Nested lists start collapsed; reserved folders are not shown; an empty folder has no
  // visible arrow.
  assert.equal(await row(page, '课程A').isVisible(), false);
  assert.equal(await page.locator('#fileTree a', { hasText: 'hidden.html' }).count(), 0);
  assert.equal(await row(page, '空文件夹').locator('.arrow').evaluate((e) => getComputedStyle(e).visibility), 'hidden');
  assert.deepEqual(problems, []);
  await context.close();
});

test('arrows, expand all and collapse all', async () => {
  const { page, context } = await openDirectoryPage();
  await row(page, 'e2e树').locator(':scope > .tree-row > .arrow').click();
  assert.ok(await row(page, '课程A').isVisible());
  assert.equal(await row(page, '第一课.html').isVisible(), false);
  await page.getByRole('button', { name: '全部展开' }).click();
  assert.ok(await row(page, '练习.htm').isVisible());
  await page.waitForTimeout(300);
  const turned = await row(page, '课程A').locator(':scope > .tree-row > .arrow').evaluate((e) => getComputedStyle(e).transform);
  assert.notEqual(turned, 'none');
  await page.getByRole('button', { name: '全部折叠' }).click();
  assert.equal(await row(page, '课程A').isVisible(), false);
  assert.ok(await row(page, 'e2e树').isVisible());
  await context.close();
});

test('search finds folders with an index page through the marker', async () => {
  const { page, context } = await openDirectoryPage();
  await page.fill('#searchInput', '  INDEX ');
  assert.ok(await row(page, 'e2e树').isVisible());
  assert.ok(await row(page, '课程A').isVisible());
  assert.equal(await row(page, '第一课.html').isVisible(), false);
  assert.equal(await row(page, 'notes.html').isVisible(), false);
  await page.fill('#searchInput', '练习');
  assert.ok(await row(page, '练习.htm').isVisible());
  assert.ok(await row(page, '深层').isVisible());
  assert.equal(await row(page, '第一课.html').isVisible(), false);
  await page.fill('#searchInput', '');
  assert.equal(await row(page, '课程A').isVisible(), false);
  assert.ok(await row(page, 'e2e树').isVisible());
  await context.close();
});

test('the QR dialog draws the page address, Chinese included, at 200 px', async () => {
  const { page, context, problems } = await openDirectoryPage();
  await page.click('#qrBtn');
  await page.waitForSelector('#qrBox canvas');
  assert.equal(await page.locator('#qrModal').evaluate((e) => getComputedStyle(e).display), 'flex');
  const address = await page.evaluate(() => location.href);
  assert.match(address, /%E6%88%91/);
  assert.equal(await page.locator('#qrUrl').textContent(), address);
  const pixels = await page.evaluate(() => {
    const canvas = document.querySelector('#qrBox canvas');
    // Decode from a copy with a white margin, as a camera would see it on the white dialog.
    const copy = document.createElement('canvas');
    copy.width = canvas.width + 40;
    copy.height = canvas.height + 40;
    const drawing = copy.getContext('2d');
    drawing.fillStyle = '#ffffff';
    drawing.fillRect(0, 0, copy.width, copy.height);
    drawing.drawImage(canvas, 20, 20);
    const data = drawing.getImageData(0, 0, copy.width, copy.height);
    return { width: canvas.width, height: canvas.height, w: copy.width, h: copy.height, data: Array.from(data.data) };
  });
  assert.equal(pixels.width, 200);
  assert.equal(pixels.height, 200);
  const decoded = jsQR(Uint8ClampedArray.from(pixels.data), pixels.w, pixels.h);
  assert.ok(decoded, 'the QR code can be read');
  assert.equal(decoded.data, address);
  // The script encodes non-ASCII text as UTF-8 without a byte-order mark.
  const chinese = 'http://192.168.1.5:8000/我的课件/teach/课堂 😀';
  const drawn = await page.evaluate((text) => {
    const box = document.createElement('div');
    document.body.appendChild(box);
    new QRCode(box, { text: text, width: 200, height: 200, correctLevel: QRCode.CorrectLevel.M });
    const canvas = box.querySelector('canvas');
    const copy = document.createElement('canvas');
    copy.width = copy.height = 240;
    const drawing = copy.getContext('2d');
    drawing.fillStyle = '#ffffff';
    drawing.fillRect(0, 0, 240, 240);
    drawing.drawImage(canvas, 20, 20);
    box.remove();
    return Array.from(drawing.getImageData(0, 0, 240, 240).data);
  }, chinese);
  const read = jsQR(Uint8ClampedArray.from(drawn), 240, 240);
  assert.ok(read, 'the Chinese QR code can be read');
  assert.equal(read.data, chinese);
  await page.getByRole('button', { name: '关闭' }).click();
  assert.equal(await page.locator('#qrModal').evaluate((e) => getComputedStyle(e).display), 'none');
  await page.click('#qrBtn');
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('#qrModal').evaluate((e) => getComputedStyle(e).display), 'none');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a page opened from a file refuses the QR code', async () => {
  const html = await (await fetch(site.url('/我的课件/e2e树/普通'))).text();
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-file-')), 'page.html');
  fs.writeFileSync(file, html);
  const context = await site.browser.newContext();
  const page = await context.newPage();
  const messages = [];
  page.on('dialog', async (dialog) => {
    messages.push(dialog.message());
    await dialog.accept();
  });
  await page.goto('file://' + file);
  await page.click('#qrBtn');
  assert.deepEqual(messages, ['请通过软件内的「http网站地址」按钮打开首页后，再生成二维码。']);
  assert.equal(await page.locator('#qrModal').evaluate((e) => getComputedStyle(e).display), 'none');
  await context.close();
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
});

test('a failed tree load is reported in red', async () => {
  const context = await site.browser.newContext();
  const page = await context.newPage();
  await page.route('**/api/tree', (route) => route.fulfill({ status: 500, body: 'boom' }));
  await page.goto(site.url('/我的课件/e2e树'));
  const failure = page.locator('#fileTree .load-error');
  await failure.waitFor();
  assert.equal(await failure.textContent(), '加载目录失败');
  assert.equal(await failure.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 0, 0)');
  await context.close();
});

test('a task page stores a JSON and a multipart submission and lists both', async () => {
  const { page, context, problems } = await site.open('/我的课件/e2e老师/活动一/submit.html');
  const result = await page.evaluate(() => runSubmissions());
  assert.equal(result.json, 201);
  assert.equal(result.multipart, 201);
  assert.equal(result.list.success, true);
  assert.equal(result.list.total, 2);
  const byStudent = Object.fromEntries(result.list.submissions.map((record) => [record.student_id, record]));
  assert.equal(byStudent['张三'].answer, '选项A');
  assert.equal(byStudent['李四'].comment, '我的作业');
  assert.equal(byStudent['李四']._files.length, 1);
  assert.equal(byStudent['李四']._files[0].original_name, '作业.txt');
  const upload = await fetch(site.origin + byStudent['李四']._files[0].url.split('/').map(encodeURIComponent).join('/'));
  assert.equal(upload.status, 200);
  assert.equal(await upload.text(), 'hello');
  assert.deepEqual(problems, []);
  await context.close();
});
