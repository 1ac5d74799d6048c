/*
 * The results board (/results.html): the teacher picks a task (or comes with
 * ?teacher=T&task=A), and sees the submissions arrive live, each question's answers per option,
 * the scores in points and in percent, who on the roster has not submitted, export buttons and
 * a QR code of the task's student page. Needs common.js.js, results_stats.js, Chart.js,
 * wordcloud2 and the QR code script.
 *
 * The list is fetched again whenever the events stream reports a record added or deleted; the
 * stream's own count updates the counter at once. What students typed goes into the page as
 * text only.
 */
(function (global) {
  'use strict';
  const T = global.Tavrin;
  const S = global.TavrinStats;
  const $ = (id) => document.getElementById(id);

  const LATEST_SHOWN = 8;
  const RECORD_LIMIT = 5000;
  const RECONNECT_MS = 5000;
  const TEACHER_ROLES = ['教师查看', '教师工具'];

  const state = {
    teachers: [],
    teacher: '',
    task: '',
    records: [],
    total: 0,
    samples: 0,
    joinAddress: '',
    roster: [],
    rosterTeacher: null,
    definition: null,
    settings: null,
    gradebook: null,
    devices: [],
    seen: new Set(),
    events: null,
    live: false,
    loading: null,
    reloadAgain: false,
    reloadTimer: 0,
    reconnectTimer: 0,
    generation: 0,
  };
  const charts = {};

  // On a projector the chart texts are read from the back of the room.
  if (typeof Chart !== 'undefined' && global.matchMedia && global.matchMedia('(min-width: 1600px)').matches) {
    Chart.defaults.font.size = 17;
  }

  /* ---------------- helpers ---------------- */

  function currentTask() {
    const teacher = state.teachers.find((entry) => entry.teacher === state.teacher);
    return teacher ? (teacher.tasks || []).find((task) => task.task === state.task) || null : null;
  }

  /** The page students open: the one marked "学生作答", else the first page for students. */
  function studentPage(task) {
    const pages = (task && task.pages) || [];
    return pages.find((page) => page.role === '学生作答') ||
      pages.find((page) => String(page.role || '').startsWith('学生')) ||
      pages.find((page) => !TEACHER_ROLES.includes(page.role) && page.role !== '模板') || null;
  }

  /** The class's submissions among `count` records: the starter courseware's samples are none. */
  function classCount(count) {
    return Math.max(0, count - state.samples);
  }

  function taskQuery(extra) {
    return new URLSearchParams(Object.assign({ teacher: state.teacher, activity_id: state.task }, extra || {})).toString();
  }

  function studentName(record) {
    const id = String(record.student_id);
    const listed = state.roster.find((student) => student.student_id === id);
    if (listed && listed.name) return listed.name;
    return record.student_name ? String(record.student_name) : '';
  }

  /** Whether the record's student is on the teacher's roster (no roster: nobody is). */
  function inRoster(record) {
    const id = String(record.student_id).trim();
    return state.roster.some((student) => student.student_id === id);
  }

  async function deleteRecord(record) {
    if (!confirm('删除 ' + record.student_id + ' 的这份提交？上传的文件也会一起删除，无法恢复。')) return;
    const reply = await T.postJson('/api/submissions/delete', { teacher: state.teacher, activity_id: state.task, filenames: [record._filename] });
    if (!reply.ok) {
      T.setStatus('boardStatus', '删除失败：' + reply.error, 'danger');
      return;
    }
    T.toast('已删除 ' + record.student_id + ' 的提交', 'success');
    loadRecords();
  }

  async function deleteSamples() {
    if (!confirm('删除这个任务的 ' + state.samples + ' 条示例数据（连同示例上传的文件）？')) return;
    const reply = await T.postJson('/api/submissions/samples/delete', { teacher: state.teacher, activity_id: state.task });
    if (!reply.ok) {
      T.setStatus('boardStatus', '删除示例数据失败：' + reply.error, 'danger');
      return;
    }
    T.toast(reply.data.message || '示例数据已删除', 'success');
    loadRecords();
  }

  /* ---------------- task settings and devices ---------------- */

  /**
   * The quiz with the right answers of the key the server keeps, so that the charts mark them:
   * a students' page made by the editor holds no answers. Key answers are written as the page
   * sends them (option letters, or the option's text for a true/false question).
   */
  function withKey(definition, settings) {
    if (!definition || !settings || !Array.isArray(settings.key)) return definition;
    definition.questions.forEach((question, i) => {
      const key = settings.key.find((entry) => entry.id === 'q' + (i + 1));
      if (!key || question.answer !== undefined || !Array.isArray(question.options)) return;
      const indexes = question.type === 'judge' ? [question.options.indexOf(key.answer)]
        : String(key.answer).split(/[,，\s]+/).filter((part) => part).map((letter) => 'ABCDEFGHIJ'.indexOf(letter.toUpperCase()));
      if (indexes.some((index) => index < 0)) return;
      question.answer = question.type === 'multiple' ? indexes : indexes[0];
    });
    return definition;
  }

  async function loadSettings() {
    const card = $('settingsCard');
    state.settings = null;
    if (!state.task) {
      card.hidden = true;
      return;
    }
    const reply = await T.fetchJson('/api/tasks/settings?' + taskQuery(), { cache: 'no-store' });
    if (!reply.ok || !reply.data) {
      card.hidden = true;
      return;
    }
    state.settings = reply.data.settings;
    card.hidden = false;
    $('setResults').value = state.settings.results;
    $('setReveal').value = state.settings.reveal;
    $('setAttempts').value = String(state.settings.attempts);
    $('setCounts').value = state.settings.counts;
    $('setReleased').checked = Boolean(state.settings.released);
    $('quizOnly').hidden = !state.settings.scored_by_server;
    $('scoringNote').textContent = state.settings.scored_by_server ? '✅ 服务器评分：答案保存在服务器上，学生的网页里没有答案' : '页面自行计分：分数由学生的网页计算（AI 生成的页面等），仅供参考';
  }

  async function saveSettings() {
    const settings = {
      results: $('setResults').value,
      reveal: $('setReveal').value,
      attempts: Number($('setAttempts').value),
      counts: $('setCounts').value,
      released: $('setReleased').checked,
    };
    const reply = await T.postJson('/api/tasks/settings', { teacher: state.teacher, activity_id: state.task, settings: settings });
    T.setStatus('settingsStatus', reply.ok ? '✅ 设置已保存' : '保存失败：' + reply.error, reply.ok ? 'success' : 'danger');
  }

  async function loadDevices() {
    const holder = $('deviceList');
    holder.innerHTML = '';
    const reply = await T.fetchJson('/api/student-devices?' + new URLSearchParams({ teacher: state.teacher }), { cache: 'no-store' });
    state.devices = reply.ok && reply.data && Array.isArray(reply.data.devices) ? reply.data.devices : [];
    if (!state.devices.length) {
      holder.appendChild(T.el('p', { class: 'text-muted mb-0', text: state.roster.length ? '还没有学生设备登记。学生打开任务页时从名单中选择自己的名字，设备就登记为这位学生。' : '有班级名单后，学生设备会登记为名单中的学生。' }));
      return;
    }
    state.devices.forEach((device) => holder.appendChild(T.el('span', { class: 'tv-chip' }, [
      T.el('b', { class: 'tv-private', text: device.student_id }), device.student_name ? T.el('span', { class: 'tv-private', text: ' ' + device.student_name }) : '',
      T.el('button', { type: 'button', class: 'btn btn-link btn-sm p-0 ms-1', text: '解除', title: '解除这台设备的登记，学生可重新登记',
        on: { click: async () => {
          if (!confirm('解除 ' + device.student_id + ' 的设备登记？')) return;
          const released = await T.postJson('/api/student-devices/release', { teacher: state.teacher, student_id: device.student_id });
          if (!released.ok) T.setStatus('boardStatus', '解除失败：' + released.error, 'danger');
          loadDevices();
        } } }),
    ])));
  }

  function setProjector(on) {
    document.body.classList.toggle('tv-projector', on);
    $('projectorBtn').setAttribute('aria-pressed', on ? 'true' : 'false');
    $('projectorBtn').textContent = on ? '🙈 投影模式（已隐藏姓名和分数）' : '📽 投影模式';
  }

  function drawChart(id, config) {
    if (typeof Chart === 'undefined') return null;
    const canvas = $(id);
    if (!canvas) return null;
    if (charts[id]) charts[id].destroy();
    charts[id] = new Chart(canvas, config);
    return charts[id];
  }

  function dropCharts(prefix) {
    Object.keys(charts).filter((id) => id.startsWith(prefix)).forEach((id) => {
      charts[id].destroy();
      delete charts[id];
    });
  }

  function barOptions(horizontal, axisTitle) {
    const countAxis = { beginAtZero: true, ticks: { precision: 0 }, title: { display: Boolean(axisTitle), text: axisTitle || '' } };
    return {
      maintainAspectRatio: false,
      animation: { duration: 300 },
      indexAxis: horizontal ? 'y' : 'x',
      plugins: { legend: { display: false } },
      scales: horizontal ? { x: countAxis, y: { ticks: { autoSkip: false } } } : { y: countAxis, x: { ticks: { autoSkip: false } } },
    };
  }

  /* ---------------- live stream ---------------- */

  function setLive(kind, text) {
    const badge = $('liveBadge');
    badge.className = 'tv-live tv-live-' + kind;
    badge.textContent = '● ' + text;
    state.live = kind === 'on';
  }

  function closeEvents() {
    clearTimeout(state.reconnectTimer);
    if (state.events) state.events.close();
    state.events = null;
  }

  function openEvents() {
    closeEvents();
    if (!state.teacher || !state.task || typeof EventSource === 'undefined') {
      setLive('off', typeof EventSource === 'undefined' ? '浏览器不支持实时更新' : '未连接');
      return;
    }
    const generation = state.generation;
    const source = new EventSource('/api/submissions/events?' + taskQuery());
    state.events = source;
    setLive('wait', '正在连接…');
    source.onopen = () => setLive('on', '实时更新中');
    source.onmessage = (message) => {
      if (generation !== state.generation) return;
      let data;
      try {
        data = JSON.parse(message.data);
      } catch (error) {
        return;
      }
      if (!data || typeof data !== 'object') return;
      setLive('on', '实时更新中');
      if (typeof data.count === 'number') $('submitCount').textContent = classCount(data.count);
      if (data.event === 'added' || data.event === 'deleted' || (data.event === 'ready' && data.count !== state.total)) scheduleReload();
    };
    source.onerror = () => {
      if (generation !== state.generation) return;
      if (source.readyState === EventSource.CLOSED) {
        // Refused or gone (server restarted): try again a little later, reading the list anew.
        setLive('off', '实时连接已断开，稍后重连');
        state.reconnectTimer = setTimeout(() => {
          if (generation !== state.generation) return;
          scheduleReload();
          openEvents();
        }, RECONNECT_MS);
      } else {
        setLive('wait', '正在重新连接…');
      }
    };
  }

  function scheduleReload() {
    clearTimeout(state.reloadTimer);
    state.reloadTimer = setTimeout(loadRecords, 150);
  }

  /* ---------------- loading ---------------- */

  async function loadRecords() {
    if (!state.teacher || !state.task) return;
    if (state.loading) {
      state.reloadAgain = true;
      return;
    }
    const generation = state.generation;
    state.loading = Promise.all([
      T.fetchJson('/api/submissions?' + taskQuery({ limit: String(RECORD_LIMIT) }), { cache: 'no-store' }),
      state.settings && state.settings.scored_by_server ? T.fetchJson('/api/gradebook?' + taskQuery(), { cache: 'no-store' }) : null,
    ]);
    const [reply, book] = await state.loading;
    state.loading = null;
    if (generation !== state.generation) {
      // Another task was chosen meanwhile: its records are loaded now, whether or not its
      // load was asked for while this one ran.
      state.reloadAgain = false;
      return loadRecords();
    }
    state.gradebook = book && book.ok && book.data && Array.isArray(book.data.students) ? book.data : null;
    if (!reply.ok || !reply.data || !Array.isArray(reply.data.submissions)) {
      T.setStatus('boardStatus', '读取提交记录失败：' + reply.error, 'danger');
    } else {
      T.setStatus('boardStatus', '');
      state.records = reply.data.submissions.filter((record) => record && typeof record === 'object');
      state.total = typeof reply.data.total === 'number' ? reply.data.total : state.records.length;
      state.samples = state.records.filter((record) => record._sample).length;
      render();
    }
    if (state.reloadAgain) {
      state.reloadAgain = false;
      loadRecords();
    }
  }

  async function loadRoster() {
    if (state.rosterTeacher === state.teacher) return;
    const teacher = state.teacher;
    const reply = await T.fetchJson('/api/roster?' + new URLSearchParams({ teacher: teacher }), { cache: 'no-store' });
    if (teacher !== state.teacher) return;
    state.rosterTeacher = teacher;
    state.roster = reply.ok && reply.data && Array.isArray(reply.data.roster) ? cleanRoster(reply.data.roster) : [];
    if (!reply.ok) T.setStatus('rosterStatus', '读取名单失败：' + reply.error, 'warning');
    else T.setStatus('rosterStatus', '');
    drawRosterEditor();
  }

  /** The quiz behind the student page, so that charts name questions and options. */
  async function loadDefinition(task) {
    const page = studentPage(task);
    if (!page || !page.url || !/\.html?$/i.test(page.file || page.url)) return null;
    try {
      // The board runs on the teacher's origin, which serves no courseware page: the page's
      // text comes through the reading route.
      const relative = decodeURIComponent(new URL(page.url, location.href).pathname).replace(/^\/我的课件\//, '');
      const reply = await T.fetchJson('/api/templates/read?' + new URLSearchParams({ path: relative }), { cache: 'no-store' });
      return reply.ok && reply.data && typeof reply.data.content === 'string' ? S.quizDefinitionFromHtml(reply.data.content) : null;
    } catch (error) {
      return null;
    }
  }

  function cleanRoster(list) {
    return (list || []).map((student) => ({
      student_id: String(student.student_id === undefined || student.student_id === null ? '' : student.student_id).trim(),
      name: String(student.name === undefined || student.name === null ? '' : student.name).trim(),
    })).filter((student) => student.student_id !== '');
  }

  /* ---------------- drawing ---------------- */

  /**
   * One record per student: the attempt that counts under the task's rule (first, last or
   * best) as the server's gradebook names it, else each student's newest.
   */
  function countedRecords() {
    if (!state.gradebook) return S.latestPerStudent(state.records);
    const counted = new Set(state.gradebook.students.map((student) => student.counted).filter((name) => name));
    return state.records.filter((record) => counted.has(record._filename));
  }

  function render() {
    const latest = countedRecords();
    const current = currentTask();
    if (current) {
      current.count = classCount(state.total);
      const option = Array.from($('taskSelect').options).find((item) => item.value === current.task);
      if (option) option.textContent = taskOptionText(current);
    }
    $('submitCount').textContent = classCount(state.total);
    $('samplesBtn').hidden = !state.samples;
    $('samplesBtn').textContent = '🧹 删除示例数据（' + state.samples + ' 条）';
    $('studentCount').textContent = latest.length;
    drawLatest();
    drawMissing(latest);
    drawScores(latest);
    drawQuestions(latest);
  }

  const PICTURES = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'heic', 'heif'];
  const SOUNDS = ['mp3', 'm4a', 'aac', 'wav', 'ogg'];

  // Pictures and recordings a student handed in, shown and played on the board, and links to
  // the other files. Only the server's own upload addresses are used: a record's file list
  // comes from a client.
  function mediaOf(record) {
    if (!Array.isArray(record._files)) return null;
    const items = [];
    record._files.forEach((file) => {
      const url = file && typeof file.url === 'string' ? file.url : '';
      if (!url.startsWith('/我的课件/') || url.includes('..')) return;
      const dot = url.lastIndexOf('.');
      const extension = dot < 0 ? '' : url.slice(dot + 1).toLowerCase();
      const title = String(file.original_name || '');
      if (PICTURES.includes(extension)) {
        items.push(T.el('a', { href: url, target: '_blank', rel: 'noopener' }, [
          T.el('img', { src: url, alt: title, title: title, loading: 'lazy', class: 'tv-upload-picture' }),
        ]));
      } else if (SOUNDS.includes(extension)) {
        items.push(T.el('audio', { src: url, controls: '', preload: 'none', title: title, class: 'tv-upload-sound' }));
      } else {
        // Documents and anything else: a link that downloads the file.
        items.push(T.el('a', { href: url, target: '_blank', rel: 'noopener', class: 'tv-upload-file me-2', text: '📎 ' + (title || url.split('/').pop()) }));
      }
    });
    return items.length ? T.el('div', { class: 'tv-upload-media w-100' }, items) : null;
  }

  function drawLatest() {
    const list = $('latestList');
    list.innerHTML = '';
    if (!state.records.length) {
      list.appendChild(T.el('li', { class: 'text-muted', text: '还没有学生提交。学生扫码打开任务页即可作答。' }));
      return;
    }
    state.records.slice(0, LATEST_SHOWN).forEach((record) => {
      const key = record._filename || record._server_timestamp + '|' + record.student_id;
      const fresh = state.seenReady && !state.seen.has(key);
      const score = S.scoreOf(record);
      const name = studentName(record);
      const sample = Boolean(record._sample);
      list.appendChild(T.el('li', { class: 'tv-latest-item' + (fresh ? ' tv-new' : '') + (sample ? ' tv-sample' : ''), title: sample ? '示例数据：不计入统计和导出' : null }, [
        T.el('span', { class: 'tv-latest-time', text: T.formatTime(record._server_timestamp) }),
        T.el('b', { class: 'tv-private', text: String(record.student_id) }),
        name ? T.el('span', { class: 'text-muted tv-private', text: name }) : null,
        sample ? T.el('span', { class: 'badge text-bg-secondary', text: '示例' }) : inRoster(record) ? null : T.el('span', { class: 'badge text-bg-warning tv-private', text: '不在名单' }),
        score ? T.el('span', { class: 'badge text-bg-primary ms-auto tv-private', text: S.formatNumber(score.score) + (score.full ? ' / ' + S.formatNumber(score.full) : '') + ' 分' }) : null,
        Array.isArray(record._files) && record._files.length ? T.el('span', { class: 'badge text-bg-light border', text: '📎 ' + record._files.length }) : null,
        record._filename ? T.el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger tv-delete', title: '删除这份提交（连同上传的文件）', 'aria-label': '删除 ' + record.student_id + ' 的提交', text: '🗑',
          on: { click: () => deleteRecord(record) } }) : null,
        mediaOf(record),
      ]));
    });
    state.records.forEach((record) => state.seen.add(record._filename || record._server_timestamp + '|' + record.student_id));
    state.seenReady = true;
  }

  function drawMissing(latest) {
    const holder = $('missingList');
    holder.innerHTML = '';
    $('rosterCount').textContent = state.roster.length || '-';
    if (!state.roster.length) {
      $('missingCount').textContent = '-';
      $('missingBadge').textContent = '0';
      holder.appendChild(T.el('p', { class: 'text-muted mb-0', text: '还没有班级名单：在下方“班级名单”中添加或导入后，这里会列出未提交的学生。' }));
      return;
    }
    const submitted = new Set(latest.map((record) => String(record.student_id).trim()));
    const missing = state.roster.filter((student) => !submitted.has(student.student_id));
    $('missingCount').textContent = missing.length;
    $('missingBadge').textContent = missing.length;
    if (!missing.length) {
      holder.appendChild(T.el('p', { class: 'text-success fw-bold mb-0', text: '🎉 名单上的学生都已提交' }));
      return;
    }
    missing.forEach((student) => holder.appendChild(T.el('span', { class: 'tv-chip' }, [
      T.el('b', { text: student.student_id }), student.name ? ' ' + student.name : '',
    ])));
  }

  const COUNT_RULES = { first: '第一次', last: '最后一次', best: '最高一次' };

  function drawScores(latest) {
    // A scored task's totals come from the server's gradebook, teacher's marks included.
    const book = state.gradebook;
    const entries = book
      ? book.students.filter((student) => typeof student.total === 'number').map((student) => ({ score: student.total, full: book.full_mark || null }))
      : latest.map(S.scoreOf).filter((entry) => entry);
    const card = $('scoreCard');
    card.hidden = !entries.length;
    if (!entries.length) {
      dropCharts('pointChart');
      dropCharts('percentChart');
      return;
    }
    const summary = S.scoreSummary(entries);
    const points = (value) => (value === null ? '-' : S.formatNumber(Math.round(value * 10) / 10));
    $('scoreTitle').textContent = '分数' + (summary.full ? '（满分 ' + S.formatNumber(summary.full) + ' 分）' : '') +
      (book ? ' · 多次提交计' + (COUNT_RULES[book.counts] || '最后一次') : '');
    $('scoreMean').textContent = points(summary.mean);
    $('scoreMax').textContent = points(summary.max);
    $('scoreMin').textContent = points(summary.min);
    $('scoreMeanPercent').textContent = summary.meanPercent === null ? '-' : Math.round(summary.meanPercent) + '%';
    $('scorePass').textContent = summary.passRate === null ? '-' : Math.round(summary.passRate) + '%';
    const pointBins = S.pointBins(entries);
    drawChart('pointChart', {
      type: 'bar',
      data: { labels: pointBins.labels, datasets: [{ label: '人数', data: pointBins.counts, backgroundColor: '#667eea' }] },
      options: barOptions(false, '人数'),
    });
    const withFull = entries.filter((entry) => entry.full);
    $('percentBlock').hidden = !withFull.length;
    if (withFull.length) {
      const percentBins = S.percentBins(withFull);
      drawChart('percentChart', {
        type: 'bar',
        data: { labels: percentBins.labels, datasets: [{ label: '人数', data: percentBins.counts, backgroundColor: ['#fc8181', '#f6ad55', '#ecc94b', '#68d391', '#38a169'] }] },
        options: barOptions(false, '人数'),
      });
    } else {
      dropCharts('percentChart');
    }
  }

  function drawQuestions(counted) {
    const holder = $('questions');
    const analysed = S.analyseQuestions(counted, state.definition);
    dropCharts('q-');
    holder.innerHTML = '';
    if (!analysed.length) {
      holder.appendChild(T.el('div', { class: 'col-12' }, [T.el('p', { class: 'tv-card text-muted mb-0', text: state.records.length ? '提交中没有可统计的作答内容。' : '有学生提交后，这里按题显示每个选项的人数。' })]));
      return;
    }
    analysed.forEach((question, index) => {
      const id = 'q-' + index;
      const card = T.el('section', { class: 'tv-card h-100 mb-0 tv-question-card', dataset: { key: question.key } }, [
        T.el('h3', { class: 'fs-6 fw-bold mb-1', text: question.title }),
        T.el('p', { class: 'tv-hint small mb-2', text: question.answered + ' 人作答' + (question.right.some((right) => right) ? ' · 绿色为正确答案' : '') }),
      ]);
      holder.appendChild(T.el('div', { class: 'col-12 col-lg-6 col-xxl-4' }, [card]));
      if (question.kind === 'choice') {
        const longLabels = question.labels.some((label) => label.length > 8) || question.labels.length > 6;
        const height = longLabels ? Math.max(180, 44 * question.labels.length + 40) : 240;
        card.appendChild(T.el('div', { class: 'tv-chart', style: 'height:' + height + 'px' }, [T.el('canvas', { id: id, role: 'img', 'aria-label': question.title + ' 选项人数' })]));
        drawChart(id, {
          type: 'bar',
          data: {
            labels: question.labels,
            datasets: [{ label: '人数', data: question.counts, backgroundColor: question.right.map((right) => (right ? '#38a169' : '#764ba2')) }],
          },
          options: barOptions(longLabels, '人数'),
        });
      } else if (question.kind === 'words') {
        drawWords(card, id, question);
      } else {
        const marked = markable(question.key);
        drawAnswers(card, question, marked);
        // The AI reading of a free-text question the server's key holds (results_reading.js).
        if (marked && global.TavrinReading) {
          global.TavrinReading.mount(card, { teacher: state.teacher, task: state.task, question: marked, onAccepted: loadRecords });
        }
      }
    });
  }

  function drawWords(card, id, question) {
    const box = T.el('div', { class: 'tv-cloud' });
    card.appendChild(box);
    if (typeof WordCloud !== 'undefined' && WordCloud.isSupported) {
      const canvas = T.el('canvas', { id: id, class: 'tv-cloud-canvas', role: 'img', 'aria-label': question.title + ' 词云' });
      box.appendChild(canvas);
      const width = Math.max(260, Math.floor(box.clientWidth || 320));
      canvas.width = width;
      canvas.height = Math.round(width * 0.55);
      const top = Math.max.apply(null, question.counts);
      WordCloud(canvas, {
        list: question.labels.slice(0, 80).map((label, i) => [label, question.counts[i]]),
        gridSize: 6,
        weightFactor: (weight) => (width / 320) * (14 + 30 * weight / top),
        fontFamily: '"Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", sans-serif',
        color: () => ['#667eea', '#764ba2', '#38a169', '#dd6b20', '#3182ce'][Math.floor(Math.random() * 5)],
        rotateRatio: 0,
        backgroundColor: '#ffffff',
        shuffle: false,
      });
    }
    const list = T.el('ol', { class: 'tv-word-list small mb-0' });
    question.labels.slice(0, 20).forEach((label, i) => list.appendChild(T.el('li', {}, [T.el('span', { text: label }), T.el('b', { text: '（' + question.counts[i] + '）' })])));
    card.appendChild(list);
  }

  /** The key's free-text question behind an answer column ("answers.q3"), which the teacher marks. */
  function markable(key) {
    if (!state.gradebook) return null;
    const id = String(key).replace(/^answers\./, '');
    return state.gradebook.questions.find((question) => question.id === id && question.type === 'text') || null;
  }

  /** Points (0 to the question's points) and a short comment for one free answer. */
  function markForm(answer, question) {
    const record = state.records.find((item) => item._filename === answer.filename);
    const given = record && record._marks && record._marks[question.id] ? record._marks[question.id] : null;
    const points = T.el('input', { type: 'number', min: '0', max: String(question.points), step: '0.5', class: 'form-control form-control-sm tv-mark-points',
      value: given ? String(given.points) : '', placeholder: '分', 'aria-label': answer.student_id + ' 的得分（满分 ' + question.points + '）' });
    const comment = T.el('input', { type: 'text', maxlength: '200', class: 'form-control form-control-sm tv-mark-comment',
      value: given ? String(given.comment || '') : '', placeholder: '评语（可选）', 'aria-label': answer.student_id + ' 的评语' });
    const save = T.el('button', { type: 'button', class: 'btn btn-sm btn-outline-primary tv-mark-save', text: '评分' });
    save.addEventListener('click', async () => {
      const text = points.value.trim();
      const reply = await T.postJson('/api/submissions/mark', {
        teacher: state.teacher, activity_id: state.task, filename: answer.filename, question: question.id,
        points: text === '' ? null : Number(text), comment: comment.value,
      });
      if (!reply.ok) {
        T.setStatus('boardStatus', '评分失败：' + reply.error, 'danger');
        return;
      }
      T.toast(answer.student_id + ' 的第 ' + question.id + ' 题：' + (text === '' ? '已撤销评分' : text + ' 分'), 'success');
      loadRecords();
    });
    return T.el('div', { class: 'tv-mark d-flex flex-wrap align-items-center gap-1 mt-1 tv-private' }, [
      points, T.el('span', { class: 'text-muted', text: '/ ' + question.points }), comment, save,
    ]);
  }

  function drawAnswers(card, question, marked) {
    const list = T.el('ul', { class: 'tv-answers list-unstyled small mb-0' });
    question.answers.forEach((answer) => list.appendChild(T.el('li', {}, [
      T.el('b', { class: 'tv-private', text: answer.student_id + (studentName({ student_id: answer.student_id }) ? ' ' + studentName({ student_id: answer.student_id }) : '') + '：' }),
      T.el('span', { text: answer.text }),
      marked && answer.filename ? markForm(answer, marked) : null,
    ])));
    if (!question.answers.length) list.appendChild(T.el('li', { class: 'text-muted', text: '还没有作答。' }));
    card.appendChild(list);
  }

  /* ---------------- roster editor ---------------- */

  function rosterRow(student) {
    const row = T.el('tr', {}, [
      T.el('td', {}, [T.el('input', { class: 'form-control form-control-sm tv-roster-id', value: student.student_id, placeholder: '学号', 'aria-label': '学号' })]),
      T.el('td', {}, [T.el('input', { class: 'form-control form-control-sm tv-roster-name', value: student.name, placeholder: '姓名', 'aria-label': '姓名' })]),
      T.el('td', {}, [T.el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger', title: '删除这一行', 'aria-label': '删除这一行', text: '删除',
        on: { click: () => row.remove() } })]),
    ]);
    return row;
  }

  function drawRosterEditor() {
    $('rosterTeacher').textContent = state.teacher ? '· ' + state.teacher : '';
    const body = $('rosterRows');
    body.innerHTML = '';
    state.roster.forEach((student) => body.appendChild(rosterRow(student)));
    if (!state.roster.length) body.appendChild(rosterRow({ student_id: '', name: '' }));
  }

  function rosterFromEditor() {
    return T.$$('#rosterRows tr').map((row) => ({
      student_id: row.querySelector('.tv-roster-id').value.trim(),
      name: row.querySelector('.tv-roster-name').value.trim(),
    })).filter((student) => student.student_id !== '' || student.name !== '');
  }

  async function saveRoster(event) {
    if (!state.teacher) return;
    const roster = rosterFromEditor();
    const unnamed = roster.findIndex((student) => student.student_id === '');
    if (unnamed >= 0) {
      T.setStatus('rosterStatus', '第 ' + (unnamed + 1) + ' 行没有学号，请填写或删除这一行', 'warning');
      return;
    }
    const ids = new Set();
    const twice = roster.find((student) => (ids.has(student.student_id) ? true : (ids.add(student.student_id), false)));
    if (twice) {
      T.setStatus('rosterStatus', '学号 ' + twice.student_id + ' 出现了两次，请修改后再保存', 'warning');
      return;
    }
    const done = T.busy(event.currentTarget, '正在保存...');
    const reply = await T.postJson('/api/roster', { teacher: state.teacher, roster: roster });
    done();
    if (!reply.ok) {
      T.setStatus('rosterStatus', '保存名单失败：' + reply.error, 'danger');
      return;
    }
    state.roster = roster;
    T.setStatus('rosterStatus', '✅ 名单已保存（' + roster.length + ' 人）', 'success');
    drawRosterEditor();
    render();
  }

  async function importRoster(event) {
    const input = event.currentTarget;
    const file = input.files && input.files[0];
    if (!file || !state.teacher) return;
    const form = new FormData();
    form.append('teacher', state.teacher);
    form.append('file', file, file.name);
    T.setStatus('rosterStatus', '正在导入 ' + file.name + ' ...', 'info');
    const reply = await T.fetchJson('/api/roster/import', { method: 'POST', body: form });
    input.value = '';
    if (!reply.ok || !reply.data) {
      T.setStatus('rosterStatus', '导入失败：' + reply.error, 'danger');
      return;
    }
    state.roster = cleanRoster(reply.data.roster);
    const count = typeof reply.data.count === 'number' ? reply.data.count : state.roster.length;
    T.setStatus('rosterStatus', '✅ 已从 ' + file.name + ' 导入 ' + count + ' 名学生并保存', 'success');
    drawRosterEditor();
    render();
  }

  /* ---------------- task choice ---------------- */

  /** The address students open: the task page's short address when the server gave one. */
  // The board runs on the teacher's origin; students open the classroom's.
  async function joinAddress(page) {
    const full = new URL(page.url, state.studentOrigin + '/').href;
    let relative = '';
    try {
      relative = decodeURIComponent(new URL(full).pathname).replace(/^\/我的课件\//, '');
    } catch (error) {
      return { address: full, full: full };
    }
    const reply = await T.postJson('/api/join-links', { page: relative });
    if (!reply.ok || !reply.data || !reply.data.path) return { address: full, full: full };
    return { address: state.studentOrigin + reply.data.path, full: full };
  }

  function readable(address) {
    try {
      return decodeURI(address);
    } catch (error) {
      return address;
    }
  }

  function drawCode(box, address, size) {
    box.innerHTML = '';
    if (typeof QRCode === 'undefined') return;
    new QRCode(box, { text: address, width: size, height: size, colorDark: '#000000', colorLight: '#ffffff', correctLevel: QRCode.CorrectLevel.M });
  }

  async function drawQr(task) {
    const box = $('taskQr');
    const page = studentPage(task);
    const generation = state.generation;
    box.innerHTML = '';
    state.joinAddress = '';
    $('joinViewBtn').hidden = true;
    $('taskUrlHint').textContent = '';
    $('taskUrlFull').textContent = '';
    if (!page || !page.url) {
      $('taskUrl').textContent = task ? '这个任务没有学生页面' : '';
      return;
    }
    const link = await joinAddress(page);
    if (generation !== state.generation) return;
    state.joinAddress = link.address;
    drawCode(box, link.address, 220);
    $('taskUrl').textContent = readable(link.address);
    if (link.full !== link.address) $('taskUrlFull').textContent = readable(link.full);
    box.dataset.url = link.address;
    $('joinViewBtn').hidden = false;
    if (/^https?:\/\/(localhost|127\.|\[::1\])/.test(state.studentOrigin)) {
      $('taskUrlHint').textContent = '这是本机地址，学生扫不开：请用电脑的局域网地址打开本页（软件“发布”页的“📊 学情”按钮）。';
    }
  }

  /**
   * The join view: the whole screen for the QR code and the short address, read from the back
   * of the classroom. The code takes the larger part of the screen's smaller side.
   */
  function openJoinView() {
    if (!state.joinAddress) return;
    const view = $('joinView');
    const current = currentTask();
    $('joinTitle').textContent = current ? (current.title || current.task) : '';
    $('joinAddress').textContent = readable(state.joinAddress).replace(/^https?:\/\//, '');
    view.hidden = false;
    document.body.classList.add('tv-joining');
    const size = Math.max(160, Math.floor(Math.min(window.innerHeight * 0.62, window.innerWidth * 0.5)));
    drawCode($('joinQr'), state.joinAddress, size);
    if (view.requestFullscreen && !document.fullscreenElement) view.requestFullscreen().catch(() => {});
    $('joinClose').focus();
  }

  function closeJoinView() {
    $('joinView').hidden = true;
    document.body.classList.remove('tv-joining');
    if (document.fullscreenElement && document.exitFullscreen) document.exitFullscreen().catch(() => {});
  }

  function drawExports() {
    const ready = Boolean(state.teacher && state.task);
    [['exportXlsx', '/api/submissions/export?' + taskQuery({ format: 'xlsx' })],
      ['exportCsv', '/api/submissions/export?' + taskQuery({ format: 'csv' })],
      ['exportFiles', '/api/submissions/export-files?' + taskQuery()]].forEach(([id, href]) => {
      const link = $(id);
      link.classList.toggle('disabled', !ready);
      link.setAttribute('aria-disabled', ready ? 'false' : 'true');
      link.href = ready ? href : '#';
    });
  }

  function fillTeachers() {
    const select = $('teacherSelect');
    select.innerHTML = '';
    state.teachers.forEach((entry) => select.appendChild(T.el('option', { value: entry.teacher, text: entry.teacher + '（' + (entry.tasks || []).length + ' 个任务）' })));
    select.value = state.teacher;
  }

  function fillTasks() {
    const select = $('taskSelect');
    select.innerHTML = '';
    const teacher = state.teachers.find((entry) => entry.teacher === state.teacher);
    const tasks = (teacher && teacher.tasks) || [];
    if (!tasks.length) select.appendChild(T.el('option', { value: '', text: '（没有任务）' }));
    tasks.forEach((task) => select.appendChild(T.el('option', { value: task.task, text: taskOptionText(task) })));
    select.value = state.task;
  }

  function taskOptionText(task) {
    const title = task.title && task.title !== task.task ? task.title + '（' + task.task + '）' : task.task;
    return title + (typeof task.count === 'number' ? ' · ' + task.count + ' 份' : '');
  }

  async function chooseTask(teacher, task) {
    state.generation += 1;
    closeEvents();
    state.teacher = teacher;
    const entry = state.teachers.find((item) => item.teacher === teacher);
    const tasks = (entry && entry.tasks) || [];
    state.task = tasks.some((item) => item.task === task) ? task : tasks.length ? tasks[0].task : '';
    state.records = [];
    state.total = 0;
    state.samples = 0;
    state.definition = null;
    state.seen = new Set();
    state.seenReady = false;
    fillTeachers();
    fillTasks();
    const query = new URLSearchParams();
    if (state.teacher) query.set('teacher', state.teacher);
    if (state.task) query.set('task', state.task);
    history.replaceState(null, '', location.pathname + (query.toString() ? '?' + query : ''));
    const current = currentTask();
    $('taskDescription').textContent = current ? (current.description || '') : (state.teacher ? '这位老师的文件夹里还没有任务（含 .task.json 的任务文件夹）。' : '');
    $('boardSubtitle').textContent = current ? state.teacher + ' · ' + (current.title || current.task) : '选择任务，实时查看全班提交、每题选项和分数分布';
    document.title = (current ? (current.title || current.task) + ' · ' : '') + '学情看板 - Tavrin';
    drawExports();
    drawQr(current);
    const generation = state.generation;
    const [definition] = await Promise.all([loadDefinition(current), loadRoster(), loadSettings()]);
    if (generation !== state.generation) return;
    state.definition = withKey(definition, state.settings);
    loadDevices();
    if (!state.task) {
      render();
      setLive('off', '未连接');
      return;
    }
    openEvents();
    await loadRecords();
  }

  async function start() {
    // Where students open the task pages: the server's LAN address, else the classroom origin
    // under the name this page was opened with.
    const where = await T.fetchJson('/api/role', { cache: 'no-store' });
    state.studentOrigin = (where.ok && where.data && (where.data.student_url || where.data.classroom_url)) ||
      location.protocol + '//' + location.host;
    const role = await T.role();
    if (!role.teacher) {
      T.setStatus('boardStatus', '学情看板仅供教师使用：请在教师电脑上打开，或先在软件“发布”页用“📱 配对教师设备”配对这台设备。', 'warning');
      T.$$('.tv-board-main > section, .tv-board-main > .row').forEach((node) => { node.hidden = true; });
      return;
    }
    const wanted = new URLSearchParams(location.search);
    const reply = await T.fetchJson('/api/tasks', { cache: 'no-store' });
    if (!reply.ok || !reply.data || !Array.isArray(reply.data.teachers)) {
      T.setStatus('boardStatus', '读取任务列表失败：' + reply.error, 'danger');
      return;
    }
    state.teachers = reply.data.teachers.filter((entry) => entry && entry.teacher);
    let teacher = wanted.get('teacher') || '';
    if (teacher && !state.teachers.some((entry) => entry.teacher === teacher)) {
      T.setStatus('boardStatus', '没有找到教师文件夹“' + teacher + '”中的任务，请在下面重新选择。', 'warning');
      teacher = '';
    }
    if (!teacher) {
      const withTasks = state.teachers.find((entry) => (entry.tasks || []).length);
      teacher = withTasks ? withTasks.teacher : (state.teachers[0] || {}).teacher || '';
    }
    const task = wanted.get('task') || wanted.get('activity_id') || '';
    const entry = state.teachers.find((item) => item.teacher === teacher);
    if (task && entry && !(entry.tasks || []).some((item) => item.task === task)) {
      T.setStatus('boardStatus', '没有找到任务“' + task + '”（任务文件夹需要有 .task.json），请在下面重新选择。', 'warning');
    }
    if (!state.teachers.length) T.setStatus('boardStatus', '“我的课件”里还没有任务。', 'info');
    await chooseTask(teacher, task);
  }

  $('teacherSelect').addEventListener('change', (event) => chooseTask(event.target.value, ''));
  $('taskSelect').addEventListener('change', (event) => chooseTask(state.teacher, event.target.value));
  $('refreshBtn').addEventListener('click', () => {
    loadRecords();
    if (!state.live) openEvents();
  });
  $('rosterAdd').addEventListener('click', () => {
    const row = rosterRow({ student_id: '', name: '' });
    $('rosterRows').appendChild(row);
    row.querySelector('input').focus();
  });
  $('rosterSave').addEventListener('click', saveRoster);
  $('settingsSave').addEventListener('click', saveSettings);
  $('projectorBtn').addEventListener('click', () => setProjector(!document.body.classList.contains('tv-projector')));
  $('samplesBtn').addEventListener('click', deleteSamples);
  $('joinViewBtn').addEventListener('click', openJoinView);
  $('joinClose').addEventListener('click', closeJoinView);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$('joinView').hidden) closeJoinView();
  });
  document.addEventListener('fullscreenchange', () => {
    if (!document.fullscreenElement && !$('joinView').hidden) closeJoinView();
  });
  $('rosterFile').addEventListener('change', importRoster);
  window.addEventListener('pagehide', closeEvents);

  // For a look from the console and from the browser tests.
  global.TavrinBoard = { state: state, charts: charts, reload: loadRecords };
  start();
})(window);
