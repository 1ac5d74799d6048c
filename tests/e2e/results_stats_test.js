// The figures of the results board and the report pages (web/js/results_stats.js), run in node:
// score bins under labels that say their unit, and each question's answers counted the way the
// starter pages store them.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { SOURCE_DIR } = require('./harness');

global.window = global;
require(path.join(SOURCE_DIR, 'resources', 'web', 'js', 'results_stats.js'));
const S = global.TavrinStats;

function byLabel(bins) {
  return Object.fromEntries(bins.labels.map((label, i) => [label, bins.counts[i]]).filter(([, count]) => count > 0));
}

test('scores land in point bins labelled in points, and in percent bins labelled in percent', () => {
  const cases = [
    { name: '60 of 80 twice', full: 80, scores: [60, 60, 80, 40, 0],
      points: { '0–39 分': 1, '40–49 分': 1, '60–69 分': 2, '80 分': 1 }, percent: { '60%以下': 2, '70–79%': 2, '90–100%': 1 } },
    { name: 'out of 100', full: 100, scores: [59, 60, 100, 95],
      points: { '0–59 分': 1, '60–69 分': 1, '90–99 分': 1, '100 分': 1 }, percent: { '60%以下': 1, '60–69%': 1, '90–100%': 2 } },
    { name: 'a small full mark', full: 10, scores: [10, 6, 5, 7],
      points: { '0–5 分': 1, '6–7 分': 2, '10 分': 1 }, percent: { '60%以下': 1, '60–69%': 1, '70–79%': 1, '90–100%': 1 } },
    { name: 'a full mark off the bins', full: 85, scores: [85, 80, 50],
      points: { '50–59 分': 1, '80–85 分': 2 }, percent: { '60%以下': 1, '90–100%': 2 } },
    { name: 'no full mark: points up to 100', full: null, scores: [3, 99],
      points: { '0–59 分': 1, '90–99 分': 1 }, percent: {} },
  ];
  for (const item of cases) {
    const entries = item.scores.map((score) => ({ score: score, full: item.full }));
    assert.deepEqual(byLabel(S.pointBins(entries)), item.points, item.name + ' (points)');
    assert.deepEqual(byLabel(S.percentBins(entries)), item.percent, item.name + ' (percent)');
  }
  // 2 of 3 is 66.66…%, not a hair short of a bin edge either way; 7 of 10 is exactly 70 %.
  assert.deepEqual(byLabel(S.percentBins([{ score: 2, full: 3 }, { score: 7, full: 10 }])), { '60–69%': 1, '70–79%': 1 });
});

test('scores and full marks are read from the keys pages use; a smaller "total" is no full mark', () => {
  assert.deepEqual(S.scoreOf({ score: 60, total_score: 80 }), { score: 60, full: 80 });
  assert.deepEqual(S.scoreOf({ 得分: '7', 满分: 10 }), { score: 7, full: 10 });
  assert.deepEqual(S.scoreOf({ score: 90, total_score: 45 }), { score: 90, full: null });
  assert.equal(S.scoreOf({ answer: 'B' }), null);
});

test('questions: quiz options by the quiz, repeated values as options, keywords as words, free text as text', () => {
  const quiz = { questions: [
    { type: 'single', text: '1/4 + 2/4 = ?', options: ['3/8', '3/4'], answer: 1 },
    { type: 'multiple', text: '等于 1 的分数', options: ['3/3', '2/4', '5/5'], answer: [0, 2] },
    { type: 'judge', text: '1/2 = 2/4', options: ['正确', '错误'], answer: 0 },
    { type: 'text', text: '说一说' },
  ] };
  // Newest first; S1 submitted twice and only the newest counts.
  const records = [
    { student_id: 'S1', answers: { q1: 'B', q2: 'A,C', q3: '正确', q4: '分母不变' }, keywords: ['春雨', '花开'], mood: '开心', note: '今天学得很认真，收获很多' },
    { student_id: 'S2', answers: { q1: 'A', q2: 'A', q3: '错误', q4: '' }, keywords: ['春雨'], mood: '开心', note: '有一点难，需要再练习几遍' },
    { student_id: 'S3', answers: { q1: 'B', q2: 'A,C', q3: '正确', q4: '分子相加' }, keywords: ['燕子'], mood: '困', note: '还可以吧，课堂节奏刚刚好' },
    { student_id: 'S1', answers: { q1: 'A', q2: 'B', q3: '错误', q4: '' }, keywords: ['x'], mood: '困', note: '旧的' },
  ];
  const byKey = Object.fromEntries(S.analyseQuestions(records, quiz).map((question) => [question.key, question]));
  assert.deepEqual(Object.keys(byKey), ['answers.q1', 'answers.q2', 'answers.q3', 'answers.q4', 'keywords', 'mood', 'note']);
  assert.equal(byKey['answers.q1'].kind, 'choice');
  assert.equal(byKey['answers.q1'].title, '第1题 1/4 + 2/4 = ?');
  assert.deepEqual(byKey['answers.q1'].labels, ['A. 3/8', 'B. 3/4']);
  assert.deepEqual(byKey['answers.q1'].counts, [1, 2]);
  assert.deepEqual(byKey['answers.q1'].right, [false, true]);
  assert.deepEqual(byKey['answers.q2'].counts, [3, 0, 2], 'ticked options are counted one by one');
  assert.deepEqual(byKey['answers.q3'].labels, ['正确', '错误']);
  assert.deepEqual(byKey['answers.q3'].counts, [2, 1]);
  assert.equal(byKey['answers.q4'].kind, 'text');
  assert.deepEqual(byKey['answers.q4'].answers.map((answer) => answer.student_id), ['S1', 'S3'], 'empty answers are left out');
  assert.equal(byKey.keywords.kind, 'words');
  assert.deepEqual(byKey.keywords.labels.slice(0, 1), ['春雨']);
  assert.deepEqual(byKey.keywords.counts, [2, 1, 1]);
  assert.equal(byKey.mood.kind, 'choice');
  assert.deepEqual(byKey.mood.labels, ['开心', '困']);
  assert.deepEqual(byKey.mood.counts, [2, 1]);
  assert.equal(byKey.note.kind, 'text');
});
