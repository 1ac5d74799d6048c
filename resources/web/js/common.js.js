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

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => { Tavrin.localizeFileInputs(); Tavrin.applyRole(); });
  } else {
    Tavrin.localizeFileInputs();
    Tavrin.applyRole();
  }

  global.Tavrin = Tavrin;
})(window);
