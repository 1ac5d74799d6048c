// The teacher's browser tools against tavrin-server and tavrin-fake-provider: the settings
// page, AI chat with an attachment, page generation (built in and through an outside AI),
// picture editing, video, speech, voice styles and page localizing.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Site, PHONE, DESKTOP } = require('./harness');

let site;

before(async () => {
  site = await Site.start({ withFake: true });
  assert.equal((await site.request('GET', '/js/common.js.js')).status, 200, 'front-end file serving (GET /<path>)');
});

after(async () => {
  if (site) await site.stop();
});

// A short mono 16-bit WAV: a tone that glides, with a pause, so that pitch and pauses can be measured.
function speechLikeWav() {
  const rate = 16000;
  const samples = rate * 3;
  const data = Buffer.alloc(samples * 2);
  let phase = 0;
  for (let i = 0; i < samples; i += 1) {
    const t = i / rate;
    const voiced = (t % 1) < 0.7;
    phase += 2 * Math.PI * (160 + 40 * Math.sin(2 * Math.PI * t)) / rate;
    const value = voiced ? Math.sin(phase) * 0.5 * 32767 : 0;
    data.writeInt16LE(Math.round(value), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

async function openTool(tab, viewport) {
  const opened = await site.open('/tavrinai.html#' + tab, { viewport: viewport || DESKTOP, allow: [site.fakeUrl] });
  await opened.page.waitForSelector('#tab-' + tab + '.active.show');
  return opened;
}

test('settings page shows masked keys and saves a new key, which comes back masked', { timeout: 120000 }, async (t) => {
  await site.assertRoutes([['GET', '/api/ai/config'], ['POST', '/api/ai/config']]);
  const { page, context, problems } = await site.open('/ai_config.html', { viewport: DESKTOP });
  try {
    await page.waitForFunction(() => document.querySelector('#text_model_key_state').textContent.includes('****'));
    assert.equal(await page.textContent('#text_model_key_state'), '当前密钥：****0000');
    assert.equal(await page.inputValue('#text_model_api_key'), '', 'the masked key is never put into the field');
    assert.equal(await page.inputValue('#image_model_base_url'), site.fakeUrl + '/v1');

    await page.click('#saveBtn');
    await page.waitForSelector('#status.alert-info');
    assert.match(await page.textContent('#status'), /没有修改任何内容/);

    await page.fill('#image_model_api_key', 'sk-brand-new-image-key-4321');
    await page.fill('#image_model_model', 'fake-image-2');
    await page.click('#saveBtn');
    await page.waitForSelector('#status.alert-success');
    assert.match(await page.textContent('#status'), /配置已保存/);
    assert.equal(await page.textContent('#image_model_key_state'), '当前密钥：****4321');
    assert.equal(await page.inputValue('#image_model_api_key'), '');
    assert.equal(await page.textContent('#text_model_key_state'), '当前密钥：****0000', 'other keys unchanged');
    const ini = fs.readFileSync(path.join(site.baseDir, 'config.ini'), 'utf8');
    assert.ok(ini.includes('sk-brand-new-image-key-4321'));
    assert.ok(ini.includes('sk-e2e-text-0000'), 'an untouched key stays as it was');
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'ai_config-after-save-desktop');

    await page.reload({ waitUntil: 'networkidle' });
    assert.equal(await page.textContent('#image_model_key_state'), '当前密钥：****4321');
    assert.equal(await page.inputValue('#image_model_model'), 'fake-image-2');
  } finally {
    await context.close();
  }
});

test('settings page explains a refusal for another machine', { timeout: 60000 }, async (t) => {
  await site.assertRoutes([['GET', '/api/ai/config']]);
  const { page, context } = await site.open('/ai_config.html', { viewport: PHONE, allow: ['/api/ai/config'] });
  try {
    // Stands in for a request from a student's phone, which the server refuses.
    await page.route('**/api/ai/config', (route) => route.request().method() === 'POST'
      ? route.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ success: false, message: '只允许在本机修改配置' }) })
      : route.continue());
    await page.fill('#text_model_model', 'other-model');
    await page.click('#saveBtn');
    await page.waitForSelector('#status.alert-danger');
    assert.match(await page.textContent('#status'), /保存被拒绝：只允许在本机修改配置/);
    await site.screenshot(page, 'ai_config-refused-phone');
  } finally {
    await context.close();
  }
});

test('chat with an attachment shows the answer and keeps the conversation', { timeout: 180000 }, async (t) => {
  await site.assertRoutes([['POST', '/api/chat/completions']]);
  const { page, context, problems } = await openTool('chat', PHONE);
  try {
    await page.setInputFiles('#chatFiles', [{ name: '课文.txt', mimeType: 'text/plain', buffer: Buffer.from('春天来了，小草绿了。') }]);
    await page.waitForSelector('.tv-attach-chip');
    await page.fill('#chatInput', '请根据附件出一道题');
    await page.click('#chatSend');
    await page.waitForSelector('.tv-bubble-ai:not(:has-text("思考中")), .tv-bubble-error', { timeout: 150000 });
    assert.equal(await page.locator('.tv-bubble-error').count(), 0, await page.textContent('#chatLog'));
    const answer = (await page.textContent('.tv-bubble-ai')).trim();
    assert.ok(answer.length > 0, 'an answer is shown');
    assert.match(await page.textContent('.tv-bubble-user'), /课文\.txt/);
    assert.equal(await page.locator('.tv-attach-chip').count(), 0, 'attachments are cleared after sending');

    // A second turn goes out with the history (JSON form) and is answered too.
    await page.fill('#chatInput', '再出一道');
    await page.click('#chatSend');
    await page.waitForFunction(() => document.querySelectorAll('.tv-bubble-ai').length === 2 &&
      !document.querySelector('.tv-bubble-ai:last-child').textContent.includes('思考中'), null, { timeout: 150000 });
    assert.equal(await page.locator('.tv-bubble-error').count(), 0);
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'tavrinai-chat-answered-phone');
  } finally {
    await context.close();
  }
});

test('chat answers are rendered as Markdown with anything executable removed', { timeout: 60000 }, async (t) => {
  const { page, context, problems } = await openTool('chat', DESKTOP);
  try {
    // Stands in for a model whose answer carries markup: it must be shown, not run.
    const answer = '**重点**：分数\n\n- 第一条\n\n<img src="x-e2e.png" onerror="window.__xss=1"><script>window.__xss=2</script>' +
      '[链接](javascript:window.__xss=3)';
    await page.route('**/api/chat/completions', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ reply: answer }) }));
    await page.fill('#chatInput', '总结一下');
    await page.click('#chatSend');
    await page.waitForSelector('.tv-bubble-ai strong');
    assert.equal(await page.textContent('.tv-bubble-ai strong'), '重点');
    assert.equal(await page.locator('.tv-bubble-ai li').count(), 1);
    assert.equal(await page.locator('.tv-bubble-ai script, .tv-bubble-ai [onerror]').count(), 0);
    const href = await page.locator('.tv-bubble-ai a').getAttribute('href').catch(() => null);
    assert.ok(!href || !href.startsWith('javascript:'), 'no script link: ' + href);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // A failure of the route is shown as an error bubble with the server's text.
    await page.unroute('**/api/chat/completions');
    await page.route('**/api/chat/completions', (route) => route.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ error: 'API错误: 401 - 密钥无效' }) }));
    await page.fill('#chatInput', '再试一次');
    await page.click('#chatSend');
    await page.waitForSelector('.tv-bubble-error');
    assert.match(await page.textContent('.tv-bubble-error'), /API错误: 401 - 密钥无效/);
    // The harmless picture left by the cleaning and the 401 are expected; no script may fail.
    assert.deepEqual(problems.filter((p) => p.startsWith('script error')), []);
  } finally {
    await context.close();
  }
});

test('page generation saves a page below the courseware root and opens it', { timeout: 240000 }, async (t) => {
  await site.assertRoutes([['POST', '/api/web/generate']]);
  const { page, context, problems } = await openTool('web', DESKTOP);
  try {
    await page.fill('#webPrompt', '生成一个课堂签到页面，学生输入学号签到');
    await page.fill('#webFolder', 'teach/AI签到');
    await page.click('#webGo');
    await page.waitForSelector('#webResult:not([hidden]), #webStatus.alert-danger', { timeout: 200000 });
    assert.match(await page.textContent('#webStatus'), /网页生成完成/);
    const href = await page.getAttribute('#webOpen', 'href');
    assert.ok(decodeURI(href).startsWith('/我的课件/teach/AI签到/web_交互网页_'), href);
    const files = fs.readdirSync(path.join(site.baseDir, '我的课件', 'teach', 'AI签到'));
    assert.equal(files.length, 1);
    assert.match(files[0], /^web_交互网页_\d{8}_\d{6}\.html$/);
    assert.deepEqual(problems.filter((p) => !p.includes('favicon')), []);
    await site.screenshot(page, 'tavrinai-web-generated-desktop');
  } finally {
    await context.close();
  }
  const saved = fs.readdirSync(path.join(site.baseDir, '我的课件', 'teach', 'AI签到'))[0];
  const opened = await site.open('/我的课件/teach/AI签到/' + saved, { viewport: PHONE, allow: ['favicon'] });
  try {
    assert.equal(opened.response.status(), 200);
    assert.ok((await opened.page.content()).includes('<html'), 'the saved page opens');
  } finally {
    await opened.context.close();
  }
});

test('outside-AI page: the prompt carries the template, a pasted page is saved and opened', { timeout: 120000 }, async (t) => {
  await site.assertRoutes([['GET', '/api/deepseek-info'], ['POST', '/api/templates/upload']]);
  const { page, context, problems } = await site.open('/deepseek.html', { viewport: DESKTOP });
  try {
    await page.waitForFunction(() => document.querySelector('#prompt').value.includes('数据中台接口规范'));
    await page.selectOption('#pageType', 'report');
    const prompt = await page.inputValue('#prompt');
    assert.ok(prompt.includes('【页面类型】\n数据分析看板'), 'the page type is filled in');
    assert.ok(prompt.includes('用户具体要求：\n请生成一个数据统计分析页面'), 'the request is filled in');
    assert.ok(!prompt.includes('{{prompt}}') && !prompt.includes('{{page_type}}'));
    await page.click('#copyBtn');
    await page.waitForSelector('.tv-toast');

    const html = '<!DOCTYPE html><html lang="zh-CN"><head><meta charset="UTF-8"><link rel="icon" href="/data/logo.png"><title>外部AI测试</title></head>' +
      '<body><h1 id="made">外部AI写的页面</h1></body></html>';
    await page.fill('#html', '好的，这是页面：\n```html\n' + html + '\n```');
    await page.fill('#folder', 'teach/外部AI');
    await page.fill('#fileName', '签到表');
    const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#saveBtn')]);
    await popup.waitForLoadState('networkidle');
    assert.equal(await popup.textContent('#made'), '外部AI写的页面');
    assert.equal(decodeURI(new URL(popup.url()).pathname), '/我的课件/teach/外部AI/签到表.html');
    const saved = fs.readFileSync(path.join(site.baseDir, '我的课件', 'teach', '外部AI', '签到表.html'), 'utf8');
    assert.equal(saved, html, 'saved from the first "<" without the closing fence');
    assert.match(await page.textContent('#savedBox'), /网页已保存/);
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'deepseek-saved-desktop');
  } finally {
    await context.close();
  }
});

test('picture editing shows the reworked picture', { timeout: 180000 }, async (t) => {
  await site.assertRoutes([['POST', '/api/images/edit']]);
  const { page, context, problems } = await openTool('image', DESKTOP);
  try {
    await page.waitForFunction(() => document.querySelector('#imageSettings').textContent.includes('图像模型'));
    assert.match(await page.textContent('#imageSettings'), /fake-image/);
    await page.setInputFiles('#imageFile', path.join(__dirname, '..', '..', 'resources', 'web', 'img', 'j.png'));
    await page.fill('#imagePrompt', '改成卡通风格');
    for (let round = 0; round < 2; round += 1) {
      // The fake answers alternately with an address and with Base64 data.
      await page.click('#imageGo');
      await page.waitForSelector('#imageStatus.alert-success, #imageStatus.alert-danger', { timeout: 150000 });
      assert.match(await page.textContent('#imageStatus'), /图片修改完成/);
      await page.waitForFunction(() => document.querySelector('#imageOut').complete && document.querySelector('#imageOut').naturalWidth > 0);
      await page.evaluate(() => { document.querySelector('#imageStatus').className = 'alert tv-status'; });
    }
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'tavrinai-image-edited-desktop');
  } finally {
    await context.close();
  }
});

test('video generation polls the task and shows the player', { timeout: 240000 }, async (t) => {
  await site.assertRoutes([['POST', '/api/video/text-to-video'], ['GET', '/api/video/status/x']]);
  const { page, context, problems } = await openTool('video', PHONE);
  try {
    await page.fill('#videoPrompt', '种子发芽的延时摄影');
    await page.click('#videoGo');
    await page.waitForSelector('#videoStatus.alert-success, #videoStatus.alert-danger', { timeout: 200000 });
    assert.match(await page.textContent('#videoStatus'), /视频生成完成/);
    assert.ok((await page.getAttribute('#videoPlayer', 'src')).length > 0);
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'tavrinai-video-done-phone');
  } finally {
    await context.close();
  }
});

test('speech is generated and playable', { timeout: 180000 }, async (t) => {
  await site.assertRoutes([['GET', '/api/tts/styles'], ['POST', '/api/tts/generate']]);
  const { page, context, problems } = await openTool('speech', DESKTOP);
  try {
    await page.waitForFunction(() => document.querySelectorAll('#ttsStyle option').length >= 6);
    await page.fill('#ttsText', '同学们好');
    await page.click('#ttsGo');
    await page.waitForSelector('#ttsStatus.alert-success, #ttsStatus.alert-danger', { timeout: 150000 });
    const status = await page.textContent('#ttsStatus');
    assert.match(status, /语音已生成/);
    assert.ok((await page.getAttribute('#ttsAudio', 'src')).startsWith('blob:'));
    assert.deepEqual(problems.filter((p) => !p.includes('/api/tts/generate')), []);
  } finally {
    await context.close();
  }
});

test('a voice style is extracted from a recording, saved and offered for speech', { timeout: 180000 }, async (t) => {
  await site.assertRoutes([['POST', '/api/voice/clone/extract'], ['POST', '/api/voice/clone/save-style'], ['GET', '/api/tts/styles']]);
  const { page, context, problems } = await openTool('voice', DESKTOP);
  try {
    await page.setInputFiles('#voiceFile', { name: '我的声音.wav', mimeType: 'audio/wav', buffer: speechLikeWav() });
    await page.click('#voiceExtract');
    await page.waitForSelector('#voiceStatus.alert-success, #voiceStatus.alert-danger', { timeout: 150000 });
    assert.match(await page.textContent('#voiceStatus'), /已提取声音特征/, await page.textContent('#voiceStatus'));
    assert.match(await page.textContent('#voiceFeatures'), /平均音高/);
    await page.fill('#voiceName', 'E2E老师');
    await page.click('#voiceSave');
    await page.waitForSelector('#voiceStatus:has-text("已保存")');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#ttsStyle option')).some((o) => o.textContent.includes('E2E老师')));
    assert.ok(fs.existsSync(path.join(site.baseDir, '我的课件', 'speech', 'styles', 'E2E老师', 'features.json')));
    assert.deepEqual(problems, []);
    await site.screenshot(page, 'tavrinai-voice-saved-desktop');
  } finally {
    await context.close();
  }
});

test('page localizing refuses to browse this server and offers the single-file option', { timeout: 240000 }, async (t) => {
  await site.assertRoutes([['POST', '/api/web2local/convert']]);
  const { page, context, problems } = await openTool('web2local', DESKTOP);
  try {
    assert.ok(await page.isVisible('#w2lSingle'), 'the single-file box is offered');
    await page.fill('#w2lUrl', site.origin + '/%3Cimg%20src=x%20onerror=alert(1)%3E');
    await page.fill('#w2lOut', 'localpage/留言板');
    await page.click('#w2lGo');
    await page.waitForSelector('#w2lStatus.alert-success, #w2lStatus.alert-danger', { timeout: 200000 });
    assert.match(await page.textContent('#w2lStatus'), /不能转换本机地址/, await page.textContent('#w2lStatus'));
    assert.ok(!fs.existsSync(path.join(site.baseDir, '我的课件', 'localpage', '留言板', 'index.html')));
    assert.deepEqual(problems.filter((problem) => !/400/.test(problem)), []);
    await site.screenshot(page, 'tavrinai-web2local-refused-desktop');
  } finally {
    await context.close();
  }
});
