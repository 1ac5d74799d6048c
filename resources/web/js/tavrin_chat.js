/*
 * The AI chat of the tools page (tavrinai.html): answers stream in as the model writes them,
 * are rendered as Markdown with formulas (KaTeX) and highlighted code (highlight.js), can be
 * stopped, and every conversation is kept in this browser's localStorage, where it can be
 * reopened or deleted.
 *
 * The route answers a streamed request with Server-Sent Events, one JSON object per event:
 * {"delta": piece}, then {"done": true, "reply": whole answer}, or {"error": text} (with
 * "partial": true when pieces had already come). Refusals before the model is asked, and
 * servers that do not stream, answer one JSON object ({"reply"} or {"error"}), which is read
 * as well.
 */
(function () {
  'use strict';
  const T = window.Tavrin;
  const $ = (id) => document.getElementById(id);

  const STORE_KEY = 'tavrin.chat.conversations';
  const CURRENT_KEY = 'tavrin.chat.current';
  const MAX_CONVERSATIONS = 50;
  const THINKING = '⏳ AI 思考中...';

  /* ---------------- Rendering: Markdown, formulas, code ---------------- */

  // Code (fenced or inline) is left alone; formulas become placeholders that marked and
  // DOMPurify pass through untouched, and are typeset by KaTeX afterwards. An unclosed fence
  // (an answer still arriving) runs to the end of the text.
  const SEGMENTS = new RegExp([
    '(^|\\n)( {0,3})(```+|~~~+)[^\\n]*(?:\\n[\\s\\S]*?(?:\\n {0,3}\\3[ \\t]*(?=\\n|$))|[\\s\\S]*$)', // fenced code
    '(`+)[\\s\\S]*?\\4',                      // inline code
    '\\$\\$([\\s\\S]+?)\\$\\$',               // $$display$$
    '\\\\\\[([\\s\\S]+?)\\\\\\]',             // \[display\]
    '\\\\\\(([\\s\\S]+?)\\\\\\)',             // \(inline\)
    '\\$(?![\\s$])((?:\\\\.|[^\\n$\\\\])+?)(?<!\\s)\\$(?!\\d)', // $inline$, not "$5 and $6"
  ].join('|'), 'g');

  let nonceCounter = 0;

  function typeset(tex, display) {
    if (typeof katex === 'undefined') return T.escapeHtml(display ? '$$' + tex + '$$' : '$' + tex + '$');
    try {
      return katex.renderToString(tex, { displayMode: display, throwOnError: false, output: 'htmlAndMathml' });
    } catch (error) {
      return '<code>' + T.escapeHtml(tex) + '</code>';
    }
  }

  // Renders Markdown into `holder`: formulas are cut out first (so that Markdown does not eat
  // their backslashes and underscores), the rest goes through marked and DOMPurify, and each
  // formula is then typeset by KaTeX into the text node that holds its placeholder. A
  // placeholder that ended up in an attribute (a picture's alt text) gets the formula's source.
  function renderMarkdownInto(holder, text) {
    const formulas = [];
    nonceCounter += 1;
    const tag = 'TVMATH' + nonceCounter + 'Z' + Math.floor(Math.random() * 1e9) + 'Q';
    const source = String(text).replace(SEGMENTS, (match, lead, indent, fence, ticks, d1, d2, i1, i2) => {
      const tex = d1 !== undefined ? d1 : d2 !== undefined ? d2 : i1 !== undefined ? i1 : i2;
      if (tex === undefined) return match;
      const display = d1 !== undefined || d2 !== undefined;
      formulas.push({ tex: tex.trim(), display: display, source: match });
      const token = tag + (formulas.length - 1) + 'E';
      return display ? '\n\n' + token + '\n\n' : token;
    });
    const html = typeof marked !== 'undefined' ? marked.parse(source) : T.escapeHtml(source);
    // Whatever the model wrote is cleaned of anything executable.
    holder.innerHTML = typeof DOMPurify !== 'undefined' ? DOMPurify.sanitize(html) : T.escapeHtml(source);
    if (!formulas.length) return;
    const pattern = new RegExp(tag + '(\\d+)E', 'g');
    const walker = document.createTreeWalker(holder, NodeFilter.SHOW_TEXT);
    const nodes = [];
    while (walker.nextNode()) if (walker.currentNode.nodeValue.includes(tag)) nodes.push(walker.currentNode);
    nodes.forEach((node) => {
      const fragment = document.createDocumentFragment();
      let last = 0;
      node.nodeValue.replace(pattern, (match, index, offset) => {
        fragment.appendChild(document.createTextNode(node.nodeValue.slice(last, offset)));
        const formula = formulas[Number(index)];
        const box = document.createElement('span');
        box.className = 'tv-math';
        box.innerHTML = typeset(formula.tex, formula.display);
        fragment.appendChild(box);
        last = offset + match.length;
        return match;
      });
      fragment.appendChild(document.createTextNode(node.nodeValue.slice(last)));
      node.replaceWith(fragment);
    });
    holder.querySelectorAll('*').forEach((element) => {
      Array.from(element.attributes).forEach((attribute) => {
        if (attribute.value.includes(tag)) {
          element.setAttribute(attribute.name, attribute.value.replace(pattern, (match, index) => formulas[Number(index)].source));
        }
      });
    });
  }

  function addCodeCopyButtons(holder) {
    holder.querySelectorAll('pre').forEach((pre) => {
      if (pre.querySelector('.tv-code-copy')) return;
      const code = pre.querySelector('code');
      pre.classList.add('tv-code');
      pre.appendChild(T.el('button', { type: 'button', class: 'tv-code-copy', title: '复制代码', text: '复制',
        on: { click: () => copy(code ? code.textContent : pre.textContent) } }));
    });
  }

  function renderAnswer(holder, text, final) {
    renderMarkdownInto(holder, text);
    holder.querySelectorAll('a').forEach((a) => { a.target = '_blank'; a.rel = 'noopener noreferrer'; });
    if (typeof hljs !== 'undefined') {
      holder.querySelectorAll('pre code').forEach((code) => {
        const language = /language-([\w+#-]+)/.exec(code.className);
        if (language && !hljs.getLanguage(language[1])) code.classList.remove(language[0]);
        // While the answer is arriving only marked languages are coloured; guessing the
        // language of a block that is still growing would make it flicker.
        if ((language && hljs.getLanguage(language[1])) || final) hljs.highlightElement(code);
      });
    }
    if (final) addCodeCopyButtons(holder);
  }

  async function copy(text) {
    T.toast((await T.copyText(text)) ? '已复制到剪贴板' : '复制失败，请手动选择文字复制', 'info', 1800);
  }

  /* ---------------- Conversations in localStorage ---------------- */

  function loadConversations() {
    try {
      const list = JSON.parse(localStorage.getItem(STORE_KEY) || '[]');
      return Array.isArray(list) ? list.filter((c) => c && typeof c.id === 'string' && Array.isArray(c.turns)) : [];
    } catch (error) {
      return [];
    }
  }

  let conversations = loadConversations();
  let current = null; // the open conversation, or null for a new one not yet stored

  // Writes the list; when the browser's storage is full, the oldest conversations give way.
  function saveConversations() {
    conversations.sort((a, b) => b.updated - a.updated);
    conversations = conversations.slice(0, MAX_CONVERSATIONS);
    for (;;) {
      try {
        localStorage.setItem(STORE_KEY, JSON.stringify(conversations));
        break;
      } catch (error) {
        if (conversations.length <= 1) {
          T.toast('浏览器存储空间不足，对话记录未能保存', 'warning');
          break;
        }
        conversations.pop();
      }
    }
    try {
      if (current && conversations.includes(current)) localStorage.setItem(CURRENT_KEY, current.id);
      else localStorage.removeItem(CURRENT_KEY);
    } catch (error) { /* storage unavailable: the conversation still works in this page */ }
    renderSessionList();
  }

  function touch(conversation) {
    conversation.updated = Date.now();
    if (!conversations.includes(conversation)) conversations.unshift(conversation);
    saveConversations();
  }

  function newConversation(firstMessage) {
    return {
      id: 'c' + Date.now().toString(36) + Math.random().toString(36).slice(2, 8),
      title: firstMessage.replace(/\s+/g, ' ').slice(0, 30),
      created: Date.now(),
      updated: Date.now(),
      turns: [],
    };
  }

  function renderSessionList() {
    const list = $('chatSessionList');
    list.innerHTML = '';
    $('chatSessionCount').textContent = String(conversations.length);
    if (!conversations.length) {
      list.appendChild(T.el('li', { class: 'text-muted small px-2 py-1', text: '还没有保存的对话' }));
      return;
    }
    conversations.forEach((conversation) => {
      const open = T.el('button', { type: 'button', class: 'tv-chat-session-open', title: conversation.title,
        on: { click: () => openConversation(conversation.id) } }, [
        T.el('span', { class: 'tv-chat-session-title', text: conversation.title || '（无标题）' }),
        T.el('span', { class: 'tv-chat-session-time', text: new Date(conversation.updated).toLocaleString('zh-CN', { hour12: false }) + ' · ' + conversation.turns.length + ' 轮' }),
      ]);
      const remove = T.el('button', { type: 'button', class: 'tv-chat-session-delete', title: '删除这个对话', 'aria-label': '删除对话 ' + conversation.title,
        on: { click: () => deleteConversation(conversation.id) } }, [T.el('i', { class: 'fa-regular fa-trash-can' })]);
      list.appendChild(T.el('li', { class: 'tv-chat-session' + (current && current.id === conversation.id ? ' active' : '') }, [open, remove]));
    });
  }

  function showEmpty(text) {
    $('chatLog').innerHTML = '';
    $('chatLog').appendChild(T.el('div', { class: 'text-center text-muted small py-4', id: 'chatEmpty', text: text }));
  }

  function openConversation(id) {
    stopStreaming();
    const found = conversations.find((c) => c.id === id);
    if (!found) return;
    current = found;
    $('chatLog').innerHTML = '';
    current.turns.forEach((turn) => renderTurn(turn));
    if (!current.turns.length) showEmpty('这个对话还没有内容。');
    try { localStorage.setItem(CURRENT_KEY, current.id); } catch (error) { /* see saveConversations */ }
    renderSessionList();
    const collapse = $('chatSessions');
    if (collapse.classList.contains('show') && window.bootstrap) bootstrap.Collapse.getOrCreateInstance(collapse).hide();
  }

  function startNewConversation(text) {
    stopStreaming();
    current = null;
    try { localStorage.removeItem(CURRENT_KEY); } catch (error) { /* see saveConversations */ }
    showEmpty(text || '👋 新对话：可以问我备课、出题、批改等问题。');
    renderSessionList();
  }

  function deleteConversation(id) {
    const found = conversations.find((c) => c.id === id);
    if (!found || !window.confirm('删除对话「' + (found.title || '无标题') + '」？删除后无法恢复。')) return;
    conversations = conversations.filter((c) => c !== found);
    if (current === found) {
      startNewConversation('对话已删除。');
    }
    saveConversations();
  }

  /* ---------------- The conversation area ---------------- */

  function removeEmptyNote() {
    const empty = $('chatEmpty');
    if (empty) empty.remove();
  }

  function scrollToEnd() {
    const log = $('chatLog');
    log.scrollTop = log.scrollHeight;
  }

  function userBubble(turn) {
    removeEmptyNote();
    const bubble = T.el('div', { class: 'tv-bubble tv-bubble-user', text: turn.user });
    if (turn.note) bubble.appendChild(T.el('div', { class: 'small opacity-75 mt-1', text: turn.note }));
    $('chatLog').appendChild(bubble);
    return bubble;
  }

  // An answer bubble: the rendered text, then a tool row (copy) and, for a cut-off answer, its mark.
  function answerBubble() {
    removeEmptyNote();
    const body = T.el('div', { class: 'tv-answer-body', text: THINKING });
    const bubble = T.el('div', { class: 'tv-bubble tv-bubble-ai' }, [body]);
    $('chatLog').appendChild(bubble);
    return { bubble, body };
  }

  function finishAnswerBubble(view, turn) {
    renderAnswer(view.body, turn.assistant, true);
    if (turn.state === 'partial' || turn.state === 'stopped') {
      view.bubble.classList.add('tv-bubble-partial');
      const text = turn.state === 'stopped' ? '⏹ 已停止生成，回答不完整' : '⚠️ 回答中断，内容不完整' + (turn.error ? '：' + turn.error : '');
      view.bubble.appendChild(T.el('div', { class: 'tv-cutoff', text: text }));
    }
    const answer = turn.assistant;
    view.bubble.appendChild(T.el('div', { class: 'tv-answer-tools' }, [
      T.el('button', { type: 'button', class: 'btn btn-sm btn-light border tv-answer-copy', title: '复制这条回答（Markdown 原文）',
        on: { click: () => copy(answer) } }, [T.el('i', { class: 'fa-regular fa-copy' }), ' 复制']),
    ]));
  }

  function errorBubble(text) {
    removeEmptyNote();
    $('chatLog').appendChild(T.el('div', { class: 'tv-bubble tv-bubble-error', text: '❌ ' + text }));
  }

  function renderTurn(turn) {
    userBubble(turn);
    if (turn.state === 'error' || (!turn.assistant && turn.error)) errorBubble(turn.error || '回答失败');
    else if (typeof turn.assistant === 'string') finishAnswerBubble(answerBubble(), turn);
    scrollToEnd();
  }

  /* ---------------- Asking the route ---------------- */

  // Reads the route's answer: pieces go to onDelta; resolves to {reply} or {error, partial}.
  async function askRoute(request, signal, onDelta) {
    let response;
    try {
      response = await fetch('/api/chat/completions', Object.assign({ method: 'POST', signal: signal }, request));
    } catch (error) {
      if (signal.aborted) return { stopped: true };
      return { error: T.replyError(null, 0) };
    }
    const type = response.headers.get('Content-Type') || '';
    if (!type.includes('text/event-stream') || !response.body) {
      let data = null;
      try {
        data = type.includes('json') ? await response.json() : null;
      } catch (error) {
        if (signal.aborted) return { stopped: true };
      }
      if (response.ok && data && typeof data.reply === 'string') {
        onDelta(data.reply);
        return { reply: data.reply };
      }
      return { error: data && data.error ? String(data.error) : (response.ok ? '回答格式不正确' : T.replyError(data, response.status)) };
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    let received = false;
    const handle = (block) => {
      const data = block.split(/\r?\n/).filter((line) => line.startsWith('data:'))
        .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5)).join('\n');
      if (!data) return null;
      let event;
      try {
        event = JSON.parse(data);
      } catch (error) {
        return null;
      }
      if (typeof event.delta === 'string') {
        received = true;
        onDelta(event.delta);
        return null;
      }
      if (event.done) return { reply: typeof event.reply === 'string' ? event.reply : null };
      if (event.error !== undefined) return { error: String(event.error), partial: !!event.partial || received };
      return null;
    };
    try {
      for (;;) {
        const { value, done } = await reader.read();
        buffer += decoder.decode(value || new Uint8Array(), { stream: !done });
        let end;
        while ((end = buffer.search(/\r?\n\r?\n/)) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(buffer.slice(end).match(/^\r?\n\r?\n/)[0].length + end);
          const outcome = handle(block);
          if (outcome) {
            reader.cancel().catch(() => {});
            return outcome;
          }
        }
        if (done) break;
      }
    } catch (error) {
      if (signal.aborted) return { stopped: true };
      return { error: '连接中断：' + (error && error.message ? error.message : '网络错误'), partial: received };
    }
    const last = buffer.trim() ? handle(buffer) : null;
    return last || { error: '连接意外结束，回答可能不完整', partial: received };
  }

  /* ---------------- Sending ---------------- */

  let attachments = [];
  let controller = null;

  function renderAttachments() {
    const holder = $('chatAttachList');
    holder.innerHTML = '';
    attachments.forEach((file, index) => holder.appendChild(T.el('span', { class: 'tv-attach-chip' }, [
      T.el('i', { class: /\.(png|jpe?g|gif|webp|bmp)$/i.test(file.name) ? 'fa-regular fa-image' : 'fa-regular fa-file' }),
      file.name,
      T.el('button', { type: 'button', class: 'btn btn-sm p-0 ms-1', 'aria-label': '移除 ' + file.name, text: '✕',
        on: { click: () => { attachments.splice(index, 1); renderAttachments(); } } }),
    ])));
  }

  function stopStreaming() {
    if (controller) controller.abort();
  }

  // The earlier turns that have an answer, as the route takes them.
  function historyOf(conversation, before) {
    return conversation.turns.slice(0, before)
      .filter((turn) => typeof turn.assistant === 'string' && turn.assistant)
      .map((turn) => ({ user: turn.user, assistant: turn.assistant }));
  }

  async function sendChat() {
    if (controller) return;
    let message = $('chatInput').value.trim();
    const files = attachments.slice();
    if (!message && !files.length) {
      T.toast('请输入问题或添加附件', 'warning');
      return;
    }
    if (!message) message = '请分析这些附件';
    const conversation = current || (current = newConversation(message));
    const turn = { user: message, note: files.length ? '📎 ' + files.map((f) => f.name).join(', ') : '', state: 'pending', time: Date.now() };
    const history = historyOf(conversation, conversation.turns.length);
    conversation.turns.push(turn);
    touch(conversation);

    userBubble(turn);
    $('chatInput').value = '';
    attachments = [];
    renderAttachments();
    const view = answerBubble();
    scrollToEnd();

    let request;
    if (files.length) {
      const form = new FormData();
      form.append('message', message);
      form.append('history', JSON.stringify(history));
      form.append('stream', 'true');
      files.forEach((file) => form.append('files', file, file.name));
      request = { body: form };
    } else {
      request = { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ message: message, history: history, stream: true }) };
    }

    controller = new AbortController();
    const done = T.busy($('chatSend'), '生成中...');
    $('chatStop').hidden = false;
    let text = '';
    let frame = 0;
    const paint = () => {
      frame = 0;
      if (!view.bubble.isConnected) return;
      const log = $('chatLog');
      const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
      renderAnswer(view.body, text, false);
      view.bubble.classList.add('tv-bubble-streaming');
      if (atEnd) scrollToEnd();
    };
    const outcome = await askRoute(request, controller.signal, (piece) => {
      text += piece;
      if (!frame) frame = requestAnimationFrame(paint);
    });
    if (frame) cancelAnimationFrame(frame);
    controller = null;
    done();
    $('chatStop').hidden = true;
    view.bubble.classList.remove('tv-bubble-streaming');

    if (outcome.reply !== undefined && outcome.reply !== null) {
      turn.assistant = outcome.reply;
      turn.state = 'done';
    } else if (outcome.reply === null) {
      turn.assistant = text;
      turn.state = 'done';
    } else if (outcome.stopped) {
      turn.assistant = text;
      turn.state = 'stopped';
    } else if (text) {
      turn.assistant = text;
      turn.state = 'partial';
      turn.error = outcome.error;
    } else {
      turn.state = 'error';
      turn.error = outcome.error;
    }
    touch(conversation);
    if (!view.bubble.isConnected) return; // another conversation was opened meanwhile
    if (turn.state === 'error') {
      view.bubble.remove();
      errorBubble(turn.error);
    } else if (turn.state === 'stopped' && !text) {
      view.body.textContent = '';
      finishAnswerBubble(view, turn);
    } else {
      finishAnswerBubble(view, turn);
    }
    scrollToEnd();
  }

  $('chatSend').addEventListener('click', sendChat);
  $('chatStop').addEventListener('click', stopStreaming);
  $('chatInput').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      sendChat();
    }
  });
  $('chatFiles').addEventListener('change', (event) => {
    attachments = attachments.concat(Array.from(event.target.files));
    event.target.value = '';
    renderAttachments();
  });
  $('chatNew').addEventListener('click', () => startNewConversation());
  $('chatClear').addEventListener('click', () => {
    stopStreaming();
    if (current) {
      conversations = conversations.filter((c) => c !== current);
      current = null;
      saveConversations();
    }
    showEmpty('对话已清空。');
  });

  // The conversation that was open when the page was last left comes back.
  let remembered = null;
  try { remembered = localStorage.getItem(CURRENT_KEY); } catch (error) { remembered = null; }
  renderSessionList();
  if (remembered && conversations.some((c) => c.id === remembered)) openConversation(remembered);

})();
