// The streamed AI chat of the tools page against tavrin-server: an answer with formulas and code
// arrives piece by piece and is rendered, a conversation comes back after a reload and can be
// deleted, and the stop button ends an answer that is still being written, down to the
// provider's request, and an answer that breaks off is kept and marked.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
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
      const response = await ask(page, '请用公式和代码讲讲勾股定理 [[markdown]]');
      assert.match(response.headers()['content-type'] || '', /^text\/event-stream/, 'the page asks for a streamed answer');
      assert.equal(await page.locator('.tv-bubble-error').count(), 0, await page.textContent('#chatLog'));
      const answer = page.locator('.tv-bubble-ai').last();
      // Inline ($…$, \(…\)) and display ($$…$$, \[…\]) formulas are typeset by KaTeX.
      assert.ok(await answer.locator('.katex').count() >= 5, 'formulas typeset: ' + await answer.innerHTML());
      assert.equal(await answer.locator('.katex-display').count(), 1, 'display formula');
      assert.equal(await answer.locator('h2').textContent(), '勾股定理');
      assert.equal(await answer.locator('li').count(), 2);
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
      // On a phone the list is folded away behind its button, and folds again once a
      // conversation is chosen.
      const unfoldList = async () => {
        if (viewport.width >= 992) return;
        await page.waitForSelector('#chatSessions', { state: 'hidden' });
        await page.click('#chatSessionsToggle');
        await page.waitForSelector('#chatSessions.show:not(.collapsing)');
      };
      await unfoldList();
      await page.locator('.tv-chat-session-open', { hasText: '勾股定理' }).click();
      await page.waitForSelector('.tv-bubble-ai .katex');
      assert.equal(await page.locator('.tv-bubble-user').count(), 2);

      // Deleting it (the confirmation is accepted) removes it from the list and the storage.
      await unfoldList();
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

// How the fake provider's streams have gone: {started, completed, cancelled, held}.
async function streamStats() {
  const response = await fetch(site.fakeUrl + '/__stats');
  return response.json();
}

test('stop ends an answer that is still being written, down to the provider, and marks it cut off', { timeout: 180000 }, async () => {
  const { page, context, problems } = await openChat(WIDE);
  try {
    const before = await streamStats();
    // The fake holds the last piece of this answer until it is released, which never happens.
    await page.fill('#chatInput', '写一篇长文章 [[hold]]');
    await page.click('#chatSend');
    await page.waitForSelector('.tv-bubble-streaming .tv-answer-body:has-text("模拟AI服务")');
    assert.equal(await page.isVisible('#chatStop'), true);
    await site.screenshot(page, 'tavrinai-chat-streaming-1280');
    await page.click('#chatStop');
    await page.waitForSelector('.tv-bubble-ai .tv-cutoff');
    assert.match(await page.textContent('.tv-bubble-ai .tv-cutoff'), /已停止/);
    assert.match(await page.textContent('.tv-bubble-ai .tv-answer-body'), /模拟AI服务/);
    assert.equal(await page.isVisible('#chatStop'), false);
    assert.equal(await page.isEnabled('#chatSend'), true);
    // The server notices that the page has gone and ends its request to the provider.
    const deadline = Date.now() + 20000;
    let stats = await streamStats();
    while (stats.cancelled <= before.cancelled && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      stats = await streamStats();
    }
    assert.equal(stats.cancelled, before.cancelled + 1, 'the provider request was ended: ' + JSON.stringify(stats));
    assert.equal(stats.held, 0);

    // The cut-off answer is kept, and still marked, after a reload.
    await page.reload({ waitUntil: 'networkidle' });
    await page.waitForSelector('.tv-bubble-partial .tv-cutoff');
    await site.screenshot(page, 'tavrinai-chat-stopped-1280');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('an answer that breaks off keeps its pieces and says so', { timeout: 180000 }, async () => {
  const { page, context, problems } = await openChat(PHONE);
  try {
    await ask(page, '讲个故事 [[reset]]');
    assert.equal(await page.locator('.tv-bubble-error').count(), 0, await page.textContent('#chatLog'));
    assert.match(await page.textContent('.tv-bubble-ai .tv-answer-body'), /模拟AI服务/);
    assert.match(await page.textContent('.tv-bubble-ai .tv-cutoff'), /回答中断/);
    await site.screenshot(page, 'tavrinai-chat-cut-off-390');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
