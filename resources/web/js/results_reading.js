/*
 * "AI 归纳" on the results board: for a free-text question of a quiz the server scores, the
 * configured text service groups the class's answers into themes (misconceptions marked) and
 * proposes points and one sentence of feedback per answer. Nothing counts until the teacher
 * accepts a suggestion (per answer, or all of a theme), edited or as it is; accepted marks are
 * stored like the teacher's own. Needs common.js.js.
 *
 * The board redraws its question cards whenever a record arrives, so what a question's panel
 * shows is kept here, per question, and drawn again into the new card. What students typed and
 * what the service wrote go into the page as text only.
 */
(function (global) {
  'use strict';
  const T = global.Tavrin;
  const POLL_MS = 700;

  // Per question ("teacher/task/q2"): the last reading, the reading in flight, the labels
  // accepted since, the teacher's edits not yet accepted (kept across redraws), and the panel
  // now showing it.
  const kept = new Map();

  function entryOf(key) {
    if (!kept.has(key)) kept.set(key, { reading: null, sentTo: null, running: false, progress: null, error: '', accepted: new Set(), edits: new Map(), panel: null, loaded: false });
    return kept.get(key);
  }

  function points(value) {
    return String(Math.round(Number(value) * 10) / 10);
  }

  /** The panel of one question; `context` = {teacher, task, question: {id, points}, onAccepted}. */
  function mount(card, context) {
    const key = [context.teacher, context.task, context.question.id].join('/');
    const entry = entryOf(key);
    const panel = T.el('div', { class: 'tv-reading mt-2', dataset: { question: context.question.id } });
    card.appendChild(panel);
    entry.panel = panel;
    entry.context = context;
    draw(entry);
    if (!entry.loaded) {
      entry.loaded = true;
      loadLast(entry);
    }
  }

  function query(context) {
    return new URLSearchParams({ teacher: context.teacher, activity_id: context.task, question: context.question.id }).toString();
  }

  function body(context, extra) {
    return Object.assign({ teacher: context.teacher, activity_id: context.task, question: context.question.id }, extra || {});
  }

  async function loadLast(entry) {
    const reply = await T.fetchJson('/api/reading/progress?' + query(entry.context), { cache: 'no-store' });
    if (!reply.ok || !reply.data) return;
    entry.sentTo = reply.data.sent_to || null;
    if (reply.data.reading && !entry.reading) entry.reading = reply.data.reading;
    draw(entry);
  }

  async function start(entry) {
    entry.running = true;
    entry.error = '';
    entry.progress = { done: 0, total: 0 };
    draw(entry);
    const context = entry.context;
    const poll = setInterval(async () => {
      const reply = await T.fetchJson('/api/reading/progress?' + query(context), { cache: 'no-store' });
      if (!entry.running || !reply.ok || !reply.data || reply.data.state !== 'running') return;
      entry.progress = { done: reply.data.done, total: reply.data.total };
      draw(entry);
    }, POLL_MS);
    const reply = await T.postJson('/api/reading/start', body(context));
    clearInterval(poll);
    entry.running = false;
    entry.progress = null;
    if (reply.ok) {
      entry.reading = reply.data.reading;
      entry.sentTo = reply.data.sent_to || entry.sentTo;
      entry.accepted = new Set();
      entry.edits = new Map();
    } else if (!(reply.data && reply.data.state === 'cancelled')) {
      entry.error = reply.error;
    } else {
      T.toast(reply.error, 'info');
    }
    draw(entry);
  }

  async function cancel(entry) {
    const reply = await T.postJson('/api/reading/cancel', body(entry.context));
    if (!reply.ok) T.toast('取消失败：' + reply.error, 'danger');
  }

  /** Accepts the suggestions of `labels` with what their fields now say. */
  async function accept(entry, labels) {
    const items = labels.map((label) => {
      const row = entry.panel.querySelector('.tv-reading-answer[data-label="' + label + '"]');
      const pointsField = row && row.querySelector('.tv-reading-points');
      const feedbackField = row && row.querySelector('.tv-reading-feedback');
      const item = { label: label };
      if (pointsField && pointsField.value.trim() !== '') item.points = Number(pointsField.value);
      if (feedbackField) item.feedback = feedbackField.value;
      return item;
    });
    const reply = await T.postJson('/api/reading/accept', body(entry.context, { items: items }));
    if (!reply.ok) {
      entry.error = '采纳失败：' + reply.error;
      draw(entry);
      return;
    }
    entry.error = '';
    labels.forEach((label) => entry.accepted.add(label));
    T.toast(reply.data.message || '已采纳', 'success');
    if (entry.context.onAccepted) entry.context.onAccepted();
    draw(entry);
  }

  function suggestionOf(reading, label) {
    return (reading.suggestions || []).find((item) => item.label === label) || null;
  }

  function answerRow(entry, label) {
    const reading = entry.reading;
    const answer = reading.answers[label] || {};
    const suggestion = suggestionOf(reading, label);
    const who = answer.student_id + (answer.student_name ? ' ' + answer.student_name : '');
    const row = T.el('li', { class: 'tv-reading-answer', dataset: { label: label } }, [
      T.el('span', { class: 'badge text-bg-light me-1', text: label }),
      T.el('b', { class: 'tv-private', text: who + '：' }),
      T.el('span', { class: 'tv-reading-text', text: answer.text || '' }),
    ]);
    if (!suggestion) return row;
    const accepted = entry.accepted.has(label);
    const edit = entry.edits.get(label) || {};
    const remember = (field) => (event) => {
      entry.edits.set(label, Object.assign(entry.edits.get(label) || {}, { [field]: event.target.value }));
    };
    row.appendChild(T.el('div', { class: 'd-flex flex-wrap align-items-center gap-1 mt-1 tv-private' }, [
      T.el('input', { type: 'number', min: '0', max: String(entry.context.question.points), step: '0.5',
        class: 'form-control form-control-sm tv-reading-points',
        value: edit.points !== undefined ? edit.points : points(suggestion.points), on: { input: remember('points') },
        'aria-label': label + ' 的建议得分（满分 ' + entry.context.question.points + '）' }),
      T.el('span', { class: 'text-muted', text: '/ ' + entry.context.question.points }),
      T.el('input', { type: 'text', maxlength: '200', class: 'form-control form-control-sm tv-reading-feedback',
        value: edit.feedback !== undefined ? edit.feedback : suggestion.feedback || '', on: { input: remember('feedback') }, 'aria-label': label + ' 的反馈' }),
      accepted
        ? T.el('span', { class: 'badge text-bg-success tv-reading-done', text: '已采纳' })
        : T.el('button', { type: 'button', class: 'btn btn-sm btn-outline-success tv-reading-accept', text: '采纳',
          on: { click: () => accept(entry, [label]) } }),
    ]));
    return row;
  }

  function themeBlock(entry, theme) {
    const reading = entry.reading;
    const quotes = T.el('ul', { class: 'tv-reading-quotes small mb-1' });
    (theme.examples || []).forEach((label) => {
      const answer = reading.answers[label];
      if (answer) quotes.appendChild(T.el('li', { text: '“' + String(answer.text).slice(0, 120) + '”' }));
    });
    const list = T.el('ul', { class: 'list-unstyled small mb-0' });
    theme.labels.forEach((label) => list.appendChild(answerRow(entry, label)));
    const open = theme.labels.filter((label) => suggestionOf(reading, label) && !entry.accepted.has(label));
    return T.el('div', { class: 'tv-reading-theme' + (theme.misconception ? ' tv-misconception' : ''), dataset: { title: theme.title } }, [
      T.el('div', { class: 'd-flex flex-wrap align-items-center gap-2' }, [
        T.el('b', { class: 'tv-reading-title', text: theme.title }),
        T.el('span', { class: 'badge text-bg-primary tv-reading-count', text: theme.count + ' 人' }),
        theme.misconception ? T.el('span', { class: 'badge text-bg-danger', text: '误解' }) : null,
        open.length ? T.el('button', { type: 'button', class: 'btn btn-sm btn-success ms-auto tv-private tv-reading-accept-theme',
          text: '采纳本主题全部建议（' + open.length + '）', on: { click: () => accept(entry, open) } }) : null,
      ]),
      T.el('p', { class: 'small mb-1', text: theme.description || '' }),
      quotes,
      T.el('details', {}, [T.el('summary', { class: 'small', text: '本主题的答案与评分建议' }), list]),
    ]);
  }

  function draw(entry) {
    const panel = entry.panel;
    if (!panel) return;
    panel.innerHTML = '';
    const sentTo = entry.sentTo;
    panel.appendChild(T.el('div', { class: 'd-flex flex-wrap align-items-center gap-2' }, [
      T.el('button', { type: 'button', class: 'btn btn-sm btn-outline-primary tv-reading-start', disabled: entry.running,
        text: entry.reading ? '🤖 AI 重新归纳' : '🤖 AI 归纳', on: { click: () => start(entry) } }),
      entry.running ? T.el('span', { class: 'small tv-reading-progress', text: '正在归纳：' + (entry.progress ? entry.progress.done + ' / ' + entry.progress.total : '') + ' 个答案' }) : null,
      entry.running ? T.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary tv-reading-cancel', text: '取消', on: { click: () => cancel(entry) } }) : null,
    ]));
    panel.appendChild(T.el('p', { class: 'tv-hint small mb-1 tv-reading-privacy',
      text: '发送给 AI 服务' + (sentTo ? '（' + sentTo.address + (sentTo.model ? '，模型 ' + sentTo.model : '') + '）' : '') +
        '的只有题目、参考答案、评分标准和答案文字，不含姓名和学号。建议分数要老师采纳后才计入成绩。' }));
    if (entry.error) panel.appendChild(T.el('div', { class: 'alert alert-danger small py-1 px-2 mb-1 tv-reading-error', role: 'alert', text: entry.error }));
    const reading = entry.reading;
    if (!reading) return;
    (reading.themes || []).forEach((theme) => panel.appendChild(themeBlock(entry, theme)));
    if ((reading.unthemed || []).length) {
      const list = T.el('ul', { class: 'list-unstyled small mb-0' });
      reading.unthemed.forEach((label) => list.appendChild(answerRow(entry, label)));
      panel.appendChild(T.el('div', { class: 'tv-reading-theme tv-reading-unthemed' }, [
        T.el('b', { text: '未归入主题的答案（' + reading.unthemed.length + '）' }), list]));
    }
    if (reading.empty) panel.appendChild(T.el('p', { class: 'tv-hint small mb-0', text: reading.empty + ' 份提交这道题没有作答，没有发送。' }));
  }

  global.TavrinReading = { mount: mount };
})(window);
