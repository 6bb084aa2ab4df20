// Reads a JSON array of inputs from argv[2] and writes, to argv[3], what Node's URL and URLSearchParams make of
// each: {url: {href, protocol, username, password, hostname, port, pathname, search, hash} | null,
//        form: [[name, value], ...]}. The test compares our parser with these.
'use strict';
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((input) => {
  let url = null;
  try {
    const u = new URL(input);
    url = {
      href: u.href, protocol: u.protocol, username: u.username, password: u.password, hostname: u.hostname,
      port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    };
  } catch (e) {
    url = null;
  }
  const form = [...new URLSearchParams(input.startsWith('?') ? input.slice(1) : input)];
  return { url, form };
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
