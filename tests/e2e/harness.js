// Shared set-up of the browser tests: a real tavrin-server in a fresh base folder (which its
// start-up fills with the shipped index page and starter courseware), optionally pointed at
// tavrin-fake-provider, and Debian's Chromium driven by playwright-core.
//
// Arguments (from tests/e2e/CMakeLists.txt):
//   --build-dir DIR   the build tree (screenshots go to DIR/e2e-screenshots)
//   --server PATH     tavrin-server
//   --fake PATH       tavrin-fake-provider (optional)
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const { chromium } = require(path.join(SOURCE_DIR, 'node_modules', 'playwright-core'));

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1366, height: 900 };

function argument(name) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : '';
}

const BUILD_DIR = path.resolve(argument('--build-dir') || path.join(SOURCE_DIR, 'build', 'ci'));
const SERVER = argument('--server') || path.join(BUILD_DIR, 'tavrin-server');
const FAKE = argument('--fake') || path.join(BUILD_DIR, 'tavrin-fake-provider');
const SCREENSHOT_DIR = path.join(BUILD_DIR, 'e2e-screenshots');

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The teacher's pages and the teacher's routes (the AI tools among them).
const TEACHER_PAGES = ['/ai_config.html', '/tavrinai.html', '/deepseek.html', '/results.html', '/quiz_editor.html'];
const TEACHER_ROUTES = ['/api/ai/config', '/api/templates/upload', '/api/submissions/delete', '/api/submissions/export',
  '/api/submissions/events', '/api/roster', '/api/web/generate', '/api/web2local/convert', '/api/tts/', '/api/voice/',
  '/api/chat/', '/api/images/', '/api/video/', '/api/3d/', '/api/pairing/', '/api/tasks/settings', '/api/quiz/key',
  '/api/student-devices', '/api/reading/'];

function isTeacherPath(pathname) {
  const path = String(pathname).split('?')[0].split('#')[0];
  return TEACHER_PAGES.includes(path) || TEACHER_ROUTES.some((route) => path.startsWith(route));
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The environment of the server under test: leak detection on, with the project's
// suppressions, so that a leak at shutdown fails the test like any sanitizer report.
const WATCHED_ENV = {
  ASAN_OPTIONS: 'detect_leaks=1',
  LSAN_OPTIONS: 'suppressions=' + path.join(SOURCE_DIR, 'tests', 'lsan.supp'),
};
const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|SUMMARY: \w+Sanitizer|runtime error: /;

// Starts a child and collects its output; resolves once `ready` matches a line of stdout.
// `env` is added to the test's environment (the fake provider runs without leak detection: it
// only stands in for what is outside the machine).
function startChild(file, args, ready, timeoutMs, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: Object.assign({}, process.env, env || { ASAN_OPTIONS: 'detect_leaks=0' }),
    });
    const output = [];
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      child.kill('SIGKILL');
      reject(new Error(path.basename(file) + ' did not start in time:\n' + output.join('')));
    }, timeoutMs || 30000);
    const onData = (chunk) => {
      const text = chunk.toString('utf8');
      output.push(text);
      const match = ready ? ready.exec(output.join('')) : null;
      if (match && !settled) {
        settled = true;
        clearTimeout(timer);
        resolve({ child, output, match });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => output.push(chunk.toString('utf8')));
    child.on('exit', (code) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(new Error(path.basename(file) + ' exited with ' + code + ':\n' + output.join('')));
    });
  });
}

// Stops a child with SIGTERM (SIGKILL after 5 s) and resolves with how it ended:
// { code, signal, early } where early says it had ended before it was asked to.
function stopChild(child) {
  if (!child) return Promise.resolve(null);
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode, early: true });
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, early: false });
    });
    child.kill('SIGTERM');
  });
}

// Why the way the server ended is a failure of the test, or '' when it stopped cleanly.
function serverFault(end, output) {
  let fault = '';
  if (end.early) fault = 'tavrin-server ended during the test';
  else if (end.signal === 'SIGKILL') fault = 'tavrin-server did not stop within 5 s of SIGTERM';
  else if (end.signal) fault = 'tavrin-server was ended by ' + end.signal;
  else if (end.code !== 0) fault = 'tavrin-server exited with ' + end.code;
  if (!fault && SANITIZER_REPORT.test(output)) fault = 'tavrin-server printed a sanitizer report';
  return fault ? fault + ' (code ' + end.code + ', signal ' + end.signal + '); its output ends:\n' + output.slice(-6000) : '';
}

// The classroom server with a fresh base folder; with withFake, also the fake AI provider;
// config: text added to its config.ini.
class Site {
  // Fails loudly when anything cannot start, after stopping what did.
  static async start(options) {
    const site = new Site();
    try {
      await site.startParts(options);
    } catch (error) {
      await site.stop().catch(() => {});
      throw error;
    }
    return site;
  }

  async startParts(options) {
    const site = this;
    site.baseDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-'));
    if (options && options.withFake) {
      if (!fs.existsSync(FAKE)) throw new Error('tavrin-fake-provider not found at ' + FAKE);
      const fake = await startChild(FAKE, ['--port', '0', '--polls', '2', '--quiet'], /listening on (http:\/\/127\.0\.0\.1:\d+)/);
      site.fake = fake.child;
      site.fakeUrl = fake.match[1];
      const sections = ['TEXT', 'IMAGE', 'VIDEO', 'VISION'];
      fs.writeFileSync(path.join(site.baseDir, 'config.ini'), sections.map((name, i) =>
        '[' + name + ']\nbase_url = ' + site.fakeUrl + '/v1\napi_key = sk-e2e-' + name.toLowerCase() + '-000' + i + '\nmodel = fake-' + name.toLowerCase() + '\n').join('\n'));
    }
    if (options && options.config) fs.appendFileSync(path.join(site.baseDir, 'config.ini'), '\n' + options.config);
    site.port = await freePort();
    site.teacherPort = await freePort();
    const bind = (options && options.bind) || '127.0.0.1';
    const extra = (options && options.serverArgs) || [];
    const server = await startChild(SERVER, ['--base-dir', site.baseDir, '--http-port', String(site.port), '--https-port', '0',
      '--teacher-port', String(site.teacherPort), '--bind', bind].concat(extra),
      /教师入口（本机）: http:\/\/127\.0\.0\.1:\d+/, 60000, WATCHED_ENV);
    site.server = server.child;
    site.serverOutput = server.output;
    site.origin = 'http://127.0.0.1:' + site.port;
    // The teacher's pages and routes live on the teacher's origin, plain HTTP on this machine.
    site.teacherOrigin = 'http://127.0.0.1:' + site.teacherPort;
    site.browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run'].concat((options && options.browserArgs) || []),
    });
  }

  // Stops everything; fails when the server crashed, exited with an error or reported a
  // sanitizer finding (a leak at shutdown among them) at any time during the test.
  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    const end = await stopChild(this.server);
    await stopChild(this.fake);
    if (this.baseDir) fs.rmSync(this.baseDir, { recursive: true, force: true });
    const fault = end ? serverFault(end, this.output()) : '';
    if (fault) throw new Error(fault);
  }

  // The address of a path: a teacher's page or route on the teacher's origin, everything else
  // on the classroom's. A whole address is taken as it is.
  url(pathname) {
    if (/^https?:/.test(pathname)) return pathname;
    return (isTeacherPath(pathname) ? this.teacherOrigin : this.origin) + encodeURI(pathname);
  }

  classroomUrl(pathname) {
    return this.origin + encodeURI(pathname);
  }

  teacherUrl(pathname) {
    return this.teacherOrigin + encodeURI(pathname);
  }

  // A raw request to the server (no browser), for probing which routes exist.
  async request(method, pathname, body) {
    const options = { method: method, redirect: 'manual' };
    if (body !== undefined) {
      options.headers = { 'Content-Type': 'application/json' };
      options.body = JSON.stringify(body);
    }
    const response = await fetch(this.url(pathname), options);
    const text = await response.text();
    return { status: response.status, type: response.headers.get('content-type') || '', text: text };
  }

  // A JSON POST that must succeed; its parsed reply.
  async postJson(pathname, body) {
    const reply = await this.request('POST', pathname, body);
    assert.ok(reply.status < 300, pathname + ' answered ' + reply.status + ': ' + reply.text);
    return JSON.parse(reply.text);
  }

  // Whether a route is served by its own handler. A GET that falls to the catch-all answers
  // its not-found text; a POST without a rule answers 405. A request that gets no reply at all
  // throws.
  async hasRoute(method, pathname) {
    const reply = await this.request(method, pathname, method === 'POST' ? {} : undefined);
    if (method === 'POST') return reply.status !== 405 && reply.status !== 404;
    return !(reply.status === 404 && reply.text.startsWith('文件不存在'));
  }

  // Fails unless every route of `list` ([method, path]) is served by its own handler.
  async assertRoutes(list) {
    const missing = [];
    for (const [method, pathname] of list) {
      if (!(await this.hasRoute(method, pathname))) missing.push(method + ' ' + pathname);
    }
    assert.deepEqual(missing, [], 'routes missing from the server: ' + missing.join(', '));
  }

  // A new page at the given viewport that records every console error, script error, failed
  // request and error status. allowStatus: statuses (or url filters) a test expects.
  async open(pathname, options) {
    const opts = Object.assign({ viewport: DESKTOP, allow: [] }, options || {});
    // The teacher origin's HTTPS uses the server's own certificate, which a paired device trusts.
    const context = await this.browser.newContext({ viewport: opts.viewport, deviceScaleFactor: 1, locale: 'zh-CN', ignoreHTTPSErrors: true,
      isMobile: opts.viewport.width < 500, hasTouch: opts.viewport.width < 500, acceptDownloads: true });
    // Generous waits: the server under test is a sanitizer build on a shared machine.
    context.setDefaultTimeout(60000);
    const page = await context.newPage();
    const problems = [];
    const allowed = (url) => opts.allow.some((filter) => url.includes(filter));
    page.on('console', (message) => {
      if (message.type() === 'error' && !allowed(message.text()) && !(message.location() && allowed(message.location().url || ''))) {
        problems.push('console error: ' + message.text());
      }
    });
    page.on('pageerror', (error) => problems.push('script error: ' + error.message));
    page.on('requestfailed', (request) => {
      const failure = request.failure();
      // A request dropped because the page navigated away is not a fault of the page.
      if (failure && /ERR_ABORTED/.test(failure.errorText)) return;
      if (!allowed(request.url())) problems.push('failed request: ' + request.url() + ' ' + (failure ? failure.errorText : ''));
    });
    page.on('response', (response) => {
      if (response.status() >= 400 && !allowed(response.url())) problems.push('HTTP ' + response.status() + ': ' + decodeURI(response.url()));
    });
    page.on('dialog', (dialog) => dialog.accept());
    const response = await page.goto(this.url(pathname), { waitUntil: 'networkidle' });
    return { page, context, problems, response };
  }

  async screenshot(page, name) {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const file = path.join(SCREENSHOT_DIR, name + '.png');
    await page.screenshot({ path: file, fullPage: true });
    return file;
  }

  output() {
    return (this.serverOutput || []).join('');
  }
}

module.exports = { Site, PHONE, DESKTOP, SCREENSHOT_DIR, delay, BUILD_DIR, SOURCE_DIR, isTeacherPath };
