// Opens the SMS sink's inbox page in the machine's Chromium (Debian's chromium, headless, driven
// by puppeteer-core) and checks that a message sent a moment later appears without a reload, and
// that a body of markup is shown as text and never run.
//
//   TALLIX_URL=http://<sink>:8080 [CHROMIUM=/usr/bin/chromium] node browser_check.js
'use strict';
const assert = require('node:assert/strict');
const puppeteer = require('puppeteer-core');

const sinkUrl = process.env.TALLIX_URL;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
assert.ok(sinkUrl, 'TALLIX_URL must name the sink');

async function send(to, body) {
  const form = new URLSearchParams({ To: to, From: '+15005550006', Body: body });
  const r = await fetch(`${sinkUrl}/2010-04-01/Accounts/AC${'0'.repeat(32)}/Messages.json`, {
    method: 'POST',
    headers: { Authorization: 'Basic ' + Buffer.from('AC:token').toString('base64') },
    body: form,
  });
  const text = await r.text();
  assert.equal(r.status, 201, text);
  return JSON.parse(text).sid;
}

async function main() {
  assert.equal((await fetch(sinkUrl + '/api/messages', { method: 'DELETE' })).status, 204);
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    const dialogs = [];
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      await d.dismiss();
    });
    await page.goto(sinkUrl + '/', { waitUntil: 'load' });
    assert.match(await page.title(), /SMS inbox/);
    assert.match(await page.$eval('main', (m) => m.textContent), /No messages/);
    assert.match(await page.$eval('.note', (n) => n.textContent), /oldest are dropped/);

    // Sent after the page loaded: it appears by itself.
    const sid = await send('+15551230000', 'Your code is 424242');
    await page.waitForSelector(`article[id="${sid}"]`, { timeout: 10000 });
    assert.equal(await page.$eval(`article[id="${sid}"] .code`, (c) => c.textContent), '424242');

    // Markup in a body is text on the page; the script in it never runs.
    const markup = '<script>window.pwned = 1; alert("pwned")</script><img src=x onerror="window.pwned=2">';
    const evil = await send('+15551230001', markup);
    await page.waitForSelector(`article[id="${evil}"]`, { timeout: 10000 });
    assert.equal(await page.$eval(`article[id="${evil}"] .body`, (b) => b.textContent), markup);
    assert.equal(await page.$$eval('main script, main img', (els) => els.length), 0);
    // A fresh load renders the same message on the server side.
    await page.reload({ waitUntil: 'load' });
    assert.equal(await page.$eval(`article[id="${evil}"] .body`, (b) => b.textContent), markup);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(dialogs, []);
  } finally {
    await browser.close();
  }
  console.log('browser checks passed');
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
