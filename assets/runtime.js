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
        let t = performance.now();
        forget(n);
        window.__tf = (window.__tf || 0) + performance.now() - t;
        t = performance.now();
        n.remove();
        window.__tr = (window.__tr || 0) + performance.now() - t;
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

  function apply(batch) {
    const started = performance.now();
    ack = batch.ack;
    try {
      for (const op of batch.ops) applyOp(op);
    } catch (e) {
      // The page no longer matches C++: ask for the whole tree again (a few times at most).
      console.error('vesk: ' + e.message);
      if (resyncs++ < 3) post({ type: 'hello' });
    }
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
