// The SMS sink under abuse, over loopback: the store full of maximum-size messages, 32 listings
// of the whole store running at once, 256 slow clients that send their heads one byte a second
// (and connect again once cut), and meanwhile a well-behaved client that creates messages.
//
//   node bench/sms_abuse.js http://127.0.0.1:PORT PID [SECONDS]
//
// The listings and the slow clients run in a child process of this script, so that the times
// the well-behaved client measures are the sink's and not those of a process busy with 32
// listings and 256 sockets.
// Slow clients come from 127.0.0.2 to 127.0.0.5 and the listings from 127.0.0.6, so that each
// address stays within the sink's per-address cap; the well-behaved client is 127.0.0.1.
// Prints one table: the sink's peak resident memory, create latencies, and every answer the
// well-behaved client and the listings got that was not what they asked for.
'use strict';
const http = require('node:http');
const net = require('node:net');
const fs = require('node:fs');
const { fork } = require('node:child_process');

const loadMode = process.argv[2] === '--load';
const [base, pidText, secondsText = '20'] = process.argv.slice(loadMode ? 3 : 2);
const pid = Number(pidText);
const seconds = Number(secondsText);
const url = new URL(base);
const account = 'DE37158117736236813451148698844996';
const auth = 'Basic ' + Buffer.from(`${account}:vendol`).toString('base64');
const path = `/2010-04-01/Accounts/${account}/Messages.json`;

function request(agent, method, target, body, localAddress) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const headers = { Authorization: auth };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: url.hostname, port: url.port, path: target, method, agent,
      headers, localAddress }, (res) => {
      let size = 0;
      res.on('data', (d) => { size += d.length; });
      res.on('end', () => resolve({ status: res.statusCode, size,
        ms: Number(process.hrtime.bigint() - started) / 1e6 }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The largest message the sink keeps: a 1600-character body of 4-byte characters, nine media
// URLs of 1 KiB and a To that differs; about 16 KiB of form.
function bigForm(i) {
  const body = encodeURIComponent('😀'.repeat(1600));
  let media = '';
  for (let k = 0; k < 9; k++) {
    media += '&MediaUrl=' + encodeURIComponent(`https://e.com/${i}/${k}/` + 'm'.repeat(1000));
  }
  return `To=%2B1555${String(i).padStart(7, '0')}&From=%2B15005550006&Body=${body}${media}`;
}

function status() {
  return fs.readFileSync(`/proc/${pid}/status`, 'utf8');
}
function kib(field) {
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status())[1]);
}

// The child: slow clients and listings until told to stop; then it reports and exits.
async function load() {
  let stop = false;
  const sockets = new Set();
  let slowCut = 0;
  // One byte a second until the sink cuts the connection, then again.
  function slowClient(address) {
    if (stop) return;
    const head = `POST ${path} HTTP/1.1\r\nHost: sms\r\nAuthorization: ${auth}\r\n` +
      'X-Slow: ' + 'a'.repeat(4000);
    const s = net.connect({ host: url.hostname, port: Number(url.port), localAddress: address });
    sockets.add(s);
    let at = 0;
    const timer = setInterval(() => {
      if (at < head.length && !s.destroyed) s.write(head[at++]);
    }, 1000);
    s.on('error', () => {});
    s.on('data', () => {});
    s.on('close', () => {
      clearInterval(timer);
      sockets.delete(s);
      if (stop) return;
      slowCut++;
      setTimeout(() => slowClient(address), 50);
    });
  }
  for (let i = 0; i < 256; i++) slowClient(`127.0.0.${2 + (i % 4)}`);

  const listAgent = new http.Agent({ keepAlive: true, maxSockets: 32 });
  const statuses = {};
  let listings = 0;
  async function lister(k) {
    while (!stop) {
      const target = k % 2 ? '/api/messages?limit=1000' : `${path}?PageSize=1000`;
      try {
        const r = await request(listAgent, 'GET', target, undefined, '127.0.0.6');
        statuses[r.status] = (statuses[r.status] || 0) + 1;
      } catch (e) {
        statuses[e.code || 'error'] = (statuses[e.code || 'error'] || 0) + 1;
      }
      listings++;
    }
  }
  const listers = Array.from({ length: 32 }, (_, k) => lister(k));
  process.send({ started: true });
  await new Promise((resolve) => process.once('message', resolve));
  stop = true;
  await Promise.all(listers);
  for (const s of sockets) s.destroy();
  listAgent.destroy();
  process.send({ listings, statuses, slowCut });
  process.exit(0);
}

async function main() {
  const stats0 = await (await fetch(base + '/api/stats')).json();
  const fill = new http.Agent({ keepAlive: true, maxSockets: 4 });
  for (let i = 0; i < stats0.capacity; i += 4) {
    const batch = [];
    for (let k = i; k < Math.min(i + 4, stats0.capacity); k++) {
      batch.push(request(fill, 'POST', path, bigForm(k)));
    }
    for (const r of await Promise.all(batch)) {
      if (r.status !== 201) throw new Error(`filling: status ${r.status}`);
    }
  }
  fill.destroy();
  const filledRss = kib('VmRSS') / 1024;

  const child = fork(__filename, ['--load', base, pidText, secondsText]);
  const childReport = new Promise((resolve) => child.on('message', (m) => {
    if (!m.started) resolve(m);
  }));
  await new Promise((resolve) => child.once('message', resolve));
  // Let the slow clients and listings take hold before measuring.
  await new Promise((resolve) => setTimeout(resolve, 2000));

  const deadline = Date.now() + seconds * 1000;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const latencies = [];
  const unexpected = {};
  let n = 0;
  let peakRss = 0;
  const sampler = setInterval(() => { peakRss = Math.max(peakRss, kib('VmRSS')); }, 100);
  async function worker() {
    while (Date.now() < deadline) {
      const i = n++;
      const body = `To=%2B1666${String(i % 10000).padStart(7, '0')}&From=%2B15005550006` +
        `&Body=Your%20code%20is%20${100000 + (i % 900000)}`;
      try {
        const r = await request(agent, 'POST', path, body, '127.0.0.1');
        if (r.status === 201) latencies.push(r.ms);
        else unexpected[r.status] = (unexpected[r.status] || 0) + 1;
      } catch (e) {
        unexpected[e.code || 'error'] = (unexpected[e.code || 'error'] || 0) + 1;
      }
      // A normal client: a create every 20 ms on each connection, not a flood.
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  await Promise.all(Array.from({ length: 4 }, worker));
  clearInterval(sampler);
  child.send({ stop: true });
  const report = await childReport;
  agent.destroy();
  peakRss = Math.max(peakRss, kib('VmHWM')) / 1024;

  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  const refused = Object.values(unexpected).reduce((a, b) => a + b, 0);
  const listingRefused = Object.entries(report.statuses)
    .filter(([s]) => s !== '200').reduce((a, [, c]) => a + c, 0);
  console.log('\nSMS sink under abuse: store full of maximum-size messages, 32 listings, 256 slow clients');
  console.log('| seconds | creates | p50 ms | p99 ms | max ms | creates not 201 | listings | listings not 200 | slow clients cut | RSS filled MiB | peak RSS MiB |');
  console.log('| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |');
  console.log(`| ${seconds} | ${latencies.length} | ${at(0.5).toFixed(2)} | ${at(0.99).toFixed(2)} | ` +
    `${latencies[latencies.length - 1].toFixed(2)} | ${refused} | ${report.listings} | ` +
    `${listingRefused} | ${report.slowCut} | ${filledRss.toFixed(1)} | ${peakRss.toFixed(1)} |`);
  if (process.env.QV_BENCH_GOALS) {
    const rows = [
      ['sms abuse: peak RSS (MiB)', peakRss.toFixed(1), '<= 64', peakRss <= 64],
      ['sms abuse: create p99 (ms)', at(0.99).toFixed(2), '<= 50', at(0.99) <= 50],
      ['sms abuse: answers to well-behaved clients that are not 2xx', String(refused + listingRefused),
        '<= 0', refused + listingRefused === 0],
    ];
    fs.appendFileSync(process.env.QV_BENCH_GOALS,
      rows.map(([g, m, l, ok]) =>
        `${g}\t${m}\t${l}\t${ok ? 'pass' : 'miss'}\t${require('node:os').loadavg()[0].toFixed(2)}\n`).join(''));
  }
}

(loadMode ? load() : main()).catch((e) => {
  console.error(e);
  process.exit(1);
});
