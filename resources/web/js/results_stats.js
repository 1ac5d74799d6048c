/*
 * Class results in figures, shared by the results board (/results.html) and the report pages
 * of the courseware: the newest record of each student, scores with their full marks, score
 * distributions in points and in percent, and each question's answers counted per option.
 * Pure functions over the records of GET /api/submissions; nothing here touches the page.
 */
(function (global) {
  'use strict';

  /** Keys of a record that describe the submission rather than answer a question. */
  const META_KEYS = new Set(['teacher', 'activity_id', 'task', 'task_name', 'student_id', '_server_timestamp', '_files',
    '_filename', '_device', '_sample', 'student_name', 'name', '姓名', '学号', 'quiz_title', 'title', 'correct', 'points', 'submitted_at',
    'timestamp']);
  const SCORE_KEYS = ['score', '得分', '分数'];
  const FULL_KEYS = ['total_score', 'full_score', 'max_score', 'full_mark', 'full_marks', '满分', '总分'];
  const LETTERS = 'ABCDEFGHIJ';

  /**
   * Records come newest first: keeps each student's first, i.e. newest, record. The sample
   * records of the starter courseware are made-up students and count in no figure.
   */
  function latestPerStudent(records) {
    const seen = new Set();
    return (records || []).filter((record) => {
      if (!record || typeof record !== 'object' || record._sample) return false;
      const id = String(record.student_id);
      if (seen.has(id)) return false;
      seen.add(id);
      return true;
    });
  }

  function numberOf(value) {
    if (typeof value === 'number' && Number.isFinite(value)) return value;
    if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
    return null;
  }

  /** {score, full} of a record; full is null when the record names no full mark. */
  function scoreOf(record) {
    if (!record || typeof record !== 'object') return null;
    const scoreKey = SCORE_KEYS.find((key) => numberOf(record[key]) !== null);
    if (!scoreKey) return null;
    const score = numberOf(record[scoreKey]);
    const fullKey = FULL_KEYS.find((key) => numberOf(record[key]) !== null && numberOf(record[key]) > 0);
    let full = fullKey ? numberOf(record[fullKey]) : null;
    // A "total" below the score is the student's own total, not the full mark.
    if (full !== null && full < score) full = null;
    return { score: score, full: full };
  }

  function formatNumber(value) {
    return Number.isInteger(value) ? String(value) : value.toFixed(1);
  }

  /** Count, mean, highest, lowest of the scores, and the pass rate (60 % of the full mark). */
  function scoreSummary(entries) {
    const scores = entries.map((entry) => entry.score);
    const withFull = entries.filter((entry) => entry.full);
    return {
      count: scores.length,
      mean: scores.length ? scores.reduce((a, b) => a + b, 0) / scores.length : null,
      max: scores.length ? Math.max.apply(null, scores) : null,
      min: scores.length ? Math.min.apply(null, scores) : null,
      meanPercent: withFull.length ? withFull.reduce((sum, entry) => sum + 100 * entry.score / entry.full, 0) / withFull.length : null,
      passRate: withFull.length ? 100 * withFull.filter((entry) => entry.score / entry.full >= 0.6).length / withFull.length : null,
      full: fullMarkOf(entries),
    };
  }

  /** The full mark shared by the entries, the highest one when they differ, else null. */
  function fullMarkOf(entries) {
    const marks = entries.map((entry) => entry.full).filter((full) => full);
    return marks.length ? Math.max.apply(null, marks) : null;
  }

  /**
   * Points in bins of ten (two, five, or a round tenth of the full mark for small and large
   * marks): everything below 60 % of the full mark in one bin, the full mark in a bin of its
   * own. Labels say what the bars count: "60–69 分"; bounds hold [low, high) per bin.
   */
  function pointBins(entries) {
    const scores = entries.map((entry) => entry.score);
    const observedTop = scores.length ? Math.max.apply(null, scores) : 0;
    const full = fullMarkOf(entries) || (observedTop <= 100 ? 100 : observedTop);
    const top = Math.max(full, observedTop);
    const rough = top / 10;
    const width = top <= 20 ? 2 : top <= 50 ? 5 : top <= 150 ? 10
      : [20, 25, 50, 100, 200, 250, 500, 1000].find((step) => step >= rough) || Math.ceil(rough);
    let first = Math.floor((0.6 * full) / width) * width;
    if (first <= 0) first = Math.min(width, top);
    const bounds = first > 0 ? [[Number.NEGATIVE_INFINITY, first]] : [];
    for (let low = first; low < top; low += width) bounds.push([low, Math.min(low + width, top)]);
    // The top: a bin of its own when the bins end on it, else the last bin takes it in.
    const last = bounds[bounds.length - 1];
    if (!last || last[1] - last[0] === width || last[0] === Number.NEGATIVE_INFINITY) bounds.push([top, Number.POSITIVE_INFINITY]);
    else last[1] = Number.POSITIVE_INFINITY;
    const labels = bounds.map(([low, high], index) => {
      const shownLow = index === 0 && low === Number.NEGATIVE_INFINITY ? 0 : low;
      const shownHigh = high === Number.POSITIVE_INFINITY ? top : high - 1;
      return shownHigh <= shownLow ? formatNumber(shownLow) + ' 分' : formatNumber(shownLow) + '–' + formatNumber(shownHigh) + ' 分';
    });
    const counts = bounds.map(() => 0);
    scores.forEach((score) => {
      const index = bounds.findIndex(([low, high]) => score >= low && score < high);
      counts[index < 0 ? 0 : index] += 1;
    });
    return { labels: labels, counts: counts, full: full };
  }

  /** Percent of the full mark, for records that name it: "60%以下", "60–69%", … "90–100%". */
  function percentBins(entries) {
    const labels = ['60%以下', '60–69%', '70–79%', '80–89%', '90–100%'];
    const counts = [0, 0, 0, 0, 0];
    entries.filter((entry) => entry.full).forEach((entry) => {
      // Rounded to a tenth first, so that 69.99…% from a division does not fall a bin short.
      const percent = Math.round(1000 * entry.score / entry.full) / 10;
      counts[percent < 60 ? 0 : percent < 70 ? 1 : percent < 80 ? 2 : percent < 90 ? 3 : 4] += 1;
    });
    return { labels: labels, counts: counts };
  }

  /**
   * A quiz page's questions from its <script type="application/json" id="quiz-data"> (the
   * starter quiz and the quiz editor's pages), or null.
   */
  function quizDefinitionFromHtml(html) {
    if (!html || typeof DOMParser === 'undefined') return null;
    try {
      const page = new DOMParser().parseFromString(html, 'text/html');
      const node = page.getElementById('quiz-data');
      const definition = node ? JSON.parse(node.textContent) : null;
      return definition && Array.isArray(definition.questions) ? definition : null;
    } catch (error) {
      return null;
    }
  }

  function isPrimitive(value) {
    return typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean';
  }

  function primitiveText(value) {
    if (typeof value === 'boolean') return value ? '是' : '否';
    return String(value).trim();
  }

  /** Answer keys in first-seen order; an object of primitive answers is read one level down. */
  function answerKeys(records) {
    const keys = [];
    const seen = new Set();
    const add = (key) => {
      if (!seen.has(key)) {
        seen.add(key);
        keys.push(key);
      }
    };
    records.slice().reverse().forEach((record) => {
      Object.keys(record).forEach((key) => {
        if (META_KEYS.has(key) || key.startsWith('_') || SCORE_KEYS.includes(key) || FULL_KEYS.includes(key)) return;
        const value = record[key];
        if (value && typeof value === 'object' && !Array.isArray(value)) {
          Object.keys(value).forEach((inner) => {
            if (isPrimitive(value[inner]) || Array.isArray(value[inner])) add(key + '.' + inner);
          });
        } else if (isPrimitive(value) || Array.isArray(value)) {
          add(key);
        }
      });
    });
    return keys;
  }

  function valueAt(record, key) {
    if (Object.prototype.hasOwnProperty.call(record, key)) return record[key];
    const dot = key.indexOf('.');
    if (dot < 0) return undefined;
    const outer = record[key.slice(0, dot)];
    return outer && typeof outer === 'object' ? outer[key.slice(dot + 1)] : undefined;
  }

  const collator = typeof Intl !== 'undefined' ? new Intl.Collator('zh-CN', { numeric: true }) : null;
  function compareLabels(a, b) {
    return collator ? collator.compare(a, b) : (a < b ? -1 : a > b ? 1 : 0);
  }

  /** The quiz question that a key "q3" (or "answers.q3") answers, with its number. */
  function quizQuestionFor(definition, key) {
    if (!definition) return null;
    const match = /(?:^|\.)q(\d+)$/.exec(key);
    if (!match) return null;
    const index = Number(match[1]) - 1;
    const question = definition.questions[index];
    return question ? { index: index, question: question } : null;
  }

  /** A quiz question's options as the record writes them (letters, or the text of a judgement). */
  function quizOptions(question) {
    return (question.options || []).map((text, index) => {
      const value = question.type === 'judge' ? String(text) : LETTERS[index];
      const right = Array.isArray(question.answer) ? question.answer.map(Number).includes(index) : Number(question.answer) === index;
      return { value: value, label: question.type === 'judge' ? String(text) : LETTERS[index] + '. ' + text, right: right };
    });
  }

  /**
   * Each question of the task with its answers counted. kind "choice": bars per option (labels,
   * counts, right: whether an option is a right answer when the quiz says so); "words": items
   * counted for a word list or cloud; "text": free answers listed with their students.
   */
  function analyseQuestions(records, definition) {
    const latest = latestPerStudent(records);
    return answerKeys(latest).map((key) => {
      const found = quizQuestionFor(definition, key);
      const title = found ? '第' + (found.index + 1) + '题 ' + found.question.text : key.replace(/^answers\./, '');
      const answered = [];
      latest.forEach((record) => {
        const value = valueAt(record, key);
        if (value === undefined || value === null) return;
        if (Array.isArray(value)) {
          const items = value.filter(isPrimitive).map(primitiveText).filter((text) => text !== '');
          if (items.length) answered.push({ record: record, items: items, text: items.join('、'), list: true });
        } else if (isPrimitive(value) && primitiveText(value) !== '') {
          answered.push({ record: record, items: [primitiveText(value)], text: primitiveText(value), list: false });
        }
      });
      const result = { key: key, title: title, answered: answered.length, kind: 'text', labels: [], counts: [], right: [], answers: [] };
      const tally = new Map();
      const count = (item) => tally.set(item, (tally.get(item) || 0) + 1);

      if (found && found.question.type !== 'text' && Array.isArray(found.question.options)) {
        const options = quizOptions(found.question);
        const multiple = found.question.type === 'multiple';
        answered.forEach((entry) => entry.items.forEach((item) => (multiple ? item.split(/[,，、\s]+/) : [item]).forEach((part) => part && count(part))));
        result.kind = 'choice';
        result.labels = options.map((option) => option.label);
        result.counts = options.map((option) => tally.get(option.value) || 0);
        result.right = options.map((option) => option.right);
        // Answers outside the options (an edited page, a forged record) still show.
        Array.from(tally.keys()).filter((value) => !options.some((option) => option.value === value)).forEach((value) => {
          result.labels.push(value);
          result.counts.push(tally.get(value));
          result.right.push(false);
        });
        return result;
      }

      answered.forEach((entry) => entry.items.forEach(count));
      const distinct = tally.size;
      const longest = Math.max(0, ...Array.from(tally.keys()).map((item) => item.length));
      const anyList = answered.some((entry) => entry.list);
      const repeats = Array.from(tally.values()).some((n) => n > 1);
      // Values that repeat across students are options; a few short values too (the first
      // answers of a poll). A quiz's free-answer question is never one.
      const freeAnswer = found && found.question.type === 'text';
      // Lists of words (keywords of a brainstorm) go to the word cloud, unless they are a few
      // letters of ticked options.
      const wordList = anyList && !(distinct <= 10 && Array.from(tally.keys()).every((item) => /^[A-Za-z0-9]{1,3}$/.test(item)));
      if (!freeAnswer && !wordList && distinct > 0 && longest <= 24 && distinct <= 12 && (repeats || (distinct <= 3 && longest <= 6))) {
        result.kind = 'choice';
        const labels = Array.from(tally.keys()).sort(compareLabels);
        result.labels = labels;
        result.counts = labels.map((label) => tally.get(label));
        result.right = labels.map(() => false);
      } else if (!freeAnswer && distinct > 0 && (anyList || longest <= 8)) {
        result.kind = 'words';
        const words = Array.from(tally.entries()).sort((a, b) => b[1] - a[1] || compareLabels(a[0], b[0]));
        result.labels = words.map((word) => word[0]);
        result.counts = words.map((word) => word[1]);
      }
      result.answers = answered.map((entry) => ({ student_id: String(entry.record.student_id), text: entry.text, filename: entry.record._filename }));
      return result;
    });
  }

  global.TavrinStats = {
    latestPerStudent: latestPerStudent,
    scoreOf: scoreOf,
    scoreSummary: scoreSummary,
    pointBins: pointBins,
    percentBins: percentBins,
    quizDefinitionFromHtml: quizDefinitionFromHtml,
    analyseQuestions: analyseQuestions,
    formatNumber: formatNumber,
  };
})(window);
