// Every shipped page loads in Chromium without a console error or a failed request, at phone
// and desktop width; a screenshot of each goes to <build>/e2e-screenshots for review.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Site, PHONE, DESKTOP, SOURCE_DIR } = require('./harness');

const TREE = ['GET', '/api/tree'];
const SUBMISSIONS = ['GET', '/api/submissions'];
const PAGES = [
  { name: 'index', path: '/', routes: [TREE], text: '课堂网页' },
  { name: 'ai_config', path: '/ai_config.html', routes: [['GET', '/api/ai/config']], text: '文本模型' },
  { name: 'tavrinai', path: '/tavrinai.html', routes: [['GET', '/api/ai/config'], ['GET', '/api/tts/styles'], TREE], text: 'AI 工具箱' },
  { name: 'deepseek', path: '/deepseek.html', routes: [['GET', '/api/deepseek-info'], TREE], text: '外部AI生成网页' },
  { name: 'teach-home', path: '/我的课件/teach/index.html', routes: [], text: '课堂任务' },
  { name: 'message-board', path: '/我的课件/teach/留言反馈/课堂留言板.html', routes: [SUBMISSIONS], text: '全班留言' },
  { name: 'quiz', path: '/我的课件/teach/随堂测验/随堂测验.html', routes: [], text: '提交答案' },
  { name: 'quiz-report', path: '/我的课件/teach/随堂测验/学情报告.html', routes: [SUBMISSIONS], text: '每题作答', lands: '/results.html' },
  { name: 'homework-upload', path: '/我的课件/teach/作业上传/作业提交.html', routes: [SUBMISSIONS], text: '提交作业' },
  { name: 'homework-view', path: '/我的课件/teach/作业上传/作业查看.html', routes: [SUBMISSIONS], text: '每题作答', lands: '/results.html' },
  { name: 'word-cloud', path: '/我的课件/我的课程/课堂词云/头脑风暴.html', routes: [SUBMISSIONS], text: '全班词云' },
  { name: 'quiz-editor', path: '/我的课件/我的课程/页面模板/测验编辑器.html', routes: [], text: '保存为测验网页', lands: '/quiz_editor.html' },
  { name: 'quiz-editor-tool', path: '/quiz_editor.html', routes: [['GET', '/api/tasks']], text: '保存为测验网页' },
  { name: 'page-template', path: '/我的课件/我的课程/页面模板/交互页面模板.html', routes: [SUBMISSIONS], text: '最近的提交' },
  { name: 'results-board', path: '/results.html', routes: [['GET', '/api/tasks'], SUBMISSIONS], text: '每题作答' },
];
const TOOL_TABS = ['image', 'speech', 'voice', 'video', 'web', 'web2local'];

const JSQR = path.join(SOURCE_DIR, 'node_modules', 'jsqr', 'dist', 'jsQR.js');

let site;

before(async () => {
  site = await Site.start();
  assert.equal((await site.request('GET', '/js/common.js.js')).status, 200, 'front-end file serving (GET /<path>)');
  assert.equal((await site.request('GET', '/我的课件/teach/index.html')).status, 200, 'courseware file serving (GET /我的课件/<path>)');
  assert.ok(fs.existsSync(JSQR), 'node_modules/jsqr is installed by scripts/setup');
});

after(async () => {
  if (site) await site.stop();
});

for (const entry of PAGES) {
  test('page ' + entry.name + ' loads cleanly at phone and desktop width', { timeout: 120000 }, async (t) => {
    await site.assertRoutes(entry.routes);
    for (const [label, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
      const { page, context, problems, response } = await site.open(entry.path, { viewport });
      try {
        assert.equal(response.status(), 200);
        // The courseware's teacher pages lead to the teacher's own tools on the teacher origin.
        if (entry.lands) {
          await page.waitForURL((url) => url.pathname === entry.lands);
          assert.equal(new URL(page.url()).port, String(site.teacherPort), entry.name);
          await page.waitForLoadState('networkidle');
        }
        await page.waitForTimeout(400);
        assert.deepEqual(problems, [], entry.name + ' at ' + label + ' width');
        const body = await page.textContent('body');
        assert.ok(body.includes(entry.text), entry.name + ' shows "' + entry.text + '"');
        // Nothing but our own server is asked for anything, so the page works without internet.
        const foreign = await page.evaluate(() => performance.getEntriesByType('resource')
          .map((item) => item.name).filter((name) => !name.startsWith(location.origin)));
        assert.deepEqual(foreign, [], entry.name + ' loads only from this server');
        await site.screenshot(page, entry.name + '-' + label);
      } finally {
        await context.close();
      }
    }
  });
}

test('the home page shows a QR code of its own address', { timeout: 60000 }, async (t) => {
  const reader = JSQR;
  const { page, context } = await site.open('/', { viewport: PHONE });
  try {
    await page.addScriptTag({ path: reader });
    const text = await page.evaluate(() => {
      const canvas = document.querySelector('#qrcode canvas');
      const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const code = window.jsQR(image.data, image.width, image.height);
      return code ? code.data : null;
    });
    assert.equal(text, site.origin + '/');
    assert.equal(await page.textContent('#siteUrl'), site.origin + '/（这是本机地址，学生请用电脑的局域网 IP 地址访问）');
  } finally {
    await context.close();
  }
});

test('a classroom page shows its own address as a QR code for phones', { timeout: 60000 }, async (t) => {
  const reader = JSQR;
  const address = '/我的课件/teach/随堂测验/随堂测验.html';
  const { page, context, problems } = await site.open(address, { viewport: PHONE });
  try {
    await page.click('#qrBtn');
    await page.waitForSelector('#tv-qr-modal canvas');
    await page.addScriptTag({ path: reader });
    const text = await page.evaluate(() => {
      const canvas = document.querySelector('#tv-qr-modal canvas');
      const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const code = window.jsQR(image.data, image.width, image.height);
      return code ? code.data : null;
    });
    assert.equal(decodeURI(text), site.origin + address);
    await site.screenshot(page, 'quiz-qr-dialog-phone');
    await page.click('#tv-qr-modal button');
    assert.equal(await page.isVisible('#tv-qr-modal'), false);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('report figures use the Arial-metric font shipped as /webfonts/arial.ttf', { timeout: 60000 }, async (t) => {
  const { page, context, problems } = await site.open('/results.html?teacher=teach&task=' + encodeURIComponent('随堂测验'), { viewport: DESKTOP });
  try {
    await page.waitForFunction(() => document.getElementById('liveBadge').textContent.includes('实时更新'));
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check('28px "Tavrin Arial"')), 'the font face is loaded');
    const face = await page.evaluate(() => [...document.fonts].filter((item) => item.family.includes('Tavrin Arial')).map((item) => item.status));
    assert.deepEqual(face, ['loaded']);
    const font = await site.request('GET', '/webfonts/arial.ttf');
    assert.equal(font.status, 200);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('every tab of the AI tools page renders without errors', { timeout: 120000 }, async (t) => {
  await site.assertRoutes([['GET', '/api/ai/config'], ['GET', '/api/tts/styles'], TREE]);
  for (const [label, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
    const { page, context, problems } = await site.open('/tavrinai.html', { viewport });
    try {
      for (const tab of TOOL_TABS) {
        await page.click('#nav-' + tab);
        await page.waitForSelector('#tab-' + tab + '.active.show');
        await site.screenshot(page, 'tavrinai-' + tab + '-' + label);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  }
});
