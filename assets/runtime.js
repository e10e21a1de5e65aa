// Page runtime: applies the patch batches that C++ sends and reports events back.
// Text is only ever inserted as text; value, checked and disabled are DOM properties.
(function () {
  'use strict';

  const STOP = 1;
  const PREVENT = 2;
  const rootEl = document.getElementById('root');
  const nodes = new Map();
  const listened = new Set();
  let ack = 0;
  let seq = 0;
  let resyncs = 0;

  function post(msg) {
    window.webkit.messageHandlers.vesk.postMessage(JSON.stringify(msg));
  }

  // Attributes that would run script are refused: components never need them.
  function safeAttribute(name, value) {
    const lower = name.toLowerCase();
    if (lower.startsWith('on')) return false;
    if ((lower === 'href' || lower === 'src' || lower === 'action' || lower === 'formaction') &&
        /^\s*javascript:/i.test(value)) return false;
    return true;
  }

  function setAttribute(n, name, value) {
    if (safeAttribute(name, value)) n.setAttribute(name, value);
  }

  // A value or checked state is left alone while the page holds a user edit that C++ has not
  // seen yet; the render that follows that edit settles it.
  function setProperty(n, name, value) {
    if (name === 'disabled') {
      n.disabled = value;
      return;
    }
    if (n.__vseq !== undefined && n.__vseq > ack) return;
    if (name === 'value') {
      if (n.value !== value) n.value = value;
    } else if (name === 'checked') {
      if (n.checked !== value) n.checked = value;
    }
  }

  function setListeners(n, list) {
    const map = {};
    for (const [type, flags] of list) {
      map[type] = flags;
      listen(type);
    }
    n.__vl = map;
  }

  function create(v) {
    let n;
    if (v.x !== undefined) {
      n = document.createTextNode(v.x);
    } else if (v.t === undefined) {
      n = document.createComment('');
    } else {
      n = document.createElement(v.t);
      if (v.s !== undefined) n.textContent = v.s;
      if (v.a) for (const [name, value] of v.a) setAttribute(n, name, value);
      if (v.l) setListeners(n, v.l);
      if (v.c) for (const c of v.c) n.appendChild(create(c));
      if (v.p) for (const name in v.p) setProperty(n, name, v.p[name]);
    }
    n.__vid = v.i;
    nodes.set(v.i, n);
    return n;
  }

  // Walks siblings directly: iterating childNodes makes a list object per node.
  function forget(n) {
    if (n.__vid !== undefined) nodes.delete(n.__vid);
    for (let c = n.firstChild; c !== null; c = c.nextSibling) forget(c);
  }

  function get(id) {
    const n = nodes.get(id);
    if (n === undefined) throw new Error('unknown node ' + id);
    return n;
  }

  function applyOp(op) {
    switch (op[0]) {
      case 'r':
        nodes.clear();
        rootEl.replaceChildren(create(op[1]));
        break;
      case 'i': {
        const parent = get(op[1]);
        const before = op[2] < 0 ? null : parent.childNodes[op[2]] || null;
        parent.insertBefore(create(op[3]), before);
        break;
      }
      case 'm': {
        const parent = get(op[1]);
        parent.insertBefore(get(op[3]), parent.childNodes[op[2]] || null);
        break;
      }
      case 'd': {
        const n = get(op[1]);
        forget(n);
        n.remove();
        break;
      }
      case 'x': get(op[1]).data = op[2]; break;
      case 't': {
        const n = get(op[1]);
        for (const c of n.childNodes) forget(c);
        n.textContent = op[2];
        break;
      }
      case 'a': setAttribute(get(op[1]), op[2], op[3]); break;
      case 'ra': get(op[1]).removeAttribute(op[2]); break;
      case 'p': setProperty(get(op[1]), op[2], op[3]); break;
      case 'l': setListeners(get(op[1]), op[2]); break;
      default: throw new Error('unknown operation ' + op[0]);
    }
  }

  // Windowed lists. A scrolling element with the attribute data-window shows only the lines near
  // its viewport: its elements with data-line="N" are lines, and its elements with
  // data-from="N" data-count="M" stand for M lines not in the page, in their estimated height.
  // The page reports the first and last line in view with a "scroll" event (at most once per
  // frame, and only when they changed). While a batch replaces what is around them, a view whose
  // top lies inside the list keeps the line at its top in its place, or stays at the bottom when
  // it was there; a view whose top lies above the list (at the controls and banners before it) is
  // left where it is.
  const windows = new WeakMap(); // container -> { key, sent }
  let windowCheck = 0;

  function windowParts(container) {
    return container.querySelectorAll('[data-line],[data-from]');
  }

  // The line shown at height y (viewport coordinates), with where its top is; null below the list.
  function lineAt(parts, y) {
    for (const p of parts) {
      const r = p.getBoundingClientRect();
      if (r.bottom <= y) continue;
      if (p.hasAttribute('data-line')) return { line: Number(p.getAttribute('data-line')), top: r.top };
      const from = Number(p.getAttribute('data-from'));
      const count = Number(p.getAttribute('data-count'));
      if (count <= 0 || r.height <= 0 || y <= r.top) return { line: from, top: r.top };
      const k = Math.min(count - 1, Math.floor((y - r.top) / r.height * count));
      return { line: from + k, top: r.top + k * r.height / count };
    }
    return null;
  }

  function lastLine(parts) {
    const p = parts[parts.length - 1];
    if (p.hasAttribute('data-line')) return Number(p.getAttribute('data-line'));
    return Number(p.getAttribute('data-from')) + Math.max(0, Number(p.getAttribute('data-count')) - 1);
  }

  // The top of the container's viewport, inside its border.
  function viewTop(container) {
    return container.getBoundingClientRect().top + container.clientTop;
  }

  // Where the list begins: the top of the container's child that holds its first line or gap.
  function listTop(container, parts) {
    let n = parts[0];
    while (n.parentElement !== container) n = n.parentElement;
    return n.getBoundingClientRect().top;
  }

  function checkWindows() {
    windowCheck = 0;
    for (const container of document.querySelectorAll('[data-window]')) {
      const id = container.__vid;
      if (id === undefined) continue;
      const parts = windowParts(container);
      if (parts.length === 0) continue;
      const top = viewTop(container);
      const first = lineAt(parts, top);
      if (first === null) continue;
      // A last pixel below the list (in the padding after it) has the list's last line in view.
      const last = lineAt(parts, top + container.clientHeight - 1);
      const key = container.getAttribute('data-window');
      const value = first.line + ' ' + (last === null ? lastLine(parts) : last.line);
      const seen = windows.get(container);
      if (seen && seen.key === key && seen.sent === value) continue;
      windows.set(container, { key: key, sent: value });
      post({ type: 'event', s: ++seq, node: id, event: 'scroll', value: value });
    }
  }

  function scheduleWindowCheck() {
    if (windowCheck === 0) windowCheck = requestAnimationFrame(checkWindows);
  }

  // What keeps each windowed view in place across a batch (see above).
  function windowAnchors() {
    const anchors = [];
    for (const container of document.querySelectorAll('[data-window]')) {
      const parts = windowParts(container);
      if (parts.length === 0) continue;
      const top = viewTop(container);
      if (top < listTop(container, parts)) continue;
      const anchor = { container: container, key: container.getAttribute('data-window') };
      if (container.scrollTop + container.clientHeight >= container.scrollHeight - 1) {
        anchor.end = true;
      } else {
        const at = lineAt(parts, top);
        if (at === null) continue;
        anchor.line = at.line;
        anchor.offset = at.top - top;
      }
      anchors.push(anchor);
    }
    return anchors;
  }

  // Puts each view back in place, unless it now shows another list.
  function keepAnchors(anchors) {
    for (const a of anchors) {
      const c = a.container;
      if (!c.isConnected || c.getAttribute('data-window') !== a.key) continue;
      if (a.end) {
        c.scrollTop = c.scrollHeight - c.clientHeight;
        continue;
      }
      const el = c.querySelector('[data-line="' + a.line + '"]');
      if (el === null) continue;
      const delta = el.getBoundingClientRect().top - viewTop(c) - a.offset;
      if (Math.abs(delta) >= 1) c.scrollTop += delta;
    }
  }

  function apply(batch) {
    const started = performance.now();
    ack = batch.ack;
    const anchors = windowAnchors();
    try {
      for (const op of batch.ops) applyOp(op);
      keepAnchors(anchors);
    } catch (e) {
      // The page no longer matches C++: ask for the whole tree again (a few times at most).
      console.error('vesk: ' + e.message);
      if (resyncs++ < 3) post({ type: 'hello' });
    }
    scheduleWindowCheck();
    const v = window.vesk;
    v.lastApplyMs = performance.now() - started;
    v.batches++;
    // From the user's event to the patched DOM, and to the next frame after it.
    if (v.lastEventAt !== undefined) {
      const at = v.lastEventAt;
      v.lastRoundTripMs = performance.now() - at;
      requestAnimationFrame(() => { v.lastFrameMs = performance.now() - at; });
    }
  }

  function isEdit(type) {
    return type === 'input' || type === 'change';
  }

  // Delegated listener: walks from the target to the root like bubbling, applies the flags
  // synchronously and sends one message per listening node, nearest first.
  function onEvent(ev) {
    const type = ev.type;
    if (type === 'scroll') {
      if (ev.target.nodeType === 1 && ev.target.hasAttribute('data-window')) scheduleWindowCheck();
      return;
    }
    if (type === 'click') window.vesk.lastEventAt = performance.now();
    const target = ev.target;
    const chain = [];
    for (let n = target; n && n !== document; n = n.parentNode) {
      const map = n.__vl;
      if (map === undefined || !(type in map)) continue;
      const flags = map[type];
      if (flags & PREVENT) ev.preventDefault();
      chain.push(n.__vid);
      if (flags & STOP) {
        ev.stopPropagation();
        break;
      }
    }
    // Edits are always reported for the target, so C++ knows what the control shows.
    if (chain.length === 0) {
      if (!isEdit(type) || target.__vid === undefined) return;
      chain.push(target.__vid);
    }
    for (const id of chain) {
      const msg = { type: 'event', s: ++seq, node: id, event: type };
      if (isEdit(type)) {
        msg.value = typeof target.value === 'string' ? target.value : '';
        if (target.type === 'checkbox' || target.type === 'radio') msg.checked = target.checked;
        target.__vseq = seq;
      } else if (type === 'keydown' || type === 'keyup') {
        msg.key = ev.key;
      }
      post(msg);
    }
  }

  function listen(type) {
    if (listened.has(type)) return;
    listened.add(type);
    document.addEventListener(type, onEvent, true);
  }

  listen('input');
  listen('change');
  listen('scroll');
  window.addEventListener('resize', scheduleWindowCheck);
  // The window coming to the front is not an element's event: it goes to the root element when
  // that listens for "windowfocus".
  window.addEventListener('focus', (ev) => {
    if (ev.target !== window) return;
    const top = rootEl.firstChild;
    if (top && top.__vl !== undefined && 'windowfocus' in top.__vl) {
      post({ type: 'event', s: ++seq, node: top.__vid, event: 'windowfocus' });
    }
  });
  // Files dropped outside a drop zone must not replace the page.
  document.addEventListener('dragover', (ev) => ev.preventDefault());
  document.addEventListener('drop', (ev) => ev.preventDefault());

  window.vesk = { apply: apply, lastApplyMs: 0, batches: 0 };
  post({ type: 'hello' });
})();
