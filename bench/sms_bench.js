// Load on the SMS sink over loopback: message creations through the messaging API on a few
// keep-alive connections, then the sink's resident memory with its cap full.
//
//   node bench/sms_bench.js http://127.0.0.1:PORT PID [REQUESTS] [CONNECTIONS]
//
// Prints one table: creations per second, p50/p99/max latency, resident memory. Nothing here
// passes or fails; the goals are read off the table.
'use strict';
const http = require('node:http');
const fs = require('node:fs');

const [base, pidText, requestsText = '20000', connectionsText = '4'] = process.argv.slice(2);
const pid = Number(pidText);
const total = Number(requestsText);
const connections = Number(connectionsText);
const url = new URL(base);
const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
const auth = 'Basic ' + Buffer.from('DE37158117736236813451148698844996:vendol').toString('base64');
const path = '/2010-04-01/Accounts/DE37158117736236813451148698844996/Messages.json';

function create(i) {
  const body = `To=%2B1555${String(i % 10000).padStart(7, '0')}&From=%2B15005550006` +
    `&Body=Your%20code%20is%20${String(100000 + (i % 900000))}%20%E2%9C%93`;
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.request({
      host: url.hostname, port: url.port, path, method: 'POST', agent,
      headers: { Authorization: auth, 'Content-Type': 'application/x-www-form-urlencoded',
        'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      res.resume();
      res.on('end', () => {
        if (res.statusCode !== 201) reject(new Error(`status ${res.statusCode}`));
        else resolve(Number(process.hrtime.bigint() - started) / 1e6);
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

function rssMiB() {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  return kb / 1024;
}

async function main() {
  // Warm-up, which also fills the cap.
  for (let i = 0; i < 2000; i += connections) {
    await Promise.all(Array.from({ length: connections }, (_, k) => create(i + k)));
  }
  const latencies = [];
  let next = 0;
  const started = process.hrtime.bigint();
  async function worker() {
    while (next < total) {
      const i = next++;
      latencies.push(await create(i));
    }
  }
  await Promise.all(Array.from({ length: connections }, worker));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  const stats = await (await fetch(base + '/api/stats')).json();
  console.log('\nSMS sink: message creations over loopback');
  console.log(`| requests | connections | per second | p50 ms | p99 ms | max ms | RSS MiB (cap full: ${stats.count}/${stats.capacity}) |`);
  console.log('| ---: | ---: | ---: | ---: | ---: | ---: | ---: |');
  console.log(`| ${total} | ${connections} | ${(total / seconds).toFixed(0)} | ${at(0.5).toFixed(2)} | ` +
    `${at(0.99).toFixed(2)} | ${latencies[latencies.length - 1].toFixed(2)} | ${rssMiB().toFixed(1)} |`);
  // The goals, for the summary table of scripts/bench (goal, measured, limit, verdict).
  if (process.env.QV_BENCH_GOALS) {
    const rate = total / seconds;
    const rows = [
      ['sms: creations per second', rate.toFixed(0), '>= 2000', rate >= 2000],
      ['sms: creation p99 (ms)', at(0.99).toFixed(2), '<= 10', at(0.99) <= 10],
      ['sms: RSS with the cap full (MiB)', rssMiB().toFixed(1), '<= 20', rssMiB() <= 20],
    ];
    fs.appendFileSync(process.env.QV_BENCH_GOALS,
      rows.map(([g, m, l, ok]) =>
        `${g}\t${m}\t${l}\t${ok ? 'pass' : 'miss'}\t${require('node:os').loadavg()[0].toFixed(2)}\n`).join(''));
  }
  agent.destroy();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
