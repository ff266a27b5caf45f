// The simulated phone's remote-control page: HTML with the phone's name and
// verification code filled in, and its script and styles as separate files, since the
// page runs under "script-src 'self'" inside the shell's frame.

#include <string>
#include <string_view>

#include "tools/phone-sim/sim_service.h"

namespace pelmora::phonesim {

namespace {

// No style-src or connect-src is given, so the stylesheet and the script's websocket fall under
// default-src and must stay on the page's own origin. Inline scripts and style attributes added to
// the HTML would be blocked.
constexpr std::string_view pagePolicy = "default-src 'self'; frame-ancestors 'none'; script-src 'self'";

// Everything the phone says is attribute-safe: only the characters HTML gives meaning
// to are replaced.
std::string escapeHtml(std::string_view s) {
    // One pass over the input, and the output is never scanned again, so the ampersand of an
    // inserted entity is not escaped a second time: `A<B & C` becomes `A&lt;B &amp; C`. The five
    // characters are ASCII, so the bytes of multi-byte UTF-8 characters pass through unchanged.
    std::string out;
    // A lower bound only; the string grows when characters are replaced by entities.
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Joins fixed HTML with the escaped values of `page`. The name, model and pin also go into data
// attributes of the body, which is how the script gets them without any inline code. The browser
// decodes the entities while parsing, so the script sees the original text and sends that in its
// phone_info answer.
std::string pageHtml(const pageInfo& page) {
    const std::string name = escapeHtml(page.name);
    const std::string model = escapeHtml(page.model);
    // The ids are a contract with the script, which looks elements up once at its start and uses
    // them without a null check, so renaming one here means renaming it there and in the styles.
    // `defer` makes the script run after the document is parsed, when those elements exist. Each
    // raw piece ends at the first closing parenthesis followed by a double quote, so the HTML text
    // must not contain that pair.
    std::string html = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" + name + R"(</title>
<link rel="stylesheet" href="/phone.css">
<script src="/phone.js" defer></script>
</head>
<body data-name=")" + name + R"(" data-model=")" + model + R"(" data-pin=")" + escapeHtml(page.pin) + R"(">
<main>
<header>
<h1 id="phone-name">)" + name + R"(</h1>
<p id="phone-model">)" + model + R"(</p>
</header>
<canvas id="screen" width="360" height="640" role="img" aria-label="Phone screen"></canvas>
<p id="status" role="status">Connecting</p>
<section aria-label="Verification">
<p>Verification code <strong id="verification">)" + escapeHtml(page.verification) + R"(</strong></p>
<p id="pin-check"></p>
</section>
<nav>
<button id="phones-button" type="button">Phones</button>
<button id="devices-button" type="button">Devices</button>
<button id="language-button" type="button">Language</button>
</nav>
<p>Language <strong id="language"></strong></p>
<section aria-label="Other devices"><ul id="devices"></ul></section>
<section aria-label="Messages"><h2>Messages</h2><ol id="messages"></ol></section>
</main>
</body>
</html>
)";
    return html;
}

// Messages count only when they come from the parent window; the first one with a usable origin
// fixes where later messages go. Each message with a text type is noted, handled if its type is
// known, then acknowledged, so a real answer precedes its ack. Closing the socket is enough to
// reconnect, since the close handler schedules connect after RECONNECT_MS. A stream message starts
// with a little-endian 32-bit frame number, and shorter ones are ignored. Bytes 14 00 00 00 are
// frame 20: hue 40, and the square at 120 % 440 - 80 = 40. The text must not contain `)JS"`, which
// ends the literal.
constexpr std::string_view pageScript = R"JS('use strict';
// The simulated phone's page. Inside the shell's frame it says hello to its parent,
// answers every message of its parent ({pm: ...}, or a bare {type: ...}) with an
// acknowledgement, and with a real answer where the shell expects one, and paints the
// frames its websocket streams as a moving screen.
(() => {
  const body = document.body;
  const phone = {
    name: body.dataset.name || '',
    model: body.dataset.model || '',
    pin: body.dataset.pin || '',
  };
  const screen = document.getElementById('screen');
  const statusLine = document.getElementById('status');
  const pinCheck = document.getElementById('pin-check');
  const deviceList = document.getElementById('devices');
  const messageList = document.getElementById('messages');
  const languageLine = document.getElementById('language');
  const MAX_NOTES = 40;
  const STREAM_PATH = '/ws?stream=1&rate=30&size=2048';
  const RECONNECT_MS = 1000;

  let shellOrigin = '';
  let token = '';
  let socket = null;
  let reconnectTimer = 0;
  let frames = 0;
  let language = '';

  // Before the shell has spoken its origin is unknown; the hello carries nothing secret.
  function tell(message) {
    if (window.parent === window) return;
    window.parent.postMessage({ pm: message }, shellOrigin || '*');
  }

  function reply(event, message) {
    try {
      event.source.postMessage({ pm: message }, event.origin);
    } catch (err) {
      note('reply failed', String(err));
    }
  }

  function note(type, detail) {
    const item = document.createElement('li');
    item.textContent = detail ? type + ': ' + detail : type;
    messageList.prepend(item);
    while (messageList.children.length > MAX_NOTES) messageList.lastElementChild.remove();
  }

  function newToken() {
    const bytes = new Uint8Array(32);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // Each phone of the shell's list is a button that asks the shell to switch to it.
  function showDevices(phones, current) {
    deviceList.replaceChildren();
    for (const p of Array.isArray(phones) ? phones : []) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'switch';
      button.textContent = String((p && (p.label || p.name || p.ip)) || '');
      if (p && p.ip === current) button.setAttribute('aria-current', 'true');
      button.addEventListener('click', () => tell({ type: 'switch', ip: String((p && p.ip) || '') }));
      item.append(button);
      deviceList.append(item);
    }
  }

  const answers = {
    token(message, event) {
      token = typeof message.token === 'string' && message.token ? message.token : newToken();
      reply(event, { type: 'token', token });
    },
    device(message, event) {
      reply(event, { type: 'phone_info', name: phone.name, model: phone.model, wallpaper: 'cobalt' });
    },
    phone_pin(message) {
      pinCheck.textContent = message.pin === phone.pin
        ? 'The computer trusts this phone.'
        : 'The computer holds another key for this phone.';
    },
    devices(message) {
      showDevices(message.phones, message.current);
    },
    language(message) {
      language = typeof message.lang === 'string' ? message.lang : '';
      languageLine.textContent = language || 'system';
    },
    network_changed() {
      reconnect();
    },
    route_changed() {
      reconnect();
    },
  };

  window.addEventListener('message', (event) => {
    if (window.parent === window || event.source !== window.parent) return;
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    const message = data.pm && typeof data.pm === 'object' ? data.pm : data;
    if (typeof message.type !== 'string') return;
    if (!shellOrigin && event.origin !== 'null') shellOrigin = event.origin;
    note(message.type, message.type === 'token' ? '' : JSON.stringify(message).slice(0, 120));
    const answer = answers[message.type];
    if (answer) answer(message, event);
    reply(event, { type: 'ack', of: message.type });
  });

  function paint(seq) {
    const g = screen.getContext('2d');
    const w = screen.width;
    const h = screen.height;
    g.fillStyle = 'hsl(' + (seq * 2) % 360 + ', 45%, 22%)';
    g.fillRect(0, 0, w, h);
    g.fillStyle = 'hsl(' + (seq * 2 + 180) % 360 + ', 70%, 60%)';
    const x = (seq * 6) % (w + 80) - 80;
    g.fillRect(x, h / 2 - 40, 80, 80);
    g.fillStyle = '#fff';
    g.font = '20px sans-serif';
    g.fillText('frame ' + seq, 16, 36);
  }

  function connect() {
    const url = new URL(STREAM_PATH, location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('open', () => {
      statusLine.textContent = 'Live';
      tell({ type: 'link', state: 'connected' });
    });
    socket.addEventListener('message', (event) => {
      if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < 4) return;
      frames += 1;
      paint(new DataView(event.data).getUint32(0, true));
    });
    socket.addEventListener('close', () => {
      socket = null;
      statusLine.textContent = 'Connection lost';
      tell({ type: 'link', state: 'lost' });
      clearTimeout(reconnectTimer);
      reconnectTimer = setTimeout(connect, RECONNECT_MS);
    });
  }

  function reconnect() {
    if (socket) socket.close();
    else connect();
  }

  document.getElementById('phones-button').addEventListener('click', () => tell({ type: 'phones' }));
  document.getElementById('devices-button').addEventListener('click', () => tell({ type: 'devices' }));
  // The phone's own language switch: English and Chinese in turn.
  document.getElementById('language-button').addEventListener('click', () => {
    tell({ type: 'language', lang: language === 'zh-CN' ? 'en' : 'zh-CN' });
  });

  paint(0);
  tell({ type: 'hello' });
  connect();
})();
)JS";

// The canvas keeps its 360 by 640 drawing area, which the script's coordinates rely on; width 100%
// with automatic height only scales the picture and keeps its proportions. The aria-current rule
// colours the button that the script marks when a phone's ip equals the current one. `flex: 1` on
// buttons takes effect in the nav row, where the three share the width equally, but not in the
// device list, whose buttons sit inside list items that are not flex containers.
constexpr std::string_view pageStyles = R"CSS(:root {
  color-scheme: dark;
  font-family: system-ui, sans-serif;
}
body {
  margin: 0;
  background: #101418;
  color: #e8ecf0;
}
main {
  max-width: 420px;
  margin: 0 auto;
  padding: 16px;
  display: flex;
  flex-direction: column;
  gap: 12px;
}
h1 {
  font-size: 1.4rem;
  margin: 0;
}
#phone-model {
  margin: 0;
  color: #9aa6b2;
}
#screen {
  width: 100%;
  height: auto;
  border-radius: 24px;
  border: 6px solid #2a3038;
  background: #000;
}
#verification {
  font-family: ui-monospace, monospace;
  letter-spacing: 0.05em;
}
nav {
  display: flex;
  gap: 8px;
}
#devices {
  list-style: none;
  padding: 0;
  display: flex;
  flex-direction: column;
  gap: 6px;
}
#devices .switch[aria-current] {
  background: #22a06b;
}
button {
  flex: 1;
  padding: 10px;
  border-radius: 10px;
  border: 0;
  background: #2f6fdf;
  color: #fff;
  font-size: 1rem;
}
#messages {
  font-family: ui-monospace, monospace;
  font-size: 0.8rem;
  color: #9aa6b2;
  padding-left: 20px;
}
)CSS";

// HEAD is accepted beside GET because it asks for the same headers without the body.
bool readOnly(const request& req) {
    return req.method() == http::verb::get || req.method() == http::verb::head;
}

// Makes a handler that serves one fixed text. The content is settled when the route is made, so a
// later change to the page's values shows only after the routes are added again.
httpHandler fileRoute(std::string_view contentType, std::string content, bool isPage) {
    // The handler outlives this call, so it owns its data: the content type is copied out of the
    // view and the content is moved in. The lambda is not mutable, so requests only read these
    // captures and none can alter what the next one gets.
    return [contentType = std::string(contentType), content = std::move(content), isPage](const routeRequest& r) {
        if (!readOnly(r.req)) {
            response res = textResponse(http::status::method_not_allowed, "method not allowed");
            // HTTP requires a 405 answer to name the methods that are allowed; keep this list in
            // step with readOnly.
            res.set(http::field::allow, "GET, HEAD");
            return res;
        }
        response res = contentResponse(r.req, contentType, content);
        // Set on the HTML alone, because the document's policy governs the script and styles it
        // loads; the same header on those two answers would not affect the page.
        if (isPage) res.set("Content-Security-Policy", pagePolicy);
        return res;
    };
}

}  // namespace

// Assigns by path, so a second call replaces the three routes instead of adding to them. `page` is
// read only during this call, as pageHtml builds the full text here.
void addPageRoutes(service& svc, const pageInfo& page) {
    svc.routes["/"] = route{fileRoute("text/html; charset=utf-8", pageHtml(page), true), {}};
    // The path must match the script address in pageHtml, as must the stylesheet's below. The
    // literal is copied into a string that the handler then owns.
    svc.routes["/phone.js"] = route{fileRoute("text/javascript; charset=utf-8", std::string(pageScript), false), {}};
    svc.routes["/phone.css"] = route{fileRoute("text/css; charset=utf-8", std::string(pageStyles), false), {}};
}

}  // namespace pelmora::phonesim
