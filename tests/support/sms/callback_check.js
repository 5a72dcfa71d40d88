// Status callbacks of the SMS sink, received in a project container and checked with the real
// messaging SDK's request validator (see setup.sh). Creates a message whose StatusCallback is
// the container's endpoint, waits until the sink has delivered it, reads what the container
// got (docker logs) and validates every request's X-Twilio-Signature with the project's token.
//
//   TALLIX_URL=http://<sink>:8080 HOOK_URL=http://hook:8080/sms/status?x=1 \
//     HOOK_CONTAINER=<name> node callback_check.js
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const twilio = require('twilio');

const sinkUrl = process.env.TALLIX_URL;
const hookUrl = process.env.HOOK_URL;
const container = process.env.HOOK_CONTAINER;
const accountSid = process.env.TWILIO_ACCOUNT_SID || 'DE37158117736236813451148698844996';
const authToken = process.env.TWILIO_AUTH_TOKEN || 'vendol';
assert.ok(sinkUrl && hookUrl && container, 'TALLIX_URL, HOOK_URL and HOOK_CONTAINER are needed');

function sinkHttpClient(base) {
  const target = new URL(base);
  const inner = new twilio.RequestClient();
  return {
    request(opts) {
      const u = new URL(opts.uri);
      u.protocol = target.protocol;
      u.host = target.host;
      return inner.request({ ...opts, uri: u.toString() });
    },
  };
}

// The requests the container wrote, decoded: {method, target, headers, body}.
function received() {
  const logs = execFileSync('docker', ['logs', container], { encoding: 'utf8' });
  return logs.split('\n').filter((l) => l.startsWith('REQUEST ')).map((l) => {
    const raw = Buffer.from(l.slice(8), 'hex').toString('utf8');
    const cut = raw.indexOf('\r\n\r\n');
    const lines = raw.slice(0, cut).split('\r\n');
    const [method, target] = lines[0].split(' ');
    const headers = {};
    for (const h of lines.slice(1)) {
      const colon = h.indexOf(':');
      headers[h.slice(0, colon).toLowerCase()] = h.slice(colon + 1).trim();
    }
    return { method, target, headers, body: raw.slice(cut + 4) };
  });
}

async function main() {
  const client = twilio(accountSid, authToken, {
    accountSid: 'AC' + '0'.repeat(32),
    httpClient: sinkHttpClient(sinkUrl),
  });
  const msg = await client.messages.create({
    to: '+15559998888', from: '+15005550006', body: 'callback me', statusCallback: hookUrl,
  });
  assert.equal(msg.status, 'queued');

  // The sink moves the message on as its callbacks go out.
  let stored;
  for (let i = 0; i < 300; i++) {
    stored = await (await fetch(`${sinkUrl}/api/messages/${msg.sid}`)).json();
    if (stored.status === 'delivered') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(stored.status, 'delivered', JSON.stringify(stored));
  assert.equal(stored.callback_error, null);

  const requests = received().filter((r) => r.body.includes(msg.sid));
  assert.deepEqual(requests.map((r) => new URLSearchParams(r.body).get('MessageStatus')),
    ['queued', 'sent', 'delivered']);
  for (const r of requests) {
    assert.equal(r.method, 'POST');
    const params = Object.fromEntries(new URLSearchParams(r.body));
    assert.equal(params.MessageSid, msg.sid);
    assert.equal(params.AccountSid, 'AC' + '0'.repeat(32));
    assert.equal(params.To, '+15559998888');
    // What an app behind that URL sees: its own URL, the header and the form.
    const url = `http://${r.headers.host}${r.target}`;
    assert.equal(url, hookUrl);
    const signature = r.headers['x-twilio-signature'];
    assert.ok(signature, 'signed');
    assert.equal(twilio.validateRequest(authToken, signature, url, params), true, r.body);
    assert.equal(twilio.validateRequest('other-token', signature, url, params), false);
  }

  // A target off the stack's network is refused and recorded, and gets nothing.
  const refused = await client.messages.create({
    to: '+15559998888', from: '+15005550006', body: 'no', statusCallback: 'http://127.0.0.1:9/x',
  });
  for (let i = 0; i < 300; i++) {
    stored = await (await fetch(`${sinkUrl}/api/messages/${refused.sid}`)).json();
    if (stored.status === 'delivered' && stored.callback_error) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(stored.callback_error || '', /^callback refused: /, JSON.stringify(stored));
  console.log('callback checks passed');
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
