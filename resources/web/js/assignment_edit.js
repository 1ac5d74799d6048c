/*
 * Quizzes and assignments: renders a quiz from its definition, submits the answers to the data
 * platform (which scores a quiz whose key it keeps), and lets a teacher edit a quiz and save it
 * as a new classroom page with its key kept by the server. Needs /js/common.js.js (window.Tavrin).
 *
 * Definition: {title, subject, intro, questions: [{type, text, options, answer, score, explain}]}
 *   type "single" / "judge": answer is the index of the right option;
 *   type "multiple": answer is the array of right indexes;
 *   type "text": free answer, not scored automatically.
 * A students' page holds the definition without "answer" and "explain"; older pages and
 * AI-made pages that still hold them score themselves in the browser.
 */
(function (global) {
  'use strict';
  const T = global.Tavrin;
  const LETTERS = 'ABCDEFGHIJ';
  const TYPE_NAMES = { single: '单选题', multiple: '多选题', judge: '判断题', text: '简答题' };

  function optionLetters(indexes) {
    return indexes.map((i) => LETTERS[i] || String(i)).join(',');
  }

  /** Total points of the automatically scored questions. */
  function totalScore(definition) {
    return (definition.questions || []).reduce((sum, q) => sum + (q.type === 'text' ? 0 : Number(q.score) || 0), 0);
  }

  /**
   * Scores the answers. answers[i]: an index (single/judge), an array (multiple) or text.
   * Returns {score, total, correct: [true|false|null per question]}.
   */
  function scoreQuiz(definition, answers) {
    let score = 0;
    const correct = (definition.questions || []).map((q, i) => {
      const given = answers[i];
      if (q.type === 'text') return null;
      let right = false;
      if (q.type === 'multiple') {
        const want = (Array.isArray(q.answer) ? q.answer : [q.answer]).map(Number).sort();
        const got = (Array.isArray(given) ? given : []).map(Number).sort();
        right = want.length === got.length && want.every((v, k) => v === got[k]);
      } else {
        right = given !== undefined && given !== null && Number(given) === Number(q.answer);
      }
      if (right) score += Number(q.score) || 0;
      return right;
    });
    return { score: score, total: totalScore(definition), correct: correct };
  }

  /** Draws the questions into a container; returns a reader of the current answers. */
  function renderQuiz(container, definition) {
    container.innerHTML = '';
    (definition.questions || []).forEach((q, i) => {
      const name = 'q' + i;
      const box = T.el('fieldset', { class: 'tv-question', id: 'question-' + i }, [
        T.el('legend', { class: 'tv-q-title fs-6' }, [
          (i + 1) + '. ' + q.text + ' ',
          T.el('span', { class: 'tv-q-score', text: '（' + (TYPE_NAMES[q.type] || '') + (q.score ? '，' + q.score + ' 分' : '') + '）' }),
        ]),
      ]);
      if (q.type === 'text') {
        box.appendChild(T.el('textarea', { class: 'form-control', name: name, rows: '3', 'aria-label': '第' + (i + 1) + '题答案', placeholder: '请输入你的回答' }));
      } else {
        (q.options || []).forEach((option, k) => {
          const id = name + '_' + k;
          box.appendChild(T.el('label', { class: 'tv-option', for: id }, [
            T.el('input', { type: q.type === 'multiple' ? 'checkbox' : 'radio', name: name, id: id, value: String(k), class: 'form-check-input' }),
            T.el('span', { text: (q.type === 'judge' ? '' : LETTERS[k] + '. ') + option }),
          ]));
        });
      }
      box.appendChild(T.el('div', { class: 'tv-feedback', hidden: true }));
      container.appendChild(box);
    });
    return function readAnswers() {
      return (definition.questions || []).map((q, i) => {
        const name = 'q' + i;
        if (q.type === 'text') return container.querySelector('[name="' + name + '"]').value.trim();
        const checked = Array.from(container.querySelectorAll('[name="' + name + '"]:checked')).map((input) => Number(input.value));
        if (q.type === 'multiple') return checked;
        return checked.length ? checked[0] : null;
      });
    };
  }

  /** Marks right and wrong questions and shows the explanations. */
  function showFeedback(container, definition, result) {
    (definition.questions || []).forEach((q, i) => {
      const box = container.querySelector('#question-' + i);
      if (!box) return;
      const feedback = box.querySelector('.tv-feedback');
      box.classList.remove('tv-right', 'tv-wrong');
      if (result.correct[i] === null) {
        feedback.hidden = false;
        feedback.textContent = '📝 简答题由老师批阅';
        return;
      }
      box.classList.add(result.correct[i] ? 'tv-right' : 'tv-wrong');
      const want = Array.isArray(q.answer) ? q.answer : [q.answer];
      feedback.hidden = false;
      feedback.textContent = (result.correct[i] ? '✅ 回答正确' : '❌ 正确答案：' + (q.type === 'judge' ? q.options[want[0]] : optionLetters(want))) +
        (q.explain ? '　' + q.explain : '');
    });
  }

  /** Readable answers for the record: letters for choices, the text for free answers. */
  function answerTexts(definition, answers) {
    const out = {};
    (definition.questions || []).forEach((q, i) => {
      const given = answers[i];
      let text = '';
      if (q.type === 'text') text = given || '';
      else if (q.type === 'multiple') text = optionLetters(given || []);
      else if (given !== null && given !== undefined) text = q.type === 'judge' ? q.options[given] : LETTERS[given];
      out['q' + (i + 1)] = text;
    });
    return out;
  }

  /** Whether the page holds its own key (older pages and AI-made pages score themselves). */
  function holdsKey(definition) {
    return (definition.questions || []).some((q) => q.type !== 'text' && q.answer !== undefined && q.answer !== null);
  }

  /**
   * Shows the student the server's scoring of the submission, as the task's settings allow:
   * the score always, right and wrong per question and the right answers only when the reply
   * carries them.
   */
  function showServerResult(container, definition, result) {
    (definition.questions || []).forEach((q, i) => {
      const box = container.querySelector('#question-' + i);
      if (!box) return;
      const feedback = box.querySelector('.tv-feedback');
      box.classList.remove('tv-right', 'tv-wrong');
      feedback.hidden = true;
      if (q.type === 'text') {
        feedback.hidden = false;
        feedback.textContent = '📝 简答题由老师批阅';
        return;
      }
      if (!Array.isArray(result.correct)) return;
      const right = result.correct[i];
      box.classList.add(right ? 'tv-right' : 'tv-wrong');
      const key = Array.isArray(result.key) ? result.key[i] : null;
      feedback.hidden = false;
      feedback.textContent = (right ? '✅ 回答正确' : '❌ 回答错误' + (key && key.answer ? '，正确答案：' + key.answer : '')) +
        (key && key.explain ? '　' + key.explain : '');
    });
  }

  /**
   * The teacher's points and feedback of the student's latest marked submission, under their
   * questions. The list route sends them only when the task's settings let students see their
   * results; what the teacher wrote goes into the page as text.
   */
  async function showTeacherMarks(container, definition, context, studentId) {
    if (!studentId || !context.teacher || !context.activityId) return;
    const query = new URLSearchParams({ teacher: context.teacher, activity_id: context.activityId, student_id: studentId });
    const reply = await T.fetchJson('/api/submissions?' + query.toString(), { cache: 'no-store' });
    const records = reply.ok && reply.data && Array.isArray(reply.data.submissions) ? reply.data.submissions : [];
    const marked = records.find((record) => record._marks && typeof record._marks === 'object');
    if (!marked) return;
    (definition.questions || []).forEach((q, i) => {
      const mark = marked._marks['q' + (i + 1)];
      const box = container.querySelector('#question-' + i);
      if (!mark || !box) return;
      let line = box.querySelector('.tv-teacher-mark');
      if (!line) {
        line = T.el('div', { class: 'tv-teacher-mark alert alert-info py-1 px-2 mt-2 mb-0 small', role: 'status' });
        box.appendChild(line);
      }
      line.textContent = '👩‍🏫 老师评分：' + mark.points + ' 分' + (q.score ? '（满分 ' + q.score + '）' : '') + (mark.comment ? '　' + mark.comment : '');
    });
  }

  /**
   * Who is answering. A device the server already knows (its student chose a name of the
   * teacher's roster) shows that student and cannot type another number; with a roster, a new
   * device picks its name first (common.js.js); otherwise the number typed is used. Resolves to
   * the function that shows a student the server named.
   */
  async function knownStudent() {
    await T.studentSignIn();
    return T.showStudent;
  }

  /**
   * Runs a quiz page: reads the definition from <script type="application/json" id="quiz-data">,
   * draws it into #quiz, and submits with the student number of #student_id. A quiz made with
   * the editor holds no key: the server scores it and answers with the result.
   */
  function bootQuizPage() {
    const definition = JSON.parse(document.getElementById('quiz-data').textContent);
    const container = document.getElementById('quiz');
    document.title = definition.title || document.title;
    const titleNode = document.getElementById('quizTitle');
    if (titleNode) titleNode.textContent = definition.title || '';
    const introNode = document.getElementById('quizIntro');
    const full = definition.full_mark || totalScore(definition);
    if (introNode) introNode.textContent = definition.intro || ('共 ' + definition.questions.length + ' 题' + (full ? '，满分 ' + full + ' 分' : '') + '（简答题由老师批阅）');
    const readAnswers = renderQuiz(container, definition);
    const context = T.pageContext();
    document.getElementById('teacher').value = context.teacher;
    document.getElementById('activity_id').value = context.activityId;
    const studentInput = document.getElementById('student_id');
    const nameInput = document.getElementById('student_name');
    T.rememberStudent(studentInput);
    const known = knownStudent();
    known.then(() => showTeacherMarks(container, definition, context, studentInput.value.trim())).catch(() => {});
    const form = document.getElementById('quizForm');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const studentId = studentInput.value.trim();
      if (!studentId) {
        T.setStatus('quizStatus', '请先填写学号', 'warning');
        studentInput.focus();
        return;
      }
      const answers = readAnswers();
      const unanswered = answers.findIndex((a, i) => definition.questions[i].type !== 'text' && (a === null || (Array.isArray(a) && !a.length)));
      if (unanswered >= 0 && !confirm('第 ' + (unanswered + 1) + ' 题还没有作答，确定要提交吗？')) return;
      const button = form.querySelector('button[type="submit"]');
      const done = T.busy(button, '正在提交...');
      const body = {
        teacher: context.teacher,
        activity_id: context.activityId,
        student_id: studentId,
        student_name: nameInput ? nameInput.value : '',
        quiz_title: definition.title || '',
        answers: answerTexts(definition, answers),
      };
      // A page that holds its own key scores itself, as pages always did; the server ignores
      // these fields for a quiz whose key it keeps.
      const own = holdsKey(definition) ? scoreQuiz(definition, answers) : null;
      if (own) Object.assign(body, { score: own.score, total_score: own.total, correct: own.correct });
      const reply = await T.postJson('/api/submit', body);
      done();
      if (!reply.ok) {
        T.setStatus('quizStatus', '提交失败：' + reply.error + (reply.status === 0 ? '。请检查网络后重新提交。' : ''), 'danger');
        return;
      }
      const data = reply.data || {};
      if (data.student) (await known)(data.student);
      const result = data.result || (own ? { score: own.score, total_score: own.total } : null);
      if (data.result) showServerResult(container, definition, data.result);
      else if (own) showFeedback(container, definition, own);
      const scoreNode = document.getElementById('quizScore');
      if (result && scoreNode) {
        scoreNode.hidden = false;
        scoreNode.querySelector('.tv-score-badge').textContent = result.score + ' / ' + result.total_score;
      }
      T.setStatus('quizStatus', result ? '✅ 提交成功！你的得分：' + result.score + ' 分（满分 ' + result.total_score + '）。' : '✅ 提交成功！', 'success');
      const left = data.attempts_left;
      if (left === 0) {
        button.disabled = true;
        button.textContent = '已提交';
      } else {
        button.textContent = '再次提交' + (typeof left === 'number' ? '（还可提交 ' + left + ' 次）' : '（将记录新的一份）');
      }
    });
  }

  /* ---------------- Editor ---------------- */

  function emptyQuestion(type) {
    if (type === 'judge') return { type: 'judge', text: '', options: ['正确', '错误'], answer: 0, score: 10 };
    if (type === 'text') return { type: 'text', text: '', score: 10 };
    return { type: type || 'single', text: '', options: ['', '', '', ''], answer: type === 'multiple' ? [0] : 0, score: 10 };
  }

  /** JSON that may stand inside a <script> element. */
  function scriptJson(value) {
    return JSON.stringify(value, null, 2).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
  }

  /**
   * The quiz as the students' page holds it: the questions without answers and explanations,
   * and a free-text question without its reference answer and rubric.
   */
  function publicDefinition(definition) {
    const copy = JSON.parse(JSON.stringify(definition));
    copy.full_mark = (definition.questions || []).reduce((sum, q) => sum + (Number(q.score) || 0), 0);
    copy.questions = (copy.questions || []).map((q) => {
      delete q.answer;
      delete q.explain;
      delete q.reference;
      delete q.rubric;
      return q;
    });
    return copy;
  }

  /** The key the server scores with, the answers written as the page sends them. */
  function answerKey(definition) {
    return (definition.questions || []).map((q, i) => {
      const want = Array.isArray(q.answer) ? q.answer.slice().sort() : [q.answer];
      let answer = '';
      if (q.type === 'multiple') answer = optionLetters(want);
      else if (q.type === 'judge') answer = q.options[want[0]];
      else if (q.type !== 'text') answer = LETTERS[want[0]];
      const entry = { id: 'q' + (i + 1), type: q.type, answer: answer, points: Number(q.score) || 0, explain: q.explain || '' };
      if (q.type === 'text') {
        // What the AI reading of the answers is given: the wording, a reference answer and the rubric.
        Object.assign(entry, { text: q.text || '', answer: q.reference || '',
          rubric: (q.rubric || []).filter((item) => String(item.criterion || '').trim()).map((item) => ({ criterion: String(item.criterion).trim(), points: Number(item.points) || 0 })) });
      }
      return entry;
    });
  }

  /** The complete quiz page for a definition; the key stays with the server. */
  function buildQuizPage(fullDefinition) {
    const definition = publicDefinition(fullDefinition);
    const title = T.escapeHtml(definition.title || '随堂测验');
    return '<!DOCTYPE html>\n<html lang="zh-CN">\n<head>\n<meta charset="UTF-8">\n' +
      '<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>' + title + '</title>\n' +
      '<link rel="icon" href="/data/logo.png">\n<link rel="stylesheet" href="/css/bootstrap.min.css">\n<link rel="stylesheet" href="/css/assignment_edit.css">\n</head>\n' +
      '<body class="tv-page">\n<header class="tv-header"><h1 id="quizTitle">' + title + '</h1><p id="quizIntro"></p></header>\n' +
      '<main class="tv-main tv-narrow">\n<form id="quizForm" class="tv-card" novalidate>\n' +
      '<input type="hidden" name="teacher" id="teacher">\n<input type="hidden" name="activity_id" id="activity_id">\n' +
      '<div class="row g-2 mb-3"><div class="col-sm-6"><label class="form-label" for="student_id">学号</label>' +
      '<input class="form-control" id="student_id" name="student_id" required autocomplete="off" placeholder="请输入学号"></div>' +
      '<p id="studentHint" class="tv-hint small col-12 mb-0" hidden></p>' +
      '<div class="col-sm-6"><label class="form-label" for="student_name">姓名（可选）</label>' +
      '<input class="form-control" id="student_name" name="student_name" autocomplete="off"></div></div>\n' +
      '<div id="quiz"></div>\n<div id="quizStatus" class="alert tv-status" hidden></div>\n' +
      '<div id="quizScore" class="text-center mb-3" hidden>得分 <div class="tv-score-badge"></div></div>\n' +
      '<button type="submit" class="btn btn-primary btn-lg w-100">提交答案</button>\n</form>\n</main>\n' +
      '<script type="application/json" id="quiz-data">' + scriptJson(definition) + '</script>\n' +
      '<script src="/js/common.js.js"></script>\n<script src="/js/assignment_edit.js"></script>\n' +
      '<script>TavrinAssignment.bootQuizPage();</script>\n</body>\n</html>\n';
  }

  /**
   * Records the saved quiz in its task folder's .task.json as the page students answer, so that
   * the class page and the results board list the task. An existing description keeps
   * everything else it says. Resolves to whether the description was written.
   */
  async function describeTask(parts, fileName, definition) {
    // The page files its answers under its own folder's name, so that folder is the task.
    const folder = parts.join('/');
    const task = parts[parts.length - 1];
    // Only a task the server lists is read back, so that a new folder costs no failed request.
    const tasks = await T.fetchJson('/api/tasks?' + new URLSearchParams({ teacher: parts[0] }), { cache: 'no-store' });
    const teacher = tasks.ok && tasks.data && Array.isArray(tasks.data.teachers) ? tasks.data.teachers.find((entry) => entry.teacher === parts[0]) : null;
    const listed = teacher && Array.isArray(teacher.tasks) ? teacher.tasks.find((entry) => entry.task === task) : null;
    // A task listed only for its records has no description to read.
    const described = listed && ((listed.pages || []).length || listed.description || listed.title !== listed.task);
    const existing = described ? await T.loadData(T.coursewareUrl(folder + '/.task.json')) : null;
    const description = existing && typeof existing === 'object' && !Array.isArray(existing) ? existing : {
      version: 1,
      teacher: parts[0],
      task: task,
      title: definition.title || task,
      description: '共 ' + definition.questions.length + ' 题，满分 ' + totalScore(definition) + ' 分，提交后由服务器评分',
      results: 'private',
      pages: [],
      created: new Date().toISOString().slice(0, 10),
    };
    if (!Array.isArray(description.pages)) description.pages = [];
    if (!description.pages.some((page) => page && page.file === fileName)) description.pages.push({ file: fileName, role: '学生作答' });
    const form = new FormData();
    form.append('path', folder);
    form.append('files', new Blob([JSON.stringify(description, null, 2)], { type: 'application/json' }), '.task.json');
    const reply = await T.fetchJson('/api/templates/upload', { method: 'POST', body: form });
    return reply.ok;
  }

  /**
   * The quiz editor. Elements it expects inside root: #edTitle, #edQuestions, #edTemplate,
   * #edAdd (with data-type buttons), #edFolder, #edFile, #edSave, #edPreview, #edStatus.
   */
  function mountEditor(root) {
    let definition = { title: '随堂测验', questions: [emptyQuestion('single')] };
    const $ = (id) => root.querySelector('#' + id);

    function draw() {
      $('edTitle').value = definition.title || '';
      const list = $('edQuestions');
      list.innerHTML = '';
      definition.questions.forEach((q, i) => {
        const row = T.el('div', { class: 'tv-editor-row' });
        const head = T.el('div', { class: 'd-flex flex-wrap gap-2 align-items-center mb-2' }, [
          T.el('b', { text: '第 ' + (i + 1) + ' 题 · ' + TYPE_NAMES[q.type] }),
          T.el('label', { class: 'small ms-auto', text: '分值 ' }, [
            T.el('input', { type: 'number', min: '0', max: '100', value: String(q.score || 0), class: 'form-control form-control-sm d-inline-block', style: 'width:80px',
              on: { input: (e) => { q.score = Number(e.target.value) || 0; } } }),
          ]),
          T.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', title: '上移', text: '↑', disabled: i === 0,
            on: { click: () => { definition.questions.splice(i - 1, 0, definition.questions.splice(i, 1)[0]); draw(); } } }),
          T.el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger', text: '删除',
            on: { click: () => { definition.questions.splice(i, 1); draw(); } } }),
        ]);
        row.appendChild(head);
        row.appendChild(T.el('input', { class: 'form-control mb-2', value: q.text || '', placeholder: '题目内容',
          on: { input: (e) => { q.text = e.target.value; } } }));
        if (q.type !== 'text') {
          (q.options || []).forEach((option, k) => {
            const isRight = Array.isArray(q.answer) ? q.answer.includes(k) : Number(q.answer) === k;
            row.appendChild(T.el('div', { class: 'input-group input-group-sm mb-1' }, [
              T.el('span', { class: 'input-group-text' }, [
                T.el('input', { type: q.type === 'multiple' ? 'checkbox' : 'radio', name: 'ed_answer_' + i, checked: isRight, class: 'form-check-input mt-0',
                  title: '设为正确答案',
                  on: { change: (e) => {
                    if (q.type === 'multiple') {
                      const set = new Set(q.answer || []);
                      if (e.target.checked) set.add(k); else set.delete(k);
                      q.answer = Array.from(set).sort();
                    } else {
                      q.answer = k;
                    }
                  } } }),
              ]),
              T.el('input', { class: 'form-control', value: option, placeholder: '选项 ' + LETTERS[k], readonly: q.type === 'judge',
                on: { input: (e) => { q.options[k] = e.target.value; } } }),
            ]));
          });
          if (q.type !== 'judge') {
            row.appendChild(T.el('button', { type: 'button', class: 'btn btn-sm btn-link p-0', text: '+ 增加选项', disabled: q.options.length >= LETTERS.length,
              on: { click: () => { q.options.push(''); draw(); } } }));
          }
          row.appendChild(T.el('input', { class: 'form-control form-control-sm mt-2', value: q.explain || '', placeholder: '答案解析（可选，提交后显示给学生）',
            on: { input: (e) => { q.explain = e.target.value; } } }));
        } else {
          drawReferenceAndRubric(row, q);
        }
        list.appendChild(row);
      });
    }

    /** A free-text question's reference answer and rubric, kept on the server for the AI reading. */
    function drawReferenceAndRubric(row, q) {
      row.appendChild(T.el('textarea', { class: 'form-control form-control-sm mb-1 tv-ed-reference', rows: '2', placeholder: '参考答案（可选，只保存在服务器上，AI 建议评分时参考）',
        on: { input: (e) => { q.reference = e.target.value; } } }, [q.reference || '']));
      q.rubric = q.rubric || [];
      q.rubric.forEach((item, k) => row.appendChild(T.el('div', { class: 'input-group input-group-sm mb-1' }, [
        T.el('input', { class: 'form-control tv-ed-criterion', value: item.criterion || '', placeholder: '评分要点 ' + (k + 1),
          on: { input: (e) => { item.criterion = e.target.value; } } }),
        T.el('input', { type: 'number', min: '0', class: 'form-control tv-ed-criterion-points', style: 'max-width:90px', value: String(item.points || 0), 'aria-label': '评分要点 ' + (k + 1) + ' 的分值',
          on: { input: (e) => { item.points = Number(e.target.value) || 0; } } }),
        T.el('button', { type: 'button', class: 'btn btn-outline-danger', text: '删除', on: { click: () => { q.rubric.splice(k, 1); draw(); } } }),
      ])));
      row.appendChild(T.el('button', { type: 'button', class: 'btn btn-sm btn-link p-0 tv-ed-add-criterion', text: '+ 增加评分要点',
        on: { click: () => { q.rubric.push({ criterion: '', points: 0 }); draw(); } } }));
    }

    function problems() {
      if (!definition.title.trim()) return '请填写测验标题';
      if (!definition.questions.length) return '请至少添加一道题';
      for (let i = 0; i < definition.questions.length; i += 1) {
        const q = definition.questions[i];
        if (!String(q.text || '').trim()) return '第 ' + (i + 1) + ' 题没有题目内容';
        if (q.type !== 'text') {
          q.options = q.options.map((o) => String(o).trim()).filter((o) => o !== '');
          if (q.options.length < 2) return '第 ' + (i + 1) + ' 题至少需要两个选项';
          const answers = Array.isArray(q.answer) ? q.answer : [q.answer];
          if (!answers.length || answers.some((a) => a >= q.options.length)) return '第 ' + (i + 1) + ' 题请勾选正确答案';
        }
      }
      return '';
    }

    $('edTitle').addEventListener('input', (e) => { definition.title = e.target.value; });
    root.querySelectorAll('[data-add-type]').forEach((button) => button.addEventListener('click', () => {
      definition.questions.push(emptyQuestion(button.dataset.addType));
      draw();
    }));
    T.loadData('/data/shared/assignment_templates.json').then((data) => {
      const select = $('edTemplate');
      const templates = (data && data.templates) || [];
      templates.forEach((template, index) => select.appendChild(T.el('option', { value: String(index), text: template.title })));
      select.addEventListener('change', () => {
        const template = templates[Number(select.value)];
        if (!template) return;
        definition = JSON.parse(JSON.stringify(template));
        draw();
      });
    });
    $('edPreview').addEventListener('click', () => {
      const problem = problems();
      if (problem) { T.setStatus($('edStatus'), problem, 'warning'); return; }
      draw();
      const frame = $('edFrame');
      frame.hidden = false;
      frame.srcdoc = buildQuizPage(definition).replace('<head>', '<head><base href="' + location.origin + '/">');
    });
    $('edSave').addEventListener('click', async (event) => {
      const problem = problems();
      if (problem) { T.setStatus($('edStatus'), problem, 'warning'); return; }
      draw();
      const folder = $('edFolder').value.trim().replace(/^[\\/]+|[\\/]+$/g, '');
      const parts = folder.split(/[\\/]+/).filter((p) => p);
      if (parts.length !== 2 || parts.some((p) => p === '.' || p === '..' || p === 'data' || p === 'uploads')) {
        T.setStatus($('edStatus'), '请填写“教师/任务”两级文件夹（不能用 data、uploads），例如 teach/第二次测验', 'warning');
        return;
      }
      let name = $('edFile').value.trim().replace(/[\\/]/g, '_') || definition.title.trim().replace(/[\\/:*?"<>|]/g, '_');
      if (!/\.html$/i.test(name)) name += '.html';
      const form = new FormData();
      form.append('path', folder);
      form.append('files', new Blob([buildQuizPage(definition)], { type: 'text/html;charset=utf-8' }), name);
      const done = T.busy(event.currentTarget, '正在保存...');
      const reply = await T.fetchJson('/api/templates/upload', { method: 'POST', body: form });
      done();
      if (!reply.ok) {
        T.setStatus($('edStatus'), '保存失败：' + reply.error, 'danger');
        return;
      }
      const described = await describeTask(parts, name, definition);
      // The key goes to the server last: it also marks the task's results private in the
      // description written just before.
      const keyReply = await T.postJson('/api/quiz/key', { teacher: parts[0], task: parts[parts.length - 1], questions: answerKey(definition) });
      if (!keyReply.ok) {
        T.setStatus($('edStatus'), '测验网页已保存，但答案没能保存到服务器：' + keyReply.error + '。学生提交后将无法评分，请重新保存。', 'danger');
        return;
      }
      const url = T.coursewareUrl(folder + '/' + name);
      const status = $('edStatus');
      T.setStatus(status, '✅ 测验网页已保存：我的课件/' + folder + '/' + name + '  ', 'success');
      status.appendChild(T.el('a', { href: url, target: '_blank', rel: 'noopener', class: 'alert-link', text: '打开' }));
      if (!described) status.appendChild(T.el('span', { class: 'd-block small', text: '（任务说明 .task.json 没能写入，班级主页可能不会列出这个测验）' }));
    });
    draw();
  }

  global.TavrinAssignment = {
    scoreQuiz: scoreQuiz,
    totalScore: totalScore,
    renderQuiz: renderQuiz,
    showFeedback: showFeedback,
    answerTexts: answerTexts,
    bootQuizPage: bootQuizPage,
    buildQuizPage: buildQuizPage,
    publicDefinition: publicDefinition,
    answerKey: answerKey,
    mountEditor: mountEditor,
    TYPE_NAMES: TYPE_NAMES,
  };
})(window);
