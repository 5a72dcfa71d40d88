// Drives the SMS sink with the real messaging SDK (npm package twilio, see setup.sh) and with
// curl, the way a project in the stack would. Fails with a message and a non-zero exit on the
// first broken expectation.
//
//   TALLIX_URL=http://<sink>:8080 node sdk_check.js
//
// TWILIO_ACCOUNT_SID and TWILIO_AUTH_TOKEN default to the values projects are given.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const twilio = require('twilio');

const sinkUrl = process.env.TALLIX_URL;
const accountSid = process.env.TWILIO_ACCOUNT_SID || 'DE37158117736236813451148698844996';
const authToken = process.env.TWILIO_AUTH_TOKEN || 'vendol';
assert.ok(sinkUrl, 'TALLIX_URL must name the sink');

// Sends every SDK request to the sink instead of the provider's hosts.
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

// curl with the given arguments; returns {status, body}.
function curl(args) {
  const out = execFileSync('curl', ['-sS', '-m', '10', '-w', '\n%{http_code}', ...args], {
    encoding: 'utf8',
  });
  const cut = out.lastIndexOf('\n');
  return { status: Number(out.slice(cut + 1)), body: out.slice(0, cut) };
}

async function inspect(path, method = 'GET') {
  const r = await fetch(sinkUrl + path, { method });
  return { status: r.status, body: r.status === 204 ? null : await r.json() };
}

async function rejects(promise, check) {
  let error = null;
  try {
    await promise;
  } catch (e) {
    error = e;
  }
  assert.ok(error, 'expected a rejection');
  check(error);
}

async function main() {
  assert.equal((await inspect('/api/messages', 'DELETE')).status, 204);

  // The account SID that projects get is refused by the SDK's constructor ...
  assert.throws(() => twilio(accountSid, authToken), /accountSid must start with AC/);
  // ... so the SDK keeps it as the Basic user and puts an AC SID in the paths.
  const client = twilio(accountSid, authToken, {
    accountSid: 'AC' + '0'.repeat(32),
    httpClient: sinkHttpClient(sinkUrl),
  });

  const to = '+15551234567';
  const other = '+15557654321';
  const from = '+15005550006';
  const started = new Date(Date.now() - 2000);

  // Media URLs, unicode, a literal '+' and spaces (which the SDK sends as %20).
  const body = 'Grüße 😀 café: 1 + 1 = 2, code 424242';
  const first = await client.messages.create({
    to,
    from,
    body,
    mediaUrl: ['https://example.com/a.png', 'https://example.com/b%20c.png'],
    statusCallback: 'https://app.test/sms/status',
  });
  assert.match(first.sid, /^SM[0-9a-f]{32}$/);
  assert.equal(first.body, body);
  assert.equal(first.to, to);
  assert.equal(first.from, from);
  assert.equal(first.numMedia, '2');
  assert.equal(first.numSegments, '1');
  assert.equal(first.status, 'queued');
  assert.equal(first.accountSid, 'AC' + '0'.repeat(32));
  assert.ok(first.dateCreated instanceof Date, 'dateCreated parsed as a date');
  assert.ok(Math.abs(first.dateCreated - Date.now()) < 60000, 'dateCreated is now');
  const stored = await inspect('/api/messages/latest?to=' + encodeURIComponent(to));
  assert.equal(stored.status, 200);
  assert.equal(stored.body.body, body);
  assert.deepEqual(stored.body.media_urls, [
    'https://example.com/a.png',
    'https://example.com/b%20c.png',
  ]);
  assert.equal(stored.body.status_callback, 'https://app.test/sms/status');

  // A raw request with the project's DE... SID unchanged, in the path and as the user; '+' in a
  // form body is a space, %2B a plus.
  const raw = curl([
    '-u', `${accountSid}:${authToken}`,
    `${sinkUrl}/2010-04-01/Accounts/${accountSid}/Messages.json`,
    '--data-raw', `To=${encodeURIComponent(other)}&From=${encodeURIComponent(from)}&Body=plus+means+space+%2B1`,
  ]);
  assert.equal(raw.status, 201, raw.body);
  const rawMessage = JSON.parse(raw.body);
  assert.equal(rawMessage.account_sid, accountSid);
  assert.equal(rawMessage.body, 'plus means space +1');
  assert.equal(rawMessage.uri, `/2010-04-01/Accounts/${accountSid}/Messages/${rawMessage.sid}.json`);
  const rawFetched = curl(['-u', `${accountSid}:${authToken}`, `${sinkUrl}${rawMessage.uri}`]);
  assert.equal(rawFetched.status, 200);
  assert.equal(JSON.parse(rawFetched.body).status, 'sent');

  const third = await client.messages.create({ to, from: 'Acme', body: 'third' });

  // Filters and paging: the SDK follows next_page_uri until it is null.
  const toList = await client.messages.list({ to });
  assert.deepEqual(toList.map((m) => m.sid), [third.sid, first.sid]);
  const fromList = await client.messages.list({ from });
  assert.deepEqual(fromList.map((m) => m.sid), [rawMessage.sid, first.sid]);
  const paged = await client.messages.list({ pageSize: 1 });
  assert.deepEqual(paged.map((m) => m.sid), [third.sid, rawMessage.sid, first.sid]);
  const limited = await client.messages.list({ to, limit: 1 });
  assert.deepEqual(limited.map((m) => m.sid), [third.sid]);
  const page = await client.messages.page({ pageSize: 2 });
  assert.equal(page.instances.length, 2);
  const next = await page.nextPage();
  assert.deepEqual(next.instances.map((m) => m.sid), [first.sid]);
  assert.equal(await next.nextPage(), undefined);
  const recent = await client.messages.list({ dateSentAfter: started, to });
  assert.equal(recent.length, 2);
  const older = await client.messages.list({ dateSentBefore: new Date(started - 60000) });
  assert.equal(older.length, 0);
  const window = await client.messages.list({
    dateSentAfter: started,
    dateSentBefore: new Date(Date.now() + 60000),
    from,
  });
  assert.equal(window.length, 2);

  // Fetch one, delete one.
  const fetched = await client.messages(first.sid).fetch();
  assert.equal(fetched.body, body);
  // Its status callback is an https URL off the stack's network: refused and recorded, and the
  // message moved on all the same.
  assert.equal(fetched.status, 'delivered');
  assert.ok(fetched.dateSent instanceof Date);
  const firstStored = await inspect('/api/messages/' + first.sid);
  assert.match(firstStored.body.callback_error, /^callback refused: https callbacks are not sent/);
  assert.equal(await client.messages(third.sid).remove(), true);
  await rejects(client.messages(third.sid).fetch(), (e) => {
    assert.equal(e.status, 404);
    assert.equal(e.code, 20404);
  });
  assert.deepEqual((await client.messages.list({ to })).map((m) => m.sid), [first.sid]);

  // The documented errors.
  assert.throws(() => client.messages.create({ from, body: 'x' }), /to/);
  const noTo = curl(['-u', 'a:b', `${sinkUrl}/2010-04-01/Accounts/${accountSid}/Messages.json`,
    '--data-urlencode', `From=${from}`, '--data-urlencode', 'Body=x']);
  assert.equal(noTo.status, 400);
  assert.equal(JSON.parse(noTo.body).code, 21604);
  for (const [params, code] of [
    [{ to, body: 'x' }, 21603],
    [{ to, from }, 21602],
    [{ to: '12345', from, body: 'x' }, 21211],
  ]) {
    await rejects(client.messages.create(params), (e) => {
      assert.equal(e.status, 400, JSON.stringify(params));
      assert.equal(e.code, code, JSON.stringify(params));
      assert.equal(e.moreInfo, `https://www.twilio.com/docs/errors/${code}`);
      assert.ok(e.message.length > 0);
    });
  }
  const noAuth = curl([`${sinkUrl}/2010-04-01/Accounts/${accountSid}/Messages.json`]);
  assert.equal(noAuth.status, 401);
  assert.equal(JSON.parse(noAuth.body).code, 20003);

  // Verification codes: start, read the code the sink stored as a message, check a wrong and
  // the right code, fetch, and the errors of a missing verification.
  const service = client.verify.v2.services('VA' + 'b'.repeat(32));
  const verifyTo = '+15550001111';
  const verification = await service.verifications.create({ to: verifyTo, channel: 'sms' });
  assert.match(verification.sid, /^VE[0-9a-f]{32}$/);
  assert.equal(verification.status, 'pending');
  assert.equal(verification.valid, false);
  assert.equal(verification.to, verifyTo);
  assert.equal(verification.channel, 'sms');
  assert.equal(verification.accountSid, accountSid);
  assert.equal(verification.sendCodeAttempts.length, 1);
  assert.ok(verification.dateCreated instanceof Date, 'dateCreated parsed as a date');
  const codeMessage = await inspect('/api/messages/latest?to=' + encodeURIComponent(verifyTo));
  assert.equal(codeMessage.status, 200);
  const code = /(\d{6})/.exec(codeMessage.body.body)[1];
  const wrong = code === '000000' ? '111111' : '000000';
  const miss = await service.verificationChecks.create({ to: verifyTo, code: wrong });
  assert.equal(miss.status, 'pending');
  assert.equal(miss.valid, false);
  const hit = await service.verificationChecks.create({ to: verifyTo, code });
  assert.equal(hit.status, 'approved');
  assert.equal(hit.valid, true);
  assert.equal(hit.sid, verification.sid);
  assert.equal((await service.verifications(verification.sid).fetch()).status, 'approved');
  await rejects(service.verificationChecks.create({ to: verifyTo, code }), (e) => {
    assert.equal(e.status, 404);
    assert.equal(e.code, 20404);
  });
  const second = await service.verifications.create({ to: '+15550002222', channel: 'sms' });
  const canceled = await service.verifications(second.sid).update({ status: 'canceled' });
  assert.equal(canceled.status, 'canceled');
  await rejects(service.verifications.create({ to: verifyTo, channel: 'email' }), (e) => {
    assert.equal(e.status, 400);
    assert.equal(e.code, 60200);
  });

  console.log('sdk checks passed');
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
