// Placeholder shell: shows that the core answers and what its state is. The key comes
// from the URL fragment ("#k=..."), which the browser never sends to the server.
'use strict';

function shellKey() {
  const params = new URLSearchParams(window.location.hash.slice(1));
  return params.get('k') || '';
}

function show(snapshot) {
  const facts = document.querySelector('.facts');
  document.getElementById('version').textContent = snapshot.version || '-';
  document.getElementById('tailnet').textContent = (snapshot.state && snapshot.state.state) || '-';
  document.getElementById('phones').textContent = String((snapshot.phones || []).length);
  facts.hidden = false;
}

async function start() {
  const key = shellKey();
  if (!key) return;
  try {
    const response = await fetch('/api/state', { headers: { 'X-Key': key } });
    if (response.ok) show(await response.json());
  } catch (err) {
    // The page still says that the core is running; the facts stay hidden.
  }
}

document.addEventListener('DOMContentLoaded', start);
