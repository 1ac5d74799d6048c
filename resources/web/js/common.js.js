/*
 * Shared helpers of the Tavrin front end and the classroom pages.
 * Everything hangs off one global object, window.Tavrin, so that pages written by hand or by
 * an AI can use it with a single <script src="/js/common.js.js"></script>.
 *
 * Rules kept here for every page:
 *  - text that came from a student or from the server is put into the page as text
 *    (textContent, or escapeHtml before it is joined into HTML), never as markup;
 *  - every request reports success or failure in words a teacher understands.
 */
(function (global) {
  'use strict';

  const Tavrin = {};

  const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  /** Escapes text for use inside HTML, attribute values included. */
  Tavrin.escapeHtml = function (value) {
    return String(value === undefined || value === null ? '' : value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  };

  Tavrin.$ = function (selector, root) {
    return (root || document).querySelector(selector);
  };

  Tavrin.$$ = function (selector, root) {
    return Array.from((root || document).querySelectorAll(selector));
  };

  /**
   * Builds an element. attrs: plain attributes, plus "text" (textContent), "class", "on" (events)
   * and "dataset". children: nodes or strings (strings become text nodes).
   */
  Tavrin.el = function (tag, attrs, children) {
    const node = document.createElement(tag);
    Object.entries(attrs || {}).forEach(([key, value]) => {
      if (value === undefined || value === null || value === false) return;
      if (key === 'text') node.textContent = value;
      else if (key === 'class') node.className = value;
      else if (key === 'on') Object.entries(value).forEach(([name, fn]) => node.addEventListener(name, fn));
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else node.setAttribute(key, value === true ? '' : value);
    });
    (children || []).forEach((child) => {
      if (child === undefined || child === null) return;
      node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    });
    return node;
  };

  /** The failure text of an API reply, whichever envelope the route uses. */
  Tavrin.replyError = function (data, status) {
    if (data && typeof data === 'object') {
      if (data.message && data.success === false) return String(data.message);
      if (data.error) return String(data.error);
      if (data.message) return String(data.message);
    }
    if (status === 0) return '无法连接服务器，请检查网络或确认网站服务已启动';
    if (status === 403) return '没有权限执行此操作';
    if (status === 404) return '接口不存在（服务器版本可能过旧）';
    if (status === 405) return '接口不支持此请求方式';
    if (status === 413) return '上传内容过大';
    return '服务器返回错误 (HTTP ' + status + ')';
  };

  /**
   * fetch with a JSON answer. Resolves to {ok, status, data, error, response}; never rejects.
   * ok is true when the HTTP status is 2xx and the reply does not say success: false.
   */
  Tavrin.fetchJson = async function (url, options) {
    let response;
    try {
      response = await fetch(url, options || {});
    } catch (error) {
      return { ok: false, status: 0, data: null, error: Tavrin.replyError(null, 0), response: null };
    }
    let data = null;
    const type = response.headers.get('Content-Type') || '';
    if (type.includes('json')) {
      try {
        data = await response.json();
      } catch (error) {
        data = null;
      }
    }
    const ok = response.ok && !(data && data.success === false);
    return { ok: ok, status: response.status, data: data, error: ok ? '' : Tavrin.replyError(data, response.status), response: response };
  };

  Tavrin.postJson = function (url, body) {
    return Tavrin.fetchJson(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  };

  /** Shows a short message at the bottom of the page. kind: success, danger, warning, info. */
  Tavrin.toast = function (message, kind, timeout) {
    let box = document.getElementById('tv-toasts');
    if (!box) {
      box = Tavrin.el('div', { id: 'tv-toasts', 'aria-live': 'polite' });
      document.body.appendChild(box);
    }
    const item = Tavrin.el('div', { class: 'tv-toast tv-toast-' + (kind || 'info'), role: 'status', text: message });
    box.appendChild(item);
    setTimeout(() => {
      item.classList.add('tv-toast-hide');
      setTimeout(() => item.remove(), 400);
    }, timeout || (kind === 'danger' ? 6000 : 3500));
    return item;
  };

  /** Puts a message into a status element (an inline alert) and shows it. */
  Tavrin.setStatus = function (element, message, kind) {
    if (typeof element === 'string') element = document.getElementById(element);
    if (!element) return;
    if (!message) {
      element.hidden = true;
      element.textContent = '';
      return;
    }
    element.hidden = false;
    element.className = 'alert alert-' + (kind || 'info') + ' tv-status';
    element.textContent = message;
  };

  /** Disables a button while a task runs and shows a spinner with a text in it. */
  Tavrin.busy = function (button, busyText) {
    if (!button) return function () {};
    const saved = button.innerHTML;
    button.disabled = true;
    button.innerHTML = '';
    button.appendChild(Tavrin.el('span', { class: 'spinner-border spinner-border-sm me-1', 'aria-hidden': 'true' }));
    button.appendChild(document.createTextNode(busyText || '处理中...'));
    return function () {
      button.disabled = false;
      button.innerHTML = saved;
    };
  };

  /**
   * Teacher and activity of a classroom page, read from its own address
   * /我的课件/{teacher}/…/{activity}/{page}.html.
   */
  Tavrin.pageContext = function () {
    const pathParts = window.location.pathname.split('/');
    const teacher = decodeURIComponent(pathParts[2] || '');
    const activityId = decodeURIComponent(pathParts[pathParts.length - 2] || '');
    return { teacher: teacher, activityId: activityId };
  };

  /** Remembers a student's number on this device so that the next page fills it in. */
  Tavrin.rememberStudent = function (input) {
    if (!input) return;
    try {
      const saved = localStorage.getItem('tavrin.student_id');
      if (saved && !input.value) input.value = saved;
      input.addEventListener('change', () => localStorage.setItem('tavrin.student_id', input.value.trim()));
    } catch (error) {
      /* storage may be switched off; the field still works */
    }
  };

  /** An anonymous identifier, kept on this device, for pages that ask no student number. */
  Tavrin.anonymousId = function () {
    try {
      let id = localStorage.getItem('tavrin.anonymous_id');
      if (!id) {
        id = '匿名' + Math.random().toString(16).slice(2, 8);
        localStorage.setItem('tavrin.anonymous_id', id);
      }
      return id;
    } catch (error) {
      return '匿名' + Math.random().toString(16).slice(2, 8);
    }
  };

  /** "2025-03-21T14:30:00.123" -> "03-21 14:30". */
  Tavrin.formatTime = function (iso, withYear) {
    if (!iso) return '';
    const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(String(iso));
    if (!match) return String(iso);
    return (withYear ? match[1] + '-' : '') + match[2] + '-' + match[3] + ' ' + match[4] + ':' + match[5];
  };

  Tavrin.fileSize = function (bytes) {
    const n = Number(bytes) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1024 / 1024).toFixed(1) + ' MB';
  };

  /**
   * Copies text to the clipboard. Pages on a LAN address are not a secure context, where the
   * asynchronous clipboard is missing, so a hidden text area with the copy command serves.
   */
  Tavrin.copyText = async function (text) {
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        return true;
      } catch (error) {
        /* fall through to the copy command */
      }
    }
    const area = Tavrin.el('textarea', { readonly: true, style: 'position:fixed;top:-1000px;opacity:0' });
    area.value = text;
    document.body.appendChild(area);
    area.select();
    let done = false;
    try {
      done = document.execCommand('copy');
    } catch (error) {
      done = false;
    }
    area.remove();
    return done;
  };

  /** Shows a dialog with a QR code of an address (default: this page) for phones. */
  Tavrin.showQr = function (address, title) {
    if (location.protocol === 'file:') {
      alert('请通过软件内的「http网站地址」按钮打开首页后，再生成二维码。');
      return;
    }
    const url = address || location.href;
    let modal = document.getElementById('tv-qr-modal');
    if (!modal) {
      modal = Tavrin.el('div', { id: 'tv-qr-modal', class: 'tv-qr-modal', role: 'dialog', 'aria-modal': 'true' }, [
        Tavrin.el('div', { class: 'tv-qr-box' }, [
          Tavrin.el('h3', { id: 'tv-qr-title' }),
          Tavrin.el('div', { id: 'tv-qr-code', class: 'tv-qr-code' }),
          Tavrin.el('p', { id: 'tv-qr-url', class: 'tv-qr-url' }),
          Tavrin.el('button', { type: 'button', class: 'btn btn-primary px-4', text: '关闭', on: { click: () => (modal.style.display = 'none') } }),
        ]),
      ]);
      modal.addEventListener('click', (event) => {
        if (event.target === modal) modal.style.display = 'none';
      });
      document.body.appendChild(modal);
    }
    document.getElementById('tv-qr-title').textContent = title || '📱 扫码访问本页';
    const box = document.getElementById('tv-qr-code');
    box.innerHTML = '';
    if (typeof QRCode === 'undefined') {
      box.textContent = '二维码组件未加载';
    } else {
      new QRCode(box, { text: url, width: 200, height: 200, colorDark: '#000000', colorLight: '#ffffff', correctLevel: QRCode.CorrectLevel.M });
    }
    document.getElementById('tv-qr-url').textContent = url;
    modal.style.display = 'flex';
  };

  /** Reads a JSON file of the front end (templates, class list); null when it is missing. */
  Tavrin.loadData = async function (path) {
    const reply = await Tavrin.fetchJson(path, { cache: 'no-cache' });
    return reply.ok ? reply.data : null;
  };

  /** Encodes each segment of a path below the courseware root for use in an address. */
  /**
   * A link that came from an AI provider, or null: only http(s) addresses (and for pictures
   * data:image URLs) become links or sources, so a "javascript:" answer never runs here.
   */
  Tavrin.safeLink = function (url, allowPicture) {
    const text = String(url || '');
    if (/[\u0000-\u0020\u007f]/.test(text)) return null;
    if (/^https?:\/\//i.test(text)) return text;
    if (allowPicture && /^data:image\/(png|jpeg|gif|webp)[;,]/i.test(text)) return text;
    // The server's own addresses of stored results ("/generated/…").
    if (/^\/[^\/\\]/.test(text)) return text;
    return null;
  };

  Tavrin.coursewareUrl = function (relativePath) {
    const parts = String(relativePath).split('/').filter((part) => part !== '');
    return '/我的课件/' + parts.map(encodeURIComponent).join('/');
  };

  /**
   * File fields with Chinese texts: the browser's own button and "no file" text follow the
   * browser's language, so the field is shown as a button and the chosen names instead.
   */
  Tavrin.localizeFileInputs = function (root) {
    Tavrin.$$('input[type="file"].form-control', root).forEach((input) => {
      if (input.dataset.tvLocalized) return;
      input.dataset.tvLocalized = '1';
      const group = Tavrin.el('div', { class: 'input-group tv-file' });
      const button = Tavrin.el('button', { type: 'button', class: 'btn btn-outline-primary', text: input.multiple ? '选择文件（可多选）' : '选择文件' });
      const names = Tavrin.el('span', { class: 'form-control text-truncate text-muted', text: '未选择文件' });
      input.parentNode.insertBefore(group, input);
      group.appendChild(button);
      group.appendChild(names);
      group.appendChild(input);
      input.classList.add('visually-hidden');
      button.addEventListener('click', () => input.click());
      input.addEventListener('change', () => {
        const files = Array.from(input.files || []);
        names.textContent = files.length ? files.map((file) => file.name).join('、') : '未选择文件';
        names.classList.toggle('text-muted', !files.length);
      });
    });
  };

  let rolePromise = null;
  /**
   * Who is looking at the page: { teacher: true|false, studentsUseAi: true|false }. The server
   * decides (this machine and paired devices are the teacher's); when it cannot be asked, the
   * visitor is taken for a student, so teacher tools are never shown by mistake.
   */
  Tavrin.role = function () {
    if (!rolePromise) {
      rolePromise = Tavrin.fetchJson('/api/role', { cache: 'no-store' }).then((reply) => ({
        teacher: Boolean(reply.ok && reply.data && reply.data.role === 'teacher'),
        studentsUseAi: Boolean(reply.ok && reply.data && reply.data.students_use_ai),
      }));
    }
    return rolePromise;
  };

  /**
   * Shows the elements that are hidden until the role is known: data-role="teacher" for the
   * teacher only, data-role="ai" also for students while the teacher lets them use the AI tools,
   * data-role="student" for students only.
   */
  Tavrin.applyRole = async function (root) {
    const role = await Tavrin.role();
    Tavrin.$$('[data-role]', root).forEach((element) => {
      const wanted = element.dataset.role;
      const shown = wanted === 'teacher' ? role.teacher
        : wanted === 'ai' ? role.teacher || role.studentsUseAi
          : wanted === 'student' ? !role.teacher : true;
      element.hidden = !shown;
    });
    return role;
  };

  /* ---------------- a student's sign-in from the teacher's roster ---------------- */

  const SIGN_IN_STYLE = [
    '.tv-signin{position:fixed;inset:0;z-index:2000;display:flex;align-items:center;justify-content:center;background:rgba(26,32,44,.6);padding:12px}',
    '.tv-signin-box{background:#fff;border-radius:16px;box-shadow:0 10px 40px rgba(0,0,0,.3);width:100%;max-width:460px;max-height:92vh;display:flex;flex-direction:column;padding:18px 16px;color:#2d3748}',
    '.tv-signin-box h2{font-size:1.25rem;font-weight:700;margin:0 0 4px}',
    '.tv-signin-box p{margin:0 0 10px;color:#718096;font-size:.92rem}',
    '.tv-signin-search{width:100%;font-size:1.1rem;padding:10px 12px;border:2px solid #667eea;border-radius:10px;margin-bottom:10px}',
    '.tv-signin-list{overflow-y:auto;flex:1 1 auto;min-height:120px;display:flex;flex-wrap:wrap;gap:8px;align-content:flex-start}',
    '.tv-signin-name{border:1px solid #cbd5e0;background:#f7fafc;border-radius:999px;padding:8px 14px;font-size:1.05rem;cursor:pointer}',
    '.tv-signin-name small{color:#718096;margin-left:4px}',
    '.tv-signin-name:focus,.tv-signin-name:hover{border-color:#667eea;background:#ebf4ff}',
    '.tv-signin-confirm{text-align:center;padding:12px 0}',
    '.tv-signin-confirm b{display:block;font-size:1.6rem;margin:6px 0 12px}',
    '.tv-signin-confirm button{margin:4px}',
    '.tv-signin-error{color:#c53030;font-size:.95rem;margin-top:8px}',
    '.tv-signed-in{display:inline-block;font-weight:700;font-size:1.1rem;color:#2c5282;background:#ebf8ff;border:1px solid #bee3f8;border-radius:999px;padding:4px 14px;margin:0 0 10px}',
  ].join('\n');

  /** A student number or search text in the form the server compares: NFKC, trimmed. */
  function normalizedNumber(text) {
    const value = String(text || '');
    return (value.normalize ? value.normalize('NFKC') : value).trim();
  }

  /**
   * Shows on the page who this device answers as: the number and name fields hold the roster's
   * values and cannot be changed, and a line names the student.
   */
  Tavrin.showStudent = function (student) {
    if (!student || !student.student_id) return;
    const idInput = document.getElementById('student_id');
    const nameInput = document.getElementById('student_name');
    if (idInput) {
      const changed = idInput.value !== student.student_id;
      idInput.value = student.student_id;
      idInput.readOnly = true;
      // Pages that look up "my submissions" by the number do so on its change.
      if (changed) idInput.dispatchEvent(new Event('change'));
    }
    if (nameInput) {
      nameInput.value = student.student_name || '';
      nameInput.readOnly = true;
    }
    const label = student.student_name || student.student_id;
    let line = document.getElementById('tv-signed-in');
    if (!line) {
      line = Tavrin.el('div', { id: 'tv-signed-in', class: 'tv-signed-in', role: 'status' });
      const form = idInput && idInput.form;
      const anchor = form ? form.firstElementChild : idInput;
      if (anchor && anchor.parentNode) anchor.parentNode.insertBefore(line, anchor);
      else document.body.insertBefore(line, document.body.firstChild);
    }
    line.textContent = '👤 ' + label;
    line.title = '本设备已登记为 ' + label + '（' + student.student_id + '）。如需更换，请找老师解除。';
    const hint = document.getElementById('studentHint');
    if (hint) {
      hint.hidden = false;
      hint.textContent = '本设备已登记为：' + (student.student_name ? student.student_name + '（' + student.student_id + '）' : student.student_id) + '。如需更换，请找老师解除。';
    }
    document.dispatchEvent(new CustomEvent('tavrin:student', { detail: student }));
  };

  /** The picker: the roster's names with a search box; resolves once the device has joined. */
  function pickFromRoster(teacher, students) {
    return new Promise((resolve) => {
      if (!document.getElementById('tv-signin-style')) document.head.appendChild(Tavrin.el('style', { id: 'tv-signin-style', text: SIGN_IN_STYLE }));
      const search = Tavrin.el('input', { class: 'tv-signin-search', type: 'search', id: 'tv-signin-search', placeholder: '搜索姓名，或输入学号', 'aria-label': '搜索姓名或输入学号', autocomplete: 'off', enterkeyhint: 'go' });
      const list = Tavrin.el('div', { class: 'tv-signin-list', id: 'tv-signin-list', role: 'list' });
      const error = Tavrin.el('div', { class: 'tv-signin-error', role: 'alert', hidden: true });
      const choose = Tavrin.el('div', {}, [search, list]);
      const confirm = Tavrin.el('div', { class: 'tv-signin-confirm', hidden: true });
      const box = Tavrin.el('div', { class: 'tv-signin-box', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'tv-signin-title' }, [
        Tavrin.el('h2', { id: 'tv-signin-title', text: '👋 请选择你的名字' }),
        Tavrin.el('p', { text: '只需选择一次，本设备之后的提交都记在你的名下。' }),
        choose, confirm, error,
      ]);
      const overlay = Tavrin.el('div', { class: 'tv-signin', id: 'tv-signin' }, [box]);

      function matches(text) {
        const wanted = normalizedNumber(text).toLowerCase();
        if (!wanted) return students;
        const exact = students.filter((student) => normalizedNumber(student.student_id).toLowerCase() === wanted);
        if (exact.length) return exact;
        return students.filter((student) => String(student.name).toLowerCase().includes(wanted) ||
          normalizedNumber(student.student_id).toLowerCase().includes(wanted));
      }

      function draw() {
        const found = matches(search.value);
        list.innerHTML = '';
        found.forEach((student) => list.appendChild(Tavrin.el('button', { type: 'button', class: 'tv-signin-name', role: 'listitem',
          on: { click: () => ask(student) } }, [student.name || student.student_id, student.name ? Tavrin.el('small', { text: student.student_id }) : null])));
        if (!found.length) list.appendChild(Tavrin.el('p', { text: '名单中没有找到“' + search.value.trim() + '”。名单里没有你？请告诉老师。' }));
        return found;
      }

      function ask(student) {
        error.hidden = true;
        choose.hidden = true;
        confirm.hidden = false;
        confirm.innerHTML = '';
        const yes = Tavrin.el('button', { type: 'button', class: 'btn btn-primary btn-lg', text: '是我，确认' });
        confirm.appendChild(Tavrin.el('div', { text: '你是' }));
        confirm.appendChild(Tavrin.el('b', { text: (student.name || student.student_id) + (student.name ? '（' + student.student_id + '）' : '') }));
        confirm.appendChild(yes);
        confirm.appendChild(Tavrin.el('button', { type: 'button', class: 'btn btn-outline-secondary btn-lg', text: '重新选择',
          on: { click: () => { confirm.hidden = true; choose.hidden = false; search.focus(); } } }));
        yes.addEventListener('click', async () => {
          const done = Tavrin.busy(yes, '正在登记...');
          const reply = await Tavrin.postJson('/api/student/join', { teacher: teacher, student_id: student.student_id });
          done();
          if (!reply.ok) {
            error.hidden = false;
            error.textContent = '登记失败：' + reply.error;
            return;
          }
          overlay.remove();
          resolve({ student_id: reply.data.student_id, student_name: reply.data.student_name });
        });
        yes.focus();
      }

      search.addEventListener('input', draw);
      search.addEventListener('keydown', (event) => {
        if (event.key !== 'Enter') return;
        event.preventDefault();
        const found = draw();
        if (found.length === 1) ask(found[0]);
      });
      draw();
      document.body.appendChild(overlay);
      search.focus();
    });
  }

  let studentPromise = null;
  /**
   * Who answers on a task page: the student this device joined as, or null (the teacher, a
   * teacher without a roster, or no server to ask). When the teacher has a roster and the
   * device has not joined yet, the student picks a name from it once before answering.
   */
  Tavrin.studentSignIn = function () {
    if (studentPromise) return studentPromise;
    studentPromise = (async () => {
      const teacher = Tavrin.pageContext().teacher;
      if (!teacher || (await Tavrin.role()).teacher) return null;
      const query = new URLSearchParams({ teacher: teacher });
      const me = await Tavrin.fetchJson('/api/student/me?' + query, { cache: 'no-store' });
      if (!me.ok || !me.data) return null;
      let student = me.data.joined ? { student_id: me.data.student_id, student_name: me.data.student_name } : null;
      if (!student && me.data.roster) {
        const roster = await Tavrin.fetchJson('/api/student/roster?' + query, { cache: 'no-store' });
        const students = roster.ok && roster.data && Array.isArray(roster.data.students) ? roster.data.students : [];
        if (students.length) student = await pickFromRoster(teacher, students);
      }
      if (student) Tavrin.showStudent(student);
      return student;
    })();
    return studentPromise;
  };

  /** Task pages of the courseware that ask for a student number sign their student in. */
  function signInOnTaskPages() {
    let path = window.location.pathname;
    try {
      path = decodeURIComponent(path);
    } catch (error) {
      return;
    }
    if (path.startsWith('/我的课件/') && document.getElementById('student_id')) Tavrin.studentSignIn();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => { Tavrin.localizeFileInputs(); Tavrin.applyRole(); signInOnTaskPages(); });
  } else {
    Tavrin.localizeFileInputs();
    Tavrin.applyRole();
    signInOnTaskPages();
  }

  global.Tavrin = Tavrin;
})(window);
