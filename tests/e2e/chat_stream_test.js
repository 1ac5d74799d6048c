// The streamed AI chat of the tools page against tavrin-server: an answer with formulas and code
// arrives piece by piece and is rendered, a conversation comes back after a reload and can be
// deleted, and the stop button ends an answer that is still being written, down to the
// provider's request.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { Site, PHONE } = require('./harness');

const WIDE = { width: 1280, height: 900 };

let site;

before(async () => {
  site = await Site.start({ withFake: true });
});

after(async () => {
  if (site) await site.stop();
});

async function openChat(viewport) {
  const opened = await site.open('/tavrinai.html#chat', { viewport: viewport, allow: [site.fakeUrl] });
  await opened.page.waitForSelector('#tab-chat.active.show');
  return opened;
}

// Sends a message and waits until its answer is complete (copy button shown) or failed.
async function ask(page, text) {
  const streamed = page.waitForResponse((response) => response.url().endsWith('/api/chat/completions'));
  await page.fill('#chatInput', text);
  await page.click('#chatSend');
  const response = await streamed;
  await page.waitForSelector('.tv-bubble-ai:last-child .tv-answer-tools, .tv-bubble-error', { timeout: 120000 });
  return response;
}

for (const [label, viewport] of [['1280', WIDE], ['390', PHONE]]) {
  test('a streamed answer renders its formulas and code and is kept after a reload (' + label + ')', { timeout: 240000 }, async () => {
    await site.assertRoutes([['POST', '/api/chat/completions']]);
    const { page, context, problems } = await openChat(viewport);
    try {
      const response = await ask(page, '请用公式和代码讲讲勾股定理');
      assert.match(response.headers()['content-type'] || '', /^text\/event-stream/, 'the page asks for a streamed answer');
      assert.equal(await page.locator('.tv-bubble-error').count(), 0, await page.textContent('#chatLog'));
      const answer = page.locator('.tv-bubble-ai').last();
      // Inline ($…$, \(…\)) and display ($$…$$, \[…\]) formulas are typeset by KaTeX.
      assert.ok(await answer.locator('.katex').count() >= 4, 'formulas typeset: ' + await answer.innerHTML());
      assert.ok(await answer.locator('.katex-display').count() >= 2, 'display formulas');
      assert.equal(await answer.locator('strong').first().textContent(), '勾股定理');
      // The code block is highlighted and has its own copy button.
      assert.equal(await answer.locator('pre code.hljs.language-python').count(), 1);
      assert.ok(await answer.locator('pre code .hljs-keyword').count() >= 1, 'code coloured');
      assert.equal(await answer.locator('pre .tv-code-copy').count(), 1);
      assert.equal(await answer.locator('.tv-cutoff').count(), 0);
      assert.equal(await page.locator('.tv-chat-session').count(), 1);
      await site.screenshot(page, 'tavrinai-chat-stream-' + label);

      // A second turn goes out with the first one as history and is answered too.
      await ask(page, '再举一个例子');
      assert.equal(await page.locator('.tv-bubble-ai .tv-answer-tools').count(), 2);

      // After a reload the conversation is shown again, rendered, and listed once.
      await page.reload({ waitUntil: 'networkidle' });
      await page.waitForSelector('.tv-bubble-ai .katex');
      assert.equal(await page.locator('.tv-bubble-user').count(), 2);
      assert.equal(await page.locator('.tv-bubble-ai').count(), 2);
      assert.equal(await page.locator('.tv-chat-session').count(), 1);
      assert.match(await page.locator('.tv-chat-session-title').textContent(), /勾股定理/);

      // A new conversation leaves the old one in the list; the old one reopens from it.
      await page.click('#chatNew');
      assert.equal(await page.locator('.tv-bubble').count(), 0);
      await ask(page, '你好');
      assert.equal(await page.locator('.tv-chat-session').count(), 2);
      if (viewport.width < 992) await page.click('#chatSessionsToggle');
      await page.locator('.tv-chat-session-open', { hasText: '勾股定理' }).click();
      await page.waitForSelector('.tv-bubble-ai .katex');
      assert.equal(await page.locator('.tv-bubble-user').count(), 2);

      // Deleting it (the confirmation is accepted) removes it from the list and the storage.
      if (viewport.width < 992 && !(await page.locator('#chatSessions.show').count())) await page.click('#chatSessionsToggle');
      await page.locator('.tv-chat-session', { hasText: '勾股定理' }).locator('.tv-chat-session-delete').click();
      assert.equal(await page.locator('.tv-chat-session').count(), 1);
      assert.equal(await page.locator('.tv-bubble').count(), 0);
      await page.reload({ waitUntil: 'networkidle' });
      assert.equal(await page.locator('.tv-chat-session').count(), 1);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}

// A provider that streams the first pieces of an answer and then holds it until the browser
// stops, so that the stop can be seen to reach the provider.
function startHoldingProvider() {
  const state = { requests: 0, closedEarly: 0, streaming: false };
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      state.requests += 1;
      const asked = JSON.parse(body || '{}');
      const chunk = (text) => 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] }) + '\n\n';
      if (!asked.stream) {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: '第一段。' } }] }));
        return;
      }
      response.writeHead(200, { 'Content-Type': 'text/event-stream' });
      response.write(chunk('第一段，'));
      response.write(chunk('还在写……'));
      state.streaming = true;
      let finished = false;
      const timer = setTimeout(() => {
        finished = true;
        response.end(chunk('太晚了') + 'data: [DONE]\n\n');
      }, 60000);
      response.on('close', () => {
        clearTimeout(timer);
        if (!finished) state.closedEarly += 1;
      });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, url: 'http://127.0.0.1:' + server.address().port })));
}

test('stop ends an answer that is still being written and marks it cut off', { timeout: 180000 }, async () => {
  const provider = await startHoldingProvider();
  const saved = await site.request('POST', '/api/ai/config', { text_model: { base_url: provider.url + '/v1' } });
  assert.equal(saved.status, 200, saved.text);
  const { page, context, problems } = await openChat(WIDE);
  try {
    await page.fill('#chatInput', '写一篇长文章');
    await page.click('#chatSend');
    await page.waitForSelector('.tv-bubble-streaming:has-text("还在写")');
    assert.equal(await page.isVisible('#chatStop'), true);
    await site.screenshot(page, 'tavrinai-chat-streaming-1280');
    await page.click('#chatStop');
    await page.waitForSelector('.tv-bubble-ai .tv-cutoff');
    assert.match(await page.textContent('.tv-bubble-ai .tv-cutoff'), /已停止/);
    assert.match(await page.textContent('.tv-bubble-ai .tv-answer-body'), /第一段，还在写/);
    assert.equal(await page.isVisible('#chatStop'), false);
    assert.equal(await page.isEnabled('#chatSend'), true);
    // The server notices the browser has gone and ends its request to the provider.
    const deadline = Date.now() + 20000;
    while (provider.state.closedEarly < 1 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(provider.state.closedEarly, 1, 'the provider request was ended');

    // The cut-off answer is kept, marked, after a reload.
    await page.reload({ waitUntil: 'networkidle' });
    await page.waitForSelector('.tv-bubble-partial .tv-cutoff');
    await site.screenshot(page, 'tavrinai-chat-stopped-1280');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await site.request('POST', '/api/ai/config', { text_model: { base_url: site.fakeUrl + '/v1' } });
    provider.server.closeAllConnections();
    provider.server.close();
  }
});
